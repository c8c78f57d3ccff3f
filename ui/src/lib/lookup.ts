/** What the Lookup page does with the directory: filter, order, count. Pure functions. */
import type { DirectoryEntry, SeqId } from './types';

export type SortKey = 'registered' | 'name';
export type SortDir = 'asc' | 'desc';
export interface Sort {
  key: SortKey;
  dir: SortDir;
}

export const START_SORT: Sort = { key: 'registered', dir: 'desc' };
export const PAGE_ROWS = 200;

/** One collator for every comparison: making one per compare is what makes sorting slow. */
const collator = new Intl.Collator();

/** The entries a query keeps: a name containing it, or a hash starting with it. */
export function filterEntries(entries: readonly DirectoryEntry[], query: string): readonly DirectoryEntry[] {
  const q = query.trim().toLowerCase();
  if (q === '') return entries;
  return entries.filter((e) => (e.name ?? '').toLowerCase().includes(q) || e.hash.startsWith(q));
}

/** Registration numbers as decimal strings, compared as numbers of any size. */
export function compareSeq(a: SeqId, b: SeqId): number {
  const x = String(a).replace(/^0+(?=\d)/, '');
  const y = String(b).replace(/^0+(?=\d)/, '');
  if (x.length !== y.length) return x.length - y.length;
  return x < y ? -1 : x > y ? 1 : 0;
}

function compareName(a: DirectoryEntry, b: DirectoryEntry): number {
  const named = Number(!a.name) - Number(!b.name);
  if (named !== 0) return named;
  return collator.compare(a.name ?? a.hash, b.name ?? b.hash);
}

/** A sorted copy: descending reverses the whole ascending order. */
export function sortEntries(entries: readonly DirectoryEntry[], sort: Sort): DirectoryEntry[] {
  const compare = sort.key === 'registered' ? (a: DirectoryEntry, b: DirectoryEntry) => compareSeq(a.seq_id, b.seq_id) : compareName;
  const sign = sort.dir === 'asc' ? 1 : -1;
  return [...entries].sort((a, b) => sign * compare(a, b));
}

/** A click on a column head: the active one flips, the other becomes active in its own direction. */
export function nextSort(current: Sort, clicked: SortKey): Sort {
  if (current.key === clicked) return { key: clicked, dir: current.dir === 'asc' ? 'desc' : 'asc' };
  return { key: clicked, dir: clicked === 'registered' ? 'desc' : 'asc' };
}

export function headLabel(label: string, key: SortKey, sort: Sort): string {
  if (sort.key !== key) return label;
  return `${label} ${sort.dir === 'desc' ? '\u25be' : '\u25b4'}`;
}

export function countsLine(loading: boolean, entries: number, named: number): string {
  if (loading) return 'Reading every registration\u2026';
  return `${entries.toLocaleString()} names \u00b7 ${named.toLocaleString()} Vorn can name`;
}

export function namedCount(entries: readonly DirectoryEntry[]): number {
  let n = 0;
  for (const e of entries) if (e.name) n++;
  return n;
}

/**
 * The entries with the names the page was told put on their hashes; the same
 * array when nothing changes.
 */
export function withNames(entries: DirectoryEntry[], learned: ReadonlyMap<string, string>): DirectoryEntry[] {
  if (learned.size === 0) return entries;
  let changed = false;
  const named = entries.map((e) => {
    const name = learned.get(e.hash);
    if (name === undefined || e.name === name) return e;
    changed = true;
    return { ...e, name };
  });
  return changed ? named : entries;
}
