// Which screen the window shows once the configuration has loaded.
import type { KeyValueStore } from './storage';

export const kLocalModeKey = 'velmdoc_local_mode';

export type View = 'loading' | 'start' | 'main' | 'failed';

// A signed-in account is a stored access token; the front end never keeps or shows it.
export function hasAccount(config: unknown): boolean {
  if (config === null || typeof config !== 'object') return false;
  const token = (config as { accessToken?: unknown }).accessToken;
  return typeof token === 'string' && token.trim() !== '';
}

export function readLocalMode(store: KeyValueStore): boolean {
  return store.get(kLocalModeKey) === '1';
}

// Remembers (or forgets) that the user works without an account, with their own model services.
export function writeLocalMode(store: KeyValueStore, on: boolean): void {
  if (on) store.set(kLocalModeKey, '1');
  else store.remove(kLocalModeKey);
}

export function decideView(config: unknown, localMode: boolean): 'start' | 'main' {
  return hasAccount(config) || localMode ? 'main' : 'start';
}

// Drops the session from the front end's copy of the configuration after a sign-out.
export function withoutSession<T extends object>(config: T): T {
  return { ...config, accessToken: '', tokenExpires: 0 };
}
