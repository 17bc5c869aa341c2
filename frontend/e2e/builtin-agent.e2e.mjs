// End-to-end: the built-in agent service (`velmdoc-agent` beside the build's `velmdoc`) with a
// custom agent model service that is the scripted fake model, against `velmdoc --serve`: no
// development runtime, nobody signed in. The account menu shows the agent running; a conversation
// with an attached PDF streams an answer citing its page; the writing tool asks and is allowed;
// the answer is saved as an Obsidian note.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { BINARY, enterLocalMode, launchBrowser, pagesPDF, shot, startServe, stopServe, withTimeout } from './support.mjs';

const FAKE_AGENT_MODEL = process.env.VELMDOC_FAKE_AGENT_MODEL;

function startModel(scriptFile) {
  const child = spawn(FAKE_AGENT_MODEL, ['--script', scriptFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolve, reject) => {
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^fake_agent_model: listening on (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error('fake_agent_model exited before listening')));
  });
  return { child, url };
}

// The text of every tool result the model was sent in one request, in either protocol.
function toolResults(request) {
  const out = [];
  for (const m of request.messages ?? []) {
    if (m.role === 'tool' && typeof m.content === 'string') out.push(m.content);
    if (!Array.isArray(m.content)) continue;
    for (const block of m.content) {
      if (block.type !== 'tool_result') continue;
      if (typeof block.content === 'string') out.push(block.content);
      else for (const part of block.content ?? []) if (part.type === 'text') out.push(part.text);
    }
  }
  return out.join('\n');
}

test('built-in agent service: cited answer from an attached PDF, allowed write, Obsidian note', {
  skip: (!BINARY || !FAKE_AGENT_MODEL) && 'VELMDOC_BINARY or VELMDOC_FAKE_AGENT_MODEL not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-builtin-agent-e2e-'));
  const papers = join(home, 'papers');
  mkdirSync(papers);
  const pdf = join(papers, 'lattice.pdf');
  // The figure the answer cites is on page 2 only.
  writeFileSync(pdf, pagesPDF(['Lattice methods: an introduction', 'The convergence rate is quadratic']), 'latin1');
  const notes = join(home, 'notes');
  mkdirSync(notes);
  const summary = join(notes, 'summary.md');
  const vault = join(home, 'Research Vault');
  mkdirSync(vault);
  mkdirSync(join(home, '.config/obsidian'), { recursive: true });
  writeFileSync(join(home, '.config/obsidian/obsidian.json'), JSON.stringify({ vaults: { v1: { path: vault, ts: 1 } } }));

  const cited = 'The convergence rate is quadratic (lattice.pdf, p. 2).';
  const scriptFile = join(home, 'model-script.json');
  writeFileSync(scriptFile, JSON.stringify([
    { tool: { name: 'read_file', input: { path: pdf } } },
    { text: cited, tool: { name: 'write_file', input: { path: summary, content: `# Summary\n\n${cited}\n` } } },
    { text: ' The summary is saved in notes/summary.md.' },
  ]));
  const model = startModel(scriptFile);
  const modelUrl = await withTimeout(model.url, 30_000, 'fake model URL');
  const dataDir = join(home, '.velmdoc');
  mkdirSync(dataDir);
  writeFileSync(join(dataDir, 'config.toml'), [
    'agent_custom = true',
    `agent_base_url = "${modelUrl}"`,
    'agent_api_key = "sk-e2e-agent"',
    'agent_models = ["velm-e2e"]',
    'agent_model = "velm-e2e"',
    '',
  ].join('\n'));

  const serve = startServe(home, { VELMDOC_AGENT_RUNTIME_SOURCE: '', XDG_CONFIG_HOME: join(home, '.config') });
  const browser = await launchBrowser();
  let page;
  try {
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    const pageErrors = [];
    page.on('pageerror', (err) => pageErrors.push(err.message));
    // The native pickers answer from the test: the PDF as a file, the notes folder as a folder.
    await page.route('**/bridge/call', async (route) => {
      const body = route.request().postDataJSON();
      if (body?.method !== 'AgentSelectContext') return route.continue();
      const result = body.args?.[0] ? [notes] : [pdf];
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result }) });
    });
    await enterLocalMode(page, url);

    // The account menu: the built-in service runs without any install.
    await page.locator('.account-button').click();
    await page.locator('[data-agent-state="running"]').waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('[data-agent-state]').textContent(), '运行中');
    await shot(page, 'builtin-agent-running');
    await page.keyboard.press('Escape');

    await page.getByLabel('模型', { exact: true }).waitFor({ timeout: 60_000 });
    for (const item of ['文件', '文件夹']) {
      await page.getByLabel('添加上下文').click();
      await page.getByRole('menuitem', { name: item, exact: true }).click();
    }
    await page.locator('.context-chip', { hasText: 'lattice.pdf' }).waitFor();
    await page.locator('.context-chip', { hasText: 'notes' }).waitFor();
    const input = page.getByLabel('输入研究问题，开始一个任务');
    await input.fill('What convergence rate does the paper report? Save a short summary.');
    await shot(page, 'builtin-agent-composer');
    await page.locator('.composer-send').click();

    // The cited text streams, then the write asks first: nothing is written before the answer.
    const answer = page.locator('.message.answer').first();
    await answer.getByText('(lattice.pdf, p. 2)').waitFor({ timeout: 60_000 });
    const allow = answer.getByRole('button', { name: '允许' });
    await allow.waitFor({ timeout: 30_000 });
    assert.equal(existsSync(summary), false, 'nothing written before the permission');
    await shot(page, 'builtin-agent-permission');
    await allow.click();
    await page.locator('.message.answer[data-status="done"]').waitFor({ timeout: 60_000 });
    assert.match(await answer.innerText(), /summary is saved/);
    assert.equal(readFileSync(summary, 'utf8'), `# Summary\n\n${cited}\n`);
    await shot(page, 'builtin-agent-answer');

    // The model was given page 2's text under its own page marker, from the real file.
    const requests = await (await fetch(`${modelUrl}/__requests`)).json();
    assert.equal(requests.length, 3, 'read, write, final answer');
    const read = toolResults(requests[1]);
    const page2 = read.indexOf('[page 2]');
    assert.ok(page2 >= 0 && read.indexOf('quadratic', page2) > page2, read);
    assert.equal(requests[0].model, 'velm-e2e');

    // Save to Obsidian: the vault from obsidian.json is offered and the note lands in it.
    await answer.getByRole('button', { name: '保存笔记' }).click();
    const dialog = page.getByRole('dialog', { name: '保存研究笔记' });
    await dialog.getByRole('button', { name: 'Obsidian' }).click();
    await dialog.getByLabel('知识库', { exact: true }).waitFor();
    assert.equal(await dialog.getByLabel('知识库', { exact: true }).inputValue(), vault);
    await dialog.getByLabel('标题').fill('Lattice convergence');
    await dialog.getByRole('button', { name: '保存', exact: true }).click();
    await dialog.locator('.note-saved').waitFor();
    await shot(page, 'builtin-agent-note-saved');
    const files = readdirSync(join(vault, 'Velmdoc'));
    assert.equal(files.length, 1);
    const written = readFileSync(join(vault, 'Velmdoc', files[0]), 'utf8');
    assert.ok(written.startsWith('# Lattice convergence\n'), written.slice(0, 80));
    assert.ok(written.includes(cited), written);
    assert.deepEqual(pageErrors, []);
  } catch (err) {
    if (page) await shot(page, 'builtin-agent-failure');
    throw err;
  } finally {
    await browser.close();
    await stopServe(serve);
    model.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
