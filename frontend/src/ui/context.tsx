// Shared by every screen: the text lookup for the chosen language and the notice sink.
import { createContext, useContext } from 'react';
import { kDefaultLocale, translate, translateList } from '../i18n';
import type { NoticeKind } from '../app/notices';

export interface Texts {
  t(key: string): string;
  list(key: string): string[];
}

export function textsFor(locale: string): Texts {
  return { t: (key) => translate(locale, key), list: (key) => translateList(locale, key) };
}

export const TextsContext = createContext<Texts>(textsFor(kDefaultLocale));
export const useTexts = () => useContext(TextsContext);

export type Notify = (kind: NoticeKind, text: string, ttlMs?: number | null) => void;
export const NotifyContext = createContext<Notify>(() => {});
export const useNotify = () => useContext(NotifyContext);
