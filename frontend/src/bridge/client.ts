// The bridge as the rest of the front end sees it. Nothing outside this folder knows which shell
// the page runs in.
import { methodId, qualify, bareName } from './fnv';
import type { Transport } from './types';

export type Handler = (data: unknown) => void;

export interface Bridge {
  readonly kind: Transport['kind'];
  ready(): boolean;
  call<T = unknown>(method: string, ...args: unknown[]): Promise<T>;
  callById<T = unknown>(id: number, ...args: unknown[]): Promise<T>;
  on(event: string, handler: Handler): () => void;
  emit(event: string, data?: unknown): Promise<void>;
}

export function createBridge(transport: Transport): Bridge {
  const handlers = new Map<string, Set<Handler>>();
  let connected = false;

  function deliver(name: string, data: unknown): void {
    // Copy: a handler may unsubscribe itself while being called.
    for (const handler of [...(handlers.get(name) ?? [])]) {
      try {
        handler(data);
      } catch (err) {
        console.error(`bridge: handler for ${name} failed`, err);
      }
    }
  }

  return {
    kind: transport.kind,
    ready: () => transport.ready(),
    call<T>(method: string, ...args: unknown[]) {
      const qualified = qualify(method);
      return transport.invoke(
        { kind: 'name', qualified, bare: bareName(qualified) },
        args,
      ) as Promise<T>;
    },
    callById<T>(id: number, ...args: unknown[]) {
      return transport.invoke({ kind: 'id', id: id >>> 0 }, args) as Promise<T>;
    },
    on(event, handler) {
      let set = handlers.get(event);
      if (!set) {
        set = new Set();
        handlers.set(event, set);
      }
      set.add(handler);
      transport.watch(event);
      if (!connected) {
        connected = true;
        transport.connect(deliver);
      }
      return () => {
        set.delete(handler);
      };
    },
    emit(event, data = null) {
      return transport.emit(event, data);
    },
  };
}

export { methodId };
