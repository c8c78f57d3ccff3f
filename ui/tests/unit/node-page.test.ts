// @vitest-environment jsdom
import { flushSync, mount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Node from '../../src/pages/Node.svelte';
import { nodeStatus } from '../../src/lib/stores/node.svelte';
import type { ChainInspect, ManagedNode, NodeStatus } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  NODE_ONLINE,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const CHAIN: ChainInspect = {
  mainchain: { height: null, hash: null, error: 'no enforcer answered at http://127.0.0.1:9' },
  sidechain: { height: 12, hash: '00112233445566778899aabbccddeeff', error: null },
  wealth_sats: 250_000_000,
  withdrawal_bundle: false,
  bmm_inclusions: [],
  jobs: [
    { kind: 'registration', name: 'zoe', txid: 'tx-reserve-0123456789', confirmed: false, detail: 'reserving the name', started_at_ms: 3 },
    { kind: 'key rotation', name: 'bob', txid: 'tx-rotate-0123456789', confirmed: true, detail: 'new keys are live', started_at_ms: 2 },
    { kind: 'registration', name: 'ann', txid: null, detail: 'registered as 4', started_at_ms: 1 },
  ],
};

const MANAGED: ManagedNode = {
  supported: true,
  target: 'x86_64-unknown-linux-gnu',
  installed: false,
  running: false,
  path: null,
  rpc_url: null,
  pid: null,
  version: '0.17.2',
  sha256: 'ab'.repeat(32),
  network: {
    network: 'signet',
    magic: 'a5b3c2d1',
    mainchain_grpc: 'http://127.0.0.1:50051',
    peers: ['1.2.3.4:4012'],
    rpc_port: 6012,
    net_port: 4012,
    zmq_port: 28012,
  },
  log: null,
};

const OFFLINE: NodeStatus = {
  ...NODE_ONLINE,
  reachable: false,
  error: { kind: 'unreachable', message: 'cannot reach the BitNames node at http://127.0.0.1:6002' },
  block_count: null,
  has_seed: null,
};

let shell: ShellDouble;
let mounted: MountedPage | null;
let settingsOpened: number;

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(100_000);
  shell.calls.length = 0;
  settingsOpened = 0;
  shell.answers = {
    node_status: () => ({ ok: NODE_ONLINE }),
    chain_inspect: () => ({ ok: CHAIN }),
    chain_request_bmm: () => ({ ok: 'Asked for a block. It lands when a mainchain block carries the bid.' }),
    managed_node_status: () => ({ ok: MANAGED }),
    managed_node_install: () => ({ ok: { ...MANAGED, installed: true, path: '/data/node/bitnames' } }),
    managed_node_start: () => ({ ok: { ...MANAGED, installed: true, running: true, pid: 4321, rpc_url: 'http://127.0.0.1:6012' } }),
    managed_node_stop: () => ({ ok: { ...MANAGED, installed: true } }),
    save_network_settings: ({ update }) => ({ ok: { ...MANAGED, network: (update as { network: unknown }).network } }),
  };
  mounted = null;
});

afterEach(() => {
  if (mounted) unmountPage(mounted);
  vi.useRealTimers();
});

async function show(status: NodeStatus = NODE_ONLINE) {
  nodeStatus.status = status;
  nodeStatus.error = null;
  const target = document.createElement('div');
  document.body.append(target);
  mounted = { target, page: mount(Node, { target, props: { id: 'node', onOpenSettings: () => settingsOpened++ } }) };
  flushSync();
  await settle();
}

const root = () => mounted!.target;
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();
const rows = (label: string) =>
  [...root().querySelectorAll(`table[aria-label="${label}"] tbody tr`)].map((tr) =>
    [...tr.querySelectorAll('td')].map(squash).join(' | '),
  );

