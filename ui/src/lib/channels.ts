/** The channels page's pure parts: the declaration it sends, the header line, post times. */
import type { ChannelDeclaration, ChannelKind, ChannelView } from './types';

/** "bob, carol dave" → ["bob", "carol", "dave"]: commas and white space part names. */
export function splitNames(text: string): string[] {
  return text.split(/[\s,]+/).filter((part) => part !== '');
}

export interface DeclareForm {
  kind: ChannelKind;
  title: string;
  authors: string;
  members: string;
}

/** Authors only for broadcast, members only for group; a blank title is null. */
export function declaration(form: DeclareForm): ChannelDeclaration {
  const title = form.title.trim();
  return {
    kind: form.kind,
    authors: form.kind === 'broadcast' ? splitNames(form.authors) : [],
    members: form.kind === 'group' ? splitNames(form.members) : [],
    hubs: [],
    title: title === '' ? null : title,
    description: null,
  };
}

export const KIND_CHOICES: ReadonlyArray<readonly [ChannelKind, string]> = [
  ['broadcast', 'Only you and the names you list'],
  ['group', 'Members only, end to end encrypted'],
  ['community', 'Anyone with a BitName'],
];

/** What follows the name under the channel's title. */
export function whoPosts(channel: Pick<ChannelView, 'kind' | 'authors' | 'members'>): string {
  switch (channel.kind) {
    case 'community':
      return 'anyone with a BitName may post';
    case 'group':
      return `${channel.members.length} members, encrypted`;
    default:
      return channel.authors.length > 0 ? `by invitation · ${channel.authors.length + 1} authors` : 'by invitation';
  }
}

const POST_TIME: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' };

/** A post's time in the local format: month, day, hour and minute. */
export function postTime(atMs: number, locale?: string): string {
  return new Date(atMs).toLocaleString(locale ?? [], POST_TIME);
}
