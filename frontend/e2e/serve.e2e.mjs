// End-to-end: the real front end in Debian's Chromium against `velmdoc --serve`, with HOME in a
// temp folder. Run with `npm run e2e`; VELMDOC_BINARY names the executable under test.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BINARY, launchBrowser, shot, startServe, withTimeout } from './support.mjs';

test('start screen, local mode and quitting from the account menu', { skip: !BINARY && 'VELMDOC_BINARY not set' }, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-e2e-'));
  const serve = startServe(home);
  const browser = await launchBrowser();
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
