// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import PayMail from '../../src/pages/PayMail.svelte';
import { card } from '../../src/lib/stores/card.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { PaidMessage, PaymailInbox } from '../../src/lib/types';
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

const NOW = Date.UTC(2026, 11, 16, 12, 0, 0);

const message = (over: Partial<PaidMessage>): PaidMessage => ({
  txid: 'tx-carol-1',
  from: 'carol',
  text: 'hello bob',
  trust: 'verified',
  reason: null,
  sats: 1500,
  at_ms: NOW - 5 * 60_000,
  unspent: true,
  contact: null,
  ...over,
});

const INBOX: PaymailInbox = {
  prices: [
    ['bob', 1500],
    ['zed', 0],
  ],
  messages: [
    message({ text: '<b>first</b> line\nsecond line\nthird line' }),
    message({
      txid: 'tx-mallory',
      from: 'mallory',
      trust: 'unverified',
      reason: "it isn't signed with the key <i>mallory</i> publishes now",
      sats: 20_000,
      at_ms: undefined,
      unspent: false,
      contact: { status: 'keys_changed', signing_changed: true, encryption_changed: false },
    }),
    message({ txid: 'tx-empty', from: '', at_ms: null, text: 'who am I' }),
  ],
};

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
    paymail_inbox: () => ({ ok: INBOX }),
    paymail_set_price: () => ({ ok: 'tx-price' }),
  };
  mounted = mountOnline(PayMail, { id: 'paymail' });
  await settle();
});

afterEach(() => {
  unmountPage(mounted);
  card.close();
  nav.go('notepad');
  nav.take('pendingChat');
  nav.take('pendingLookup');
  vi.useRealTimers();
});

const root = () => mounted.target;
const button = (text: string, within: ParentNode = root()) => byText<HTMLButtonElement>(within, 'button', text);
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();
const priceRows = () => [...root().querySelectorAll('ul[aria-label="Prices"] li')];
const articles = () => [...root().querySelectorAll<HTMLElement>('article')];
const feeInput = () => root().querySelector<HTMLInputElement>('input[aria-label="Intake fee in sats"]');

async function click(el: HTMLElement) {
  el.click();
  await settle();
}

