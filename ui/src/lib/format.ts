/** Formatting shared by several pages. Pure functions; times in ms. */

const SATS_PER_COIN = 100_000_000n;

const coinFormat = new Intl.NumberFormat('en-US', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 8,
});

/** 150000000 → "1.50 BTC"; exact for every integer amount. */
export function formatCoins(sats: number | bigint): string {
  const whole = typeof sats === 'bigint' ? sats : BigInt(Math.trunc(Number.isFinite(sats) ? sats : 0));
  const negative = whole < 0n;
  const abs = negative ? -whole : whole;
  const coins = abs / SATS_PER_COIN;
  const fraction = (abs % SATS_PER_COIN).toString().padStart(8, '0');
  // A decimal string keeps every digit; a double would round past 2^53 / 1e8.
  const decimal = `${negative ? '-' : ''}${coins}.${fraction}`;
  return `${coinFormat.format(decimal as unknown as number)} BTC`;
}

/** null or 0 → "free"; otherwise "1,500 sats". */
export function feeText(sats: number | null | undefined): string {
  if (sats === null || sats === undefined || sats === 0) return 'free';
  return `${sats.toLocaleString()} sats`;
}

/**
 * Keeps the Bech32 prefix (up to and including the last "1", when there is
 * one after the first character) and cuts a long rest to 6 … 6.
 */
export function shortKey(text: string): string {
  const separator = text.lastIndexOf('1');
  const prefix = separator >= 1 ? text.slice(0, separator + 1) : '';
  const rest = text.slice(prefix.length);
  if (rest.length <= 13) return prefix + rest;
  return `${prefix}${rest.slice(0, 6)}\u2026${rest.slice(-6)}`;
}

/** The first 8 characters, "…", the last 4. */
export function shortHash(text: string): string {
  if (text.length <= 12) return text;
  return `${text.slice(0, 8)}\u2026${text.slice(-4)}`;
}

const SECOND = 1000;
const MINUTE = 60 * SECOND;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/** "just now", "12s ago", "5 min ago", else the local time of day. */
export function timeAgoShort(atMs: number, nowMs: number = Date.now()): string {
  const age = Math.max(0, nowMs - atMs);
  if (age < 5 * SECOND) return 'just now';
  if (age < MINUTE) return `${Math.floor(age / SECOND)}s ago`;
  if (age < HOUR) return `${Math.round(age / MINUTE)} min ago`;
  return new Date(atMs).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
}

/** As the short form up to an hour, then hours, then days up to six, then the date. */
export function timeAgoLong(atMs: number, nowMs: number = Date.now()): string {
  const age = Math.max(0, nowMs - atMs);
  if (age < HOUR) return timeAgoShort(atMs, nowMs);
  if (age < DAY) {
    const hours = Math.round(age / HOUR);
    return `${hours} ${hours === 1 ? 'hour' : 'hours'} ago`;
  }
  const days = Math.round(age / DAY);
  if (days <= 6) return `${days} ${days === 1 ? 'day' : 'days'} ago`;
  return new Date(atMs).toLocaleDateString();
}

/** What the pages say of a name nobody registered. */
export function notRegistered(name: string): string {
  return `No BitName \u201c${name}\u201d is registered.`;
}

/** "alice (7)" when the registration number is known, else "alice". */
export function nameWithSeq(name: string, seq: number | string | null | undefined): string {
  return seq === null || seq === undefined || seq === '' ? name : `${name} (${seq})`;
}

export type ArmoredKind = 'signed' | 'encrypted' | 'password' | 'plain';

const ARMOR_HEADERS: ReadonlyArray<readonly [Exclude<ArmoredKind, 'plain'>, string]> = [
  ['signed', '-----BEGIN BITNAMES SIGNED MESSAGE-----'],
  ['encrypted', '-----BEGIN BITNAMES ENCRYPTED MESSAGE-----'],
  ['password', '-----BEGIN BITNAMES PASSWORD MESSAGE-----'],
];

/** The kind of the first armored block in a text, or "plain". */
export function armoredKind(text: string): ArmoredKind {
  let best: ArmoredKind = 'plain';
  let bestAt = Infinity;
  for (const [kind, header] of ARMOR_HEADERS) {
    const at = text.indexOf(header);
    if (at >= 0 && at < bestAt) {
      best = kind;
      bestAt = at;
    }
  }
  return best;
}

/** How many armored blocks a text holds, of any kind. */
export function blockCount(text: string): number {
  let count = 0;
  for (const [, header] of ARMOR_HEADERS) {
    for (let at = text.indexOf(header); at >= 0; at = text.indexOf(header, at + header.length)) count++;
  }
  return count;
}
