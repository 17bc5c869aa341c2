import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { instanceId, kFallbackInstanceId, kInstanceIdKey, ServiceClient } from './protocol';
import type { TurnRequest } from './turnSource';

const t = (key: string) => translate('zh-CN', key);
const conn = { baseUrl: 'http://127.0.0.1:9/', token: 'tok' };

interface Seen {
  url: string;
  method: string;
  headers: Record<string, string>;
  body: unknown;
}

// A service that answers every call with `answer` and records what it was sent.
function recorder(answer: () => Response = () => new Response('{"attachmentId":"a1","commands":[],"skills":[],"mcpServers":[]}')) {
  const seen: Seen[] = [];
  const fetchFn = async (url: string, init: RequestInit = {}) => {
    seen.push({ url, method: init.method ?? 'GET', headers: { ...(init.headers as Record<string, string>) }, body: init.body });
    return answer();
  };
  return { seen, fetchFn };
}

const request: TurnRequest = {
  conversationId: 'c/1',
  turnId: 'turn-1',
  prompt: 'hello',
  model: 'velm-e2e',
  permissionMode: 'manual',
  attachmentIds: ['a', 'b', 'c', 'd', 'e', 'f', 'g'],
  contextPaths: ['/tmp/x'],
  references: [],
  contexts: [],
};

function memoryStore(refuse = false) {
  const data = new Map<string, string>();
  return {
    data,
    get: (k: string) => data.get(k) ?? null,
    set: (k: string, v: string) => void (refuse || data.set(k, v)),
    remove: (k: string) => void data.delete(k),
  };
}

describe('agent service calls', () => {
  it('send the common headers on every call but capabilities, which sends only the token', async () => {
    const { seen, fetchFn } = recorder();
    const client = new ServiceClient(conn, 'inst-1', fetchFn, t);
    await client.capabilities();
    await client.startTurn(request, new AbortController().signal);
    await client.interrupt('c/1', 'turn-1');
    await client.resolvePermission('c/1', 'ap/1', 'allow');
    await client.answerQuestions('c/1', 'q1', { a: 'b' });
    await client.upload('c/1', new Blob(['x'], { type: 'image/png' }), 'x.png');
    await client.research('state');
    await client.research('projects/p1', { title: 'x' });
    await client.research('conversations/c1', undefined, 'DELETE');

    expect(seen[0].headers).toEqual({ Authorization: 'Bearer tok' });
    for (const call of seen.slice(1)) {
      expect(call.headers.Authorization, call.url).toBe('Bearer tok');
      expect(call.headers['X-QORV-Instance-ID'], call.url).toBe('inst-1');
      expect(call.headers['X-QORV-App-Key'], call.url).toBeTruthy();
      // The upload is multipart: the browser sets its content type with the boundary.
      expect(call.headers['Content-Type'], call.url).toBe(call.url.endsWith('/attachments') ? undefined : 'application/json');
    }
    expect(seen.map((s) => `${s.method} ${s.url.replace('http://127.0.0.1:9', '')}`)).toEqual([
      'GET /v1/capabilities',
      'POST /v1/conversations/c%2F1/turns',
      'POST /v1/conversations/c%2F1/interrupt',
      'POST /v1/permissions/ap%2F1/resolve',
      'POST /v1/questions/q1/resolve',
      'POST /v1/conversations/c%2F1/attachments',
      'GET /v1/research/state',
      'POST /v1/research/projects/p1',
      'DELETE /v1/research/conversations/c1',
    ]);
    const body = JSON.parse(seen[1].body as string);
    expect(body).toMatchObject({ protocolVersion: 1, documentId: 'scratch', conversationId: 'c/1', turnId: 'turn-1' });
    expect(body.client).toMatchObject({ appVersion: '1.0.0', instanceId: 'inst-1' });
    expect(body.attachmentIds).toHaveLength(6);
    expect(body).not.toHaveProperty('references');
    expect(body).not.toHaveProperty('sessionId');
  });

  it('keeps one instance id per profile, and the fixed one when storage refuses', () => {
    const store = memoryStore();
    let n = 0;
    const random = () => `id-${++n}`;
    expect(instanceId(store, random)).toBe('id-1');
    expect(instanceId(store, random)).toBe('id-1');
    expect(store.data.get(kInstanceIdKey)).toBe('id-1');
    expect(instanceId(memoryStore(true), random)).toBe(kFallbackInstanceId);
  });

  it('turn refusals read as the texts the user is shown', async () => {
    const cases: Array<[Response, string]> = [
      [new Response('upstream status 401: invalid API key', { status: 401 }), 'API Key 已失效或无效，请到模型设置更新后重试。'],
      [new Response('API key expired', { status: 500 }), 'API Key 已失效或无效，请到模型设置更新后重试。'],
      [new Response('insufficient balance', { status: 402 }), '模型账户余额不足，请充值或切换模型后重试。'],
      [new Response('model overloaded', { status: 503 }), 'model overloaded'],
      [new Response('', { status: 500 }), 'Velmpilot 请求失败 (500)'],
      [new Response(null, { status: 200 }), 'Velmpilot 没有返回事件流'],
    ];
    for (const [answer, want] of cases) {
      const client = new ServiceClient(conn, 'i', recorder(() => answer).fetchFn, t);
      await expect(client.startTurn(request, new AbortController().signal)).rejects.toThrow(want);
    }
  });

  it('research failures name the status and the body', async () => {
    const client = new ServiceClient(conn, 'i', recorder(() => new Response('record was deleted', { status: 409 })).fetchFn, t);
    await expect(client.research('state')).rejects.toThrow('会话同步失败 (409): record was deleted');
    const empty = new ServiceClient(conn, 'i', recorder(() => new Response('', { status: 500 })).fetchFn, t);
    await expect(empty.research('state')).rejects.toThrow(/^会话同步失败 \(500\)$/);
  });
});
