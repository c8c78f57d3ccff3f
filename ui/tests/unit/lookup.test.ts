import { describe, expect, it } from 'vitest';
import { changedKeysWarning, statusTag } from '../../src/lib/contacts';
import {
  compareSeq,
  countsLine,
  filterEntries,
  headLabel,
  namedCount,
  nextSort,
  sortEntries,
  START_SORT,
  withNames,
  type Sort,
} from '../../src/lib/lookup';
import type { DirectoryEntry } from '../../src/lib/types';

const entry = (seq: string, name: string | null, hash: string): DirectoryEntry => ({
  hash,
  name,
  seq_id: seq,
  is_mine: false,
  contact: null,
  signing_key: null,
  encryption_key: null,
  paymail_fee_sats: null,
  last_change_ms: null,
});

const ENTRIES = [
  entry('9', 'bob', 'b0'.repeat(32)),
  entry('10', null, 'f3'.repeat(32)),
  entry('2', 'Émile', 'e1'.repeat(32)),
  entry('11', 'alice', 'a1'.repeat(32)),
  entry('100', null, '0c'.repeat(32)),
];
const order = (entries: readonly DirectoryEntry[]) => entries.map((e) => e.name ?? e.hash.slice(0, 4));

describe('directory filter', () => {
  it.each([
    ['', ['bob', 'f3f3', 'Émile', 'alice', '0c0c']],
    ['   ', ['bob', 'f3f3', 'Émile', 'alice', '0c0c']],
    [' LI ', ['alice']],
    ['émi', ['Émile']],
    // The first hex digits of a hash keep that unnamed row.
    ['f3f', ['f3f3']],
    ['b', ['bob']],
    ['zz', []],
  ])('the query %j keeps %j', (query, kept) => {
    expect(order(filterEntries(ENTRIES, query))).toEqual(kept);
  });
});

describe('directory order', () => {
  it('compares registration numbers as numbers, however long', () => {
    expect(compareSeq('10', '9')).toBeGreaterThan(0);
    expect(compareSeq('0009', '9')).toBe(0);
    expect(compareSeq('123456789012345678901234567890', '123456789012345678901234567891')).toBeLessThan(0);
    expect(compareSeq(7, '7')).toBe(0);
  });

  it.each<[Sort, string[]]>([
    [START_SORT, ['0c0c', 'alice', 'f3f3', 'bob', 'Émile']],
    [{ key: 'registered', dir: 'asc' }, ['Émile', 'bob', 'f3f3', 'alice', '0c0c']],
    // Named rows first in locale order, then the unnamed by hash; descending turns it all round.
    [{ key: 'name', dir: 'asc' }, ['alice', 'bob', 'Émile', '0c0c', 'f3f3']],
    [{ key: 'name', dir: 'desc' }, ['f3f3', '0c0c', 'Émile', 'bob', 'alice']],
  ])('%j sorts as %j', (sort, sorted) => {
    expect(order(sortEntries(ENTRIES, sort))).toEqual(sorted);
  });

  it('leaves the directory as it was', () => {
    const before = order(ENTRIES);
    sortEntries(ENTRIES, { key: 'name', dir: 'asc' });
    expect(order(ENTRIES)).toEqual(before);
  });

  it.each<[Sort, 'registered' | 'name', Sort]>([
    [START_SORT, 'registered', { key: 'registered', dir: 'asc' }],
    [START_SORT, 'name', { key: 'name', dir: 'asc' }],
    [{ key: 'name', dir: 'asc' }, 'name', { key: 'name', dir: 'desc' }],
    [{ key: 'name', dir: 'desc' }, 'registered', { key: 'registered', dir: 'desc' }],
  ])('from %j a click on %s gives %j', (from, clicked, to) => {
    expect(nextSort(from, clicked)).toEqual(to);
  });

  it('marks the active head with its direction', () => {
    expect(headLabel('Registered', 'registered', START_SORT)).toBe('Registered \u25be');
    expect(headLabel('Name', 'name', { key: 'name', dir: 'asc' })).toBe('Name \u25b4');
    expect(headLabel('Name', 'name', START_SORT)).toBe('Name');
  });
});

describe('directory counts and names', () => {
  it('reads the counts line', () => {
    expect(countsLine(true, 5, 2)).toBe('Reading every registration\u2026');
    expect(countsLine(false, 12_345, 2)).toBe('12,345 names \u00b7 2 Vorn can name');
  });

  it('puts learned names on their rows, and gives the same array when there is nothing to name', () => {
    const learned = new Map([['f3'.repeat(32), 'carol']]);
    const named = withNames(ENTRIES, learned);
    expect(order(named)).toEqual(['bob', 'carol', 'Émile', 'alice', '0c0c']);
    expect(namedCount(named)).toBe(4);
    expect(withNames(named, learned)).toBe(named);
    expect(withNames(ENTRIES, new Map())).toBe(ENTRIES);
  });
});

describe('contact status tags', () => {
  it.each([
    [null, 'muted', "Can't check right now"],
    [{ status: 'unchanged' }, 'ok', 'Keys unchanged'],
    [{ status: 'keys_changed', signing_changed: true, encryption_changed: false }, 'warn', 'Keys changed'],
    [{ status: 'gone' }, 'bad', 'No longer registered'],
  ])('%j reads %s %j', (status, tone, text) => {
    expect(statusTag(status)).toEqual({ tone, text });
  });

  it('counts the contacts whose keys changed', () => {
    expect(changedKeysWarning(1)).toBe('1 contact changed keys.');
    expect(changedKeysWarning(3)).toBe('3 contacts changed keys.');
  });
});
