// End-to-end: the updater page in a browser against the fake gateway's update manifest. A copy of
// the executable runs from a side-by-side install; the update is a signed archive made here.
// One run installs the update (check, offer, download progress, ready); another cancels a
// download that stalls, keeps the old version, and then shows a server failure as a sentence.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BINARY, FAKE_GATEWAY, admin, launchBrowser, shot, startGateway, startServe, stopServe, withTimeout } from './support.mjs';

const ARTIFACT = 'velmdoc-1.3.0.zip';
const MANIFEST_PATH = '/api/app/velmdoc/update-manifest';

// The new version: a script that answers --version, with stored random bytes beside it so that
// the download has a size worth showing progress for.
function writeArchive(path) {
  const script = `
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_STORED) as z:
    exe = zipfile.ZipInfo("velmdoc")
    exe.external_attr = 0o100755 << 16
    z.writestr(exe, "#!/bin/sh\\necho 'Velmdoc 1.3.0'\\n")
    z.writestr("share/padding.bin", os.urandom(256 * 1024))
`;
  execFileSync('python3', ['-c', script, path]);
  return readFileSync(path);
}

// The signing key pair, made for this run: the updater takes the raw public key in base64 and
// verifies ed25519 over the artifact's SHA-256 digest.
function keyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const raw = publicKey.export({ format: 'der', type: 'spki' }).subarray(-32);
  return { publicKey: raw.toString('base64'), privateKey };
}

// A home with the configuration pointing at the gateway, the running version installed side by
// side, and the signed update served as ARTIFACT.
async function setUp(gw, keys) {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-updater-e2e-'));
  mkdirSync(join(home, '.velmdoc'));
  writeFileSync(join(home, '.velmdoc', 'config.toml'), `api_base_url = "${gw}"\nlocale = "zh-CN"\n`);
  const root = join(home, 'install');
  mkdirSync(join(root, 'versions', '1.2.20'), { recursive: true });
  copyFileSync(BINARY, join(root, 'versions', '1.2.20', 'velmdoc'));
  symlinkSync('versions/1.2.20', join(root, 'current'));
  const files = join(home, 'files');
  mkdirSync(files);
  const bytes = writeArchive(join(files, ARTIFACT));
  const digest = createHash('sha256').update(bytes).digest();
  await admin(gw, 'control', {
    filesDir: files,
    faults: {},
    fileFaults: {},
    updateManifest: {
      version: '1.3.0',
      notes: '修复了若干问题。\n新增更新页面。',
      artifacts: [{
        url: `${gw}/files/${ARTIFACT}`,
        size: bytes.length,
        digestAlgo: 'sha256',
        digest: digest.toString('base64'),
        signatureAlgo: 'ed25519',
        signature: sign(null, digest, keys.privateKey).toString('base64'),
      }],
    },
  });
  return { home, root, size: bytes.length };
}

// The updater page of a serve process started from the install's current version.
async function openUpdater(browser, env, keys) {
  const serve = startServe(env.home, { VELMDOC_TEST_UPDATE_PUBLIC_KEY: keys.publicKey }, join(env.root, 'current', 'velmdoc'));
  const url = await withTimeout(serve.url, 60_000, 'serve URL');
  const page = await browser.newPage({ viewport: { width: 560, height: 460 } });
  // The launch address only sets the session cookie; the app's own page is not needed.
  await page.goto(url, { waitUntil: 'commit' });
  await page.goto(new URL('/updater.html', url).href);
  return { serve, page };
}

function versionOf(exe) {
  return execFileSync(exe, ['--version']).toString().trim();
}

// Nothing of an unfinished install is left, and the old version is the current one.
function assertUntouched(root) {
  for (const dir of [root, join(root, 'versions')]) {
    assert.deepEqual(readdirSync(dir).filter((n) => n.startsWith('.')), [], `leftovers in ${dir}`);
  }
  assert.deepEqual(readdirSync(join(root, 'versions')), ['1.2.20']);
  assert.equal(readlinkSync(join(root, 'current')), 'versions/1.2.20');
  assert.equal(versionOf(join(root, 'current', 'velmdoc')), 'Velmdoc 1.2.20');
}

const skip = (!BINARY || !FAKE_GATEWAY) && 'VELMDOC_BINARY or VELMDOC_FAKE_GATEWAY not set';

