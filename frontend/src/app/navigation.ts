// Back/forward through the panes the user visited, like a browser's history.
import type { Translate } from '../i18n';

export type SettingsSection = 'general' | 'profile' | 'usage' | 'agent' | 'archived';

export type Pane =
  | { kind: 'welcome' }
  | { kind: 'pdf' }
  | { kind: 'conversation'; id: string }
  | { kind: 'settings'; section: SettingsSection };

export interface History {
  entries: Pane[];
  index: number;
}

export const kMaxHistory = 50;

export function paneKey(pane: Pane): string {
  if (pane.kind === 'conversation') return `conversation/${pane.id}`;
  return pane.kind === 'settings' ? `settings/${pane.section}` : pane.kind;
}

export function startHistory(pane: Pane): History {
  return { entries: [pane], index: 0 };
}

export function current(history: History): Pane {
  return history.entries[history.index];
}

// Visiting a pane drops the forward entries; visiting the current pane again changes nothing.
export function visit(history: History, pane: Pane): History {
  if (paneKey(current(history)) === paneKey(pane)) return history;
  const entries = [...history.entries.slice(0, history.index + 1), pane];
  const overflow = Math.max(0, entries.length - kMaxHistory);
  return { entries: entries.slice(overflow), index: entries.length - 1 - overflow };
}

export const canGoBack = (history: History): boolean => history.index > 0;
export const canGoForward = (history: History): boolean =>
  history.index < history.entries.length - 1;

export function back(history: History): History {
  return canGoBack(history) ? { ...history, index: history.index - 1 } : history;
}

export function forward(history: History): History {
  return canGoForward(history) ? { ...history, index: history.index + 1 } : history;
}

export function paneTitle(pane: Pane, t: Translate): string {
  switch (pane.kind) {
    case 'welcome':
      return t('frame.newChat');
    case 'pdf':
      return t('frame.pdf');
    case 'conversation':
      return t('conversation.untitled');
    case 'settings':
      return t('frame.settings');
  }
}
