/**
 * The real embedded bundle as `vorn-bridge` serves it, against the fake
 * BitNames node for the commands whose bodies exist (`node_status`,
 * `get_settings`) and with page-level stand-ins for the rest (the lock).
 * Skipped, with a line saying so, until the binaries have been built.
 */
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { ChildProcess } from 'node:child_process';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { BRIDGE, FAKE_NODE, startPrinting, stop } from './processes';
import { cspViolations, launch, recordCspViolations, watchPage, type Browser } from './support';

if (!BRIDGE) console.log('skip: vorn-bridge is not built (build/default, or set VORN_BRIDGE_BIN); bridge tests not run');
else if (!FAKE_NODE) console.log('skip: fake-bitnames-node is not built; the node online/offline test does not run');

describe.skipIf(!BRIDGE)('vorn-bridge', () => {
  const token = 'bridge-test-token-5f3a9c';
  let dir: string;
  let node: ChildProcess | undefined;
  let bridge: ChildProcess;
  let url: string;
  let browser: Browser;
  let page: Page;
  let problems: string[];
  let hasNodeStatus = false;

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vorn-bridge-e2e-'));
    if (FAKE_NODE) {
      const started = await startPrinting(FAKE_NODE, [], {});
      node = started.child;
      mkdirSync(join(dir, 'config'), { recursive: true });
      writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node: { url: started.url } }));
    }
    ({ child: bridge, url } = await startPrinting(BRIDGE!, ['--memory-keychain'], {
      VORN_DIR: dir,
      VORN_BRIDGE_TOKEN: token,
    }));
    const res = await fetch(`${url}invoke/node_status`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: '{}',
    });
    hasNodeStatus = !(await res.text()).includes('Command node_status not found');
    if (!hasNodeStatus) console.log('skip: vorn-bridge has no node_status; the node online/offline test does not run');
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await stop(bridge);
    await stop(node);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  async function open(options: { clock?: boolean } = {}): Promise<Page> {
    page = await browser.context.newPage();
    ({ problems } = watchPage(page));
    if (options.clock) await page.clock.install();
    await page.addInitScript(recordCspViolations);
    const res = await page.goto(`${url}?token=${token}`);
    expect(res?.headers()['content-security-policy']).toMatch(/default-src 'self'/);
    await page.locator('#app > *').first().waitFor();
    return page;
  }

  afterEach(async () => {
    expect(problems).toEqual([]);
    expect(await cspViolations(page)).toEqual([]);
    await page.close();
  });

  it('serves the bundle and moves between pages; a theme survives a reload', async () => {
    await open();
    const nav = page.getByRole('navigation', { name: 'Pages' });
    for (const label of ['Coins', 'Chat', 'Settings']) {
      await nav.getByRole('button', { name: label, exact: true }).click();
      await page.getByRole('heading', { level: 1, name: label }).waitFor();
    }
    await page.getByRole('radiogroup', { name: 'Theme' }).getByText('Dark', { exact: true }).click();
    await page.reload();
    await page.locator('#app > *').first().waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    await page.evaluate(() => localStorage.clear());
  });

  it.skipIf(!FAKE_NODE)('shows the node online, then offline once the node stops', async (ctx) => {
    if (!hasNodeStatus) ctx.skip();
    await open({ clock: true });
    const pill = page.locator('button[title="Node status"]');
    await pill.getByText(/^Online · [\d,]+ blocks$/).waitFor();
    await stop(node);
    await page.clock.runFor(5000);
    await pill.getByText('Node offline').waitFor();
  });

  it('shows the lock screen on "locked" and unlocks (lock commands stood in for)', async () => {
    await open();
    await page.route('**/invoke/unlock', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: '{"state":"unlocked","after_minutes":0}' }),
    );
    await page.evaluate(() => window.__vornEvent?.('locked', 'null'));
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
    await page.locator('#unlock-passphrase').fill('anything');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
  });
});
