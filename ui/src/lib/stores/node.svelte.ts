/** The node's status as last seen, refreshed by the root's poller. */
import { api } from '../commands';
import { normaliseError, type VornError } from '../errors';
import type { NodeStatus } from '../types';

export class NodeStatusStore {
  status = $state<NodeStatus | null>(null);
  error = $state<VornError | null>(null);
  checking = $state(false);
  readonly online = $derived(this.status?.reachable === true && this.error === null);
  /** Known to be unreachable: not merely unknown yet, as before the first answer. */
  readonly offline = $derived(this.error !== null || (this.status !== null && !this.status.reachable));

  #pending: Promise<void> | null = null;
  readonly #fetch: () => Promise<NodeStatus>;

  constructor(fetch: () => Promise<NodeStatus> = () => api.nodeStatus()) {
    this.#fetch = fetch;
  }

  /** Asks the node; a call while one is in flight shares it. */
  refresh(): Promise<void> {
    if (this.#pending) return this.#pending;
    this.checking = true;
    this.#pending = (async () => {
      try {
        this.status = await this.#fetch();
        this.error = null;
      } catch (e) {
        this.status = null;
        this.error = normaliseError(e);
      } finally {
        this.checking = false;
        this.#pending = null;
      }
    })();
    return this.#pending;
  }
}

export const nodeStatus = new NodeStatusStore();

/**
 * Runs `load` each time the node comes online, for as long as the calling
 * component lives; call it while the component starts.
 */
export function onEachOnline(load: () => unknown): void {
  let wasOnline = false;
  $effect(() => {
    const online = nodeStatus.online;
    if (online && !wasOnline) void load();
    wasOnline = online;
  });
}
