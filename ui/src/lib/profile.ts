/** Reading a published profile document: what goes where on the card. */
import type { Json, JsonObject, ProfileSource } from './types';

export const PAY_LABELS: Readonly<Record<string, string>> = {
  bitnames: 'BitNames',
  bitcoin: 'Bitcoin',
  paymail: 'Paymail',
};

export function payLabel(kind: string): string {
  return Object.hasOwn(PAY_LABELS, kind) ? PAY_LABELS[kind]! : kind;
}

export function isObject(value: Json | undefined): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** True when the text parses as an absolute http or https URL. */
export function isHttpUrl(text: string): boolean {
  try {
    const url = new URL(text);
    return url.protocol === 'http:' || url.protocol === 'https:';
  } catch {
    return false;
  }
}

export interface DocumentParts {
  displayName: string | null;
  bio: string | null;
  /** The site as the document wrote it, and as shown (one trailing "/" less). */
  site: { url: string; shown: string } | null;
  links: [string, Json][];
  pay: [kind: string, address: string][];
  /** Everything that has no place of its own. */
  more: [string, Json][];
}

export function documentParts(doc: JsonObject): DocumentParts {
  const parts: DocumentParts = { displayName: null, bio: null, site: null, links: [], pay: [], more: [] };
  for (const [key, value] of Object.entries(doc)) {
    switch (key) {
      case 'display_name':
        if (typeof value === 'string') {
          parts.displayName = value;
          continue;
        }
        break;
      case 'bio':
        if (typeof value === 'string') {
          parts.bio = value;
          continue;
        }
        break;
      case 'site':
        if (typeof value === 'string' && isHttpUrl(value)) {
          parts.site = { url: value, shown: value.endsWith('/') ? value.slice(0, -1) : value };
          continue;
        }
        break;
      case 'links':
        if (isObject(value)) {
          parts.links = Object.entries(value);
          continue;
        }
        break;
      case 'pay':
        if (isObject(value)) {
          for (const [kind, address] of Object.entries(value)) {
            if (typeof address === 'string') parts.pay.push([kind, address]);
          }
          continue;
        }
        break;
    }
    parts.more.push([key, value]);
  }
  return parts;
}

export type ValueView =
  | { kind: 'url'; url: string }
  | { kind: 'text'; text: string }
  | { kind: 'bitname'; name: string }
  | { kind: 'broken'; error: string }
  | { kind: 'object'; entries: [string, Json][] }
  | { kind: 'array'; items: Json[] }
  | { kind: 'json'; text: string };

/** How one value of a document is shown. */
export function valueView(value: Json): ValueView {
  if (typeof value === 'string') return isHttpUrl(value) ? { kind: 'url', url: value } : { kind: 'text', text: value };
  if (Array.isArray(value)) return { kind: 'array', items: value };
  if (isObject(value)) {
    const keys = Object.keys(value);
    if (keys.length === 1 && typeof value.$bitname === 'string') return { kind: 'bitname', name: value.$bitname };
    if (keys.length === 1 && typeof value.$error === 'string') return { kind: 'broken', error: value.$error };
    return { kind: 'object', entries: Object.entries(value) };
  }
  return { kind: 'json', text: JSON.stringify(value) };
}

/** The first character of a display name, upper-cased (whole code points). */
export function initial(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : '?';
}

export function sourceText(source: ProfileSource): string {
  return source.kind === 'resolver' ? `via resolver ${source.url}` : `from the name's server at ${source.addr}`;
}

export function attemptText(source: ProfileSource, outcome: string): string {
  return source.kind === 'resolver' ? `Resolver ${source.url}: ${outcome}` : `Server ${source.addr}: ${outcome}`;
}
