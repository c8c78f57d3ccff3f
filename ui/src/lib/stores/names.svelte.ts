/** Reading every name from the node, and what changed since last time. */
import { api } from '../commands';
import { normaliseError, type VornError } from '../errors';
import type { Refreshed } from '../types';

function plural(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}

/** The line under the refresh button: null when there is nothing to say. */
export function namesSummary(error: VornError | null, last: Refreshed | null): string | null {
  if (error) return error.message;
  if (!last) return null;
  const parts: string[] = [];
  if (last.registered > 0) parts.push(plural(last.registered, 'new name', 'new names'));
  if (last.changes > 0) parts.push(plural(last.changes, 'change', 'changes'));
  return parts.length > 0 ? parts.join(' \u00b7 ') : 'nothing new';
}

export class NamesStore {
  busy = $state(false);
  error = $state<VornError | null>(null);
  last = $state<Refreshed | null>(null);
  at_ms = $state<number | null>(null);
  /** Raised after every attempt; pages that list chain data reload on it. */
  revision = $state(0);
  readonly summary = $derived(namesSummary(this.error, this.last));

  readonly #fetch: () => Promise<Refreshed>;

  constructor(fetch: () => Promise<Refreshed> = () => api.refreshNames()) {
    this.#fetch = fetch;
  }

  async refresh(): Promise<void> {
    if (this.busy) return;
    this.busy = true;
    try {
      this.last = await this.#fetch();
      this.error = null;
      this.at_ms = Date.now();
    } catch (e) {
      this.error = normaliseError(e);
    } finally {
      this.busy = false;
      this.revision += 1;
    }
  }
}

export const names = new NamesStore();
