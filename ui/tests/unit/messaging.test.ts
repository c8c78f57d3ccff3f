// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Messaging from '../../src/pages/Messaging.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { VerificationView } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  later,
  mountOnline,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const BEGIN = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----';
const END = '-----END BITNAMES ENCRYPTED MESSAGE-----';
const sealFor = (name: string, text: string) => `${BEGIN}\nTo: ${name}\n\n${Buffer.from(text).toString('base64')}\n${END}`;
const SIGNED = [
  '-----BEGIN BITNAMES SIGNED MESSAGE-----',
  'Signer: bob',
  '',
  'meet at noon',
  '-----BEGIN BITNAMES SIGNATURE-----',
  'Key: bn-svk1abc',
  '',
  'ab'.repeat(64),
  '-----END BITNAMES SIGNATURE-----',
].join('\n');
const verification = (over: Partial<VerificationView> = {}): VerificationView => ({
  message: 'meet at noon',
  signature_valid: true,
  signer: { status: 'verified', name: 'bob' },
  known_matches: [],
  contact: null,
  ...over,
});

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
    my_identities: () => ({ ok: [{ name: 'bob', can_sign: true }] }),
    name_suggestions: () => ({ ok: ['alice', 'carol'] }),
    resolve_name: ({ name }) =>
      name === 'nokey'
        ? { ok: { name, seq_id: '9', encryption_key: null } }
        : name === 'ghost'
          ? { err: { kind: 'not_found', message: 'no BitName called `ghost` is registered' } }
          : { ok: { name, seq_id: name === 'alice' ? '7' : '3', encryption_key: `bn-enc1${name}` } },
    notepad_encrypt_many: ({ recipients, text, signAs }) => ({
      ok: {
        armored: (recipients as string[]).map((r) => sealFor(r, String(text))).join('\n\n'),
        recipients,
        signer: signAs ?? null,
      },
    }),
    notepad_decrypt: ({ text }) => {
      const body = /\n\n([A-Za-z0-9+/=]+)\n/.exec(String(text))?.[1] ?? '';
      return { ok: { plaintext: Buffer.from(body, 'base64').toString(), recipient: 'alice', verification: null } };
    },
    notepad_verify: () => ({ ok: verification() }),
  };
  ({ target, page } = mountOnline(Messaging, { id: 'notepad' }));
});

afterEach(() => {
  unmountPage({ target, page });
  vi.useRealTimers();
});

const textarea = (label: string) => target.querySelector<HTMLTextAreaElement>(`textarea[aria-label="${label}"]`)!;
const field = (id: string) => target.querySelector<HTMLInputElement>(`#${id}`)!;
const foot = () => target.querySelector('footer')!.textContent!.replace(/\s+/g, ' ').trim();
const button = (text: string) => byText<HTMLButtonElement>(target, 'button', text);

