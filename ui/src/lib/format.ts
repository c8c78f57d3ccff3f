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
  return `No BitName \u201c${shownName(name)}\u201d is registered.`;
}

/** "alice (7)" when the registration number is known, else "alice". */
export function nameWithSeq(name: string, seq: number | string | null | undefined): string {
  return seq === null || seq === undefined || seq === '' ? shownName(name) : `${shownName(name)} (${seq})`;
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

const FORMAT_CHAR = /\p{Cf}/u;
const EMOJI = /\p{Extended_Pictographic}/u;
const CONTROL_OR_SURROGATE = /[\p{Cc}\p{Cs}\u2028\u2029]/u;
const PLAIN = /^[\x20-\x7e]*$/;
const ZERO_WIDTH_JOINER = 0x200d;
const CANCEL_TAG = 0xe007f;

const isEmoji = (c: number) => EMOJI.test(String.fromCodePoint(c));
const isTagSpec = (c: number) => c >= 0xe0020 && c <= 0xe007e;
/** What may stand between an emoji and the joiner after it. */
const isEmojiMark = (c: number) => c === 0xfe0e || c === 0xfe0f || (c >= 0x1f3fb && c <= 0x1f3ff);

/**
 * Which code points are deceptive: invisible format characters (direction
 * marks and overrides, zero-width spaces and joiners, the byte-order mark,
 * tags, …) outside the emoji sequences that use them. A zero-width joiner
 * between two emoji (the first may carry a variation selector or a skin
 * tone) and the tags of a flag (an emoji, tags, the cancel tag) are part of
 * their emoji; variation selectors are no format characters at all.
 */
function deceptive(points: number[]): boolean[] {
  const n = points.length;
  const flagTag = new Array<boolean>(n).fill(false);
  for (let i = 0; i < n; i++) {
    if (points[i] !== CANCEL_TAG) continue;
    let j = i;
    while (j > 0 && isTagSpec(points[j - 1]!)) j--;
    if (j === i || j === 0 || !isEmoji(points[j - 1]!)) continue;
    for (let k = j; k <= i; k++) flagTag[k] = true;
  }
  return points.map((c, i) => {
    if (flagTag[i] || !FORMAT_CHAR.test(String.fromCodePoint(c))) return false;
    if (c === ZERO_WIDTH_JOINER && i > 0 && i + 1 < n && isEmoji(points[i + 1]!)) {
      let base = i - 1;
      while (base > 0 && (isEmojiMark(points[base]!) || flagTag[base])) base--;
      if (isEmoji(points[base]!)) return false;
    }
    return true;
  });
}

function escaped(text: string, controls: boolean): string {
  if (PLAIN.test(text)) return text;
  const chars = Array.from(text);
  const points = chars.map((ch) => ch.codePointAt(0)!);
  const hidden = deceptive(points);
  return chars
    .map((ch, i) => {
      const c = points[i]!;
      const surrogate = c >= 0xd800 && c <= 0xdfff;
      if (hidden[i] || (controls && CONTROL_OR_SURROGATE.test(ch)) || surrogate) {
        return `<U+${(surrogate ? 0xfffd : c).toString(16).toUpperCase().padStart(4, '0')}>`;
      }
      return ch;
    })
    .join('');
}

/**
 * A name as it is displayed: every deceptive character, control character
 * and line or paragraph separator written as "<U+XXXX>", so that a
 * look-alike is never taken for another name ("ali<U+200B>ce" is not
 * "alice"). Emoji sequences show as themselves. The name itself (what is
 * sent back to the commands) is never changed.
 */
export function shownName(name: string): string {
  return escaped(name, true);
}

/** A message that may quote names: its deceptive characters escaped, its line breaks kept. */
export function shownText(text: string): string {
  return escaped(text, false);
}
