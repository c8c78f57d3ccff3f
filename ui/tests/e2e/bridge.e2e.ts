/**
 * The real embedded bundle as `vorn-bridge` serves it, against the fake
 * BitNames node for the commands whose bodies exist (`node_status`,
 * `get_settings`) and with page-level stand-ins for the rest (the lock).
 * Skipped, with a line saying so, until the binaries have been built.
 */
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { cspViolations, launch, recordCspViolations, REPO_DIR, watchPage, type Browser } from './support';

function findBinary(envName: string, file: string): string | null {
  const given = process.env[envName];
  if (given) return statSync(given, { throwIfNoEntry: false })?.isFile() ? given : null;
  const search = (dir: string, depth: number): string | null => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isFile() && entry.name === file) return path;
      if (entry.isDirectory() && depth > 0 && !entry.name.startsWith('.') && entry.name !== 'CMakeFiles') {
        const found = search(path, depth - 1);
        if (found) return found;
      }
    }
    return null;
  };
  const build = join(REPO_DIR, 'build', 'default');
  return statSync(build, { throwIfNoEntry: false })?.isDirectory() ? search(build, 4) : null;
}

const BRIDGE = findBinary('VORN_BRIDGE_BIN', 'vorn-bridge');
const FAKE_NODE = findBinary('VORN_FAKE_NODE_BIN', 'fake-bitnames-node');
if (!BRIDGE) console.log('skip: vorn-bridge is not built (build/default, or set VORN_BRIDGE_BIN); bridge tests not run');
else if (!FAKE_NODE) console.log('skip: fake-bitnames-node is not built; the node online/offline test does not run');

/** Starts a program and waits for the first http://127.0.0.1:… address it prints. */
async function startPrinting(bin: string, args: string[], env: NodeJS.ProcessEnv): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! });
  const url = await new Promise<string>((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${bin} exited (${code}) before printing its address`)));
    lines.on('line', (line) => {
      const m = /http:\/\/127\.0\.0\.1:\d+\/?/.exec(line);
      if (m) resolve(m[0].endsWith('/') ? m[0] : `${m[0]}/`);
    });
  });
  return { child, url };
}

function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    child.once('exit', () => ok());
    child.kill('SIGTERM');
  });
}

describe.skipIf(!BRIDGE)('vorn-bridge', () => {
  const token = 'bridge-test-token-5f3a9c';
  let dir: string;
  let node: ChildProcess | undefined;
  let bridge: ChildProcess;
  let url: string;
  let browser: Browser;
  let page: Page;
  let problems: string[];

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

  it.skipIf(!FAKE_NODE)('shows the node online, then offline once the node stops', async () => {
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