describe('Node page', () => {
  it('asks for the chain view at once and every 5 s while online, and not while offline or closed', async () => {
    await show();
    expect(shell.called('chain_inspect')).toHaveLength(1);
    await settle(5000);
    expect(shell.called('chain_inspect')).toHaveLength(2);

    nodeStatus.status = OFFLINE;
    flushSync();
    await settle(15_000);
    expect(shell.called('chain_inspect')).toHaveLength(2);

    nodeStatus.status = NODE_ONLINE;
    flushSync();
    await settle();
    expect(shell.called('chain_inspect')).toHaveLength(3);

    unmountPage(mounted!);
    mounted = null;
    await settle(15_000);
    expect(shell.called('chain_inspect')).toHaveLength(3);
  });

  it('moves the relative time every second without asking again', async () => {
    await show({ ...NODE_ONLINE, checked_at_ms: 100_000 });
    const subline = () => squash(root().querySelector('.page-head p')!);
    expect(subline()).toBe('http://127.0.0.1:6002 · checked just now');
    await settle(7000);
    expect(subline()).toBe('http://127.0.0.1:6002 · checked 7s ago');
    await settle(1000);
    expect(subline()).toBe('http://127.0.0.1:6002 · checked 8s ago');
    expect(shell.called('node_status')).toHaveLength(0);
  });

  it('shows the chains, the missing enforcer and the jobs with their chips', async () => {
    await show();
    expect(rows('Chain tips')).toEqual([
      'Bitcoin | — | —',
      "no enforcer answered at http://127.0.0.1:9. Bitcoin's height comes from an enforcer, not from your BitNames node — set one under Settings, or leave it and the row stays blank.",
      'BitNames | 12 | 0011223344…ddeeff',
    ]);
    const text = squash(root());
    expect(text).toContain('Sidechain holds 2.50 BTC');
    expect(text).toContain('BMM in this Bitcoin block none');
    expect(text).toContain('Withdrawal bundle none');
    expect(text).toContain('Waiting on a block');
    expect(text).not.toContain('nothing outstanding');
    expect(rows('Jobs')).toEqual([
      'registration | zoe | reserving the nameunconfirmed | tx-reserve…456789',
      'key rotation | bob | new keys are livemined | tx-rotate-…456789',
      'registration | ann | registered as 4 | —',
    ]);
    // Polled again once nothing waits any more.
    shell.answers.chain_inspect = () => ({ ok: { ...CHAIN, jobs: CHAIN.jobs.slice(1) } });
    await settle(5000);
    expect(squash(root().querySelector('[aria-labelledby="chains-title"] h3')!)).toBe(
      'Waiting on a block — nothing outstanding',
    );
    shell.answers.chain_inspect = () => ({ ok: CHAIN });
    await settle(5000);
    const chips = [...root().querySelectorAll('table[aria-label="Jobs"] .tag')];
    expect(chips.map((t) => [t.textContent, t.classList.contains('warn'), t.classList.contains('ok')])).toEqual([
      ['unconfirmed', true, false],
      ['mined', false, true],
    ]);
  });

  it('asks for a block, says what the node said and reloads the chain view', async () => {
    await show();
    await settle();
    button('Ask for a block').click();
    await settle();
    expect(shell.called('chain_request_bmm')).toHaveLength(1);
    expect(shell.called('chain_inspect')).toHaveLength(2);
    expect(squash(root().querySelector('.notice.ok')!)).toBe(
      'Asked for a block. It lands when a mainchain block carries the bid.',
    );

    shell.answers.chain_request_bmm = () => ({ err: { kind: 'bmm_failed', message: 'the node said no' } });
    button('Ask for a block').click();
    await settle();
    expect(root().querySelector('.notice.ok')).toBeNull();
    expect(squash(root().querySelector('.notice.bad')!)).toBe('the node said no');
  });

  it('offline: the notice with its hint and Open Settings, and no chain view', async () => {
    await show(OFFLINE);
    const notice = root().querySelector('.notice.bad')!;
    expect(squash(notice)).toContain("Vorn can't use your BitNames node.");
    expect(squash(notice)).toContain('cannot reach the BitNames node at http://127.0.0.1:6002');
    expect(squash(notice)).toContain('Make sure your BitNames node is running, then check the address in Settings.');
    button('Open Settings').click();
    expect(settingsOpened).toBe(1);
    expect(shell.called('chain_inspect')).toHaveLength(0);
    expect(root().querySelector('[aria-labelledby="chains-title"]')).toBeNull();
  });

  it('installs with the progress of the download, then starts and stops, refreshing the node status', async () => {
    await show();
    let finish!: () => void;
    shell.answers.managed_node_install = () =>
      new Promise((resolve) => {
        finish = () => resolve({ ok: { ...MANAGED, installed: true, path: '/data/node/bitnames' } });
      });
    button('Set one up for me').click();
    await settle();
    expect(button('Downloading…').disabled).toBe(true);
    expect(button('Which chain…').disabled).toBe(true);
    expect(squash(root().querySelector('.progress')!)).toBe('Downloading 0.0 MB');
    shell.emit('node-install-progress', [12_500_000, null]);
    await settle();
    expect(squash(root().querySelector('.progress')!)).toBe('Downloading 12.5 MB');
    shell.emit('node-install-progress', [2_097_152, 8_388_608]);
    await settle();
    expect(squash(root().querySelector('.progress')!)).toBe('Downloading 2.1 MB of 8.4 MB · 25%');
    expect(root().querySelector<HTMLElement>('.progress .fill')!.style.width).toBe('25%');
    finish();
    await settle();
    expect(root().querySelector('.progress')).toBeNull();
    expect(squash(root())).toContain('Installed at /data/node/bitnames');
    expect(shell.called('node_status')).toHaveLength(1);

    await settle(1000);
    button('Start it').click();
    await settle();
    expect(squash(root())).toContain('Listening on http://127.0.0.1:6012 pid 4321');
    expect(root().querySelector('.tag.ok')?.textContent).toBe('running');
    await settle(1000);
    button('Stop it').click();
    await settle();
    expect(shell.called('node_status')).toHaveLength(3);
    expect(button('Start it')).toBeDefined();
  });

  it('with no release configured: says so in place of the download buttons', async () => {
    for (const installed of [false, true]) {
      shell.answers.managed_node_status = () => ({
        ok: { ...MANAGED, sha256: null, installed, path: installed ? '/data/node/bitnames' : null },
      });
      await show();
      const card = root().querySelector('[aria-labelledby="managed-title"]')!;
      const buttons = [...card.querySelectorAll('button')].map(squash);
      expect(buttons).not.toContain('Set one up for me');
      expect(buttons).not.toContain('Download it again');
      expect(squash(card)).toContain('Checked against — no release configured');
      const notice = card.querySelector('.notice.warn');
      if (installed) {
        // A node already there still starts.
        expect(notice).toBeNull();
        expect(buttons).toContain('Start it');
      } else {
        expect(squash(notice!)).toContain('This build of Vorn has no BitNames node release configured');
        expect(squash(notice!)).toContain('"node_release" in settings.json');
      }
      expect(buttons).toContain('Which chain…');
      expect(shell.called('managed_node_install')).toHaveLength(0);
      unmountPage(mounted!);
      mounted = null;
    }
  });

  it('saves the network with the peers split at commas', async () => {
    await show();
    button('Which chain…').click();
    await settle();
    const peers = root().querySelector<HTMLInputElement>('#net-peers')!;
    expect(peers.value).toBe('1.2.3.4:4012');
    type(peers, ' 5.6.7.8:4012, ,9.9.9.9:4012 ,');
    type(root().querySelector<HTMLInputElement>('#net-network')!, 'regtest');
    button('Save').click();
    await settle();
    expect(shell.called('save_network_settings')).toEqual([
      { update: { network: { ...MANAGED.network, network: 'regtest', peers: ['5.6.7.8:4012', '9.9.9.9:4012'] } } },
    ]);
    expect(squash(root())).toContain('Saved. It takes effect the next time the node starts.');
    expect(root().querySelector('#net-peers')).toBeNull();
  });

  it('shows the log of a node that ended, as text', async () => {
    shell.answers.managed_node_status = () => ({
      ok: { ...MANAGED, installed: true, path: '/p', log: '<b>bold</b>\nsecond line', pid: 9, rpc_url: 'http://x' },
    });
    await show();
    const log = root().querySelector('details.log pre')!;
    expect(log.textContent).toBe('<b>bold</b>\nsecond line');
    expect(log.querySelector('b')).toBeNull();
  });
});
