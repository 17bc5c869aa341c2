import { describe, expect, it } from 'vitest';
import { translate } from '../i18n';
import { ServiceClient, userFacingError } from './protocol';
import { serviceTurnSource } from './serviceSource';
import { pumpTurn, readLines } from './stream';
import type { TurnEvent, TurnRequest } from './turnSource';

const t = (key: string) => translate('zh-CN', key);
const kInterrupted = 'Agent 连接意外中断。对话记录已保留，请重新发送这条消息。';

// A body delivered in the given byte chunks; `fail` breaks the connection after them.
function body(chunks: Array<string | Uint8Array>, fail = false): ReadableStream<Uint8Array> {
  const enc = new TextEncoder();
  const queue = chunks.slice();
  // One chunk per read, so the break comes after the reader took what arrived.
  return new ReadableStream({
    pull(c) {
      const chunk = queue.shift();
      if (chunk !== undefined) c.enqueue(typeof chunk === 'string' ? enc.encode(chunk) : chunk);
      else if (fail) c.error(new TypeError('network error'));
      else c.close();
    },
  });
}

async function events(stream: ReadableStream<Uint8Array>): Promise<TurnEvent[]> {
  const out: TurnEvent[] = [];
  await pumpTurn(stream, (e) => out.push(e), t, (text) => userFacingError(text, t));
  return out;
}

describe('turn stream', () => {
  it('splits lines across chunks and characters, skips blanks, accepts a last line without newline', async () => {
    const bytes = new TextEncoder().encode('{"a":"公式"}\n');
    const lines: string[] = [];
    for await (const l of readLines(body([bytes.slice(0, 8), bytes.slice(8), '\n  \n{"b":', '1}\n{"c":2}']))) lines.push(l);
    expect(lines).toEqual(['{"a":"公式"}', '{"b":1}', '{"c":2}']);
  });

  it('normalises events with their defaults and ignores unknown ones', async () => {
    const got = await events(
      body([
        [
          '{"type":"session","sessionId":"s1"}',
          '{"type":"text_delta","text":"a"}',
          '{"type":"thinking_delta","text":"b"}',
          '{"type":"tool_start","name":"Read","input":{"p":1}}',
          '{"type":"something_new"}',
          'not json',
          '{"type":"context_compacted"}',
          '{"type":"turn_complete","result":"r"}',
          '{"type":"text_delta","text":"after the end"}',
        ].join('\n'),
      ]),
    );
    expect(got).toEqual([
      { type: 'session', sessionId: 's1' },
      { type: 'text', blockId: 'text-0', text: 'a' },
      { type: 'thinking', blockId: 'thinking-0', text: 'b' },
      { type: 'toolStart', toolId: 'tool', name: 'Read', input: { p: 1 } },
      { type: 'notice', message: '上下文已压缩' },
      { type: 'end', result: 'r' },
    ]);
  });

  it('a stream that stops or breaks before its end keeps what arrived and fails', async () => {
    for (const fail of [false, true]) {
      const got = await events(body(['{"type":"text_delta","text":"部分"}\n'], fail));
      expect(got).toEqual([
        { type: 'text', blockId: 'text-0', text: '部分' },
        { type: 'error', message: kInterrupted },
      ]);
    }
  });

  it('error events fail the turn with their text, a default, or the key advice', async () => {
    const cases: Array<[string, string]> = [
      ['{"type":"error","message":"tool crashed"}', 'tool crashed'],
      ['{"type":"error","message":""}', 'Velmpilot 执行失败'],
      ['{"type":"error","message":"status 401 from upstream"}', 'API Key 已失效或无效，请到模型设置更新后重试。'],
    ];
    for (const [line, want] of cases) expect(await events(body([line]))).toEqual([{ type: 'error', message: want }]);
  });

  it('after a cut turn the next turn on the same source works', async () => {
    const answers = [
      () => new Response(body(['{"type":"text_delta","text":"x"}\n'])),
      () => new Response(body(['{"type":"text_delta","text":"ok"}\n{"type":"turn_complete"}\n'])),
    ];
    let n = 0;
    const client = new ServiceClient({ baseUrl: 'http://127.0.0.1:9', token: 't' }, 'i', async () => answers[n++](), t);
    const source = serviceTurnSource(client, ['m'], 'm', t);
    const req: TurnRequest = {
      conversationId: 'c', turnId: 't1', prompt: 'p', model: 'm', permissionMode: 'manual',
      attachmentIds: [], contextPaths: [], references: [], contexts: [],
    };
    const first: TurnEvent[] = [];
    await source.start(req, (e) => first.push(e)).done;
    expect(first.at(-1)).toEqual({ type: 'error', message: kInterrupted });
    const second: TurnEvent[] = [];
    await source.start({ ...req, turnId: 't2' }, (e) => second.push(e)).done;
    expect(second).toEqual([{ type: 'text', blockId: 'text-0', text: 'ok' }, { type: 'end' }]);
  });
});
