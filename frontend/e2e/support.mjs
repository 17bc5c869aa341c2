// Shared by the end-to-end tests: starting `velmdoc --serve`, the browser, waiting on conditions
// and keeping screenshots.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

export const BINARY = process.env.VELMDOC_BINARY;
export const FAKE_GATEWAY = process.env.VELMDOC_FAKE_GATEWAY;
export const FAKE_MODEL_SERVICE = process.env.VELMDOC_FAKE_MODEL_SERVICE;

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// A copy of the executable alone in a folder of `home`: neither the built-in engine nor the
// built-in agent service beside the build's copy is found from there.
export function binaryAlone(home) {
  const binary = join(home, 'bin', 'velmdoc');
  mkdirSync(join(home, 'bin'), { recursive: true });
  copyFileSync(BINARY, binary);
  chmodSync(binary, 0o755);
  return binary;
}

// Starts the serve process with HOME at `home` and resolves `url` with the address it prints.
// `binary`: another copy of the executable (one without the built-in engine beside it).
export function startServe(home, extraEnv = {}, binary = BINARY) {
  const env = { ...process.env, HOME: home, ...extraEnv };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.USERPROFILE;
  const child = spawn(binary, ['--serve'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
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

// Ends a serve process that is still running: politely, then for good.
export async function stopServe(serve) {
  if (serve.child.exitCode !== null || serve.child.signalCode !== null) return;
  serve.child.kill('SIGTERM');
  try {
    await withTimeout(serve.exited, 30_000, 'serve process exit');
  } catch {
    serve.child.kill('SIGKILL');
    await serve.exited;
  }
}

export function launchBrowser() {
  // Playwright gives the browser a fresh temporary profile.
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

export function withTimeout(promise, ms, what) {
  let timer;
  const expiry = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms);
  });
  return Promise.race([promise, expiry]).finally(() => clearTimeout(timer));
}

// Polls `check` until it returns a truthy value (which is returned); fails with `what` and the
// last value seen once `ms` have passed.
export async function until(check, what, ms = 60_000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${describe(last)})`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

function describe(value) {
  if (value instanceof Error) return value.message;
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

// With VELMDOC_E2E_SHOTS set, keeps screenshots there for a person to look at.
export async function shot(page, name) {
  const dir = process.env.VELMDOC_E2E_SHOTS;
  if (dir) await page.screenshot({ path: join(dir, `${name}.png`) });
}

// A one-page PDF with a correct cross-reference table.
export function smallPDF(label) {
  return pagesPDF([label]);
}

// A PDF with one page per label, each showing its label, with a correct cross-reference table.
export function pagesPDF(labels) {
  const font = 3 + 2 * labels.length;
  const kids = labels.map((_, i) => `${3 + 2 * i} 0 R`).join(' ');
  const objects = ['<< /Type /Catalog /Pages 2 0 R >>', `<< /Type /Pages /Kids [${kids}] /Count ${labels.length} >>`];
  labels.forEach((label, i) => {
    const text = `BT /F1 18 Tf 72 720 Td (${label}) Tj ET`;
    objects.push(`<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents ${4 + 2 * i} 0 R /Resources << /Font << /F1 ${font} 0 R >> >> >>`);
    objects.push(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`);
  });
  objects.push('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>');
  let pdf = '%PDF-1.4\n';
  const offsets = objects.map((body, i) => {
    const at = pdf.length;
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = pdf.length;
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const off of offsets) pdf += `${String(off).padStart(10, '0')} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return pdf;
}

// Opens the app at `url` and goes on without signing in (the user's own model services).
export async function enterLocalMode(page, url) {
  await page.goto(url);
  const localMode = page.getByRole('button', { name: '不登录，使用自己的模型服务' });
  await localMode.waitFor({ timeout: 30_000 });
  await localMode.click();
  await page.getByText('新建对话').first().waitFor({ timeout: 30_000 });
}

// Waits until the PDF translator answers its bridge methods (it starts once the engine does).
export function waitForTranslator(page) {
  return until(
    () =>
      page.evaluate(async () => {
        const r = await fetch('/bridge/call', {
          method: 'POST',
          credentials: 'same-origin',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ method: 'PDFTranslatorListJobs', args: [] }),
        });
        return r.ok && (await r.json()).error === undefined;
      }),
    'translator started',
    120_000,
  );
}

// Answers the native file picker from the test: set `picker.next` to the paths to pick; it is
// reset to null once the picker was asked.
export async function answerFilePicker(page) {
  const picker = { next: null };
  await page.route('**/bridge/call', async (route) => {
    if (route.request().postDataJSON()?.method !== 'OpenPDFFilesDialog') return route.continue();
    const result = picker.next;
    picker.next = null;
    await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ result }) });
  });
  return picker;
}

// Starts a fake server that prints "<name>: listening on URL" first; resolves `url` with it.
function startFake(program, args, name) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = new Promise((resolveUrl, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.on('line', (line) => {
      const m = new RegExp(`^${name}: listening on (\\S+)$`).exec(line);
      if (m) resolveUrl(m[1]);
    });
    child.on('exit', () => reject(new Error(`${name} exited before listening`)));
  });
  return { child, url };
}

// Starts the fake gateway on a free port and resolves with its address.
export function startGateway() {
  return startFake(FAKE_GATEWAY, ['--port', '0'], 'fake_gateway');
}

// Starts a fake custom model service ("openai" or "anthropic" style) on a free port.
export function startModelService(style) {
  return startFake(FAKE_MODEL_SERVICE, ['--style', style, '--port', '0'], 'fake_model_service');
}

// POST /__admin/<path> on the fake gateway; the answer as JSON.
export async function admin(base, path, body = {}) {
  const r = await fetch(`${base}/__admin/${path}`, { method: 'POST', body: JSON.stringify(body) });
  assert.equal(r.status, 200, `admin ${path}`);
  return r.json();
}


// Calls a bound method from the page, as the page would; answers {result} or {error}.
export async function bridgeCall(page, method, args = []) {
  return page.evaluate(
    async ({ method, args }) => {
      const r = await fetch('/bridge/call', {
        method: 'POST',
        credentials: 'same-origin',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ method, args }),
      });
      return r.json();
    },
    { method, args },
  );
}

// A profile in `home` whose agent runtime is the fake service (offered by a local runtime folder,
// returned for VELMDOC_AGENT_RUNTIME_SOURCE) with a custom model endpoint, so no gateway is needed.
export function fakeAgentProfile(home, fakeAgent, models) {
  const dataDir = join(home, '.velmdoc');
  mkdirSync(dataDir, { recursive: true });
  const source = join(home, 'runtime-source');
  mkdirSync(source);
  for (const name of ['qorv', 'claude']) copyFileSync(resolve(fakeAgent), join(source, name));
  writeFileSync(join(source, 'VERSION'), '1.0.0\n');
  writeFileSync(join(dataDir, 'config.toml'), [
    'agent_custom = true',
    'agent_base_url = "http://127.0.0.1:9/anthropic"',
    'agent_api_key = "sk-e2e-agent"',
    `agent_models = [${models.map((m) => `"${m}"`).join(', ')}]`,
    `agent_model = "${models[0]}"`,
    '',
  ].join('\n'));
  return { dataDir, source };
}

// A page of the serve-mode app at `serve`, past sign-in in local mode (no account).
export async function localModePage(browser, serve) {
  const url = await withTimeout(serve.url, 60_000, 'serve URL');
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await enterLocalMode(page, url);
  return page;
}
