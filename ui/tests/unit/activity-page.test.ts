// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Activity from '../../src/pages/Activity.svelte';
import { amountText, summaryText, whenOf } from '../../src/lib/activity';
import { names } from '../../src/lib/stores/names.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { ActivityEvent, ActivityFeed } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  later,
  mountOnline,
  settle,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);
const MIN = 60_000;
const HASH = 'ab12cd34'.repeat(8);
const TXID = 'f00d'.repeat(16);

const event = (over: Partial<ActivityEvent>): ActivityEvent => ({
  kind: 'name_registered',
  detail: 'A name was registered',
  name: null,
  hash: null,
  txid: null,
  seq_id: null,
  sats: null,
  at_ms: null,
  mine: false,
  ...over,
});

const EVENTS: ActivityEvent[] = [
  event({ kind: 'name_changed', detail: 'bob now asks 500 sats to be written to', name: 'bob', hash: HASH, at_ms: NOW - 3 * MIN, seen: true, mine: true }),
  event({ kind: 'name_changed', detail: '<b>carol</b> published a new profile', name: '<b>carol</b>', hash: HASH, at_ms: NOW - 2 * 3_600_000, seen: true }),
  event({ kind: 'job', detail: 'You registered bob (done)', name: 'bob', at_ms: NOW - 26 * 3_600_000, mine: true }),
  event({ detail: 'bob was registered', name: 'bob', hash: HASH, seq_id: '7', at_ms: NOW - 10 * MIN, seen: true, mine: true }),
  event({ hash: HASH, seq_id: '6' }),
  event({ kind: 'paid_message', detail: 'A paid message went by', txid: TXID, sats: 0 }),
  event({ kind: 'wallet', detail: 'You sent coins', txid: TXID, sats: -2500, mine: true }),
  event({ kind: 'wallet', detail: 'You received coins', txid: TXID, sats: 1_500_000, mine: true }),
];

const FEED: ActivityFeed = { events: EVENTS, total_names: 1234, truncated: false, watching: { since_ms: NOW - 2 * 86_400_000 } };

let shell: ShellDouble;
let mounted: MountedPage;

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(async () => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  shell.calls.length = 0;
  shell.answers = {
    node_status: () => ({ ok: null }),
    activity_feed: () => ({ ok: FEED }),
  };
  mounted = mountOnline(Activity, { id: 'activity' });
  await settle();
});

afterEach(() => {
  unmountPage(mounted);
  nav.go('notepad');
  nav.take('pendingLookup');
  vi.useRealTimers();
});

const root = () => mounted.target;
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();
const rows = () => [...root().querySelectorAll('ol.events li')];
const summary = () => squash(root().querySelector('.summary')!);
const mine = () => root().querySelector<HTMLInputElement>('.only-mine input')!;

async function click(el: HTMLElement) {
  el.click();
  await settle();
}

async function filterBy(label: string) {
  await click(byText<HTMLButtonElement>(root().querySelector('[role="toolbar"]')!, 'button', label));
}

