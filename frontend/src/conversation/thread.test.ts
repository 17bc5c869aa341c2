import { describe, expect, it } from 'vitest';
import { frameBatcher } from './frameBatch';
import {
  addContext,
  addPaths,
  answerMarkdown,
  applyToConversation,
  kMaxContexts,
  kMaxPaths,
  newAnswer,
  recordAnswers,
  searchConversations,
  type Conversation,
} from './thread';
import type { ConversationContext, TurnEvent } from './turnSource';

function conversation(over: Partial<Conversation> = {}): Conversation {
  return {
    id: 'c', title: 'T', projectId: 'p', archived: false, contexts: [], contextPaths: [],
    sourceId: 's', model: 'm', messages: [newAnswer('a', 0)], updatedAt: 0, ...over,
  };
}

const ctx = (n: number, kind: ConversationContext['kind'] = 'command'): ConversationContext => ({
  id: `${kind}-${n}`, kind, title: `x${n}`, uri: `x${n}`,
});

describe('an answer as events arrive', () => {
  it('appends deltas to their blocks, keeps the largest usage and follows the session', () => {
    const events: TurnEvent[] = [
      { type: 'session', sessionId: 's1' },
      { type: 'text', blockId: 'text-0', text: '## 要' },
      { type: 'thinking', blockId: 'thinking-0', text: 'hm' },
      { type: 'text', blockId: 'text-0', text: '点' },
      { type: 'text', blockId: 'text-1', text: '| a |' },
      { type: 'usage', inputTokens: 10, outputTokens: 5 },
      { type: 'usage', inputTokens: 7, outputTokens: 9 },
      { type: 'end', result: 'unused' },
    ];
    const c = applyToConversation(conversation(), 'a', events);
    const answer = c.messages[0];
    expect(answerMarkdown(answer)).toBe('## 要点\n\n| a |');
    expect(answer.usage).toEqual({ inputTokens: 10, outputTokens: 9 });
    expect(answer.status).toBe('done');
    expect(c.sessionId).toBe('s1');
    expect(applyToConversation(c, 'a', [{ type: 'sessionReset' }]).sessionId).toBeUndefined();
  });

  it('shows the end result only when no text arrived, and an error ends it', () => {
    const quiet = applyToConversation(conversation(), 'a', [{ type: 'end', result: 'final' }]);
    expect(answerMarkdown(quiet.messages[0])).toBe('final');
    const failed = applyToConversation(conversation(), 'a', [
      { type: 'text', blockId: 'text-0', text: 'part' },
      { type: 'error', message: 'broken' },
      { type: 'end' },
    ]);
    expect(failed.messages[0]).toMatchObject({ status: 'error', error: 'broken' });
    expect(answerMarkdown(failed.messages[0])).toBe('part');
  });
});

describe('questions from the agent', () => {
  it('are kept on the answer until answered', () => {
    const questions = [{ question: 'Which?', options: [{ label: 'A' }, { label: 'B' }], multiSelect: true }];
    const asked = applyToConversation(conversation(), 'a', [{ type: 'question', questionId: 'q1', questions }]);
    expect(asked.messages[0].questions).toEqual([{ questionId: 'q1', questions }]);
    const answered = recordAnswers(asked, 'q1', { 'Which?': 'A, B' });
    expect(answered.messages[0].questions![0].answers).toEqual({ 'Which?': 'A, B' });
    expect(recordAnswers(asked, 'other', {}).messages[0].questions![0].answers).toBeUndefined();
  });
});

describe('conversation context', () => {
  it('holds at most 20 contexts and refuses one already attached', () => {
    let c = conversation();
    for (let i = 0; i < kMaxContexts; i++) {
      const r = addContext(c, ctx(i));
      expect(r.ok).toBe(true);
      if (r.ok) c = r.conversation;
    }
    expect(addContext(c, ctx(99))).toEqual({ ok: false, reason: 'limit' });
    expect(addContext(conversation({ contexts: [ctx(1)] }), { ...ctx(1), id: 'other' })).toEqual({ ok: false, reason: 'duplicate' });
    // The same name of another kind is another context.
    expect(addContext(conversation({ contexts: [ctx(1)] }), ctx(1, 'skill')).ok).toBe(true);
  });

  it('takes paths up to 20 and refuses duplicates', () => {
    const start = conversation({ contextPaths: ['/a'] });
    const paths = ['/a', ...Array.from({ length: 25 }, (_, i) => `/p${i}`)];
    const { conversation: c, refused } = addPaths(start, paths);
    expect(c.contextPaths).toHaveLength(kMaxPaths);
    expect(refused.map((r) => !r.ok && r.reason)).toEqual(['duplicate', ...Array(6).fill('limit')]);
  });
});

describe('conversation search', () => {
  it('matches titles and message text, newest first, archived ones apart', () => {
    const ask = (id: string, text: string) => ({ ...newAnswer(id, 0), role: 'user' as const, text, status: 'done' as const });
    const all = [
      conversation({ id: 'old', title: 'Transformer', updatedAt: 1 }),
      conversation({ id: 'new', title: 'Other', messages: [ask('m', 'about transformers')], updatedAt: 2 }),
      conversation({ id: 'gone', title: 'Transformer notes', archived: true }),
      conversation({ id: 'none', title: 'Diffusion' }),
    ];
    expect(searchConversations(all, ' TRANSFORM ').map((c) => c.id)).toEqual(['new', 'old']);
    expect(searchConversations(all, 'transform', true).map((c) => c.id)).toEqual(['gone']);
    expect(searchConversations(all, '').map((c) => c.id)).toEqual(['new', 'old', 'none']);
  });
});

describe('frame batching', () => {
  it('hands every item over in order, once per frame', () => {
    const frames: Array<() => void> = [];
    const flushed: number[][] = [];
    const push = frameBatcher<number>((items) => flushed.push(items), (cb) => frames.push(cb));
    for (let i = 0; i < 10_000; i++) push(i);
    expect(frames).toHaveLength(1);
    frames.shift()!();
    push(10_000);
    frames.shift()!();
    expect(flushed.map((f) => f.length)).toEqual([10_000, 1]);
    expect(flushed.flat()).toEqual(Array.from({ length: 10_001 }, (_, i) => i));
  });
});
