import { describe, expect, it } from 'vitest';
import { actionErrorText, runAction } from './actions';
import type { Job } from './job';
import type { JobAction } from './status';
import { translate } from '../i18n';

const zh = (key: string) => translate('zh-CN', key);

const job: Job = { id: 'j1', status: 'completed', sourcePath: '/p/a.pdf', sourceLanguage: 'en', targetLanguage: 'zh-CN' };

describe('job actions', () => {
  it.each<[JobAction, unknown[], unknown, { removed: boolean; info: string | null }]>([
    ['cancel', ['PDFTranslatorCancel', 'j1'], null, { removed: false, info: null }],
    ['resume', ['PDFTranslatorResume', 'j1'], null, { removed: false, info: null }],
    ['retry', ['PDFTranslatorRetry', 'j1'], null, { removed: false, info: null }],
    [
      'openTranslated',
      ['PDFTranslatorOpenResult', 'j1', 'translated'],
      '/home/ana/Downloads/a-翻译.pdf',
      { removed: false, info: '已复制到 /home/ana/Downloads/a-翻译.pdf' },
    ],
    ['openBilingual', ['PDFTranslatorOpenResult', 'j1', 'bilingual'], '', { removed: false, info: null }],
    ['openDir', ['PDFTranslatorOpenJobDir', 'j1'], null, { removed: false, info: null }],
    ['delete', ['PDFTranslatorDelete', 'j1'], null, { removed: true, info: null }],
  ])('%s calls %j', async (action, want, answer, outcome) => {
    const calls: unknown[][] = [];
    const got = await runAction(async (...args) => (calls.push(args), answer), job, action, zh);
    expect(calls).toEqual([want]);
    expect(got).toEqual(outcome);
  });

  it('passes a failure on and names the action in its text', async () => {
    const failing = async () => {
      throw new Error('pdftranslator: operation not allowed: cannot delete translating job');
    };
    const err = await runAction(failing, job, 'delete', zh).catch((e) => e);
    expect(actionErrorText('delete', err, zh)).toBe(
      '删除失败：pdftranslator: operation not allowed: cannot delete translating job',
    );
    expect(actionErrorText('retry', new Error(''), zh)).toBe('重试失败：操作失败，请稍后重试');
  });
});
