/**
 * The real embedded bundle as `vorn-bridge` serves it, with the fake BitNames
 * node running for real behind it: the node status, the settings, the lock
 * and the unlock are the back end's own bodies. Only the "locked" event is
 * pushed into the page by hand, standing in for the idle lock, which takes
 * minutes to fire. Skipped, with a line saying so, until the programs have
 * been built.
 */
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { ChildProcess } from 'node:child_process';
import type { Page, Response } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ALL_PAGES } from '../../src/lib/pages';
import { BRIDGE, FAKE_NODE, startBridge, startPrinting, stop, stopAndRemove } from './processes';
import { contrastProblems, CSP, expectClean, launch, ONLINE, pageHeading, screenshot, watchedPage, type Browser } from './support';

/** The commands behind what these tests look at; each must have its real body. */
const COMMANDS = ['node_status', 'get_settings', 'my_identities', 'lock_status', 'lock_set', 'lock_now', 'unlock', 'lock_remove', 'lock_touch'];

/** A hub address that nothing answers on: the checklist only needs one to be set. */
const HUB = 'http://127.0.0.1:9/';

if (!BRIDGE || !FAKE_NODE) {
  console.log(
    `skip: ${!BRIDGE ? 'vorn-bridge' : 'fake-bitnames-node'} is not built (build/default, or set ` +
      `${!BRIDGE ? 'VORN_BRIDGE_BIN' : 'VORN_FAKE_NODE_BIN'}); the shell's bridge tests do not run`,
  );
}

