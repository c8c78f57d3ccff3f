/**
 * The profile editor's form and the document it publishes: the document made
 * from what was typed, the form filled from a published document, and the
 * raw JSON text of the editor's JSON mode. Pure functions.
 */
import { isObject } from './profile';
import type { Json, JsonObject } from './types';

export interface LinkRow {
  label: string;
  url: string;
  /** A link to another committed document, kept as it came: it has no text to edit. */
  link?: JsonObject;
}

/** A link to a committed document: an object whose one member is "$commit". */
export function isCommitLink(value: Json | undefined): value is JsonObject {
  return isObject(value) && Object.keys(value).length === 1 && Object.hasOwn(value, '$commit');
}

/** The commitment a link names, when it names one as text. */
export function linkHash(value: JsonObject): string | null {
  const target = value.$commit;
  return isObject(target) && typeof target.hash === 'string' ? target.hash : null;
}

export interface PayRow {
  kind: string;
  address: string;
}

export interface ExtraRow {
  key: string;
  value: string;
}

export interface ProfileForm {
  display_name: string;
  site: string;
  bio: string;
  links: LinkRow[];
  pay: PayRow[];
  extra: ExtraRow[];
}

export interface PayKind {
  kind: string;
  label: string;
  hint: string;
}

/** The payment kinds the editor offers, with the hint shown in the address field. */
export const PAY_KINDS: readonly PayKind[] = [
  { kind: 'bitnames', label: 'BitNames', hint: 'a sidechain address' },
  { kind: 'bitcoin', label: 'Bitcoin', hint: 'bc1…' },
  { kind: 'paymail', label: 'Paymail', hint: 'you@example.com' },
];

/** The address field's placeholder for a kind: its hint, or "address" for kinds of no name. */
export function payHint(kind: string): string {
  return PAY_KINDS.find((k) => k.kind === kind)?.hint ?? 'address';
}

export function emptyForm(): ProfileForm {
  return { display_name: '', site: '', bio: '', links: [], pay: [], extra: [] };
}

const TEXT_KEYS = ['display_name', 'bio', 'site'] as const;

/**
 * What a typed extra value stands for: JSON when its trimmed text looks like
 * JSON (an array, an object, true, false, null or a number) and parses as
 * such, otherwise the text as typed.
 */
