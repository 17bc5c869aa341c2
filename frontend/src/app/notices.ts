// Notices: every failure ends visible. Errors stay until dismissed unless given a lifetime.

export type NoticeKind = 'error' | 'warning' | 'info';

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
  ttlMs: number | null;
}

export const kMaxNotices = 4;

let lastId = 0;

// Adds a notice; the same text shown again replaces the old one instead of stacking.
export function addNotice(
  list: Notice[],
  kind: NoticeKind,
  text: string,
  ttlMs: number | null = kind === 'error' ? null : 5000,
): Notice[] {
  const notice: Notice = { id: ++lastId, kind, text, ttlMs };
  const rest = list.filter((n) => !(n.kind === kind && n.text === text));
  return [...rest, notice].slice(-kMaxNotices);
}

export function dismissNotice(list: Notice[], id: number): Notice[] {
  return list.filter((n) => n.id !== id);
}
