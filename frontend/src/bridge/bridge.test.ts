import { describe, expect, it, vi } from 'vitest';
import { createBridge } from './client';
import { translate, type Translate } from '../i18n';
import { BridgeError, TransportError, errorCode, errorText } from './errors';
import { fnv1a32, methodId } from './fnv';
import { createHttpTransport, type EventStream } from './http';
import { createWebviewTransport, type WebviewHost } from './webview';

const zh: Translate = (key) => translate('zh-CN', key);
const en: Translate = (key) => translate('en', key);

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
    const second = bridge.call('PDFTranslatorOpenResult', 'j1', 'bilingual');
    expect(posted).toEqual([
      { id: 1, method: 'App.GetConfig', args: [] },
      { id: 2, method: 'App.PDFTranslatorOpenResult', args: ['j1', 'bilingual'] },
    ]);
    // Replies may come out of order; a string body (serialised envelope) works too.
    native().reply(2, JSON.stringify({ result: '/home/a/Downloads/a-双语.pdf' }));
    native().reply(1, { result: { accessToken: '' } });
    await expect(first).resolves.toEqual({ accessToken: '' });
    await expect(second).resolves.toBe('/home/a/Downloads/a-双语.pdf');
  });

  it('rejects with the native error code and text', async () => {
    const { bridge, native } = fakeWebview();
    const pending = bridge.call('PDFTranslatorSubmit', '/p/a.pdf', 'en', 'zh', []);
    native().reply(1, { error: { code: 'auth_required', message: 'auth_required: no key' } });
    const err: unknown = await pending.catch((e) => e);
    expect(err).toBeInstanceOf(BridgeError);
    expect(errorCode(err)).toBe('auth_required');
    expect(errorText(err, zh)).toBe('auth_required: no key');
  });

  it('calls by method id', async () => {
    const { posted, bridge, native } = fakeWebview();
    const pending = bridge.callById('PDFTranslatorCancel', 'j1');
    expect(posted[0]).toEqual({ id: 1, methodId: fnv1a32('App.PDFTranslatorCancel'), args: ['j1'] });
    native().reply(1, { result: null });
    await expect(pending).resolves.toBeNull();
  });

  it('rejects at once when the message handler is missing, and reports not ready', async () => {
    const host: WebviewHost = {};
    const bridge = createBridge(createWebviewTransport(host));
    expect(bridge.ready()).toBe(false);
    const err: unknown = await bridge.call('GetConfig').catch((e) => e);
    expect(err).toBeInstanceOf(TransportError);
    expect([errorText(err, zh), errorText(err, en)]).toEqual([
      '无法连接 Velmdoc 本地服务',
      'Cannot reach the Velmdoc local service',
    ]);
    host.webkit = { messageHandlers: { velmdoc: { postMessage: () => {} } } };
    expect(bridge.ready()).toBe(true);
  });

  it('delivers events to subscribers until they unsubscribe, and posts page events', async () => {
    const { posted, bridge, native } = fakeWebview();
    // An event before any subscription is held for the first subscriber.
    native().dispatch('velmdoc:resources-ready', { ready: true });
    const seen: unknown[] = [];
    const off = bridge.on('velmdoc:resources-ready', (d) => seen.push(d));
    bridge.on('velmdoc:auth-changed', () => seen.push('wrong'));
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
    bridge.on('velmdoc:resource-progress', () => {
      throw new Error('boom');
    });
    bridge.on('velmdoc:resource-progress', (d) => seen.push(d));
    native().dispatch('velmdoc:resource-progress', 1);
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
    await expect(bridge.call('GetAppInfo')).resolves.toEqual({ version: '1.2.20' });
    expect(requests[0].path).toBe('/bridge/call');
    expect(requests[0].body).toEqual({ method: 'GetAppInfo', args: [] });
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.credentials).toBe('same-origin');
  });

  it('posts id calls with the numeric id', async () => {
    const { bridge, requests } = fakeServer(() => json(200, { result: '/d/a.pdf' }));
    await expect(bridge.callById('PDFTranslatorOpenResult', 'j1', 'translated')).resolves.toBe('/d/a.pdf');
    expect(requests[0].body).toEqual({ id: methodId('PDFTranslatorOpenResult'), args: ['j1', 'translated'] });
  });

  it('rejects with the code and text of every error answer, whatever the status', async () => {
    const cases: Array<[number, unknown, string, string]> = [
      [200, { error: { code: 'error', message: '账户配置已变化，请重试连接' } }, 'error', '账户配置已变化，请重试连接'],
      [200, { error: { code: 'auth_required', message: 'auth_required: no key' } }, 'auth_required', 'auth_required: no key'],
      [404, { error: { code: 'unknown_method', message: 'unknown method' } }, 'unknown_method', 'unknown method'],
      [400, { error: { code: 'invalid_request', message: 'invalid request' } }, 'invalid_request', 'invalid request'],
      [401, { error: { code: 'unauthorized', message: 'unauthorized' } }, 'unauthorized', 'unauthorized'],
      // An error without the envelope's code and message is no answer to trust.
      // Its text is ours, not the answer's.
      [200, { error: 'auth_required: bare text' }, 'error', 'Velmdoc 本地服务的回复无法识别'],
      [200, { error: { message: 'no code' } }, 'error', 'Velmdoc 本地服务的回复无法识别'],
    ];
    for (const [status, body, code, message] of cases) {
      const { bridge } = fakeServer(() => json(status, body));
      const err: unknown = await bridge.call('GetConfig').catch((e) => e);
      expect([errorCode(err), errorText(err, zh)], JSON.stringify(body)).toEqual([code, message]);
    }
  });

  it('rejects with a text of its own, in the chosen language, when the server gives no envelope or cannot be reached', async () => {
    const cases: Array<[string, () => Response | Promise<Response>, string, string]> = [
      [
        'an error page',
        () => new Response('<html>nope</html>', { status: 501 }),
        '无法连接 Velmdoc 本地服务（HTTP 501）',
        'Cannot reach the Velmdoc local service (HTTP 501)',
      ],
      [
        'a body that is not JSON',
        () => new Response('not json', { status: 200 }),
        'Velmdoc 本地服务的回复无法识别',
        'The Velmdoc local service sent an answer that cannot be read',
      ],
      [
        'no server',
        () => Promise.reject(new TypeError('Failed to fetch')),
        '无法连接 Velmdoc 本地服务',
        'Cannot reach the Velmdoc local service',
      ],
    ];
    for (const [name, answer, zhText, enText] of cases) {
      const err: unknown = await fakeServer(answer).bridge.call('GetConfig').catch((e) => e);
      expect(err, name).toBeInstanceOf(TransportError);
      expect([errorCode(err), errorText(err, zh), errorText(err, en)], name).toEqual(['error', zhText, enText]);
    }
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
    const refused = fakeServer(() => json(401, { error: { code: 'unauthorized', message: 'unauthorized' } }));
    await expect(refused.bridge.emit('splash:enter')).rejects.toThrow('unauthorized');
  });
});

describe('errorText', () => {
  it('uses the message, else the call site\'s fallback, else the generic text of the language', () => {
    const cases: Array<[unknown, string | undefined, string, string]> = [
      [new BridgeError('error', '邮箱或密码错误'), undefined, '邮箱或密码错误', '邮箱或密码错误'],
      [new Error('  '), 'boot.configFailed', '无法读取配置', 'Cannot read the settings'],
      [undefined, undefined, '操作失败，请稍后重试', 'Something went wrong. Please try again later.'],
      ['', undefined, '操作失败，请稍后重试', 'Something went wrong. Please try again later.'],
    ];
    for (const [err, key, zhText, enText] of cases) {
      expect([errorText(err, zh, key), errorText(err, en, key)], String(err)).toEqual([zhText, enText]);
    }
  });
});
