import { describe, expect, it } from 'vitest';
import { elapsedText, elapsedTicks } from './elapsed';
import { asJobs, fileName, percentOf, timeMs, type Job } from './job';
import { kDefaultTarget, kSourceLanguages, kTargetLanguages, languagePair, pickLanguage } from './languages';
import {
  applyEvent,
  displayOrder,
  failureNotice,
  filterAfterUpdate,
  filterCounts,
  mergeRecords,
  queuePositions,
  removeJob,
  turnedFailed,
  type Filter,
} from './list';
import { jobActions, statusLabel, statusSentence } from './status';
import { BridgeError } from '../bridge/errors';
import { pickedPaths, submitAll } from './submit';
import { translate } from '../i18n';

// The Chinese catalogue, the interface's default language.
const zh = (key: string) => translate('zh-CN', key);
const kFailureFallback = '翻译失败，请检查模型服务配置。';

const kUnset = '0001-01-01T00:00:00Z';
const at = (minute: number, second = 0) =>
  `2025-03-01T10:${String(minute).padStart(2, '0')}:${String(second).padStart(2, '0')}Z`;

function job(id: string, status: string, extra: Partial<Job> = {}): Job {
  return {
    id,
    status,
    sourcePath: `/papers/${id}.pdf`,
    sourceLanguage: 'en',
    targetLanguage: 'zh-CN',
    createdAt: at(0),
    updatedAt: at(0),
    startedAt: kUnset,
    completedAt: kUnset,
    ...extra,
  };
}

describe('job records', () => {
  it.each([
    [kUnset, null],
    ['', null],
    [undefined, null],
    ['yesterday', null],
    ['2025-03-01T10:00:00Z', Date.UTC(2025, 2, 1, 10)],
    ['2025-03-01T10:00:00.25Z', Date.UTC(2025, 2, 1, 10) + 250],
    ['2025-03-01T10:00:00.123456789Z', Date.UTC(2025, 2, 1, 10) + 123.456789],
    ['2025-03-01T18:00:00+08:00', Date.UTC(2025, 2, 1, 10)],
    ['2025-03-01T05:30:00-04:30', Date.UTC(2025, 2, 1, 10)],
  ])('reads time %j', (text, want) => {
    const got = timeMs(text);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 4);
  });

  it.each([
    ['/home/ana/papers/attention.pdf', 'attention.pdf'],
    ['C:\\Users\\ana\\论文 v2.pdf', '论文 v2.pdf'],
    ['relative.pdf', 'relative.pdf'],
    ['/trailing/slash/', 'slash'],
  ])('names %j by its last element', (path, want) => {
    expect(fileName(path)).toBe(want);
  });

  it('keeps only job-shaped list entries and clamps the percentage', () => {
    const listed = asJobs([job('a', 'queued'), null, { id: 'b' }, { id: 'c', status: 'failed' }, 'x']);
    expect(listed.map((j) => j.id)).toEqual(['a', 'c']);
    expect(listed[1].sourcePath).toBe('');
    expect(asJobs(null)).toEqual([]);
    expect(percentOf(job('p', 'translating', { progress: { percent: 140 } }))).toBe(100);
    expect(percentOf(job('p', 'translating', { progress: { percent: -3 } }))).toBe(0);
    expect(percentOf(job('p', 'completed', { progress: { percent: 95 } }))).toBe(100);
    expect(percentOf(job('p', 'queued'))).toBe(0);
  });
});

describe('status label, sentence and actions', () => {
  const both = { translated: '/j/translated.pdf', bilingual: '/j/bilingual.pdf' };
  const cases: Array<[string, Partial<Job>, number | undefined, string, string, string[]]> = [
    ['queued', {}, 3, '排队中', '排队第3篇，等待前一篇处理完成', ['cancel']],
    ['analyzing', { progress: { detail: '' } }, undefined, '分析中', '正在准备引擎与文档', ['cancel']],
    ['translating', { progress: { detail: '正在翻译 12/40 段' } }, undefined, '翻译中', '正在翻译 12/40 段', ['cancel']],
    ['rendering', {}, undefined, '渲染中', '正在准备引擎与文档', ['cancel']],
    [
      'cancelling',
      { progress: { detail: '正在停止，等待引擎清理；完成后才能重试' } },
      undefined,
      '正在停止',
      '正在停止，等待当前请求结束并清理引擎；完成后才能重试',
      [],
    ],
    ['cancelled', {}, undefined, '已取消', '已停止，可重新开始；已缓存的译文会尽量复用', ['resume', 'openDir', 'delete']],
    ['failed', { error: { message: 'boom' } }, undefined, '失败', '翻译失败，请查看下方原因', ['retry', 'openDir', 'delete']],
    [
      'completed',
      { outputPaths: both },
      undefined,
      '成功',
      '翻译完成',
      ['openTranslated', 'openBilingual', 'openDir', 'delete'],
    ],
    ['completed', { outputPaths: { bilingual: '/j/bilingual.pdf' } }, undefined, '成功', '翻译完成', ['openBilingual', 'openDir', 'delete']],
    ['completed', { outputKinds: ['translated'] }, undefined, '成功', '翻译完成', ['openTranslated', 'openDir', 'delete']],
  ];
  it.each(cases)('%s %j', (status, extra, position, label, sentence, actions) => {
    const j = job('x', status, extra);
    expect(statusLabel(status, zh)).toBe(label);
    expect(statusSentence(j, position, zh)).toBe(sentence);
    expect(jobActions(j)).toEqual(actions);
  });

  it('shows an unknown status as it is, without actions', () => {
    expect(statusLabel('paused', zh)).toBe('paused');
    expect(jobActions(job('x', 'paused'))).toEqual([]);
  });
});

