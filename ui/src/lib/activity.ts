/** The Activity page's pure parts: its filters, the amount and "when" of an event, the summary line. */
import { shortHash, timeAgoLong } from './format';
import type { IconName } from './icons';
import type { ActivityEvent, ActivityFeed } from './types';

export type FilterId = 'all' | 'name_registered' | 'name_changed' | 'paid_message' | 'wallet' | 'job';

export const FILTERS: ReadonlyArray<{ id: FilterId; label: string; icon: IconName }> = [
  { id: 'all', label: 'Everything', icon: 'activity' },
  { id: 'name_registered', label: 'Names', icon: 'id' },
  { id: 'name_changed', label: 'Changes', icon: 'key' },
  { id: 'paid_message', label: 'PayMail', icon: 'at' },
  { id: 'wallet', label: 'Your coins', icon: 'coins' },
  { id: 'job', label: 'Your jobs', icon: 'sign' },
];

/** How many rows show at first, and how many more each "Show more" adds. */
export const PAGE_ROWS = 100;

/** The icon of an event's kind, as in its filter. */
export function kindIcon(kind: string): IconName {
  return FILTERS.find((f) => f.id !== 'all' && f.id === kind)?.icon ?? 'activity';
}

/** The events a filter and the "Only mine" tick keep, in the feed's order. */
export function matching(events: readonly ActivityEvent[], filter: FilterId, onlyMine: boolean): ActivityEvent[] {
  return events.filter((e) => (filter === 'all' || e.kind === filter) && (!onlyMine || e.mine));
}

/** "+1,500 sats", "−2,500 sats" (with U+2212, the typographic minus), "0 sats". */
export function amountText(sats: number): string {
  const grouped = Math.abs(sats).toLocaleString();
  if (sats > 0) return `+${grouped} sats`;
  if (sats < 0) return `\u2212${grouped} sats`;
  return `${grouped} sats`;
}

export interface When {
  text: string;
  title: string | null;
  mono: boolean;
}

/**
 * The first of these an event has: its time (after "seen " when Vorn only
 * noticed it), the name's sequence id, the short transaction id.
 */
export function whenOf(event: ActivityEvent, nowMs: number = Date.now()): When | null {
  if (typeof event.at_ms === 'number') {
    const ago = timeAgoLong(event.at_ms, nowMs);
    return event.seen
      ? { text: `seen ${ago}`, title: 'When Vorn noticed, not when it happened', mono: false }
      : { text: ago, title: null, mono: false };
  }
  if (event.seq_id !== null && event.seq_id !== undefined && event.seq_id !== '') {
    return { text: String(event.seq_id), title: "The chain's own marker for this registration", mono: true };
  }
  if (event.txid) return { text: shortHash(event.txid), title: event.txid, mono: true };
  return null;
}

/** The line above the events, once the feed is loaded. */
export function summaryText(feed: ActivityFeed, matchingCount: number, nowMs: number = Date.now()): string {
  let text = `${feed.total_names.toLocaleString()} names registered \u00b7 ${matchingCount.toLocaleString()} events shown`;
  if (feed.truncated) text += ' \u00b7 the oldest registrations are left out';
  const since = feed.watching?.since_ms ?? 0;
  if (since > 0) text += ` \u00b7 watching for changes since ${timeAgoLong(since, nowMs)}`;
  return text;
}
