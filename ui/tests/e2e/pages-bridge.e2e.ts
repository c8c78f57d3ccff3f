/**
 * The Messaging and Files pages against the real `vorn-bridge` and the fake
 * BitNames node: every command they call runs its real body. Only the
 * window's own services (file dialogs), which a headless bridge has not got,
 * are stood in for at the page's edge. Skipped, with a line saying so,
 * while the programs or the commands are missing.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { hintFor } from '../../src/lib/errors';
import { BRIDGE, FAKE_NODE, startPrinting, stop } from './processes';
import { cspViolations, launch, recordCspViolations, screenshot, watchPage, type Browser } from './support';

/** The commands these pages call. */
const COMMANDS = [
  'resolve_name',
  'my_identities',
  'name_suggestions',
  'notepad_sign',
  'notepad_verify',
  'notepad_decrypt',
  'notepad_encrypt_many',
  'notepad_encrypt_password',
  'notepad_decrypt_password',
  'file_sign',
  'file_verify',
  'file_encrypt',
  'file_decrypt',
  'checksums_create',
  'checksums_verify',
];

if (!BRIDGE || !FAKE_NODE) {
  console.log(
    `skip: ${!BRIDGE ? 'vorn-bridge' : 'fake-bitnames-node'} is not built (build/default, or set ` +
      `${!BRIDGE ? 'VORN_BRIDGE_BIN' : 'VORN_FAKE_NODE_BIN'}); the Messaging and Files bridge tests do not run`,
  );
}

