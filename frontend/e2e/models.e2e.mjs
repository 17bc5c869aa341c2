// End-to-end: the PDF pane's translation model selector against `velmdoc --serve` with the fake
// gateway (a stored session and API key) and the stand-in engine, which records the model each
// translation was given.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import {
  BINARY,
  FAKE_GATEWAY,
  admin,
  answerFilePicker,
  launchBrowser,
  shot,
  smallPDF,
  startGateway,
  startServe,
  stopServe,
  until,
  waitForTranslator,
  withTimeout,
} from './support.mjs';

const FAKE_ENGINE = process.env.VELMDOC_FAKE_ENGINE;

test('PDF pane lists the gateway models and runs a job with the chosen one', {
  skip: (!BINARY || !FAKE_ENGINE || !FAKE_GATEWAY) && 'VELMDOC_BINARY, VELMDOC_FAKE_ENGINE or VELMDOC_FAKE_GATEWAY not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-models-e2e-'));
  const dataDir = join(home, '.velmdoc');
  mkdirSync(dataDir, { recursive: true });
  const paper = join(home, 'paper.pdf');
  writeFileSync(paper, smallPDF('Model choice'));
  const controlFile = join(home, 'engine-control.json');
  writeFileSync(controlFile, JSON.stringify({ progress: [{ stage: 'translating', percent: 50, detail: '正在翻译正文' }] }));

  const gateway = startGateway();
  let serve = null;
  const browser = await launchBrowser();
  try {
    const gw = await withTimeout(gateway.url, 30_000, 'fake gateway URL');
    const session = await admin(gw, 'session');
    const { key } = await admin(gw, 'keys', { keyName: 'Velmdoc' });
    writeFileSync(join(dataDir, 'config.toml'), [
      `api_base_url = "${gw}"`,
      `kesto_api_url = "${gw}"`,
      `access_token = "${session.accessToken}"`,
      `refresh_token = "${session.refreshToken}"`,
      'user_id = 7',
      `kesto_api_key = "${key}"`,
      'pdf_translator_source_lang = "en"',
      'pdf_translator_target_lang = "zh-CN"',
      'pdf_translator_output_kind = "bilingual"',
      '',
    ].join('\n'));

    serve = startServe(home, {
      VELMDOC_PDFMATHTRANSLATE_NEXT_PATH: resolve(FAKE_ENGINE),
      VELMDOC_FAKE_ENGINE_CONTROL: controlFile,
    });
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const picker = await answerFilePicker(page);

    await page.goto(url);
    // With a stored session the main window opens at once.
    await page.getByRole('button', { name: 'PDF 学术翻译' }).click();
    const selector = page.getByLabel('翻译模型');
    const options = () => selector.locator('option').evaluateAll((os) => os.map((o) => o.value));
    await until(async () => JSON.stringify(await options()) === '["velm-swift","velm-bright"]', 'gateway models listed');
    assert.equal(await selector.inputValue(), 'velm-bright');

    await selector.selectOption('velm-swift');
    const config = () => readFileSync(join(dataDir, 'config.toml'), 'utf8');
    await until(() => /pdf_translator_model = "velm-swift"/.test(config()), 'choice stored');

    await waitForTranslator(page);
    picker.next = [paper];
    await page.getByRole('button', { name: '翻译 PDF' }).click();
    const events = controlFile + '.events';
    // The engine port is fixed: only requests for this test's jobs count.
    const ours = (e) => e.event === 'translate' && String(e.body?.jobDir ?? '').startsWith(dataDir);
    const translated = () =>
      existsSync(events)
        ? readFileSync(events, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)).find(ours)
        : undefined;
    const event = await until(() => translated() ?? false, 'engine asked to translate', 120_000);
    const body = typeof event.body === 'string' ? JSON.parse(event.body) : event.body;
    assert.equal(body.model, 'velm-swift');
    assert.equal(body.apiKey, key);
    assert.equal(body.apiBaseURL, gw);
    await page.getByRole('article', { name: 'paper.pdf', exact: true }).waitFor();

    // The stored key was confirmed against the account's key list, not replaced.
    const state = await (await fetch(`${gw}/__admin/state`)).json();
    assert.ok(state.calls.some((c) => c.method === 'GET' && c.path === '/api/console/api-keys'));
    assert.ok(!state.calls.some((c) => c.method === 'POST' && c.path === '/api/console/api-keys'));
    await shot(page, 'pdf-models');
  } finally {
    await browser.close();
    if (serve) await stopServe(serve);
    gateway.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
