import { afterEach, describe, expect, it, vi } from 'vitest';
import { VornError } from '../../src/lib/errors';
import {
  ACTIONS,
  addPaths,
  baseName,
  checksumsMade,
  decrypted,
  disabledReason,
  encrypted,
  fileFailed,
  stepFailed,
  fileVerdict,
  outcomeText,
  signed,
  suggestedAction,
  sumsChecked,
  verifyTarget,
  type ActionId,
  type Context,
} from '../../src/lib/files';
import { createSettler } from '../../src/lib/settle';
import type { FileVerificationView, VerificationView } from '../../src/lib/types';

const good: VerificationView = {
  message: 'vorn file v1\nblake3:00',
  signature_valid: true,
  signer: { status: 'verified', name: 'bob' },
  known_matches: [],
  contact: null,
};
const view = (over: Partial<FileVerificationView> = {}): FileVerificationView => ({
  signed_file_name: 'report.pdf',
  content_matches: true,
  verification: good,
  ...over,
});

describe('paths', () => {
  it('takes the part after the last slash of either kind', () => {
    expect(baseName('/home/a/report.pdf')).toBe('report.pdf');
    expect(baseName('C:\\docs\\a.txt')).toBe('a.txt');
    expect(baseName('plain')).toBe('plain');
  });

  it('adds each path once, in the order first added', () => {
    expect(addPaths(['/a', '/b'], ['/b', '/c', '/a', '/c'])).toEqual(['/a', '/b', '/c']);
  });

  it('checks a .bnsig against the file beside it, and a file against its own .bnsig', () => {
    expect(verifyTarget('/d/report.pdf.bnsig')).toEqual({ file: '/d/report.pdf', signature: '/d/report.pdf.bnsig' });
    expect(verifyTarget('/d/report.pdf')).toEqual({ file: '/d/report.pdf', signature: null });
  });
});

describe('which action', () => {
  it.each<[string[], string, string, ActionId | null]>([
    [[], 'bob', 'alice', null],
    [['/a.bnenc', '/b.bnenc'], 'bob', 'alice', 'decrypt'],
    [['/l.b3sums'], '', '', 'check_sums'],
    [['/a.pdf.bnsig'], 'bob', '', 'verify'],
    [['/a.bnenc', '/b.pdf'], 'bob', 'alice', 'sign_encrypt'],
    [['/a.pdf'], '', ' alice ', 'encrypt'],
    [['/a.pdf'], 'bob', '  ', 'sign'],
    [['/a.pdf'], '', '', null],
  ])('%j from %j to %j suggests %s', (files, from, to, expected) => {
    expect(suggestedAction({ files, from, to })).toBe(expected);
  });

  const ctx = (over: Partial<Context> = {}): Context => ({
    files: ['/d/a.pdf'],
    from: 'bob',
    to: 'alice',
    offline: false,
    working: false,
    ...over,
  });
  const reasons = (c: Context) => Object.fromEntries(ACTIONS.map((a) => [a.id, disabledReason(a.id, c)]));

  it('keeps the checksum actions usable offline and while another action runs', () => {
    const lists = ['/d/sums.b3sums'];
    for (const c of [ctx({ offline: true, files: lists }), ctx({ working: true, files: lists })]) {
      expect(disabledReason('sums', c)).toBeNull();
      expect(disabledReason('check_sums', c)).toBeNull();
    }
    expect(reasons(ctx({ offline: true }))).toMatchObject({
      sign: 'Your BitNames node is not reachable',
      verify: 'Your BitNames node is not reachable',
      sums: null,
      check_sums: 'Choose a .b3sums file',
    });
    expect(disabledReason('sign', ctx({ working: true }))).toBe('Working\u2026');
  });

  it('asks for files, names and the right kind of file', () => {
    expect(reasons(ctx({ files: [] }))).toEqual({
      sign: 'Choose some files first',
      encrypt: 'Choose some files first',
      sign_encrypt: 'Choose some files first',
      verify: 'Choose some files first',
      decrypt: 'Choose some files first',
      sums: 'Choose some files first',
      check_sums: 'Choose some files first',
    });
    expect(reasons(ctx({ from: ' ', to: '', files: ['/a.bnenc', '/b.txt'] }))).toEqual({
      sign: 'Enter your BitName under \u201cFrom\u201d',
      encrypt: "Enter who it's for under \u201cTo\u201d",
      sign_encrypt: "Enter who it's for under \u201cTo\u201d",
      verify: null,
      decrypt: 'Choose .bnenc files',
      sums: null,
      check_sums: 'Choose a .b3sums file',
    });
    expect(disabledReason('sign_encrypt', ctx({ from: '' }))).toBe('Enter your BitName under \u201cFrom\u201d');
    expect(disabledReason('decrypt', ctx({ files: ['/a.bnenc'] }))).toBeNull();
  });
});

