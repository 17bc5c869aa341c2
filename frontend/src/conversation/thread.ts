// A conversation's messages and how one turn's events change the answer being written.
import type { ConversationContext, Question, TurnEvent } from './turnSource';

export type Block =
  | { kind: 'text' | 'thinking'; id: string; text: string }
  | { kind: 'tool'; id: string; name: string; input: unknown; result?: unknown; isError?: boolean };

export interface Permission {
  approvalId: string;
  toolName: string;
  description: string;
  input: unknown;
  state: 'pending' | 'allow' | 'deny';
}

export interface PendingQuestions {
  questionId: string;
  questions: Question[];
  // Set once the user answered.
  answers?: Record<string, string>;
}

export interface Message {
  id: string;
  role: 'user' | 'assistant';
  // The user's text; for answers, see `blocks`.
  text: string;
  blocks: Block[];
  status: 'streaming' | 'done' | 'error';
  error?: string;
  notices: string[];
  permissions: Permission[];
  questions?: PendingQuestions[];
  usage?: { inputTokens: number; outputTokens: number };
  createdAt: number;
}

export interface Conversation {
  id: string;
  title: string;
  projectId: string;
  archived: boolean;
  contexts: ConversationContext[];
  contextPaths: string[];
  sessionId?: string;
  sourceId: string;
  model: string;
  messages: Message[];
  updatedAt: number;
  // False while the messages of a conversation listed by the service are not fetched yet.
  loaded?: boolean;
}

export function newAnswer(id: string, now: number): Message {
  return { id, role: 'assistant', text: '', blocks: [], status: 'streaming', notices: [], permissions: [], createdAt: now };
}

// The answer's Markdown: its text blocks in order (reasoning and tools left out).
export function answerMarkdown(m: Message): string {
  return m.blocks
    .filter((b) => b.kind === 'text')
    .map((b) => (b as { text: string }).text)
    .join('\n\n');
}

function appendTo(blocks: Block[], kind: 'text' | 'thinking', id: string, text: string): Block[] {
  const i = blocks.findIndex((b) => b.kind === kind && b.id === id);
  if (i < 0) return [...blocks, { kind, id, text }];
  const next = blocks.slice();
  const b = next[i] as { kind: 'text' | 'thinking'; id: string; text: string };
  next[i] = { ...b, text: b.text + text };
  return next;
}

function updateTool(blocks: Block[], id: string, change: Partial<Extract<Block, { kind: 'tool' }>>): Block[] {
  return blocks.map((b) => (b.kind === 'tool' && b.id === id ? { ...b, ...change } : b));
}

// The answer after one event. Session events are the conversation's business (see applyToConversation).
export function applyEvent(m: Message, e: TurnEvent): Message {
  switch (e.type) {
    case 'text':
    case 'thinking':
      return { ...m, blocks: appendTo(m.blocks, e.type, e.blockId, e.text) };
    case 'toolStart':
      return { ...m, blocks: [...m.blocks, { kind: 'tool', id: e.toolId, name: e.name, input: e.input }] };
    case 'toolInput':
      return { ...m, blocks: updateTool(m.blocks, e.toolId, { input: e.input }) };
    case 'toolResult':
      return { ...m, blocks: updateTool(m.blocks, e.toolId, { result: e.content, isError: e.isError }) };
    case 'usage': {
      const u = m.usage ?? { inputTokens: 0, outputTokens: 0 };
      return {
        ...m,
        usage: { inputTokens: Math.max(u.inputTokens, e.inputTokens), outputTokens: Math.max(u.outputTokens, e.outputTokens) },
      };
    }
    case 'permission':
      return {
        ...m,
        permissions: [
          ...m.permissions,
          { approvalId: e.approvalId, toolName: e.toolName, description: e.description, input: e.input, state: 'pending' },
        ],
      };
    case 'question':
      return { ...m, questions: [...(m.questions ?? []), { questionId: e.questionId, questions: e.questions }] };
    case 'notice':
      return { ...m, notices: [...m.notices, e.message] };
    case 'error':
      return { ...m, status: 'error', error: e.message };
    case 'end': {
      if (m.status !== 'streaming') return m;
      const noText = !m.blocks.some((b) => b.kind === 'text' && b.text !== '');
      const blocks = noText && e.result ? [...m.blocks, { kind: 'text' as const, id: 'result', text: e.result }] : m.blocks;
      return { ...m, blocks, status: 'done' };
    }
    default:
      return m;
  }
}

// Applies a batch of one turn's events to its conversation (the answer is `answerId`).
export function applyToConversation(c: Conversation, answerId: string, events: TurnEvent[]): Conversation {
  let sessionId = c.sessionId;
  const messages = c.messages.map((m) => {
    if (m.id !== answerId) return m;
    let next = m;
    for (const e of events) {
      if (e.type === 'session') sessionId = e.sessionId || sessionId;
      else if (e.type === 'sessionReset') sessionId = undefined;
      else next = applyEvent(next, e);
    }
    return next;
  });
  return { ...c, messages, sessionId };
}

export function decidePermission(c: Conversation, approvalId: string, state: 'allow' | 'deny'): Conversation {
  return {
    ...c,
    messages: c.messages.map((m) => ({
      ...m,
      permissions: m.permissions.map((p) => (p.approvalId === approvalId ? { ...p, state } : p)),
    })),
  };
}

export function recordAnswers(c: Conversation, questionId: string, answers: Record<string, string>): Conversation {
  return {
    ...c,
    messages: c.messages.map((m) => ({
      ...m,
      questions: m.questions?.map((q) => (q.questionId === questionId ? { ...q, answers } : q)),
    })),
  };
}

// Several choices of one question are sent as one text.
export function joinChoices(labels: string[]): string {
  return labels.join(', ');
}

export const kMaxContexts = 20;
export const kMaxPaths = 20;

export type AddResult = { ok: true; conversation: Conversation } | { ok: false; reason: 'duplicate' | 'limit' };

export function addContext(c: Conversation, ctx: ConversationContext): AddResult {
  if (c.contexts.some((x) => x.kind === ctx.kind && x.uri === ctx.uri)) return { ok: false, reason: 'duplicate' };
  if (c.contexts.length >= kMaxContexts) return { ok: false, reason: 'limit' };
  return { ok: true, conversation: { ...c, contexts: [...c.contexts, ctx] } };
}

// Adds what fits; a path already there, or one past the limit, is refused.
export function addPaths(c: Conversation, paths: string[]): { conversation: Conversation; refused: AddResult[] } {
  const kept = c.contextPaths.slice();
  const refused: AddResult[] = [];
  for (const p of paths) {
    if (kept.includes(p)) refused.push({ ok: false, reason: 'duplicate' });
    else if (kept.length >= kMaxPaths) refused.push({ ok: false, reason: 'limit' });
    else kept.push(p);
  }
  return { conversation: { ...c, contextPaths: kept }, refused };
}

export function removeContext(c: Conversation, id: string): Conversation {
  return { ...c, contexts: c.contexts.filter((x) => x.id !== id) };
}

// Conversations whose title or messages mention the query, newest first, archived ones apart.
export function searchConversations(all: Conversation[], query: string, archived = false): Conversation[] {
  const q = query.trim().toLowerCase();
  return all
    .filter((c) => c.archived === archived)
    .filter(
      (c) =>
        !q ||
        c.title.toLowerCase().includes(q) ||
        c.messages.some((m) => (m.role === 'user' ? m.text : answerMarkdown(m)).toLowerCase().includes(q)),
    )
    .sort((a, b) => b.updatedAt - a.updatedAt);
}
