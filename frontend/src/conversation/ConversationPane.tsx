// One conversation: its thread (answers rendered as Markdown) and the composer.
import { useEffect, useRef, useState } from 'react';
import { useTexts } from '../ui/context';
import { Composer } from './Composer';
import { Markdown } from './Markdown';
import './conversation.css';
import { NoteDialog } from './NoteDialog';
import { answerMarkdown, type Message } from './thread';
import { useWorkspace } from './workspace';

function Answer({ message, onSaveNote, onDecide }: {
  message: Message;
  onSaveNote(): void;
  onDecide(approvalId: string, decision: 'allow' | 'deny'): void;
}) {
  const { t } = useTexts();
  return (
    <div className="message answer" data-status={message.status}>
      {message.blocks.map((b) => {
        if (b.kind === 'thinking')
          return (
            <details key={`th-${b.id}`} className="thinking">
              <summary>{t('conversation.thinking')}</summary>
              <p>{b.text}</p>
            </details>
          );
        if (b.kind === 'tool')
          return (
            <div key={`tool-${b.id}`} className={`tool-call ${b.isError ? 'bad' : ''}`}>
              <strong>{t('conversation.tool')}: {b.name}</strong>
              {b.result !== undefined && <pre>{typeof b.result === 'string' ? b.result : JSON.stringify(b.result)}</pre>}
            </div>
          );
        return <Markdown key={`tx-${b.id}`} text={b.text} />;
      })}
      {message.permissions.map((p) => (
        <div key={p.approvalId} className="permission" data-state={p.state}>
          <span>{t('conversation.permissionAsk')}: <strong>{p.toolName}</strong> {p.description}</span>
          {p.state === 'pending' ? (
            <span className="permission-actions">
              <button className="btn primary" onClick={() => onDecide(p.approvalId, 'allow')}>{t('conversation.allow')}</button>
              <button className="btn" onClick={() => onDecide(p.approvalId, 'deny')}>{t('conversation.deny')}</button>
            </span>
          ) : (
            <span className="muted">{t(p.state === 'allow' ? 'conversation.allowed' : 'conversation.denied')}</span>
          )}
        </div>
      ))}
      {message.notices.map((n, i) => (
        <p key={i} className="muted status-line">{n}</p>
      ))}
      {message.status === 'streaming' && <p className="muted status-line">{t('conversation.streaming')}</p>}
      {message.error && <p className="error-text" role="alert">{message.error}</p>}
      {message.status !== 'streaming' && answerMarkdown(message).trim() !== '' && (
        <div className="answer-actions">
          <button className="btn small" onClick={onSaveNote}>{t('conversation.saveNote')}</button>
          {message.usage && (
            <span className="muted small">
              {t('conversation.usage').replace('{in}', String(message.usage.inputTokens)).replace('{out}', String(message.usage.outputTokens))}
            </span>
          )}
        </div>
      )}
    </div>
  );
}

export function ConversationPane({ id }: { id: string }) {
  const { t } = useTexts();
  const w = useWorkspace();
  const conv = w.conversations.find((c) => c.id === id);
  const [noteFor, setNoteFor] = useState<Message | null>(null);
  const end = useRef<HTMLDivElement>(null);
  const count = conv?.messages.length ?? 0;
  useEffect(() => end.current?.scrollIntoView?.({ block: 'end' }), [count]);
  if (!conv) return null;
  return (
    <div className="conversation-pane">
      <div className="thread">
        {conv.messages.map((m) =>
          m.role === 'user' ? (
            <div key={m.id} className="message question">{m.text}</div>
          ) : (
            <Answer key={m.id} message={m} onSaveNote={() => setNoteFor(m)} onDecide={(a, d) => w.decide(conv.id, a, d)} />
          ),
        )}
        <div ref={end} />
      </div>
      <Composer
        placeholder={t('conversation.replyPlaceholder')}
        sources={w.sources}
        capabilities={w.capabilities}
        contexts={conv.contexts}
        paths={conv.contextPaths}
        busy={w.running(conv.id)}
        onAddContext={(c) => w.addContext(conv.id, c)}
        onAddPaths={(p) => w.addPaths(conv.id, p)}
        onRemoveContext={(cid) => w.removeContext(conv.id, cid)}
        onSend={(opts) => w.send(conv.id, opts)}
        onStop={() => w.stop(conv.id)}
      />
      {noteFor && (
        <NoteDialog
          conversationId={conv.id}
          messageId={noteFor.id}
          title={conv.title}
          markdown={answerMarkdown(noteFor)}
          onClose={() => setNoteFor(null)}
        />
      )}
    </div>
  );
}
