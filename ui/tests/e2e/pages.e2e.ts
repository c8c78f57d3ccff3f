/**
 * The Messaging and Files pages in chromium, with the stand-in for the
 * desktop shell answering their commands with results shaped like the back
 * end's.
 */
import { afterEach, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { hintFor } from '../../src/lib/errors';
import { DEFAULT_SETUP, installMockShell, type MockSetup } from './mock-shell';
import { expectClean, screenshot, useDistInChromium, watchedPage } from './support';

const shared = useDistInChromium();
let page: Page;
let problems: string[];

afterEach(async () => {
  await expectClean(page, problems);
  await page.close();
});

const ALICE_KEY = 'bn-enc1q8wvk3l0d5xg2m7n4p6r9s2t5u8v0w3x6y9z2a4c7e9';
const ENCRYPTED = [
  '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----',
  'To: alice',
  `Key: ${ALICE_KEY}`,
  'Signer: bob',
  '',
  'c2VhbGVkIGZvciBhbGljZTogaGVsbG8gYWxpY2UsIHRoZSBkb29yIGNvZGUgaXMgNDQxMg==',
  '-----END BITNAMES ENCRYPTED MESSAGE-----',
].join('\n');
const PASSWORD_BLOCK = [
  '-----BEGIN BITNAMES PASSWORD MESSAGE-----',
  'KDF: argon2id',
  'Salt: 3q2+7w3q2+7w3q2+7w3q2w==',
  'Nonce: AAECAwQFBgcICQoLDA0ODxAREhMUFRYX',
  'Params: m=65536,t=3,p=1',
  '',
  'bm90IHJlYWxseSBlbmNyeXB0ZWQsIGp1c3Qgc2hhcGVk',
  '-----END BITNAMES PASSWORD MESSAGE-----',
].join('\n');
const TAMPERED = [
  '-----BEGIN BITNAMES SIGNED MESSAGE-----',
  'Signer: bob',
  '',
  'Pay the bearer 500 coins.',
  '-----BEGIN BITNAMES SIGNATURE-----',
  'Key: bn-svk1z3l8k2w4m6q9s1t3v5x7y9a2c4e6g8j0l2n4p6r8',
  '',
  '5d'.repeat(64),
  '-----END BITNAMES SIGNATURE-----',
].join('\n');

const verification = (valid: boolean) => ({
  signature_valid: valid,
  signer: { status: 'verified', name: 'bob', seq_id: '3' },
  verifying_key: 'bn-svk1z3l8k2w4m6q9s1t3v5x7y9a2c4e6g8j0l2n4p6r8',
  message: 'Pay the bearer 500 coins.',
  trusted: valid,
  known_matches: [],
  contact: null,
});

const SETUP: MockSetup = {
  ...DEFAULT_SETUP,
  replies: {
    ...DEFAULT_SETUP.replies,
    my_identities: { ok: [{ name: 'bob', can_sign: true }] },
    name_suggestions: { ok: ['alice', 'carol'] },
    'resolve_name {"name":"alice"}': { ok: { name: 'alice', seq_id: '7', encryption_key: ALICE_KEY } },
    'resolve_name {"name":"bob"}': { ok: { name: 'bob', seq_id: '3', encryption_key: 'bn-enc1bobbobbob' } },
    notepad_encrypt_many: {
      ok: {
        armored: ENCRYPTED,
        blocks: [{ armored: ENCRYPTED, recipient: 'alice', encryption_key: ALICE_KEY, signer: 'bob' }],
        recipients: ['alice'],
        signer: 'bob',
      },
    },
    notepad_decrypt: { ok: { plaintext: 'hello alice, the door code is 4412', recipient: 'alice', verification: null } },
    notepad_encrypt_password: { ok: PASSWORD_BLOCK },
    notepad_decrypt_password: { ok: { plaintext: 'the spare key is under the mat', recipient: null, verification: null } },
    notepad_verify: { ok: verification(false) },
  },
};

const calls = (cmd: string) => page.evaluate((c) => window.__vornMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const reply = (cmd: string, value: { ok: unknown } | { err: unknown }) =>
  page.evaluate(([c, v]) => window.__vornMock.reply(c as string, v as { ok: unknown }), [cmd, value] as const);

async function open(view: 'Messaging' | 'Files', setup: MockSetup = SETUP): Promise<Page> {
  ({ page, problems } = await watchedPage(shared.browser));
  await page.addInitScript(installMockShell, setup);
  await page.addInitScript(() => localStorage.setItem('vorn.firstrun.dismissed', '1'));
  await page.goto(shared.server.url);
  await page.getByText('Online · 12,345 blocks').waitFor();
  if (view === 'Files') await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Files' }).click();
  await page.getByRole('heading', { level: 1, name: view }).waitFor();
  return page;
}

const plaintext = () => page.getByRole('textbox', { name: 'Plaintext' });
const cyphertext = () => page.getByRole('textbox', { name: 'Cyphertext' });
const foot = () => page.locator('footer.foot');
const actionButton = (label: string) =>
  page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: label, exact: true });
