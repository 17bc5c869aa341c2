// End-to-end: the real front end in Debian's Chromium against `velmdoc --serve`, with HOME in a
// temp folder. Run with `npm run e2e`; VELMDOC_BINARY names the executable under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const BINARY = process.env.VELMDOC_BINARY;
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the serve process and resolves with it and the URL it prints.
function startServe(home) {
  const env = { ...process.env, HOME: home };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.USERPROFILE;
  const child = spawn(BINARY, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = /^velmdoc: open (\S+)$/.exec(line);
      if (m) resolve(m[1]);
    });
    child.on('exit', () => reject(new Error('velmdoc exited before printing its URL')));
  });
  return { child, exited, url };
}

function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// With VELMDOC_E2E_SHOTS set, keeps screenshots there for a person to look at.
async function shot(page, name) {
  const dir = process.env.VELMDOC_E2E_SHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`) });
}

test('start screen, local mode and quitting from the account menu', { skip: !BINARY && 'VELMDOC_BINARY not set' }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-e2e-'));
  const serve = startServe(home);
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,  // Playwright gives the browser a fresh temporary profile
  });
  try {
    const url = await withTimeout(serve.url, 60_000, 'serve URL');
    const page = await browser.newPage();
    // Hold the first configuration load a moment so the loading state can be seen.
    let held = false;
    await page.route('**/bridge/call', async (route) => {
      const body = route.request().postDataJSON();
      const response = await route.fetch();
      if (!held && body?.method?.endsWith('GetConfig')) {
        held = true;
        await new Promise((r) => setTimeout(r, 800));
      }
      await route.fulfill({ response });
    });

    await page.goto(url);
    await page.getByText('正在加载...').waitFor({ timeout: 30_000 });
    const localMode = page.getByRole('button', { name: '不登录，使用自己的模型服务' });
    await localMode.waitFor({ timeout: 30_000 });
    await shot(page, 'start-screen');
    assert.ok(new URL(page.url()).search === '', 'the token leaves the address bar');

    await localMode.click();
    await page.getByText('新建对话').first().waitFor({ timeout: 30_000 });
    await page.getByText('PDF 学术翻译').first().waitFor();
    await shot(page, 'frame');

    await page.locator('.account-button').click();
    await shot(page, 'account-menu');
    await page.getByText('退出 Velmdoc').click();
    const { code, signal } = await withTimeout(serve.exited, 30_000, 'serve process exit');
    assert.equal(signal, null);
    assert.equal(code, 0);
  } finally {
    await browser.close();
    if (serve.child.exitCode === null) serve.child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});
