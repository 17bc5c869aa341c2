import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { applyTexts, splashLocale, splashTexts, type TextTarget } from './texts';

// The splash page's elements that carry a text or label key, as stand-ins recording what is set.
function pageTargets() {
  const html = readFileSync(resolve(import.meta.dirname, '../../splash.html'), 'utf8');
  return [...html.matchAll(/<(\w+)([^>]*\bdata-(?:text|label)="[^"]*"[^>]*)>/g)].map(([, tag, attrs]) => {
    const attributes = new Map([...attrs.matchAll(/([\w-]+)="([^"]*)"/g)].map(([, k, v]) => [k, v]));
    const target: TextTarget & { tag: string } = {
      tag,
      textContent: null,
      getAttribute: (name) => attributes.get(name) ?? null,
      setAttribute: (name, value) => void attributes.set(name, value),
    };
    return target;
  });
}

describe('splash texts', () => {
  it.each([
    ['', 'zh-CN'],
    ['?locale=', 'zh-CN'],
    ['?locale=en', 'en'],
    ['?locale=zh-CN&x=1', 'zh-CN'],
  ])('address %j reads in %s', (search, locale) => {
    expect(splashLocale(search)).toBe(locale);
  });

  it('fills every text and label of the page in the chosen language', () => {
    const shown = (search: string) => {
      const targets = pageTargets();
      applyTexts(targets, splashTexts(search));
      return targets.map((e) => e.textContent ?? `[${e.getAttribute('aria-label')}]`);
    };
    expect(shown('?locale=zh-CN')).toEqual([
      'PDF 学术翻译与 Velmpilot',
      '正在准备工作环境…',
      '[启动进度]',
      '部分组件未能准备好。可以重试，或先进入 Velmdoc。',
      '重试',
      '暂时进入',
    ]);
    expect(shown('?locale=en')).toEqual([
      'Academic PDF translation and Velmpilot',
      'Preparing your workspace…',
      '[Start-up progress]',
      'Some components are not ready. Retry, or enter Velmdoc for now.',
      'Retry',
      'Enter for now',
    ]);
  });
});
