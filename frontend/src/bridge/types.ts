// What a shell offers the bridge client. Exactly one transport is chosen when the page loads.

export type Target = { kind: 'name'; qualified: string; bare: string } | { kind: 'id'; id: number };

export type EventSink = (name: string, data: unknown) => void;

export interface Transport {
  readonly kind: 'webview' | 'http';
  // True once calls can be sent (the webview's message handler may appear after the page loads).
  ready(): boolean;
  // Resolves with the result, rejects with an Error whose message is the native error text.
  invoke(target: Target, args: unknown[]): Promise<unknown>;
  // Starts delivering native events to `sink`; `watch` tells the transport a name now has handlers.
  connect(sink: EventSink): void;
  watch(name: string): void;
  emit(name: string, data: unknown): Promise<void>;
}

// A reply envelope: {result} or {error}.
export interface Reply {
  result?: unknown;
  error?: unknown;
}

export const kNoBridgeText = '无法连接 Velmdoc 本地服务';

// The error a reply carries, or null when it is a result.
export function replyError(reply: unknown): Error | null {
  if (reply === null || typeof reply !== 'object') return new Error('bridge: malformed reply');
  const error = (reply as Reply).error;
  if (error === undefined || error === null) return null;
  return new Error(typeof error === 'string' ? error : JSON.stringify(error));
}
