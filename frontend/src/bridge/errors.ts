// The text to show for a failed call: its message, or the call site's fallback when it has none.
export function errorText(err: unknown, fallback = '操作失败，请稍后重试'): string {
  const message = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return message.trim() !== '' ? message : fallback;
}
