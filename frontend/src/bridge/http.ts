// Browser shell against serve mode: calls are POST /bridge/call, native events arrive as
// server-sent events from GET /bridge/events, page events go to POST /bridge/emit. The launch
// token travels in the HttpOnly cookie, so every request stays same-origin.
import { TransportError } from './errors';
import { malformed, replyError, type EventSink, type Target, type Transport } from './types';

export interface EventStream {
  addEventListener(name: string, listener: (event: { data: string }) => void): void;
  close(): void;
}

export interface HttpHost {
  fetch: (input: string, init: RequestInit) => Promise<Response>;
  openEvents: (url: string) => EventStream;
}

export const kCallPath = '/bridge/call';
export const kEventsPath = '/bridge/events';
export const kEmitPath = '/bridge/emit';

async function readJSON(response: Response): Promise<unknown> {
  try {
    return await response.json();
  } catch {
    return undefined;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object';
}

// Sends one request and returns its JSON reply. Every answer that carries {error} rejects with that
// text, whatever the status; other failures reject with a text of our own.
async function post(host: HttpHost, path: string, body: unknown): Promise<unknown> {
  let response: Response;
  try {
    response = await host.fetch(path, {
      method: 'POST',
      credentials: 'same-origin',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
  } catch (err) {
    throw new TransportError('unreachable', err instanceof Error ? err.message : '');
  }
  const reply = await readJSON(response);
  const error = isObject(reply) ? replyError(reply) : null;
  if (error) throw error;
  if (!response.ok) throw new TransportError('unreachable', `HTTP ${response.status}`, response.status);
  return reply;
}

function parseData(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export function createHttpTransport(host: HttpHost): Transport {
  let stream: EventStream | null = null;
  let sink: EventSink | null = null;
  const watched = new Set<string>();

  function listen(name: string): void {
    stream?.addEventListener(name, (event) => sink?.(name, parseData(event.data)));
  }

  return {
    kind: 'http',
    ready: () => true,
    async invoke(target: Target, args: unknown[]) {
      const body = target.kind === 'name' ? { method: target.bare, args } : { id: target.id, args };
      const reply = await post(host, kCallPath, body);
      if (!isObject(reply)) throw malformed();
      return reply.result;
    },
    connect(next) {
      sink = next;
      if (stream) return;
      stream = host.openEvents(kEventsPath);
      for (const name of watched) listen(name);
    },
    watch(name) {
      if (watched.has(name)) return;
      watched.add(name);
      if (stream) listen(name);
    },
    async emit(name, data) {
      await post(host, kEmitPath, { name, data });
    },
  };
}
