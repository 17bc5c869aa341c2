import { describe, expect, it } from 'vitest';
import { preferredSource, type TurnEvent, type TurnSource } from './turnSource';
import { cliSourceRegistry, cliTurnEvent, cliTurnSource, kCLIEventPrefix, type CLIBridge } from './cliTurnSource';

const t = (key: string) => `«${key}»`;

// A bridge whose events the test sends by hand; it records the order of calls.
function fakeBridge(runtimes: unknown = { runtimes: [] }) {
  const handlers = new Map<string, Set<(p: unknown) => void>>();
  const log: string[] = [];
  let runResult: Promise<unknown> = Promise.resolve(null);
  const bridge: CLIBridge = {
    runTurn: (turnId, runtime, prompt, conversationId, sessionId) => {
      log.push(`run ${turnId} ${runtime} ${prompt} ${conversationId} ${sessionId}`);
      return runResult;
    },
    cancelTurn: async (turnId) => {
      log.push(`cancel ${turnId}`);
      return null;
    },
    listRuntimes: async () => runtimes,
    on: (event, handler) => {
      log.push(`on ${event}`);
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        log.push(`off ${event}`);
        set.delete(handler);
      };
    },
    errorText: (err) => (err instanceof Error ? err.message : String(err)),
  };
  const send = (turnId: string, payload: unknown) => {
    for (const h of handlers.get(kCLIEventPrefix + turnId) ?? []) h(payload);
  };
  return {
    bridge,
    log,
    send,
    failRun: (err: Error) => (runResult = Promise.reject(err)),
    setRuntimes: (r: unknown) => (runtimes = r),
  };
}

const codex = {
  id: 'codex',
  name: 'Codex CLI (global)',
  available: true,
  version: 'codex-cli 0.177.3',
  path: '/usr/bin/codex',
  description: '',
};

const request = (turnId: string, sessionId?: string) => ({
  conversationId: 'conv-1',
  turnId,
  prompt: '-v what is this?',
  model: codex.name,
  permissionMode: 'manual' as const,
  attachmentIds: [],
  contextPaths: [],
  references: [],
  contexts: [],
  sessionId,
});

describe('cliTurnEvent', () => {
  it('maps every native event kind and drops what the pane does not show', () => {
    const cases: [unknown, TurnEvent | null][] = [
      [{ type: 'session', sessionId: 's1' }, { type: 'session', sessionId: 's1' }],
      [{ type: 'session', sessionId: '' }, null],
      [{ type: 'text_delta', text: 'Hi' }, { type: 'text', blockId: 'text-0', text: 'Hi' }],
      [{ type: 'thinking_delta', text: 'Hm' }, { type: 'thinking', blockId: 'thinking-0', text: 'Hm' }],
      [
        { type: 'tool_start', toolId: 'c1', name: 'command', input: { command: 'ls' } },
        { type: 'toolStart', toolId: 'c1', name: 'command', input: { command: 'ls' } },
      ],
      [
        { type: 'tool_result', toolId: 'c1', content: 'a\n', isError: true },
        { type: 'toolResult', toolId: 'c1', content: 'a\n', isError: true },
      ],
      [{ type: 'usage', inputTokens: 12, outputTokens: 'x' }, { type: 'usage', inputTokens: 12, outputTokens: 0 }],
      [{ type: 'error', message: 'codex exited: exit status 1' }, { type: 'error', message: 'codex exited: exit status 1' }],
      [{ type: 'error', message: 'HTTP 401 Unauthorized' }, { type: 'error', message: '«conversation.errors.apiKey»' }],
      [{ type: 'error' }, { type: 'error', message: '«conversation.cli.failed»' }],
      [{ type: 'turn_complete' }, { type: 'end' }],
      [{ type: 'permission_request' }, null],
      ['text_delta', null],
    ];
    for (const [payload, want] of cases) expect(cliTurnEvent(payload, t), JSON.stringify(payload)).toEqual(want);
  });
});

