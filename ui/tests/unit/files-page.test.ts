// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Files from '../../src/pages/Files.svelte';
import { nodeStatus } from '../../src/lib/stores/node.svelte';
import { VornError } from '../../src/lib/errors';
import {
  installShellDouble,
  mountOnline,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

let shell: ShellDouble;
let target: HTMLElement;
let page: MountedPage['page'];

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(() => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  shell.answers = {
    my_identities: () => ({ ok: [{ name: null, can_sign: false }, { name: 'bob', can_sign: true }] }),
    name_suggestions: () => ({ ok: ['alice'] }),
    resolve_name: ({ name }) =>
      name === 'nokey'
        ? { ok: { name, seq_id: '9', encryption_key: null } }
        : { ok: { name, seq_id: '3', encryption_key: 'bn-enc1qqqqqqzzzzzzzzzzzzzzzzzzzzzz999999' } },
  };
  ({ target, page } = mountOnline(Files, { id: 'files' }));
});

afterEach(() => {
  unmountPage({ target, page });
  vi.useRealTimers();
});

const action = (label: string) =>
  [...target.querySelectorAll<HTMLButtonElement>('[role="toolbar"] button')].find((b) => b.textContent?.trim() === label)!;
const listed = () => [...target.querySelectorAll('.file-list .file-name')].map((el) => el.textContent);
const cards = () =>
  [...target.querySelectorAll('.results > li')].map((li) => ({
    tone: ['ok', 'warn', 'bad'].find((t) => li.classList.contains(t)),
    title: li.querySelector('.result-title')?.textContent,
    text: li.textContent!.replace(/\s+/g, ' ').trim(),
  }));
const drop = async (paths: string[]) => {
  shell.emit('shell:drag-over');
  shell.emit('shell:drag-drop', { paths });
  await settle();
};

