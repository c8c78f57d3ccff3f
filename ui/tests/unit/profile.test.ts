import { describe, expect, it } from 'vitest';
import { documentParts, initial, isHttpUrl, payLabel, valueView } from '../../src/lib/profile';

describe('documentParts', () => {
  it('puts the well-known keys in their places', () => {
    const parts = documentParts({
      display_name: 'Alice A.',
      bio: 'hello',
      site: 'https://alice.example/',
      links: { code: 'https://git.example/alice' },
      pay: { bitcoin: 'bc1qxyz', bitnames: 'addr', zcash: 'z1' },
      pgp: 'ABCD',
    });
    expect(parts.displayName).toBe('Alice A.');
    expect(parts.bio).toBe('hello');
    expect(parts.site).toEqual({ url: 'https://alice.example/', shown: 'https://alice.example' });
    expect(parts.links).toEqual([['code', 'https://git.example/alice']]);
    expect(parts.pay).toEqual([
      ['bitcoin', 'bc1qxyz'],
      ['bitnames', 'addr'],
      ['zcash', 'z1'],
    ]);
    expect(parts.more).toEqual([['pgp', 'ABCD']]);
  });

  it('lists an FTP site under More and offers no site button', () => {
    const parts = documentParts({ site: 'ftp://files.example/' });
    expect(parts.site).toBeNull();
    expect(parts.more).toEqual([['site', 'ftp://files.example/']]);
  });

  it('drops pay entries that are not text, and keeps pay out of More', () => {
    const parts = documentParts({ pay: { bitcoin: 5, paymail: 'p@x' } });
    expect(parts.pay).toEqual([['paymail', 'p@x']]);
    expect(parts.more).toEqual([]);
  });

  it('lists well-known keys of the wrong type under More', () => {
    const parts = documentParts({ display_name: 7, bio: ['x'], links: ['a'], pay: 'addr' });
    expect(parts.displayName).toBeNull();
    expect(parts.more.map(([k]) => k)).toEqual(['display_name', 'bio', 'links', 'pay']);
  });

  it('keeps a trailing slash after the first one', () => {
    expect(documentParts({ site: 'https://x.example//' }).site?.shown).toBe('https://x.example/');
  });
});

describe('valueView', () => {
  it.each([
    ['https://a.example', { kind: 'url', url: 'https://a.example' }],
    ['javascript:alert(1)', { kind: 'text', text: 'javascript:alert(1)' }],
    ['plain', { kind: 'text', text: 'plain' }],
    [{ $bitname: 'bob' }, { kind: 'bitname', name: 'bob' }],
    [{ $error: 'gone' }, { kind: 'broken', error: 'gone' }],
    [{ $bitname: 'bob', extra: 1 }, { kind: 'object', entries: [['$bitname', 'bob'], ['extra', 1]] }],
    [{ $bitname: 5 }, { kind: 'object', entries: [['$bitname', 5]] }],
    [[1, 'a'], { kind: 'array', items: [1, 'a'] }],
    [42, { kind: 'json', text: '42' }],
    [true, { kind: 'json', text: 'true' }],
    [null, { kind: 'json', text: 'null' }],
  ] as const)('%j', (value, expected) => {
    expect(valueView(value as never)).toEqual(expected);
  });
});

describe('small helpers', () => {
  it('accepts only http and https URLs', () => {
    expect(isHttpUrl('http://x.example')).toBe(true);
    expect(isHttpUrl('HTTPS://x.example')).toBe(true);
    expect(isHttpUrl('ftp://x.example')).toBe(false);
    expect(isHttpUrl('data:text/html,hi')).toBe(false);
    expect(isHttpUrl('x.example')).toBe(false);
  });

  it('labels payment kinds', () => {
    expect(payLabel('bitnames')).toBe('BitNames');
    expect(payLabel('bitcoin')).toBe('Bitcoin');
    expect(payLabel('paymail')).toBe('Paymail');
    expect(payLabel('monero')).toBe('monero');
    expect(payLabel('constructor')).toBe('constructor');
  });

  it('takes a whole first character', () => {
    expect(initial('alice')).toBe('A');
    expect(initial('😀 smile')).toBe('😀');
    expect(initial('')).toBe('?');
  });
});
