/**
 * The built bundle in chromium, under the content security policy, with a
 * stand-in for the desktop shell answering its commands.
 */
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { ALL_PAGES } from '../../src/lib/pages';
import { DEFAULT_SETUP, installMockShell, type MockSetup } from './mock-shell';
import { cspViolations, expectClean, pageHeading, screenshot, useDistInChromium, watchedPage } from './support';

const shared = useDistInChromium();
let page: Page;
let problems: string[];

async function open(setup: MockSetup = DEFAULT_SETUP, options: { clock?: boolean } = {}): Promise<Page> {
  ({ page, problems } = await watchedPage(shared.browser, options));
  await page.addInitScript(installMockShell, setup);
  await page.goto(shared.server.url);
  await page.locator('#app > *').first().waitFor();
  return page;
}

beforeEach(() => {
  problems = [];
});

afterEach(async () => {
  await expectClean(page, problems);
  await page.evaluate(() => localStorage.clear());
  await page.close();
});

const calls = (p: Page, cmd: string) => p.evaluate((c) => window.__vornMock.calls.filter((x) => x.cmd === c), cmd);

describe('shell', () => {
  it('starts on Messaging and moves between every page', async () => {
    await open();
    const nav = page.getByRole('navigation', { name: 'Pages' });
    await expect(nav.locator('[aria-current="page"]').textContent()).resolves.toContain('Messaging');
    for (const entry of ALL_PAGES) {
      const item = nav.getByRole('button', { name: entry.label, exact: true });
      await item.click();
      await page.getByRole('heading', { level: 1, name: pageHeading(entry), exact: true }).waitFor();
      expect(await item.getAttribute('aria-current')).toBe('page');
      expect(await item.getAttribute('title')).toBe(entry.tooltip);
      expect(await nav.locator('[aria-current="page"]').count()).toBe(1);
    }
  });

  it('shows the node as online with its block count, then offline', async () => {
    await open(DEFAULT_SETUP, { clock: true });
    const pill = page.locator('button[title="Node status"]');
    await pill.getByText('Online · 12,345 blocks').waitFor();
    // Hold the page's clock, so that a busy machine can't slip a poll in between the counts below.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1_000);
    await page.evaluate(() =>
      window.__vornMock.reply('node_status', {
        err: { kind: 'unreachable', message: 'the BitNames node is unreachable' },
      }),
    );
    // Step to the next poll, then check that the one after it comes five seconds later.
    const before = (await calls(page, 'node_status')).length;
    for (let waited = 0; (await calls(page, 'node_status')).length === before; waited += 100) {
      expect(waited).toBeLessThan(5_000);
      await page.clock.runFor(100);
    }
    const polls = (await calls(page, 'node_status')).length;
    await page.clock.runFor(4_900);
    expect((await calls(page, 'node_status')).length).toBe(polls);
    await page.clock.runFor(100);
    await pill.getByText('Node offline').waitFor();
    expect((await calls(page, 'node_status')).length).toBe(polls + 1);
    await pill.click();
    await page.getByRole('heading', { level: 1, name: 'Node' }).waitFor();
  });

  it('keeps a chosen theme across a reload', async () => {
    await open();
    expect(await page.evaluate(() => document.documentElement.getAttribute('data-theme'))).toBeNull();
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByRole('radiogroup', { name: 'Theme' }).getByText('Dark', { exact: true }).click();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    expect(await page.evaluate(() => localStorage.getItem('vorn.theme'))).toBe('dark');
    await page.reload();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(background).toBe('rgb(15, 17, 23)');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    expect(await page.getByRole('radio', { name: /Dark/ }).isChecked()).toBe(true);
  });

  it('locks on the "locked" event and opens again with the passphrase', async () => {
    await open();
    await page.getByRole('button', { name: 'Contacts', exact: true }).click();
    await page.evaluate(() => window.__vornMock.emit('locked'));
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
    expect(await page.getByRole('navigation', { name: 'Pages' }).count()).toBe(0);
    const field = page.locator('#unlock-passphrase');
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.getAttribute('autocomplete')).toBe('current-password');
    const unlock = page.getByRole('button', { name: 'Unlock' });
    expect(await unlock.isDisabled()).toBe(true);

    // No activity touch is sent while locked.
    const touchesBefore = (await calls(page, 'lock_touch')).length;
    await field.fill('wrong');
    await unlock.click();
    await page.getByRole('alert').getByText('That passphrase does not open this vault.').waitFor();
    expect((await calls(page, 'lock_touch')).length).toBe(touchesBefore);

    await field.fill(DEFAULT_SETUP.passphrase);
    await unlock.click();
    await page.getByRole('heading', { level: 1, name: 'Contacts' }).waitFor();
    const unlocks = await calls(page, 'unlock');
    expect(unlocks.map((c) => c.args)).toEqual([
      { passphrase: 'wrong' },
      { passphrase: DEFAULT_SETUP.passphrase },
    ]);
  });

  it('starts on the lock screen when the back end says locked', async () => {
    await open({
      ...DEFAULT_SETUP,
      replies: { ...DEFAULT_SETUP.replies, lock_status: { ok: { state: 'locked', after_minutes: 5 } } },
    });
    await page.getByRole('heading', { name: 'Vorn is locked' }).waitFor();
  });

  it('sends one activity touch for a burst of input', async () => {
    await open();
    for (let i = 0; i < 5; i++) await page.mouse.click(600, 300 + i);
    await page.keyboard.press('Shift');
    await expect.poll(async () => (await calls(page, 'lock_touch')).length).toBe(1);
  });

  it('walks the getting-started checklist and remembers its dismissal', async () => {
    await open();
    const banner = page.getByRole('region', { name: /Getting started/ });
    await banner.getByText('· 1 of 4 done').waitFor();
    await banner.getByRole('button', { name: 'Open Your names' }).click();
    await page.getByRole('heading', { level: 1, name: 'Your names' }).waitFor();
    await banner.getByRole('button', { name: 'Hide this' }).click();
    expect(await banner.count()).toBe(0);
    await page.reload();
    await page.getByRole('navigation', { name: 'Pages' }).waitFor();
    await page.getByText('Online · 12,345 blocks').waitFor();
    expect(await page.getByRole('region', { name: /Getting started/ }).count()).toBe(0);
  });

  it('runs under a policy that would catch an inline script', async () => {
    await open();
    await page.evaluate(() => {
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.body.append(s);
    });
    await expect.poll(() => cspViolations(page)).toEqual([expect.stringContaining('script-src')]);
    expect(await page.evaluate(() => (window as unknown as { __inline?: number }).__inline)).toBeUndefined();
    // That violation was provoked on purpose.
    await page.evaluate(() => ((window as unknown as { __cspViolations: string[] }).__cspViolations = []));
    problems.length = 0;
  });

  it('looks right in light and dark', async () => {
    await open();
    await page.getByText('Online · 12,345 blocks').waitFor();
    console.log(`screenshot: ${await screenshot(page, 'shell-light')}`);
    await page.evaluate(() => localStorage.setItem('vorn.theme', 'dark'));
    await page.reload();
    await page.getByText('Online · 12,345 blocks').waitFor();
    console.log(`screenshot: ${await screenshot(page, 'shell-dark')}`);
  });
});
