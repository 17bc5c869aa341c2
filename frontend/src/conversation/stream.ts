// The turn's answer: one JSON object per line, read as it arrives and normalised into turn events.
import type { Question, TurnEvent } from './turnSource';

// Yields each non-blank line; a last line without a line end counts too.
export async function* readLines(stream: ReadableStream<Uint8Array>): AsyncGenerator<string> {
  const reader = stream.getReader();
  const decoder = new TextDecoder();
  let pending = '';
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += decoder.decode(value, { stream: true });
      let nl: number;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl).trim();
        pending = pending.slice(nl + 1);
        if (line) yield line;
      }
    }
    pending += decoder.decode();
    if (pending.trim()) yield pending.trim();
  } finally {
    reader.releaseLock();
  }
}

const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function questions(v: unknown): Question[] {
  if (!Array.isArray(v)) return [];
  return v.map((q: Record<string, unknown>) => ({
    question: str(q?.question),
    multiSelect: q?.multiSelect === true,
    options: Array.isArray(q?.options)
      ? q.options.map((o: Record<string, unknown>) => ({ label: str(o?.label), description: str(o?.description) }))
      : [],
  }));
}

// One event of the service in the page's terms; unknown types (and lines that are not objects) are null.
export function normalise(raw: unknown, t: (key: string) => string): TurnEvent | null {
  if (raw === null || typeof raw !== 'object') return null;
  const e = raw as Record<string, unknown>;
  switch (e.type) {
    case 'session':
      return { type: 'session', sessionId: str(e.sessionId) };
    case 'text_delta':
      return { type: 'text', blockId: str(e.blockId, 'text-0'), text: str(e.text) };
    case 'thinking_delta':
      return { type: 'thinking', blockId: str(e.blockId, 'thinking-0'), text: str(e.text) };
    case 'tool_start':
      return { type: 'toolStart', toolId: str(e.toolId, 'tool'), name: str(e.name), input: e.input };
    case 'tool_input':
      return { type: 'toolInput', toolId: str(e.toolId, 'tool'), input: e.input, partialJson: str(e.partialJson) };
    case 'tool_result':
      return { type: 'toolResult', toolId: str(e.toolId, 'tool'), content: e.content, isError: e.isError === true };
    case 'usage':
      return { type: 'usage', inputTokens: num(e.inputTokens), outputTokens: num(e.outputTokens) };
    case 'permission_request':
      return {
        type: 'permission',
        approvalId: str(e.approvalId),
        toolName: str(e.toolName),
        input: e.input,
        description: str(e.description),
      };
    case 'question_request':
      return { type: 'question', questionId: str(e.questionId), questions: questions(e.questions) };
    case 'notice':
      return { type: 'notice', message: str(e.message) };
    case 'context_compacting':
      return { type: 'notice', message: t('conversation.status.compacting') };
    case 'context_compacted':
      return { type: 'notice', message: t('conversation.status.compacted') };
    case 'context_reset':
      return { type: 'sessionReset' };
    case 'error':
      return { type: 'error', message: str(e.message) || t('conversation.errors.runFailed') };
    case 'turn_complete':
      return typeof e.result === 'string' ? { type: 'end', result: e.result } : { type: 'end' };
    default:
      return null;
  }
}

// Feeds every event of `stream` to `onEvent`; a stream that stops before its end (or breaks)
// ends with the interruption error. Returns once the last event was delivered.
export async function pumpTurn(
  stream: ReadableStream<Uint8Array>,
  onEvent: (e: TurnEvent) => void,
  t: (key: string) => string,
  mapError: (text: string) => string,
): Promise<void> {
  try {
    for await (const line of readLines(stream)) {
      let raw: unknown;
      try {
        raw = JSON.parse(line);
      } catch {
        continue;
      }
      const event = normalise(raw, t);
      if (!event) continue;
      if (event.type === 'error') {
        onEvent({ type: 'error', message: mapError(event.message) });
        return;
      }
      onEvent(event);
      if (event.type === 'end') return;
    }
  } catch {
    // A broken connection is reported like an early end.
  }
  onEvent({ type: 'error', message: t('conversation.errors.interrupted') });
}
