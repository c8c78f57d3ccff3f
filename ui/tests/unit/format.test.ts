import { describe, expect, it } from 'vitest';
import {
  armoredKind,
  blockCount,
  feeText,
  formatCoins,
  nameWithSeq,
  shortHash,
  shortKey,
  shownName,
  shownText,
  timeAgoLong,
  timeAgoShort,
} from '../../src/lib/format';

describe('formatCoins', () => {
  it.each([
    [150_000_000, '1.50 BTC'],
    [1, '0.00000001 BTC'],
    [0, '0.00 BTC'],
    [123_456_789, '1.23456789 BTC'],
    [-250_000_000, '-2.50 BTC'],
    // 21 million coins less one satoshi: more digits than a double holds.
    [2_099_999_999_999_999, '20,999,999.99999999 BTC'],
  ])('%d sats → %s', (sats, text) => {
    expect(formatCoins(sats)).toBe(text);
  });
});

describe('feeText', () => {
  it('reads null and 0 as free', () => {
    expect(feeText(null)).toBe('free');
    expect(feeText(undefined)).toBe('free');
    expect(feeText(0)).toBe('free');
  });
  it('groups digits by locale', () => {
    expect(feeText(1500)).toBe(`${(1500).toLocaleString()} sats`);
    expect(feeText(7)).toBe('7 sats');
  });
});

describe('shortKey', () => {
  const rest13 = 'abcdefghijklm';
  const rest14 = 'abcdefghijklmn';
  it.each([
    [`bn-svk1${rest13}`, `bn-svk1${rest13}`],
    [`bn-svk1${rest14}`, 'bn-svk1abcdef…ijklmn'],
    // No "1" after the first character: no prefix.
    ['1abcdefghijklmnopq', '1abcde…lmnopq'],
    ['abcdefghijklmnopq', 'abcdef…lmnopq'],
    // The last "1" is the separator, even inside the data part.
    ['bn-enc1qqq1abcdefghijklmnop', 'bn-enc1qqq1abcdef…klmnop'],
    ['', ''],
  ])('%s → %s', (input, output) => {
    expect(shortKey(input)).toBe(output);
  });
});

describe('shortHash', () => {
  it('keeps 8 and 4', () => {
    expect(shortHash('0123456789abcdef'.repeat(4))).toBe('01234567…cdef');
  });
});

describe('relative times', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const ago = (ms: number) => now - ms;
  it.each([
    [0, 'just now'],
    [4_999, 'just now'],
    [5_000, '5s ago'],
    [59_999, '59s ago'],
    [60_000, '1 min ago'],
    [90_000, '2 min ago'],
    [59 * 60_000, '59 min ago'],
  ])('short %d ms ago → %s', (age, text) => {
    expect(timeAgoShort(ago(age), now)).toBe(text);
    expect(timeAgoLong(ago(age), now)).toBe(text);
  });

  it('short form gives the time of day after an hour', () => {
    const at = ago(2 * 3_600_000);
    expect(timeAgoShort(at, now)).toBe(new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }));
  });

  it.each([
    [60 * 60_000, '1 hour ago'],
    [5.4 * 3_600_000, '5 hours ago'],
    [23.4 * 3_600_000, '23 hours ago'],
    [24 * 3_600_000, '1 day ago'],
    [6 * 86_400_000, '6 days ago'],
  ])('long %d ms ago → %s', (age, text) => {
    expect(timeAgoLong(ago(age), now)).toBe(text);
  });

  it('long form gives the date after six days', () => {
    const at = ago(8 * 86_400_000);
    expect(timeAgoLong(at, now)).toBe(new Date(at).toLocaleDateString());
  });
});

describe('nameWithSeq', () => {
  it('adds a known registration number', () => {
    expect(nameWithSeq('alice', 7)).toBe('alice (7)');
    expect(nameWithSeq('alice', '12')).toBe('alice (12)');
    expect(nameWithSeq('alice', null)).toBe('alice');
    expect(nameWithSeq('alice', undefined)).toBe('alice');
  });
});

describe('armored blocks', () => {
  const signed = '-----BEGIN BITNAMES SIGNED MESSAGE-----';
  const encrypted = '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----';
  const password = '-----BEGIN BITNAMES PASSWORD MESSAGE-----';
  it('takes the kind of the first block', () => {
    expect(armoredKind('hello')).toBe('plain');
    expect(armoredKind(`x\n${encrypted}\n…\n${signed}`)).toBe('encrypted');
    expect(armoredKind(`${signed}\n${password}`)).toBe('signed');
    expect(armoredKind(`note\n${password}`)).toBe('password');
  });
  it('counts every block of every kind', () => {
    expect(blockCount('plain')).toBe(0);
    expect(blockCount(`${signed}a${signed}b${encrypted}c${password}`)).toBe(4);
  });
});

describe('names as they are shown', () => {
  const family = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
  const coder = '\u{1F469}\u200D\u{1F4BB}';
  const scotland = '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}';
  it.each([
    ['alice', 'alice'],
    [family, family],
    [coder, coder],
    [scotland, scotland],
    ['\u{1F3F3}\uFE0F\u200D\u{1F308}', '\u{1F3F3}\uFE0F\u200D\u{1F308}'], // a variation selector before the joiner
    ['\u{1F469}\u{1F3FD}\u200D\u{1F4BB}', '\u{1F469}\u{1F3FD}\u200D\u{1F4BB}'], // a skin tone
    ['\u2764\uFE0F', '\u2764\uFE0F'],
    ['caf\u00E9 \u540D\u524D', 'caf\u00E9 \u540D\u524D'],
  ])('shows %s as itself', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
  it.each([
    ['ali\u200Bce', 'ali<U+200B>ce'],
    ['\u202Eecila', '<U+202E>ecila'],
    ['\uFEFFalice', '<U+FEFF>alice'],
    ['ali\u200Dce', 'ali<U+200D>ce'], // a joiner between letters
    ['\u{1F468}\u200D', '\u{1F468}<U+200D>'], // a joiner with no emoji after it
    ['a\u{E0067}\u{E007F}', 'a<U+E0067><U+E007F>'], // tags with no emoji before them
    ['\u{1F3F4}\u{E0067}\u{E0062}', '\u{1F3F4}<U+E0067><U+E0062>'], // tags with no cancel tag
    ['a\u2066b\u2069', 'a<U+2066>b<U+2069>'],
    ['line\nbreak\u2028', 'line<U+000A>break<U+2028>'],
  ])('escapes what deceives in %j', (name, shown) => {
    expect(shownName(name)).toBe(shown);
  });
  it('escapes only what deceives in a message, keeping its line breaks', () => {
    expect(shownText('no BitName called `ali\u200Bce` is registered\nTry again.')).toBe(
      'no BitName called `ali<U+200B>ce` is registered\nTry again.',
    );
  });
});