describe.skipIf(!BRIDGE || !FAKE_NODE)('the shell on vorn-bridge', () => {
  const token = 'bridge-test-token-5f3a9c';
  let dir: string;
  let node: ChildProcess | undefined;
  let nodeUrl: string;
  let bridge: ChildProcess | undefined;
  let url: string;
  let browser: Browser;
  let page: Page | null = null;
  let problems: string[];
  /** The command answers the open page has had, oldest first. */
  let answers: Response[] = [];

  /** A command called from the test itself, as the bridge's bearer. */
  async function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<{ status: number; body: unknown }> {
    const res = await fetch(`${url}invoke/${cmd}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    return { status: res.status, body: text === '' ? null : JSON.parse(text) };
  }

  async function rpc(method: string): Promise<unknown> {
    const res = await fetch(nodeUrl, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params: [] }),
    });
    const body = (await res.json()) as { result?: unknown; error?: { message: string } };
    if (body.error) throw new Error(`${method}: ${body.error.message}`);
    return body.result;
  }

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vorn-bridge-e2e-'));
    const started = await startPrinting(FAKE_NODE!, [], {});
    node = started.child;
    nodeUrl = started.url;
    // A chain of a few blocks, so that the count shown is the node's and not a default.
    for (let i = 0; i < 3; i++) await rpc('mine');
    ({ child: bridge, url } = await startBridge(dir, token, {
      node: { url: nodeUrl },
      chat: { hubs: [HUB], use_mailbox: true },
    }));
    // Each is asked once with no arguments: harmless on a fresh, unlocked
    // state (those that need one are refused before their body runs).
    const missing: string[] = [];
    for (const cmd of COMMANDS) {
      const { body } = await invoke(cmd);
      if (body === `Command ${cmd} not found`) missing.push(cmd);
    }
    // These bodies are built: a bridge without one of them is broken, not early.
    expect(missing, 'commands vorn-bridge does not know').toEqual([]);
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await stopAndRemove(dir, bridge, node);
  });

  afterEach(async () => {
    if (!page) return;
    const shown = page;
    page = null;
    await expectClean(shown, problems);
    await shown.close();
  });

  /** Opens the bundle through the token address, as a browser user would. */
  async function open(options: { clock?: boolean } = {}): Promise<Page> {
    const opened = await watchedPage(browser, options);
    const p = (page = opened.page);
    problems = opened.problems;
    answers = [];
    p.on('response', (r) => {
      if (new URL(r.url()).pathname.startsWith('/invoke/')) answers.push(r);
    });
    const res = await p.goto(`${url}?token=${token}`);
    expect(new URL(p.url()).search).toBe('');
    expect(res?.headers()['content-security-policy']).toBe(CSP);
    await p.locator('#app > *').first().waitFor();
    return p;
  }

  const answerOf = (p: Page, cmd: string): Promise<Response> =>
    p.waitForResponse((r) => new URL(r.url()).pathname === `/invoke/${cmd}`);
  /** The first answer to `cmd` on the open page, once there is one. */
  async function answered(cmd: string): Promise<Response> {
    const first = () => answers.find((r) => new URL(r.url()).pathname === `/invoke/${cmd}`);
    await expect.poll(() => first() !== undefined).toBe(true);
    return first()!;
  }
  const nav = (p: Page) => p.getByRole('navigation', { name: 'Pages' });
  const pill = (p: Page) => p.locator('button[title="Node status"]');

  it('serves the embedded bundle under its policy and moves between every page', async () => {
    const p = await open();
    const scripts = await p.locator('script').evaluateAll((els) => els.map((el) => (el as HTMLScriptElement).src));
    expect(scripts).toEqual([expect.stringMatching(new RegExp(`^${url}assets/[^/]+\\.js$`))]);
    const styles = await p.locator('link[rel="stylesheet"]').evaluateAll((els) => els.map((el) => (el as HTMLLinkElement).href));
    expect(styles).toEqual([expect.stringMatching(new RegExp(`^${url}assets/[^/]+\\.css$`))]);
    await expect(nav(p).locator('[aria-current="page"]').textContent()).resolves.toContain('Messaging');
    for (const entry of ALL_PAGES) {
      const item = nav(p).getByRole('button', { name: entry.label, exact: true });
      await item.click();
      await p.getByRole('heading', { level: 1, name: pageHeading(entry), exact: true }).waitFor();
      expect(await item.getAttribute('aria-current')).toBe('page');
      expect(await nav(p).locator('[aria-current="page"]').count()).toBe(1);
    }
  });

  it('gives every text on every page the contrast AA asks for, in light and in dark', async () => {
    const p = await open();
    await pill(p).getByText(ONLINE).waitFor();
    const problems: string[] = [];
    for (const scheme of ['light', 'dark'] as const) {
      await p.emulateMedia({ colorScheme: scheme });
      for (const entry of ALL_PAGES) {
        await nav(p).getByRole('button', { name: entry.label, exact: true }).click();
        await p.getByRole('heading', { level: 1, name: pageHeading(entry), exact: true }).waitFor();
        // What each page loads first has come in.
        await p.waitForLoadState('networkidle');
        problems.push(...(await contrastProblems(p)).map((problem) => `${scheme} ${entry.id}: ${problem}`));
      }
    }
    await p.emulateMedia({ colorScheme: 'light' });
    expect(problems).toEqual([]);
  });

  it('says in Chat and under Settings → Lock that nothing is kept past the session without a keychain', async () => {
    const other = await startBridge(join(dir, 'no-keychain'), token, { node: { url: nodeUrl } }, { keychain: 'none' });
    try {
      const opened = await watchedPage(browser);
      page = opened.page;
      problems = opened.problems;
      const p = page;
      await p.goto(`${other.url}?token=${token}`);
      await pill(p).getByText(ONLINE).waitFor();
      await nav(p).getByRole('button', { name: 'Chat', exact: true }).click();
      await p.getByText('No system keychain is available, so conversations are kept only until Vorn quits.', { exact: true }).waitFor();
      await nav(p).getByRole('button', { name: 'Settings', exact: true }).click();
      const lock = p.getByRole('region', { name: 'Lock', exact: true });
      await lock.getByText('No system keychain is available, so contacts and conversations are kept only until Vorn quits.', { exact: true }).waitFor();
      expect(await lock.getByText('OS keychain', { exact: false }).count()).toBe(0);
      // Closed before its bridge stops, which would cut its event stream.
      await expectClean(p, problems);
      await p.close();
      page = null;
    } finally {
      await stop(other.child);
    }
  });

  it("shows the node online with the node's block count and reads the settings", async () => {
    const blocks = Number(await rpc('getblockcount'));
    expect(blocks).toBe(3);
    const shown = await open();
    await pill(shown).getByText(`Online · ${blocks.toLocaleString('en-US')} blocks`, { exact: true }).waitFor();
    // The checklist asks for the settings once the node is online.
    const answer = await answered('get_settings');
    expect(answer.status()).toBe(200);
    const view = (await answer.json()) as { node: { url: string }; chat: { hubs: string[] } };
    expect(view.node.url).toBe(nodeUrl);
    expect(view.chat.hubs).toEqual([HUB]);

    // The checklist took both: the node step and the hub step are done.
    const banner = shown.getByRole('region', { name: /Getting started/ });
    const done = banner.locator('li.done');
    await done.filter({ hasText: 'Add a hub (optional)' }).waitFor();
    expect(await done.filter({ hasText: 'Connect to a BitNames node' }).count()).toBe(1);
    expect(await banner.getByRole('button', { name: 'Register' }).count()).toBe(1);
  });

  it('keeps a chosen theme across a reload; light and dark screenshots', async () => {
    const p = await open();
    await pill(p).getByText(/^Online · [\d,]+ blocks$/).waitFor();
    console.log(`screenshot: ${await screenshot(p, 'bridge-shell-light')}`);
    await nav(p).getByRole('button', { name: 'Settings', exact: true }).click();
    await p.getByRole('radiogroup', { name: 'Theme' }).getByText('Dark', { exact: true }).click();
    expect(await p.evaluate(() => localStorage.getItem('vorn.theme'))).toBe('dark');
    await p.reload();
    await pill(p).getByText(/^Online · [\d,]+ blocks$/).waitFor();
    expect(await p.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect(await p.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe('rgb(15, 17, 23)');
    console.log(`screenshot: ${await screenshot(p, 'bridge-shell-dark')}`);
    await p.evaluate(() => localStorage.removeItem('vorn.theme'));
  });

  it('shows the lock screen on "locked" and unlocks with the real passphrase check', async () => {
    const passphrase = 'plum orchard at dusk';
    // The vault opens shortly after start; until then there is nothing to lock.
    await expect
      .poll(async () => (await invoke('lock_set', { passphrase })).status, { timeout: 30_000 })
      .toBe(200);
    try {
      const p = await open();
      await nav(p).getByRole('button', { name: 'Contacts', exact: true }).click();
      await p.getByRole('heading', { level: 1, name: 'Contacts' }).waitFor();

      // The back end locks; the event that its idle lock would send is pushed in.
      expect(await invoke('lock_now')).toMatchObject({ status: 200, body: { state: 'locked' } });
      const touches: string[] = [];
      p.on('request', (r) => {
        if (new URL(r.url()).pathname === '/invoke/lock_touch') touches.push(r.url());
      });
      await p.evaluate(() => window.__vornEvent?.('locked', 'null'));
      await p.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
      expect(await nav(p).count()).toBe(0);

      const field = p.locator('#unlock-passphrase');
      const unlock = p.getByRole('button', { name: 'Unlock' });
      await field.fill('not the passphrase');
      const refused = answerOf(p, 'unlock');
      await unlock.click();
      const refusal = await refused;
      expect(refusal.status()).toBeGreaterThanOrEqual(400);
      const { message } = (await refusal.json()) as { message: string };
      await p.getByRole('alert').getByText(message, { exact: true }).waitFor();
      expect(touches).toEqual([]);

      await field.fill(passphrase);
      await unlock.click();
      await p.getByRole('heading', { level: 1, name: 'Contacts' }).waitFor();
      expect((await invoke('lock_status')).body).toMatchObject({ state: 'unlocked' });

      // Locked while the page was away: it opens on the lock screen.
      expect(await invoke('lock_now')).toMatchObject({ status: 200 });
      await p.reload();
      await p.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
      await p.locator('#unlock-passphrase').fill(passphrase);
      await p.getByRole('button', { name: 'Unlock' }).click();
      await nav(p).waitFor();
    } finally {
      await invoke('unlock', { passphrase });
      await invoke('lock_remove', { passphrase });
    }
  });

  // Last: it stops the node.
  it('shows the node offline once the node stops', async () => {
    const p = await open({ clock: true });
    await pill(p).getByText(/^Online · [\d,]+ blocks$/).waitFor();
    await stop(node);
    // Each tick of the page's poller asks again; a check that was already on
    // its way may still have found the node up.
    await expect
      .poll(
        async () => {
          await p.clock.runFor(5000);
          return pill(p).textContent();
        },
        { timeout: 30_000 },
      )
      .toContain('Node offline');
    const status = (await invoke('node_status')).body as { reachable: boolean; error: { kind: string } | null };
    expect(status.reachable).toBe(false);
  });
});