describe('My PayMail page', () => {
  it('loads the inbox once online and shows each price', () => {
    expect(shell.called('paymail_inbox')).toHaveLength(1);
    expect(priceRows().map(squash)).toEqual([
      'bob charges 1,500 sats per stranger Change',
      'zed charges nothing — anyone may write Change',
    ]);
    expect(priceRows()[0]!.querySelector('.price-text strong')?.textContent).toBe('1,500 sats');
    expect(squash(root().querySelector('[aria-labelledby="received-title"] .card-head')!)).toBe('Received 3 in all');
  });

  it('shows each message with its sender, verdict, payment, time and the outside text as text', () => {
    const [first, second, third] = articles().map((a) => a.querySelector('.meta')!);
    expect(squash(first!)).toBe('carol signed by carol paid 1,500 sats 5 min ago');
    expect(first!.querySelector('.tag.ok')).not.toBeNull();
    // No time without "at_ms", "kept locally" for a spent one, the warn tag with the reason.
    expect(squash(second!)).toBe("mallory it isn't signed with the key <i>mallory</i> publishes now paid 20,000 sats kept locally");
    expect(second!.querySelector('.tag.warn')).not.toBeNull();
    expect(byText(second!, '.tag', 'kept locally').title).toBe(
      "You have since spent the coins it arrived with; this is Vorn's copy",
    );
    expect(squash(third!)).toBe('signed by paid 1,500 sats');
    expect(articles().map((a) => a.querySelector('.avatar')!.textContent)).toEqual(['C', 'M', '?']);
    expect(articles()[0]!.querySelector('.text')!.textContent).toBe('<b>first</b> line\nsecond line\nthird line');
    expect(root().querySelector('article b, article i')).toBeNull();
  });

  it("warns about a contact whose keys changed, and only there", () => {
    expect(articles().map((a) => a.querySelector('.notice.warn') && squash(a.querySelector('.notice.warn')!))).toEqual([
      null,
      "mallory's keys changed since you saved them. Check with them another way before trusting this.",
      null,
    ]);
  });

  it('expands one message at a time', async () => {
    const [first, second] = articles();
    const isOpen = () => articles().map((a) => a.classList.contains('open'));
    expect(first!.querySelector('.text')!.classList.contains('clamped')).toBe(true);
    await click(button('More', first));
    expect(isOpen()).toEqual([true, false, false]);
    expect(first!.querySelector('.text')!.classList.contains('clamped')).toBe(false);
    expect(button('Less', first).getAttribute('aria-expanded')).toBe('true');
    await click(button('More', second));
    expect(isOpen()).toEqual([false, true, false]);
    await click(button('Less', second));
    expect(isOpen()).toEqual([false, false, false]);
  });

  it('hands the sender to Chat and to Lookup, and opens their card', async () => {
    const second = articles()[1]!;
    expect(button('Reply in Messaging', second).title).toBe('Carry on off-chain, free');
    await click(button('Reply in Messaging', second));
    expect([nav.view, nav.take('pendingChat')]).toEqual(['chat', 'mallory']);
    await click(button('In the directory', second));
    expect([nav.view, nav.take('pendingLookup')]).toEqual(['lookup', 'mallory']);
    await click(button('mallory', second));
    expect(card.name).toBe('mallory');
  });

  it('edits one fee at a time, holding the current fee, and publishes it', async () => {
    await click(button('Change', priceRows()[0]));
    expect(feeInput()!.value).toBe('1500');
    expect([feeInput()!.min, feeInput()!.step, feeInput()!.type]).toEqual(['0', '1', 'number']);
    await click(button('Change', priceRows()[1]));
    expect(root().querySelectorAll('input[aria-label="Intake fee in sats"]')).toHaveLength(1);
    expect(feeInput()!.value).toBe('0');
    expect(squash(priceRows()[0]!)).toBe('bob charges 1,500 sats per stranger Change');

    type(feeInput()!, '750');
    const held = later();
    shell.answers.paymail_set_price = () => held.reply;
    await click(button('Publish'));
    expect(button('Publishing…').disabled).toBe(true);
    held.release({ ok: 'tx-price' });
    await settle();
    expect(shell.called('paymail_set_price')).toEqual([{ name: 'zed', priceSats: 750 }]);
    expect(feeInput()).toBeNull();
    expect(squash(root().querySelector('.notice.ok')!)).toBe(
      "zed's price is on its way onto the chain. It takes a block, like any change to a name. Until then, senders see the old price.",
    );
  });

  it('refuses a fee of -5 by the input’s minimum, and publishes an empty fee as 0', async () => {
    await click(button('Change', priceRows()[0]));
    type(feeInput()!, '-5');
    expect(feeInput()!.validity.rangeUnderflow).toBe(true);
    await click(button('Publish'));
    expect(shell.called('paymail_set_price')).toEqual([]);
    expect(feeInput()).not.toBeNull();

    type(feeInput()!, '');
    await click(button('Publish'));
    expect(shell.called('paymail_set_price')).toEqual([{ name: 'bob', priceSats: 0 }]);
  });

  it('keeps the editor open with its own notice when publishing fails; Cancel closes it', async () => {
    shell.answers.paymail_set_price = ({ name }) => ({
      err: { kind: 'invalid_input', message: `Your wallet doesn't hold \`${String(name)}\`, so its price is not yours to set.` },
    });
    await click(button('Change', priceRows()[0]));
    type(feeInput()!, '20');
    await click(button('Publish'));
    const notice = root().querySelector('[aria-labelledby="intake-title"] .notice.bad')!;
    expect(squash(notice)).toBe("Your wallet doesn't hold `bob`, so its price is not yours to set.");
    expect(feeInput()!.value).toBe('20');
    expect(root().querySelector('.page-head ~ .notice.bad')).toBeNull();
    await click(button('Cancel'));
    expect(feeInput()).toBeNull();
    expect(root().querySelector('.notice.bad')).toBeNull();
  });

  it('checks for new while saying so, and shows a failure with its hint under the header', async () => {
    const held = later();
    shell.answers.paymail_inbox = () => held.reply;
    await click(button('Check for new'));
    expect(button('Checking…').disabled).toBe(true);
    held.release({ err: { kind: 'unreachable', message: 'the BitNames node is unreachable' } });
    await settle();
    expect(squash(root().querySelector('.notice.bad')!)).toBe(
      'the BitNames node is unreachable Make sure your BitNames node is running, then check the address in Settings.',
    );
    expect(button('Check for new').disabled).toBe(false);
    expect(shell.called('paymail_inbox')).toHaveLength(2);
  });

  it('says so when there are no names and no messages yet', async () => {
    shell.answers.paymail_inbox = () => ({ ok: { prices: [], messages: [] } });
    await click(button('Check for new'));
    const text = squash(root());
    expect(text).toContain(
      'You have no names yet. Register one under “Your names”, and this is where you set what it costs to write to it.',
    );
    expect(text).toContain('Received 0 in all');
    expect(text).toContain('Nothing yet. A PayMail arrives as a payment with the message sealed inside it');
    expect(articles()).toHaveLength(0);
  });
});
