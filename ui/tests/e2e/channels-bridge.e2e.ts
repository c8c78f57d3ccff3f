/**
 * The Channels page against the real `vorn-bridge`, the fake BitNames node
 * (mining a block on each transaction) and `vorn-hub`, which is both apps'
 * hosted resolver and chat hub. The chain holds two wallets: the app's own
 * (alice and bob) and someone else's, run by a second bridge (carol, dave
 * and erin). Every command the page calls runs its real body. The suite
 * skips, with a line saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { ChannelDeclaration } from '../../src/lib/types';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  rejection,
  startAppIn,
  startHub,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, openApp, screenshot, useShownPage } from './support';

const missing = notBuilt('the Channels bridge tests', 'bridge', 'node', 'hub');

const COMMUNITY: ChannelDeclaration = {
  kind: 'community',
  authors: [],
  members: [],
  hubs: [],
  title: 'Open floor',
  description: null,
};

describe.skipIf(missing)('Channels page on vorn-bridge and vorn-hub', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let hub: ChildProcess | undefined;
  let main: App;
  let other: App;
  const apps: App[] = [];
  let browser: Browser;
  let page: Page;
  const shownPage = useShownPage();

  async function startApp(name: string, nodeUrl: string, hubUrl: string): Promise<App> {
    const app = await startAppIn(root, name, `channels-${name}-5e81a2`, appSettings(nodeUrl, hubUrl, false));
    apps.push(app);
    return app;
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-channels-e2e-'));
    const [mine, theirs] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2', '--auto-mine'],
        ...['--phrase', mine, '--fund', '100000000', '--register', 'alice', '--register', 'bob'],
        ...['--wallet', '1', '--phrase', theirs, '--fund', '100000000'],
        ...['--register', 'carol', '--register', 'dave', '--register', 'erin'],
      ],
      {},
      2,
    );
    node = started.child;
    const [mineUrl, theirUrl] = started.urls as [string, string];

    const served = await startHub(root, mineUrl);
    hub = served.child;
    const hubUrl = served.url;

    main = await startApp('main', mineUrl, hubUrl);
    other = await startApp('other', theirUrl, hubUrl);
    // The names were registered outside the apps: each learns which are its own.
    for (const name of ['alice', 'bob']) await invoke(main, 'label_identity', { name });
    for (const name of ['carol', 'dave', 'erin']) await invoke(other, 'label_identity', { name });
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await stop(hub);
    await stopAndRemove(root, node);
  });

  async function openPage(): Promise<void> {
    ({ page } = await shownPage.open(browser));
    await openApp(page, main, { online: true });
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Channels', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Channels', exact: true }).waitFor();
    await own().first().waitFor();
  }

  const own = () => page.locator('.own button');
  const followedRows = () => page.getByRole('list', { name: 'Followed channels' }).locator('li');
  const posts = () => page.getByRole('list', { name: 'Posts' }).locator('li');
  const head = () => page.locator('.channel-head');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

  async function openChannel(name: string): Promise<void> {
    await page.getByLabel('Channel name').fill(name);
    await page.getByRole('button', { name: 'Open channel' }).click();
  }

  async function declare(name: string, kind: 'broadcast' | 'group', fill: Record<string, string>): Promise<unknown> {
    await own().getByText(name, { exact: true }).click();
    await page.getByRole('heading', { name: `Turn ${name} into a channel` }).waitFor();
    await page.getByLabel('Who may post').selectOption(kind);
    for (const [label, value] of Object.entries(fill)) await page.getByLabel(label, { exact: true }).fill(value);
    const request = page.waitForRequest('**/invoke/channel_declare');
    await page.getByRole('button', { name: 'Publish channel' }).click();
    const sent = (await request).postDataJSON();
    await page.getByText(`${name} is a channel once the next block confirms it.`, { exact: true }).waitFor();
    return sent;
  }

  it('declares alice as a broadcast channel, follows it, posts as the owner and unfollows it', async () => {
    await openPage();
    expect(await own().allTextContents()).toEqual(['alice', 'bob']);
    const sent = await declare('alice', 'broadcast', { Title: '  Alice writes ', 'Other authors': '' });
    expect(sent).toEqual({
      name: 'alice',
      channel: { kind: 'broadcast', authors: [], members: [], hubs: [], title: 'Alice writes', description: null },
    });

    await openChannel('alice');
    await head().getByText('Alice writes', { exact: true }).waitFor();
    expect(squash(await head().textContent())).toBe('# Alice writes alice · by invitation Follow');
    await page.getByText('Nothing posted yet.', { exact: true }).waitFor();
    await head().getByRole('button', { name: 'Follow', exact: true }).click();
    await head().getByRole('button', { name: 'Following', exact: true }).waitFor();
    expect(squash(await followedRows().textContent())).toBe('# alice');
    expect(await invoke(main, 'channels_followed')).toEqual(['alice']);

    expect(await page.getByLabel('Post as').inputValue()).toBe('alice');
    await page.getByPlaceholder('Post to alice…').fill('First post, <b>signed</b>.');
    await page.getByRole('button', { name: 'Post', exact: true }).click();
    await posts().first().waitFor();
    expect(await page.getByPlaceholder('Post to alice…').inputValue()).toBe('');
    expect(await posts().count()).toBe(1);
    const listed = posts().first();
    expect(await listed.getAttribute('class')).not.toContain('untrusted');
    expect(await listed.locator('.text').textContent()).toBe('First post, <b>signed</b>.');
    expect(await listed.locator('.author').textContent()).toBe('alice');
    expect(await listed.locator('.reason').count()).toBe(0);
    await page.setViewportSize({ width: 1120, height: 900 });
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(page, `channels-${scheme}`)}`);
    }

    await head().getByRole('button', { name: 'Following', exact: true }).click();
    await head().getByRole('button', { name: 'Follow', exact: true }).waitFor();
    expect(await followedRows().count()).toBe(0);
    expect(await posts().count()).toBe(1);
    expect(await invoke(main, 'channels_followed')).toEqual([]);
  });

  it('declares a group with members of both wallets, and shows no composer on a channel of someone else', async () => {
    await openPage();
    const sent = (await declare('bob', 'group', { Members: 'bob, carol dave' })) as { channel: ChannelDeclaration };
    expect(sent.channel.members).toEqual(['bob', 'carol', 'dave']);
    expect(sent.channel.authors).toEqual([]);

    await invoke(other, 'channel_declare', { name: 'carol', channel: { ...COMMUNITY, kind: 'broadcast', title: null } });
    await openChannel('carol');
    expect(squash(await head().locator('.muted').textContent())).toBe('carol · by invitation');
    await page.getByText('Nothing posted yet.', { exact: true }).waitFor();
    expect(await page.locator('.composer').count()).toBe(0);
  });

  it('shows the not_found message of a name without a channel, and a banned author’s post with its reason', async () => {
    const refused = await rejection(main, 'channel_open', { name: 'erin' });
    expect(refused.kind).toBe('not_found');

    await invoke(other, 'channel_declare', { name: 'dave', channel: COMMUNITY });
    await invoke(main, 'channel_post', { name: 'dave', author: 'bob', text: 'hello from bob' });
    await invoke(other, 'channel_declare', { name: 'dave', channel: { ...COMMUNITY, banned: ['bob'] } });

    await openPage();
    await openChannel('erin');
    await page.locator('.notice.bad').getByText(refused.message, { exact: true }).waitFor();
    expect(await head().count()).toBe(0);

    await openChannel('dave');
    await head().getByText('Open floor', { exact: true }).waitFor();
    await posts().first().waitFor();
    expect(await page.locator('.notice.bad').count()).toBe(0);
    const banned = posts().first();
    expect(await banned.getAttribute('class')).toContain('untrusted');
    expect(squash(await banned.locator('.reason').textContent())).toBe('bob may not post to dave');
    expect(await banned.locator('.text').textContent()).toBe('hello from bob');
    expect(await page.getByLabel('Post as').locator('option').allTextContents()).toEqual(['alice']);
  });
});
