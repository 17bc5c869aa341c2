// The agent service's HTTP API as the page uses it: common headers, the turn request, uploads,
// approvals and the research records. Errors carry the texts the user sees.
import type { KeyValueStore } from '../app/storage';
import type { TurnRequest } from './turnSource';

export const kInstanceIdKey = 'velmdoc_agent_instance_id';
export const kFallbackInstanceId = 'velmdoc-desktop';
// The desktop client's application key, shared with the service (a build setting).
export const kAppKey: string = import.meta.env?.VITE_VELMDOC_AGENT_APP_KEY ?? 'velmdoc-desktop';
export const kAppVersion = '1.0.0';
export const kResearchTimeoutMs = 15_000;

export type Translate = (key: string) => string;
export type Fetch = (input: string, init?: RequestInit) => Promise<Response>;

export interface ServiceConnection {
  baseUrl: string;
  token: string;
}

// The instance id, created once per browser profile; a store that cannot keep it gets the fixed id.
export function instanceId(store: KeyValueStore, random: () => string): string {
  const kept = store.get(kInstanceIdKey);
  if (kept) return kept;
  const fresh = random();
  store.set(kInstanceIdKey, fresh);
  return store.get(kInstanceIdKey) === fresh ? fresh : kFallbackInstanceId;
}

export function commonHeaders(conn: ServiceConnection, instance: string, json = true): Record<string, string> {
  const headers: Record<string, string> = {
    Authorization: `Bearer ${conn.token}`,
    'X-QORV-App-Key': kAppKey,
    'X-QORV-Instance-ID': instance,
  };
  if (json) headers['Content-Type'] = 'application/json';
  return headers;
}

export function turnBody(req: TurnRequest, instance: string): Record<string, unknown> {
  const body: Record<string, unknown> = {
    protocolVersion: 1,
    client: { appKey: kAppKey, appVersion: kAppVersion, instanceId: instance },
    documentId: 'scratch',
    conversationId: req.conversationId,
    turnId: req.turnId,
    prompt: req.prompt,
    model: req.model,
    permissionMode: req.permissionMode,
    attachmentIds: req.attachmentIds.slice(0, 6),
    contextPaths: req.contextPaths,
    contexts: req.contexts,
  };
  if (req.references.length > 0) body.references = req.references;
  if (req.sessionId) body.sessionId = req.sessionId;
  return body;
}

// A failed turn's text as the user reads it: key and balance problems get their own advice.
export function userFacingError(text: string, t: Translate): string {
  if (/\b401\b|invalid.{0,20}api.?key|api.?key.{0,20}(invalid|expired)|expired.{0,20}api.?key/i.test(text))
    return t('conversation.errors.apiKey');
  if (/\b402\b|insufficient.{0,20}balance/i.test(text)) return t('conversation.errors.balance');
  return text;
}

export class ServiceClient {
  constructor(
    private readonly conn: ServiceConnection,
    private readonly instance: string,
    private readonly fetchFn: Fetch,
    private readonly t: Translate,
  ) {}

  private url(path: string): string {
    return this.conn.baseUrl.replace(/\/+$/, '') + path;
  }

  private static seg(id: string): string {
    return encodeURIComponent(id);
  }

  async capabilities(): Promise<{ commands: Array<string | { name: string; description?: string }>; skills: string[]; mcpServers: string[] }> {
    const res = await this.fetchFn(this.url('/v1/capabilities'), {
      headers: { Authorization: `Bearer ${this.conn.token}` },
    });
    if (!res.ok) throw new Error(await res.text());
    const j = (await res.json()) as Record<string, unknown>;
    const list = (v: unknown) => (Array.isArray(v) ? v : []);
    return { commands: list(j.commands), skills: list(j.skills), mcpServers: list(j.mcpServers) };
  }

  // Starts a turn and hands back its event stream; a refused turn throws the text to show.
  async startTurn(req: TurnRequest, signal: AbortSignal): Promise<ReadableStream<Uint8Array>> {
    const res = await this.fetchFn(this.url(`/v1/conversations/${ServiceClient.seg(req.conversationId)}/turns`), {
      method: 'POST',
      headers: commonHeaders(this.conn, this.instance),
      body: JSON.stringify(turnBody(req, this.instance)),
      signal,
    });
    if (!res.ok) {
      const text = await res.text().catch(() => '');
      throw new Error(userFacingError(text || `${this.t('conversation.errors.requestFailed')} (${res.status})`, this.t));
    }
    if (!res.body) throw new Error(this.t('conversation.errors.noStream'));
    return res.body;
  }

  async interrupt(conversationId: string, turnId: string): Promise<void> {
    await this.post(`/v1/conversations/${ServiceClient.seg(conversationId)}/interrupt`, { turnId }).catch(() => {});
  }

  async resolvePermission(conversationId: string, approvalId: string, decision: 'allow' | 'deny'): Promise<void> {
    await this.post(`/v1/permissions/${ServiceClient.seg(approvalId)}/resolve`, { conversationId, decision });
  }

  async answerQuestions(conversationId: string, questionId: string, answers: Record<string, string>): Promise<void> {
    await this.post(`/v1/questions/${ServiceClient.seg(questionId)}/resolve`, { conversationId, answers });
  }

  async upload(conversationId: string, file: Blob, name: string): Promise<string> {
    const form = new FormData();
    form.append('file', file, name);
    const res = await this.fetchFn(this.url(`/v1/conversations/${ServiceClient.seg(conversationId)}/attachments`), {
      method: 'POST',
      headers: commonHeaders(this.conn, this.instance, false),
      body: form,
    });
    if (!res.ok) throw new Error((await res.text()) || `${res.status}`);
    const j = (await res.json()) as { attachmentId?: unknown };
    if (typeof j.attachmentId !== 'string') throw new Error(`${res.status}`);
    return j.attachmentId;
  }

  // One research-record call: GET without a body, POST with one, DELETE when asked.
  async research(path: string, body?: unknown, method?: 'DELETE'): Promise<unknown> {
    const res = await this.fetchFn(this.url(`/v1/research/${path}`), {
      method: method ?? (body === undefined ? 'GET' : 'POST'),
      headers: commonHeaders(this.conn, this.instance),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(kResearchTimeoutMs),
    });
    if (!res.ok) {
      const text = await res.text().catch(() => '');
      throw new ResearchError(res.status, text, this.t);
    }
    if (res.status === 204) return null;
    const text = await res.text();
    return text ? JSON.parse(text) : null;
  }

  private async post(path: string, body: unknown): Promise<void> {
    const res = await this.fetchFn(this.url(path), {
      method: 'POST',
      headers: commonHeaders(this.conn, this.instance),
      body: JSON.stringify(body),
    });
    if (!res.ok) throw new Error((await res.text()) || `${res.status}`);
  }
}

export class ResearchError extends Error {
  constructor(
    readonly status: number,
    readonly body: string,
    t: Translate,
  ) {
    super(`${t('conversation.errors.syncFailed')} (${status})${body ? `: ${body}` : ''}`);
  }
}