const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();

describe('Messaging page', () => {
  it('encrypts to a name and decrypts it back', async () => {
    await open('Messaging');
    await expect.poll(() => page.locator('#notepad-from').inputValue()).toBe('bob');
    await page.locator('#notepad-to').fill('alice');
    await page.locator('.chips').getByText('alice (7)').waitFor();
    await plaintext().fill('hello alice, the door code is 4412');
    await foot().getByText('Encrypted for alice (7), signed as bob (3)').waitFor();
    expect(await cyphertext().inputValue()).toBe(ENCRYPTED);
    expect(await calls('notepad_encrypt_many')).toEqual([
      { recipients: ['alice'], text: 'hello alice, the door code is 4412', signAs: 'bob' },
    ]);
    expect(await cyphertext().getAttribute('readonly')).not.toBeNull();
    console.log(`screenshot: ${await screenshot(page, 'messaging')}`);

    await page.getByRole('button', { name: 'Switch direction' }).click();
    await foot().getByText('Decrypted as alice (7).').waitFor();
    expect(await calls('notepad_decrypt')).toEqual([{ text: ENCRYPTED }]);
    expect(await plaintext().inputValue()).toBe('hello alice, the door code is 4412');
    expect(squash(await foot().textContent())).toContain("It wasn't signed, so it doesn't prove who sent it.");
    const direction = page.getByRole('group', { name: 'Direction' });
    expect(await direction.getByRole('button', { name: 'decrypt/verify' }).getAttribute('aria-pressed')).toBe('true');
  });

  it('encrypts with a password and opens it again', async () => {
    await open('Messaging');
    await page.getByRole('checkbox', { name: 'Password' }).check();
    expect(await page.locator('#notepad-to').isDisabled()).toBe(true);
    await plaintext().fill('the spare key is under the mat');
    await foot().getByText('Enter a password to encrypt with').waitFor();
    await page.getByPlaceholder('password').fill('correct horse');
    await foot().getByText('Encrypted with a password and signed as bob').waitFor();
    expect(await calls('notepad_encrypt_password')).toEqual([
      { text: 'the spare key is under the mat', password: 'correct horse', signAs: 'bob' },
    ]);
    expect(await cyphertext().inputValue()).toBe(PASSWORD_BLOCK);

    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await foot().getByText('Opened with the password.').waitFor();
    expect(await calls('notepad_decrypt_password')).toEqual([{ text: PASSWORD_BLOCK, password: 'correct horse' }]);
    expect(await plaintext().inputValue()).toBe('the spare key is under the mat');
  });

  it('calls a tampered signed text bad', async () => {
    await open('Messaging');
    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await cyphertext().fill(TAMPERED);
    const notice = foot().locator('.notice.bad');
    await notice.getByText('Bad signature. Do not trust this message.').waitFor();
    expect(squash(await notice.textContent())).toContain(
      'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
    );
    expect(await calls('notepad_verify')).toEqual([{ text: TAMPERED }]);
    expect(await calls('notepad_decrypt')).toEqual([]);
    expect(await plaintext().inputValue()).toBe('Pay the bearer 500 coins.');
    await page.getByRole('button', { name: "bob's card" }).waitFor();
  });

  it('shows every error with its message and hint', async () => {
    await open('Messaging');
    await page.locator('#notepad-to').fill('alice');
    const kinds = ['unreachable', 'unauthorized', 'config', 'unsupported', 'wallet_not_set_up', 'not_your_key', 'internal'];
    for (const [i, kind] of kinds.entries()) {
      const message = `the ${kind} failure, told by the back end`;
      await reply('notepad_encrypt_many', { err: { kind, message } });
      await plaintext().fill(`attempt ${i}`);
      const notice = foot().locator('.notice.bad');
      await notice.getByText(message).waitFor();
      expect(await notice.locator('strong').textContent()).toBe("Couldn't encrypt");
      const hint = hintFor(kind);
      if (hint) expect(await notice.locator('.hint').textContent()).toBe(hint);
      else expect(await notice.locator('.hint').count()).toBe(0);
    }

    await page.getByRole('button', { name: 'decrypt/verify' }).click();
    await reply('notepad_decrypt', {
      err: { kind: 'not_your_key', message: "This message was encrypted for alice, and your wallet doesn't hold that key." },
    });
    await cyphertext().fill(ENCRYPTED);
    await foot().getByText("This message was encrypted for alice, and your wallet doesn't hold that key.").waitFor();
    expect(await foot().locator('strong').textContent()).toBe("Couldn't open this message");

    await reply('notepad_decrypt_password', {
      err: { kind: 'wrong_password', message: "that password doesn't open this message, or the text has been altered" },
    });
    await cyphertext().fill(PASSWORD_BLOCK);
    await page.getByPlaceholder('password').fill('wrong');
    await foot().getByText("That password doesn't open this message", { exact: true }).waitFor();
    expect(await foot().locator('.hint').textContent()).toBe(hintFor('wrong_password'));

    await reply('shell:clipboard_read', { err: { kind: 'unsupported', message: 'this window has no clipboard' } });
    await page.getByRole('button', { name: 'Paste' }).click();
    await foot().getByText("Couldn't read the clipboard").waitFor();
    expect(squash(await foot().textContent())).toContain('this window has no clipboard');
    // The kinds' hints are about the node and commands, not the window.
    expect(await foot().locator('.hint').count()).toBe(0);
  });
});

