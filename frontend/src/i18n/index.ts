// The front end's copy of the text catalogues. A key is looked up in the locale, its language,
// then English; a key no catalogue has reads as itself.
import en from './en.json';
import zhCN from './zh-CN.json';

type Catalogue = Record<string, unknown>;

export const catalogues: Record<string, Catalogue> = { en, 'zh-CN': zhCN };

// The interface is Chinese unless the user chose another language in the settings.
export const kDefaultLocale = 'zh-CN';

export function candidates(locale: string): string[] {
  const dash = locale.indexOf('-');
  const language = dash > 0 ? locale.slice(0, dash) : locale;
  return [locale, language, 'en'].filter((c, i, all) => c !== '' && all.indexOf(c) === i);
}

function walk(catalogue: Catalogue | undefined, key: string): unknown {
  let node: unknown = catalogue;
  for (const part of key.split('.')) {
    if (node === null || typeof node !== 'object' || Array.isArray(node)) return undefined;
    node = (node as Catalogue)[part];
  }
  return node;
}

export function lookup(locale: string, key: string): unknown {
  for (const candidate of candidates(locale || kDefaultLocale)) {
    const value = walk(catalogues[candidate], key);
    if (value !== undefined && (typeof value === 'string' || Array.isArray(value))) return value;
  }
  return undefined;
}

export function translate(locale: string, key: string): string {
  const value = lookup(locale, key);
  return typeof value === 'string' ? value : key;
}

export function translateList(locale: string, key: string): string[] {
  const value = lookup(locale, key);
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

// A text lookup bound to one locale, as screens and the logic they call use it.
export type Translate = (key: string) => string;

// Puts values into a text's "{name}" places; a place without a value stays as written.
export function fill(text: string, values: Record<string, string | number>): string {
  return text.replace(/\{(\w+)\}/g, (place, name: string) => (name in values ? String(values[name]) : place));
}
