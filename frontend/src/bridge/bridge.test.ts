import { describe, expect, it, vi } from 'vitest';
import { createBridge } from './client';
import { errorText } from './errors';
import { fnv1a32, methodId } from './fnv';
import { createHttpTransport, type EventStream } from './http';
import { kNoBridgeText } from './types';
import { createWebviewTransport, type WebviewHost } from './webview';

describe('fnv1a32', () => {
  it.each([
    ['', 0x811c9dc5],
    ['a', 0xe40c292c],
    ['foobar', 0xbf9cf968],
  ])('hashes %j', (text, want) => {
    expect(fnv1a32(text)).toBe(want);
  });

  it('hashes the qualified name, whichever form is given', () => {
    expect(methodId('GetConfig')).toBe(fnv1a32('App.GetConfig'));
    expect(methodId('App.GetConfig')).toBe(fnv1a32('App.GetConfig'));
  });

  it('hashes UTF-8 bytes, not UTF-16 units', () => {
    // "é" is 0xC3 0xA9 in UTF-8; hashing the code unit 0xE9 would give another value.
    let want = 0x811c9dc5;
    for (const b of [0xc3, 0xa9]) want = Math.imul(want ^ b, 0x01000193) >>> 0;
    expect(fnv1a32('é')).toBe(want);
  });
});

// A webview host whose message handler records what the page posts.
function fakeWebview() {
  const posted: any[] = [];
  const host: WebviewHost = {
    webkit: { messageHandlers: { velmdoc: { postMessage: (m: unknown) => posted.push(m) } } },
  };
  const bridge = createBridge(createWebviewTransport(host));
  return { host, posted, bridge, native: () => host.__velmdocBridge! };
}

describe('webview transport', () => {
  it('posts qualified calls and resolves each reply by its id', async () => {
    const { posted, bridge, native } = fakeWebview();
    const first = bridge.call('GetConfig');
    const second = bridge.call('App.SaveConfig', { locale: 'en' });
    expect(posted).toEqual([
      { id: 1, method: 'App.GetConfig', args: [] },
      { id: 2, method: 'App.SaveConfig', args: [{ locale: 'en' }] },
    ]);
    // Replies may come out of order; a string body (serialised envelope) works too.
    native().reply(2, JSON.stringify({ result: null }));
    native().reply(1, { result: { accessToken: '' } });
    await expect(first).resolves.toEqual({ accessToken: '' });
    await expect(second).resolves.toBeNull();
  });

  it('rejects with the native error text', async () => {
    const { bridge, native } = fakeWebview();
    const pending = bridge.call('EmailLogin', 'a@b.c', 'pw');
    native().reply(1, { error: 'invalid email or password' });
    const err: unknown = await pending.catch((e) => e);
    expect(err).toBeInstanceOf(Error);
    expect((err as Error).message).toBe('invalid email or password');
  });

  it('calls by method id', async () => {
    const { posted, bridge, native } = fakeWebview();
    const pending = bridge.callById(methodId('IsBusy'));
    expect(posted[0]).toEqual({ id: 1, methodId: fnv1a32('App.IsBusy'), args: [] });
    native().reply(1, { result: true });
    await expect(pending).resolves.toBe(true);
  });

  it('rejects at once when the message handler is missing, and reports not ready', async () => {
    const host: WebviewHost = {};
    const bridge = createBridge(createWebviewTransport(host));
    expect(bridge.ready()).toBe(false);
    await expect(bridge.call('GetConfig')).rejects.toThrow(kNoBridgeText);
    host.webkit = { messageHandlers: { velmdoc: { postMessage: () => {} } } };
    expect(bridge.ready()).toBe(true);
  });

  it('delivers events to subscribers until they unsubscribe, and posts page events', async () => {
    const { posted, bridge, native } = fakeWebview();
    // An event before any subscription is held for the first subscriber.
    native().dispatch('velmdoc:resources-ready', { ready: true });
    const seen: unknown[] = [];
    const off = bridge.on('velmdoc:resources-ready', (d) => seen.push(d));
    bridge.on('other', () => seen.push('wrong'));
    native().dispatch('velmdoc:resources-ready', { ready: false, degraded: true });
    off();
    native().dispatch('velmdoc:resources-ready', { ready: true });
    expect(seen).toEqual([{ ready: true }, { ready: false, degraded: true }]);

    await bridge.emit('splash:retry');
    expect(posted).toEqual([{ event: 'splash:retry', data: null }]);
  });

  it('keeps delivering when one handler throws', () => {
    const { bridge, native } = fakeWebview();
    const seen: unknown[] = [];
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.on('e', () => {
      throw new Error('boom');
    });
    bridge.on('e', (d) => seen.push(d));
    native().dispatch('e', 1);
    expect(seen).toEqual([1]);
    spy.mockRestore();
  });
});