/** One JSON-RPC call to the fake node. */
async function rpc(url: string, method: string, params: unknown[] = []): Promise<unknown> {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = (await res.json()) as { result?: unknown; error?: { message: string } };
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

describe.skipIf(!BRIDGE || !FAKE_NODE)('Messaging and Files pages on vorn-bridge', () => {
  const token = 'pages-bridge-token-7c1e44';
  let dir: string;
  let work: string;
  let node: ChildProcess | undefined;
  let bridge: ChildProcess | undefined;
  let url: string;
  let browser: Browser;
  let page: Page;
  let shown: Page | null = null;
  let problems: string[];
  let missing: string[] = [];

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vorn-pages-e2e-'));
    work = join(dir, 'work');
    mkdirSync(work);

    // A phrase of the fake's own word list, then a wallet with two names.
    const scratch = await startPrinting(FAKE_NODE!, [], {});
    const phrase = String(await rpc(scratch.url, 'generate_mnemonic'));
    await stop(scratch.child);
    const started = await startPrinting(
      FAKE_NODE!,
      ['--phrase', phrase, '--fund', '100000000', '--register', 'alice', '--register', 'bob'],
      {},
    );
    node = started.child;
    mkdirSync(join(dir, 'config'), { recursive: true });
    writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify({ node: { url: started.url } }));

    ({ child: bridge, url } = await startPrinting(BRIDGE!, ['--memory-keychain'], {
      VORN_DIR: dir,
      VORN_BRIDGE_TOKEN: token,
    }));
    for (const cmd of COMMANDS) {
      const res = await fetch(`${url}invoke/${cmd}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: '{}',
      });
      if ((await res.text()).includes(`Command ${cmd} not found`)) missing.push(cmd);
    }
    if (missing.length > 0) {
      console.log(`skip: vorn-bridge has no ${missing.join(', ')}; the Messaging and Files bridge tests do not run`);
    }
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await stop(bridge);
    await stop(node);
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  afterEach(async () => {
    if (!shown) return;
    const closing = shown;
    shown = null;
    expect(problems).toEqual([]);
    expect(await cspViolations(closing)).toEqual([]);
    await closing.close();
  });

  async function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const res = await fetch(`${url}invoke/${cmd}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${cmd}: ${text}`);
    return JSON.parse(text);
  }

  async function open(view: 'Messaging' | 'Files', options: { clock?: boolean } = {}): Promise<Page> {
    page = shown = await browser.context.newPage();
    ({ problems } = watchPage(page));
    if (options.clock) await page.clock.install();
    await page.addInitScript(recordCspViolations);
    await page.addInitScript(() => localStorage.setItem('vorn.firstrun.dismissed', '1'));
    await page.goto(`${url}?token=${token}`);
    await page.getByText(/^Online · [\d,]+ blocks$/).waitFor();
    if (view === 'Files') await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Files' }).click();
    await page.getByRole('heading', { level: 1, name: view }).waitFor();
    return page;
  }

  /** Answers the window's file dialogs, which the headless bridge has not got. */
  async function dialogs(answers: { open?: () => string[]; save?: () => string }): Promise<void> {
    await page.route('**/invoke/shell:dialog_open', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.open?.() ?? null) }),
    );
    await page.route('**/invoke/shell:dialog_save', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.save?.() ?? null) }),
    );
  }

  const plaintext = () => page.getByRole('textbox', { name: 'Plaintext' });
  const cyphertext = () => page.getByRole('textbox', { name: 'Cyphertext' });
  const foot = () => page.locator('footer.foot');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
  const needsCommands = (ctx: { skip: (note?: string) => void }) => {
    if (missing.length > 0) ctx.skip(`vorn-bridge has no ${missing.join(', ')}`);
  };

  it('encrypts to a name and decrypts it back in the page', async (ctx) => {
    needsCommands(ctx);
    await open('Messaging');
    await page.locator('#notepad-from').fill('bob');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText(/^alice \(\S+\)$/).waitFor();
    await plaintext().fill('hello alice, the door code is 4412');
    await foot().getByText(/^Encrypted for alice \(\S+\), signed as bob \(\S+\)$/).waitFor();
    const armored = await cyphertext().inputValue();
    expect(armored).toMatch(/^-----BEGIN BITNAMES ENCRYPTED MESSAGE-----/);
    expect(armored).not.toContain('door code');
    console.log(`screenshot: ${await screenshot(page, 'messaging-bridge')}`);

    await page.getByRole('button', { name: 'Switch direction' }).click();
    await foot().getByText(/^Decrypted as alice \(\S+\)\. Good signature from bob$/).waitFor();
    expect(await plaintext().inputValue()).toBe('hello alice, the door code is 4412');
  });

  it('encrypts with a password and opens it again; a wrong password says so with its hint', async (ctx) => {
    needsCommands(ctx);
    await open('Messaging');
    await page.getByRole('checkbox', { name: 'Sign message' }).uncheck();
    await page.getByRole('checkbox', { name: 'Password' }).check();
    await page.getByPlaceholder('password').fill('correct horse');
    await plaintext().fill('the spare key is under the mat');
    await foot().getByText('Encrypted with a password', { exact: true }).waitFor();
    const armored = await cyphertext().inputValue();
    expect(armored).toMatch(/^-----BEGIN BITNAMES PASSWORD MESSAGE-----/);

    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await foot().getByText('Opened with the password.').waitFor();
    expect(await plaintext().inputValue()).toBe('the spare key is under the mat');

    await page.getByPlaceholder('password').fill('battery staple');
    const notice = foot().locator('.notice.bad');
    await notice.getByText("That password doesn't open this message", { exact: true }).waitFor();
    expect(squash(await notice.textContent())).toContain(
      `that password doesn't open this message, or the text has been altered ${hintFor('wrong_password')}`,
    );
  });

  it('shows the bad verdict for a tampered signed text', async (ctx) => {
    needsCommands(ctx);
    const signed = (await invoke('notepad_sign', { signer: 'bob', text: 'Pay the bearer 5 coins.' })) as { armored: string };
    const tampered = signed.armored.replace('Pay the bearer 5 coins.', 'Pay the bearer 500 coins.');
    expect(tampered).not.toBe(signed.armored);
    await open('Messaging');
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(signed.armored);
    await foot().getByText('Good signature from bob').waitFor();
    await cyphertext().fill(tampered);
    await foot().locator('.notice.bad').getByText('Bad signature. Do not trust this message.').waitFor();
    expect(await plaintext().inputValue()).toBe('Pay the bearer 500 coins.');
  });

  it('makes a checksum list of two files and reports the one changed since', async (ctx) => {
    needsCommands(ctx);
    const figures = join(work, 'q3-figures.csv');
    const summary = join(work, 'q3-summary.txt');
    const list = join(work, 'checksums.b3sums');
    writeFileSync(figures, 'quarter,revenue\nq3,1200\n');
    writeFileSync(summary, 'A good quarter.\n');
    await open('Files');
    let picked = [figures, summary];
    await dialogs({ open: () => picked, save: () => list });
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByText('q3-summary.txt').waitFor();
    const toolbar = page.getByRole('toolbar', { name: 'File actions' });
    await toolbar.getByRole('button', { name: 'Checksums…', exact: true }).click();
    const results = page.getByRole('list', { name: 'Results' });
    await results.getByText('Checksums for 2 files').waitFor();
    expect(readFileSync(list, 'utf8').trim().split('\n')).toHaveLength(2);

    writeFileSync(summary, 'A good quarter, they said.\n');
    await page.getByRole('button', { name: 'Clear' }).click();
    picked = [list];
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await toolbar.getByRole('button', { name: 'Check sums', exact: true }).click();
    const card = results.locator('li.result.bad');
    await card.getByText("1 of 2 files don't match checksums.b3sums").waitFor();
    expect((await card.locator('.report li').allTextContents()).map(squash)).toEqual([
      'q3-figures.csv',
      'q3-summary.txt changed',
    ]);
    console.log(`screenshot: ${await screenshot(page, 'files-bridge')}`);
  });

  it('gives a file that cannot be read its own card with the message', async (ctx) => {
    needsCommands(ctx);
    const present = join(work, 'present.txt');
    const absent = join(work, 'absent.txt');
    writeFileSync(present, 'here\n');
    await open('Files');
    await dialogs({ open: () => [present, absent] });
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.locator('#file-signer').fill('bob');
    await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Sign', exact: true }).click();
    const cards = page.getByRole('list', { name: 'Results' }).locator('li.result');
    await cards.nth(1).waitFor();
    expect(await cards.nth(0).locator('.result-title').textContent()).toBe('present.txt signed as bob');
    expect(await cards.nth(1).locator('.result-title').textContent()).toMatch(/^absent\.txt: cannot read .*absent\.txt: /);
  });

  // Last: it stops the node.
  it('shows an unreachable node with its message and hint', async (ctx) => {
    needsCommands(ctx);
    await open('Messaging', { clock: true });
    await page.locator('#notepad-from').fill('bob');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText(/^alice \(\S+\)$/).waitFor();
    await stop(node);
    // The page has not polled the node since, so it still tries.
    await plaintext().fill('are you there?');
    await page.keyboard.press('Control+Enter');
    const notice = foot().locator('.notice.bad');
    await notice.getByText("Couldn't encrypt", { exact: true }).waitFor();
    expect(await notice.locator('.hint').textContent()).toBe(hintFor('unreachable'));
    await page.clock.runFor(5000);
    await page.getByRole('alert').getByText("Vorn can't reach your BitNames node.").waitFor();
  });
});
