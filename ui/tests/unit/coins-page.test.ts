// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Coins from '../../src/pages/Coins.svelte';
import type { WalletOverview } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  mountOnline,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const ADDRESS = '4dTUaHXSAmJbJvZJvPFSm1xVkqu';
const OVERVIEW: WalletOverview = {
  balance: { total_sats: 150_000_000, available_sats: 100_000_000 },
  receive_address: ADDRESS,
  withdrawal_pending: false,
  history: [
    { txid: 'aaaaaaaaaaaaaaaaaaaaaaaa', kind: 'received', net_sats: 50_000_000, fee_sats: 0, confirmations: 0 },
    { txid: 'bbbbbbbbbbbbbbbbbbbbbbbb', kind: 'sent', net_sats: -110_000, fee_sats: 1000, confirmations: null },
    { txid: 'cccccccccccccccccccccccc', kind: 'deposit', net_sats: 100_000_000, fee_sats: 0, confirmations: 3 },
  ],
};

let shell: ShellDouble;
let mounted: MountedPage;

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(async () => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  shell.answers = {
    node_status: () => ({ ok: null }),
    wallet_overview: () => ({ ok: OVERVIEW }),
    wallet_quote: ({ to, sats, feeSats }) => ({
      ok: { to: String(to).trim(), sats, fee_sats: feeSats, total_sats: Number(sats) + Number(feeSats) },
    }),
    wallet_send: () => ({ ok: 'txsent0123456789abcdef' }),
    wallet_deposit_address: () => ({ ok: { address: ADDRESS, deposit_address: `s0_${ADDRESS}_f00d` } }),
    wallet_withdraw: () => ({ ok: 'txwithdraw0123456789' }),
    wallet_address_for_name: ({ name }) => ({
      ok: { name, address: 'holder111address', from_profile: name === 'carol' },
    }),
  };
  mounted = mountOnline(Coins, { id: 'wallet' });
  await settle();
});

afterEach(() => {
  unmountPage(mounted);
  vi.useRealTimers();
});

const root = () => mounted.target;
const input = (id: string) => root().querySelector<HTMLInputElement>(`#${id}`)!;
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();

async function click(text: string) {
  button(text).click();
  await settle();
}

