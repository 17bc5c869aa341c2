import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { candidates, catalogues, translate } from './index';

function leaves(node: unknown, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  if (node !== null && typeof node === 'object' && !Array.isArray(node)) {
    for (const [k, v] of Object.entries(node)) {
      for (const [kk, vv] of leaves(v, prefix ? `${prefix}.${k}` : k)) out.set(kk, vv);
    }
  } else {
    out.set(prefix, node);
  }
  return out;
}

describe('catalogues', () => {
  it('hold every key of the native copies with the same texts', () => {
    for (const locale of ['en', 'zh-CN']) {
      const native = JSON.parse(
        readFileSync(resolve(import.meta.dirname, `../../../src/i18n/locales/${locale}.json`), 'utf8'),
      );
      const ours = leaves(catalogues[locale]);
      for (const [key, text] of leaves(native)) expect(ours.get(key), `${locale} ${key}`).toBe(text);
    }
  });

  it('have the same keys in every language', () => {
    const en = [...leaves(catalogues.en).keys()].sort();
    expect([...leaves(catalogues['zh-CN']).keys()].sort()).toEqual(en);
  });

  it('look keys up through the locale, its language and English', () => {
    expect(candidates('zh-CN')).toEqual(['zh-CN', 'zh', 'en']);
    expect(candidates('en')).toEqual(['en']);
    expect(translate('zh-CN', 'app.loading')).toBe('正在加载...');
    expect(translate('zh-TW', 'app.loading')).toBe('Loading...');
    expect(translate('', 'account.quit')).toBe('退出 Velmdoc');
    // An object is not a text; a missing key reads as itself.
    expect(translate('zh-CN', 'app')).toBe('app');
    expect(translate('zh-CN', 'no.such.key')).toBe('no.such.key');
  });
});
