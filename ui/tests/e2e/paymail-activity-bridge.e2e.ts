/**
 * The My PayMail and Activity pages against the real `vorn-bridge`, on one
 * chain of the fake BitNames node (blocks mined when the test says so) with
 * `vorn-hub` as both apps' hub and resolver. bob's wallet holds bob and
 * robert, carol's wallet carol; each runs in its own bridge. The tests run
 * in order on the one chain: what one does, the next one sees. The suite
 * skips, with a line saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  rpc,
  startAppIn,
  startHub,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, openApp, screenshot, useShownPage } from './support';

const missing = notBuilt('the PayMail and Activity bridge tests', 'bridge', 'node', 'hub');

describe.skipIf(missing)('My PayMail and Activity pages on vorn-bridge and vorn-hub', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let hub: ChildProcess | undefined;
  let bobNode: string;
  let carolNode: string;
  let bob: App;
  let carol: App;
  const apps: App[] = [];
  let browser: Browser;
  let page: Page;
  const shownPage = useShownPage();

  async function startApp(name: string, nodeUrl: string, hubUrl: string): Promise<App> {
    const app = await startAppIn(root, name, `paymail-${name}-7c04e9`, appSettings(nodeUrl, hubUrl, true));
    apps.push(app);
    return app;
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-paymail-e2e-'));
    const [bobs, carols] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2'],
        ...['--phrase', bobs, '--fund', '100000000', '--register', 'bob', '--register', 'robert'],
        ...['--wallet', '1', '--phrase', carols, '--fund', '100000000', '--register', 'carol'],
      ],
      {},
      2,
    );
    node = started.child;
    [bobNode, carolNode] = started.urls as [string, string];

    const served = await startHub(root, bobNode);
    hub = served.child;
    const hubUrl = served.url;

    bob = await startApp('bob', bobNode, hubUrl);
    carol = await startApp('carol', carolNode, hubUrl);
    // The names were registered outside the apps: each learns which are its own.
    for (const name of ['bob', 'robert']) await invoke(bob, 'label_identity', { name });
    await invoke(carol, 'label_identity', { name: 'carol' });
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await stop(hub);
    await stopAndRemove(root, node);
  });

  const nav = () => page.getByRole('navigation', { name: 'Pages' });
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

  async function goTo(label: string): Promise<void> {
    await nav().getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('heading', { level: 1, name: label, exact: true }).waitFor();
  }

  /** With `clock`, the test can move the page's time on. */
  async function open(app: App, label: string, clock = false): Promise<void> {
    ({ page } = await shownPage.open(browser, { clock }));
    await openApp(page, app, { online: true });
    await goTo(label);
  }

  async function screenshots(name: string): Promise<void> {
    await page.setViewportSize({ width: 1120, height: 1000 });
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(page, `${name}-${scheme}`)}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }

  // ── Activity ──────────────────────────────────────────────────────────
  const events = () => page.locator('ol.events li');
  const summary = () => page.locator('.summary');
  const filter = (label: string) =>
    page.getByRole('toolbar', { name: 'Filter activity' }).getByRole('button', { name: label, exact: true });
  const onlyMine = () => page.getByRole('checkbox', { name: 'Only mine' });
  const row = (detail: string | RegExp) => events().filter({ hasText: detail });
  const details = async () => (await events().locator('.what').allTextContents()).map(squash);

  it('Activity lists the registrations, filters them, and a chain refresh from the sidebar reloads it', async () => {
    await open(bob, 'Activity');
    await summary().getByText(/^3 names registered · \d+ events shown/).waitFor();
    for (const name of ['bob', 'robert']) {
      const registered = row(`${name} was registered`);
      await registered.waitFor();
      expect(await registered.getAttribute('class')).toContain('mine');
      const link = registered.getByRole('button', { name: `${name} was registered`, exact: true });
      expect(await link.getAttribute('title')).toBe(`Open ${name} in Lookup`);
      expect(await registered.locator('.when .mono').getAttribute('title')).toBe("The chain's own marker for this registration");
    }
    // carol's wallet is not bob's: her name is a hash to him.
    const theirs = row('A name was registered');
    expect(await theirs.count()).toBe(1);
    expect(await theirs.getAttribute('class')).not.toContain('mine');
    expect(await theirs.locator('.what .mono').getAttribute('title')).toMatch(/^[0-9a-f]{64}$/);

    await filter('Names').click();
    expect(await filter('Names').getAttribute('aria-pressed')).toBe('true');
    expect((await details()).sort()).toEqual([
      expect.stringMatching(/^A name was registered [0-9a-f]{8}…[0-9a-f]{4}$/),
      'bob was registered',
      'robert was registered',
    ]);
    await onlyMine().check();
    // Newest registration first: robert came after bob.
    await expect.poll(details).toEqual(['robert was registered', 'bob was registered']);
    await onlyMine().uncheck();
    await filter('Everything').click();

    // bob pays carol; the next chain refresh brings the payment in.
    const address = String(await rpc(carolNode, 'get_new_address'));
    await invoke(bob, 'wallet_send', { to: address, sats: 2500, feeSats: 1000 });
    await rpc(bobNode, 'mine');
    const reloaded = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/activity_feed');
    await nav().getByRole('button', { name: 'Refresh chain' }).click();
    expect((await reloaded).status()).toBe(200);
    const sent = row('You sent coins');
    await sent.waitFor();
    expect(squash(await sent.locator('.sats').textContent())).toMatch(/^\u2212[\d,]+ sats$/);
    expect(await sent.locator('.when .mono').getAttribute('title')).toMatch(/^[0-9a-f]{64}$/);
    await filter('Your coins').click();
    await sent.waitFor();
    expect(await events().count()).toBeGreaterThan(0);
    for (const kind of await events().locator('.what').allTextContents()) expect(kind).toMatch(/^You /);
    await filter('Everything').click();
    await screenshots('activity');
  });

  // ── My PayMail ────────────────────────────────────────────────────────
  const prices = () => page.getByRole('list', { name: 'Prices' }).locator('li');
  const priceOf = async (name: string) =>
    squash(await prices().filter({ has: page.locator('.price-name').getByText(name, { exact: true }) }).locator('.price-text').textContent());
  const articles = () => page.locator('section[aria-labelledby="received-title"] article');
  const checkForNew = async () => {
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/invoke/paymail_inbox');
    await page.getByRole('button', { name: 'Check for new', exact: true }).click();
    expect((await answered).status()).toBe(200);
  };

  it('bob changes his fee to 500 on My PayMail; after a block his row says so, and robert still charges nothing', async () => {
    await open(bob, 'My PayMail');
    await prices().first().waitFor();
    expect([await priceOf('bob'), await priceOf('robert')]).toEqual([
      'charges nothing — anyone may write',
      'charges nothing — anyone may write',
    ]);
    await prices().filter({ hasText: 'bob' }).first().getByRole('button', { name: 'Change' }).click();
    const fee = page.getByLabel('Intake fee in sats');
    expect(await fee.inputValue()).toBe('0');
    // A fee past every bitcoin there is is refused here, in the page's words, and the words go with the next key.
    const bound = 'Enter a whole number of sats, from 0 to 2,100,000,000,000,000 (every bitcoin there is).';
    await fee.fill('99999999999999999999');
    await page.getByRole('button', { name: 'Publish', exact: true }).click();
    await page.getByText(bound, { exact: true }).waitFor();
    await fee.fill('500');
    expect(await page.getByText(bound, { exact: true }).count()).toBe(0);
    const request = page.waitForRequest('**/invoke/paymail_set_price');
    await page.getByRole('button', { name: 'Publish', exact: true }).click();
    expect((await request).postDataJSON()).toEqual({ name: 'bob', priceSats: 500 });
    await page
      .getByText(
        "bob's price is on its way onto the chain. It takes a block, like any change to a name. Until then, senders see the old price.",
        { exact: true },
      )
      .waitFor();
    expect(await fee.count()).toBe(0);

    await rpc(bobNode, 'mine');
    await checkForNew();
    await expect.poll(() => priceOf('bob')).toBe('charges 500 sats per stranger');
    expect(await priceOf('robert')).toBe('charges nothing — anyone may write');
  });

  it('carol pays bob twice; Check for new lists both, one open at a time, and Reply hands carol to Chat', async () => {
    await open(bob, 'My PayMail');
    await page.getByText('Received 0 in all').waitFor();
    const quote = (await invoke(carol, 'paymail_quote', { to: 'bob', sats: 0, feeSats: 1000 })) as { price_sats: number };
    expect(quote.price_sats).toBe(500);
    const texts = [
      'Hello bob, carol here. <b>Not bold</b>, just text.',
      'And a second note, long enough to fold:\none\ntwo\nthree\nfour',
    ];
    for (const text of texts) {
      await invoke(carol, 'paymail_send', { from: 'carol', to: 'bob', text, sats: quote.price_sats, feeSats: 1000 });
    }
    await rpc(carolNode, 'mine');

    await checkForNew();
    await expect.poll(() => articles().count()).toBe(2);
    expect(squash(await page.locator('section[aria-labelledby="received-title"] .card-head').textContent())).toBe('Received 2 in all');
    expect((await articles().locator('.text').allTextContents()).sort()).toEqual(texts.slice().sort());
    expect(await articles().locator('.text b').count()).toBe(0);
    for (const article of await articles().all()) {
      await article.locator('.tag.ok').getByText('signed by carol', { exact: true }).waitFor();
      await article.getByText('paid 500 sats', { exact: true }).waitFor();
      expect(await article.locator('.avatar').textContent()).toBe('C');
    }

    const [first, second] = [articles().nth(0), articles().nth(1)];
    await first.getByRole('button', { name: 'More', exact: true }).click();
    await expect.poll(async () => [await first.getAttribute('class'), await second.getAttribute('class')]).toEqual([
      expect.stringContaining('open'),
      expect.not.stringContaining('open'),
    ]);
    await second.getByRole('button', { name: 'More', exact: true }).click();
    await expect.poll(async () => [await first.getAttribute('class'), await second.getAttribute('class')]).toEqual([
      expect.not.stringContaining('open'),
      expect.stringContaining('open'),
    ]);
    await screenshots('paymail');

    await second.getByRole('button', { name: 'Reply in Messaging', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Chat', exact: true }).waitFor();
    expect(await nav().getByRole('button', { name: 'Chat', exact: true }).getAttribute('aria-current')).toBe('page');
  });

  it('Activity then shows the fee change and the paid messages, and filters them', async () => {
    await open(bob, 'Activity', true);
    const change = row('bob now asks 500 sats to be written to');
    await change.waitFor();
    expect(await change.getAttribute('class')).toContain('mine');
    const noticed = change.locator('.when .faint');
    expect(await noticed.textContent()).toMatch(/^seen /);
    expect(await noticed.getAttribute('title')).toBe('When Vorn noticed, not when it happened');

    // Time passes and the text follows, with nothing read again.
    const before = await noticed.textContent();
    expect(before).toMatch(/^seen (just now|\d+s ago|\d+ min ago)$/);
    const reads = () => page.evaluate(() => performance.getEntriesByName(`${location.origin}/invoke/activity_feed`).length);
    const read = await reads();
    await page.clock.fastForward(3 * 60_000);
    await expect.poll(() => noticed.textContent()).toMatch(/^seen \d+ min ago$/);
    expect(await noticed.textContent()).not.toBe(before);
    expect(await reads()).toBe(read);

    await filter('PayMail').click();
    await expect.poll(details).toEqual(['A paid message reached bob', 'A paid message reached bob']);
    expect(await events().locator('.sats').allTextContents()).toEqual(['+500 sats', '+500 sats']);
    await onlyMine().check();
    expect(await events().count()).toBe(2);
    await filter('Changes').click();
    await expect.poll(details).toEqual(['bob now asks 500 sats to be written to']);
  });
});
