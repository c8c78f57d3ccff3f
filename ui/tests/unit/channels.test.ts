import { describe, expect, it } from 'vitest';
import { declaration, postTime, splitNames, whoPosts, type DeclareForm } from '../../src/lib/channels';

describe('splitNames', () => {
  it.each([
    ['bob, carol dave', ['bob', 'carol', 'dave']],
    ['  bob ,,carol\n\tdave,  ', ['bob', 'carol', 'dave']],
    ['', []],
    [' , ', []],
    ['alice', ['alice']],
  ])('%j → %j', (text, names) => {
    expect(splitNames(text)).toEqual(names);
  });
});

describe('declaration', () => {
  const form: DeclareForm = { kind: 'broadcast', title: '', authors: 'bob, carol', members: 'dave erin' };
  it.each([
    ['broadcast', { authors: ['bob', 'carol'], members: [] }],
    ['group', { authors: [], members: ['dave', 'erin'] }],
    ['community', { authors: [], members: [] }],
  ] as const)('a %s channel sends only its own list', (kind, lists) => {
    expect(declaration({ ...form, kind })).toEqual({ kind, ...lists, hubs: [], title: null, description: null });
  });

  it.each([
    ['', null],
    ['   ', null],
    ['  Release notes ', 'Release notes'],
  ])('the title %j is sent as %j', (title, sent) => {
    expect(declaration({ ...form, title }).title).toBe(sent);
  });
});

describe('whoPosts', () => {
  it.each([
    [{ kind: 'community', authors: ['x'], members: ['y'] }, 'anyone with a BitName may post'],
    [{ kind: 'group', authors: [], members: ['a', 'b', 'c'] }, '3 members, encrypted'],
    [{ kind: 'broadcast', authors: [], members: ['a'] }, 'by invitation'],
    [{ kind: 'broadcast', authors: ['bob', 'carol'], members: [] }, 'by invitation · 3 authors'],
  ] as const)('%j → %j', (channel, text) => {
    expect(whoPosts({ ...channel, authors: [...channel.authors], members: [...channel.members] })).toBe(text);
  });
});

describe('postTime', () => {
  it('gives month, day, hour and minute in the locale asked for', () => {
    const at = new Date(2026, 2, 7, 9, 5).getTime();
    expect(postTime(at, 'en-GB')).toBe('7 Mar, 09:05');
    expect(postTime(at, 'en-US')).toBe('Mar 7, 09:05 AM');
  });
});
