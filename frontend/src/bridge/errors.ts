// A failed call: the native side's stable code (what the page tests) and its message (what the
// user reads).
import { fill, type Translate } from '../i18n';

export const kDefaultErrorCode = 'error';

export class BridgeError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = 'BridgeError';
    this.code = code;
  }
}

// A call the native side never answered: no bridge, or an answer that is not the envelope. Its
// text is ours, so it reads from the catalogues; `detail` is for logs.
export type TransportFailure = 'unreachable' | 'malformed';

export class TransportError extends BridgeError {
  readonly failure: TransportFailure;
  readonly status: number | null;

  constructor(failure: TransportFailure, detail: string, status: number | null = null) {
    super(kDefaultErrorCode, `bridge: ${failure}${detail ? `: ${detail}` : ''}`);
    this.name = 'TransportError';
    this.failure = failure;
    this.status = status;
  }
}

// The code of a failed call; kDefaultErrorCode for anything that is not a bridge error.
export function errorCode(err: unknown): string {
  return err instanceof BridgeError ? err.code : kDefaultErrorCode;
}

// The text to show for a failed call: the native side's message; our own text for a call that
// never got an answer; the call site's fallback (by default the generic one) when neither exists.
export function errorText(err: unknown, t: Translate, fallbackKey = 'errors.failed'): string {
  if (err instanceof TransportError) {
    const text = t(`errors.${err.failure}`);
    return err.status === null ? text : fill(t('errors.withStatus'), { text, status: err.status });
  }
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return message.trim() !== '' ? message : t(fallbackKey);
}