// Runs `body` against the updater page of a fresh install whose artifact stalls after
// `stallAfter(size)` bytes until the gateway is released.
async function withUpdaterPage(stallAfter, body) {
  const gateway = startGateway();
  const browser = await launchBrowser();
  let serve;
  let env;
  try {
    const gw = await withTimeout(gateway.url, 30_000, 'fake gateway');
    const keys = keyPair();
    env = await setUp(gw, keys);
    const stallAt = stallAfter(env.size);
    await admin(gw, 'control', { fileFaults: { [`/files/${ARTIFACT}`]: { stallAfter: stallAt } } });
    const opened = await openUpdater(browser, env, keys);
    serve = opened.serve;
    await body({ gw, env, page: opened.page, stallAt });
  } finally {
    if (serve) await stopServe(serve);
    await browser.close();
    gateway.child.kill();
    // The home holds a copy of the executable.
    if (env) rmSync(env.home, { recursive: true, force: true });
  }
}

test('updater page checks, offers, downloads with progress and installs a signed update', { skip, timeout: 300_000 }, () =>
  // The download stops at 40 % until the test lets it go on.
  withUpdaterPage((size) => Math.floor(size * 0.4), async ({ gw, env, page, stallAt }) => {
    await page.getByRole('heading', { name: '发现新版本' }).waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('#version').textContent(), '版本 1.3.0');
    assert.match(await page.locator('#notes').textContent(), /修复了若干问题/);
    await shot(page, 'updater-available');

    await page.getByRole('button', { name: '安装更新' }).click();
    await page.getByRole('heading', { name: '正在下载更新…' }).waitFor({ timeout: 60_000 });
    const percent = `${Math.round((stallAt / env.size) * 100)}%`;
    await page.locator('#percent', { hasText: percent }).waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('#bar').getAttribute('aria-valuenow'), percent.slice(0, -1));
    assert.match(await page.locator('#rate').textContent(), /^[\d.]+ (B|KB|MB|GB)\/s$/);
    assert.ok(await page.getByRole('button', { name: '取消' }).isEnabled());
    await shot(page, 'updater-progress');

    await admin(gw, 'release');
    await page.getByRole('heading', { name: '更新已就绪' }).waitFor({ timeout: 120_000 });
    assert.ok(await page.getByRole('button', { name: '立即重启' }).isVisible());
    await shot(page, 'updater-ready');
    assert.equal(readlinkSync(join(env.root, 'current')), 'versions/1.3.0');
    assert.equal(versionOf(join(env.root, 'current', 'velmdoc')), 'Velmdoc 1.3.0');
    // The running version is still there to go back to.
    assert.equal(versionOf(join(env.root, 'versions', '1.2.20', 'velmdoc')), 'Velmdoc 1.2.20');
  }));

test('updater page cancels a stalled download, keeps the old version and words a failure for people', { skip, timeout: 300_000 }, () =>
  withUpdaterPage(() => 4096, async ({ gw, env, page }) => {
    await page.getByRole('button', { name: '安装更新' }).click({ timeout: 60_000 });
    await page.locator('#percent', { hasText: '%' }).waitFor({ timeout: 60_000 });
    await page.getByRole('button', { name: '取消' }).click();
    await page.getByRole('heading', { name: '已取消更新' }).waitFor({ timeout: 60_000 });
    assert.equal(await page.locator('#desc').textContent(), 'Velmdoc 将继续使用当前版本。');
    await shot(page, 'updater-cancelled');
    assertUntouched(env.root);

    // The server now fails the check: the page names the failure, not the updater's text.
    await admin(gw, 'release');
    await admin(gw, 'control', { faults: { [MANIFEST_PATH]: { status: 502, body: 'bad gateway' } } });
    await page.getByRole('button', { name: '重试' }).click();
    await page.getByRole('heading', { name: '更新失败' }).waitFor({ timeout: 60_000 });
    const desc = await page.locator('#desc').textContent();
    assert.equal(desc, '更新服务器返回了错误，请稍后再试。');
    assert.doesNotMatch(desc, /endpoint|HTTP/);
    await shot(page, 'updater-error');
    assertUntouched(env.root);
  }));
