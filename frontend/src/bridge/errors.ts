// A failed call: the native side's stable code (what the page tests) and its message (what the
// user reads).
export const kDefaultErrorCode = 'error';

export class BridgeError extends Error {
  readonly code: string;

  constructor(code: string, message: string) {
    super(message);
    this.name = 'BridgeError';
    this.code = code;
  }
}

// The code of a failed call; kDefaultErrorCode for anything that is not a bridge error.
export function errorCode(err: unknown): string {
  return err instanceof BridgeError ? err.code : kDefaultErrorCode;
}

// The text to show for a failed call: its message, or the call site's fallback when it has none.
export function errorText(err: unknown, fallback = '操作失败，请稍后重试'): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return message.trim() !== '' ? message : fallback;
}