describe('Coins page', () => {
  it('shows the balance, the receive address and the history rows', () => {
    expect(shell.called('wallet_overview')).toHaveLength(1);
    const text = squash(root());
    expect(text).toContain('Available 1.00 BTC');
    expect(text).toContain('1.50 BTC in total; the rest is locked in names and pending transactions.');
    expect(text).toContain(ADDRESS);
    const rows = [...root().querySelectorAll('.history li')].map(squash);
    expect(rows).toEqual([
      'Received aaaaaaaaaaaaaaaa… · in the latest block +0.50 BTC',
      'Sent bbbbbbbbbbbbbbbb… · waiting for a block -0.0011 BTC',
      'Deposit from Bitcoin cccccccccccccccc… · 3 blocks deep +1.00 BTC',
    ]);
    expect(root().querySelector('.history li .net.in')).not.toBeNull();
    expect(root().querySelector('.history li:nth-child(2) .net.out')).not.toBeNull();
  });

  it('without a receive address, or a wallet at all, says where to set one up', async () => {
    unmountPage(mounted);
    shell.answers.wallet_overview = () => ({
      err: { kind: 'wallet_not_set_up', message: 'your wallet is not set up yet (it has no seed)' },
    });
    mounted = mountOnline(Coins, { id: 'wallet' });
    await settle();
    const receive = root().querySelector('[aria-labelledby="receive-title"]')!;
    expect(squash(receive)).toBe('Receive Set up a wallet under Your names first.');
    expect(squash(root().querySelector('.notice.bad')!)).toContain('your wallet is not set up yet (it has no seed)');
    expect(squash(root())).toContain('Available 0.00 BTC');
  });

  it.each([
    ['', true],
    ['0', true],
    ['lots', true],
    ['-1', true],
    ['0.00000001', false],
  ])('with the amount %j Review is disabled: %s', (amount, disabled) => {
    type(input('send-to'), ADDRESS);
    type(input('send-amount'), amount);
    expect(button('Review').disabled).toBe(disabled);
  });

  it('quotes what was typed, a blank fee as 0, then sends and reloads', async () => {
    type(input('send-to'), ` ${ADDRESS}`);
    type(input('send-amount'), '0.00000001');
    type(input('send-fee'), '');
    await click('Review');
    expect(shell.called('wallet_quote')).toEqual([{ to: ` ${ADDRESS}`, sats: 1, feeSats: 0 }]);
    expect(squash(root())).toContain(`Pay 0.00000001 BTC to ${ADDRESS}`);
    expect(squash(root())).toContain('Plus 0.00 BTC fee — 0.00000001 BTC leaves the wallet.');

    await click('Confirm payment');
    expect(shell.called('wallet_send')).toEqual([{ to: ADDRESS, sats: 1, feeSats: 0 }]);
    expect(shell.called('wallet_overview')).toHaveLength(2);
    expect(squash(root())).toContain('Sent · txsent012345…');
    expect(input('send-to').value).toBe('');
    expect(input('send-amount').value).toBe('');
  });

  it.each([
    ['carol', 'carol publishes this address in their profile, checked against the chain.'],
    ['bob', 'This is the address holding bob on-chain.'],
  ])('pays the BitName %s with its sentence', async (name, sentence) => {
    button('A BitName').click();
    await settle();
    type(input('send-to'), ` ${name} `);
    type(input('send-amount'), '0.5');
    await click('Review');
    expect(shell.called('wallet_address_for_name')).toEqual([{ name }]);
    expect(shell.called('wallet_quote')).toEqual([{ to: 'holder111address', sats: 50_000_000, feeSats: 1000 }]);
    expect(squash(root())).toContain(`Pay 0.50 BTC to ${name}, at holder111address`);
    expect(squash(root())).toContain(sentence);
    await click('Back');
    expect(input('send-to').value).toBe(` ${name} `);
  });

  it('shows a failure with its hint and clears it when the next operation starts', async () => {
    shell.answers.wallet_quote = () => ({
      err: { kind: 'not_enough_funds', message: 'you have 5 sats available, and that would spend 1001' },
    });
    type(input('send-to'), ADDRESS);
    type(input('send-amount'), '1');
    await click('Review');
    const notice = root().querySelector('.notice.bad')!;
    expect(squash(notice)).toBe(
      'you have 5 sats available, and that would spend 1001 Add coins on the Coins page, or send less.',
    );
    expect(root().querySelector('[aria-label="Confirm the payment"]')).toBeNull();
    expect(input('send-amount').value).toBe('1');

    root().querySelector<HTMLButtonElement>('button[aria-label="Refresh"]')!.click();
    await settle();
    expect(root().querySelector('.notice.bad')).toBeNull();
  });

  it('asks for the deposit address once per visit', async () => {
    await click('Deposit or withdraw');
    expect(squash(root())).toContain(`It arrives at ${ADDRESS}.`);
    await click('Hide');
    await click('Deposit or withdraw');
    expect(shell.called('wallet_deposit_address')).toHaveLength(1);
  });

  it("withdraws with the Send form's fee, also while a payment waits to be confirmed", async () => {
    type(input('send-to'), ADDRESS);
    type(input('send-amount'), '0.1');
    type(input('send-fee'), '250');
    await click('Review');
    await click('Deposit or withdraw');
    type(input('withdraw-to'), 'bc1qexample');
    expect(button('Start withdrawal').disabled).toBe(true);
    type(input('withdraw-amount'), '0.02');
    type(input('withdraw-fee'), 'x');
    await click('Start withdrawal');
    expect(shell.called('wallet_withdraw')).toEqual([
      { mainchainAddress: 'bc1qexample', sats: 2_000_000, feeSats: 250, mainchainFeeSats: 0 },
    ]);
    expect(squash(root())).toContain('Started · txwithdraw01…');
    expect(input('withdraw-amount').value).toBe('');
    expect(root().querySelector('[aria-label="Confirm the payment"]')).not.toBeNull();
  });

  it('says Copied for 1.5 seconds after copying the address', async () => {
    shell.answers['shell:clipboard_write'] = () => ({ ok: null });
    root().querySelector<HTMLButtonElement>(`button[title="${ADDRESS}"]`)!.click();
    await settle();
    expect(shell.called('shell:clipboard_write')).toEqual([{ text: ADDRESS }]);
    expect(squash(root())).toContain('Copied');
    await settle(1499);
    expect(squash(root())).toContain('Copied');
    await settle(1);
    expect(squash(root())).not.toContain('Copied');
  });
});
