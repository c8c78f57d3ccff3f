/**
 * The Messaging and Files pages against the real `vorn-bridge` and the fake
 * BitNames node: every command they call runs its real body. Only the
 * window's own file dialogs, which a headless bridge has not got, are stood
 * in for at the page's edge (and drag and drop, which only the desktop shell
 * reports). They fail when the bridge lacks one of the commands, and skip,
 * with a line saying so, while the programs are not built.
 *
 * The fake node serves two wallets on one chain: the bridge's own, holding
 * alice and bob, and someone else's, holding carol and dave (who has
 * published no keys). A second bridge on that other wallet stands for
 * somebody else's app.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hintFor } from '../../src/lib/errors';
import { BRIDGE, FAKE_NODE, freshPhrases, startBridge, startPrinting, stop, stopAndRemove } from './processes';
import { ALL_PAGES } from '../../src/lib/pages';
import {
  type Browser,
  expectClean,
  launch,
  layoutProblems,
  openApp,
  pageHeading,
  screenshot,
  SMALL_WINDOW,
  smallScreenshots,
  tabProblems,
  useShownPage,
} from './support';

/** The commands these pages call, and the shell's poll of the node, which says whether they may. */
const COMMANDS = [
  'node_status',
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
] as const;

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

interface Rejection {
  kind: string;
  message: string;
}

