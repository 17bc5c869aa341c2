// End-to-end: a research conversation against `velmdoc --serve` with the fake agent service as
// the agent runtime (VELMDOC_AGENT_RUNTIME_SOURCE) and the Zotero notes-bridge stand-in.
// Context without text sends the default prompt; the streamed answer renders its formula and
// table; a tool request is approved; the answer is saved to an Obsidian vault and to Zotero.
// Then the failure paths: no Zotero selection, a vanished vault, a cut stream, a refused key.
// Last, 10,000 streamed deltas are rendered and the frame rate is reported (not asserted).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { BINARY, binaryAlone, bridgeCall, fakeAgentProfile, launchBrowser, shot, startServe, stopServe, until, withTimeout } from './support.mjs';

const FAKE_AGENT = process.env.VELMDOC_FAKE_AGENT;
const FAKE_ZOTERO = process.env.VELMDOC_FAKE_ZOTERO_NOTES;
const kDefaultPrompt = '请阅读我添加的资料并总结要点。';

function startZotero(tokenFile) {
  const child = spawn(FAKE_ZOTERO, ['--token-file', tokenFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /listening on (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error('fake_zotero_notes exited')));
  });
  return { child, url };
}

test('research conversation: streamed answer, approval, notes to Obsidian and Zotero', {
  skip: (!BINARY || !FAKE_AGENT || !FAKE_ZOTERO) && 'VELMDOC_BINARY, VELMDOC_FAKE_AGENT or VELMDOC_FAKE_ZOTERO_NOTES not set',
  timeout: 300_000,
}, async (t) => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-conv-e2e-'));
  const { dataDir, source } = fakeAgentProfile(home, FAKE_AGENT, ['velm-e2e']);
  // Obsidian's own list names one vault.
  const vault = join(home, 'Research Vault');
  mkdirSync(vault);
  mkdirSync(join(home, '.config/obsidian'), { recursive: true });
  writeFileSync(join(home, '.config/obsidian/obsidian.json'), JSON.stringify({ vaults: { v1: { path: vault, ts: 1 } } }));

  const zotero = startZotero(join(dataDir, 'notes-bridge-token'));
  const zoteroUrl = await withTimeout(zotero.url, 30_000, 'zotero stand-in URL');
  const select = (item) => fetch(`${zoteroUrl}/fake/select`, { method: 'POST', body: JSON.stringify(item) });
  const serve = startServe(home, {
    VELMDOC_AGENT_RUNTIME_SOURCE: source,
    VELMDOC_ZOTERO_NOTES_URL: `${zoteroUrl}/velmdoc/notes`,
    XDG_CONFIG_HOME: join(home, '.config'),
  }, binaryAlone(home)); // the fake service is the runtime, not the built-in one
  const browser = await launchBrowser();
  try {
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    await page.goto(url);
    const localMode = page.getByRole('button', { name: '不登录，使用自己的模型服务' });
    await localMode.waitFor({ timeout: 30_000 });
    await localMode.click();
    await page.getByText('新建对话').first().waitFor({ timeout: 30_000 });
    const init = await bridgeCall(page, 'InitializeAgent');
    assert.equal(init.error, undefined, `agent installed: ${JSON.stringify(init)}`);
    // The pane offers the agent's models once its service answers.
    await page.getByLabel('模型', { exact: true }).waitFor({ timeout: 60_000 });

    // Context only: the selected Zotero item.
    await select({ libraryId: 1, itemKey: 'ATTN2017', title: 'Attention Is All You Need' });
    const send = page.locator('.composer-send');
    assert.equal(await send.isDisabled(), true, 'nothing to send yet');
    await page.getByLabel('添加上下文').click();
    await page.getByRole('menuitem', { name: 'Zotero 选中文献' }).click();
    await page.locator('.context-chip', { hasText: 'Attention Is All You Need' }).waitFor();
    await shot(page, 'conv-welcome');
    await send.click();

    // The answer streams: the formula and the first text render, then the tool asks.
    const answer = page.locator('.message.answer').first();
    await answer.locator('.katex').first().waitFor({ timeout: 30_000 });
    await answer.getByRole('button', { name: '允许' }).click();
    await answer.locator('.markdown table').waitFor({ timeout: 30_000 });
    await page.locator('.message.answer[data-status="done"]').waitFor({ timeout: 30_000 });
    assert.match(await answer.locator('.markdown table').innerText(), /Transformer\s+28\.4/);
    assert.match(await answer.locator('.tool-call').innerText(), /read 12 pages/);
    await shot(page, 'conv-answer');

    const discovery = JSON.parse(readFileSync(join(dataDir, 'ai/agent/agent-connection.json'), 'utf8'));
    const turns = await (await fetch(`${discovery.baseUrl}/v1/fake/turns`, { headers: { Authorization: `Bearer ${discovery.token}` } })).json();
    assert.equal(turns.length, 1);
    const sent = turns[0];
    assert.ok(sent.body.prompt.endsWith(`\n\n${kDefaultPrompt}`), sent.body.prompt);
    assert.match(sent.body.prompt, /Attention Is All You Need \(ATTN2017\) zotero:\/\/select\/items\/ATTN2017/);
    assert.equal(sent.body.references[0].metadata.itemKey, 'ATTN2017');
    assert.ok(sent.headers['X-QORV-Instance-ID'], 'instance id header sent');

    // Save to Obsidian: the vault from obsidian.json is offered and the file lands in it.
    await answer.getByRole('button', { name: '保存笔记' }).click();
    const dialog = page.getByRole('dialog', { name: '保存研究笔记' });
    await dialog.getByRole('button', { name: 'Obsidian' }).click();
    await dialog.getByLabel('知识库', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('知识库', { exact: true }).inputValue(), vault);
    // In a browser the vault path can be typed; a folder that is no vault is refused on saving.
    const typed = dialog.getByLabel('知识库文件夹路径');
    assert.equal(await typed.inputValue(), vault);
    await dialog.getByLabel('标题').fill('Attention 读书笔记');
    await typed.fill(join(vault, 'no-such-folder'));
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.getByRole('alert').getByText('知识库不存在或不可访问').waitFor();
    await typed.fill(vault);
    await shot(page, 'conv-note-dialog');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.locator('.note-saved').waitFor();
    const files = readdirSync(join(vault, 'Velmdoc'));
    assert.equal(files.length, 1);
    const written = readFileSync(join(vault, 'Velmdoc', files[0]), 'utf8');
    assert.ok(written.startsWith('# Attention 读书笔记\n\n## 要点'), written.slice(0, 80));
    assert.match(written, /\| Transformer \| 28\.4 \|/);

    // Save to Zotero: the note becomes a child of the selected item.
    await dialog.getByRole('button', { name: 'Zotero' }).click();
    await dialog.getByRole('button', { name: '读取 Zotero 选中文献' }).click();
    await dialog.getByText('笔记将保存为「Attention Is All You Need」的子笔记').waitFor();
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.locator('.note-saved').waitFor();
    const notes = await (await fetch(`${zoteroUrl}/fake/notes`)).json();
    assert.equal(notes.length, 1);
    assert.equal(notes[0].parentItemKey, 'ATTN2017');
    assert.equal(notes[0].note.title, 'Attention 读书笔记');
    assert.match(notes[0].note.sourceId, /^conv-.+:msg-.+$/);

    // Nothing selected in Zotero.
    await select({});
    await dialog.getByRole('button', { name: '读取 Zotero 选中文献' }).click();
    await dialog.getByRole('alert').filter({ hasText: '未检测到选中的 Zotero 文献，请在 Zotero 中选中条目' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '保存', exact: true }).isDisabled(), true);

    // The vault vanished: a clear error and nothing written anywhere.
    await dialog.getByRole('button', { name: 'Obsidian' }).click();
    rmSync(vault, { recursive: true, force: true });
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.getByRole('alert').filter({ hasText: '知识库不存在或不可访问' }).waitFor();
    assert.equal(existsSync(vault), false, 'the vanished vault is not recreated');
    await dialog.getByRole('button', { name: '取消' }).click();

    // A stream cut mid-answer keeps what arrived and says so; a refused key reads as such.
    const input = page.getByLabel('继续提问…');
    await input.fill('[[cut]] 继续');
    await input.press('Enter');
    const cut = page.locator('.message.answer').nth(1);
    await cut.getByRole('alert').filter({ hasText: 'Agent 连接意外中断。对话记录已保留，请重新发送这条消息。' }).waitFor({ timeout: 30_000 });
    assert.match(await cut.innerText(), /部分回答，然后连接断开/);
    await input.fill('[[401]] 再试');
    await input.press('Enter');
    await page.locator('.message.answer').nth(2).getByRole('alert')
      .filter({ hasText: 'API Key 已失效或无效，请到模型设置更新后重试。' }).waitFor({ timeout: 30_000 });

    // 10,000 deltas: count frames while they render.
    await page.evaluate(() => {
      window.__frames = [];
      const tick = (ts) => {
        window.__frames.push(ts);
        if (!window.__stopFrames) requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    });
    await input.fill('[[deltas:10000]]');
    await input.press('Enter');
    const long = page.locator('.message.answer').nth(3);
    await long.and(page.locator('[data-status="done"]')).waitFor({ timeout: 120_000 });
    const stats = await page.evaluate(() => {
      window.__stopFrames = true;
      const f = window.__frames;
      const gaps = f.slice(1).map((x, i) => x - f[i]);
      const seconds = (f[f.length - 1] - f[0]) / 1000;
      return { frames: f.length, seconds, fps: (f.length - 1) / seconds, worstGapMs: Math.max(...gaps) };
    });
    assert.match(await long.innerText(), /w9999/);

    // The service dies and is started again on another port with another token: the pane follows
    // it (here at once on focus; otherwise within a few seconds) and the next turn is answered.
    const discoveryFile = join(dataDir, 'ai/agent/agent-connection.json');
    const before = JSON.parse(readFileSync(discoveryFile, 'utf8'));
    process.kill(before.pid, 'SIGKILL');
    const relaunched = await until(async () => {
      const r = await bridgeCall(page, 'AgentConnection');
      return r.result?.baseUrl && r.result.baseUrl !== before.baseUrl ? r.result : null;
    }, 'the relaunched service', 60_000);
    const followed = page.waitForRequest((req) => req.url().startsWith(relaunched.baseUrl), { timeout: 30_000 });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await followed;
    await input.fill('请再总结一次');
    await input.press('Enter');
    const again = page.locator('.message.answer').nth(4);
    await again.getByRole('button', { name: '允许' }).waitFor({ timeout: 60_000 }); // its tool request
    assert.equal(await again.getByRole('alert').count(), 0, 'the turn reached the relaunched service');
    assert.deepEqual(pageErrors, []);
    t.diagnostic(`10,000 deltas: ${stats.frames} frames in ${stats.seconds.toFixed(2)} s, ${stats.fps.toFixed(1)} fps, worst frame gap ${stats.worstGapMs.toFixed(0)} ms`);
  } finally {
    await browser.close();
    await stopServe(serve);
    zotero.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