describe('cliTurnSource', () => {
  it('subscribes before starting, streams in order and ends once', async () => {
    const f = fakeBridge();
    const source = cliTurnSource(codex, f.bridge, t);
    expect(source).toMatchObject({ id: 'codex', kind: 'cli', models: [codex.name], permissionModes: [] });
    const got: TurnEvent[] = [];
    const handle = source.start(request('t1', 'sess-0'), (e) => got.push(e));
    expect(f.log).toEqual([`on ${kCLIEventPrefix}t1`, 'run t1 codex -v what is this? conv-1 sess-0']);
    f.send('t1', { type: 'session', sessionId: 'sess-1' });
    f.send('t1', { type: 'text_delta', text: 'A' });
    f.send('t2', { type: 'text_delta', text: 'not mine' });
    f.send('t1', { type: 'turn_complete' });
    f.send('t1', { type: 'text_delta', text: 'late' });
    await handle.done;
    expect(got).toEqual([
      { type: 'session', sessionId: 'sess-1' },
      { type: 'text', blockId: 'text-0', text: 'A' },
      { type: 'end' },
    ]);
    expect(f.log.at(-1)).toBe(`off ${kCLIEventPrefix}t1`);
  });

  it('a refused start is the turn error; a new session sends an empty session ID', async () => {
    const f = fakeBridge();
    f.failRun(new Error('empty prompt'));
    const got: TurnEvent[] = [];
    const handle = cliTurnSource(codex, f.bridge, t).start(request('t3'), (e) => got.push(e));
    await handle.done;
    expect(f.log[1]).toBe('run t3 codex -v what is this? conv-1 ');
    expect(got).toEqual([{ type: 'error', message: 'empty prompt' }]);
  });

  it('cancel ends the turn at once, tells the native side and ignores what follows', async () => {
    const f = fakeBridge();
    const got: TurnEvent[] = [];
    const handle = cliTurnSource(codex, f.bridge, t).start(request('t4'), (e) => got.push(e));
    f.send('t4', { type: 'text_delta', text: 'part' });
    await handle.cancel();
    f.send('t4', { type: 'turn_complete' });
    await handle.done;
    expect(got).toEqual([{ type: 'text', blockId: 'text-0', text: 'part' }, { type: 'end' }]);
    expect(f.log).toContain('cancel t4');
  });
});

describe('cliSourceRegistry', () => {
  it('registers one source per installed command-line agent and follows changes', async () => {
    const claude = { ...codex, id: 'claude', name: 'Claude Code CLI (global)', path: '/usr/bin/claude' };
    const missing = { ...codex, id: 'claude', available: false, path: '' };
    const builtin = { ...codex, id: 'builtin', name: 'Built-in', path: '' };
    const f = fakeBridge({ current: 'builtin', runtimes: [builtin, codex, missing] });
    const live = new Map<string, TurnSource>();
    const register = (s: TurnSource) => {
      live.set(s.id, s);
      return () => live.delete(s.id);
    };
    const saved: string[] = [];
    const registry = cliSourceRegistry(f.bridge, register, t, (r) => saved.push(r));
    await registry.refresh();
    expect([...live.keys()]).toEqual(['codex']);
    f.setRuntimes({ current: 'codex', runtimes: [builtin, { ...codex, path: '/opt/codex' }, claude] });
    await registry.refresh();
    expect([...live.keys()].sort()).toEqual(['claude', 'codex']);
    f.setRuntimes('not an answer');
    await registry.refresh();
    expect(live.size).toBe(0);
    // The saved choice is passed on from every answer that names one.
    expect(saved).toEqual(['builtin', 'codex']);
    f.setRuntimes({ runtimes: [codex] });
    await registry.refresh();
    registry.dispose();
    expect(live.size).toBe(0);
  });
});

describe('preferredSource', () => {
  const source = (id: string, kind: TurnSource['kind']) => ({ ...cliTurnSource(codex, fakeBridge().bridge, t), id, kind });
  const service = source('velmpilot', 'service');
  const codexSource = source('codex', 'cli');
  const claudeSource = source('claude', 'cli');
  const cases: Array<{ name: string; list: TurnSource[]; saved: string; want: TurnSource | undefined }> = [
    { name: 'a saved command-line agent', list: [service, codexSource, claudeSource], saved: 'claude', want: claudeSource },
    { name: 'the built-in runtime is the service', list: [service, codexSource], saved: 'builtin', want: service },
    { name: 'nothing saved yet', list: [service, codexSource], saved: '', want: service },
    { name: 'a saved agent no longer installed', list: [service, codexSource], saved: 'claude', want: service },
    { name: 'the built-in runtime without the service', list: [codexSource, claudeSource], saved: 'builtin', want: codexSource },
    { name: 'a service is never named by a command-line id', list: [source('codex', 'service'), codexSource], saved: 'codex', want: codexSource },
    { name: 'no sources', list: [], saved: 'codex', want: undefined },
  ];
  it.each(cases)('$name', ({ list, saved, want }) => {
    expect(preferredSource(list, saved)).toBe(want);
  });
});
