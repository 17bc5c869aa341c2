import { describe, expect, it } from 'vitest';
import { agentView, asAgentStatus, progressPercent } from './state';

describe('agentView', () => {
  const cases: [string, Parameters<typeof agentView>, ReturnType<typeof agentView>][] = [
    ['no answer yet', [null, false, null], { kind: 'unknown' }],
    ['nothing installed', [{ state: 'uninitialized' }, false, null], { kind: 'notInstalled' }],
    ['server unreachable', [{ state: 'offline', checkError: 'x' }, false, null], { kind: 'notInstalled' }],
    [
      'install under way',
      [{ state: 'uninitialized' }, true, { id: 'q', phase: 'downloading', written: 50, total: 200 }],
      { kind: 'installing', percent: 25 },
    ],
    ['another window installs', [{ state: 'uninitialized', busy: true }, false, null], { kind: 'installing', percent: 0 }],
    ['broken runtime', [{ state: 'broken', error: 'doctor failed' }, false, null], { kind: 'broken', error: 'doctor failed' }],
    [
      'ready, service not started',
      [{ state: 'ready', serviceState: 'stopped', error: '请先登录' }, false, null],
      { kind: 'stopped', error: '请先登录' },
    ],
    ['ready and running', [{ state: 'ready', serviceState: 'running' }, false, null], { kind: 'running' }],
  ];
  it.each(cases)('%s', (_name, args, want) => {
    expect(agentView(...args)).toEqual(want);
  });
});

describe('progressPercent', () => {
  it('counts bytes while downloading and is full once installing', () => {
    expect(progressPercent({ id: 'q', phase: 'downloading', written: 999, total: 1000 })).toBe(99);
    expect(progressPercent({ id: 'q', phase: 'downloading', written: 5 })).toBe(0);
    expect(progressPercent({ id: 'q', phase: 'installing' })).toBe(100);
  });
});

describe('asAgentStatus', () => {
  it('takes records with a state only', () => {
    expect(asAgentStatus({ state: 'ready' })).toEqual({ state: 'ready' });
    expect(asAgentStatus({ phase: 'x' })).toBeNull();
    expect(asAgentStatus('ready')).toBeNull();
  });
});
