import { describe, expect, it } from 'vitest';
import {
  documentFromForm,
  documentText,
  emptyForm,
  extraValue,
  formFromDocument,
  NOT_AN_OBJECT,
  parseDocument,
  payHint,
  type ProfileForm,
} from '../../src/lib/profileform';
import type { Json } from '../../src/lib/types';

const form = (over: Partial<ProfileForm>): ProfileForm => ({ ...emptyForm(), ...over });

describe('the document from the form', () => {
  it('is empty for an empty form, and for one of blanks only', () => {
    expect(documentFromForm(emptyForm())).toEqual({});
    expect(
      documentFromForm(
        form({
          display_name: '  ',
          bio: '\n',
          site: ' ',
          links: [{ label: ' ', url: ' ' }],
          pay: [{ kind: 'bitcoin', address: '  ' }],
          extra: [{ key: ' ', value: '42' }],
        }),
      ),
    ).toEqual({});
  });

  it('trims the texts and leaves out rows with a blank half', () => {
    const doc = documentFromForm(
      form({
        display_name: ' Alice ',
        bio: ' Writes things. ',
        site: ' https://alice.example/ ',
        links: [
          { label: ' github ', url: ' https://github.com/alice ' },
          { label: 'nostr', url: '  ' },
          { label: ' ', url: 'npub1xyz' },
        ],
        pay: [
          { kind: 'bitnames', address: ' 4dTUaHXS ' },
          { kind: 'bitcoin', address: '' },
        ],
      }),
    );
    expect(doc).toEqual({
      display_name: 'Alice',
      bio: 'Writes things.',
      site: 'https://alice.example/',
      links: { github: 'https://github.com/alice' },
      pay: { bitnames: '4dTUaHXS' },
    });
  });

  it('lets later rows win on equal labels and kinds', () => {
    const doc = documentFromForm(
      form({
        links: [
          { label: 'web', url: 'https://one.example' },
          { label: ' web', url: 'https://two.example' },
        ],
        pay: [
          { kind: 'bitcoin', address: 'bc1first' },
          { kind: 'bitcoin', address: 'bc1second' },
        ],
      }),
    );
    expect(doc.links).toEqual({ web: 'https://two.example' });
    expect(doc.pay).toEqual({ bitcoin: 'bc1second' });
  });

  it.each<[string, Json]>([
    ['42', 42],
    [' -7 ', -7],
    ['1.5e3', 1500],
    ['true', true],
    ['false', false],
    ['null', null],
    ['[1, "a"]', [1, 'a']],
    [' {"x": {"y": 2}} ', { x: { y: 2 } }],
    ['42abc', '42abc'],
    ['-', '-'],
    ['-x', '-x'],
    ['trueish', 'trueish'],
    ['[unclosed', '[unclosed'],
    ['  plain text  ', '  plain text  '],
    ['', ''],
    ['"quoted"', '"quoted"'],
  ])('reads the extra value %j as %j', (text, value) => {
    expect(extraValue(text)).toEqual(value);
  });

  it('adds extra rows whose key is not taken yet, the first of equal keys winning', () => {
    const doc = documentFromForm(
      form({
        bio: 'filled',
        extra: [
          { key: ' age ', value: '42' },
          { key: 'note', value: '42abc' },
          { key: 'bio', value: 'dropped: the bio is filled' },
          { key: 'age', value: '43' },
          { key: 'display_name', value: 'kept: no display name typed' },
        ],
      }),
    );
    expect(doc).toEqual({ bio: 'filled', age: 42, note: '42abc', display_name: 'kept: no display name typed' });
  });

  it('keeps a key named __proto__ as a member of its own', () => {
    const doc = documentFromForm(form({ extra: [{ key: '__proto__', value: '{"polluted": true}' }] }));
    expect(Object.keys(doc)).toEqual(['__proto__']);
    expect(JSON.stringify(doc)).toBe('{"__proto__":{"polluted":true}}');
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
  });
});