describe('Files page', () => {
  it('lists a dropped file once, marks the drop area while dragging, and removes files', async () => {
    shell.emit('shell:drag-over');
    flushSync();
    expect(target.querySelector('.drop')!.classList.contains('dragging')).toBe(true);
    shell.emit('shell:drag-leave');
    flushSync();
    expect(target.querySelector('.drop')!.classList.contains('dragging')).toBe(false);
    await drop(['/d/a.txt', '/d/b.txt']);
    await drop(['/d/a.txt']);
    expect(listed()).toEqual(['a.txt', 'b.txt']);
    expect(target.querySelector('.file-list [title="/d/a.txt"]')).not.toBeNull();
    target.querySelector<HTMLButtonElement>('button[aria-label="Remove a.txt"]')!.click();
    flushSync();
    expect(listed()).toEqual(['b.txt']);
  });

  it('adds chosen files, skipping those already listed, and reports a chooser that fails', async () => {
    let answer: { ok: unknown } | { err: unknown } = { ok: ['/d/a.txt', '/d/b.txt'] };
    shell.answers['shell:dialog_open'] = () => answer;
    [...target.querySelectorAll('button')].find((b) => b.textContent === 'Choose files…')!.click();
    await settle();
    expect(shell.called('shell:dialog_open')).toEqual([{ title: 'Choose files', multiple: true }]);
    answer = { ok: '/d/a.txt' };
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Add more')!.click();
    await settle();
    expect(listed()).toEqual(['a.txt', 'b.txt']);
    answer = { err: { kind: 'unsupported', message: 'no file dialogs here' } };
    [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Add more')!.click();
    await settle();
    expect(cards()).toEqual([
      {
        tone: 'bad',
        title: "Couldn't open the file chooser",
        text: "Couldn't open the file chooser no file dialogs here",
      },
    ]);
  });

  it('suggests the action that fits, and says why the others are off', async () => {
    await settle();
    expect(action('Sign').title).toBe('Choose some files first');
    await drop(['/d/a.bnenc', '/d/b.txt']);
    // "From" came from the wallet's first named identity.
    expect(target.querySelector<HTMLInputElement>('#file-signer')!.value).toBe('bob');
    expect(action('Decrypt').disabled).toBe(true);
    expect(action('Decrypt').title).toBe('Choose .bnenc files');
    expect(action('Sign').classList.contains('primary')).toBe(true);
    expect(action('Encrypt').title).toBe("Enter who it's for under “To”");
    type(target.querySelector<HTMLInputElement>('#file-recipient')!, 'alice');
    expect(action('Sign & Encrypt').classList.contains('primary')).toBe(true);
  });

  it('keeps checksums usable with the node offline', async () => {
    nodeStatus.status = null;
    nodeStatus.error = new VornError('unreachable', 'the BitNames node is unreachable');
    await drop(['/d/sums.b3sums']);
    expect(target.textContent).toContain(
      "Vorn can't reach your BitNames node. Checksums still work; signing and encryption need it.",
    );
    expect(action('Sign').title).toBe('Your BitNames node is not reachable');
    expect(action('Checksums…').disabled).toBe(false);
    expect(action('Check sums').disabled).toBe(false);
    expect(action('Check sums').classList.contains('primary')).toBe(true);
  });

  it('gives every file its card, also after one fails', async () => {
    await settle();
    shell.answers.file_sign = ({ path }) =>
      path === '/d/b.txt'
        ? { err: { kind: 'wallet_not_set_up', message: 'your wallet is not set up yet (it has no seed)' } }
        : { ok: { signer: 'bob', signature_path: `${String(path)}.bnsig`, blake3: '00' } };
    await drop(['/d/a.txt', '/d/b.txt', '/d/c.txt']);
    action('Sign').click();
    await settle();
    expect(shell.called('file_sign')).toEqual([
      { signer: 'bob', path: '/d/a.txt' },
      { signer: 'bob', path: '/d/b.txt' },
      { signer: 'bob', path: '/d/c.txt' },
    ]);
    const [a, b, c] = cards();
    expect(a).toMatchObject({ tone: 'ok', title: 'a.txt signed as bob' });
    expect(b).toMatchObject({ tone: 'bad', title: 'b.txt: your wallet is not set up yet (it has no seed)' });
    expect(b!.text).toContain(new VornError('wallet_not_set_up', '').hint!);
    expect(c).toMatchObject({ tone: 'ok', title: 'c.txt signed as bob' });
  });

  it('checks a .bnsig against the file beside it', async () => {
    await settle();
    shell.answers.file_verify = () => ({
      ok: {
        file_name: 'report.pdf',
        signed_file_name: 'report.pdf',
        content_matches: false,
        trusted: false,
        verification: {
          message: '',
          signature_valid: true,
          signer: { status: 'verified', name: 'bob' },
          known_matches: [],
          contact: null,
        },
      },
    });
    await drop(['/d/report.pdf.bnsig']);
    action('Verify').click();
    await settle();
    expect(shell.called('file_verify')).toEqual([{ path: '/d/report.pdf', signaturePath: '/d/report.pdf.bnsig' }]);
    expect(cards()[0]).toMatchObject({ tone: 'bad', title: "report.pdf doesn't match its signature" });
  });

  it('leaves no card when the save dialog of a checksum list is cancelled', async () => {
    shell.answers['shell:dialog_save'] = () => ({ ok: null });
    await drop(['/d/a.txt']);
    action('Checksums…').click();
    await settle();
    expect(shell.called('shell:dialog_save')).toEqual([{ title: 'Save checksums', defaultPath: 'checksums.b3sums' }]);
    expect(shell.called('checksums_create')).toEqual([]);
    expect(cards()).toEqual([]);
  });

  it('lists every file of a checked checksum list, naming what went wrong', async () => {
    shell.answers.checksums_verify = () => ({
      ok: {
        checked: [
          { file_name: 'a.txt', outcome: 'ok' },
          { file_name: 'b.txt', outcome: 'changed' },
          { file_name: 'c.txt', outcome: 'missing' },
        ],
        ok: 1,
        failed: 2,
      },
    });
    shell.answers['shell:reveal'] = () => ({ err: { kind: 'unsupported', message: 'no file manager' } });
    await drop(['/d/sums.b3sums']);
    action('Check sums').click();
    await settle();
    const rows = [...target.querySelectorAll('.report li')].map((li) => li.textContent!.replace(/\s+/g, ' ').trim());
    expect(rows).toEqual(['a.txt', 'b.txt changed', 'c.txt not found']);
    expect(cards()[0]).toMatchObject({ tone: 'bad', title: "2 of 3 files don't match sums.b3sums" });
    [...target.querySelectorAll<HTMLButtonElement>('.results button')].find((b) => b.textContent?.trim() === 'Show')!.click();
    await settle();
    expect(shell.called('shell:reveal')).toEqual([{ path: '/d/sums.b3sums' }]);
  });

  it('looks up a typed recipient once the typing settles', async () => {
    await settle();
    const to = target.querySelector<HTMLInputElement>('#file-recipient')!;
    type(to, 'nok');
    await settle(200);
    type(to, 'nokey');
    await settle(449);
    expect(shell.called('resolve_name')).toEqual([]);
    await settle(1);
    expect(shell.called('resolve_name')).toEqual([{ name: 'nokey' }]);
    expect(target.querySelector('#file-recipient-status')!.textContent!.trim()).toBe(
      "nokey hasn't published an encryption key",
    );
    type(to, 'alice');
    to.dispatchEvent(new FocusEvent('blur'));
    await settle();
    const status = target.querySelector('#file-recipient-status')!;
    expect(status.textContent!.trim()).toBe('Can receive encrypted files · bn-enc1qqqqqq…999999');
    expect(status.getAttribute('title')).toBe('bn-enc1qqqqqqzzzzzzzzzzzzzzzzzzzzzz999999');
    expect(to.getAttribute('aria-describedby')).toBe('file-recipient-status');
    const from = target.querySelector<HTMLInputElement>('#file-signer')!;
    from.dispatchEvent(new FocusEvent('blur'));
    await settle();
    expect(target.querySelector('#file-signer-status')!.textContent!.trim()).toBe('Your BitName');
  });
});
