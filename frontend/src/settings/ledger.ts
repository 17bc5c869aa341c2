// How the usage ledger shows its entries and its page buttons.
import type { LedgerItem } from '../bridge/methods';
import type { Translate } from '../i18n';

export const kLedgerPageSize = 15;

// Page buttons: every page up to 7, else the first, the last and the current page with its
// neighbours, with 'gap' where pages are left out.
export function pageButtons(current: number, pages: number): (number | 'gap')[] {
  if (pages <= 7) return Array.from({ length: pages }, (_, i) => i + 1);
  const shown = new Set([1, pages, current - 1, current, current + 1].filter((p) => p >= 1 && p <= pages));
  const sorted = [...shown].sort((a, b) => a - b);
  const out: (number | 'gap')[] = [];
  sorted.forEach((p, i) => {
    if (i > 0 && p - sorted[i - 1] > 1) out.push('gap');
    out.push(p);
  });
  return out;
}

export const pageCount = (total: number, size = kLedgerPageSize): number => Math.max(1, Math.ceil(total / size));

// "+" for money in, "-" otherwise; 4 decimals below 1 (but not 0), else 2.
export function signedAmount(item: Pick<LedgerItem, 'direction' | 'amount'>): string {
  const magnitude = Math.abs(item.amount);
  const digits = magnitude > 0 && magnitude < 1 ? 4 : 2;
  return `${item.direction === 'credit' ? '+' : '-'}${magnitude.toFixed(digits)}`;
}

const kFamily: Record<string, string> = {
  'velm-swift': 'Velm Swift',
  'velm-bright': 'Velm Bright',
  'velm-genius': 'Velm Genius',
  'velm-elite': 'Velm Elite',
};

export function entryLabel(item: Pick<LedgerItem, 'remark' | 'bizType'>, t: Translate): string {
  if (item.remark.startsWith('model:')) {
    const key = item.remark.slice('model:'.length);
    if (key.startsWith('velm-')) return kFamily[key] ?? key;
    return t('settings.usage.otherModel');
  }
  return item.remark !== '' ? item.remark : item.bizType;
}

export function localTime(unixSeconds: number): string {
  const d = new Date(unixSeconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}