describe('the form from a document', () => {
  it('fills the fields, link and pay rows, and puts everything else in extra rows', () => {
    expect(
      formFromDocument({
        display_name: 'Alice',
        bio: 'Hi',
        site: 'https://alice.example',
        links: { github: 'https://github.com/alice', empty: '', id: { $bitname: 'bob' }, n: 3 },
        pay: { bitnames: '4dTU', odd: 5 },
        age: 42,
        tags: ['a', 'b'],
        note: 'text stays text',
      }),
    ).toEqual({
      display_name: 'Alice',
      bio: 'Hi',
      site: 'https://alice.example',
      links: [
        { label: 'github', url: 'https://github.com/alice' },
        { label: 'empty', url: '""' },
        { label: 'id', url: '{"$bitname":"bob"}' },
        { label: 'n', url: '3' },
      ],
      pay: [
        { kind: 'bitnames', address: '4dTU' },
        { kind: 'odd', address: '' },
      ],
      extra: [
        { key: 'age', value: '42' },
        { key: 'tags', value: '["a","b"]' },
        { key: 'note', value: 'text stays text' },
      ],
    });
  });

  it('turns well-known keys of the wrong type into extra rows', () => {
    const filled = formFromDocument({ display_name: 7, bio: null, site: ['x'], links: 'none', pay: [1] });
    expect(filled.display_name).toBe('');
    expect(filled.links).toEqual([]);
    expect(filled.pay).toEqual([]);
    expect(filled.extra).toEqual([
      { key: 'display_name', value: '7' },
      { key: 'bio', value: 'null' },
      { key: 'site', value: '["x"]' },
      { key: 'links', value: 'none' },
      { key: 'pay', value: '[1]' },
    ]);
  });

  it('gives back the document it came from', () => {
    const doc = {
      display_name: 'Alice',
      links: { github: 'https://github.com/alice' },
      pay: { bitcoin: 'bc1q' },
      age: 42,
      flags: { a: true },
      nick: 'al',
    };
    expect(documentFromForm(formFromDocument(doc))).toEqual(doc);
  });
});

describe('the document from a form filled from a document', () => {
  const published = {
    display_name: ' Alice ',
    bio: '',
    links: { friend: { $bitname: 'bob' }, empty: '', n: 3, web: 'https://alice.example' },
    pay: { bitcoin: 'bc1q', odd: 5 },
    nothing: {},
    answer: '42',
    flag: 'true',
    age: 42,
    ratio: 0.25,
    nested: { a: [1, { b: null }], c: 'd' },
    display: 7,
  };

  it('gives back what nobody edited exactly as it came', () => {
    const filled = formFromDocument(published);
    expect(documentFromForm(filled, published)).toEqual(published);
    // Through the JSON text and back, too.
    const parsed = parseDocument(documentText(documentFromForm(filled, published)));
    expect(parsed).toEqual({ document: published });
    expect(documentFromForm(formFromDocument({ links: {}, pay: {} }), { links: {}, pay: {} })).toEqual({
      links: {},
      pay: {},
    });
  });

  it('takes what was edited from the form and keeps the rest', () => {
    const filled = formFromDocument(published);
    filled.display_name = 'Alice B';
    filled.links[3]!.url = ' https://b.example ';
    filled.links.splice(1, 1);
    filled.extra.find((row) => row.key === 'age')!.value = '43';
    filled.extra.push({ key: 'added', value: '7' });
    expect(documentFromForm(filled, published)).toEqual({
      ...published,
      display_name: 'Alice B',
      links: { friend: { $bitname: 'bob' }, n: 3, web: 'https://b.example' },
      age: 43,
      added: 7,
    });
  });

  it('keeps a link to a committed document as a link, renamed or not, and never as its text', () => {
    const more = { $commit: { hash: 'ab'.repeat(32) } };
    const doc = { links: { more, web: 'https://alice.example' } };
    const filled = formFromDocument(doc);
    expect(filled.links[0]).toEqual({ label: 'more', url: JSON.stringify(more), link: more });
    expect(documentFromForm(filled, doc)).toEqual(doc);
    filled.links[0]!.label = 'later';
    expect(documentFromForm(filled, doc)).toEqual({ links: { later: more, web: 'https://alice.example' } });
    filled.links.splice(0, 1);
    expect(documentFromForm(filled, doc)).toEqual({ links: { web: 'https://alice.example' } });
  });

  it('reads a value typed like the one it replaced as typed', () => {
    const filled = formFromDocument({ links: { friend: { $bitname: 'bob' } } });
    filled.links[0]!.url = '{"$bitname":"carol"}';
    expect(documentFromForm(filled, { links: { friend: { $bitname: 'bob' } } })).toEqual({
      links: { friend: '{"$bitname":"carol"}' },
    });
  });
});

describe('the JSON text', () => {
  it('is indented by two spaces', () => {
    expect(documentText({ a: 1, b: { c: 'd' } })).toBe('{\n  "a": 1,\n  "b": {\n    "c": "d"\n  }\n}');
  });

  it.each(['[1, 2]', 'null', '"text"', '42'])('refuses %s as no object', (text) => {
    expect(parseDocument(text)).toEqual({ error: NOT_AN_OBJECT });
  });

  it("reports the parser's message for text that is no JSON", () => {
    const parsed = parseDocument('{"a": ');
    expect('error' in parsed && parsed.error).toBeTruthy();
    expect(parsed).not.toEqual({ error: NOT_AN_OBJECT });
  });

  it('reads an object', () => {
    expect(parseDocument(' {"display_name": "A"} ')).toEqual({ document: { display_name: 'A' } });
  });
});

describe('the payment hints', () => {
  it.each([
    ['bitnames', 'a sidechain address'],
    ['bitcoin', 'bc1…'],
    ['paymail', 'you@example.com'],
    ['lightning', 'address'],
  ])('%s hints %s', (kind, hint) => {
    expect(payHint(kind)).toBe(hint);
  });
});
