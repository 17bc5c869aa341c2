// The languages the engine is offered, by the codes the configuration stores.

export interface Language {
  code: string;
  label: string;
}

export const kAutoLanguage: Language = { code: 'auto', label: '自动检测' };

export const kTargetLanguages: readonly Language[] = [
  { code: 'en', label: 'English' },
  { code: 'zh-CN', label: '中文' },
  { code: 'ja', label: '日本語' },
  { code: 'ko', label: '한국어' },
  { code: 'fr', label: 'Français' },
  { code: 'de', label: 'Deutsch' },
];

export const kSourceLanguages: readonly Language[] = [kAutoLanguage, ...kTargetLanguages];

export const kDefaultSource = 'auto';
export const kDefaultTarget = 'zh-CN';

const primary = (code: string) => code.toLowerCase().split(/[-_]/)[0];

// The option a stored code stands for: the same code in any case, else the same language
// ("zh" or "zh_TW" is 中文), else the fallback.
export function pickLanguage(stored: unknown, options: readonly Language[], fallback: string): string {
  const code = typeof stored === 'string' ? stored.trim() : '';
  if (code === '') return fallback;
  const exact = options.find((o) => o.code.toLowerCase() === code.toLowerCase());
  if (exact) return exact.code;
  const same = options.find((o) => primary(o.code) === primary(code));
  return same ? same.code : fallback;
}

export function languageLabel(code: string): string {
  const known = kSourceLanguages.find((o) => o.code === pickLanguage(code, kSourceLanguages, ''));
  return known ? known.label : code;
}

export function languagePair(source: string, target: string): string {
  return `${languageLabel(source)} → ${languageLabel(target)}`;
}
