// One conversation: its thread (answers rendered as Markdown) and the composer.
import { useEffect, useRef, useState } from 'react';
import { useTexts } from '../ui/context';
import { Composer } from './Composer';
import { Markdown } from './Markdown';
import './conversation.css';
import { NoteDialog } from './NoteDialog';
import { answerMarkdown, joinChoices, type Message, type PendingQuestions } from './thread';
import { useWorkspace } from './workspace';

// The agent's questions: one choice (or several) per question, sent together.
function Questions({ pending, onAnswer }: { pending: PendingQuestions; onAnswer(answers: Record<string, string>): void }) {
  const { t } = useTexts();
  const [chosen, setChosen] = useState<Record<string, string[]>>({});
  const toggle = (question: string, label: string, multi: boolean) =>
    setChosen((c) => {
      const now = c[question] ?? [];
      if (!multi) return { ...c, [question]: [label] };
      return { ...c, [question]: now.includes(label) ? now.filter((l) => l !== label) : [...now, label] };
    });
  const complete = pending.questions.every((q) => (chosen[q.question] ?? []).length > 0);
  return (
    <div className="permission questions">
      {pending.questions.map((q) => (
        <div key={q.question}>
          <p>{q.question}</p>
          {q.options.map((o) => (
            <label key={o.label} title={o.description}>
              <input
                type={q.multiSelect ? 'checkbox' : 'radio'}
                disabled={!!pending.answers}
                checked={(pending.answers?.[q.question] ?? joinChoices(chosen[q.question] ?? [])).split(', ').includes(o.label)}
                onChange={() => toggle(q.question, o.label, q.multiSelect)}
              />
              {o.label}
            </label>
          ))}
        </div>
      ))}
      {!pending.answers && (
        <button
          className="btn primary"
          disabled={!complete}
          onClick={() => onAnswer(Object.fromEntries(pending.questions.map((q) => [q.question, joinChoices(chosen[q.question] ?? [])])))}
        >
          {t('conversation.sendAnswers')}
        </button>
      )}
    </div>
  );
}

function Answer({ message, onSaveNote, onDecide, onAnswer }: {
  message: Message;
  onSaveNote(): void;
  onDecide(approvalId: string, decision: 'allow' | 'deny'): void;
  onAnswer(questionId: string, answers: Record<string, string>): void;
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
        return <Markdown key={`tx-${b.id}`} text={b.text} streaming={message.status === 'streaming'} />;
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
      {message.questions?.map((q) => (
        <Questions key={q.questionId} pending={q} onAnswer={(a) => onAnswer(q.questionId, a)} />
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
  // Block bodies: Chromium's scrollIntoView answers a promise, which must not become a cleanup.
  useEffect(() => {
    end.current?.scrollIntoView?.({ block: 'end' });
  }, [count]);
  useEffect(() => {
    w.load(id);
  }, [w, id]);
  if (!conv) return null;
  return (
    <div className="conversation-pane">
      <div className="thread">
        {conv.messages.map((m) =>
          m.role === 'user' ? (
            <div key={m.id} className="message question">{m.text}</div>
          ) : (
            <Answer key={m.id} message={m} onSaveNote={() => setNoteFor(m)} onDecide={(a, d) => w.decide(conv.id, a, d)}
              onAnswer={(q, a) => w.answer(conv.id, q, a)}
            />
          ),
        )}
        <div ref={end} />
      </div>
      <Composer
        placeholder={t('conversation.replyPlaceholder')}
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
