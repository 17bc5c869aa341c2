// Registers the installed command-line agents as turn sources while the workspace is open.
import { useEffect } from 'react';
import { call, errorText, on } from '../bridge';
import type { NativeEvent } from '../bridge';
import { cliSourceRegistry, type CLIBridge } from './cliTurnSource';
import type { Translate } from './protocol';
import { registerTurnSource } from './turnSource';

const nativeBridge: Omit<CLIBridge, 'errorText'> = {
  runTurn: (turnId, runtime, prompt, conversationId, sessionId) =>
    call('RunCLIAgentTurn', turnId, runtime, prompt, conversationId, '', sessionId),
  cancelTurn: (turnId) => call('CancelCLIAgentTurn', turnId),
  listRuntimes: () => call('GetAgentRuntimes'),
  on: (event, handler) => on(event as NativeEvent, handler),
};

export function useCLISources(t: Translate, onSaved: (runtime: string) => void) {
  useEffect(() => {
    const bridge: CLIBridge = { ...nativeBridge, errorText: (err) => errorText(err, t) };
    const registry = cliSourceRegistry(bridge, registerTurnSource, t, onSaved);
    const refresh = () => void registry.refresh();
    refresh();
    window.addEventListener('focus', refresh);
    const off = on('velmdoc:agent-runtime-changed', refresh);
    return () => {
      window.removeEventListener('focus', refresh);
      off();
      registry.dispose();
    };
  }, [t, onSaved]);
}