describe('filters, queue and order', () => {
  const jobs = [
    job('q2', 'queued', { createdAt: at(5) }),
    job('done-old', 'completed', { createdAt: at(1), completedAt: at(2) }),
    job('q1', 'queued', { createdAt: at(4) }),
    job('run', 'translating', { createdAt: at(3) }),
    job('stop', 'cancelling', { createdAt: at(3, 30) }),
    job('fail', 'failed', { createdAt: at(2), updatedAt: at(6) }),
    job('off', 'cancelled', { createdAt: at(0), updatedAt: at(1) }),
    job('done-new', 'completed', { createdAt: at(1, 30), completedAt: at(7) }),
  ];

  it('counts every filter', () => {
    expect(filterCounts(jobs)).toEqual({ active: 4, all: 8, completed: 2, failed: 1 });
    expect(filterCounts([])).toEqual({ active: 0, all: 0, completed: 0, failed: 0 });
  });

  it('numbers queued jobs in creation order, ties by id', () => {
    expect([...queuePositions(jobs)]).toEqual([
      ['q1', 1],
      ['q2', 2],
    ]);
    const tied = [job('b', 'queued'), job('a', 'queued'), job('c', 'analyzing')];
    expect([...queuePositions(tied)]).toEqual([
      ['a', 1],
      ['b', 2],
    ]);
  });

  it('lists work in progress in running order, then the most recently finished', () => {
    expect(displayOrder(jobs).map((j) => j.id)).toEqual([
      'run',
      'stop',
      'q1',
      'q2',
      'done-new',
      'fail',
      'done-old',
      'off',
    ]);
  });
});

describe('folding records into the list', () => {
  const started = at(1);

  it('replaces or adds by id on events', () => {
    const list = [job('a', 'queued'), job('b', 'queued')];
    const next = applyEvent(list, job('b', 'analyzing', { startedAt: started }));
    expect(next.map((j) => [j.id, j.status])).toEqual([
      ['a', 'queued'],
      ['b', 'analyzing'],
    ]);
    expect(applyEvent(next, job('c', 'queued')).map((j) => j.id)).toEqual(['a', 'b', 'c']);
    expect(removeJob(next, 'a').map((j) => j.id)).toEqual(['b']);
  });

  it('never moves the bar back within a run, and starts over on a new run', () => {
    const steps: Array<[string, number, string, number]> = [
      ['analyzing', 0, started, 0],
      ['translating', 80, started, 80],
      ['translating', 40, started, 80], // a late lower report
      ['cancelling', 0, started, 80],
      ['cancelled', 0, started, 80],
      ['queued', 0, kUnset, 0], // resumed: a new run
      ['analyzing', 5, at(9), 5],
    ];
    let list: Job[] = [];
    for (const [status, percent, startedAt, shown] of steps) {
      list = applyEvent(list, job('a', status, { startedAt, progress: { percent } }));
      expect(percentOf(list[0]), `${status} ${percent}`).toBe(shown);
    }
  });

  it('keeps a record newer than a listed or submitted one', () => {
    const live = [job('a', 'translating', { updatedAt: at(5), startedAt: started })];
    const stale = job('a', 'queued', { updatedAt: at(4) });
    const fresher = job('a', 'completed', { updatedAt: at(6), startedAt: started });
    expect(mergeRecords(live, [stale])[0].status).toBe('translating');
    expect(mergeRecords(live, [fresher, job('b', 'queued')]).map((j) => [j.id, j.status])).toEqual([
      ['a', 'completed'],
      ['b', 'queued'],
    ]);
    // Events are taken as they come.
    expect(applyEvent(live, stale)[0].status).toBe('queued');
  });

  it.each<[string, Job | undefined, Job, Filter, Filter, boolean]>([
    ['running turns failed in 进行中', job('a', 'translating'), job('a', 'failed'), 'active', 'all', true],
    ['unknown job arrives failed', undefined, job('a', 'failed'), 'active', 'all', true],
    ['failure under 成功', job('a', 'rendering'), job('a', 'failed'), 'completed', 'completed', true],
    ['failed again (no change)', job('a', 'failed'), job('a', 'failed'), 'active', 'active', false],
    ['completion in 进行中', job('a', 'rendering'), job('a', 'completed'), 'active', 'active', false],
  ])('%s', (_, previous, next, filter, wantFilter, notice) => {
    expect(filterAfterUpdate(filter, previous, next)).toBe(wantFilter);
    expect(turnedFailed(previous, next)).toBe(notice);
  });

  it.each([
    [{ code: 'pipeline_failed', message: '翻译模型未配置，请在设置 → 模型与服务中检查' }, '翻译模型未配置，请在设置 → 模型与服务中检查'],
    [{ code: 'pipeline_failed', message: '  ' }, kFailureFallback],
    [null, kFailureFallback],
  ])('failure notice for %j', (error, want) => {
    expect(failureNotice(job('a', 'failed', { error }), zh)).toBe(want);
  });
});

