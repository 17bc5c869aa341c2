// The sidebar's projects with their conversations, filtered by the search box; archived
// conversations are listed apart and can be brought back.
import { useState } from 'react';
import type { Pane } from '../app/navigation';
import { useTexts } from '../ui/context';
import { Icon } from '../ui/Icon';
import { searchConversations } from './thread';
import { useWorkspace } from './workspace';

export function ConversationList({ query, pane, go }: { query: string; pane: Pane; go: (p: Pane) => void }) {
  const { t } = useTexts();
  const w = useWorkspace();
  const [showArchived, setShowArchived] = useState(false);
  const active = searchConversations(w.conversations, query);
  const archived = searchConversations(w.conversations, query, true);
  const item = (id: string, title: string, isArchived: boolean) => (
    <div key={id} className={`nav-item conversation-item ${pane.kind === 'conversation' && pane.id === id ? 'active' : ''}`}>
      <button className="conversation-open" onClick={() => go({ kind: 'conversation', id })}>
        <Icon name="chat" size={16} />
        <span>{title}</span>
      </button>
      <button
        className="icon-btn small"
        aria-label={t(isArchived ? 'conversation.unarchive' : 'conversation.archive')}
        title={t(isArchived ? 'conversation.unarchive' : 'conversation.archive')}
        onClick={() => w.archive(id, !isArchived)}
      >
        <Icon name="archive" size={14} />
      </button>
    </div>
  );
  return (
    <div className="sidebar-section">
      <div className="section-label">{t('frame.projects')}</div>
      {w.projects.length === 0 && !query.trim() && <p className="sidebar-empty">{t('frame.noProjects')}</p>}
      {w.projects.map((p) => {
        const mine = active.filter((c) => c.projectId === p.id);
        if (query.trim() && mine.length === 0) return null;
        return (
          <div key={p.id} className="project">
            <div className="nav-item project-title">
              <Icon name="folder" />
              <span>{p.title}</span>
            </div>
            {mine.map((c) => item(c.id, c.title, false))}
          </div>
        );
      })}
      {query.trim() && active.length === 0 && archived.length === 0 && <p className="sidebar-empty">{t('frame.noMatches')}</p>}
      {archived.length > 0 && (
        <>
          <button className="section-label link-like" aria-expanded={showArchived} onClick={() => setShowArchived((v) => !v)}>
            {t('conversation.archived')} ({archived.length})
          </button>
          {showArchived && archived.map((c) => item(c.id, c.title, true))}
        </>
      )}
    </div>
  );
}