export function extraValue(text: string): Json {
  const trimmed = text.trim();
  if (/^(\[|\{|true|false|null|-?\d)/.test(trimmed)) {
    try {
      return JSON.parse(trimmed) as Json;
    } catch {
      // Not JSON after all: it stays the text.
    }
  }
  return text;
}

/** Sets an own member, also one named "__proto__" (plain assignment would change the prototype). */
function put(obj: JsonObject, key: string, value: Json): void {
  Object.defineProperty(obj, key, { value, enumerable: true, writable: true, configurable: true });
}

/** The rows with both halves filled in, trimmed, as an object; later rows win. */
function pairs<R>(
  rows: readonly R[],
  key: (row: R) => string,
  value: (row: R) => string,
  kept: (row: R) => [string, Json] | null,
  fixed: (row: R) => Json | undefined,
): JsonObject | null {
  const out: JsonObject = {};
  let any = false;
  for (const row of rows) {
    const untouched = kept(row);
    if (untouched) {
      put(out, untouched[0], untouched[1]);
      any = true;
      continue;
    }
    const k = key(row).trim();
    const v = value(row).trim();
    if (k === '' || v === '') continue;
    put(out, k, fixed(row) ?? v);
    any = true;
  }
  return any ? out : null;
}

function own(obj: JsonObject, key: string): Json | undefined {
  return Object.hasOwn(obj, key) ? obj[key] : undefined;
}

/** A link row's text for a link value. */
function linkText(value: Json): string {
  return typeof value === 'string' && value !== '' ? value : JSON.stringify(value);
}

/** A pay row's address for a pay value. */
function payText(value: Json): string {
  return typeof value === 'string' ? value : '';
}

/**
 * The member of `from` (an object of the document the form was filled from)
 * that a row still shows unchanged, with its key: such a row goes back
 * exactly as it came, whatever the form would make of its text.
 */
function unchanged(from: Json | undefined, key: string, text: string, shown: (value: Json) => string): [string, Json] | null {
  if (!isObject(from)) return null;
  const value = own(from, key);
  return value !== undefined && shown(value) === text ? [key, value] : null;
}

/**
 * The object of rows: `from` itself when every one of its members is still
 * shown unchanged and nothing else is (an empty object stays one).
 */
function rowsObject<R>(
  rows: readonly R[],
  from: Json | undefined,
  key: (row: R) => string,
  value: (row: R) => string,
  shown: (value: Json) => string,
  fixed: (row: R) => Json | undefined = () => undefined,
): JsonObject | null {
  const kept = (row: R) => {
    const untyped = fixed(row);
    return untyped === undefined ? unchanged(from, key(row), value(row), shown) : keptFixed(from, key(row), untyped);
  };
  if (isObject(from) && rows.length === Object.keys(from).length) {
    const seen = new Set<string>();
    if (rows.every((row) => kept(row) !== null && !seen.has(key(row)) && seen.add(key(row)))) return from;
  }
  return pairs(rows, key, value, kept, fixed);
}

/** A row of a value that is not typed (a link): it goes back as it came under its key. */
function keptFixed(from: Json | undefined, key: string, value: Json): [string, Json] | null {
  if (!isObject(from)) return null;
  const was = own(from, key);
  // The row's copy may be a proxy of the form's state: compared by content.
  return was !== undefined && JSON.stringify(was) === JSON.stringify(value) ? [key, was] : null;
}

/**
 * The document the form describes. Given the document the form was filled
 * from, what the form shows of it unchanged goes back exactly as it came:
 * texts untrimmed, links and payment values of other types, extra values
 * that are strings looking like JSON, numbers as they were.
 */
export function documentFromForm(form: ProfileForm, from?: JsonObject): JsonObject {
  const doc: JsonObject = {};
  for (const key of TEXT_KEYS) {
    const was = from ? own(from, key) : undefined;
    if (typeof was === 'string' && form[key] === was) {
      doc[key] = was;
      continue;
    }
    const text = form[key].trim();
    if (text !== '') doc[key] = text;
  }
  const fromLinks = from ? own(from, 'links') : undefined;
  const links = rowsObject(form.links, fromLinks, (r) => r.label, (r) => r.url, linkText, (r) => r.link);
  if (links) doc.links = links;
  const fromPay = from ? own(from, 'pay') : undefined;
  const pay = rowsObject(form.pay, fromPay, (r) => r.kind, (r) => r.address, payText);
  if (pay) doc.pay = pay;
  for (const row of form.extra) {
    const kept = from ? unchanged(from, row.key, row.value, asText) : null;
    if (kept && !Object.hasOwn(doc, kept[0])) {
      put(doc, kept[0], kept[1]);
      continue;
    }
    const key = row.key.trim();
    if (key === '' || Object.hasOwn(doc, key)) continue;
    put(doc, key, extraValue(row.value));
  }
  return doc;
}

function asText(value: Json): string {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

/** The form showing a document; what has no field of its own becomes an extra row. */
export function formFromDocument(doc: JsonObject): ProfileForm {
  const form = emptyForm();
  for (const [key, value] of Object.entries(doc)) {
    if ((key === 'display_name' || key === 'bio' || key === 'site') && typeof value === 'string') {
      form[key] = value;
    } else if (key === 'links' && isObject(value)) {
      form.links = Object.entries(value).map(([label, url]) =>
        isCommitLink(url) ? { label, url: linkText(url), link: url } : { label, url: linkText(url) },
      );
    } else if (key === 'pay' && isObject(value)) {
      form.pay = Object.entries(value).map(([kind, address]) => ({ kind, address: payText(address) }));
    } else {
      form.extra.push({ key, value: asText(value) });
    }
  }
  return form;
}

/** The editor's JSON text of a document: indented by two spaces. */
export function documentText(doc: JsonObject): string {
  return JSON.stringify(doc, null, 2);
}

export const NOT_AN_OBJECT = 'The profile must be a JSON object.';

/** The document in the editor's JSON text, or why there is none. */
export function parseDocument(text: string): { document: JsonObject } | { error: string } {
  let value: Json;
  try {
    value = JSON.parse(text) as Json;
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  return isObject(value) ? { document: value } : { error: NOT_AN_OBJECT };
}
