import { describe, expect, it } from 'vitest';
import { VornError } from '../../src/lib/errors';
import {
  blockingReason,
  encryptedForNames,
  failed,
  idleHint,
  isWholeSignedBlock,
  labelOf,
  opened,
  outModeOf,
  runKey,
  runKeyName,
  signAsOf,
  signedClear,
  splitRecipients,
  type Draft,
  type NameChecks,
} from '../../src/lib/notepad';
import type { VerificationView } from '../../src/lib/types';

const SIGNED = [
  '-----BEGIN BITNAMES SIGNED MESSAGE-----',
  'Signer: bob',
  '',
  'hello alice',
  '-----BEGIN BITNAMES SIGNATURE-----',
  'Key: bn-svk1abc',
  '',
  'ab'.repeat(64),
  '-----END BITNAMES SIGNATURE-----',
].join('\n');
const ENCRYPTED = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----\nTo: alice\n\nxyz\n-----END BITNAMES ENCRYPTED MESSAGE-----';
const PASSWORD = '-----BEGIN BITNAMES PASSWORD MESSAGE-----\nKDF: argon2id\n\nxyz\n-----END BITNAMES PASSWORD MESSAGE-----';

const draft = (over: Partial<Draft> = {}): Draft => ({
  direction: 'out',
  plain: 'hello',
  cipher: '',
  from: 'bob',
  to: 'alice',
  sign: true,
  passwordMode: false,
  password: '',
  ...over,
});

const goodFromBob = (message: string): VerificationView => ({
  message,
  signature_valid: true,
  signer: { status: 'verified', name: 'bob' },
  known_matches: [],
  contact: null,
});

describe('recipients', () => {
  it('splits at commas, trims, drops blanks and repeats keeping the first', () => {
    expect(splitRecipients(' alice, bob ,, alice,  ')).toEqual(['alice', 'bob']);
    expect(splitRecipients(' , ')).toEqual([]);
    expect(splitRecipients('Alice, alice')).toEqual(['Alice', 'alice']);
  });

  it('labels a name with its registration number once known', () => {
    const checks: NameChecks = { alice: { seq_id: '7', error: null }, bob: { seq_id: null, error: null } };
    expect(labelOf('alice', checks)).toBe('alice (7)');
    expect(labelOf('bob', checks)).toBe('bob');
    expect(labelOf('carol', checks)).toBe('carol');
  });
});

describe('blocking reason', () => {
  const noKey: NameChecks = { bob: { seq_id: '2', error: 'bob has not published an encryption key' } };
  it.each<[string, Partial<Draft>, boolean, NameChecks, string | null]>([
    ['offline first', { plain: '' }, true, {}, 'Your BitNames node is not reachable'],
    ['nothing typed', { plain: '  ', to: '' }, false, {}, null],
    ['no recipients, unsigned', { to: ' , ', sign: false }, false, {}, 'Enter at least one BitName under \u201cTo\u201d'],
    ['no recipients nor From', { to: '', from: ' ' }, false, {}, 'Enter at least one BitName under \u201cTo\u201d'],
    ['no recipients, signed as From', { to: ' , ' }, false, {}, null],
    ['a recipient without a key', { to: 'alice, bob' }, false, noKey, 'bob has not published an encryption key'],
    ['signing with no From', { from: ' ' }, false, {}, 'Enter your BitName under \u201cFrom\u201d, or untick \u201cSign message\u201d'],
    ['unsigned with no From', { from: '', sign: false }, false, {}, null],
    ['password mode without password', { passwordMode: true, to: '' }, false, {}, 'Enter a password to encrypt with'],
    ['password mode needs no names', { passwordMode: true, password: 'pw', to: '', from: '' }, false, noKey, null],
    ['a pasted text without a block', { direction: 'in', cipher: 'just words' }, false, {}, 'Paste a BitNames message on the right'],
    ['a password block without password', { direction: 'in', cipher: PASSWORD }, false, {}, 'Enter the password this message was encrypted with'],
    ['a password block with it', { direction: 'in', cipher: PASSWORD, password: 'pw' }, false, {}, null],
    ['an encrypted block, coming in', { direction: 'in', cipher: ENCRYPTED, to: '' }, false, {}, null],
  ])('%s', (_, over, offline, checks, expected) => {
    expect(blockingReason(draft(over), offline, checks)).toBe(expected);
  });
});

describe('run key and signer', () => {
  it('changes with the direction and the input, not with the output', () => {
    const out = draft({ cipher: ENCRYPTED });
    expect(runKey(out)).toBe(runKey(draft({ cipher: 'other' })));
    expect(runKey(out)).not.toBe(runKey({ ...out, direction: 'in' }));
    expect(runKey(out)).not.toBe(runKey({ ...out, password: 'x' }));
  });

  it('signs as the trimmed From only when signing is on', () => {
    expect(signAsOf({ sign: true, from: ' bob ' })).toBe('bob');
    expect(signAsOf({ sign: true, from: '  ' })).toBeNull();
    expect(signAsOf({ sign: false, from: 'bob' })).toBeNull();
  });

  it('tells a whole signed block from text around one', () => {
    expect(isWholeSignedBlock(`\n${SIGNED}\n`)).toBe(true);
    expect(isWholeSignedBlock(`note: ${SIGNED}`)).toBe(false);
    expect(isWholeSignedBlock(`${SIGNED}\nP.S.`)).toBe(false);
    expect(isWholeSignedBlock(ENCRYPTED)).toBe(false);
  });
});

