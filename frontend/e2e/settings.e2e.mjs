// End-to-end: the settings workspace against `velmdoc --serve` with the fake gateway (a stored
// session and API key) and a fake OpenAI-style model service: every section shows live data,
// search leads to the keys, PDF translation settings reach config.toml at once, model settings
// are tried before they are saved, and a top-up shows a QR code a reader can scan. With the fake
// agent service as the runtime, archived conversations are restored and deleted in its records.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import jsQR from 'jsqr';
import {
  BINARY,
  FAKE_GATEWAY,
  FAKE_MODEL_SERVICE,
  admin,
  launchBrowser,
  localModePage,
  shot,
  startGateway,
  startModelService,
  binaryAlone,
  bridgeCall,
  fakeAgentProfile,
  startServe,
  stopServe,
  until,
  withTimeout,
} from './support.mjs';

test('settings workspace sections work against the fake gateway and model service', {
  skip: (!BINARY || !FAKE_GATEWAY || !FAKE_MODEL_SERVICE) && 'VELMDOC_BINARY, VELMDOC_FAKE_GATEWAY or VELMDOC_FAKE_MODEL_SERVICE not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-settings-e2e-'));
  const dataDir = join(home, '.velmdoc');
  mkdirSync(dataDir, { recursive: true });
  const gateway = startGateway();
  const service = startModelService('openai');
  let serve = null;
  const browser = await launchBrowser();
  try {
    const gw = await withTimeout(gateway.url, 30_000, 'fake gateway URL');
    const svc = await withTimeout(service.url, 30_000, 'fake model service URL');
    await fetch(`${svc}/__admin/control`, { method: 'POST', body: JSON.stringify({ models: ['svc-large', 'svc-small', 'svc-large'] }) });
    const session = await admin(gw, 'session');
    const seeded = await admin(gw, 'keys', { keyName: 'Seeded' });
    await admin(gw, 'control', { ledgerEntries: 32, orderPendingQueries: 5 });
    const configPath = join(dataDir, 'config.toml');
    writeFileSync(configPath, [
      `kesto_api_url = "${gw}"`,
      `access_token = "${session.accessToken}"`,
      `refresh_token = "${session.refreshToken}"`,
      'user_id = 7',
      `kesto_api_key = "${seeded.key}"`,
      '',
    ].join('\n'));
    const config = () => readFileSync(configPath, 'utf8');
    const gatewayCalls = async (path) =>
      (await (await fetch(`${gw}/__admin/state`)).json()).calls.filter((c) => c.path === path);

    // No agent runtime at all, so that an agent restart after saving fails.
    serve = startServe(home, {}, binaryAlone(home));
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    await page.goto(url);
    await page.getByRole('button', { name: '菜单' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();
    const nav = page.getByRole('navigation', { name: '设置' });
    const open = (name) => nav.getByRole('button', { name, exact: true }).click();
    const section = (name) => page.getByRole('region', { name, exact: true });

    // Account group: live data from the gateway.
    await open('个人资料');
    await section('个人资料').getByText('tester@example.com').waitFor();
    await open('钱包');
    assert.equal(await page.getByTestId('wallet-balance').textContent(), '100.00');
    await open('用量明细');
    const rows = section('用量明细').locator('tbody tr');
    await until(async () => (await rows.count()) === 15, 'first ledger page');
    await section('用量明细').getByRole('button', { name: '2', exact: true }).click();
    await until(async () => (await gatewayCalls('/api/console/wallet/ledger')).some((c) => c.query.page === '2' && c.query.pageSize === '15'), 'second page asked for');
    assert.equal(await section('用量明细').getByRole('button', { name: '3', exact: true }).count(), 1);

    // Search finds the keys by "API".
    await nav.getByRole('searchbox').fill('API');
    assert.deepEqual(await nav.locator('.nav-item').allTextContents(), ['API Key']);
    await nav.getByRole('searchbox').press('Enter');
    const keys = section('API Key');
    await keys.getByText(`${seeded.key.slice(0, 20)}****`).waitFor();
    await keys.getByRole('button', { name: '生成新 Key' }).click();
    await page.getByText('API Key 已保存并用于 Agent').waitFor();
    const created = (await (await fetch(`${gw}/__admin/state`)).json()).keys.at(-1);
    assert.equal(created.keyName, 'Velmdoc');
    assert.equal((await bridgeCall(page, 'GetConfig')).result.kestoApiKey, created.key);
    await keys.locator('li', { hasText: 'Seeded' }).getByRole('button', { name: '删除' }).click();
    await keys.getByRole('button', { name: '确认删除' }).click();
    await until(async () => (await keys.locator('li').count()) === 1, 'seeded key deleted');
    await nav.getByRole('searchbox').fill('');

    // PDF translation: each change is in config.toml at once; out-of-range numbers are refused.
    await open('PDF 翻译');
    const pdf = section('PDF 翻译');
    await pdf.locator('select[name="target"]').selectOption('ja');
    await until(() => /pdf_translator_target_lang = "ja"/.test(config()), 'target language stored');
    await pdf.locator('input[name="pdfTranslatorNoWatermark"]').uncheck();
    await until(() => /pdf_translator_no_watermark = false/.test(config()), 'watermark switch stored');
    const timeout = pdf.getByLabel('单次请求超时（秒）');
    await timeout.fill('5');
    await pdf.getByText('请输入 10 到 1800 之间的整数').waitFor();
    assert.match(config(), /pdf_translator_request_timeout_sec = 180/);
    await timeout.fill('300');
    await until(() => /pdf_translator_request_timeout_sec = 300/.test(config()), 'time-out stored');
    assert.equal(await pdf.getByRole('alert').count(), 0);
    // Our own engine is a choice of its own, stored at once, and keeps the Next engine's options.
    await pdf.locator('select[name="engine"]').selectOption('velmdoc-engine');
    await until(() => /pdf_translator_engine_kind = "velmdoc-engine"/.test(config()), 'engine choice stored');
    await pdf.locator('input[name="pdfTranslatorNoWatermark"]').waitFor();
    await pdf.locator('select[name="engine"]').scrollIntoViewIfNeeded();
    await shot(page, 'settings-pdf');

    // Models: fetched and tested on the record on screen; stored only by "save and apply".
    await open('模型与服务');
    const models = section('模型与服务');
    const translation = models.locator('fieldset[data-use="translation"]');
    await translation.getByRole('combobox').selectOption('custom');
    await translation.getByLabel('服务地址').fill(`${svc}/v1`);
    await translation.getByLabel('API Key').fill('sk-test-key');
    await translation.getByRole('button', { name: '获取模型' }).click();
    await translation.getByText('已获取 2 个模型').waitFor();
    await translation.locator('summary').click();
    await translation.getByRole('button', { name: '测试连接' }).click();
    await translation.getByText('连接成功').waitFor();
    assert.ok(!config().includes(svc), 'nothing stored before saving');
    assert.match(config(), /translation_custom = false/);
    await translation.getByLabel('API Key').fill('sk-wrong');
    await translation.getByRole('button', { name: '测试连接' }).click();
    await translation.getByText('模型服务返回 401: invalid api key').waitFor();
    await translation.getByLabel('API Key').fill('sk-test-key');

    const agent = models.locator('fieldset[data-use="agent"]');
    await agent.getByRole('combobox').selectOption('custom');
    await agent.getByLabel('服务地址').fill(svc);
    await agent.getByLabel('API Key').fill('sk-test-key');
    await agent.getByPlaceholder('模型 ID').fill('svc-agent');
    await agent.getByRole('button', { name: '添加' }).click();
    await shot(page, 'settings-models');
    // No agent runtime is installed, so the restart after saving fails: a warning, not an error.
    await models.getByRole('button', { name: '保存并应用' }).click();
    const warning = page.locator('.notice.warning');
    await warning.waitFor();
    assert.equal(await warning.locator('.notice-text').textContent(), '配置已保存；Agent 尚未连接，请在 Agent 状态中重试。');
    assert.match(config(), /translation_custom = true/);
    assert.match(config(), /translation_models = \[\s*["']svc-large["'],\s*["']svc-small["']\s*\]/);
    assert.match(config(), /agent_model = "svc-agent"/);

    // Without an agent service, archived conversations name the agent's next step, which leads
    // to the agent status; about shows the version and the documentation built in.
    await open('已归档对话');
    const offline = page.getByTestId('archived-offline');
    await offline.locator('[data-step="install"]').click();
    assert.equal(await section('Agent 状态').locator('[data-step]').textContent(), '安装 Velmpilot');
    await open('关于');
    assert.match(await page.getByTestId('app-version').textContent(), /^\d+\.\d+\.\d+/);
    await section('关于').getByRole('button', { name: '帮助' }).click();
    const help = page.getByRole('dialog', { name: '帮助' });
    await help.getByRole('heading', { name: 'Configuration', exact: true }).waitFor();
    await help.getByRole('button', { name: '关闭' }).click();

    // Top-up: the QR code decodes to the order's payment parameters, and the paid order closes it.
    await open('钱包');
    await section('钱包').getByRole('button', { name: '购买点数' }).click();
    const dialog = page.getByRole('dialog', { name: '购买点数' });
    await dialog.getByRole('button', { name: '创建订单并支付' }).click();
    const qr = dialog.getByTestId('pay-qr');
    await qr.waitFor();
    await shot(page, 'settings-wallet');
    const pixels = await qr.evaluate((canvas) => {
      const image = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      return { width: image.width, height: image.height, data: Array.from(image.data) };
    });
    assert.equal(pixels.width, 200);
    const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height);
    const order = (await (await fetch(`${gw}/__admin/state`)).json()).orders.at(-1);
    assert.equal(decoded?.data, order.payParams);
    await dialog.waitFor({ state: 'detached', timeout: 30_000 });
    await page.getByText('支付成功，余额已更新').waitFor();

    // The audit lines are there; no whole key and no payment parameters are.
    await stopServe(serve);
    const log = readFileSync(join(dataDir, 'logs', 'velmdoc.log'), 'utf8');
    assert.ok(log.includes('高危操作: 创建 API Key'), 'key creation audited');
    assert.ok(log.includes('高危操作: 删除 API Key'), 'key deletion audited');
    assert.ok(log.includes('金融操作: 创建充值订单'), 'order audited');
    assert.ok(!log.includes(created.key), 'no whole key in the log');
    assert.ok(!log.includes(order.payParams), 'no payment parameters in the log');
  } finally {
    await browser.close();
    if (serve) await stopServe(serve);
    gateway.child.kill('SIGTERM');
    service.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});

const FAKE_AGENT = process.env.VELMDOC_FAKE_AGENT;

test('archived conversations are restored and deleted in the agent service records', {
  skip: (!BINARY || !FAKE_AGENT) && 'VELMDOC_BINARY or VELMDOC_FAKE_AGENT not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-archived-e2e-'));
  const { dataDir, source } = fakeAgentProfile(home, FAKE_AGENT, ['velm-e2e']);
  const serve = startServe(home, { VELMDOC_AGENT_RUNTIME_SOURCE: source }, binaryAlone(home));
  const browser = await launchBrowser();
  try {
    const page = await localModePage(browser, serve);
    const init = await bridgeCall(page, 'InitializeAgent');
    assert.equal(init.error, undefined, `agent installed: ${JSON.stringify(init)}`);
    await page.getByLabel('模型', { exact: true }).waitFor({ timeout: 60_000 });

    // Records another window left in the service: three archived conversations and one active.
    const conn = JSON.parse(readFileSync(join(dataDir, 'ai/agent/agent-connection.json'), 'utf8'));
    const records = async (path, method = 'GET', body) => {
      const r = await fetch(`${conn.baseUrl}/v1/research/${path}`, {
        method,
        headers: { Authorization: `Bearer ${conn.token}`, 'Content-Type': 'application/json' },
        body: body && JSON.stringify(body),
      });
      assert.ok(r.ok, `${method} ${path}: ${r.status}`);
      return r.status === 204 ? null : r.json();
    };
    await records('projects/p1', 'POST', { title: '论文' });
    const hour = 3_600_000;
    const seed = [
      ['c-old', '旧的讨论', true, Date.now() - 48 * hour],
      ['c-new', '新的讨论', true, Date.now() - hour],
      ['c-gone', '别处删除的讨论', true, Date.now() - 5 * hour],
      ['c-active', '进行中的讨论', false, Date.now()],
    ];
    for (const [id, title, archived, updatedAt] of seed) {
      await records(`conversations/${id}`, 'POST', { title, projectId: 'p1', archived, updatedAt });
    }
    const stored = async () => Object.fromEntries((await records('state')).conversations.map((c) => [c.id, c]));

    await page.getByRole('button', { name: '菜单' }).click();
    await page.getByRole('menuitem', { name: '设置' }).click();
    await page.getByRole('navigation', { name: '设置' }).getByRole('button', { name: '已归档对话', exact: true }).click();
    const section = page.getByRole('region', { name: '已归档对话', exact: true });
    const rows = section.locator('li');
    await until(async () => (await rows.count()) === 3, 'archived conversations listed');
    assert.deepEqual(await rows.evaluateAll((els) => els.map((e) => e.dataset.id)), ['c-new', 'c-gone', 'c-old']);
    assert.match(await rows.first().innerText(), /新的讨论 · 论文/);
    await shot(page, 'settings-archived');

    // Restore: stored unarchived in the service.
    await section.locator('li[data-id="c-old"]').getByRole('button', { name: '恢复' }).click();
    await until(async () => (await stored())['c-old']?.archived === false, 'restored in the records');
    // Delete after a confirmation: gone from the records.
    await section.locator('li[data-id="c-new"]').getByRole('button', { name: '删除' }).click();
    await section.locator('li[data-id="c-new"]').getByRole('button', { name: '确认删除' }).click();
    await until(async () => !('c-new' in (await stored())), 'deleted in the records');
    // Restoring one deleted elsewhere meets "record was deleted": it leaves the list, is not
    // written back, and the queue goes on.
    await records('conversations/c-gone', 'DELETE');
    await section.locator('li[data-id="c-gone"]').getByRole('button', { name: '恢复' }).click();
    await until(async () => (await rows.count()) === 0, 'archived list empty');
    await section.getByText('没有已归档的对话').waitFor();
    await until(async () => (await page.evaluate(() => localStorage.getItem('velmdoc_research_outbox_v1'))) === '[]', 'outbox emptied');
    const finalState = await stored();
    assert.deepEqual(Object.keys(finalState).sort(), ['c-active', 'c-old']);
  } finally {
    await browser.close();
    await stopServe(serve);
    rmSync(home, { recursive: true, force: true });
  }
});
