// The bridge as the rest of the front end sees it. Nothing outside this folder knows which shell
// the page runs in.
import { methodId, qualify, bareName } from './fnv';
import type { NativeEvent, PageEvent } from './events';
import type { Args, MethodName, Result } from './methods';
import type { Transport } from './types';

export type Handler = (data: unknown) => void;

// A call of a bound method by name, typed by the page's method table.
export type Call = <K extends MethodName>(method: K, ...args: Args<K>) => Promise<Result<K>>;

export interface Bridge {
  readonly kind: Transport['kind'];
  ready(): boolean;
  call: Call;
  // The same call sent by the method's numeric id.
  callById: Call;
  on(event: NativeEvent, handler: Handler): () => void;
  emit(event: PageEvent, data?: unknown): Promise<void>;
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
    call(method, ...args) {
      const qualified = qualify(method);
      return transport.invoke({ kind: 'name', qualified, bare: bareName(qualified) }, args) as Promise<
        Result<typeof method>
      >;
    },
    callById(method, ...args) {
      return transport.invoke({ kind: 'id', id: methodId(method) }, args) as Promise<Result<typeof method>>;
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
