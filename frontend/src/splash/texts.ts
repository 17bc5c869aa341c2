// The splash page's texts come from the catalogues, in the language the native side names in the
// page address (the configured one; the interface default without one), like the main page.
import { kDefaultLocale, translate, type Translate } from '../i18n';

export interface TextTarget {
  getAttribute(name: string): string | null;
  setAttribute(name: string, value: string): void;
  textContent: string | null;
}

// "?locale=en" -> "en"; no or an empty parameter -> the interface default.
export function splashLocale(search: string): string {
  return new URLSearchParams(search).get('locale')?.trim() || kDefaultLocale;
}

export function splashTexts(search: string): Translate {
  const locale = splashLocale(search);
  return (key) => translate(locale, key);
}

// Fills each element's text from its data-text key and its label from its data-label key.
export function applyTexts(targets: Iterable<TextTarget>, t: Translate): void {
  for (const target of targets) {
    const text = target.getAttribute('data-text');
    if (text) target.textContent = t(text);
    const label = target.getAttribute('data-label');
    if (label) target.setAttribute('aria-label', t(label));
  }
}