describe('Activity page', () => {
  it('loads the feed once online and shows every event in its order', () => {
    expect(shell.called('activity_feed')).toHaveLength(1);
    expect(summary()).toBe('1,234 names registered · 8 events shown · watching for changes since 2 days ago');
    expect(rows().map(squash)).toEqual([
      'bob now asks 500 sats to be written to seen 3 min ago',
      '<b>carol</b> published a new profile seen 2 hours ago',
      'You registered bob (done) 1 day ago',
      'bob was registered seen 10 min ago',
      `A name was registered ${'ab12cd34'}…cd34 6`,
      'A paid message went by 0 sats f00df00d…f00d',
      'You sent coins \u22122,500 sats f00df00d…f00d',
      'You received coins +1,500,000 sats f00df00d…f00d',
    ]);
    expect(root().querySelector('ol.events b')).toBeNull();
    expect(rows().map((r) => r.classList.contains('mine'))).toEqual([true, false, true, true, false, false, true, true]);
  });

  it('titles each "when" by what it is', () => {
    const whenTitle = (i: number) => rows()[i]!.querySelector('.when .faint')!.getAttribute('title');
    expect(whenTitle(0)).toBe('When Vorn noticed, not when it happened');
    expect(whenTitle(2)).toBeNull();
    expect(whenTitle(4)).toBe("The chain's own marker for this registration");
    expect(whenTitle(6)).toBe(TXID);
    expect(rows()[4]!.querySelector('.what .mono')!.getAttribute('title')).toBe(HASH);
  });

  it('links a named event to Lookup', async () => {
    const link = rows()[1]!.querySelector<HTMLButtonElement>('.what button')!;
    expect(link.title).toBe('Open <b>carol</b> in Lookup');
    await click(link);
    expect([nav.view, nav.take('pendingLookup')]).toEqual(['lookup', '<b>carol</b>']);
    expect(rows()[4]!.querySelector('.what button')).toBeNull();
  });

  it('filters by kind and by "Only mine"', async () => {
    await filterBy('Names');
    expect(rows().map(squash)).toEqual(['bob was registered seen 10 min ago', `A name was registered ab12cd34…cd34 6`]);
    expect(summary()).toContain('· 2 events shown');
    await filterBy('Changes');
    mine().click();
    await settle();
    expect(rows().map(squash)).toEqual(['bob now asks 500 sats to be written to seen 3 min ago']);
    await filterBy('PayMail');
    expect(rows()).toHaveLength(0);
    expect(squash(root())).toContain('Nothing here yet. The feed fills as blocks arrive.');
    await filterBy('Your coins');
    expect(rows()).toHaveLength(2);
    expect(byText(root(), 'button', 'Your coins').classList.contains('primary')).toBe(true);
    expect(byText(root(), 'button', 'Everything').classList.contains('primary')).toBe(false);
  });

  it('pages 150 events by 100, and a filter or the tick starts again at 100', async () => {
    const many = Array.from({ length: 150 }, (_, i) => event({ detail: `name ${i} was registered`, seq_id: String(150 - i), mine: i % 2 === 0 }));
    shell.answers.activity_feed = () => ({ ok: { ...FEED, events: many } });
    await click(button('Refresh'));
    expect(rows()).toHaveLength(100);
    await click(button('Show 100 more of 150'));
    expect(rows()).toHaveLength(150);
    expect(root().querySelector('.more')).toBeNull();

    mine().click();
    await settle();
    expect(rows()).toHaveLength(75);
    mine().click();
    await settle();
    expect(rows()).toHaveLength(100);
    await click(button('Show 100 more of 150'));
    await filterBy('Names');
    expect(rows()).toHaveLength(100);
    expect(button('Show 100 more of 150')).toBeTruthy();
  });

  it('reloads when the names store’s revision moves, and from Refresh while saying so', async () => {
    names.revision += 1;
    flushSync();
    await settle();
    expect(shell.called('activity_feed')).toHaveLength(2);

    const held = later();
    shell.answers.activity_feed = () => held.reply;
    await click(button('Refresh'));
    expect(button('Reading…').disabled).toBe(true);
    held.release({ err: { kind: 'unreachable', message: 'the BitNames node is unreachable' } });
    await settle();
    expect(squash(root().querySelector('.notice.bad')!)).toContain('the BitNames node is unreachable Make sure');
    expect(button('Refresh').disabled).toBe(false);
  });

  it('shows only the newest of overlapping answers', async () => {
    const first = later();
    const second = later();
    const replies = [first.reply, second.reply];
    shell.answers.activity_feed = () => replies.shift()!;
    await click(button('Refresh'));
    names.revision += 1;
    flushSync();
    await settle();
    second.release({ ok: { ...FEED, events: EVENTS.slice(0, 1) } });
    await settle();
    first.release({ ok: FEED });
    await settle();
    expect(rows()).toHaveLength(1);
    expect(button('Refresh').disabled).toBe(false);
  });
});

describe('Activity formatting', () => {
  it.each([
    [-2500, '\u22122,500 sats'],
    [1500, '+1,500 sats'],
    [0, '0 sats'],
  ])('reads %d satoshis as %s', (sats, text) => {
    expect(amountText(sats)).toBe(text);
  });

  it('shows the time of an event with both a time and a sequence id, not the number', () => {
    expect(whenOf(event({ at_ms: NOW - 3 * MIN, seq_id: '9' }), NOW)).toEqual({ text: '3 min ago', title: null, mono: false });
    expect(whenOf(event({ seq_id: '9', txid: TXID }), NOW)?.text).toBe('9');
    expect(whenOf(event({}), NOW)).toBeNull();
  });

  it('says when the oldest registrations are left out, and nothing of a watch that never started', () => {
    expect(summaryText({ ...FEED, truncated: true, watching: { since_ms: 0 } }, 12, NOW)).toBe(
      '1,234 names registered · 12 events shown · the oldest registrations are left out',
    );
  });
});
