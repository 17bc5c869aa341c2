// What the account menu shows from the profile, wallet and agent status it loads on opening.

export interface Profile {
  id?: number;
  username?: string;
  email?: string;
}

export interface WalletSummary {
  balance?: number;
  frozenBalance?: number;
  currency?: string;
}

export interface AgentStatus {
  state?: string;
  serviceState?: string;
  error?: string;
}

// A section of the menu: loading, loaded, or failed with the error text.
export type Section<T> = { state: 'loading' } | { state: 'ok'; value: T } | { state: 'failed'; error: string };

export function accountName(profile: Profile | null | undefined): string {
  const username = profile?.username?.trim();
  if (username) return username;
  const email = profile?.email?.trim();
  if (email) return email;
  return '个人账户';
}

export function walletText(section: Section<WalletSummary> | null): string {
  if (!section || section.state === 'loading') return '加载中';
  if (section.state === 'failed') return '暂不可用';
  const balance = Number(section.value.balance);
  if (!Number.isFinite(balance)) return '暂不可用';
  const currency = section.value.currency?.trim() ?? '';
  return `${balance.toFixed(2)}${currency ? ` ${currency}` : ''}`;
}

export function agentText(section: Section<AgentStatus> | null): string {
  if (!section || section.state === 'loading') return '加载中';
  if (section.state === 'failed') return '暂不可用';
  switch (section.value.state) {
    case 'broken':
      return '需要修复';
    case 'ready':
    case 'offline':
      return section.value.serviceState === 'running' ? '本地服务运行中' : '本地服务未运行';
    default:
      return '未初始化';
  }
}

// The menu offers one retry for whatever failed to load.
export function anyFailed(...sections: Array<Section<unknown> | null>): boolean {
  return sections.some((s) => s?.state === 'failed');
}

export async function load<T>(fetch: () => Promise<T>, errorText: (err: unknown) => string): Promise<Section<T>> {
  try {
    return { state: 'ok', value: await fetch() };
  } catch (err) {
    return { state: 'failed', error: errorText(err) };
  }
}
