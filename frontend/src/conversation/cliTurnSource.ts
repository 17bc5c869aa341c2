// The user's own command-line agents (codex, claude) as turn sources, one per installed CLI. A
// turn runs natively; its events arrive as "velmdoc:cli-agent-event:<turnId>" and are mapped to
// the pane's turn events. The turn is subscribed to before it is started, so nothing is missed.
import type { AgentRuntimeInfo } from '../agent/runtimes';
import { installedCLIs, savedRuntime } from '../agent/runtimes';
import type { Translate } from './protocol';
import { userFacingError } from './protocol';
import type { TurnEvent, TurnHandle, TurnRequest, TurnSource } from './turnSource';

export const kCLIEventPrefix = 'velmdoc:cli-agent-event:';

// What a command-line source needs of the bridge.
export interface CLIBridge {
  runTurn(turnId: string, runtime: string, prompt: string, conversationId: string, sessionId: string): Promise<unknown>;
  cancelTurn(turnId: string): Promise<unknown>;
  listRuntimes(): Promise<unknown>;
  on(event: string, handler: (payload: unknown) => void): () => void;
  errorText(err: unknown): string;
}

const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// One native turn event as the pane's event; null for what the pane does not show.
export function cliTurnEvent(payload: unknown, t: Translate): TurnEvent | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const e = payload as Record<string, unknown>;
  switch (e.type) {
    case 'session':
      return str(e.sessionId) ? { type: 'session', sessionId: str(e.sessionId) } : null;
    case 'text_delta':
      return { type: 'text', blockId: 'text-0', text: str(e.text) };
    case 'thinking_delta':
      return { type: 'thinking', blockId: 'thinking-0', text: str(e.text) };
    case 'tool_start':
      return { type: 'toolStart', toolId: str(e.toolId, 'tool'), name: str(e.name), input: e.input ?? null };
    case 'tool_result':
      return { type: 'toolResult', toolId: str(e.toolId, 'tool'), content: e.content ?? null, isError: e.isError === true };
    case 'usage':
      return { type: 'usage', inputTokens: num(e.inputTokens), outputTokens: num(e.outputTokens) };
    case 'error':
      return { type: 'error', message: userFacingError(str(e.message) || t('conversation.cli.failed'), t) };
    case 'turn_complete':
      return { type: 'end' };
    default:
      return null;
  }
}

export function cliTurnSource(runtime: AgentRuntimeInfo, bridge: CLIBridge, t: Translate): TurnSource {
  return {
    id: runtime.id,
    label: runtime.name,
    kind: 'cli',
    models: [runtime.name],
    defaultModel: runtime.name,
    permissionModes: [],
    start(req: TurnRequest, onEvent: (e: TurnEvent) => void): TurnHandle {
      let finished = false;
      let settle = () => {};
      const done = new Promise<void>((resolve) => (settle = resolve));
      let off = () => {};
      const deliver = (e: TurnEvent) => {
        if (finished) return;
        if (e.type === 'end' || e.type === 'error') {
          finished = true;
          off();
          onEvent(e);
          settle();
          return;
        }
        onEvent(e);
      };
      off = bridge.on(kCLIEventPrefix + req.turnId, (payload) => {
        const e = cliTurnEvent(payload, t);
        if (e) deliver(e);
      });
      bridge
        .runTurn(req.turnId, runtime.id, req.prompt, req.conversationId, req.sessionId ?? '')
        .catch((err: unknown) => deliver({ type: 'error', message: bridge.errorText(err) }));
      return {
        done,
        async cancel() {
          if (finished) return;
          // A stopped turn ends quietly with what arrived; the native side kills the CLI.
          deliver({ type: 'end' });
          await bridge.cancelTurn(req.turnId).catch(() => undefined);
        },
      };
    },
  };
}

// Keeps one source registered per installed command-line agent; call again when the installed
// set may have changed. The returned function removes every source it registered. `onSaved`
// hears the user's saved runtime choice with every answer that names one.
export function cliSourceRegistry(
  bridge: CLIBridge,
  register: (source: TurnSource) => () => void,
  t: Translate,
  onSaved: (runtime: string) => void = () => {},
): { refresh(): Promise<void>; dispose(): void } {
  const registered = new Map<string, { path: string; unregister: () => void }>();
  let disposed = false;
  return {
    async refresh() {
      const answer = await bridge.listRuntimes().catch(() => null);
      if (disposed) return;
      const installed = installedCLIs(answer);
      const saved = savedRuntime(answer);
      if (saved !== null) onSaved(saved);
      for (const [id, entry] of registered) {
        if (installed.some((r) => r.id === id && r.path === entry.path)) continue;
        entry.unregister();
        registered.delete(id);
      }
      for (const runtime of installed) {
        if (registered.has(runtime.id)) continue;
        registered.set(runtime.id, { path: runtime.path, unregister: register(cliTurnSource(runtime, bridge, t)) });
      }
    },
    dispose() {
      disposed = true;
      for (const entry of registered.values()) entry.unregister();
      registered.clear();
    },
  };
}