// A serve-mode host: fetch answers from a table, the event stream is driven by the test.
function fakeServer(answer: (path: string, body: any) => Response | Promise<Response>) {
  const requests: Array<{ path: string; init: RequestInit; body: any }> = [];
  const listeners = new Map<string, Array<(e: { data: string }) => void>>();
  const opened: string[] = [];
  const stream: EventStream = {
    addEventListener: (name, l) => listeners.set(name, [...(listeners.get(name) ?? []), l]),
    close: () => {},
  };
  const transport = createHttpTransport({
    fetch: async (path, init) => {
      const body = JSON.parse(String(init.body));
      requests.push({ path, init, body });
      return answer(path, body);
    },
    openEvents: (url) => {
      opened.push(url);
      return stream;
    },
  });
  const fire = (name: string, data: string) => listeners.get(name)?.forEach((l) => l({ data }));
  return { bridge: createBridge(transport), requests, opened, fire, listeners };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

describe('http transport', () => {
  it('posts bare method names with the cookie and resolves the result', async () => {
    const { bridge, requests } = fakeServer(() => json(200, { result: { version: '1.2.20' } }));
    await expect(bridge.call('App.GetAppInfo')).resolves.toEqual({ version: '1.2.20' });
    expect(requests[0].path).toBe('/bridge/call');
    expect(requests[0].body).toEqual({ method: 'GetAppInfo', args: [] });
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.credentials).toBe('same-origin');
  });

  it('posts id calls with the numeric id', async () => {
    const { bridge, requests } = fakeServer(() => json(200, { result: false }));
    await expect(bridge.callById(methodId('IsBusy'), 1, 'x')).resolves.toBe(false);
    expect(requests[0].body).toEqual({ id: fnv1a32('App.IsBusy'), args: [1, 'x'] });
  });

  it('rejects with the error text of every non-result answer', async () => {
    const cases: Array<[number, unknown, string]> = [
      [200, { error: '账户配置已变化，请重试连接' }, '账户配置已变化，请重试连接'],
      [404, { error: 'unknown method' }, 'unknown method'],
      [400, { error: 'invalid request' }, 'invalid request'],
      [401, { error: 'unauthorized' }, 'unauthorized'],
    ];
    for (const [status, body, want] of cases) {
      const { bridge } = fakeServer(() => json(status, body));
      await expect(bridge.call('GetConfig'), `status ${status}`).rejects.toThrow(want);
    }
  });

  it('rejects with a text of its own when the server gives no envelope or cannot be reached', async () => {
    const html = fakeServer(() => new Response('<html>nope</html>', { status: 501 }));
    await expect(html.bridge.call('GetConfig')).rejects.toThrow(`${kNoBridgeText}（HTTP 501）`);
    const garbage = fakeServer(() => new Response('not json', { status: 200 }));
    await expect(garbage.bridge.call('GetConfig')).rejects.toThrow('bridge: malformed reply');
    const down = fakeServer(() => Promise.reject(new TypeError('Failed to fetch')));
    await expect(down.bridge.call('GetConfig')).rejects.toThrow(kNoBridgeText);
  });

  it('opens one event stream, listens per subscribed name and parses JSON data', () => {
    const { bridge, opened, fire, listeners } = fakeServer(() => json(200, {}));
    const seen: unknown[] = [];
    const off = bridge.on('velmdoc:resources-ready', (d) => seen.push(d));
    bridge.on('velmdoc:resources-ready', (d) => seen.push(['second', d]));
    bridge.on('velmdoc:auth-changed', (d) => seen.push(d));
    expect(opened).toEqual(['/bridge/events']);
    // One stream listener per name, however many handlers.
    expect(listeners.get('velmdoc:resources-ready')).toHaveLength(1);
    fire('velmdoc:resources-ready', '{"ready":true}');
    off();
    fire('velmdoc:auth-changed', '{"loggedIn":false}');
    expect(seen).toEqual([{ ready: true }, ['second', { ready: true }], { loggedIn: false }]);
  });

  it('posts page events to /bridge/emit and rejects when refused', async () => {
    const ok = fakeServer(() => new Response(null, { status: 204 }));
    await ok.bridge.emit('splash:enter', { why: 'user' });
    expect(ok.requests[0].path).toBe('/bridge/emit');
    expect(ok.requests[0].body).toEqual({ name: 'splash:enter', data: { why: 'user' } });
    const refused = fakeServer(() => json(401, { error: 'unauthorized' }));
    await expect(refused.bridge.emit('splash:enter')).rejects.toThrow('unauthorized');
  });
});

describe('errorText', () => {
  it('uses the message, else the fallback', () => {
    expect(errorText(new Error('邮箱或密码错误'))).toBe('邮箱或密码错误');
    expect(errorText(new Error('  '), '翻译失败')).toBe('翻译失败');
    expect(errorText(undefined)).toBe('操作失败，请稍后重试');
  });
});
