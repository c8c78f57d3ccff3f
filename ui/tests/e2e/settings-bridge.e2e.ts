/**
 * The Settings page against the real `vorn-bridge` and the fake BitNames
 * node, from a fresh app (no settings file, nothing stored): connecting to a
 * node behind a proxy that asks for a password, the chat hubs (a `vorn-hub`
 * on loopback), running the app's own hub, the app lock, a backup carried to
 * a second fresh app, and the profile settings. Only the window's file
 * dialogs, which a headless bridge has not got, are stood in for. The suite
 * skips, with a line saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hintFor, nodeSettingsHintFor } from '../../src/lib/errors';
import { hubInfoText } from '../../src/lib/settings';
import type { HubInfo, OwnHub, SettingsView } from '../../src/lib/types';
import {
  type App,
  BRIDGE,
  FAKE_NODE,
  HUB,
  invoke,
  type Rejection,
  rejection,
  startBridge,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import {
  ARTIFACTS_DIR,
  type Browser,
  launch,
  openApp,
  SMALL_WINDOW,
  smallScreenshots,
  tabProblems,
  useShownPage,
} from './support';

if (!BRIDGE || !FAKE_NODE) {
  console.log(
    `skip: ${!BRIDGE ? 'vorn-bridge' : 'fake-bitnames-node'} is not built (build/default, or set ` +
      `${!BRIDGE ? 'VORN_BRIDGE_BIN' : 'VORN_FAKE_NODE_BIN'}); the Settings bridge tests do not run`,
  );
} else if (!HUB) {
  console.log('skip: vorn-hub is not built (build/default, or set VORN_HUB_BIN); the chat hub test does not run');
}

const USER = 'vorn';
const PASSWORD = 'proxy-pass-3b81';

describe.skipIf(!BRIDGE || !FAKE_NODE)('Settings page on vorn-bridge', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let nodeUrl: string;
  let hub: ChildProcess | undefined;
  let first: App;
  const others: App[] = [];
  let browser: Browser;
  let page: Page;
  const shownPage = useShownPage();

  async function freshApp(name: string): Promise<App> {
    const dir = join(root, name);
    mkdirSync(dir);
    const token = `settings-bridge-${name}-4f2a91`;
    const { child, url } = await startBridge(dir, token, null);
    return { dir, token, url, child };
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-settings-e2e-'));
    // A wallet with a name, behind a proxy that wants a username and password.
    const scratch = await startPrinting(FAKE_NODE!, [], {});
    const phrase = await fetch(scratch.url, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'generate_mnemonic', params: [] }),
    }).then(async (res) => String(((await res.json()) as { result: unknown }).result));
    await stop(scratch.child);
    const header = `Basic ${Buffer.from(`${USER}:${PASSWORD}`).toString('base64')}`;
    const started = await startPrinting(
      FAKE_NODE!,
      ['--phrase', phrase, '--register', 'alice', '--authorization', header],
      {},
    );
    node = started.child;
    nodeUrl = started.url;
    first = await freshApp('first');
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of [first, ...others]) if (app) await stop(app.child);
    await stopAndRemove(root, hub, node);
  });

  /** Opens the app's window; with `banner` the getting-started checklist shows. */
  async function open(app: App, options: { banner?: boolean } = {}): Promise<Page> {
    ({ page } = await shownPage.open(browser));
    await openApp(page, app, { firstRun: options.banner });
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    return page;
  }

  async function openSettings(): Promise<void> {
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  }

  const nodeForm = () => page.locator('form[aria-labelledby="node-title"]');
  const pill = () => page.getByRole('navigation', { name: 'Pages' }).getByText(/^(Online|Node offline|Connecting)/);
  const connection = () => nodeForm().getByLabel('Connection');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

  /** The update the page sends with the next call of `cmd`, once that call is answered. */
  async function sentUpdate(cmd: string, act: () => Promise<void>): Promise<{ node: Record<string, unknown>; secret: unknown }> {
    const request = page.waitForRequest(`**/invoke/${cmd}`);
    await act();
    return ((await request).postDataJSON() as { update: { node: Record<string, unknown>; secret: unknown } }).update;
  }

  async function expectError(
    where: ReturnType<typeof page.locator>,
    error: Rejection,
    hint: string | null = hintFor(error.kind),
  ): Promise<void> {
    const notice = where.locator('.notice.bad');
    await notice.getByText(error.message, { exact: true }).waitFor();
    expect(await notice.locator('.hint').allTextContents()).toEqual(hint ? [hint] : []);
  }

  it('connects a fresh app to a node that asks for a password, from the checklist', async () => {
    // A fresh app's enforcer address is its default, sent back unchanged.
    const fresh = (await invoke(first, 'get_settings')) as { node: { mainchain_url: string } };
    const enforcer = fresh.node.mainchain_url;
    await open(first, { banner: true });
    await expect.poll(() => pill().textContent()).toBe('Node offline');
    const checklist = page.getByRole('region', { name: /^Getting started/ });
    const step = checklist.locator('li', { hasText: 'Connect to a BitNames node' });
    await step.getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    // It lands on the node form: in view, the address ready for typing.
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('node-url');
    const box = (await nodeForm().boundingBox())!;
    expect(box.y).toBeGreaterThanOrEqual(8);
    expect(box.y).toBeLessThan(page.viewportSize()!.height / 2);

    await page.locator('#node-url').fill(nodeUrl);
    await nodeForm().getByText('Username & password', { exact: true }).click();
    await page.locator('#node-username').fill(USER);
    await page.locator('#node-secret').fill('not-the-password');
    await nodeForm().getByRole('button', { name: 'Test connection' }).click();
    const refused = connection();
    await refused.getByText('Could not connect.', { exact: true }).waitFor();
    expect(await refused.getAttribute('class')).toContain('bad');
    expect(await refused.locator('.hint').textContent()).toBe(hintFor('unauthorized'));

    await page.locator('#node-secret').fill(PASSWORD);
    const tested = await sentUpdate('test_connection', () =>
      nodeForm().getByRole('button', { name: 'Test connection' }).click(),
    );
    expect(tested).toEqual({
      node: { url: nodeUrl, mainchain_url: enforcer, auth_kind: 'basic', username: USER, timeout_secs: 10 },
      secret: PASSWORD,
    });
    await connection().getByText(`Connected to ${nodeUrl}.`, { exact: true }).waitFor();
    expect(squash(await connection().textContent())).toMatch(/blocks\. Wallet balance /);

    const saved = await sentUpdate('save_settings', () => nodeForm().getByRole('button', { name: 'Save' }).click());
    expect(saved.secret).toBe(PASSWORD);
    await nodeForm().getByText('Saved', { exact: true }).waitFor();
    await expect.poll(() => pill().textContent()).toMatch(/^Online · [\d,]+ blocks$/);
    await step.locator('.mark svg').waitFor();
    expect(await step.getAttribute('class')).toContain('done');
    // The password is stored now: masked, with the way to change it.
    await nodeForm().getByText('••••••••', { exact: true }).waitFor();
    await nodeForm().getByRole('button', { name: 'Change' }).waitFor();
    expect(await nodeForm().getByRole('button', { name: 'Save' }).isDisabled()).toBe(true);

    // Saving again without touching the password keeps the stored one.
    await page.locator('#node-timeout').fill('20');
    const again = await sentUpdate('save_settings', () => nodeForm().getByRole('button', { name: 'Save' }).click());
    expect(again).toEqual({
      node: { url: nodeUrl, mainchain_url: enforcer, auth_kind: 'basic', username: USER, timeout_secs: 20 },
      secret: null,
    });
    await nodeForm().getByText('Saved', { exact: true }).waitFor();
    const status = (await invoke(first, 'node_status')) as { reachable: boolean; error: unknown };
    expect(status).toMatchObject({ reachable: true, error: null });
    await nodeForm().getByRole('button', { name: 'Test connection' }).click();
    await connection().getByText(`Connected to ${nodeUrl}.`, { exact: true }).waitFor();

    // An address that isn't one: the back end's words and hint, and nothing saved.
    const bad = 'htp//no-such-node';
    const update = { node: { url: bad, mainchain_url: enforcer, auth_kind: 'basic', username: USER, timeout_secs: 20 }, secret: null };
    const refusal = await rejection(first, 'save_settings', { update });
    expect(refusal.kind).toBe('config');
    await page.locator('#node-url').fill(bad);
    await nodeForm().getByRole('button', { name: 'Save' }).click();
    // Beside the node's own form, a refused address is the one above.
    await expectError(nodeForm(), refusal, nodeSettingsHintFor(refusal.kind));
    const view = (await invoke(first, 'get_settings')) as { node: { url: string; timeout_secs: number } };
    expect(view.node).toMatchObject({ url: nodeUrl, timeout_secs: 20 });
  });

  /** The body the page sends with the next call of `cmd`, once that call is answered. */
  async function sent(cmd: string, act: () => Promise<void>): Promise<Record<string, unknown>> {
    const answered = page.waitForResponse(`**/invoke/${cmd}`);
    await act();
    return (await answered).request().postDataJSON() as Record<string, unknown>;
  }

  const settings = async () => (await invoke(first, 'get_settings')) as SettingsView;

  it.skipIf(!HUB)('adds a hub without its trailing slash, checks it, adds it only once and removes it', async () => {
    const started = await startPrinting(
      HUB!,
      ['--data-dir', join(root, 'hub'), '--node-url', nodeUrl, '--bind', '127.0.0.1', '--port', '0', '--hub-name', 'Loopy'],
      { VORN_HUB_NODE_AUTH: `basic:${USER}:${PASSWORD}` },
    );
    hub = started.child;
    const typed = started.url;
    expect(typed.endsWith('/')).toBe(true);
    const bare = typed.slice(0, -1);
    const info = (await invoke(first, 'hub_info', { url: bare })) as HubInfo;
    expect(info.name).toBe('Loopy');
    expect(info.roles.length).toBeGreaterThan(0);

    await open(first);
    await openSettings();
    const hubs = page.getByRole('region', { name: 'Chat hubs' });
    await hubs.getByText(/^No hubs\. Messages only arrive while both of you have Vorn open/).waitFor();
    // An address that is none is refused as a hub's, not as the node's.
    await page.locator('#hub-add').fill('ftp://hub.example');
    await hubs.getByRole('button', { name: 'Add hub' }).click();
    await hubs.locator('.notice.bad').getByText(/^invalid hub address: /).waitFor();
    expect(await hubs.getByText('node endpoint', { exact: false }).count()).toBe(0);
    await page.locator('#hub-add').fill(typed);
    const added = await sent('save_chat_settings', () => hubs.getByRole('button', { name: 'Add hub' }).click());
    expect((added.chat as { hubs: string[] }).hubs).toEqual([bare]);
    const row = hubs.getByRole('listitem').filter({ hasText: bare });
    await row.getByText(hubInfoText(info), { exact: true }).waitFor();
    expect(await page.locator('#hub-add').inputValue()).toBe('');
    expect((await settings()).chat.hubs).toEqual([bare]);

    // Listed already: nothing is saved, the list stays as it is.
    let saves = 0;
    page.on('request', (request) => {
      if (request.url().endsWith('/invoke/save_chat_settings')) saves += 1;
    });
    await page.locator('#hub-add').fill(typed);
    await hubs.getByRole('button', { name: 'Add hub' }).click();
    expect(await sent('hub_info', () => row.getByRole('button', { name: 'Check' }).click())).toEqual({ url: bare });
    await row.getByRole('button', { name: 'Check' }).waitFor();
    await row.getByText(hubInfoText(info), { exact: true }).waitFor();
    expect(saves).toBe(0);
    expect(await hubs.getByRole('listitem').count()).toBe(1);

    await row.getByRole('button', { name: 'Remove' }).click();
    await hubs.getByText(/^No hubs\./).waitFor();
    expect((await settings()).chat.hubs).toEqual([]);

    // A hub address the back end refuses: its words alone, not the node address's hint.
    const unusable = 'ftp://hub.example.org';
    const refused = await rejection(first, 'save_chat_settings', { chat: { hubs: [unusable], use_mailbox: true } });
    expect(refused.kind).toBe('config');
    await page.locator('#hub-add').fill(unusable);
    await hubs.getByRole('button', { name: 'Add hub' }).click();
    const notice = hubs.locator('.notice.bad');
    await notice.getByText(refused.message, { exact: true }).waitFor();
    expect(await notice.locator('.hint').count()).toBe(0);
    expect(await page.locator('#hub-add').inputValue()).toBe(unusable);
    expect((await settings()).chat.hubs).toEqual([]);
    await page.locator('#hub-add').fill('');

    // The mailbox switch is saved as it is flipped, and back.
    const mailbox = hubs.getByRole('switch', { name: 'Leave and collect mail' });
    const before = (await settings()).chat.use_mailbox;
    expect(await mailbox.isChecked()).toBe(before);
    for (const want of [!before, before]) {
      const flipped = await sent('save_chat_settings', () => hubs.getByText('Leave and collect mail', { exact: true }).click());
      expect(flipped.chat).toEqual({ hubs: [], use_mailbox: want });
      expect((await settings()).chat.use_mailbox).toBe(want);
      await expect.poll(() => mailbox.isChecked()).toBe(want);
    }
  });

  it('runs its own hub on loopback, uses it for mail and stops it', async () => {
    await open(first);
    await openSettings();
    const own = page.getByRole('region', { name: 'Run a hub' });
    const hubs = page.getByRole('region', { name: 'Chat hubs' });
    // Loopback only, on a port the system picks; an empty BitName goes as null.
    await own.getByRole('button', { name: 'Settings…' }).click();
    await page.locator('#own-hub-bind').fill('127.0.0.1');
    await page.locator('#own-hub-port').fill('0');
    await page.locator('#own-hub-name').fill('');
    const saved = await sent('save_own_hub_settings', () => own.getByRole('button', { name: 'Save' }).click());
    expect((saved.update as { hub: Record<string, unknown> }).hub).toMatchObject({ bind: '127.0.0.1', port: 0, hub_name: null });
    await own.getByText('It would listen on 127.0.0.1:0 and keep what it holds beside Vorn\'s own data.').waitFor();

    await own.getByRole('button', { name: 'Start a hub' }).click();
    await own.getByText('running', { exact: true }).waitFor();
    const status = (await invoke(first, 'own_hub_status')) as OwnHub;
    expect(status).toMatchObject({ running: true, in_use: false });
    expect(status.url).toMatch(/^http:\/\/127\.0\.0\.1:\d+$/);
    expect(status.data_dir!.startsWith(first.dir)).toBe(true);
    expect(await own.locator('dt').allTextContents()).toEqual(['Listening on', 'Holding it in', 'Mail']);
    expect(await own.locator('dd').allTextContents()).toEqual([status.url, status.data_dir, 'kept for 14 days']);

    const use = own.getByRole('checkbox', { name: 'Use it for my own mail and profiles' });
    expect(await use.isChecked()).toBe(false);
    await use.check();
    await hubs.getByRole('listitem').filter({ hasText: status.url! }).waitFor();
    expect((await settings()).chat.hubs[0]).toBe(status.url);
    expect(((await invoke(first, 'own_hub_status')) as OwnHub).in_use).toBe(true);

    await own.getByRole('button', { name: 'Stop it' }).click();
    await own.getByRole('button', { name: 'Start a hub' }).waitFor();
    expect(await own.getByText('running', { exact: true }).count()).toBe(0);
    expect(await own.getByRole('checkbox', { name: 'Use it for my own mail and profiles' }).count()).toBe(0);
    expect(((await invoke(first, 'own_hub_status')) as OwnHub)).toMatchObject({ running: false, in_use: false, url: null });
    expect((await settings()).chat.hubs).toContain(status.url);
    await hubs.getByRole('listitem').filter({ hasText: status.url! }).waitFor();

    // Taken out again, for the tests that follow.
    await hubs.getByRole('listitem').filter({ hasText: status.url! }).getByRole('button', { name: 'Remove' }).click();
    await hubs.getByText(/^No hubs\./).waitFor();
  });

  it('sets a lock, locks now and unlocks; the idle time is saved', async () => {
    await open(first);
    await openSettings();
    const lock = page.getByRole('region', { name: 'Lock' });
    const setLock = lock.getByRole('button', { name: 'Set a lock' });
    const passphrase = 'a long lock passphrase';
    await page.locator('#lock-passphrase').fill(passphrase);
    await page.locator('#lock-passphrase-again').fill('a long lock passphras');
    await lock.getByText("Those don't match.", { exact: true }).waitFor();
    expect(await setLock.isDisabled()).toBe(true);
    await page.locator('#lock-passphrase-again').fill('');
    expect(await lock.getByText("Those don't match.").count()).toBe(0);
    await page.locator('#lock-passphrase-again').fill(passphrase);
    expect(await setLock.isDisabled()).toBe(false);
    await setLock.click();
    await lock.getByText('A lock is set: Vorn asks for the passphrase when it starts and after it locks.', { exact: true }).waitFor();

    await page.locator('#lock-idle').selectOption({ label: '15 minutes' });
    await expect.poll(async () => ((await invoke(first, 'lock_status')) as { after_minutes: number }).after_minutes).toBe(15);
    expect(await page.locator('#lock-idle').inputValue()).toBe('15');

    const reloaded = page.waitForEvent('load');
    await lock.getByRole('button', { name: 'Lock now' }).click();
    await reloaded;
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
    await page.locator('#unlock-passphrase').fill('not it');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.locator('.lock .notice.bad').getByText("that passphrase doesn't unlock Vorn, or its lock file has been altered", { exact: true }).waitFor();
    await page.locator('#unlock-passphrase').fill(passphrase);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    expect(((await invoke(first, 'lock_status')) as { state: string }).state).toBe('unlocked');

    // Removed again, for the backup that follows.
    await openSettings();
    await page.locator('#lock-passphrase-remove').fill(passphrase);
    await lock.getByRole('button', { name: 'Remove the lock' }).click();
    await lock.getByRole('button', { name: 'Set a lock' }).waitFor();
  });

  it('saves a backup and restores it in another fresh app; a wrong passphrase says so', async () => {
    const file = join(root, 'backups', 'mine.vorn');
    mkdirSync(join(root, 'backups'));
    const passphrase = 'a long backup passphrase';
    await open(first);
    await openSettings();
    const backup = page.getByRole('region', { name: 'Backup' });
    let asked: { title?: string; defaultPath?: string | null; multiple?: boolean } = {};
    const standIn = async (answer: unknown) => {
      await page.route('**/invoke/shell:dialog_*', async (route) => {
        asked = route.request().postDataJSON();
        await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answer) });
      });
    };
    await standIn(file);
    const today = new Date().toISOString().slice(0, 10);
    await page.locator('#backup-passphrase').fill(passphrase);
    await page.locator('#backup-passphrase-again').fill(`${passphrase}!`);
    await backup.getByText("Those don't match.", { exact: true }).waitFor();
    expect(await backup.getByRole('button', { name: 'Save a backup…' }).isDisabled()).toBe(true);
    await page.locator('#backup-passphrase-again').fill(passphrase);
    await backup.getByRole('button', { name: 'Save a backup…' }).click();
    await backup.locator('.notice.ok').getByText('Saved 0 contacts and 0 messages across 0 conversations.', { exact: true }).waitFor();
    expect(asked).toEqual({ title: 'Save your Vorn backup', defaultPath: `vorn-backup-${today}.vorn` });
    expect(existsSync(file)).toBe(true);
    expect(await page.locator('#backup-passphrase').inputValue()).toBe('');
    await page.close();
    shownPage.forget();

    const second = await freshApp('second');
    others.push(second);
    await open(second);
    await openSettings();
    const restore = page.getByRole('region', { name: 'Backup' });
    await standIn([file]);
    const wrong = await rejection(second, 'vault_import', { path: file, passphrase: 'not the passphrase' });
    expect(wrong.kind).toBe('wrong_passphrase');
    await page.locator('#backup-passphrase').fill('not the passphrase');
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await expectError(restore, wrong);
    expect(asked).toEqual({ title: 'Open a Vorn backup', multiple: false });

    await page.locator('#backup-passphrase').fill(passphrase);
    await restore.getByRole('button', { name: 'Restore from a backup…' }).click();
    await restore.locator('.notice.ok').getByText('Added 0 contacts and 0 messages.', { exact: true }).waitFor();
    expect(await restore.locator('.notice.bad').count()).toBe(0);
  });

  it('saves the profile settings with a blank resolver as null', async () => {
    await open(first);
    await openSettings();
    const profiles = page.locator('form[aria-labelledby="profiles-title"]');
    const save = profiles.getByRole('button', { name: 'Save' });
    expect(await save.isDisabled()).toBe(true);
    // An address that is none is refused as the resolver's, not as the node's.
    await page.locator('#profiles-resolver').fill('ftp://resolver.example');
    await save.click();
    await profiles.locator('.notice.bad').getByText(/^invalid resolver address: /).waitFor();
    expect(await profiles.getByText('node endpoint', { exact: false }).count()).toBe(0);
    await page.locator('#profiles-resolver').fill('   ');
    await profiles.getByText('Follow names that point to local-network addresses', { exact: true }).click();
    const body = await sent('save_profile_settings', () => save.click());
    expect(body).toEqual({ profiles: { resolver_url: null, allow_private: true } });
    await profiles.getByText('Saved', { exact: true }).waitFor();
    expect(await save.isDisabled()).toBe(true);
    expect((await settings()).profiles).toEqual({ resolver_url: null, allow_private: true });
  });

  it('reads the lock state when its event stream opens, so a lock it was not told of still shows', async () => {
    ({ page } = await shownPage.open(browser));
    await page.addInitScript(() => localStorage.setItem('vorn.firstrun.dismissed', '1'));
    // The event stream is held back, as when events go out before the page listens.
    let release!: () => void;
    const held = new Promise<void>((ok) => (release = ok));
    let asked = 0;
    await page.route('**/events', async (route) => {
      await held;
      await route.continue();
    });
    page.on('request', (request) => {
      if (request.url().endsWith('/invoke/lock_status')) asked += 1;
    });
    await page.goto(`${first.url}?token=${first.token}`);
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    await expect.poll(() => asked).toBe(1);

    // Locked meanwhile, with no event to say so ("lock_now" sends none).
    const passphrase = 'a lock set behind its back';
    await invoke(first, 'lock_set', { passphrase });
    await invoke(first, 'lock_now');
    release();
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
    await page.locator('#unlock-passphrase').fill(passphrase);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    await invoke(first, 'lock_remove', { passphrase });
  });

  it('at 800x600 only its own area scrolls while Tab goes through every control, switches too', async () => {
    await open(first);
    await page.setViewportSize(SMALL_WINDOW);
    await openSettings();
    const focused: string[] = [];
    const seen = (event: string) => focused.push(event);
    await page.exposeFunction('__sawSwitch', seen);
    await page.evaluate(() =>
      document.addEventListener('focusin', (e) => {
        const el = e.target as HTMLElement;
        if (el.getAttribute('role') === 'switch') (window as unknown as { __sawSwitch: (s: string) => void }).__sawSwitch(el.id);
      }),
    );
    expect(await tabProblems(page, 200)).toEqual([]);
    // Both switches were on the way.
    expect([...new Set(focused)].sort()).toEqual(['hubs-mailbox', 'profiles-private']);
    await smallScreenshots(page, 'settings');
  });

  it('looks right in light and in dark', async () => {
    await open(first);
    await openSettings();
    mkdirSync(ARTIFACTS_DIR, { recursive: true });
    // Tall enough for the whole page: the window's own area scrolls, not the document.
    await page.setViewportSize({ width: 1120, height: 2800 });
    for (const [label, name] of [
      ['Light', 'settings-light'],
      ['Dark', 'settings-dark'],
    ] as const) {
      await page.getByRole('radiogroup', { name: 'Theme' }).getByText(label, { exact: true }).click();
      const path = join(ARTIFACTS_DIR, `${name}.png`);
      // Transitions finished: the colours of the theme just picked.
      await page.screenshot({ path, animations: 'disabled' });
      console.log(`screenshot: ${path}`);
    }
    await page.getByRole('radiogroup', { name: 'Theme' }).getByText('Follow the system', { exact: true }).click();
  });
});
