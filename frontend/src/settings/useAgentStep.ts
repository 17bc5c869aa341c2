// The agent's status and session, and the one next step they lead to.
import { call } from '../bridge';
import { asAgentStatus } from '../agent/state';
import { agentNextStep, type SessionState } from './agentStep';
import { useLoad } from './useLoad';

export function useAgentStep() {
  const state = useLoad(async () => {
    const [status, session] = await Promise.all([call('AgentStatus'), call('GetKESTOSessionState')]);
    return { status: asAgentStatus(status), session: session as SessionState };
  });
  const step = state.value ? agentNextStep(state.value.status, state.value.session) : null;
  return { state, step };
}
