// The agent-status section names one next step, decided in this order.
import type { AgentRuntimeStatus } from '../agent/state';

export type AgentStep = 'install' | 'repair' | 'signIn' | 'createKey' | 'start' | 'ready';

export interface SessionState {
  loggedIn?: boolean;
  hasApiKey?: boolean;
}

export function agentNextStep(status: AgentRuntimeStatus | null, session: SessionState | null): AgentStep {
  const state = status?.state ?? 'uninitialized';
  if (state === 'broken') return 'repair';
  if (state !== 'ready') return 'install';
  const hasKey = session?.hasApiKey === true;
  if (!hasKey && session?.loggedIn !== true) return 'signIn';
  if (!hasKey) return 'createKey';
  if (status?.serviceState !== 'running') return 'start';
  return 'ready';
}