describe('result cards', () => {
  it('says what was signed, encrypted and listed, and where it went', () => {
    expect(signed('/d/a.pdf', { signer: 'bob', signature_path: '/d/a.pdf.bnsig' })).toMatchObject({
      tone: 'ok',
      title: 'a.pdf signed as bob',
      detail: 'Send a.pdf.bnsig along with the file; anyone can then check it came from you.',
      path: '/d/a.pdf.bnsig',
    });
    expect(encrypted('/d/a.pdf', { recipient: 'alice', signer: 'bob', output_path: '/d/a.pdf.bnenc' })).toMatchObject({
      title: 'a.pdf encrypted for alice and signed as bob',
      detail: 'Only alice can open a.pdf.bnenc.',
      path: '/d/a.pdf.bnenc',
    });
    expect(encrypted('/d/a.pdf', { recipient: 'alice', signer: null, output_path: '/d/a.pdf.bnenc' }).title).toBe(
      'a.pdf encrypted for alice',
    );
    expect(checksumsMade({ files: 1, output_path: '/d/x.b3sums' }).title).toBe('Checksums for 1 file');
    expect(checksumsMade({ files: 2, output_path: '/d/x.b3sums' })).toMatchObject({
      title: 'Checksums for 2 files',
      detail: 'Saved to x.b3sums. Send it along so others can check nothing changed.',
      path: '/d/x.b3sums',
    });
  });

  it('puts the file name before the verdict of its signature', () => {
    expect(fileVerdict(view(), 'report.pdf', '/d/report.pdf')).toMatchObject({
      tone: 'ok',
      title: 'report.pdf: Good signature from bob',
      person: 'bob',
      path: '/d/report.pdf',
    });
    const unknown = fileVerdict(view({ verification: { ...good, signer: { status: 'unknown_name', name: 'eve' } } }), 'r', null);
    expect(unknown.person).toBeNull();
  });

  it('calls a changed file bad, naming the recorded name only when it differs', () => {
    expect(fileVerdict(view({ content_matches: false }), 'report.pdf', null)).toMatchObject({
      tone: 'bad',
      title: "report.pdf doesn't match its signature",
      detail: 'The file changed after it was signed. Ask the sender for it again.',
    });
    expect(fileVerdict(view({ content_matches: false }), 'renamed.pdf', null).detail).toBe(
      'The file changed after it was signed (it was signed as \u201creport.pdf\u201d). Ask the sender for it again.',
    );
  });

  it('tells an unsigned decryption from a signed one', () => {
    expect(decrypted({ output_path: '/d/a (2).pdf', verification: null })).toMatchObject({
      tone: 'ok',
      title: 'a (2).pdf decrypted',
      detail: "It wasn't signed, so it doesn't prove who sent it.",
      path: '/d/a (2).pdf',
    });
    expect(decrypted({ output_path: '/d/a.pdf', verification: view() })).toMatchObject({
      title: 'a.pdf: Good signature from bob',
      path: '/d/a.pdf',
    });
  });

  it('counts the files of a checksum list that match, and lists each', () => {
    const checked = [
      { file_name: 'a.txt', outcome: 'ok' },
      { file_name: 'b.txt', outcome: 'changed' },
    ];
    expect(sumsChecked('/d/s.b3sums', { ok: 1, failed: 0, checked: checked.slice(0, 1) }).title).toBe('All 1 file match s.b3sums');
    expect(sumsChecked('/d/s.b3sums', { ok: 2, failed: 0, checked }).title).toBe('All 2 files match s.b3sums');
    expect(sumsChecked('/d/s.b3sums', { ok: 1, failed: 1, checked })).toMatchObject({
      tone: 'bad',
      title: "1 of 2 files don't match s.b3sums",
      report: checked,
    });
    expect(['ok', 'changed', 'missing', 'permission denied'].map(outcomeText)).toEqual([
      null,
      'changed',
      'not found',
      'unreadable',
    ]);
  });

  it('titles a failed file with its name and keeps the hint', () => {
    expect(fileFailed('/d/b.pdf', new VornError('wallet_not_set_up', 'no seed'))).toMatchObject({
      tone: 'bad',
      title: 'b.pdf: no seed',
      hint: new VornError('wallet_not_set_up', '').hint,
    });
  });

  it.each([
    ['/d/big.iso is 268435457 bytes; Vorn handles files up to 268435456 bytes', '/d/big.iso is over 256 MiB; Vorn handles files up to 256 MiB'],
    ['/d/big.iso is 314572800 bytes; Vorn handles files up to 268435456 bytes', '/d/big.iso is 300 MiB; Vorn handles files up to 256 MiB'],
    ['/d/big.iso is 5000000000 bytes; Vorn handles files up to 268435456 bytes', '/d/big.iso is 4.7 GiB; Vorn handles files up to 256 MiB'],
    ['cannot read /d/a: 12 bytes left', 'cannot read /d/a: 12 bytes left'],
  ])('writes the size limit in MiB: %s', (message, shown) => {
    expect(fileFailed('/d/big.iso', new VornError('invalid_input', message)).title).toBe(`big.iso: ${shown}`);
    expect(stepFailed("Couldn't make the checksum list", new VornError('invalid_input', message)).detail).toBe(shown);
  });
});

describe('settling a typed name', () => {
  afterEach(() => vi.useRealTimers());

  it('waits for a pause, settles at once on demand, and repeats nothing', () => {
    vi.useFakeTimers();
    const heard: string[] = [];
    const s = createSettler(450, (v) => heard.push(v));
    s.typed('a');
    vi.advanceTimersByTime(400);
    s.typed('al');
    vi.advanceTimersByTime(400);
    expect(heard).toEqual([]);
    vi.advanceTimersByTime(50);
    expect(heard).toEqual(['al']);
    s.now(' al ');
    s.typed('alice');
    s.now('alice ');
    vi.advanceTimersByTime(1000);
    s.now('');
    expect(heard).toEqual(['al', 'alice', '']);
    s.dispose();
  });
});
