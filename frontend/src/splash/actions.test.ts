import { describe, expect, it } from 'vitest';
import { kMaxTries, kRetryEveryMs, runSplashAction, type SplashDeps } from './actions';

// Deps whose bridge becomes ready after `readyAfter` checks; `later` runs at once and records delays.
function deps(opts: { readyAfter: number; callFails?: boolean; emitFails?: boolean }) {
  const log: string[] = [];
  const delays: number[] = [];
  let checks = 0;
  const d: SplashDeps = {
    ready: () => ++checks > opts.readyAfter,
    call: async (m) => {
      log.push(`call ${m}`);
      if (opts.callFails) throw new Error('unknown method');
    },
    emit: async (e) => {
      log.push(`emit ${e}`);
      if (opts.emitFails) throw new Error('unauthorized');
    },
    later: (fn, ms) => {
      delays.push(ms);
      fn();
    },
  };
  return { d, log, delays, checks: () => checks };
}

describe('splash actions', () => {
  it('calls the bound method by name when the bridge is ready', async () => {
    const { d, log, delays } = deps({ readyAfter: 0 });
    await expect(runSplashAction('retry', d)).resolves.toBe(true);
    expect(log).toEqual(['call RetryResources']);
    expect(delays).toEqual([]);
  });

  it('waits for the bridge in 50 ms steps', async () => {
    const { d, log, delays } = deps({ readyAfter: 3 });
    await expect(runSplashAction('enter', d)).resolves.toBe(true);
    expect(delays).toEqual([kRetryEveryMs, kRetryEveryMs, kRetryEveryMs]);
    expect(log).toEqual(['call EnterAnyway']);
  });

  it('emits the page event when the call is refused', async () => {
    const cases = [
      { action: 'retry' as const, want: ['call RetryResources', 'emit splash:retry'] },
      { action: 'enter' as const, want: ['call EnterAnyway', 'emit splash:enter'] },
    ];
    for (const c of cases) {
      const { d, log } = deps({ readyAfter: 0, callFails: true });
      await expect(runSplashAction(c.action, d)).resolves.toBe(true);
      expect(log, c.action).toEqual(c.want);
    }
  });

  it('gives up after 50 tries, and when both ways fail', async () => {
    const never = deps({ readyAfter: Infinity });
    await expect(runSplashAction('retry', never.d)).resolves.toBe(false);
    expect(never.checks()).toBe(kMaxTries);
    expect(never.log).toEqual([]);

    const refused = deps({ readyAfter: 0, callFails: true, emitFails: true });
    await expect(runSplashAction('enter', refused.d)).resolves.toBe(false);
  });
});
