// End-to-end: signing in from the start screen of `velmdoc --serve` against the fake gateway.
// The desktop's URL opener is the stand-in tests/fakes/bin/xdg-open, which writes each address
// it is given to a file; the test opens that address in a second page, as the user's browser
// would, and the gateway page sends it back to the application's loopback callback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import {
  BINARY,
  FAKE_GATEWAY,
  admin,
  bridgeCall,
  launchBrowser,
  shot,
  startGateway,
  startServe,
  stopServe,
  until,
  withTimeout,
} from './support.mjs';

const FAKE_OPENER_DIR = resolve(import.meta.dirname, '../../tests/fakes/bin');

// The addresses the application asked the desktop to open so far.
function opened(log) {
  return existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [];
}

async function setUp(t) {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-signin-e2e-'));
  const dataDir = join(home, '.velmdoc');
  mkdirSync(dataDir, { recursive: true });
  const gateway = startGateway();
  const browser = await launchBrowser();
  let serve = null;
  t.after(async () => {
    await browser.close();
    if (serve) await stopServe(serve);
    gateway.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  });
  const gw = await withTimeout(gateway.url, 30_000, 'fake gateway URL');
  writeFileSync(join(dataDir, 'config.toml'), [`api_base_url = "${gw}"`, `kesto_api_url = "${gw}"`, ''].join('\n'));
  const openLog = join(home, 'opened.log');
  serve = startServe(home, {
    PATH: `${FAKE_OPENER_DIR}:${process.env.PATH}`,
    VELMDOC_FAKE_OPEN_LOG: openLog,
  });
  const url = await withTimeout(serve.url, 60_000, 'serve URL');
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await page.goto(url);
  await page.getByRole('heading', { name: '登录 Velmdoc' }).waitFor();
  return {
    gw,
    page,
    browser,
    openLog,
    config: () => readFileSync(join(dataDir, 'config.toml'), 'utf8'),
    log: () => {
      const file = join(dataDir, 'logs', 'velmdoc.log');
      return existsSync(file) ? readFileSync(file, 'utf8') : '';
    },
  };
}

const skip = (!BINARY || !FAKE_GATEWAY) && 'VELMDOC_BINARY or VELMDOC_FAKE_GATEWAY not set';

test('browser sign-in: cancel, a forged callback, then the gateway page signs in', { skip, timeout: 300_000 }, async (t) => {
  const { gw, page, browser, openLog, config, log } = await setUp(t);
  const gatewayButton = page.getByRole('button', { name: 'Ardel账户' });
  const submit = page.locator('form.signin button[type="submit"]');

  // The consent gates submitting, and its time is stored once.
  assert.equal(await submit.isDisabled(), true);
  await page.getByRole('checkbox').check();
  await until(() => /privacy_policy_accepted_at = [1-9]\d{12}/.exec(config()), 'consent stored');
  const firstConsent = /privacy_policy_accepted_at = (\d+)/.exec(config())[1];
  await page.getByRole('checkbox').uncheck();
  assert.equal(await submit.isDisabled(), true);
  await page.getByRole('checkbox').check();
  assert.equal(await submit.isDisabled(), false);
  await shot(page, 'signin-login');
  await page.getByRole('tab', { name: '注册' }).click();
  await page.getByRole('button', { name: '注册并登录' }).waitFor();
  await shot(page, 'signin-register');
  await page.getByRole('tab', { name: '登录' }).click();
  assert.equal(/privacy_policy_accepted_at = (\d+)/.exec(config())[1], firstConsent);

  const userBrowser = await browser.newPage();

  // 1. Cancel on the gateway page.
  await gatewayButton.click();
  const cancelUrl = await until(() => opened(openLog)[0], 'sign-in page opened');
  assert.ok(cancelUrl.startsWith(`${gw}/static/desktop_oauth.html?redirect=http%3A%2F%2F127.0.0.1%3A`), cancelUrl);
  await userBrowser.goto(cancelUrl);
  await userBrowser.locator('#deny').click();
  await userBrowser.getByRole('heading', { name: '登录失败' }).waitFor();
  await page.getByRole('alert').filter({ hasText: '您已取消登录' }).waitFor();
  assert.equal(await gatewayButton.isDisabled(), false);

  // 2. A forged callback with a wrong state is refused and stores nothing.
  await gatewayButton.click();
  const forgedUrl = await until(() => opened(openLog)[1], 'second sign-in page opened');
  const redirect = new URL(forgedUrl).searchParams.get('redirect');
  await userBrowser.goto(`${redirect}?accessToken=forged-token&refreshToken=forged-refresh&userId=7&state=guessed`);
  await userBrowser.getByRole('heading', { name: '安全验证失败' }).waitFor();
  await page.getByRole('alert').filter({ hasText: 'oauth: state mismatch' }).waitFor();
  assert.match(config(), /\naccess_token = ""\n/);
  // That flow's callback server is gone.
  await assert.rejects(fetch(`${redirect}?state=x`));

  // 3. The gateway page signs in.
  await gatewayButton.click();
  const signInUrl = await until(() => opened(openLog)[2], 'third sign-in page opened');
  await userBrowser.goto(signInUrl);
  await userBrowser.locator('#approve').click();
  await userBrowser.getByRole('heading', { name: '登录成功' }).waitFor();

  // The page reloads into the main window with the account's name.
  const accountButton = page.locator('.account-button');
  await accountButton.filter({ hasText: 'tester' }).waitFor({ timeout: 60_000 });
  const state = await (await fetch(`${gw}/__admin/state`)).json();
  const secrets = [state.accessTokens.at(-1), state.refreshTokens.at(-1), state.keys[0].key];
  const stored = await bridgeCall(page, 'GetConfig');
  assert.equal(stored.result.accessToken, secrets[0]);
  assert.equal(stored.result.kestoApiKey, secrets[2]);
  // Stored protected; in no log line and in no process's arguments.
  const text = config();
  assert.doesNotMatch(text, /\naccess_token = ""\n/);
  const processes = execFileSync('ps', ['-eo', 'args'], { encoding: 'utf8' });
  for (const secret of secrets) {
    assert.ok(!text.includes(secret), 'secret in config.toml in the clear');
    assert.ok(!log().includes(secret), 'secret in the log');
    assert.ok(!processes.includes(secret), 'secret in a process argument');
  }

  await accountButton.click();
  const menu = page.getByRole('menu');
  await menu.getByText('tester@example.com').waitFor();
  await shot(page, 'signin-account-menu');

  // Signing out returns to the start screen and clears the session in the file.
  await menu.getByRole('menuitem', { name: '退出登录' }).click();
  await page.getByRole('heading', { name: '登录 Velmdoc' }).waitFor();
  assert.match(config(), /\naccess_token = ""\n/);
  assert.match(config(), /\nkesto_api_key = ""\n/);
});

