import { describe, expect, it } from 'vitest';
import { firstRunSteps, readDismissed, writeDismissed } from '../../src/lib/firstrun';
import { VornError } from '../../src/lib/errors';
import { CardStore } from '../../src/lib/stores/card.svelte';
import { namesSummary, NamesStore } from '../../src/lib/stores/names.svelte';
import { Navigation } from '../../src/lib/stores/nav.svelte';
import { NodeStatusStore } from '../../src/lib/stores/node.svelte';
import { readTheme, THEME_KEY } from '../../src/lib/stores/theme.svelte';
import type { NodeStatus, Refreshed } from '../../src/lib/types';

function memoryStorage(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => void items.set(k, v),
    items,
  };
}

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

const status = (over: Partial<NodeStatus> = {}): NodeStatus => ({
  reachable: true,
  error: null,
  endpoint: 'http://127.0.0.1:6002',
  checked_at_ms: 1,
  block_count: 10,
  has_seed: true,
  balance: null,
  peers: null,
  ...over,
});

describe('card store', () => {
  it('trims, ignores blanks and does not stack the same name', () => {
    const card = new CardStore();
    card.open('  alice ');
    expect(card.name).toBe('alice');
    card.open('   ');
    expect(card.name).toBe('alice');
    card.open('alice');
    expect(card.canGoBack).toBe(false);
  });

  it('goes back through the names it came from; closing forgets them', () => {
    const card = new CardStore();
    card.open('alice');
    card.open('bob');
    expect(card.canGoBack).toBe(true);
    expect(card.back()).toBe(true);
    expect(card.name).toBe('alice');
    expect(card.back()).toBe(false);
    card.open('bob');
    card.close();
    expect(card.name).toBeNull();
    card.open('carol');
    expect(card.canGoBack).toBe(false);
  });
});

describe('navigation store', () => {
  it('starts on Messaging and hands names to pages once', () => {
    const nav = new Navigation();
    expect(nav.view).toBe('notepad');
    nav.chatWith('bob');
    expect(nav.view).toBe('chat');
    expect(nav.take('pendingChat')).toBe('bob');
    expect(nav.take('pendingChat')).toBeNull();
    nav.writeTo('alice');
    expect([nav.view, nav.pendingRecipient]).toEqual(['notepad', 'alice']);
    nav.lookUp('carol');
    expect([nav.view, nav.pendingLookup, nav.pendingPayMail]).toEqual(['lookup', 'carol', null]);
    nav.payMailTo('dave');
    expect([nav.view, nav.pendingLookup, nav.pendingPayMail]).toEqual(['lookup', 'dave', 'dave']);
  });
});

describe('node-status store', () => {
  it('shares one call between overlapping refreshes', async () => {
    const pending = deferred<NodeStatus>();
    let calls = 0;
    const store = new NodeStatusStore(() => (calls++, pending.promise));
    const a = store.refresh();
    const b = store.refresh();
    expect(a).toBe(b);
    expect(store.checking).toBe(true);
    pending.resolve(status());
    await a;
    expect(calls).toBe(1);
    expect(store.online).toBe(true);
    expect(store.checking).toBe(false);
  });

  it('is offline on failure or an unreachable node', async () => {
    let next: () => Promise<NodeStatus> = async () => status({ reachable: false });
    const store = new NodeStatusStore(() => next());
    await store.refresh();
    expect(store.online).toBe(false);
    expect(store.status?.reachable).toBe(false);
    next = async () => {
      throw { kind: 'unreachable', message: 'down' };
    };
    await store.refresh();
    expect(store.status).toBeNull();
    expect(store.error).toBeInstanceOf(VornError);
    expect(store.error?.kind).toBe('unreachable');
    next = async () => status();
    await store.refresh();
    expect([store.online, store.error]).toEqual([true, null]);
  });
});

describe('names store', () => {
  const refreshed = (registered: number, changes: number): Refreshed => ({ registered, changes });

  it('summarises what the last refresh found', () => {
    expect(namesSummary(null, null)).toBeNull();
    expect(namesSummary(null, refreshed(0, 0))).toBe('nothing new');
    expect(namesSummary(null, refreshed(1, 0))).toBe('1 new name');
    expect(namesSummary(null, refreshed(3, 1))).toBe('3 new names · 1 change');
    expect(namesSummary(null, refreshed(0, 2))).toBe('2 changes');
    expect(namesSummary(new VornError('rpc', 'boom'), refreshed(1, 1))).toBe('boom');
  });

  it('refuses to start while busy and counts every attempt', async () => {
    const pending = deferred<Refreshed>();
    let calls = 0;
    const store = new NamesStore(() => (calls++, pending.promise));
    const first = store.refresh();
    await store.refresh();
    expect(calls).toBe(1);
    pending.reject({ kind: 'rpc', message: 'boom' });
    await first;
    expect([store.busy, store.revision, store.summary, store.at_ms]).toEqual([false, 1, 'boom', null]);
  });
});

describe('theme', () => {
  it('reads a stored theme, anything else as system', () => {
    expect(readTheme(memoryStorage({ [THEME_KEY]: 'breeze' }))).toBe('breeze');
    expect(readTheme(memoryStorage({ [THEME_KEY]: 'neon' }))).toBe('system');
    expect(readTheme(memoryStorage())).toBe('system');
    expect(readTheme(undefined)).toBe('system');
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => undefined,
    };
    expect(readTheme(broken)).toBe('system');
  });
});

describe('first-run checklist', () => {
  it('marks the steps done from what is known', () => {
    const steps = firstRunSteps({ online: true, hasSeed: false, ownNames: 0, hubs: 1 });
    expect(steps.map((s) => s.done)).toEqual([true, false, false, true]);
    expect(steps.map((s) => [s.target, s.action])).toEqual([
      ['settings', 'Open Settings'],
      ['identity', 'Open Your names'],
      ['identity', 'Register'],
      ['settings', 'Open Settings'],
    ]);
  });

  it('remembers a dismissal, and storage failures read as not dismissed', () => {
    const storage = memoryStorage();
    expect(readDismissed(storage)).toBe(false);
    writeDismissed(storage);
    expect(storage.items.get('vorn.firstrun.dismissed')).toBe('1');
    expect(readDismissed(storage)).toBe(true);
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('full');
      },
    };
    expect(readDismissed(broken)).toBe(false);
    expect(() => writeDismissed(broken)).not.toThrow();
  });
});
