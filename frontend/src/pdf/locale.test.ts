// The PDF pane follows the chosen language: the same pane and job card, rendered under each
// catalogue, speak that catalogue's texts.
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it, vi } from 'vitest';
import { TextsContext, textsFor } from '../ui/context';
import { JobCard } from './JobCard';
import type { Job } from './job';
import { PdfPane } from './PdfPane';

// The page's bridge needs a window; the first render calls nothing, so a silent one will do.
vi.mock('../bridge', async () => ({
  ...(await vi.importActual<typeof import('../bridge/errors')>('../bridge/errors')),
  call: () => new Promise(() => {}),
  on: () => () => {},
}));

const failed: Job = {
  id: 'j1',
  status: 'failed',
  sourcePath: '/papers/a.pdf',
  sourceLanguage: 'auto',
  targetLanguage: 'en',
};

function render(locale: string): string {
  // Components missing, so the install offer is rendered too.
  const pane = createElement(PdfPane, {
    visible: true,
    resources: { phase: 'missing', percent: null, error: '' },
    onInstallResources: () => {},
    onOpenModelSettings: () => {},
  });
  const card = createElement(JobCard, { job: failed, queuePosition: undefined, now: 0, busy: false, onAction: () => {} });
  return renderToStaticMarkup(createElement(TextsContext.Provider, { value: textsFor(locale) }, pane, card));
}

describe('PDF pane language', () => {
  const shown = { 'zh-CN': render('zh-CN'), en: render('en') };

  it.each([
    ['zh-CN', ['翻译 PDF', '源语言', '目标语言', '进行中', '失败', '翻译失败，请查看下方原因', '自动检测 → English', '重试', '未开始'], 'Translate PDF'],
    ['en', ['Translate PDF', 'Source language', 'Target language', 'In progress', 'Failed', 'Translation failed; the reason is below', 'Detect automatically → English', 'Retry', 'Not started'], '翻译 PDF'],
  ] as const)('%s shows its own texts', (locale, texts, other) => {
    for (const text of texts) expect(shown[locale]).toContain(text);
    expect(shown[locale]).not.toContain(other);
  });

  it('English shows no Chinese but the names of languages in their own script', () => {
    const withoutEndonyms = shown.en.replaceAll('中文', '').replaceAll('日本語', '');
    expect(withoutEndonyms).not.toMatch(/[\u4e00-\u9fff]/u);
  });
});
