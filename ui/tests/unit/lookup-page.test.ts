// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Lookup from '../../src/pages/Lookup.svelte';
import { card } from '../../src/lib/stores/card.svelte';
import { names } from '../../src/lib/stores/names.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { DirectoryEntry, DirectoryView, Profile } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  later,
  mountOnline,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const hashOf = (n: number) => n.toString(16).padStart(4, '0').repeat(16);
const entry = (seq: number, name: string | null, over: Partial<DirectoryEntry> = {}): DirectoryEntry => ({
  hash: hashOf(seq),
  name,
  seq_id: String(seq),
  is_mine: false,
  contact: null,
  signing_key: `bn-svk1${'q'.repeat(20)}${seq}`,
  encryption_key: null,
  paymail_fee_sats: 2500,
  last_change_ms: null,
  ...over,
});

const BOB = entry(2, 'bob');
const CAROL = entry(3, 'carol');
const UNNAMED = entry(7, null);
const KNOWN: Record<string, string> = { bob: BOB.hash, carol: CAROL.hash, dora: UNNAMED.hash };

const profile = (name: string): Profile => ({
  name,
  seq_id: '2',
  commitment: null,
  socket_addr: null,
  signing_key: null,
  encryption_key: null,
  status: { status: 'none' },
  document: null,
});

let shell: ShellDouble;
let mounted: MountedPage | null;
let directory: DirectoryView;

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(() => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  directory = { entries: [entry(1, 'alice', { is_mine: true }), BOB, CAROL, UNNAMED], named: 3, watching: { since_ms: 0 } };
  shell.answers = {
    directory: () => ({ ok: directory }),
    my_identities: () => ({ ok: [{ name: null, can_sign: true }, { name: 'alice', can_sign: true }] }),
    resolve_directory_name: ({ name }) => ({ ok: KNOWN[String(name)] ?? null }),
    resolve_profile: ({ name }) => ({ ok: profile(String(name)) }),
    name_key_control: ({ name }) => ({ ok: `holder-of-${name}` }),
    paymail_quote: () => ({ ok: { price_sats: 2500, total_sats: 3500 } }),
    paymail_send: () => ({ ok: {} }),
  };
  mounted = null;
});

afterEach(() => {
  if (mounted) unmountPage(mounted);
  card.close();
  for (const slot of ['pendingRecipient', 'pendingChat', 'pendingLookup', 'pendingPayMail'] as const) nav.take(slot);
  vi.useRealTimers();
});

async function show() {
  mounted = mountOnline(Lookup, { id: 'lookup' });
  await settle();
}

const root = () => mounted!.target;
const squash = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const search = () => root().querySelector<HTMLInputElement>('#lookup-search')!;
const rowTexts = () => [...root().querySelectorAll('.rows .entry')].map(squash);
const row = (text: string) => [...root().querySelectorAll<HTMLButtonElement>('.rows .entry')].find((r) => squash(r).includes(text))!;
const title = () => squash(root().querySelector('.detail h1'));
const counts = () => squash(root().querySelector('.counts'));
const note = () => squash(root().querySelector('.search-note'));

async function submitSearch() {
  search().form!.requestSubmit();
  await settle();
}

