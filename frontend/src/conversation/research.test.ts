import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { ResearchError } from './protocol';
import { conversationOf, deleteConversation, kOutboxKey, mergeState, parseState, ResearchOutbox, writeConversation, type OutboxEntry } from './research';
import type { Conversation } from './thread';

const t = (key: string) => translate('zh-CN', key);

function memoryStore() {
  const data = new Map<string, string>();
  return { data, get: (k: string) => data.get(k) ?? null, set: (k: string, v: string) => void data.set(k, v), remove: (k: string) => void data.delete(k) };
}

describe('research outbox', () => {
  it('sends in order, counts a deleted record as done, and stops at other failures', async () => {
    const store = memoryStore();
    const sent: string[] = [];
    const failures = new Map<string, Error>([
      ['conversations/gone', new ResearchError(409, 'record was deleted', t)],
      ['conversations/busy', new ResearchError(409, 'conflict', t)],
    ]);
    const outbox = new ResearchOutbox(store, async (e: OutboxEntry) => {
      sent.push(e.path);
      const err = failures.get(e.path);
      if (err) throw err;
    });
    for (const path of ['projects/p', 'conversations/gone', 'conversations/busy', 'conversations/c']) outbox.enqueue({ path, body: {} });
    expect(await outbox.flush()).toBe(false);
    expect(sent).toEqual(['projects/p', 'conversations/gone', 'conversations/busy']);
    // The queue survives the page: a new outbox on the same storage resumes at the failed call.
    failures.delete('conversations/busy');
    const again = new ResearchOutbox(store, async (e) => void sent.push(e.path));
    expect(again.entries().map((e) => e.path)).toEqual(['conversations/busy', 'conversations/c']);
    expect(await again.flush()).toBe(true);
    expect(sent.slice(3)).toEqual(['conversations/busy', 'conversations/c']);
    expect(JSON.parse(store.data.get(kOutboxKey)!)).toEqual([]);
  });

  it('names the conversations whose records the service had already deleted', async () => {
    const conv = (id: string, archived: boolean) => ({ id, archived, projectId: 'p', title: id, contexts: [], contextPaths: [], sourceId: '', model: '', messages: [], updatedAt: 1 }) as Conversation;
    const deleted = new Set(['a/b']);
    const send = async (e: OutboxEntry) => {
      const id = conversationOf(e);
      if (deleted.has(id) || e.path === 'projects/old') throw new ResearchError(409, 'record was deleted', t);
      if (e.method === 'DELETE') deleted.add(id);
    };
    const gone: string[] = [];
    const outbox = new ResearchOutbox(memoryStore(), send, (e) => gone.push(conversationOf(e) || e.path));
    // Restoring a conversation deleted elsewhere, deleting one twice, and an old project.
    outbox.enqueue(writeConversation(conv('a/b', false)));
    outbox.enqueue(deleteConversation('kept'));
    outbox.enqueue(deleteConversation('kept'));
    outbox.enqueue({ path: 'projects/old', body: {} });
    outbox.enqueue(writeConversation(conv('fresh', true)));
    expect(await outbox.flush()).toBe(true);
    expect(gone).toEqual(['a/b', 'kept', 'projects/old']);
    expect(deleteConversation('a/b')).toEqual({ path: 'conversations/a%2Fb', method: 'DELETE' });
    expect(conversationOf({ path: 'conversations/x/move' })).toBe('');
  });
});

describe('research state', () => {
  it('keeps local records and adds unseen ones from the service, unloaded', () => {
    const remote = parseState({
      projects: [{ id: 'p1', title: 'A' }, { title: 'no id' }],
      conversations: [{ id: 'c1', title: 'one', projectId: 'p1' }, { id: 'c2', title: 'remote title', projectId: 'p1' }],
    });
    expect(remote.projects).toEqual([{ id: 'p1', title: 'A' }]);
    const local = [{ ...remote.conversations[1], title: 'local title', loaded: true }];
    const merged = mergeState(local, remote.conversations);
    expect(merged.map((c) => [c.id, c.title, c.loaded])).toEqual([
      ['c2', 'local title', true],
      ['c1', 'one', false],
    ]);
    expect(parseState(null)).toEqual({ projects: [], conversations: [] });
  });
});
