/** What the Node page works out for itself. Pure functions. */
import { VornError } from './errors';
import type { ChainJob, NodeStatus } from './types';

/** Bytes in megabytes with one decimal: 12500000 → "12.5 MB". */
export function megabytes(bytes: number): string {
  return `${(bytes / 1_000_000).toFixed(1)} MB`;
}

/** The share of a download that has arrived, rounded; null while the total is unknown or 0. */
export function percentOf(received: number, total: number | null): number | null {
  if (total === null || !(total > 0)) return null;
  return Math.round((received / total) * 100);
}

/** "Downloading 3.1 MB of 12.5 MB · 25%": the total and the share only when known. */
export function progressText(received: number, total: number | null): string {
  let text = `Downloading ${megabytes(received)}`;
  if (total !== null) text += ` of ${megabytes(total)}`;
  const percent = percentOf(received, total);
  if (percent !== null) text += ` \u00b7 ${percent}%`;
  return text;
}

/** The peers field: split at commas, each trimmed, the empty ones dropped. */
export function splitPeers(text: string): string[] {
  return text
    .split(',')
    .map((peer) => peer.trim())
    .filter((peer) => peer !== '');
}

/** A block hash cut to its first 10 and last 6 characters; "—" when there is none. */
export function shortBlockHash(hash: string | null | undefined): string {
  if (!hash) return '\u2014';
  if (hash.length <= 17) return hash;
  return `${hash.slice(0, 10)}\u2026${hash.slice(-6)}`;
}

/**
 * Why the page can't use the node: the status store's failure, or the reason
 * an unreachable node gave.
 */
export function pageError(storeError: VornError | null, status: NodeStatus | null): VornError | null {
  if (storeError) return storeError;
  if (status && !status.reachable && status.error) {
    return new VornError(status.error.kind, status.error.message, status.error.data);
  }
  return null;
}

/** The chip of a job: "unconfirmed" before its block, "mined" after, none when the node can't tell. */
export function jobChip(job: Pick<ChainJob, 'confirmed'>): { tone: 'warn' | 'ok'; text: string } | null {
  if (job.confirmed === false) return { tone: 'warn', text: 'unconfirmed' };
  if (job.confirmed === true) return { tone: 'ok', text: 'mined' };
  return null;
}

/** True when some job still waits for its block. */
export function anyUnconfirmed(jobs: readonly Pick<ChainJob, 'confirmed'>[]): boolean {
  return jobs.some((job) => job.confirmed === false);
}

/** "none" for no inclusions, else their number; "—" without a chain view. */
export function bmmText(inclusions: readonly unknown[] | null | undefined): string {
  if (!inclusions) return '\u2014';
  return inclusions.length === 0 ? 'none' : String(inclusions.length);
}
