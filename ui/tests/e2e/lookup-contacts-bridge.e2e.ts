/**
 * The Lookup and Contacts pages against two real `vorn-bridge`s on two
 * wallets of one fake BitNames node chain, with the fake node's resolver as
 * both apps' hosted resolver. The app in the browser holds alice; the other
 * app holds bob (who publishes a profile), carol and dora. Blocks are mined
 * by the tests, when they need one; bob sets a price and alice pays it with
 * a PayMail. The suite skips, with a line saying so, while the programs are
 * not built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ContactsOverview, DirectoryView, PaymailInbox } from '../../src/lib/types';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  rpc,
  startAppIn,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, openApp, screenshot, useShownPage } from './support';

const missing = notBuilt('the Lookup and Contacts bridge tests', 'bridge', 'node');

// Other people's words, which must reach the page as text.
const BOB_DOCUMENT = { display_name: 'Bob <b>Builder</b>', bio: '<img src=x onerror="window.__hit=1"> builds things' };

describe.skipIf(missing)('Lookup and Contacts pages on two vorn-bridges', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let nodeUrl: string;
  let theirUrl: string;
  let mine: App;
  let theirs: App;
  const apps: App[] = [];
  let browser: Browser;
  let page: Page;
  // No script of other people's words ran.
  const shownPage = useShownPage(async (shown) => {
    expect(await shown.evaluate(() => (window as unknown as { __hit?: number }).__hit)).toBeUndefined();
  });

  async function startApp(name: string, url: string, resolverUrl: string): Promise<App> {
    const app = await startAppIn(root, name, `lookup-${name}-3c9e41`, appSettings(url, resolverUrl));
    apps.push(app);
    return app;
  }

  const mine1 = () => rpc(nodeUrl, 'mine');

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-lookup-e2e-'));
    const [ours, other] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2', '--resolver'],
        ...['--phrase', ours, '--fund', '100000000', '--register', 'alice'],
        ...['--wallet', '1', '--phrase', other, '--fund', '100000000'],
        ...['--register', 'bob', '--register', 'carol', '--register', 'dora'],
      ],
      {},
      3,
    );
    node = started.child;
    [nodeUrl, theirUrl] = started.urls as [string, string];
    const resolverUrl = started.urls[2]!.replace(/\/$/, '');

    mine = await startApp('mine', nodeUrl, resolverUrl);
    theirs = await startApp('theirs', theirUrl, resolverUrl);
    // The names were registered outside the apps: each learns which are its own.
    await invoke(mine, 'label_identity', { name: 'alice' });
    for (const name of ['bob', 'carol', 'dora']) await invoke(theirs, 'label_identity', { name });
    await invoke(theirs, 'publish_profile', { name: 'bob', document: BOB_DOCUMENT, hosting: null });
    await mine1();
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await stopAndRemove(root, node);
  });

  const nav = () => page.getByRole('navigation', { name: 'Pages' });
  const focusedLabel = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? null);
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

  async function openPage(label: 'Lookup' | 'Contacts'): Promise<void> {
    ({ page } = await shownPage.open(browser));
    await openApp(page, mine, { online: true });
    await showPage(label);
  }

  async function showPage(label: string): Promise<void> {
    await nav().getByRole('button', { name: label, exact: true }).click();
    await page.getByRole('heading', { level: 1, name: label, exact: true }).waitFor();
  }

  async function screenshots(name: string): Promise<void> {
    await page.setViewportSize({ width: 1120, height: 900 });
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(page, `${name}-${scheme}`)}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
  }

  describe('Contacts', () => {
    const article = (name: string) => page.locator(`article[aria-label="${name}"]`);

    async function lookUp(name: string): Promise<void> {
      await page.getByLabel('BitName', { exact: true }).fill(name);
      await page.getByRole('button', { name: 'Look up', exact: true }).click();
    }

    it('saves a looked-up name, follows its key change, and keeps notes, blocks and removals', async () => {
      await openPage('Contacts');
      await lookUp('bob');
      const shownRecord = page.locator('.record');
      await shownRecord.getByText('Verified against the BitNames chain', { exact: true }).waitFor();
      expect(await shownRecord.locator('.profile h2').textContent()).toBe(BOB_DOCUMENT.display_name);
      expect(await shownRecord.locator('.bio').textContent()).toBe(BOB_DOCUMENT.bio);
      expect(await shownRecord.locator('.profile b, .profile img').count()).toBe(0);

      await shownRecord.getByPlaceholder('Note (optional): how you know them').fill('from the <i>workshop</i>');
      await shownRecord.getByRole('button', { name: 'Save contact' }).click();
      await shownRecord.getByText('In your contacts', { exact: true }).waitFor();
      await article('bob').getByText('Keys unchanged', { exact: true }).waitFor();
      expect(await article('bob').locator('.contact-note').textContent()).toBe('from the <i>workshop</i>');
      expect(await article('bob').getByRole('button', { name: 'Write to bob' }).count()).toBe(1);

      // bob takes a new signing key, and a block carries it.
      await invoke(theirs, 'rotate_keys', { name: 'bob', signing: true, encryption: false });
      await mine1();
      await showPage('Messaging');
      await showPage('Contacts');
      await article('bob').getByText('Keys changed', { exact: true }).waitFor();
      expect(await article('bob').locator('.change-label').allTextContents()).toEqual(['Signing key']);
      expect(await article('bob').getByRole('button', { name: 'Write to bob' }).count()).toBe(0);
      expect(squash(await page.locator('.notice.warn').textContent())).toContain('1 contact changed keys.');
      await screenshots('contacts');

      await article('bob').getByRole('button', { name: 'Trust the new keys' }).click();
      await article('bob').getByText('Keys unchanged', { exact: true }).waitFor();
      await article('bob').getByRole('button', { name: 'Write to bob' }).waitFor();

      // The card, from the keyboard: Tab stays inside it, Escape closes it and the focus comes back.
      const opener = article('bob').getByRole('button', { name: "Open bob's card" });
      await opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: "bob's card" });
      await dialog.getByText('Verified against the BitNames chain', { exact: true }).waitFor();
      await expect.poll(() => focusedLabel()).toBe('Close');
      const reachable = await dialog.evaluate(
        (el) => [...el.querySelectorAll('button, a[href], input, select, textarea')].filter((c) => !(c as HTMLButtonElement).disabled).length,
      );
      expect(reachable).toBeGreaterThan(1);
      for (let i = 0; i < reachable + 2; i++) {
        await page.keyboard.press('Tab');
        expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
      }
      await page.keyboard.press('Shift+Tab');
      expect(await dialog.evaluate((el) => el.contains(document.activeElement))).toBe(true);
      // Nothing under the card can be reached meanwhile.
      expect(await page.locator('.shell').getAttribute('inert')).not.toBeNull();
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await expect.poll(() => focusedLabel()).toBe("Open bob's card");

      // Editing a note puts the cursor in it; Escape leaves it as it was, Save keeps it.
      await article('bob').getByRole('button', { name: 'Edit note for bob' }).click();
      await expect.poll(() => focusedLabel()).toBe('Note');
      await page.keyboard.type('never saved');
      await page.keyboard.press('Escape');
      await expect.poll(() => focusedLabel()).toBe('Edit note for bob');
      expect(await article('bob').locator('.contact-note').textContent()).toBe('from the <i>workshop</i>');
      await page.keyboard.press('Enter');
      await expect.poll(() => focusedLabel()).toBe('Note');
      await article('bob').getByLabel('Note', { exact: true }).fill('<b>met</b> at the hub');
      await page.keyboard.press('Enter');
      await article('bob').locator('.contact-note').getByText('<b>met</b> at the hub', { exact: true }).waitFor();
      await expect.poll(() => focusedLabel()).toBe('Edit note for bob');

      await article('bob').getByRole('button', { name: 'Block bob' }).click();
      await article('bob').getByText('blocked — their messages are dropped', { exact: true }).waitFor();
      expect(((await invoke(mine, 'contacts_overview')) as ContactsOverview).blocked).toEqual(['bob']);
      await article('bob').getByRole('button', { name: 'Unblock', exact: true }).click();
      await article('bob').getByRole('button', { name: 'Block bob' }).waitFor();
      expect(((await invoke(mine, 'contacts_overview')) as ContactsOverview).blocked).toEqual([]);

      await article('bob').getByRole('button', { name: 'Remove bob' }).click();
      await article('bob').getByText('Remove bob?', { exact: true }).waitFor();
      await article('bob').getByRole('button', { name: 'Remove', exact: true }).click();
      await page.getByText('No contacts yet. Look someone up by their BitName and save them.').waitFor();
      expect(((await invoke(mine, 'contacts_overview')) as ContactsOverview).contacts).toEqual([]);

      await lookUp('nobody');
      await page.locator('.notice.bad').getByText('No BitName “nobody” is registered.', { exact: true }).waitFor();
      expect(await page.locator('.record').count()).toBe(0);
    });
  });

  const rows = () => page.getByRole('list', { name: 'Registered names' }).locator('.entry');
  const search = () => page.getByLabel('Search the directory');
  const detail = () => page.locator('.detail');

  /** The column heads read as these, and the first ends well before the second begins, at the widest and the smallest window. */
  async function expectHeadsApart(labels: [string, string]): Promise<void> {
    const heads = page.locator('.heads .head');
    const size = page.viewportSize()!;
    for (const width of [size.width, 800]) {
      await page.setViewportSize({ width, height: size.height });
      expect((await heads.allTextContents()).map(squash)).toEqual(labels);
      const [registered, name] = await heads.evaluateAll((els) =>
        els.map((el) => {
          // The text's own extent, not the button's track.
          const range = document.createRange();
          range.selectNodeContents(el);
          const r = range.getBoundingClientRect();
          return { left: r.left, right: r.right };
        }),
      );
      expect(name!.left - registered!.right).toBeGreaterThanOrEqual(8);
    }
    await page.setViewportSize(size);
  }

  describe('Lookup', () => {
    it('lists, filters, names, orders and saves, and offers the menu of an unnamed row', async () => {
      await openPage('Lookup');
      const listed = (await invoke(mine, 'directory')) as DirectoryView;
      expect(listed.entries).toHaveLength(4);
      await page.getByText(`4 names · ${listed.named} Vorn can name`, { exact: true }).waitFor();
      expect(await rows().count()).toBe(4);
      await expectHeadsApart(['Registered ▾', 'Name']);

      // A hash prefix keeps the unnamed row it starts.
      const unnamed = listed.entries.filter((e) => !e.name);
      expect(unnamed.length).toBeGreaterThanOrEqual(2);
      const first = unnamed[0]!;
      await search().fill(first.hash.slice(0, 10));
      await expect.poll(() => rows().count()).toBe(1);
      expect(await rows().first().getAttribute('class')).toContain('unnamed');
      expect(squash(await rows().first().textContent())).toBe(`${first.seq_id} ${first.hash.slice(0, 8)}…${first.hash.slice(-4)}`);

      // Searching a name names its row.
      await search().fill('carol');
      await rows().getByText('carol', { exact: true }).waitFor();
      await page.getByText(`4 names · ${listed.named + 1} Vorn can name`, { exact: true }).waitFor();

      // A name registered after the list was read: the directory reloads.
      await rpc(theirUrl, 'reserve_bitname', ['erin']);
      await mine1();
      await rpc(theirUrl, 'register_bitname', ['erin', {}]);
      await mine1();
      await search().fill('erin');
      await search().press('Enter');
      await detail().getByRole('heading', { level: 1, name: 'erin', exact: true }).waitFor();
      await rows().getByText('erin', { exact: true }).waitFor();
      await page.getByText(`5 names · ${listed.named + 2} Vorn can name`, { exact: true }).waitFor();

      // bob's details: his profile and the address that holds his name.
      await search().fill('bob');
      await search().press('Enter');
      await detail().getByRole('heading', { level: 1, name: 'bob', exact: true }).waitFor();
      await detail().getByText('Verified against the BitNames chain', { exact: true }).waitFor();
      expect(await detail().locator('.profile h2').textContent()).toBe(BOB_DOCUMENT.display_name);
      const control = String(await invoke(mine, 'name_key_control', { name: 'bob' }));
      await detail().locator('.control').getByText(control, { exact: true }).waitFor();
      await screenshots('lookup');

      // In a short window the detail pane scrolls and the list stays beside it.
      const size = page.viewportSize()!;
      await page.setViewportSize({ width: 1120, height: 480 });
      const area = await page.evaluate(() => {
        const main = document.querySelector('main')!;
        main.scrollTop = main.scrollHeight;
        return { scrolled: main.scrollTop, top: main.getBoundingClientRect().top };
      });
      expect(area.scrolled).toBeGreaterThan(0);
      const bobRow = rows().filter({ hasText: 'bob' });
      const box = (await bobRow.boundingBox())!;
      expect(box.y).toBeGreaterThanOrEqual(area.top);
      expect(box.y + box.height).toBeLessThanOrEqual(480);
      // Nothing lies over it: a click there reaches the row.
      const reached = await bobRow.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return el.contains(document.elementFromPoint(r.left + 20, r.top + r.height / 2));
      });
      expect(reached).toBe(true);
      await page.setViewportSize(size);

      // Saving carol from her row.
      await search().fill('carol');
      await rows().getByText('carol', { exact: true }).click();
      await detail().getByRole('heading', { level: 1, name: 'carol', exact: true }).waitFor();
      await detail().getByPlaceholder('Note (optional): how you know them').fill('<u>neighbour</u>');
      await detail().getByRole('button', { name: 'Save contact' }).click();
      await detail().getByText('Saved contact', { exact: true }).waitFor();
      const book = (await invoke(mine, 'contacts_overview')) as ContactsOverview;
      expect(book.contacts.map((c) => [c.name, c.note])).toEqual([['carol', '<u>neighbour</u>']]);

      // Sorting by Name twice puts the unnamed rows first.
      await search().fill('');
      await expect.poll(() => rows().count()).toBe(5);
      await page.getByRole('button', { name: 'Name', exact: true }).click();
      await expectHeadsApart(['Registered', 'Name ▴']);
      await page.getByRole('button', { name: 'Name ▴', exact: true }).click();
      await page.getByRole('button', { name: 'Name ▾', exact: true }).waitFor();
      await expectHeadsApart(['Registered', 'Name ▾']);
      expect(await rows().first().getAttribute('class')).toContain('unnamed');
      const still = await rows().first().getAttribute('title');
      expect(still).toMatch(/^[0-9a-f]{64}$/);

      // An unnamed row's menu sends the user to the search box.
      await search().fill(still!.slice(0, 12));
      await expect.poll(() => rows().count()).toBe(1);
      const menu = page.getByRole('menu');
      // Escape closes it as it closes every dialog.
      await rows().first().click({ button: 'right' });
      await menu.waitFor();
      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await rows().first().click({ button: 'right' });
      expect(await menu.getByRole('menuitem').allTextContents()).toEqual([
        'Vorn has no words for this one — search for the name to add them',
      ]);
      await detail().getByRole('heading', { level: 1, name: 'An unnamed registration' }).waitFor();
      await menu.getByRole('menuitem').click();
      expect(await search().inputValue()).toBe('');
      expect(await menu.count()).toBe(0);
    });
  });

  describe('PayMail', () => {
    it('quotes the price bob set, pays it with the message, and bob finds it after a block', async () => {
      await invoke(theirs, 'paymail_set_price', { name: 'bob', priceSats: 2500 });
      await mine1();
      await openPage('Lookup');
      await search().fill('bob');
      await search().press('Enter');
      await detail().getByRole('heading', { level: 1, name: 'bob', exact: true }).waitFor();
      await detail().locator('.facts').getByText('2,500 sats', { exact: true }).waitFor();

      await detail().getByRole('button', { name: 'PayMail', exact: true }).click();
      const composer = page.getByRole('form', { name: 'PayMail' });
      await composer.getByText("2500 sats to reach them, 3500 sats in all with the miner's fee").waitFor();
      const text = 'Hello bob, this is <b>alice</b> from the workshop.';
      await composer.getByLabel('PayMail text').fill(text);
      await screenshots('lookup-paymail');
      const sent = page.waitForRequest('**/invoke/paymail_send');
      await composer.getByRole('button', { name: 'Send PayMail · 3500 sats', exact: true }).click();
      expect((await sent).postDataJSON()).toEqual({ from: 'alice', to: 'bob', text, sats: 2500, feeSats: 1000 });
      await detail().getByText(/^Your PayMail is on its way to bob\./).waitFor();
      expect(await composer.count()).toBe(0);

      await mine1();
      const inbox = (await invoke(theirs, 'paymail_inbox')) as PaymailInbox;
      expect(inbox.messages.map((m) => [m.from, m.text, m.sats, m.trust])).toEqual([['alice', text, 2500, 'verified']]);
      expect(inbox.prices).toContainEqual(['bob', 2500]);
    });
  });
});