describe.skipIf(!BRIDGE || !FAKE_NODE)('Messaging and Files pages on vorn-bridge', () => {
  const token = 'pages-bridge-token-7c1e44';
  let dir: string;
  let work: string;
  let node: ChildProcess | undefined;
  let bridge: ChildProcess | undefined;
  let url: string;
  let theirNode: string;
  let browser: Browser;
  let page: Page;
  let problems: string[];
  const shownPage = useShownPage();

  beforeAll(async () => {
    dir = mkdtempSync(join(tmpdir(), 'vorn-pages-e2e-'));
    work = join(dir, 'work');
    mkdirSync(work);

    // Phrases of the fake's own word list, then the two wallets.
    const [mine, theirs] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2'],
        ...['--phrase', mine, '--fund', '100000000', '--register', 'alice', '--register', 'bob'],
        ...['--wallet', '1', '--phrase', theirs, '--register', 'carol'],
      ],
      {},
      2,
    );
    node = started.child;
    theirNode = started.urls[1]!;
    const noKeys = { commitment: null, socket_addr_v4: null, socket_addr_v6: null, encryption_pubkey: null };
    await rpc(theirNode, 'reserve_bitname', ['dave']);
    await rpc(theirNode, 'mine');
    await rpc(theirNode, 'register_bitname', ['dave', { ...noKeys, signing_pubkey: null, paymail_fee_sats: null }]);
    await rpc(theirNode, 'mine');

    ({ child: bridge, url } = await startBridge(dir, token, { node: { url: started.url } }));
    const missing: string[] = [];
    for (const cmd of COMMANDS) {
      const res = await post(cmd, {});
      if ((await res.text()).includes(`Command ${cmd} not found`)) missing.push(cmd);
    }
    expect(missing, 'commands the pages call that vorn-bridge lacks').toEqual([]);
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await stopAndRemove(dir, bridge, node);
  });

  function post(cmd: string, args: Record<string, unknown>): Promise<Response> {
    return fetch(`${url}invoke/${cmd}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
      body: JSON.stringify(args),
    });
  }

  /** A command's answer, straight from the bridge. */
  async function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    const res = await post(cmd, args);
    const text = await res.text();
    if (!res.ok) throw new Error(`${cmd}: ${text}`);
    return JSON.parse(text);
  }

  /** The error a command fails with, straight from the bridge: what the page must show. */
  async function rejection(cmd: string, args: Record<string, unknown>): Promise<Rejection> {
    const res = await post(cmd, args);
    const text = await res.text();
    expect(res.ok, `${cmd} was expected to fail: ${text}`).toBe(false);
    const error = JSON.parse(text) as Rejection;
    expect(typeof error.kind).toBe('string');
    expect(typeof error.message).toBe('string');
    return error;
  }

  /**
   * Opens a page; with `clock` the page's timers are the test's to hold and
   * run, with `firstRun` the getting-started banner shows above it, and with
   * `app` it is another bridge's page.
   */
  async function open(
    view: 'Messaging' | 'Files',
    options: { clock?: boolean; firstRun?: boolean; app?: { url: string; token: string } } = {},
  ): Promise<Page> {
    ({ page, problems } = await shownPage.open(browser, options));
    await openApp(page, options.app ?? { url, token }, { firstRun: options.firstRun });
    await page.getByText(/^Online · [\d,]+ blocks$/).waitFor();
    if (view === 'Files') await goTo('Files');
    await page.getByRole('heading', { level: 1, name: view }).waitFor();
    return page;
  }

  async function goTo(view: 'Messaging' | 'Files'): Promise<void> {
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: view }).click();
    await page.getByRole('heading', { level: 1, name: view }).waitFor();
  }

  /** Answers the window's file dialogs, which the headless bridge has not got. */
  async function dialogs(answers: { open?: () => string[]; save?: () => string | null }): Promise<void> {
    await page.route('**/invoke/shell:dialog_open', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.open?.() ?? null) }),
    );
    await page.route('**/invoke/shell:dialog_save', (route) =>
      route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.save?.() ?? null) }),
    );
  }

  /** What the desktop shell sends when files are dragged onto the window and dropped. */
  async function drop(paths: string[]): Promise<void> {
    await page.evaluate(() => window.__vornEvent!('shell:drag-over', 'null'));
    await page.locator('.drop.dragging').waitFor();
    await page.evaluate((json) => window.__vornEvent!('shell:drag-drop', json), JSON.stringify({ paths }));
    await page.locator('.drop:not(.dragging)').waitFor();
  }

  const plaintext = () => page.getByRole('textbox', { name: 'Plaintext' });
  const cyphertext = () => page.getByRole('textbox', { name: 'Cyphertext' });
  const foot = () => page.locator('footer.foot');
  const toolbar = () => page.getByRole('toolbar', { name: 'File actions' });
  const action = (label: string) => toolbar().getByRole('button', { name: label, exact: true });
  const results = () => page.getByRole('list', { name: 'Results' }).locator('li.result');
  const listed = () => page.locator('.file-list .file-name').allTextContents();
  const chooseFiles = () => page.getByRole('button', { name: /^(Choose files…|Add more)$/ }).click();
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

  /** The foot's bad notice shows the error's message under `title`, and its kind's hint or none. */
  async function expectFootError(title: string, error: Rejection): Promise<void> {
    const notice = foot().locator('.notice.bad');
    await notice.locator('strong').getByText(title, { exact: true }).waitFor();
    await notice.locator('.detail').getByText(error.message, { exact: true }).waitFor();
    const hint = hintFor(error.kind);
    if (hint) expect(await notice.locator('.hint').textContent()).toBe(hint);
    else expect(await notice.locator('.hint').count()).toBe(0);
  }

  /** A result card titled with the file's name and the error's message, with its kind's hint or none. */
  async function expectFileError(card: Locator, file: string, error: Rejection): Promise<void> {
    await card.locator('.result-title').getByText(`${file}: ${error.message}`, { exact: true }).waitFor();
    expect(await card.getAttribute('class')).toContain('bad');
    const hint = hintFor(error.kind);
    expect(await card.locator('p.muted').allTextContents()).toEqual(hint ? [hint] : []);
  }

  it('encrypts to a name and decrypts it back in the page', async () => {
    await open('Messaging');
    await page.locator('#notepad-from').fill('bob');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText(/^alice \(\S+\)$/).waitFor();
    await plaintext().fill('hello alice, the door code is 4412');
    await foot().getByText(/^Encrypted for alice \(\S+\), signed as bob \(\S+\)$/).waitFor();
    expect(squash(await foot().locator('.detail').textContent())).toMatch(
      /^Only alice \(\S+\) can read it\. Copy it and send it any way you like\.$/,
    );
    const armored = await cyphertext().inputValue();
    expect(armored).toMatch(/^-----BEGIN BITNAMES ENCRYPTED MESSAGE-----/);
    expect(armored).not.toContain('door code');
    console.log(`screenshot: ${await screenshot(page, 'messaging-bridge')}`);

    await page.getByRole('button', { name: 'Switch direction' }).click();
    await foot().getByText(/^Decrypted as alice \(\S+\)\. Good signature from bob$/).waitFor();
    expect(await plaintext().inputValue()).toBe('hello alice, the door code is 4412');
    await foot().getByRole('button', { name: "bob's card" }).waitFor();
  });

  it('keeps no output or verdict of an earlier input once the input cannot run', async () => {
    const signed = (await invoke('notepad_sign', { signer: 'alice', text: 'The meeting moved to Friday.' })) as {
      armored: string;
    };
    await open('Messaging');

    // A verified block, then a pasted text that is no block at all.
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(signed.armored);
    await foot().locator('.notice.ok').getByText('Good signature from alice', { exact: true }).waitFor();
    expect(await plaintext().inputValue()).toBe('The meeting moved to Friday.');
    await cyphertext().fill('The meeting moved to Saturday.');
    await foot().locator('.notice.warn').getByText('Paste a BitNames message on the right', { exact: true }).waitFor();
    expect(await plaintext().inputValue()).toBe('');
    expect(await foot().locator('.notice').count()).toBe(1);

    // Encrypted for two names, then To names one who has published no encryption key.
    await page.getByRole('button', { name: 'encrypt/sign' }).click();
    await page.locator('#notepad-from').fill('alice');
    await page.locator('#notepad-to').fill('bob, carol');
    await plaintext().fill('see you on Friday');
    await foot()
      .getByText(/^Encrypted for bob \(\S+\), carol \(\S+\), signed as alice \(\S+\)$/)
      .waitFor();
    expect(await cyphertext().inputValue()).toMatch(/^-----BEGIN BITNAMES ENCRYPTED MESSAGE-----/);
    await page.locator('#notepad-to').fill('dave');
    await foot()
      .locator('.notice.warn')
      .getByText('dave has not published an encryption key', { exact: true })
      .waitFor();
    expect(await cyphertext().inputValue()).toBe('');
    expect(await foot().locator('.notice').count()).toBe(1);
  });

  it("shows a run's notice in the window at its default size, and both panes at the smallest", async () => {
    const signed = (await invoke('notepad_sign', { signer: 'bob', text: 'Lunch is on me.' })) as { armored: string };
    await open('Messaging', { firstRun: true });
    await page.getByRole('heading', { name: /^Getting started/ }).waitFor();
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(signed.armored);
    const notice = foot().locator('.notice.ok');
    await notice.getByText('Good signature from bob', { exact: true }).waitFor();
    const inView = async () => {
      const box = (await notice.boundingBox())!;
      const viewport = page.viewportSize()!;
      return box.y >= 0 && box.y + box.height <= viewport.height && box.x >= 0 && box.x + box.width <= viewport.width;
    };
    expect(page.viewportSize()).toEqual({ width: 1120, height: 760 });
    expect(await inView()).toBe(true);
    console.log(`screenshot: ${await screenshot(page, 'messaging-verdict-in-view')}`);

    await page.setViewportSize({ width: 780, height: 540 });
    expect(await inView()).toBe(true);
    for (const pane of [plaintext(), cyphertext()]) {
      await pane.scrollIntoViewIfNeeded();
      // The pane itself, not the notice held over it, is what a click there reaches.
      const hit = await pane.evaluate((el) => {
        const r = el.getBoundingClientRect();
        return document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 60)) === el;
      });
      expect(hit).toBe(true);
    }
  });

  it('clear-signs a text on one app and verifies it on another', async () => {
    await open('Messaging');
    await page.locator('#notepad-from').fill('alice');
    await page.locator('#notepad-to').fill('');
    expect(await page.getByRole('checkbox', { name: 'Sign message' }).isChecked()).toBe(true);
    await plaintext().fill('I, alice, owe carol one lunch.');
    await foot().locator('.notice.ok').getByText(/^Signed as alice \(\S+\)$/).waitFor();
    const armored = await cyphertext().inputValue();
    expect(armored).toMatch(/^-----BEGIN BITNAMES SIGNED MESSAGE-----/);
    expect(armored).toContain('I, alice, owe carol one lunch.');
    await expectClean(page, problems);
    await page.close();
    shownPage.forget();

    // Somebody else's app, on the other wallet.
    const theirDir = mkdtempSync(join(tmpdir(), 'vorn-pages-e2e-b-'));
    const theirToken = 'pages-bridge-token-b-52d0a9';
    const b = await startBridge(theirDir, theirToken, { node: { url: theirNode } });
    try {
      await open('Messaging', { app: { url: b.url, token: theirToken } });
      await page.getByRole('button', { name: 'decrypt/verify' }).click();
      await cyphertext().fill(armored);
      await foot().locator('.notice.ok').getByText('Good signature from alice', { exact: true }).waitFor();
      expect(await plaintext().inputValue()).toBe('I, alice, owe carol one lunch.');
      await expectClean(page, problems);
      await page.close();
      shownPage.forget();
    } finally {
      await stopAndRemove(theirDir, b.child);
    }
  });

  it('encrypts with a password and opens it again; a wrong password says so with its hint', async () => {
    await open('Messaging');
    await page.getByRole('checkbox', { name: 'Sign message' }).uncheck();
    await page.getByRole('checkbox', { name: 'Password' }).check();
    await page.getByPlaceholder('password').fill('correct horse');
    await plaintext().fill('the spare key is under the mat');
    await foot().getByText('Encrypted with a password', { exact: true }).waitFor();
    const armored = await cyphertext().inputValue();
    expect(armored).toMatch(/^-----BEGIN BITNAMES PASSWORD MESSAGE-----/);
    expect(armored).not.toContain('spare key');

    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await foot().getByText('Opened with the password.', { exact: true }).waitFor();
    expect(await plaintext().inputValue()).toBe('the spare key is under the mat');

    const wrong = await rejection('notepad_decrypt_password', { text: armored, password: 'battery staple' });
    expect(wrong.kind).toBe('wrong_password');
    await page.getByPlaceholder('password').fill('battery staple');
    await expectFootError("That password doesn't open this message", wrong);
  });

  it('shows the bad verdict for a tampered signed text', async () => {
    const signed = (await invoke('notepad_sign', { signer: 'bob', text: 'Pay the bearer 5 coins.' })) as {
      armored: string;
    };
    const tampered = signed.armored.replace('Pay the bearer 5 coins.', 'Pay the bearer 500 coins.');
    expect(tampered).not.toBe(signed.armored);
    await open('Messaging');
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(signed.armored);
    await foot().locator('.notice.ok').getByText('Good signature from bob', { exact: true }).waitFor();
    await cyphertext().fill(tampered);
    const notice = foot().locator('.notice.bad');
    await notice.getByText('Bad signature. Do not trust this message.', { exact: true }).waitFor();
    expect(await notice.locator('.detail').textContent()).toBe(
      'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
    );
    expect(await plaintext().inputValue()).toBe('Pay the bearer 500 coins.');
  });

  it('shows each failure of the notepad with the message and hint the back end gave', async () => {
    await open('Messaging');

    // A name nobody registered: its chip says why, and nothing runs.
    const lookup = await rejection('resolve_name', { name: 'nobody' });
    const unknown = lookup.kind === 'not_found' ? 'No BitName \u201cnobody\u201d is registered' : lookup.message;
    await page.locator('#notepad-from').fill('bob');
    await page.locator('#notepad-to').fill('nobody');
    const chip = page.locator('.chips li.bad');
    await chip.getByText('nobody', { exact: true }).waitFor();
    expect(await chip.getAttribute('title')).toBe(unknown);
    await plaintext().fill('is anyone there?');
    await foot().locator('.notice.warn').getByText(unknown, { exact: true }).waitFor();
    await page.keyboard.press('Control+Enter');
    await foot().locator('.notice.warn strong').getByText(unknown, { exact: true }).waitFor();
    expect(await cyphertext().inputValue()).toBe('');

    // Signing as a name that someone else's wallet holds.
    const notMine = await rejection('notepad_encrypt_many', {
      recipients: ['alice'],
      text: 'signed by someone else',
      signAs: 'carol',
    });
    await page.locator('#notepad-from').fill('carol');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText(/^carol \(\S+\)$/).waitFor();
    await plaintext().fill('signed by someone else');
    await expectFootError("Couldn't encrypt", notMine);

    // A message for carol, which this wallet cannot open.
    const forCarol = (await invoke('notepad_encrypt_many', {
      recipients: ['carol'],
      text: 'for carol only',
      signAs: null,
    })) as { armored: string };
    const closed = await rejection('notepad_decrypt', { text: forCarol.armored });
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(forCarol.armored);
    await expectFootError("Couldn't open this message", closed);

    // A damaged block: one letter of its sealed body changed.
    const lines = forCarol.armored.split('\n');
    const body = lines.findIndex((line, i) => i > 0 && line.length >= 16 && !line.includes(':') && !line.startsWith('-'));
    expect(body).toBeGreaterThan(0);
    const line = lines[body]!;
    lines[body] = line.slice(0, 4) + (line[4] === 'A' ? 'B' : 'A') + line.slice(5);
    const damaged = lines.join('\n');
    const broken = await rejection('notepad_decrypt', { text: damaged });
    await cyphertext().fill(damaged);
    await expectFootError("Couldn't open this message", broken);

    // Not a BitNames message at all: nothing runs, the foot says why.
    await foot().getByRole('button', { name: 'Dismiss' }).click();
    await cyphertext().fill('just some words');
    await foot().locator('.notice.warn').getByText('Paste a BitNames message on the right', { exact: true }).waitFor();
  });

  it('makes a checksum list of two files and reports the one changed since', async () => {
    const figures = join(work, 'q3-figures.csv');
    const summary = join(work, 'q3-summary.txt');
    const list = join(work, 'checksums.b3sums');
    writeFileSync(figures, 'quarter,revenue\nq3,1200\n');
    writeFileSync(summary, 'A good quarter.\n');
    await open('Files');
    let picked = [figures, summary];
    await dialogs({ open: () => picked, save: () => list });
    await chooseFiles();
    await expect.poll(listed).toEqual(['q3-figures.csv', 'q3-summary.txt']);
    await action('Checksums…').click();
    await results().getByText('Checksums for 2 files', { exact: true }).waitFor();
    expect(await results().locator('p').first().textContent()).toBe(
      'Saved to checksums.b3sums. Send it along so others can check nothing changed.',
    );
    expect(readFileSync(list, 'utf8').trim().split('\n')).toHaveLength(2);

    await page.getByRole('button', { name: 'Clear' }).click();
    picked = [list];
    await chooseFiles();
    await expect.poll(() => action('Check sums').getAttribute('class')).toContain('primary');
    await action('Check sums').click();
    await results().getByText('All 2 files match checksums.b3sums', { exact: true }).waitFor();

    writeFileSync(summary, 'A good quarter, they said.\n');
    await action('Check sums').click();
    const card = page.getByRole('list', { name: 'Results' }).locator('li.result.bad');
    await card.getByText("1 of 2 files don't match checksums.b3sums", { exact: true }).waitFor();
    expect((await card.locator('.report li').allTextContents()).map(squash)).toEqual([
      'q3-figures.csv',
      'q3-summary.txt changed',
    ]);
    console.log(`screenshot: ${await screenshot(page, 'files-bridge')}`);
  });

  it('signs, verifies, encrypts and decrypts a file; a changed file fails its signature', async () => {
    const folder = join(work, 'round-trip');
    mkdirSync(folder);
    const report = join(folder, 'report.txt');
    writeFileSync(report, 'Everything went to plan.\n');
    await open('Files');
    let picked = [report];
    await dialogs({ open: () => picked });
    await chooseFiles();
    await page.locator('#file-signer').fill('bob');
    await page.locator('#file-signer').press('Enter');
    await page.locator('#file-signer-status').getByText('Your BitName', { exact: true }).waitFor();
    await page.locator('#file-recipient').fill('alice');
    await page.locator('#file-recipient').press('Enter');
    await page.locator('#file-recipient-status').getByText(/^Can receive encrypted files · \S+/).waitFor();
    await expect.poll(() => action('Sign & Encrypt').getAttribute('class')).toContain('primary');

    await action('Sign & Encrypt').click();
    await results().getByText('report.txt encrypted for alice and signed as bob', { exact: true }).waitFor();
    expect(await results().locator('p').first().textContent()).toBe('Only alice can open report.txt.bnenc.');
    await action('Sign').click();
    await results().getByText('report.txt signed as bob', { exact: true }).waitFor();
    expect(await results().locator('p').first().textContent()).toBe(
      'Send report.txt.bnsig along with the file; anyone can then check it came from you.',
    );

    await page.getByRole('button', { name: 'Clear' }).click();
    picked = [`${report}.bnsig`];
    await chooseFiles();
    await expect.poll(() => action('Verify').getAttribute('class')).toContain('primary');
    await action('Verify').click();
    await results().locator('.result-title').getByText('report.txt: Good signature from bob', { exact: true }).waitFor();
    await results().getByRole('button', { name: "bob's card" }).waitFor();

    writeFileSync(report, 'Nothing went to plan.\n');
    await action('Verify').click();
    const bad = results().first();
    await bad.locator('.result-title').getByText("report.txt doesn't match its signature", { exact: true }).waitFor();
    expect(await bad.getAttribute('class')).toContain('bad');
    expect(await bad.locator('p').first().textContent()).toBe(
      'The file changed after it was signed. Ask the sender for it again.',
    );

    await page.getByRole('button', { name: 'Clear' }).click();
    picked = [`${report}.bnenc`];
    await chooseFiles();
    await expect.poll(() => action('Decrypt').getAttribute('class')).toContain('primary');
    await action('Decrypt').click();
    const opened = results().first().locator('.result-title');
    await opened.getByText(/: Good signature from bob$/).waitFor();
    // report.txt is still there, so the content comes out beside it under a free name.
    const written = readdirSync(folder).filter((f) => !['report.txt', 'report.txt.bnsig', 'report.txt.bnenc'].includes(f));
    expect(written).toHaveLength(1);
    expect(await opened.textContent()).toBe(`${written[0]}: Good signature from bob`);
    expect(readFileSync(join(folder, written[0]!), 'utf8')).toBe('Everything went to plan.\n');

    // "Show" asks the window to reveal the written file; the bridge can't, and the page says nothing of it.
    const revealed = page.waitForResponse('**/invoke/shell:reveal');
    await results().first().getByRole('button', { name: 'Show' }).click();
    const answer = await revealed;
    expect(answer.request().postDataJSON()).toEqual({ path: join(folder, written[0]!) });
    expect(answer.status()).toBe(400);
    expect(await results().count()).toBe(1);
    expect(await opened.textContent()).toBe(`${written[0]}: Good signature from bob`);
  });

  it('shows each failure of a file with the message and hint the back end gave', async () => {
    const present = join(work, 'present.txt');
    const absent = join(work, 'absent.txt');
    const bogus = join(work, 'bogus.txt.bnenc');
    writeFileSync(present, 'here\n');
    writeFileSync(bogus, 'not a container\n');
    await open('Files');

    // Without a stand-in the bridge's own answer reaches the page: it has no dialogs.
    const noDialog = await rejection('shell:dialog_open', { title: 'Choose files', multiple: true });
    await chooseFiles();
    const dialogCard = results().first();
    await dialogCard.locator('.result-title').getByText("Couldn't open the file chooser", { exact: true }).waitFor();
    expect(await dialogCard.locator('p').allTextContents()).toEqual([noDialog.message]);

    // Dropped files, the same one twice, are listed once.
    await drop([present, absent]);
    await drop([present]);
    await expect.poll(listed).toEqual(['present.txt', 'absent.txt']);

    // One file signs, the other can't be read: two cards.
    const unreadable = await rejection('file_sign', { signer: 'bob', path: absent });
    await page.locator('#file-signer').fill('bob');
    await action('Sign').click();
    await results().nth(1).waitFor();
    expect(await results().count()).toBe(2);
    expect(await results().nth(0).locator('.result-title').textContent()).toBe('present.txt signed as bob');
    await expectFileError(results().nth(1), 'absent.txt', unreadable);

    // Signing as someone else's name.
    await page.getByRole('button', { name: 'Remove absent.txt' }).click();
    const notMine = await rejection('file_sign', { signer: 'carol', path: present });
    await page.locator('#file-signer').fill('carol');
    await action('Sign').click();
    await expectFileError(results().first(), 'present.txt', notMine);

    // Encrypting for a name nobody registered: the field says so, the card gives the back end's words.
    const lookup = await rejection('resolve_name', { name: 'nobody' });
    const nobody = await rejection('file_encrypt', { recipient: 'nobody', path: present, signAs: null });
    await page.locator('#file-recipient').fill('nobody');
    await page.locator('#file-recipient').press('Enter');
    await page
      .locator('#file-recipient-status.bad')
      .getByText(lookup.kind === 'not_found' ? 'No BitName \u201cnobody\u201d is registered' : lookup.message, {
        exact: true,
      })
      .waitFor();
    await action('Encrypt').click();
    await expectFileError(results().first(), 'present.txt', nobody);

    // A ".bnenc" file that Vorn never made.
    const notContainer = await rejection('file_decrypt', { path: bogus, outputDir: null });
    await page.getByRole('button', { name: 'Clear' }).click();
    await drop([bogus]);
    await expect.poll(listed).toEqual(['bogus.txt.bnenc']);
    await action('Decrypt').click();
    await expectFileError(results().first(), 'bogus.txt.bnenc', notContainer);

    // Checksums: a cancelled save makes no card; a list that can't be written says why.
    let saveTo: string | null = null;
    await dialogs({ save: () => saveTo });
    await action('Checksums…').click();
    await expect.poll(() => results().count()).toBe(0);
    await expect.poll(() => toolbar().locator('.spinner').count()).toBe(0);
    expect(await results().count()).toBe(0);
    saveTo = join(work, 'no-such-folder', 'sums.b3sums');
    const unwritable = await rejection('checksums_create', { paths: [bogus], outputPath: saveTo });
    await action('Checksums…').click();
    const sumsCard = results().first();
    await sumsCard.locator('.result-title').getByText("Couldn't make the checksum list", { exact: true }).waitFor();
    expect(await sumsCard.locator('p:not(.muted)').allTextContents()).toEqual([unwritable.message]);
    const hint = hintFor(unwritable.kind);
    expect(await sumsCard.locator('p.muted').allTextContents()).toEqual(hint ? [hint] : []);

    // A list that isn't one, and a list naming a file that is gone.
    const garbage = join(work, 'garbage.b3sums');
    const gone = join(work, 'gone.b3sums');
    writeFileSync(garbage, 'not a list\n');
    writeFileSync(gone, `${'0'.repeat(64)}  gone.txt\n`);
    const damaged = await rejection('checksums_verify', { path: garbage });
    await page.getByRole('button', { name: 'Clear' }).click();
    await drop([garbage, gone]);
    await action('Check sums').click();
    await expectFileError(results().first(), 'garbage.b3sums', damaged);
    const goneCard = results().nth(1);
    await goneCard.getByText("1 of 1 files don't match gone.b3sums", { exact: true }).waitFor();
    expect((await goneCard.locator('.report li').allTextContents()).map(squash)).toEqual(['gone.txt not found']);
  });

  it('fits every page into 800x600, and Tab keeps each control in view, on Messaging clear of its foot', async () => {
    const signed = (await invoke('notepad_sign', { signer: 'bob', text: 'Seen from a small window.' })) as { armored: string };
    await open('Messaging');
    await page.setViewportSize(SMALL_WINDOW);
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(signed.armored);
    await foot().locator('.notice.ok').getByText('Good signature from bob', { exact: true }).waitFor();
    // The panes and the toggle, reached by Tab, are never left under the foot.
    const clear = async () =>
      page.evaluate(() => {
        const el = document.activeElement as HTMLElement;
        const a = el.getBoundingClientRect();
        const f = document.querySelector('footer.foot')!.getBoundingClientRect();
        // A part of a pixel left over from rounding the scroll position is no cover.
        return a.bottom <= f.top + 1 || a.top >= f.bottom - 1 || document.querySelector('footer.foot')!.contains(el);
      });
    await page.locator('#notepad-from').focus();
    for (const target of [plaintext(), page.getByRole('button', { name: 'decrypt/verify' }), cyphertext()]) {
      for (let i = 0; i < 12 && !(await target.evaluate((el) => el === document.activeElement)); i++) {
        await page.keyboard.press('Tab');
      }
      expect(await target.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await clear(), await target.evaluate((el) => el.outerHTML.slice(0, 80))).toBe(true);
    }
    expect(await tabProblems(page)).toEqual([]);
    await smallScreenshots(page, 'messaging');

    for (const entry of ALL_PAGES) {
      await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: entry.label, exact: true }).click();
      await page.getByRole('heading', { level: 1, name: pageHeading(entry), exact: true }).first().waitFor();
      expect(await layoutProblems(page), entry.label).toEqual([]);
      expect(await tabProblems(page), entry.label).toEqual([]);
    }
  });

  // Last: it stops the node.
  it('shows an unreachable node on both pages with its message and hint', async () => {
    const present = join(work, 'while-offline.txt');
    writeFileSync(present, 'later\n');
    await open('Messaging', { clock: true });
    // No more polling of the node from here on, until the clock runs again.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 1000);
    await page.locator('#notepad-from').fill('bob');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText(/^alice \(\S+\)$/).waitFor();
    await stop(node);

    // The page has not polled the node since, so it still tries.
    const down = await rejection('notepad_encrypt_many', { recipients: ['alice'], text: 'are you there?', signAs: 'bob' });
    expect(down.kind).toBe('unreachable');
    await plaintext().fill('are you there?');
    await page.keyboard.press('Control+Enter');
    await expectFootError("Couldn't encrypt", down);

    await goTo('Files');
    await dialogs({ open: () => [present] });
    await chooseFiles();
    await expect.poll(listed).toEqual(['while-offline.txt']);
    const signDown = await rejection('file_sign', { signer: 'bob', path: present });
    await page.locator('#file-signer').fill('bob');
    await action('Sign').click();
    await expectFileError(results().first(), 'while-offline.txt', signDown);

    // The next poll finds the node gone: signing stops, checksums go on.
    await page.clock.runFor(5000);
    await page
      .getByRole('alert')
      .getByText("Vorn can't reach your BitNames node. Checksums still work; signing and encryption need it.")
      .waitFor();
    expect(await action('Sign').getAttribute('title')).toBe('Your BitNames node is not reachable');
    expect(await action('Checksums…').isDisabled()).toBe(false);
    await goTo('Messaging');
    await page.getByRole('alert').getByText("Vorn can't reach your BitNames node.").waitFor();
  });
});
