// How the conversation pane runs one turn, whoever answers it: the agent service over HTTP or a
// command-line agent through the native side. Sources register themselves; the pane lists them,
// lets the user pick one and feeds every normalised event into the conversation store.
import { kBuiltinRuntime } from '../agent/runtimes';

export type PermissionMode = 'manual' | 'auto' | 'plan';

// A library reference attached to a message (a Zotero item or an Obsidian note).
export interface TurnReference {
  id: string;
  kind: 'zotero-item' | 'markdown' | 'text';
  title: string;
  content: string;
  metadata: { source: 'zotero' | 'obsidian'; sourceUri: string; itemKey?: string; path?: string };
}

// One context the conversation keeps (shown as a chip above the composer).
export interface ConversationContext {
  id: string;
  kind: 'zotero' | 'obsidian' | 'path' | 'command' | 'skill' | 'mcp';
  title: string;
  // zotero://select/items/KEY, a vault path, a file path, a command name, …
  uri: string;
  itemKey?: string;
  path?: string;
}

export interface TurnRequest {
  conversationId: string;
  turnId: string;
  // The text the agent receives (references already listed in front of it where the source wants them).
  prompt: string;
  model: string;
  permissionMode: PermissionMode;
  attachmentIds: string[];
  contextPaths: string[];
  references: TurnReference[];
  contexts: ConversationContext[];
  // The session the source announced for this conversation last time, if any.
  sessionId?: string;
}

export interface QuestionOption {
  label: string;
  description?: string;
}

export interface Question {
  question: string;
  options: QuestionOption[];
  multiSelect: boolean;
}

// Every event a source may report, already normalised (defaults filled in).
export type TurnEvent =
  | { type: 'session'; sessionId: string }
  | { type: 'text'; blockId: string; text: string }
  | { type: 'thinking'; blockId: string; text: string }
  | { type: 'toolStart'; toolId: string; name: string; input: unknown }
  | { type: 'toolInput'; toolId: string; input: unknown; partialJson?: string }
  | { type: 'toolResult'; toolId: string; content: unknown; isError: boolean }
  | { type: 'usage'; inputTokens: number; outputTokens: number }
  | { type: 'permission'; approvalId: string; toolName: string; input: unknown; description: string }
  | { type: 'question'; questionId: string; questions: Question[] }
  | { type: 'notice'; message: string }
  // The source dropped its session (context reset): the next turn starts a new one.
  | { type: 'sessionReset' }
  // The turn failed; no further events follow.
  | { type: 'error'; message: string }
  // The turn ended; `result` is shown as the answer only when no text arrived.
  | { type: 'end'; result?: string };

export interface TurnHandle {
  // Stops the turn (aborts the stream, tells the agent); resolves once it is told.
  cancel(): Promise<void>;
  // Settles after the last event was delivered (an 'error' or 'end'); never rejects.
  done: Promise<void>;
  // Answers to requests the source raised; a source without them leaves them out.
  resolvePermission?(approvalId: string, decision: 'allow' | 'deny'): Promise<void>;
  answerQuestions?(questionId: string, answers: Record<string, string>): Promise<void>;
}

export interface TurnSource {
  id: string;
  label: string;
  kind: 'service' | 'cli';
  models: string[];
  defaultModel: string;
  // Only the built-in agent offers a permission mode.
  permissionModes: PermissionMode[];
  // Uploads an image for the next message and answers its attachment id; sources that take no
  // images leave it out.
  upload?(conversationId: string, file: File): Promise<string>;
  start(req: TurnRequest, onEvent: (e: TurnEvent) => void): TurnHandle;
}

const sources = new Map<string, TurnSource>();
const listeners = new Set<() => void>();

function changed() {
  for (const l of listeners) l();
}

// Adds a source (or replaces the one with the same id); the returned function removes it again.
export function registerTurnSource(source: TurnSource): () => void {
  sources.set(source.id, source);
  changed();
  return () => {
    if (sources.get(source.id) !== source) return;
    sources.delete(source.id);
    changed();
  };
}

// Services first, then command-line agents, each group in registration order.
export function turnSources(): TurnSource[] {
  const all = [...sources.values()];
  return [...all.filter((s) => s.kind === 'service'), ...all.filter((s) => s.kind === 'cli')];
}

// The source the pane starts with: the one the saved runtime choice names, else the first.
export function preferredSource(list: TurnSource[], saved: string): TurnSource | undefined {
  const named = saved === kBuiltinRuntime
    ? list.find((s) => s.kind === 'service')
    : list.find((s) => s.kind === 'cli' && s.id === saved);
  return named ?? list[0];
}

export function onTurnSourcesChanged(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
