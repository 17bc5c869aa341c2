// The agent runtimes the native side offers: the built-in service and the user's own
// command-line agents, with whether each is installed.

// The built-in runtime's id; the agent service answers for it.
export const kBuiltinRuntime = 'builtin';

export interface AgentRuntimeInfo {
  id: string;
  name: string;
  available: boolean;
  version: string;
  path: string;
  description: string;
  error?: string;
}

export interface AgentRuntimeConfig {
  current: string;
  runtimes: AgentRuntimeInfo[];
}

function isRuntimeInfo(v: unknown): v is AgentRuntimeInfo {
  if (typeof v !== 'object' || v === null) return false;
  const r = v as Record<string, unknown>;
  return typeof r.id === 'string' && typeof r.name === 'string' && typeof r.available === 'boolean';
}

// The runtime the user chose (the answer's `current`); null when the answer names none.
export function savedRuntime(value: unknown): string | null {
  if (typeof value !== 'object' || value === null) return null;
  const current = (value as { current?: unknown }).current;
  return typeof current === 'string' && current !== '' ? current : null;
}

// The command-line agents that are installed, from an answer of GetAgentRuntimes.
export function installedCLIs(value: unknown): AgentRuntimeInfo[] {
  if (typeof value !== 'object' || value === null) return [];
  const runtimes = (value as { runtimes?: unknown }).runtimes;
  if (!Array.isArray(runtimes)) return [];
  return runtimes.filter(isRuntimeInfo).filter((r) => r.id !== kBuiltinRuntime && r.available);
}
