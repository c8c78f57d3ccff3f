/** What the Coins page reads out of its fields and shows of the wallet's history. Pure functions. */
import { formatCoins } from './format';
import type { WalletEntry } from './types';

const SATS_PER_COIN = 100_000_000;

/** An amount typed in BTC, in satoshis: rounded to the nearest one, 0 when it is not a number. */
export function btcToSats(text: string): number {
  const coins = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(coins)) return 0;
  return Math.round(coins * SATS_PER_COIN);
}

/** A count of satoshis typed as it is, 0 when it is not a number. */
export function satsOf(text: string): number {
  const sats = Number(text.trim());
  return text.trim() === '' || !Number.isFinite(sats) ? 0 : sats;
}

const KIND_LABELS: Readonly<Record<WalletEntry['kind'], string>> = {
  deposit: 'Deposit from Bitcoin',
  withdrawal: 'Withdrawal to Bitcoin',
  received: 'Received',
  sent: 'Sent',
  name: 'BitName',
};

export function kindLabel(kind: string): string {
  return Object.hasOwn(KIND_LABELS, kind) ? KIND_LABELS[kind as WalletEntry['kind']] : kind;
}

/** How deep a transaction lies: none yet, the latest block, or n blocks. */
export function depthText(confirmations: number | null): string {
  if (confirmations === null) return 'waiting for a block';
  if (confirmations === 0) return 'in the latest block';
  return `${confirmations} blocks deep`;
}

/** The net amount in coins, "+" before what came in. */
export function signedCoins(sats: number): string {
  return sats > 0 ? `+${formatCoins(sats)}` : formatCoins(sats);
}

/** "in" for money that came in, "out" for money that left, nothing for none. */
export function flowOf(sats: number): 'in' | 'out' | null {
  if (sats > 0) return 'in';
  if (sats < 0) return 'out';
  return null;
}

/** The first 12 characters of a transaction id and "…": what the forms show once it went out. */
export function sentText(prefix: 'Sent' | 'Started', txid: string): string {
  return `${prefix} · ${txid.slice(0, 12)}\u2026`;
}
