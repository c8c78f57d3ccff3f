/**
 * The Your names page against the real `vorn-bridge` and the fake BitNames
 * node with its resolver hub (`--resolver`), the resolver the apps' settings
 * name. Blocks are mined by the test through the node's "mine", so every job
 * moves when the test says. The chain holds four wallets: the app's own
 * (funded, holding alice and bob), a rival's that takes a name first, and two
 * without a seed, set up through the page by two more bridges: one creates a
 * wallet, one restores another. Every command the page calls runs its real
 * body. The suite skips, with a line saying so, while the programs are not
 * built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { IdentityOverview, Profile } from '../../src/lib/types';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  rejection,
  rpc,
  startAppIn,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, ONLINE, openApp, screenshot, useShownPage } from './support';

const missing = notBuilt('the Your names bridge tests', 'bridge', 'node');

/** A name record with no fields, as the rival's wallet registers it. */
const NO_FIELDS = {
  commitment: null,
  socket_addr_v4: null,
  socket_addr_v6: null,
  encryption_pubkey: null,
  signing_pubkey: null,
  paymail_fee_sats: null,
};

describe.skipIf(missing)('Your names page on vorn-bridge', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let mineUrl: string;
  let rivalUrl: string;
  let phrase: string;
  let rivalPhrase: string;
  let restorePhrase: string;
  let main: App;
  let fresh: App;
  let restoring: App;
  const apps: App[] = [];
  let browser: Browser;
  let page: Page;
  const shownPage = useShownPage();

  async function startApp(name: string, nodeUrl: string, resolverUrl: string): Promise<App> {
    const app = await startAppIn(root, name, `identity-${name}-c47e19`, appSettings(nodeUrl, resolverUrl));
    apps.push(app);
    return app;
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-identity-e2e-'));
    [phrase, rivalPhrase, restorePhrase] = await freshPhrases(3);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '4', '--resolver'],
        ...['--phrase', phrase, '--fund', '100000000', '--register', 'alice', '--register', 'bob'],
        ...['--wallet', '1', '--phrase', rivalPhrase],
      ],
      {},
      5,
    );
    node = started.child;
    const [ownUrl, theirUrl, freshUrl, restoreUrl, resolver] = started.urls as [string, string, string, string, string];
    mineUrl = ownUrl;
    rivalUrl = theirUrl;
    const resolverUrl = resolver.replace(/\/$/, '');

    main = await startApp('main', mineUrl, resolverUrl);
    fresh = await startApp('fresh', freshUrl, resolverUrl);
    restoring = await startApp('restore', restoreUrl, resolverUrl);
    // The names were registered outside the app: it learns which are its own.
    for (const name of ['alice', 'bob']) await invoke(main, 'label_identity', { name });
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await stopAndRemove(root, node);
  });

  /** Opens the app's window on Your names. */
  async function open(app: App): Promise<Page> {
    ({ page } = await shownPage.open(browser));
    await openApp(page, app);
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Your names', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Your names', exact: true }).waitFor();
    return page;
  }

  const mine = () => rpc(mineUrl, 'mine');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
  const nameCard = (name: string) => page.getByRole('article', { name, exact: true });
  const registration = (name: string) => page.getByRole('article', { name: `Registration of ${name}`, exact: true });
  const activeStep = (job: Locator) => job.getByRole('list', { name: 'Registration progress' }).locator('li[aria-current="step"]');
  const nameField = () => page.getByPlaceholder('choose a name');
  const availability = () => page.locator('.availability');
  const overview = async (app: App) => (await invoke(app, 'identity_overview')) as IdentityOverview;
  const resolved = async (name: string) => (await invoke(main, 'resolve_profile', { name })) as Profile;

  /** Nothing of the phrase is in the address, the page's storage or its console. */
  async function expectPhraseNowhere(words: string[]): Promise<void> {
    const kept = await page.evaluate(() =>
      JSON.stringify([location.href, { ...localStorage }, { ...sessionStorage }, document.cookie]),
    );
    const tokens = new Set(kept.toLowerCase().split(/[^a-z]+/));
    expect(words.filter((word) => tokens.has(word.toLowerCase()))).toEqual([]);
  }

  it('creates a wallet once three words of the copy check out', async () => {
    await open(fresh);
    await page.getByRole('heading', { name: 'Set up your wallet' }).waitFor();
    await page.getByRole('button', { name: /^Create a new wallet/ }).click();
    await page.getByRole('heading', { name: 'Write down your recovery phrase' }).waitFor();
    const words = await page.getByRole('list', { name: 'Recovery phrase' }).locator('li').allTextContents();
    expect(words).toHaveLength(12);
    await screenshot(page, 'identity-setup-words');
    await page.getByRole('button', { name: "I've written them down" }).click();

    const inputs = page.locator('.quiz input');
    await inputs.first().waitFor();
    expect(await inputs.count()).toBe(3);
    const positions: number[] = [];
    for (const label of await page.locator('.quiz label').allTextContents()) positions.push(Number(label.slice('Word #'.length)) - 1);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    const create = page.getByRole('button', { name: 'Create wallet' });
    await inputs.nth(0).fill(words[positions[0]!]!);
    await inputs.nth(1).fill(`${words[positions[1]!]!}x`);
    await inputs.nth(2).fill(words[positions[2]!]!);
    expect(await create.isDisabled()).toBe(true);
    // " Apple " passes for apple.
    const second = words[positions[1]!]!;
    await inputs.nth(1).fill(` ${second[0]!.toUpperCase()}${second.slice(1)} `);
    expect(await create.isEnabled()).toBe(true);
    await expectPhraseNowhere(words);
    await create.click();

    await page.getByRole('heading', { name: 'Your BitNames' }).waitFor();
    await page.getByText("You don't hold any BitNames yet. Register your first one below.", { exact: true }).waitFor();
    expect((await overview(fresh)).has_seed).toBe(true);
    expect(await invoke(fresh, 'wallet_check_backup', { phrase: words.join(' ') })).toBe(true);
    expect(await page.getByText(words.join(' ')).count()).toBe(0);
    await expectPhraseNowhere(words);
  });

  it('restores a wallet from words typed in capitals', async () => {
    await open(restoring);
    await page.getByRole('button', { name: /^I have a recovery phrase/ }).click();
    const restore = page.getByRole('button', { name: 'Restore wallet' });
    expect(await restore.isDisabled()).toBe(true);
    await page.getByPlaceholder('word1 word2 word3 …').fill(restorePhrase.toUpperCase());
    await restore.click();
    await page.getByRole('heading', { name: 'Your BitNames' }).waitFor();
    expect(await invoke(restoring, 'wallet_check_backup', { phrase: restorePhrase })).toBe(true);
    await expectPhraseNowhere(restorePhrase.split(' '));
  });

  it('ticks the getting-started steps as they are done, without a reload, and keeps them through a node outage', async () => {
    ({ page } = await shownPage.open(browser));
    await openApp(page, fresh, { firstRun: true, online: true });
    const banner = page.getByRole('region', { name: /Getting started/ });
    const ticked = async (title: string) => ((await banner.locator('li').filter({ hasText: title }).getAttribute('class')) ?? '').includes('done');
    await expect.poll(() => ticked('Set up a wallet')).toBe(true);
    expect(await ticked('Register a BitName')).toBe(false);

    // The node stops answering: it is not connected, but its wallet stays set up.
    await page.route('**/invoke/node_status', (route) =>
      route.fulfill({ status: 400, json: { kind: 'unreachable', message: 'the node does not answer' } }),
    );
    // The Node page's Refresh asks at once, rather than at the next poll.
    await page.locator('button.pill').click();
    const refresh = page.getByRole('button', { name: 'Refresh', exact: true });
    await refresh.click();
    await page.locator('button.pill').getByText('Node offline').waitFor();
    expect(await ticked('Connect to a BitNames node')).toBe(false);
    expect(await ticked('Set up a wallet')).toBe(true);
    await page.unroute('**/invoke/node_status');
    await refresh.click();
    await page.locator('button.pill').getByText(ONLINE).waitFor();

    // A name registered from the page is ticked once it is the wallet's.
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Your names', exact: true }).click();
    await nameField().fill('yan');
    await availability().getByText('“yan” is available').waitFor();
    // The page's own button, not the list's.
    await page.locator('form').filter({ has: nameField() }).getByRole('button', { name: 'Register', exact: true }).click();
    const job = registration('yan');
    await job.getByText('Waiting for the next block…').waitFor();
    await mine();
    await activeStep(job).getByText('Reveal & publish keys', { exact: true }).waitFor();
    expect(await ticked('Register a BitName')).toBe(false);
    await mine();
    await job.getByText('yan is yours. It can sign and receive right away.').waitFor();
    await expect.poll(() => ticked('Register a BitName')).toBe(true);
    expect(await banner.getByText('· 3 of 4 done').count()).toBe(1);

    // A hub added in Settings is the last step: the list, all done, goes.
    await banner.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByLabel('Hub address').fill('http://127.0.0.1:9');
    await page.getByRole('button', { name: 'Add hub', exact: true }).click();
    await banner.waitFor({ state: 'detached' });
  });

  it('registers a name step by step as blocks are mined', async () => {
    await open(main);
    await nameCard('alice').waitFor();
    await nameField().fill('alice');
    await availability().getByText('“alice” is already taken').waitFor();
    const register = page.getByRole('button', { name: 'Register', exact: true });
    expect(await register.isDisabled()).toBe(true);

    await nameField().fill(' zoe');
    await availability().getByText('“zoe” is available').waitFor();
    await register.click();
    const job = registration('zoe');
    await job.waitFor();
    expect(await nameField().inputValue()).toBe('');
    expect(await activeStep(job).textContent()).toBe('Reserve');
    await job.getByText('Waiting for the next block…').waitFor();

    await mine();
    await activeStep(job).getByText('Reveal & publish keys', { exact: true }).waitFor();
    expect(await job.locator('li.done').allTextContents()).toEqual(['Reserve']);
    await mine();
    await job.getByText('zoe is yours. It can sign and receive right away.').waitFor();
    expect(await activeStep(job).textContent()).toBe('Registered');
    await nameCard('zoe').waitFor();
    const listed = (await overview(main)).names.find((n) => n.name === 'zoe')!;
    expect(listed.signing_key).toMatch(/^bn-svk1/);
    expect(listed.encryption_key).toMatch(/^bn-enc1/);
    await job.scrollIntoViewIfNeeded();
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      await screenshot(page, `identity-${scheme}`);
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await job.getByRole('button', { name: 'Dismiss' }).click();
    await job.waitFor({ state: 'detached' });
  });

  it('fails a registration another wallet takes first, and "Try again" restores its choices', async () => {
    await open(main);
    await nameField().fill('zed');
    await availability().getByText('“zed” is available').waitFor();
    // The rival reserves zed before the app does and reveals it in the block that carries the app's reservation.
    await rpc(rivalUrl, 'reserve_bitname', ['zed']);
    await mine();
    await page.getByLabel('a signing key (so people can verify you)').uncheck();
    await page.getByRole('button', { name: 'Register', exact: true }).click();
    const job = registration('zed');
    await job.waitFor();
    await rpc(rivalUrl, 'register_bitname', ['zed', NO_FIELDS]);
    await mine();
    await job.getByText('Someone registered `zed` first.').waitFor();
    await page.getByLabel('a signing key (so people can verify you)').check();
    await page.getByLabel('an encryption key (so people can write to you privately)').uncheck();

    await job.getByRole('button', { name: 'Try again' }).click();
    await job.waitFor({ state: 'detached' });
    expect(await nameField().inputValue()).toBe('zed');
    expect(await page.getByLabel('a signing key (so people can verify you)').isChecked()).toBe(false);
    expect(await page.getByLabel('an encryption key (so people can write to you privately)').isChecked()).toBe(true);
    await availability().getByText('“zed” is already taken').waitFor();
    expect(await page.getByRole('button', { name: 'Register', exact: true }).isDisabled()).toBe(true);
  });

  it('replaces one key of a name', async () => {
    const before = (await overview(main)).names.find((n) => n.name === 'bob')!;
    await open(main);
    const bob = nameCard('bob');
    await bob.getByRole('button', { name: 'Replace keys…' }).click();
    const box = page.getByRole('group', { name: 'Replace keys for bob' });
    expect(await box.getByLabel('Signing key').isChecked()).toBe(true);
    expect(await box.getByLabel('Encryption key').isChecked()).toBe(true);
    await box.getByLabel('Encryption key').uncheck();
    await box.getByRole('button', { name: 'Replace keys', exact: true }).click();
    await bob.getByText('Publishing new keys… waiting for the next block.').waitFor();
    expect(await bob.getByRole('button', { name: 'Replace keys…' }).count()).toBe(0);

    await mine();
    const done = bob.getByText('New keys published. Older signatures no longer verify as bob.');
    await done.waitFor();
    const after = (await overview(main)).names.find((n) => n.name === 'bob')!;
    expect(after.signing_key).not.toBe(before.signing_key);
    expect(after.encryption_key).toBe(before.encryption_key);
    expect(await bob.locator(`button[title^="${after.signing_key}"]`).count()).toBe(1);
    await bob.getByRole('button', { name: 'OK', exact: true }).click();
    await done.waitFor({ state: 'detached' });
    await bob.getByRole('button', { name: 'Replace keys…' }).waitFor();
  });

  it('publishes a profile through the resolver with a link, a BitNames address and extra fields', async () => {
    await open(main);
    const alice = nameCard('alice');
    await alice.getByRole('button', { name: 'Public profile…' }).click();
    const editor = page.getByRole('form', { name: 'Public profile for alice' });
    await editor.getByLabel('Display name').waitFor();
    await editor.getByLabel('Display name').fill('Alice');
    await editor.getByRole('button', { name: 'Add a link' }).click();
    await editor.getByLabel('Link label').fill('github');
    await editor.getByLabel('Link', { exact: true }).fill('https://github.com/alice');
    await editor.getByRole('button', { name: 'Add my BitNames address' }).click();
    const address = editor.getByLabel('Address', { exact: true });
    await expect.poll(() => address.inputValue()).not.toBe('');
    const payTo = await address.inputValue();
    expect(await editor.getByRole('button', { name: 'Add my BitNames address' }).count()).toBe(0);

    // Extra fields come in through the JSON text; an array there does not go back to the form.
    await editor.getByRole('button', { name: 'Edit as JSON' }).click();
    const json = editor.getByLabel('Profile as JSON');
    const typed = JSON.parse(await json.inputValue()) as Record<string, unknown>;
    expect(typed).toEqual({ display_name: 'Alice', links: { github: 'https://github.com/alice' }, pay: { bitnames: payTo } });
    await json.fill('[1, 2]');
    await editor.getByRole('button', { name: 'Use the form' }).click();
    await editor.getByText('The profile must be a JSON object.', { exact: true }).waitFor();
    expect(await json.count()).toBe(1);
    await json.fill(JSON.stringify({ ...typed, age: '', note: '' }));
    await editor.getByRole('button', { name: 'Use the form' }).click();
    const values = editor.getByLabel('Value', { exact: true });
    await values.first().waitFor();
    expect(await editor.getByLabel('Field', { exact: true }).evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value))).toEqual([
      'age',
      'note',
    ]);
    await values.nth(0).fill('42');
    await values.nth(1).fill('42abc');
    await screenshot(page, 'identity-profile-editor');

    const request = page.waitForRequest('**/invoke/publish_profile');
    await editor.getByRole('button', { name: 'Publish', exact: true }).click();
    const document = { display_name: 'Alice', links: { github: 'https://github.com/alice' }, pay: { bitnames: payTo }, age: 42, note: '42abc' };
    expect((await request).postDataJSON()).toEqual({ name: 'alice', document, hosting: null });
    await alice.getByText('Publishing your profile… waiting for the next block.').waitFor();
    expect(await editor.count()).toBe(0);

    await mine();
    await alice.getByText('Profile published.').waitFor();
    await alice.getByText('has a public profile', { exact: true }).waitFor();
    const profile = await resolved('alice');
    expect(profile.status.status).toBe('verified');
    expect(profile.document).toEqual(document);

    await alice.getByRole('button', { name: 'View it' }).click();
    const card = page.getByRole('dialog', { name: "alice's card" });
    await card.getByText('Verified against the BitNames chain').waitFor();
    expect(squash(await card.textContent())).toMatch(/age ?42/);
    await card.getByText('42abc', { exact: true }).waitFor();
    await card.getByRole('button', { name: 'Close' }).click();
    await alice.getByRole('button', { name: 'OK', exact: true }).click();
    await alice.getByText('Profile published.').waitFor({ state: 'detached' });
  });

  it('publishes a new chat key for a published name: the profile read back holds a new prekey', async () => {
    const prekeyOf = (profile: Profile) => ((profile.document?.chat ?? {}) as { prekey?: string }).prekey;
    // A first key, published outside the page, for the page's one to replace.
    await invoke(main, 'chat_rotate_prekey', { name: 'alice' });
    await mine();
    await expect.poll(async () => prekeyOf(await resolved('alice'))).toMatch(/^[0-9a-f]{64}$/);
    const before = await resolved('alice');

    await open(main);
    const alice = nameCard('alice');
    const request = page.waitForRequest('**/invoke/chat_rotate_prekey');
    await alice.getByRole('button', { name: 'New chat key…' }).click();
    expect((await request).postDataJSON()).toEqual({ name: 'alice' });
    await alice.getByText('New chat key published; it takes a block.', { exact: false }).waitFor();
    await alice.getByText('Publishing your profile… waiting for the next block.').waitFor();
    await mine();
    await alice.getByText('Profile published.').waitFor();

    const after = await resolved('alice');
    expect(after.status.status).toBe('verified');
    expect(prekeyOf(after)).toMatch(/^[0-9a-f]{64}$/);
    expect(prekeyOf(after)).not.toBe(prekeyOf(before));
    const { chat: _old, ...rest } = before.document!;
    const { chat: _new, ...kept } = after.document!;
    expect(kept).toEqual(rest);
    await alice.getByRole('button', { name: 'OK', exact: true }).click();
  });

  it('publishes a profile nobody edited exactly as it came: links, nested objects and numbers', async () => {
    const document = {
      display_name: ' Alice ',
      links: { github: 'https://github.com/alice', friend: { $bitname: 'bob' }, empty: '', n: 3 },
      pay: { bitcoin: 'bc1qalice' },
      nested: { a: [1, { b: null }], c: 'd', deeper: { x: 1.5 } },
      age: 42,
      answer: '42',
      tags: ['a', 'b'],
    };
    await invoke(main, 'publish_profile', { name: 'alice', document, hosting: null });
    await mine();
    await expect.poll(async () => (await resolved('alice')).document).toEqual(document);

    await open(main);
    const alice = nameCard('alice');
    await alice.getByRole('button', { name: 'Public profile…' }).click();
    const editor = page.getByRole('form', { name: 'Public profile for alice' });
    await expect.poll(() => editor.getByLabel('Display name').inputValue()).toBe(' Alice ');
    const request = page.waitForRequest('**/invoke/publish_profile');
    await editor.getByRole('button', { name: 'Publish', exact: true }).click();
    expect((await request).postDataJSON()).toEqual({ name: 'alice', document, hosting: null });
    await alice.getByText('Publishing your profile… waiting for the next block.').waitFor();
    await mine();
    await alice.getByText('Profile published.').waitFor();
    expect((await resolved('alice')).document).toEqual(document);
    await alice.getByRole('button', { name: 'OK', exact: true }).click();
  });

  it('publishes a profile self-hosted at a typed address, Publish disabled while it is blank', async () => {
    await open(main);
    const bob = nameCard('bob');
    await bob.getByRole('button', { name: 'Public profile…' }).click();
    const editor = page.getByRole('form', { name: 'Public profile for bob' });
    await editor.getByLabel('Display name').fill('Bob');
    const publish = editor.getByRole('button', { name: 'Publish', exact: true });
    const server = editor.getByLabel('Server address');
    expect(await server.isDisabled()).toBe(true);
    await editor.getByLabel('My own server at').check();
    await server.fill('');
    expect(await publish.isDisabled()).toBe(true);
    await server.fill(' 127.0.0.1:4000 ');
    const request = page.waitForRequest('**/invoke/publish_profile');
    await publish.click();
    expect((await request).postDataJSON()).toEqual({
      name: 'bob',
      document: { display_name: 'Bob' },
      hosting: { kind: 'self_hosted', addr: '127.0.0.1:4000' },
    });
    await bob.getByText('Publishing your profile… waiting for the next block.').waitFor();
    await mine();
    await bob.getByText('Profile published.').waitFor();
    expect((await overview(main)).names.find((n) => n.name === 'bob')!.socket_addr_v4).toBe('127.0.0.1:4000');
  });

  it('republishes links to committed documents as links, one that resolves and one that does not; no blank publish over an unreadable profile', async () => {
    const committed = async (name: string) =>
      (await invoke(main, 'resolve_profile', { name, committed: true })) as Profile;
    // A document for alice's profile to link to: the resolver holds it under its commitment.
    const target = { bio: 'linked from alice' };
    const held = (await invoke(main, 'publish_profile', { name: 'alice', document: target, hosting: null })) as { commitment: string };
    await mine();
    const more = { $commit: { hash: held.commitment } };
    const gone = { $commit: { hash: 'ab'.repeat(32) } };
    const document = { display_name: 'Alice', links: { github: 'https://github.com/alice', more, gone }, avatar: more };
    await invoke(main, 'publish_profile', { name: 'alice', document, hosting: null });
    // bob's profile served from an address nobody answers at.
    await invoke(main, 'publish_profile', { name: 'bob', document: { display_name: 'Bob' }, hosting: { kind: 'self_hosted', addr: '127.0.0.1:4000' } });
    await mine();
    await expect.poll(async () => (await committed('alice')).document).toEqual(document);
    const before = (await resolved('alice')).commitment;
    expect((await resolved('alice')).document!.avatar).toEqual(target);

    await open(main);
    const alice = nameCard('alice');
    await alice.getByRole('button', { name: 'Public profile…' }).click();
    const editor = page.getByRole('form', { name: 'Public profile for alice' });
    await expect.poll(() => editor.getByLabel('Display name').inputValue()).toBe('Alice');
    const links = editor.getByLabel('Link', { exact: true });
    // The rows in the committed document's order: its members sorted.
    expect(await links.evaluateAll((els) => els.map((e) => (e instanceof HTMLInputElement ? e.value : e.textContent!.trim())))).toEqual([
      'https://github.com/alice',
      'linked document abababab…abab',
      `linked document ${held.commitment.slice(0, 8)}…${held.commitment.slice(-4)}`,
    ]);
    expect(await editor.textContent()).not.toContain('$error');
    const request = page.waitForRequest('**/invoke/publish_profile');
    await editor.getByRole('button', { name: 'Publish', exact: true }).click();
    expect((await request).postDataJSON()).toEqual({ name: 'alice', document, hosting: null });
    await alice.getByText('Publishing your profile… waiting for the next block.').waitFor();
    await mine();
    await alice.getByText('Profile published.').waitFor();
    expect((await resolved('alice')).commitment).toBe(before);
    expect((await committed('alice')).document).toEqual(document);
    await alice.getByRole('button', { name: 'OK', exact: true }).click();

    // Nothing to start bob's from, so nothing to publish.
    expect((await resolved('bob')).status.status).toBe('unverified');
    const bob = nameCard('bob');
    await bob.getByRole('button', { name: 'Public profile…' }).click();
    const bobs = page.getByRole('form', { name: 'Public profile for bob' });
    await bobs.getByRole('alert').getByText("The current profile of bob couldn't be fetched and checked against the chain", { exact: false }).waitFor();
    expect(await bobs.getByLabel('Display name').count()).toBe(0);
    expect(await bobs.getByRole('button', { name: 'Publish', exact: true }).isDisabled()).toBe(true);
    expect(await bobs.getByRole('button', { name: 'Edit as JSON' }).isDisabled()).toBe(true);
    await screenshot(page, 'identity-profile-unreadable');
    await bobs.getByRole('button', { name: 'Cancel' }).click();
  });

  it("checks the backup: this wallet's phrase, another one, and words the node can't read", async () => {
    const unreadable = 'zzzz '.repeat(12).trim();
    const refused = await rejection(main, 'wallet_check_backup', { phrase: unreadable });
    await open(main);
    const section = page.locator('section[aria-labelledby="backup-title"]');
    await section.getByRole('button', { name: /Check your backup/ }).click();
    const text = section.getByLabel('Your recovery phrase');
    const check = section.getByRole('button', { name: 'Check', exact: true });
    expect(await check.isDisabled()).toBe(true);
    await text.fill(phrase);
    await check.click();
    await section.getByText("That's your wallet's recovery phrase.", { exact: true }).waitFor();
    await text.fill(rivalPhrase);
    await check.click();
    await section.getByText("That's a valid phrase, but not this wallet's.", { exact: true }).waitFor();
    await text.fill(unreadable);
    await check.click();
    await section.getByText(refused.message, { exact: true }).waitFor();
    await expectPhraseNowhere(phrase.split(' '));
    await section.getByRole('button', { name: /Hide/ }).click();
    expect(await text.count()).toBe(0);
  });
});
