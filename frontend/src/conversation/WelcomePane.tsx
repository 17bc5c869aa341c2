// The new-conversation pane: a composer whose first message creates the conversation.
import { useState } from 'react';
import { useTexts } from '../ui/context';
import { Icon } from '../ui/Icon';
import { Composer } from './Composer';
import './conversation.css';
import { addContext, addPaths, removeContext, type Conversation } from './thread';
import { useWorkspace } from './workspace';

// The context gathered before a conversation exists, checked by the same rules.
const emptyDraft = (): Conversation => ({
  id: 'draft', title: '', projectId: '', archived: false, contexts: [], contextPaths: [],
  sourceId: '', model: '', messages: [], updatedAt: 0,
});

export function WelcomePane({ onOpen }: { onOpen(conversationId: string): void }) {
  const { t } = useTexts();
  const w = useWorkspace();
  const [draft, setDraft] = useState(emptyDraft);
  return (
    <div className="welcome-pane">
      <div className="welcome-head">
        <div className="empty-icon"><Icon name="chat" size={28} /></div>
        <h3>{t('conversation.welcomeTitle')}</h3>
        <p className="muted">{t('conversation.welcomeHint')}</p>
      </div>
      <Composer
        placeholder={t('conversation.composerPlaceholder')}
        contexts={draft.contexts}
        paths={draft.contextPaths}
        busy={false}
        onAddContext={(c) => {
          const r = addContext(draft, c);
          if (r.ok) setDraft(r.conversation);
          return r;
        }}
        onAddPaths={(p) => {
          const r = addPaths(draft, p);
          setDraft(r.conversation);
          return r.refused;
        }}
        onRemoveContext={(id) => setDraft((d) => removeContext(d, id))}
        onSend={(opts) => {
          const conv = w.create(draft.contexts, draft.contextPaths);
          w.send(conv.id, opts);
          setDraft(emptyDraft());
          onOpen(conv.id);
        }}
      />
    </div>
  );
}
