import { describe, expect, it } from 'vitest';
import { addNotice, dismissNotice, kMaxNotices } from './notices';
import {
  back,
  canGoBack,
  canGoForward,
  current,
  forward,
  kMaxHistory,
  paneKey,
  startHistory,
  visit,
  type Pane,
} from './navigation';
import {
  canInstall,
  initialResources,
  onFeatureStatus,
  onResourceProgress,
  onResourcesReady,
} from './resources';
import { translate } from '../i18n';
import { decideView, hasAccount, kLocalModeKey, readLocalMode, withoutSession, writeLocalMode } from './startup';
import { memoryStore, webStorage } from './storage';

const pdf: Pane = { kind: 'pdf' };
const welcome: Pane = { kind: 'welcome' };
const settings: Pane = { kind: 'settings', section: 'general' };
const keys = (h: { entries: Pane[] }) => h.entries.map(paneKey);

describe('navigation history', () => {
  it('goes back and forward through visited panes', () => {
    let h = visit(visit(startHistory(welcome), pdf), settings);
    expect(canGoForward(h)).toBe(false);
    h = back(back(h));
    expect(current(h)).toEqual(welcome);
    expect(canGoBack(h)).toBe(false);
    expect(back(h)).toBe(h);
    h = forward(h);
    expect(current(h)).toEqual(pdf);
    expect(canGoForward(h)).toBe(true);
  });

  it('drops the forward entries when a new pane is visited after going back', () => {
    let h = visit(visit(startHistory(welcome), pdf), settings);
    h = visit(back(back(h)), { kind: 'settings', section: 'profile' });
    expect(keys(h)).toEqual(['welcome', 'settings/profile']);
    expect(canGoForward(h)).toBe(false);
  });

  it('does not record the current pane twice, but does record another settings section', () => {
    let h = visit(startHistory(pdf), pdf);
    expect(keys(h)).toEqual(['pdf']);
    h = visit(visit(h, settings), { kind: 'settings', section: 'archived' });
    expect(keys(h)).toEqual(['pdf', 'settings/general', 'settings/archived']);
  });

  it('keeps a bounded history with the newest entries', () => {
    let h = startHistory(welcome);
    for (let i = 0; i < kMaxHistory + 5; i++) h = visit(h, i % 2 ? welcome : pdf);
    h = visit(h, settings);
    expect(h.entries).toHaveLength(kMaxHistory);
    expect(h.index).toBe(kMaxHistory - 1);
    expect(current(h)).toEqual(settings);
    expect(current(back(h))).toEqual(pdf);
  });
});

describe('start-up decision', () => {
  it('shows the main window for an account or a remembered local choice', () => {
    const cases: Array<[unknown, boolean, 'start' | 'main']> = [
      [{ accessToken: 'tok' }, false, 'main'],
      [{ accessToken: '' }, false, 'start'],
      [{ accessToken: '   ' }, false, 'start'],
      [{}, false, 'start'],
      [null, false, 'start'],
      [{ accessToken: 42 }, false, 'start'],
      [{ accessToken: '' }, true, 'main'],
    ];
    for (const [config, local, want] of cases) {
      expect(decideView(config, local), JSON.stringify([config, local])).toBe(want);
    }
  });

  it('remembers the local-mode choice under its key and forgets it on sign-in', () => {
    const store = memoryStore();
    expect(readLocalMode(store)).toBe(false);
    writeLocalMode(store, true);
    expect(store.get(kLocalModeKey)).toBe('1');
    expect(readLocalMode(store)).toBe(true);
    writeLocalMode(store, false);
    expect(store.get(kLocalModeKey)).toBeNull();
    // Any other stored value is not the choice.
    expect(readLocalMode(memoryStore({ [kLocalModeKey]: 'true' }))).toBe(false);
  });

  it('treats storage that throws as empty', () => {
    const broken = {
      getItem() {
        throw new Error('denied');
      },
      setItem() {
        throw new Error('quota');
      },
      removeItem() {
        throw new Error('denied');
      },
    } as unknown as Storage;
    const store = webStorage(broken);
    expect(() => writeLocalMode(store, true)).not.toThrow();
    expect(readLocalMode(store)).toBe(false);
  });

  it('clears the session after a sign-out, keeping other settings', () => {
    const config = { accessToken: 'tok', tokenExpires: 99, locale: 'en' };
    const cleared = withoutSession(config);
    expect(cleared).toEqual({ accessToken: '', tokenExpires: 0, locale: 'en' });
    expect(hasAccount(cleared)).toBe(false);
    expect(config.accessToken).toBe('tok');
  });
});

describe('resource status', () => {
  it('reads both forms of the ready event', () => {
    const zh = (key: string) => translate('zh-CN', key);
    // The splash finishing says nothing about the components.
    expect(onResourcesReady(initialResources, { ready: true }, zh)).toBe(initialResources);
    const degraded = onResourcesReady(initialResources, { ready: false, degraded: true }, zh);
    expect(degraded.phase).toBe('degraded');
    expect(degraded.error).toBe('部分转换组件未就绪');
  });

  it('follows installer reports', () => {
    let s = onResourceProgress(initialResources, { phase: 'checking' });
    expect(s.phase).toBe('checking');
    s = onResourceProgress(s, { phase: 'downloading', written: 50, total: 200 });
    expect(s).toEqual({ phase: 'downloading', percent: 25, error: '' });
    s = onResourceProgress(s, { phase: 'downloading', written: 10, total: 0 });
    expect(s.percent).toBeNull();
    s = onResourceProgress(s, { phase: 'error', error: '安装资源失败: disk full' });
    expect(s).toEqual({ phase: 'failed', percent: null, error: '安装资源失败: disk full' });
    expect(onResourceProgress(s, { phase: 'bogus' })).toBe(s);
  });

  it('shows what is installed, without hiding a running install or a failure', () => {
    const missing = onFeatureStatus(initialResources, { ready: false, slots: [{ slot: 'r-6g', ready: false }] });
    expect(missing.phase).toBe('missing');
    expect(canInstall(missing)).toBe(true);
    expect(onFeatureStatus(missing, { ready: true }).phase).toBe('ready');
    const running = onResourceProgress(missing, { phase: 'downloading', written: 1, total: 4 });
    expect(onFeatureStatus(running, { ready: false })).toBe(running);
    expect(canInstall(running)).toBe(false);
    const failed = onResourceProgress(running, { phase: 'error', error: 'x' });
    expect(onFeatureStatus(failed, { ready: false })).toBe(failed);
    expect(canInstall(failed)).toBe(true);
    expect(canInstall(onFeatureStatus(failed, { ready: true }))).toBe(false);
  });
});

describe('notices', () => {
  it('keeps errors until dismissed, replaces repeats and bounds the list', () => {
    let list = addNotice([], 'error', '保存失败');
    expect(list[0].ttlMs).toBeNull();
    list = addNotice(list, 'error', '保存失败');
    expect(list).toHaveLength(1);
    for (let i = 0; i < 10; i++) list = addNotice(list, 'info', `n${i}`);
    expect(list).toHaveLength(kMaxNotices);
    expect(list.at(-1)!.text).toBe('n9');
    expect(dismissNotice(list, list[0].id)).toHaveLength(kMaxNotices - 1);
  });
});