describe('answers in words', () => {
  const label = (name: string) => (name === 'alice' ? 'alice (7)' : name);

  it('names one recipient, or counts several', () => {
    const one = encryptedForNames({ armored: ENCRYPTED, recipients: ['alice'], signer: 'bob' }, label);
    expect(one.cipher).toBe(ENCRYPTED);
    expect(one.status).toMatchObject({
      tone: 'ok',
      title: 'Encrypted for alice (7), signed as bob',
      detail: 'Only alice (7) can read it. Copy it and send it any way you like.',
    });
    const two = encryptedForNames({ armored: 'x', recipients: ['alice', 'carol'], signer: null }, label);
    expect(two.status.title).toBe('Encrypted for alice (7), carol');
    expect(two.status.detail).toBe('One block each \u2014 2 in all. Send the whole thing; each of them opens their own.');
  });

  it('says who it was decrypted as, and that an unsigned message proves nothing', () => {
    const o = opened({ plaintext: 'hi', recipient: 'alice', verification: null }, 'encrypted', label);
    expect(o.plain).toBe('hi');
    expect(o.status).toMatchObject({
      tone: 'ok',
      title: 'Decrypted as alice (7).',
      detail: "It wasn't signed, so it doesn't prove who sent it.",
    });
    expect(opened({ plaintext: 'hi', recipient: null }, 'encrypted', label).status.title).toBe('Decrypted.');
    expect(opened({ plaintext: 'hi', recipient: null }, 'password', label).status.title).toBe('Opened with the password.');
  });

  it('shows the signed text of a signed message inside, with the verdict', () => {
    const o = opened({ plaintext: `${SIGNED}\n`, recipient: 'alice', verification: goodFromBob('hello alice') }, 'encrypted', label);
    expect(o.plain).toBe('hello alice');
    expect(o.status).toMatchObject({ tone: 'ok', title: 'Decrypted as alice (7). Good signature from bob', person: 'bob' });
  });

  it('keeps the plaintext when it is more than the signed block', () => {
    const o = opened({ plaintext: `see below\n${SIGNED}`, recipient: null, verification: goodFromBob('hello alice') }, 'password', label);
    expect(o.plain).toBe(`see below\n${SIGNED}`);
  });

  it('says who a clear-signed text is signed as', () => {
    const o = signedClear({ armored: SIGNED, signer: 'bob', verifying_key: 'bn-svk1abc' }, label);
    expect(o.cipher).toBe(SIGNED);
    expect(o.plain).toBeUndefined();
    expect(o.status).toMatchObject({
      tone: 'ok',
      title: 'Signed as bob',
      detail: "It isn't encrypted: anyone can read it and check that it came from you.",
    });
  });

  it('goes out with the password, to the names, or signed only', () => {
    expect(outModeOf({ passwordMode: true, to: 'alice' })).toBe('password');
    expect(outModeOf({ passwordMode: false, to: 'alice' })).toBe('names');
    expect(outModeOf({ passwordMode: false, to: ' , ' })).toBe('sign');
  });

  it.each([
    ['out', 'password', 'unreachable', "Couldn't encrypt with that password"],
    ['out', 'names', 'not_found', "Couldn't encrypt"],
    ['out', 'sign', 'not_found', "Couldn't sign"],
    ['in', 'password', 'wrong_password', "That password doesn't open this message"],
    ['in', 'names', 'invalid_input', "Couldn't open this message"],
  ] as const)('titles a failure going %s (%s, %s)', (direction, mode, kind, title) => {
    const s = failed(direction, mode, new VornError(kind, 'the message'));
    expect(s).toEqual({ tone: 'bad', title, detail: 'the message', hint: new VornError(kind, '').hint, person: null });
  });

  it('hints at the shortcut and at several blocks', () => {
    expect(runKeyName('MacIntel')).toBe('\u2318');
    expect(runKeyName('Linux x86_64')).toBe('Ctrl');
    expect(idleHint('out', 0, 'Ctrl')).toBe('Type on the left; it is encrypted as you go. Ctrl+Enter runs it now.');
    expect(idleHint('in', 1, 'Ctrl')).toBe('Paste on the right; it opens on the left.');
    expect(idleHint('in', 3, 'Ctrl')).toBe(
      'Paste on the right; it opens on the left. 3 blocks \u2014 the one addressed to you is the one that opens.',
    );
  });
});