describe('elapsed time', () => {
  const now = Date.UTC(2025, 2, 1, 10, 10, 0);
  it.each<[string, Partial<Job>, string, boolean]>([
    ['queued', {}, '等待开始', false],
    ['queued', { startedAt: at(1) }, '等待开始', false], // requeued after a stop: waits again
    ['analyzing', {}, '等待开始', false],
    ['analyzing', { startedAt: at(9, 55) }, '已用时 0 分 5 秒', true],
    ['translating', { startedAt: at(7, 58) }, '已用时 2 分 2 秒', true],
    ['cancelling', { startedAt: at(9) }, '已用时 1 分 0 秒', true],
    ['completed', { startedAt: at(1), completedAt: at(3, 30), updatedAt: at(9) }, '已用时 2 分 30 秒', false],
    ['failed', { startedAt: at(2), updatedAt: at(2, 41) }, '已用时 0 分 41 秒', false],
    ['cancelled', {}, '未开始', false],
    ['translating', { startedAt: '2025-03-01T10:10:30Z' }, '已用时 0 分 0 秒', true], // clock skew
    ['translating', { startedAt: '2025-03-01T08:45:00Z' }, '已用时 85 分 0 秒', true],
  ])('%s %j', (status, extra, want, ticks) => {
    const j = job('a', status, extra);
    expect(elapsedText(j, now, zh)).toBe(want);
    expect(elapsedTicks(j)).toBe(ticks);
  });

  it('freezes once the job ends', () => {
    const j = job('a', 'completed', { startedAt: at(1), completedAt: at(2) });
    expect(elapsedText(j, now, zh)).toBe(elapsedText(j, now + 3_600_000, zh));
  });
});

describe('languages', () => {
  it.each([
    ['en', kSourceLanguages, 'auto', 'en'],
    ['auto', kSourceLanguages, 'auto', 'auto'],
    ['ZH-cn', kTargetLanguages, kDefaultTarget, 'zh-CN'],
    ['zh', kTargetLanguages, kDefaultTarget, 'zh-CN'],
    ['en_US', kTargetLanguages, kDefaultTarget, 'en'],
    ['auto', kTargetLanguages, kDefaultTarget, kDefaultTarget], // no auto target
    ['it', kSourceLanguages, 'auto', 'auto'],
    ['', kSourceLanguages, 'auto', 'auto'],
    [undefined, kTargetLanguages, kDefaultTarget, kDefaultTarget],
  ])('stored %j picks the right option', (stored, options, fallback, want) => {
    expect(pickLanguage(stored, options, fallback)).toBe(want);
  });

  it('names the pair, keeping unknown codes as they are', () => {
    expect(languagePair('auto', 'zh-CN', zh)).toBe('自动检测 → 中文');
    expect(languagePair('ja', 'de', zh)).toBe('日本語 → Deutsch');
    expect(languagePair('it', 'ko', zh)).toBe('it → 한국어');
  });
});

describe('submitting picked files', () => {
  it.each([
    [null, []],
    [[], []],
    [['/a.pdf', '', 3, '/b.pdf'], ['/a.pdf', '/b.pdf']],
  ])('reads the picker answer %j', (answer, want) => {
    expect(pickedPaths(answer)).toEqual(want);
  });

  it('submits in order and gathers failures per file name', async () => {
    const submitted: string[] = [];
    const paths = ['/p/one.pdf', '/p/missing.pdf', 'C:\\p\\three.pdf', '/p/key.pdf', '/p/said.pdf'];
    const outcome = await submitAll(paths, async (path) => {
      submitted.push(path);
      if (path.includes('missing')) throw new BridgeError('error', 'open /p/missing.pdf: no such file or directory');
      if (path.includes('key')) {
        throw new BridgeError('auth_required', 'auth_required: please configure a KESTO API key in Velmdoc settings (KESTO account)');
      }
      // The code decides, not the words of the message.
      if (path.includes('said')) throw new BridgeError('error', 'engine: auth_required by the model service');
      return job(path.length.toString(), 'queued', { sourcePath: path });
    }, zh);
    expect(submitted).toEqual(paths);
    expect(outcome.jobs.map((j) => j.sourcePath)).toEqual(['/p/one.pdf', 'C:\\p\\three.pdf']);
    expect(outcome.failures).toEqual([
      { name: 'missing.pdf', message: 'open /p/missing.pdf: no such file or directory' },
      { name: 'key.pdf', message: '请在设置 → 模型与服务中配置翻译模型或内置 API Key。' },
      { name: 'said.pdf', message: 'engine: auth_required by the model service' },
    ]);
  });
});