describe('Files page', () => {
  const DIR = '/home/bob/Reports';

  it('makes a checksum list of two files and finds the one that changed', async () => {
    await open('Files', {
      ...SETUP,
      replies: {
        ...SETUP.replies,
        'shell:dialog_open': { ok: [`${DIR}/q3-figures.csv`, `${DIR}/q3-summary.pdf`] },
        'shell:dialog_save': { ok: `${DIR}/checksums.b3sums` },
        'shell:reveal': { ok: null },
        checksums_create: { ok: { output_path: `${DIR}/checksums.b3sums`, files: 2 } },
        checksums_verify: {
          ok: {
            checked: [
              { file_name: 'q3-figures.csv', outcome: 'ok' },
              { file_name: 'q3-summary.pdf', outcome: 'changed' },
            ],
            ok: 1,
            failed: 1,
          },
        },
      },
    });
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByText('q3-summary.pdf').waitFor();
    await actionButton('Checksums…').click();
    const results = page.getByRole('list', { name: 'Results' });
    await results.getByText('Checksums for 2 files').waitFor();
    expect(await calls('shell:dialog_save')).toEqual([{ title: 'Save checksums', defaultPath: 'checksums.b3sums' }]);
    expect(await calls('checksums_create')).toEqual([
      { paths: [`${DIR}/q3-figures.csv`, `${DIR}/q3-summary.pdf`], outputPath: `${DIR}/checksums.b3sums` },
    ]);
    await results.getByRole('button', { name: 'Show' }).click();
    await expect.poll(() => calls('shell:reveal')).toEqual([{ path: `${DIR}/checksums.b3sums` }]);

    await page.getByRole('button', { name: 'Clear' }).click();
    await page.evaluate((path) => {
      window.__vornMock.emit('shell:drag-over');
      window.__vornMock.emit('shell:drag-drop', { paths: [path] });
    }, `${DIR}/checksums.b3sums`);
    const check = actionButton('Check sums');
    await expect.poll(() => check.getAttribute('class')).toContain('primary');
    await check.click();
    const card = results.locator('li.result.bad');
    await card.getByText("1 of 2 files don't match checksums.b3sums").waitFor();
    const rows = await card.locator('.report li').allTextContents();
    expect(rows.map(squash)).toEqual(['q3-figures.csv', 'q3-summary.pdf changed']);
    expect(await calls('checksums_verify')).toEqual([{ path: `${DIR}/checksums.b3sums` }]);
  });

  it('shows every error with its message and hint, one card per file', async () => {
    await open('Files', {
      ...SETUP,
      replies: { ...SETUP.replies, 'shell:dialog_open': { ok: [`${DIR}/a.pdf`, `${DIR}/b.pdf`] } },
    });
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.locator('#file-recipient').fill('alice');
    await page.locator('#file-recipient').press('Enter');
    await page.locator('#file-recipient-status').getByText(/^Can receive encrypted files · bn-enc1/).waitFor();
    const kinds = ['unreachable', 'unauthorized', 'config', 'unsupported', 'wallet_not_set_up', 'file_io', 'not_found'];
    for (const kind of kinds) {
      const message = `the ${kind} failure, told by the back end`;
      await reply('file_encrypt', { err: { kind, message } });
      await actionButton('Sign & Encrypt').click();
      const cards = page.getByRole('list', { name: 'Results' }).locator('li.result');
      await cards.nth(1).getByText(`b.pdf: ${message}`).waitFor();
      expect(await cards.count()).toBe(2);
      const hint = hintFor(kind);
      for (const [i, file] of ['a.pdf', 'b.pdf'].entries()) {
        const card = cards.nth(i);
        expect(await card.locator('.result-title').textContent()).toBe(`${file}: ${message}`);
        expect(await card.locator('p.muted').allTextContents()).toEqual(hint ? [hint] : []);
      }
    }
    expect((await calls('file_encrypt')).slice(0, 2)).toEqual([
      { recipient: 'alice', path: `${DIR}/a.pdf`, signAs: 'bob' },
      { recipient: 'alice', path: `${DIR}/b.pdf`, signAs: 'bob' },
    ]);
  });

  it('looks right with results', async () => {
    await open('Files', {
      ...SETUP,
      replies: {
        ...SETUP.replies,
        'shell:dialog_open': { ok: [`${DIR}/q3-summary.pdf`, `${DIR}/q3-figures.csv`, `${DIR}/notes.txt`] },
        'file_encrypt {"recipient":"alice","path":"/home/bob/Reports/notes.txt","signAs":"bob"}': {
          err: { kind: 'file_io', message: `cannot read ${DIR}/notes.txt: Permission denied` },
        },
        'file_encrypt {"recipient":"alice","path":"/home/bob/Reports/q3-figures.csv","signAs":"bob"}': {
          ok: { output_path: `${DIR}/q3-figures.csv.bnenc`, recipient: 'alice', signer: 'bob' },
        },
        file_encrypt: { ok: { output_path: `${DIR}/q3-summary.pdf.bnenc`, recipient: 'alice', signer: 'bob' } },
      },
    });
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.locator('#file-signer').press('Enter');
    await page.locator('#file-recipient').fill('alice');
    await page.locator('#file-recipient').press('Enter');
    await page.locator('#file-signer-status').getByText('Your BitName').waitFor();
    await page.locator('#file-recipient-status').getByText(/^Can receive/).waitFor();
    await actionButton('Sign & Encrypt').click();
    await page.getByRole('list', { name: 'Results' }).getByText(/^notes\.txt: cannot read/).waitFor();
    console.log(`screenshot: ${await screenshot(page, 'files')}`);
  });
});
