// Shared by the end-to-end tests: starting `velmdoc --serve`, the browser, waiting on conditions
// and keeping screenshots.
import { spawn } from 'node:child_process';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const BINARY = process.env.VELMDOC_BINARY;

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts the serve process with HOME at `home` and resolves `url` with the address it prints.
export function startServe(home, extraEnv = {}) {
  const env = { ...process.env, HOME: home, ...extraEnv };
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
