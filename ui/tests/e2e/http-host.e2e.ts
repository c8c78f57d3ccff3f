/**
 * The bundle served over HTTP, as the browser bridge serves it: commands go
 * out as POST /invoke/<command>, events come in over /events.
 */
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { NODE_ONLINE, SETTINGS } from './mock-shell';
import { startHttpHost, type HttpHost } from './http-host';
import { expectClean, launch, watchedPage, type Browser } from './support';

const ok = (body: unknown) => () => ({ status: 200, body });

let host: HttpHost;
let browser: Browser;
let page: Page;
let problems: string[];

beforeAll(async () => {
  host = await startHttpHost({
    lock_status: ok({ state: 'unlocked', after_minutes: 0 }),
    lock_touch: ok(null),
    node_status: ok(NODE_ONLINE),
    my_identities: ok([{ name: 'alice', can_sign: true }]),
    get_settings: ok(SETTINGS),
    unlock: (args) =>
      args.passphrase === 'open sesame'
        ? { status: 200, body: { state: 'unlocked', after_minutes: 0 } }
        : { status: 400, body: { kind: 'wrong_passphrase', message: 'Wrong passphrase.' } },
  });
  browser = await launch();
});

afterAll(async () => {
  await browser?.close();
  await host?.close();
});

afterEach(async () => {
  await expectClean(page, problems);
  await page.close();
});

async function open(): Promise<Page> {
  ({ page, problems } = await watchedPage(browser));
  // Signing in: the token address sets the session cookie and sends the page to "/".
  await page.goto(`${host.url}?token=${host.token}`);
  expect(new URL(page.url()).search).toBe('');
  await page.locator('#app > *').first().waitFor();
  return page;
}

describe('over HTTP', () => {
  it('calls commands with the session cookie and reads their results', async () => {
    await open();
    await page.getByText('Online · 12,345 blocks').waitFor();
    const names = host.calls.map((c) => c.cmd);
    expect(names).toEqual(expect.arrayContaining(['node_status', 'lock_status', 'my_identities', 'get_settings']));
    expect(host.calls.find((c) => c.cmd === 'node_status')?.args).toEqual({});
    await page.getByText('· 2 of 4 done').waitFor();
  });

  it('shows the lock screen on a "locked" event and unlocks with POST /invoke/unlock', async () => {
    await open();
    await page.getByText('Online · 12,345 blocks').waitFor();
    await expect.poll(() => host.streams()).toBeGreaterThan(0);
    host.emit('locked');
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
    await page.locator('#unlock-passphrase').fill('guess');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').getByText('Wrong passphrase.').waitFor();
    await page.locator('#unlock-passphrase').fill('open sesame');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
  });

  it('reads the keychain state again once its event stream opens: a "keychain-ready" sent before is not missed', async () => {
    const waiting = { storage: 'loading', error: null, contacts: [], blocked: [] };
    host.handlers.contacts_overview = ok(waiting);
    try {
      ({ page, problems } = await watchedPage(browser));
      let release!: () => void;
      const held = new Promise<void>((go) => (release = go));
      await page.route('**/events', async (route) => {
        await held;
        await route.continue();
      });
      await page.goto(`${host.url}?token=${host.token}`);
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Contacts' }).click();
      const notice = page.getByText(/^Waiting for access to your system keychain/);
      await notice.waitFor();

      // The keychain opens while the page has no stream: the event reaches nobody.
      host.handlers.contacts_overview = ok({ ...waiting, storage: 'encrypted' });
      expect(host.streams()).toBe(0);
      host.emit('keychain-ready');
      release();
      await notice.waitFor({ state: 'detached' });
      await page.getByText('Encrypted on this computer').waitFor();
    } finally {
      delete host.handlers.contacts_overview;
    }
  });

  it('turns a plain-text refusal into an internal error', async () => {
    await open();
    await page.getByText('Online · 12,345 blocks').waitFor();
    await expect.poll(() => host.streams()).toBeGreaterThan(0);
    const unlock = host.handlers.unlock!;
    delete host.handlers.unlock; // the double now answers 404 "Command unlock not found"
    try {
      host.emit('locked');
      await page.locator('#unlock-passphrase').fill('anything');
      await page.getByRole('button', { name: 'Unlock' }).click();
      await page.getByRole('alert').getByText('Command unlock not found').waitFor();
    } finally {
      host.handlers.unlock = unlock;
    }
  });
});
