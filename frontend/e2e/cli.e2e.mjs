// End-to-end: the conversation pane answers with a command-line agent. The fake CLI stands in
// for codex on the search path of `velmdoc --serve`; the pane offers it, streams its answer and
// tool lines, stops a second turn (its process is gone) and saves the first answer as a note in
// an Obsidian vault.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { BINARY, launchBrowser, shot, startServe, stopServe, until, withTimeout } from './support.mjs';

const FAKE_CLI = process.env.VELMDOC_FAKE_CLI;
const zh = JSON.parse(readFileSync(new URL('../src/i18n/zh-CN.json', import.meta.url), 'utf8'));
const c = zh.conversation;

const alive = (pid) => existsSync(`/proc/${pid}`) && !/\) Z /.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));

test('a command-line agent answers in the conversation pane', {
  skip: (!BINARY || !FAKE_CLI) && 'VELMDOC_BINARY or VELMDOC_FAKE_CLI not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-cli-e2e-'));
  const bin = join(home, 'bin');
  mkdirSync(bin);
  symlinkSync(resolve(FAKE_CLI), join(bin, 'codex'));
  const vault = join(home, 'vault');
  mkdirSync(join(vault, '.obsidian'), { recursive: true });
  mkdirSync(join(home, '.config/obsidian'), { recursive: true });
  writeFileSync(join(home, '.config/obsidian/obsidian.json'),
    JSON.stringify({ vaults: { e2e: { path: vault, ts: 1, open: true } } }));

  const serve = startServe(home, { PATH: `${bin}:${process.env.PATH}`, XDG_CONFIG_HOME: join(home, '.config') });
  const browser = await launchBrowser();
  try {
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
    await page.goto(url);
    const localMode = page.getByRole('button', { name: zh.start.localEntry });
    await localMode.waitFor({ timeout: 30_000 });
    await localMode.click();

    // The installed codex is offered: it is the answering agent (its name is its only model),
    // chosen in the agent picker when another agent is offered too.
    await page.locator(`select[aria-label="${c.model}"] option[value^="Codex CLI"]`)
      .waitFor({ state: 'attached', timeout: 30_000 });
    const picker = page.getByLabel(c.source, { exact: true });
    if (await picker.count()) await picker.selectOption('codex');
    await page.getByPlaceholder(c.composerPlaceholder).fill('What does BabelDOC do?');
    await page.getByRole('button', { name: c.send, exact: true }).click();

    const first = page.locator('.message.answer').first();
    await first.getByText('echo: What does BabelDOC do?').waitFor({ timeout: 30_000 });
    await first.locator('.tool-call', { hasText: 'command' }).waitFor();
    await page.locator('.message.answer[data-status="streaming"]').waitFor({ state: 'detached' });
    await shot(page, 'cli-answer');

    // A second turn that never ends by itself: stopping it kills the CLI.
    await page.getByPlaceholder(c.replyPlaceholder).fill('hang until stopped');
    await page.getByRole('button', { name: c.send, exact: true }).click();
    const second = page.locator('.message.answer').nth(1);
    await second.locator('.tool-call', { hasText: 'command' }).waitFor({ timeout: 30_000 });
    const starts = () => readFileSync(join(bin, 'fake-cli.log'), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
    const hanging = starts().find((s) => s.prompt === 'hang until stopped');
    assert.ok(hanging && alive(hanging.pid), 'the second turn runs its own CLI process');
    await page.getByRole('button', { name: c.stop, exact: true }).click();
    await page.locator('.message.answer[data-status="streaming"]').waitFor({ state: 'detached', timeout: 30_000 });
    await until(() => !alive(hanging.pid), 'the stopped CLI to be gone', 10_000);
    await shot(page, 'cli-stopped');

    // The first answer becomes a note in the vault.
    await first.getByRole('button', { name: c.saveNote }).click();
    const dialog = page.getByRole('dialog', { name: c.note.title });
    await dialog.getByRole('button', { name: 'Obsidian' }).click();
    await dialog.getByRole('button', { name: c.note.save, exact: true }).click();
    await dialog.locator('.note-saved').waitFor({ timeout: 30_000 });
    const notes = await until(() => {
      const found = [];
      const walk = (dir) => {
        for (const e of readdirSync(dir, { withFileTypes: true })) {
          if (e.isDirectory()) walk(join(dir, e.name));
          else if (e.name.endsWith('.md')) found.push(join(dir, e.name));
        }
      };
      walk(vault);
      return found.length ? found : null;
    }, 'the note file in the vault', 10_000);
    assert.match(readFileSync(notes[0], 'utf8'), /echo: What does BabelDOC do\?/);
    await shot(page, 'cli-note-saved');
  } finally {
    await browser.close();
    await stopServe(serve);
    rmSync(home, { recursive: true, force: true });
  }
});
