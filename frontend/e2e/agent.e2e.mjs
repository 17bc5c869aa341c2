// End-to-end: the account menu follows the built-in agent from "not installed" through an
// install (with progress) to a running service, against `velmdoc --serve`. The runtime is the
// fake agent service, offered by a local runtime folder (VELMDOC_AGENT_RUNTIME_SOURCE), and the
// agent uses a custom model endpoint, so no gateway is needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { BINARY, binaryAlone, fakeAgentProfile, launchBrowser, localModePage, shot, startServe, stopServe } from './support.mjs';

const FAKE_AGENT = process.env.VELMDOC_FAKE_AGENT;

test('account menu shows the agent installing and then running', {
  skip: (!BINARY || !FAKE_AGENT) && 'VELMDOC_BINARY or VELMDOC_FAKE_AGENT not set',
  timeout: 300_000,
}, async () => {
  const home = mkdtempSync(join(tmpdir(), 'velmdoc-agent-e2e-'));
  const { dataDir, source } = fakeAgentProfile(home, FAKE_AGENT, ['velm-e2e', 'velm-e2e-mini']);

  // A copy of the executable without the built-in service beside it, so that the account menu
  // starts from "not installed".
  const serve = startServe(home, { VELMDOC_AGENT_RUNTIME_SOURCE: source }, binaryAlone(home));
  const browser = await launchBrowser();
  try {
    const page = await localModePage(browser, serve);

    await page.locator('.account-button').click();
    const state = page.locator('[data-agent-state]');
    await page.locator('[data-agent-state="notInstalled"]').waitFor({ timeout: 30_000 });
    assert.equal(await state.textContent(), '未安装');
    await shot(page, 'agent-not-installed');

    // Progress events arrive while the install runs; the label carries the percentage.
    const labels = [];
    await page.exposeFunction('recordAgentLabel', (text) => labels.push(text));
    await page.evaluate(() => {
      const el = document.querySelector('[data-agent-state]');
      new MutationObserver(() => window.recordAgentLabel(el.textContent)).observe(el, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await page.locator('.agent-action').click();
    await page.locator('[data-agent-state="installing"]').waitFor({ timeout: 30_000 });
    await shot(page, 'agent-installing');
    await page.locator('[data-agent-state="running"]').waitFor({ timeout: 60_000 });
    assert.equal(await state.textContent(), '运行中');
    await shot(page, 'agent-running');
    assert.ok(labels.some((l) => /^安装中 \d+%$/.test(l)), `install progress shown: ${labels.join(' | ')}`);
    assert.ok(labels.includes('安装中 100%'), `install reached 100%: ${labels.join(' | ')}`);

    // The service the menu calls running is the one the discovery file names, and it answers.
    const discovery = JSON.parse(readFileSync(join(dataDir, 'ai/agent/agent-connection.json'), 'utf8'));
    const answer = await fetch(`${discovery.baseUrl}/v1/research/state`, {
      headers: { Authorization: `Bearer ${discovery.token}` },
    });
    assert.equal(answer.status, 200);
    await stopServe(serve);
    assert.ok(!existsSync(join(dataDir, 'ai/agent/agent-connection.json')), 'stopped service leaves no discovery file');
  } finally {
    await browser.close();
    await stopServe(serve);
    rmSync(home, { recursive: true, force: true });
  }
});
