// End-to-end: the PDF translation pane against `velmdoc --serve` with the stand-in engine
// (VELMDOC_FAKE_ENGINE) and a custom translation service on a loopback address nobody answers
// (the stand-in never calls it). The file picker is answered by routing that one bridge call.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import {
  BINARY,
  answerFilePicker,
  launchBrowser,
  shot,
  smallPDF,
  startServe,
  stopServe,
  until,
  waitForTranslator,
  withTimeout,
} from './support.mjs';

const FAKE_ENGINE = process.env.VELMDOC_FAKE_ENGINE;

const kConfig = `translation_custom = true
translation_base_url = "http://127.0.0.1:9/v1"
translation_api_key = "sk-e2e-0123456789"
translation_model = "e2e-model"
translation_models = ["e2e-model"]
pdf_translator_source_lang = "en"
pdf_translator_target_lang = "zh-CN"
`;

// Three engine steps, each held until the test drops release-<i> into the job directory.
const kSteps = [
  { stage: 'analyzing', percent: 12, detail: '正在解析版面' },
  { stage: 'translating', percent: 48, detail: '正在翻译正文' },
  { stage: 'rendering', percent: 90, detail: '正在排版译文' },
];
const kHeldSuccess = { progress: kSteps, waitForRelease: true };
const kHeldFailure = {
  progress: [{ stage: 'translating', percent: 30, detail: '正在翻译正文' }],
  waitForRelease: true,
  status: 500,
  body: '{"ok":false,"error":"model service rejected the request"}',
};