test('e-mail sign-in and registration show the gateway refusals', { skip, timeout: 300_000 }, async (t) => {
  const { gw, page, config } = await setUp(t);
  const form = page.locator('form.signin');
  const alert = page.getByRole('alert');
  await page.getByRole('checkbox').check();

  // Checks before any call.
  await form.locator('button[type="submit"]').click();
  await alert.filter({ hasText: '请输入邮箱和密码' }).waitFor();

  await page.getByRole('tab', { name: '注册' }).click();
  const sendCode = page.getByRole('button', { name: '获取验证码' });
  assert.equal(await sendCode.isDisabled(), true);
  await form.locator('input[name="email"]').fill('tester@example.com');
  await sendCode.click();
  await form.getByRole('button', { name: /秒后重新获取/ }).waitFor();
  await form.locator('input[name="password"]').fill('new-password');
  await page.getByRole('button', { name: '注册并登录' }).click();
  await alert.filter({ hasText: '请输入邮箱验证码' }).waitFor();
  await form.locator('input[name="code"]').fill('123456');
  await page.getByRole('button', { name: '注册并登录' }).click();
  await alert.filter({ hasText: '该邮箱已注册，请切换到「登录」' }).waitFor();

  await page.getByRole('tab', { name: '登录' }).click();
  await form.locator('input[name="password"]').fill('wrong-password');
  await form.locator('button[type="submit"]').click();
  await alert.filter({ hasText: '邮箱或密码错误' }).waitFor();
  assert.match(config(), /\naccess_token = ""\n/);

  await form.locator('input[name="password"]').fill('secret-pass');
  await form.locator('button[type="submit"]').click();
  await page.locator('.account-button').filter({ hasText: 'tester' }).waitFor({ timeout: 60_000 });
  assert.doesNotMatch(config(), /\naccess_token = ""\n/);

  // A refresh the gateway refuses signs the user out, and the window returns to the sign-in.
  await admin(gw, 'control', { refuseRefresh: true });
  const refreshed = await bridgeCall(page, 'RefreshKESTOToken');
  assert.equal(refreshed.error?.message, '登录已过期，请重新登录');
  await page.getByRole('heading', { name: '登录 Velmdoc' }).waitFor();
  assert.match(config(), /\naccess_token = ""\n/);
});