describe('Lookup page', () => {
  it('lists the directory newest first with its counts, and renders only a page of rows', async () => {
    directory = {
      entries: Array.from({ length: 450 }, (_, i) => entry(i + 1, i % 3 === 0 ? `name${i + 1}` : null)),
      named: 150,
      watching: null,
    };
    await show();
    expect(counts()).toBe('450 names · 150 Vorn can name');
    expect(rowTexts()).toHaveLength(200);
    expect(rowTexts()[0]).toBe(`450 ${hashOf(450).slice(0, 8)}…${hashOf(450).slice(-4)}`);
    await (button('Show 200 more of 450').click(), settle());
    expect(rowTexts()).toHaveLength(400);
    // A new order starts again at one page.
    await (button('Name').click(), settle());
    expect(button('Name ▴')).toBeTruthy();
    expect(rowTexts()).toHaveLength(200);
    expect(rowTexts()[0]).toBe('1 name1');
    await (button('Name ▴').click(), settle());
    expect(rowTexts()[0]).toBe(`450 ${hashOf(450).slice(0, 8)}…${hashOf(450).slice(-4)}`);
  });

  it('filters at once, and resolves the text half a second after the last keystroke', async () => {
    await show();
    type(search(), 'car');
    expect(rowTexts()).toEqual(['3 carol']);
    await settle(400);
    type(search(), 'carl');
    await settle(499);
    expect(shell.called('resolve_directory_name')).toEqual([]);
    await settle(1);
    expect(shell.called('resolve_directory_name')).toEqual([{ name: 'carl' }]);
    expect(note()).toBe('No BitName “carl” is registered.');
    expect(squash(root().querySelector('.empty'))).toBe('No name here matches “carl”.');
    // A keystroke takes the note away.
    type(search(), 'carlo');
    expect(note()).toBe('');
  });

  it('names a row on resolution, and reloads a directory that does not list the hash yet', async () => {
    await show();
    expect(counts()).toBe('4 names · 3 Vorn can name');
    // The first hex digits of a hash keep its unnamed row.
    type(search(), hashOf(7).slice(0, 5));
    expect(rowTexts()).toEqual([`7 ${hashOf(7).slice(0, 8)}…${hashOf(7).slice(-4)}`]);
    type(search(), ' dora ');
    await settle(500);
    expect(rowTexts()).toEqual(['7 dora']);
    expect(counts()).toBe('4 names · 4 Vorn can name');
    expect(title()).toBe('Lookup');

    KNOWN.erin = hashOf(9);
    directory = { ...directory, entries: [...directory.entries, entry(9, null)] };
    type(search(), 'erin');
    await submitSearch();
    expect(shell.called('directory')).toHaveLength(2);
    expect(rowTexts()).toEqual(['9 erin']);
    expect(title()).toBe('erin');
    delete KNOWN.erin;
  });

  it('reloads the directory after a chain refresh', async () => {
    await show();
    names.revision += 1;
    flushSync();
    await settle();
    expect(shell.called('directory')).toHaveLength(2);
  });

  it('shows the selection with its facts, and drops a late profile of a name no longer selected', async () => {
    const slow = later();
    shell.answers.resolve_profile = ({ name }) => (name === 'bob' ? slow.reply : { ok: profile(String(name)) });
    await show();
    await (row('bob').click(), settle());
    expect(title()).toBe('bob');
    expect(squash(root().querySelector('.facts'))).toContain('Key control holder-of-bob');
    expect(squash(root().querySelector('.facts'))).toContain('PayMail fee 2,500 sats what a stranger pays to reach them');
    expect(squash(root().querySelector('.detail'))).toContain('Checking whether bob publishes a profile…');

    await (row('carol').click(), settle());
    expect(squash(root().querySelector('.detail'))).toContain("carol hasn't published a profile.");
    slow.release({ ok: profile('bob') });
    await settle();
    expect(title()).toBe('carol');
    expect(squash(root().querySelector('.detail'))).not.toContain("bob hasn't published a profile.");
    expect(squash(root().querySelector('.detail'))).toContain("carol hasn't published a profile.");
  });

  it('quotes and sends a PayMail signed as the first own name that can sign', async () => {
    await show();
    await (row('bob').click(), settle());
    await (button('PayMail').click(), settle());
    expect(shell.called('paymail_quote')).toEqual([{ to: 'bob', sats: 0, feeSats: 1000 }]);
    expect(button('PayMail').disabled).toBe(true);
    expect(squash(root().querySelector('.composer-foot'))).toContain("2500 sats to reach them, 3500 sats in all with the miner's fee");
    const send = button('Send PayMail · 3500 sats');
    expect(send.disabled).toBe(true);
    type(root().querySelector<HTMLTextAreaElement>('.composer textarea')!, 'Hello bob');
    expect(send.disabled).toBe(false);
    await (send.click(), settle());
    expect(shell.called('paymail_send')).toEqual([{ from: 'alice', to: 'bob', text: 'Hello bob', sats: 2500, feeSats: 1000 }]);
    expect(root().querySelector('.composer')).toBeNull();
    expect(squash(root().querySelector('.notice.ok'))).toContain('Your PayMail is on its way to bob.');
    button('Open the conversation').click();
    expect([nav.view, nav.take('pendingChat')]).toEqual(['chat', 'bob']);
  });

  it('keeps Send disabled, and says why, without a name to sign as', async () => {
    shell.answers.my_identities = () => ({ ok: [{ name: 'alice', can_sign: false }] });
    await show();
    await (row('bob').click(), settle());
    await (button('PayMail').click(), settle());
    type(root().querySelector<HTMLTextAreaElement>('.composer textarea')!, 'Hello bob');
    const send = button('Send PayMail · 3500 sats');
    expect(send.disabled).toBe(true);
    expect(send.title).toBe('Vorn needs to know which of your names to sign as');
    await (button('Cancel').click(), settle());
    expect(root().querySelector('.composer')).toBeNull();
  });

  it('opens the composer for a PayMail handed over from another page, once', async () => {
    nav.payMailTo('bob');
    await show();
    expect(search().value).toBe('bob');
    expect(title()).toBe('bob');
    expect(root().querySelector('.composer')).not.toBeNull();
    expect(shell.called('paymail_quote')).toHaveLength(1);
    expect([nav.pendingLookup, nav.pendingPayMail]).toEqual([null, null]);

    type(search(), '');
    await (row('carol').click(), settle());
    await (row('bob').click(), settle());
    expect(root().querySelector('.composer')).toBeNull();
    expect(shell.called('paymail_quote')).toHaveLength(1);
  });

  it('offers the context menu of a row, and closes it on the next click', async () => {
    await show();
    type(search(), hashOf(7).slice(0, 10));
    row(hashOf(7).slice(0, 8)).dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 40, clientY: 50 }));
    flushSync();
    const menu = root().querySelector<HTMLElement>('[role="menu"]')!;
    expect([menu.style.left, menu.style.top]).toEqual(['40px', '50px']);
    expect(title()).toBe('An unnamed registration');
    const items = [...menu.querySelectorAll('[role="menuitem"]')].map(squash);
    expect(items).toEqual(['Vorn has no words for this one — search for the name to add them']);
    (menu.querySelector('[role="menuitem"]') as HTMLButtonElement).click();
    flushSync();
    expect(search().value).toBe('');
    expect(root().querySelector('[role="menu"]')).toBeNull();

    row('carol').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: 1, clientY: 1 }));
    flushSync();
    expect([...root().querySelectorAll('[role="menuitem"]')].map(squash)).toEqual([
      'Look up their away message',
      'Send them PayMail',
      'Encrypt a message to them',
      'Open their card',
    ]);
    byText<HTMLButtonElement>(root(), '[role="menuitem"]', 'Open their card').click();
    flushSync();
    expect(card.name).toBe('carol');
    expect(root().querySelector('[role="menu"]')).toBeNull();
  });
});
