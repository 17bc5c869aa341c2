// The built-in agent's state as the page shows it: the runtime's state, the service's state and
// a running install, folded into one of a few displayed states.
export interface AgentRuntimeStatus {
  state: 'uninitialized' | 'broken' | 'ready' | 'offline' | string;
  serviceState?: 'stopped' | 'running' | 'broken' | string;
  busy?: boolean;
  installedVersion?: string;
  availableVersion?: string;
  updateAvailable?: boolean;
  error?: string;
  checkError?: string;
}

export interface AgentConnection {
  baseUrl: string;
  token: string;
  models: string[];
  defaultModel: string;
  generation: string;
}

// One installer progress record of "velmdoc:agent-progress".
export interface AgentProgress {
  slot?: string;
  id: string;
  phase: string;
  written?: number;
  total?: number;
  error?: string;
}

export type AgentView =
  | { kind: 'unknown' }
  | { kind: 'notInstalled' }
  | { kind: 'installing'; percent: number }
  | { kind: 'broken'; error: string }
  | { kind: 'stopped'; error: string }
  | { kind: 'running' };

export function asAgentStatus(value: unknown): AgentRuntimeStatus | null {
  if (value === null || typeof value !== 'object') return null;
  const state = (value as { state?: unknown }).state;
  return typeof state === 'string' ? (value as AgentRuntimeStatus) : null;
}

export function asAgentProgress(value: unknown): AgentProgress | null {
  if (value === null || typeof value !== 'object') return null;
  const phase = (value as { phase?: unknown }).phase;
  return typeof phase === 'string' ? (value as AgentProgress) : null;
}

// Whole percent of an install, from its last progress record (downloads report bytes).
export function progressPercent(p: AgentProgress | null): number {
  if (!p) return 0;
  if (p.phase === 'installing' || p.phase === 'ready') return 100;
  if (!p.total || !p.written) return 0;
  return Math.max(0, Math.min(100, Math.floor((p.written / p.total) * 100)));
}

export function agentView(
  status: AgentRuntimeStatus | null,
  installing: boolean,
  progress: AgentProgress | null,
): AgentView {
  if (installing || status?.busy) return { kind: 'installing', percent: progressPercent(progress) };
  if (!status) return { kind: 'unknown' };
  if (status.state === 'uninitialized' || status.state === 'offline') return { kind: 'notInstalled' };
  if (status.state === 'broken') return { kind: 'broken', error: status.error ?? '' };
  if (status.serviceState === 'running') return { kind: 'running' };
  return { kind: 'stopped', error: status.error ?? '' };
}
