// The languages the engine is offered, by the codes the configuration stores; their names are
// in the catalogues under "pdf.language.<code>".
import type { Translate } from '../i18n';

export const kAutoLanguage = 'auto';

export const kTargetLanguages: readonly string[] = ['en', 'zh-CN', 'ja', 'ko', 'fr', 'de'];

export const kSourceLanguages: readonly string[] = [kAutoLanguage, ...kTargetLanguages];

export const kDefaultSource = 'auto';
export const kDefaultTarget = 'zh-CN';

const primary = (code: string) => code.toLowerCase().split(/[-_]/)[0];

// The option a stored code stands for: the same code in any case, else the same language
// ("zh" or "zh_TW" is Chinese, "zh-CN"), else the fallback.
export function pickLanguage(stored: unknown, options: readonly string[], fallback: string): string {
  const code = typeof stored === 'string' ? stored.trim() : '';
  if (code === '') return fallback;
  const exact = options.find((o) => o.toLowerCase() === code.toLowerCase());
  if (exact) return exact;
  const same = options.find((o) => primary(o) === primary(code));
  return same ?? fallback;
}

export function languageLabel(code: string, t: Translate): string {
  const known = pickLanguage(code, kSourceLanguages, '');
  return known !== '' ? t(`pdf.language.${known}`) : code;
}

export function languagePair(source: string, target: string, t: Translate): string {
  return `${languageLabel(source, t)} → ${languageLabel(target, t)}`;
}