describe('Messaging page', () => {
  it('fills in From from the wallet once the node is online', async () => {
    await settle();
    expect(field('notepad-from').value).toBe('bob');
    expect([...target.querySelectorAll('#notepad-to-list option')].map((o) => o.getAttribute('value'))).toEqual([
      'alice',
      'carol',
    ]);
  });

  it('runs once, half a second after the typing stops, and not again for the same text', async () => {
    await settle();
    type(field('notepad-to'), 'alice');
    for (const text of ['h', 'he', 'hel', 'hell', 'hello']) {
      type(textarea('Plaintext'), text);
      await settle(300);
    }
    expect(shell.called('notepad_encrypt_many')).toEqual([]);
    await settle(200);
    expect(shell.called('notepad_encrypt_many')).toEqual([{ recipients: ['alice'], text: 'hello', signAs: 'bob' }]);
    expect(textarea('Cyphertext').value).toBe(sealFor('alice', 'hello'));
    expect(foot()).toContain('Encrypted for alice (7), signed as bob (3)');
    expect(foot()).toContain('Only alice (7) can read it. Copy it and send it any way you like.');
    await settle(2000);
    expect(shell.called('notepad_encrypt_many')).toHaveLength(1);
  });

  it('encrypts to each name once and blocks on a name without a key until it is removed', async () => {
    await settle();
    type(textarea('Plaintext'), 'hi');
    type(field('notepad-to'), 'alice, nokey, alice');
    await settle(600);
    expect(foot()).toBe('nokey has not published an encryption key');
    expect(shell.called('notepad_encrypt_many')).toEqual([]);
    const chips = [...target.querySelectorAll('.chips li')];
    expect(chips.map((c) => [c.textContent?.trim(), c.getAttribute('title')])).toEqual([
      ['bob (3)', 'You'],
      ['alice (7)', 'Recipient'],
      ['nokey (9)', 'nokey has not published an encryption key'],
    ]);
    type(field('notepad-to'), 'alice, carol');
    await settle(600);
    expect(shell.called('notepad_encrypt_many')).toEqual([{ recipients: ['alice', 'carol'], text: 'hi', signAs: 'bob' }]);
    expect(foot()).toContain('One block each — 2 in all.');
  });

  it('says when a name is not registered', async () => {
    await settle();
    type(textarea('Plaintext'), 'hi');
    type(field('notepad-to'), 'ghost');
    await settle(600);
    expect(foot()).toBe('No BitName “ghost” is registered');
  });

  it('encrypts unsigned with an empty From once "Sign message" is unticked', async () => {
    await settle();
    type(field('notepad-from'), '');
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'hi');
    await settle(600);
    expect(foot()).toBe('Enter your BitName under “From”, or untick “Sign message”');
    byText<HTMLLabelElement>(target, 'label', 'Sign message — untick and the author is ambiguous').querySelector('input')!.click();
    flushSync();
    await settle(600);
    expect(shell.called('notepad_encrypt_many')).toEqual([{ recipients: ['alice'], text: 'hi', signAs: null }]);
    expect(foot()).toContain('Encrypted for alice (7)');
  });

  it('runs again in the new direction when switched, and decrypts back', async () => {
    await settle();
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'round trip');
    await settle(600);
    target.querySelector<HTMLButtonElement>('button[aria-label="Switch direction"]')!.click();
    flushSync();
    expect(button('decrypt/verify').getAttribute('aria-pressed')).toBe('true');
    await settle(600);
    expect(shell.called('notepad_decrypt')).toEqual([{ text: sealFor('alice', 'round trip') }]);
    expect(textarea('Plaintext').value).toBe('round trip');
    expect(foot()).toContain('Decrypted as alice (7).');
    expect(foot()).toContain("It wasn't signed, so it doesn't prove who sent it.");
  });

  it('verifies a pasted signed block instead of decrypting it, and asks for a block in plain text', async () => {
    button('decrypt/verify').click();
    flushSync();
    type(textarea('Cyphertext'), 'hello there');
    await settle(600);
    expect(foot()).toBe('Paste a BitNames message on the right');
    type(textarea('Cyphertext'), SIGNED);
    await settle(600);
    expect(shell.called('notepad_verify')).toEqual([{ text: SIGNED }]);
    expect(shell.called('notepad_decrypt')).toEqual([]);
    expect(textarea('Plaintext').value).toBe('meet at noon');
    expect(foot()).toContain('Good signature from bob');
    expect(button("bob's card")).toBeTruthy();
  });

  it('shows the text of a signed message found inside an encrypted one', async () => {
    shell.answers.notepad_decrypt = () => ({
      ok: { plaintext: `${SIGNED}\n`, recipient: 'alice', verification: verification({ signature_valid: false }) },
    });
    button('decrypt/verify').click();
    flushSync();
    type(textarea('Cyphertext'), sealFor('alice', SIGNED));
    await settle(600);
    expect(textarea('Plaintext').value).toBe('meet at noon');
    expect(foot()).toContain('Decrypted as alice. Bad signature. Do not trust this message.');
  });

  it('signs the text as From when there is nobody to encrypt for', async () => {
    shell.answers.notepad_sign = ({ signer, text }) => ({
      ok: { armored: `signed by ${String(signer)}: ${String(text)}`, signer, verifying_key: 'bn-svk1abc' },
    });
    await settle();
    type(textarea('Plaintext'), 'meet at noon');
    await settle(600);
    expect(shell.called('notepad_sign')).toEqual([{ signer: 'bob', text: 'meet at noon' }]);
    expect(shell.called('notepad_encrypt_many')).toEqual([]);
    expect(textarea('Cyphertext').value).toBe('signed by bob: meet at noon');
    expect(foot()).toContain('Signed as bob (3)');

    shell.answers.notepad_sign = () => ({ err: { kind: 'not_found', message: 'no signing key for bob' } });
    type(textarea('Plaintext'), 'meet at one');
    await settle(600);
    expect(foot()).toContain("Couldn't sign");
    expect(foot()).toContain('no signing key for bob');
  });

  it('clears what an earlier input gave once the input changes into one that cannot run', async () => {
    await settle();
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'hello');
    await settle(600);
    expect(textarea('Cyphertext').value).toBe(sealFor('alice', 'hello'));
    type(field('notepad-to'), 'alice, nokey');
    await settle(600);
    expect(textarea('Cyphertext').value).toBe('');
    expect(foot()).toBe('nokey has not published an encryption key');

    button('decrypt/verify').click();
    flushSync();
    type(textarea('Cyphertext'), SIGNED);
    await settle(600);
    expect(textarea('Plaintext').value).toBe('meet at noon');
    type(textarea('Cyphertext'), 'just words');
    flushSync();
    expect(textarea('Plaintext').value).toBe('');
    expect(foot()).toBe('Paste a BitNames message on the right');
    await settle(600);
    expect(shell.called('notepad_verify')).toHaveLength(1);
  });

  it('undoes a run without running it again', async () => {
    await settle();
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'first');
    await settle(600);
    type(textarea('Plaintext'), 'second');
    await settle(600);
    expect(textarea('Cyphertext').value).toBe(sealFor('alice', 'second'));
    // A change that would run again, then Undo before it does.
    byText<HTMLLabelElement>(target, 'label', 'Sign message — untick and the author is ambiguous').querySelector('input')!.click();
    flushSync();
    button('Undo').click();
    flushSync();
    expect(textarea('Plaintext').value).toBe('second');
    expect(textarea('Cyphertext').value).toBe(sealFor('alice', 'first'));
    expect(target.querySelector('footer .notice')).toBeNull();
    await settle(2000);
    expect(shell.called('notepad_encrypt_many')).toHaveLength(2);
  });

  it('applies only the latest answer', async () => {
    await settle();
    const slow = later();
    let n = 0;
    shell.answers.notepad_encrypt_many = ({ text }) =>
      ++n === 1 ? slow.reply : { ok: { armored: `fast ${String(text)}`, recipients: ['alice'], signer: 'bob' } };
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'one');
    await settle(600);
    type(textarea('Plaintext'), 'two');
    await settle(600);
    expect(textarea('Cyphertext').value).toBe('fast two');
    slow.release({ err: { kind: 'unreachable', message: 'late failure' } });
    await settle();
    expect(textarea('Cyphertext').value).toBe('fast two');
    expect(foot()).not.toContain('late failure');
  });

  it('shows a failure with its message and hint', async () => {
    shell.answers.notepad_decrypt_password = () => ({
      err: { kind: 'wrong_password', message: "that password doesn't open this message, or the text has been altered" },
    });
    button('decrypt/verify').click();
    flushSync();
    type(textarea('Cyphertext'), '-----BEGIN BITNAMES PASSWORD MESSAGE-----\n\nx\n-----END BITNAMES PASSWORD MESSAGE-----');
    await settle(600);
    expect(foot()).toBe('Enter the password this message was encrypted with');
    type(target.querySelector<HTMLInputElement>('input[type="password"]')!, 'guess');
    await settle(600);
    expect(foot()).toContain("That password doesn't open this message");
    expect(foot()).toContain("that password doesn't open this message, or the text has been altered");
    expect(foot()).toContain("Check the password with whoever sent it. If it's right, the message has been altered.");
  });

  it('runs at once on Ctrl+Enter, showing what blocks it', async () => {
    await settle();
    byText<HTMLLabelElement>(target, 'label', 'Sign message — untick and the author is ambiguous').querySelector('input')!.click();
    type(textarea('Plaintext'), 'now');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
    flushSync();
    expect(foot()).toContain('Enter at least one BitName under “To”');
    type(field('notepad-to'), 'alice');
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true }));
    await settle();
    expect(shell.called('notepad_encrypt_many')).toHaveLength(1);
    await settle(1000);
    expect(shell.called('notepad_encrypt_many')).toHaveLength(1);
  });

  it('copies a pane, reading "Copied" for a moment, and clears both into the Undo', async () => {
    shell.answers['shell:clipboard_write'] = () => ({ ok: null });
    await settle();
    type(field('notepad-to'), 'alice');
    type(textarea('Plaintext'), 'copy me');
    await settle(600);
    const copyCipher = target.querySelectorAll<HTMLButtonElement>('.pane')[1]!.querySelector('button')!;
    copyCipher.click();
    await settle();
    expect(shell.called('shell:clipboard_write')).toEqual([{ text: sealFor('alice', 'copy me') }]);
    expect(copyCipher.textContent!.trim()).toBe('Copied');
    await settle(1600);
    expect(copyCipher.textContent!.trim()).toBe('Copy');
    button('Clear').click();
    flushSync();
    expect([textarea('Plaintext').value, textarea('Cyphertext').value]).toEqual(['', '']);
    expect(button('Clear').disabled).toBe(true);
    shell.answers['shell:clipboard_read'] = () => ({ ok: 'pasted text' });
    target.querySelectorAll<HTMLButtonElement>('.pane')[0]!.querySelector('button')!.click();
    await settle();
    expect(textarea('Plaintext').value).toBe('pasted text');
  });

  it('takes a recipient handed over by another page', async () => {
    await settle();
    type(field('notepad-to'), 'carol');
    nav.writeTo('alice');
    flushSync();
    expect(field('notepad-to').value).toBe('carol, alice');
    expect(nav.pendingRecipient).toBeNull();
  });
});
