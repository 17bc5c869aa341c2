// Desktop shell: WebKit's script message handler "velmdoc" carries calls and page events to the
// native side; the native side answers through window.__velmdocBridge.reply(id, {result}|{error})
// and delivers events through window.__velmdocBridge.dispatch(name, data).
import { TransportError } from './errors';
import { replyError, type EventSink, type Target, type Transport } from './types';

export interface MessageHandler {
  postMessage(message: unknown): void;
}

export interface NativeHooks {
  reply(id: number, body: unknown): void;
  dispatch(name: string, data: unknown): void;
}

export interface WebviewHost {
  webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  __velmdocBridge?: NativeHooks;
}

export const kHandlerName = 'velmdoc';

export function webviewHandler(host: WebviewHost): MessageHandler | undefined {
  return host.webkit?.messageHandlers?.[kHandlerName];
}

interface Pending {
  resolve(value: unknown): void;
  reject(error: Error): void;
}

function parseBody(body: unknown): unknown {
  if (typeof body !== 'string') return body;
  try {
    return JSON.parse(body);
  } catch {
    return undefined;
  }
}

export function createWebviewTransport(host: WebviewHost): Transport {
  const pending = new Map<number, Pending>();
  const queued: Array<[string, unknown]> = [];
  let sink: EventSink | null = null;
  let nextId = 1;

  host.__velmdocBridge = {
    reply(id, body) {
      const waiter = pending.get(id);
      if (!waiter) return;
      pending.delete(id);
      const reply = parseBody(body);
      const error = replyError(reply);
      if (error) waiter.reject(error);
      else waiter.resolve((reply as { result?: unknown }).result);
    },
    dispatch(name, data) {
      // Events that arrive before anyone subscribed are kept for the first subscriber.
      if (sink) sink(name, data);
      else queued.push([name, data]);
    },
  };

  function post(message: unknown): void {
    const handler = webviewHandler(host);
    if (!handler) throw new TransportError('unreachable', 'no message handler');
    handler.postMessage(message);
  }

  return {
    kind: 'webview',
    ready: () => webviewHandler(host) !== undefined,
    invoke(target: Target, args: unknown[]) {
      const id = nextId++;
      const message =
        target.kind === 'name'
          ? { id, method: target.qualified, args }
          : { id, methodId: target.id, args };
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        try {
          post(message);
        } catch (err) {
          pending.delete(id);
          reject(err instanceof Error ? err : new Error(String(err)));
        }
      });
    },
    connect(next) {
      sink = next;
      for (const [name, data] of queued.splice(0)) next(name, data);
    },
    watch() {},
    async emit(name, data) {
      post({ event: name, data });
    },
  };
}
