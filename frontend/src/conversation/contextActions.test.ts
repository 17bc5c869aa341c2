// The add-context menu's Obsidian choice in the window (a folder picker) and in a browser (none).
import { beforeEach, describe, expect, it, vi } from 'vitest';

const bridge = vi.hoisted(() => ({
  desktop: false,
  answers: {} as Record<string, unknown>,
  calls: [] as string[],
}));

vi.mock('../bridge', () => ({
  get inDesktopWindow() {
    return bridge.desktop;
  },
  call: async (method: string) => {
    bridge.calls.push(method);
    return bridge.answers[method];
  },
}));

import { resolveChoice } from './contextActions';

const t = (key: string) => `text:${key}`;
const vaultContext = (path: string) => ({
  contexts: [{ id: `obsidian:${path}`, kind: 'obsidian', title: 'Research', uri: path, path }],
  paths: [],
});

describe('the Obsidian context choice', () => {
  beforeEach(() => {
    bridge.calls = [];
  });

  const cases = [
    {
      name: 'browser, vault known',
      desktop: false,
      answers: { GetObsidianVault: '/home/u/Research' },
      outcome: vaultContext('/home/u/Research'),
      calls: ['GetObsidianVault'],
    },
    {
      name: 'browser, no vault: says where to type one instead of silently doing nothing',
      desktop: false,
      answers: { GetObsidianVault: '', ChooseObsidianVault: '' },
      outcome: { message: 'text:conversation.obsidianVaultInBrowser' },
      calls: ['GetObsidianVault'],
    },
    {
      name: 'window, no vault: the folder picker',
      desktop: true,
      answers: { GetObsidianVault: '', ChooseObsidianVault: '/home/u/Research' },
      outcome: vaultContext('/home/u/Research'),
      calls: ['GetObsidianVault', 'ChooseObsidianVault'],
    },
    {
      name: 'window, picker cancelled',
      desktop: true,
      answers: { GetObsidianVault: '', ChooseObsidianVault: '' },
      outcome: { contexts: [], paths: [] },
      calls: ['GetObsidianVault', 'ChooseObsidianVault'],
    },
  ];
  it.each(cases)('$name', async (c) => {
    bridge.desktop = c.desktop;
    bridge.answers = c.answers;
    expect(await resolveChoice({ kind: 'obsidian' }, t)).toEqual(c.outcome);
    expect(bridge.calls).toEqual(c.calls);
  });
});
