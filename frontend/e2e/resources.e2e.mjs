// End-to-end: with no engine component installed, the PDF pane offers to install the
// translation components; the install shows its progress, and after a restart the installed
// engine (the stand-in, packed into the archive the fake gateway serves) completes a job.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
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
  binaryAlone,
  startServe,
  stopServe,
  until,
  waitForTranslator,
  withTimeout,
} from './support.mjs';

const FAKE_ENGINE = process.env.VELMDOC_FAKE_ENGINE;

// A component archive: one top folder `id` holding `files` ({path: [source file, mode]}).
function buildArchive(path, id, files) {
  const script = `
import sys, zipfile, json
path, id, files = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
    for rel, (src, mode) in files.items():
        info = zipfile.ZipInfo(f"{id}/{rel}")
        info.external_attr = (0o100000 | mode) << 16
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, open(src, "rb").read())
`;
  execFileSync('python3', ['-c', script, path, id, JSON.stringify(files)]);
  const bytes = readFileSync(path);
  return { size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

test('PDF pane installs the translation components, then a job completes with them', {
  skip: (!BINARY || !FAKE_ENGINE || !FAKE_GATEWAY) && 'VELMDOC_BINARY, VELMDOC_FAKE_ENGINE or VELMDOC_FAKE_GATEWAY not set',
  timeout: 600_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-resources-e2e-'));
  const dataDir = join(home, '.velmdoc');
  const files = join(home, 'files');
  mkdirSync(dataDir, { recursive: true });
  mkdirSync(files);
  const sidecar = join(home, 'translate-server');
  writeFileSync(sidecar, '#!/bin/sh\nexit 0\n');
  const engine = buildArchive(join(files, 'engine.zip'), 'pdfmathtranslate-next', {
    'bin/pdfmathtranslate-next': [resolve(FAKE_ENGINE), 0o755],
  });
  const translate = buildArchive(join(files, 'translate.zip'), 'translate', { 'bin/translate-server': [sidecar, 0o755] });
  const paper = join(home, 'paper.pdf');
  writeFileSync(paper, smallPDF('Paper'));
  const controlFile = join(home, 'engine-control.json');
  writeFileSync(controlFile, JSON.stringify({ progress: [{ stage: 'translating', percent: 50, detail: '正在翻译正文' }] }));

  // A copy of the executable alone in its folder: the built-in engine beside the build's copy
  // would be found, and with an engine found nothing is offered.
  const binary = binaryAlone(home);

  const gateway = startGateway();
  const gw = await withTimeout(gateway.url, 30_000, 'fake gateway');
  writeFileSync(
    join(dataDir, 'config.toml'),
    `api_base_url = "${gw}"
translation_custom = true
translation_base_url = "http://127.0.0.1:9/v1"
translation_api_key = "sk-e2e-0123456789"
translation_model = "e2e-model"
`,
  );
  // Nothing to install at start-up: the manifest lists no component yet.
  await admin(gw, 'control', { filesDir: files });
  const env = { VELMDOC_FAKE_ENGINE_CONTROL: controlFile };
  let serve = startServe(home, env, binary);
  const browser = await launchBrowser();
  try {
    let page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    await page.goto(await withTimeout(serve.url, 60_000, 'serve URL'));
    await page.getByRole('button', { name: '不登录，使用自己的模型服务' }).click();
    await waitForTranslator(page);
    await page.getByRole('button', { name: 'PDF 学术翻译' }).click();
    const offer = page.locator('.resource-offer');
    await offer.getByText('翻译组件未安装').waitFor({ timeout: 60_000 });
    await shot(page, 'resources-offer');

    // The install: the engine's download holds after 64 KiB so that its progress shows.
    const resource = (slot, id, name, archive, entry) => ({
      slot, id, version: '1.0.0', size: archive.size, sha256: archive.sha256,
      downloadUrl: `${gw}/files/${name}`, entryRelPath: entry,
    });
    await admin(gw, 'control', {
      resourceManifests: {
        runtime: {
          schemaVersion: 3,
          profile: 'runtime',
          resources: [
            resource('r-4e', 'translate', 'translate.zip', translate, 'bin/translate-server'),
            resource('r-6g', 'pdfmathtranslate-next', 'engine.zip', engine, 'bin/pdfmathtranslate-next'),
          ],
        },
      },
      fileFaults: { '/files/engine.zip': { stallAfter: 65536 } },
    });
    await offer.getByRole('button', { name: '安装翻译组件' }).click();
    await offer.getByText(/翻译组件下载中 \d+%/).waitFor({ timeout: 60_000 });
    assert.ok((await offer.locator('progress').getAttribute('value')) !== null);
    await shot(page, 'resources-progress');
    await admin(gw, 'release');
    await offer.waitFor({ state: 'detached', timeout: 120_000 });
    await until(async () => (await page.locator('.chip-detail').allTextContents()).includes('已就绪'), 'top bar shows ready');
    const index = JSON.parse(readFileSync(join(dataDir, 'resources', 'manifest.index.json'), 'utf8'));
    assert.deepEqual(index.resources.map((r) => r.slot), ['r-4e', 'r-6g']);

    // The next start finds the installed engine; a job runs through it.
    await stopServe(serve);
    serve = startServe(home, env, binary);
    page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
    const picker = await answerFilePicker(page);
    await page.goto(await withTimeout(serve.url, 60_000, 'serve URL'));
    await page.getByRole('button', { name: '不登录，使用自己的模型服务' }).click();
    await waitForTranslator(page);
    await page.getByRole('button', { name: 'PDF 学术翻译' }).click();
    assert.equal(await page.locator('.resource-offer').count(), 0);
    picker.next = [paper];
    await page.getByRole('button', { name: '翻译 PDF' }).click();
    const jobsDir = join(dataDir, 'jobs');
    const job = await until(() => {
      if (!existsSync(jobsDir)) return null;
      for (const id of readdirSync(jobsDir)) {
        const path = join(jobsDir, id, 'job.json');
        if (!existsSync(path)) continue;
        const stored = JSON.parse(readFileSync(path, 'utf8'));
        if (stored.status === 'completed') return stored;
      }
      return null;
    }, 'job completed', 120_000);
    assert.equal(job.sourcePath, paper);
    await page.getByRole('article', { name: 'paper.pdf', exact: true }).locator('.pdf-status', { hasText: '成功' }).waitFor({ timeout: 30_000 });
    await shot(page, 'resources-job-done');
  } finally {
    await browser.close();
    await stopServe(serve);
    gateway.child.kill('SIGTERM');
    rmSync(home, { recursive: true, force: true });
  }
});
