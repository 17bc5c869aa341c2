// Research records kept by the agent service: writes wait in a queue in local storage and go out
// one at a time, in order; reading the state merges the service's projects and conversations.
import type { KeyValueStore } from '../app/storage';
import { ResearchError } from './protocol';
import type { Conversation, Message } from './thread';

export const kOutboxKey = 'velmdoc_research_outbox_v1';
export const kRefreshMs = 5_000;

export interface OutboxEntry {
  path: string;
  body?: unknown;
  method?: 'DELETE';
}

export type Send = (e: OutboxEntry) => Promise<unknown>;
// Told about a write whose record the service had already deleted.
export type Gone = (e: OutboxEntry) => void;

// A record the service already deleted needs no further write.
function alreadyDeleted(err: unknown): boolean {
  return err instanceof ResearchError && err.status === 409 && err.body.includes('record was deleted');
}

export class ResearchOutbox {
  private running: Promise<boolean> | null = null;

  constructor(
    private readonly store: KeyValueStore,
    private readonly send: Send,
    private readonly gone: Gone = () => {},
  ) {}

  entries(): OutboxEntry[] {
    try {
      const list = JSON.parse(this.store.get(kOutboxKey) ?? '[]');
      return Array.isArray(list) ? list : [];
    } catch {
      return [];
    }
  }

  enqueue(entry: OutboxEntry): void {
    this.store.set(kOutboxKey, JSON.stringify([...this.entries(), entry]));
  }

  // Sends until the queue is empty (true) or a call fails (false; it stays first in line).
  flush(): Promise<boolean> {
    this.running ??= this.drain().finally(() => (this.running = null));
    return this.running;
  }

  private async drain(): Promise<boolean> {
    for (;;) {
      const [first] = this.entries();
      if (!first) return true;
      try {
        await this.send(first);
      } catch (err) {
        if (!alreadyDeleted(err)) return false;
        this.gone(first);
      }
      this.store.set(kOutboxKey, JSON.stringify(this.entries().slice(1)));
    }
  }
}

const seg = encodeURIComponent;

export function conversationFields(c: Conversation): Record<string, unknown> {
  return {
    title: c.title,
    projectId: c.projectId,
    archived: c.archived,
    contexts: c.contexts,
    contextPaths: c.contextPaths,
    sessionId: c.sessionId ?? null,
    sourceId: c.sourceId,
    model: c.model,
    updatedAt: c.updatedAt,
  };
}

export const writeProject = (p: { id: string; title: string }): OutboxEntry => ({
  path: `projects/${seg(p.id)}`,
  body: { id: p.id, title: p.title },
});
export const writeConversation = (c: Conversation): OutboxEntry => ({
  path: `conversations/${seg(c.id)}`,
  body: conversationFields(c),
});
export const writeMessage = (c: Conversation, m: Message): OutboxEntry => ({
  path: `conversations/${seg(c.id)}`,
  body: { projectId: c.projectId, message: m },
});

export const deleteConversation = (id: string): OutboxEntry => ({
  path: `conversations/${seg(id)}`,
  method: 'DELETE',
});

// The conversation a write is about, or '' for other records.
export function conversationOf(e: OutboxEntry): string {
  const m = /^conversations\/([^/]+)$/.exec(e.path);
  return m ? decodeURIComponent(m[1]) : '';
}

interface RemoteState {
  projects: Array<{ id: string; title: string }>;
  conversations: Conversation[];
}

const asString = (v: unknown, fallback = '') => (typeof v === 'string' ? v : fallback);

// The service's state as the page keeps it; records without an id are skipped.
export function parseState(raw: unknown): RemoteState {
  const j = (raw ?? {}) as { projects?: unknown; conversations?: unknown };
  const list = (v: unknown) => (Array.isArray(v) ? (v as Record<string, unknown>[]) : []);
  return {
    projects: list(j.projects)
      .filter((p) => typeof p?.id === 'string')
      .map((p) => ({ id: p.id as string, title: asString(p.title) })),
    conversations: list(j.conversations)
      .filter((c) => typeof c?.id === 'string')
      .map((c) => ({
        id: c.id as string,
        title: asString(c.title),
        projectId: asString(c.projectId),
        archived: c.archived === true,
        contexts: Array.isArray(c.contexts) ? (c.contexts as Conversation['contexts']) : [],
        contextPaths: Array.isArray(c.contextPaths) ? (c.contextPaths as string[]) : [],
        sessionId: typeof c.sessionId === 'string' ? c.sessionId : undefined,
        sourceId: asString(c.sourceId),
        model: asString(c.model),
        messages: [],
        updatedAt: typeof c.updatedAt === 'number' ? c.updatedAt : 0,
        loaded: false,
      })),
  };
}

// Local records win (they may hold writes still queued); the service adds the ones this page
// has not seen.
export function mergeState<T extends { id: string }>(local: T[], remote: T[]): T[] {
  const known = new Set(local.map((x) => x.id));
  const added = remote.filter((x) => !known.has(x.id));
  return added.length === 0 ? local : [...local, ...added];
}

export function parseMessages(raw: unknown): Message[] {
  const repo = (raw as { repository?: { messages?: unknown } } | null)?.repository;
  return Array.isArray(repo?.messages) ? (repo.messages as Message[]) : [];
}
