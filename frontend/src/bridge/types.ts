// What a shell offers the bridge client. Exactly one transport is chosen when the page loads.
import { BridgeError, TransportError } from './errors';

export type Target = { kind: 'name'; qualified: string; bare: string } | { kind: 'id'; id: number };

export type EventSink = (name: string, data: unknown) => void;

export interface Transport {
  readonly kind: 'webview' | 'http';
  // True once calls can be sent (the webview's message handler may appear after the page loads).
  ready(): boolean;
  // Resolves with the result, rejects with a BridgeError carrying the native code and text.
  invoke(target: Target, args: unknown[]): Promise<unknown>;
  // Starts delivering native events to `sink`; `watch` tells the transport a name now has handlers.
  connect(sink: EventSink): void;
  watch(name: string): void;
  emit(name: string, data: unknown): Promise<void>;
}

// A reply envelope: {result} or {error: {code, message}}.
export interface Reply {
  result?: unknown;
  error?: { code?: unknown; message?: unknown } | null;
}

export function malformed(): BridgeError {
  return new TransportError('malformed', 'not a reply envelope');
}

// The error a reply carries, or null when it is a result.
export function replyError(reply: unknown): BridgeError | null {
  if (reply === null || typeof reply !== 'object') return malformed();
  const error = (reply as Reply).error;
  if (error === undefined || error === null) return null;
  if (typeof error !== 'object' || typeof error.code !== 'string' || typeof error.message !== 'string') {
    return malformed();
  }
  return new BridgeError(error.code, error.message);
}