test('PDF translation pane: submit, follow, act on jobs', { skip: (!BINARY || !FAKE_ENGINE) && 'VELMDOC_BINARY or VELMDOC_FAKE_ENGINE not set', timeout: 600_000 }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-pdf-e2e-'));
  const dataDir = join(home, '.velmdoc');
  const jobsDir = join(dataDir, 'jobs');
  const papers = join(home, 'papers');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(papers);
  writeFileSync(join(dataDir, 'config.toml'), kConfig);
  const paper = (n) => join(papers, `paper-${n}.pdf`);
  for (const n of [1, 2, 3, 4, 5, 6]) writeFileSync(paper(n), smallPDF(`Paper ${n}`));
  const missing = join(papers, 'missing.pdf');
  const controlFile = join(home, 'engine-control.json');
  const control = (value) => writeFileSync(controlFile, JSON.stringify(value));
  control(kHeldSuccess);

  const serve = startServe(home, {
    VELMDOC_PDFMATHTRANSLATE_NEXT_PATH: resolve(FAKE_ENGINE),
    VELMDOC_FAKE_ENGINE_CONTROL: controlFile,
  });
  const browser = await launchBrowser();
  try {
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });

    // The native file picker: the test decides what it answers.
    const picker = await answerFilePicker(page);

    // The job stored for a file, as the native side keeps it.
    const storedJob = (file) => {
      if (!existsSync(jobsDir)) return null;
      for (const id of readdirSync(jobsDir)) {
        const path = join(jobsDir, id, 'job.json');
        if (!existsSync(path)) continue;
        const job = JSON.parse(readFileSync(path, 'utf8'));
        if (job.sourcePath === file) return job;
      }
      return null;
    };
    const jobId = (file) => storedJob(file)?.id;
    const release = (file, step) => writeFileSync(join(jobsDir, jobId(file), `release-${step}`), '');
    const clearReleases = (file) => {
      const dir = join(jobsDir, jobId(file));
      for (const f of readdirSync(dir)) if (f.startsWith('release')) rmSync(join(dir, f));
    };

    const card = (file) => page.getByRole('article', { name: file.split('/').pop(), exact: true });
    const readCard = (file) =>
      card(file).evaluate((el) => ({
        status: el.querySelector('.pdf-status')?.textContent,
        percent: Number(el.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')),
        percentText: el.querySelector('.pdf-percent')?.textContent,
        sentence: el.querySelector('.pdf-sentence')?.textContent,
        meta: el.querySelector('.pdf-job-meta')?.textContent,
        error: el.querySelector('.pdf-job-error')?.textContent ?? null,
        actions: [...el.querySelectorAll('.pdf-job-actions button')].map((b) => b.textContent),
      }), null, { timeout: 1000 });
    // Waits until the card shows `status` (and whatever else `want` names) and returns it.
    const waitCard = (file, status, want = {}, ms = 60_000) =>
      until(async () => {
        const state = await readCard(file);
        const ok = state.status === status && Object.entries(want).every(([k, v]) => JSON.stringify(state[k]) === JSON.stringify(v));
        return ok ? state : false;
      }, `${file} ${status} ${JSON.stringify(want)}`, ms);
    const tab = (label) => page.getByRole('tab', { name: new RegExp(`^${label}`) });
    const tabState = () =>
      page.locator('[role=tab]').evaluateAll((tabs) =>
        tabs.map((t) => `${t.textContent}${t.getAttribute('aria-selected') === 'true' ? '*' : ''}`),
      );
    const click = (file, action) => card(file).getByRole('button', { name: action, exact: true }).click();
    const submit = async (paths) => {
      picker.next = paths;
      await page.getByRole('button', { name: '翻译 PDF' }).click();
      await until(() => picker.next === null, 'file picker asked');
      await until(() => page.getByRole('button', { name: '翻译 PDF' }).isEnabled({ timeout: 500 }), 'submission finished');
    };

    await page.goto(url);
    await page.getByRole('button', { name: '不登录，使用自己的模型服务' }).click();
    // The translator comes up once the engine answers; until then its methods say it is unavailable.
    await waitForTranslator(page);
    await page.getByRole('button', { name: 'PDF 学术翻译' }).click();
    await page.getByText('还没有翻译任务').waitFor({ timeout: 30_000 });
    // The engine is found without the installer: the components count as there, nothing is offered.
    await until(async () => (await page.locator('.chip-detail').allTextContents()).includes('已就绪'), 'top bar shows ready');
    assert.equal(await page.locator('.resource-offer').count(), 0);
    await until(async () => (await page.getByLabel('源语言').inputValue()) === 'en', 'source language from the configuration');
    assert.equal(await page.getByLabel('目标语言').inputValue(), 'zh-CN');

    // One job takes the engine and holds it at its first step.
    await submit([paper(1)]);
    await waitCard(paper(1), '分析中', { percent: 12, sentence: '正在解析版面', actions: ['取消'] });

    // Three files, one of which cannot be submitted: only its name and error are shown, the other
    // two queue up behind the running job, with the language chosen now.
    await page.getByLabel('源语言').selectOption('auto');
    await submit([paper(2), missing, paper(3)]);
    const alert = page.locator('.pdf-alert[role="alert"]');
    await alert.waitFor();
    assert.doesNotMatch(await alert.textContent(), /paper-2|paper-3/);
    const failures = await alert.locator('li').evaluateAll((items) =>
      items.map((li) => [li.querySelector('strong')?.textContent, li.querySelector('.error-text')?.textContent]),
    );
    assert.equal(failures.length, 1, JSON.stringify(failures));
    assert.equal(failures[0][0], 'missing.pdf');
    assert.ok(failures[0][1]?.trim(), 'the failure carries its error');
    await waitCard(paper(2), '排队中', { sentence: '排队第1篇，等待前一篇处理完成', percent: 0 });
    const third = await waitCard(paper(3), '排队中', { sentence: '排队第2篇，等待前一篇处理完成' });
    assert.match(third.meta, /^自动检测 → 中文 · 等待开始$/);
    assert.equal(storedJob(paper(2)).sourceLanguage, 'auto');
    assert.equal(storedJob(paper(2)).targetLanguage, 'zh-CN');
    assert.equal(storedJob(missing), null);
    assert.deepEqual(await tabState(), ['进行中3', '全部3*', '成功0', '失败0']);

    // Record every state paper-2's card shows from now on, to check the bar never moves back.
    await page.evaluate((name) => {
      window.__samples = [];
      const sample = () => {
        const el = document.querySelector(`article[aria-label="${name}"]`);
        if (!el) return;
        const s = {
          status: el.querySelector('.pdf-status')?.textContent,
          percent: Number(el.querySelector('[role=progressbar]')?.getAttribute('aria-valuenow')),
        };
        const last = window.__samples.at(-1);
        if (!last || last.status !== s.status || last.percent !== s.percent) window.__samples.push(s);
      };
      sample();
      new MutationObserver(sample).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    }, 'paper-2.pdf');

    // Cancel the running job: it stops, and the next one starts.
    await click(paper(1), '取消');
    await waitCard(paper(1), '已取消', {
      sentence: '已停止，可重新开始；已缓存的译文会尽量复用',
      actions: ['继续翻译', '打开文件夹', '删除'],
    });

    // paper-2 through every stage, sampled at each.
    const seen = [];
    seen.push(await waitCard(paper(2), '分析中', { percent: 12, sentence: '正在解析版面', actions: ['取消'] }));
    assert.match(seen[0].meta, /^自动检测 → 中文 · 已用时 \d+ 分 \d+ 秒$/);
    release(paper(2), 0);
    seen.push(await waitCard(paper(2), '翻译中', { percent: 48, sentence: '正在翻译正文' }));
    release(paper(2), 1);
    seen.push(await waitCard(paper(2), '渲染中', { percent: 90, sentence: '正在排版译文' }));
    control(kHeldFailure); // for paper-3, which runs next
    release(paper(2), 2);
    seen.push(
      await waitCard(paper(2), '成功', {
        percent: 100,
        sentence: '翻译完成',
        actions: ['打开译文', '打开双语', '打开文件夹', '删除'],
      }),
    );
    const samples = await page.evaluate(() => window.__samples);
    const statuses = samples.map((s) => s.status).filter((s, i, all) => s !== all[i - 1]);
    assert.deepEqual(statuses, ['排队中', '分析中', '翻译中', '渲染中', '成功'], JSON.stringify(samples));
    for (let i = 1; i < samples.length; i++) {
      assert.ok(samples[i].percent >= samples[i - 1].percent, `bar moved back: ${JSON.stringify(samples)}`);
    }
    assert.deepEqual(seen.map((s) => s.percentText), ['12%', '48%', '90%', '100%']);

    // paper-3 fails while "进行中" is shown: the view moves to "全部" and the notice appears.
    await waitCard(paper(3), '翻译中', { percent: 30 });
    await tab('进行中').click();
    await until(async () => (await tabState())[0] === '进行中1*', '进行中 selected');
    assert.equal(await page.locator('article').count(), 1);
    release(paper(3), 0);
    const failed = await waitCard(paper(3), '失败', { sentence: '翻译失败，请查看下方原因', actions: ['重试', '打开文件夹', '删除'] });
    assert.deepEqual(await tabState(), ['进行中0', '全部3*', '成功1', '失败1']);
    const message = storedJob(paper(3)).error.message;
    assert.ok(message, 'the stored job has an error message');
    assert.equal(failed.error, message);
    await page.locator('.notice.error', { hasText: message }).waitFor({ timeout: 10_000 });

    // Retry runs it again (it fails again, as the engine still answers 500).
    clearReleases(paper(3));
    await click(paper(3), '重试');
    await waitCard(paper(3), '翻译中', { percent: 30, error: null });
    release(paper(3), 0);
    await waitCard(paper(3), '失败', { error: message });

    // Resume the cancelled job and hold it while translating.
    control(kHeldSuccess);
    await click(paper(1), '继续翻译');
    await waitCard(paper(1), '分析中', { percent: 12 });
    release(paper(1), 0);
    await waitCard(paper(1), '翻译中', { percent: 48, sentence: '正在翻译正文' });

    // Three more behind it; cancel two while queued, delete one of them.
    await submit([paper(4), paper(5), paper(6)]);
    await waitCard(paper(6), '排队中', { sentence: '排队第3篇，等待前一篇处理完成' });
    await click(paper(6), '取消');
    await waitCard(paper(6), '已取消', { meta: '自动检测 → 中文 · 未开始' });
    const deletedId = jobId(paper(6));
    await click(paper(6), '删除');
    await card(paper(6)).waitFor({ state: 'detached', timeout: 30_000 });
    await until(() => !existsSync(join(jobsDir, deletedId)), 'job directory removed');
    await click(paper(5), '取消');
    await waitCard(paper(5), '已取消', { actions: ['继续翻译', '打开文件夹', '删除'] });
    await waitCard(paper(4), '排队中', { sentence: '排队第1篇，等待前一篇处理完成' });
    assert.deepEqual(await tabState(), ['进行中2', '全部5*', '成功1', '失败1']);
    // Order: the running job, the queue, then the finished ones, the latest first.
    const names = await page.locator('article').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
    assert.deepEqual(names, ['paper-1.pdf', 'paper-4.pdf', 'paper-5.pdf', 'paper-3.pdf', 'paper-2.pdf']);

    await shot(page, 'pdf-pane');
  } finally {
    await browser.close();
    await stopServe(serve);
    rmSync(home, { recursive: true, force: true });
  }
});
