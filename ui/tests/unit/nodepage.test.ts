import { describe, expect, it } from 'vitest';
import { VornError } from '../../src/lib/errors';
import {
  anyUnconfirmed,
  bmmText,
  jobChip,
  megabytes,
  pageError,
  percentOf,
  progressText,
  shortBlockHash,
  splitPeers,
} from '../../src/lib/nodepage';
import type { NodeStatus } from '../../src/lib/types';

describe('download progress', () => {
  it.each([
    [12_500_000, null, 'Downloading 12.5 MB'],
    [0, null, 'Downloading 0.0 MB'],
    [3_145_728, 12_582_912, 'Downloading 3.1 MB of 12.6 MB · 25%'],
    [12_582_912, 12_582_912, 'Downloading 12.6 MB of 12.6 MB · 100%'],
    [1_049_000, 3_000_000, 'Downloading 1.0 MB of 3.0 MB · 35%'],
    // A total of 0 is known, but gives no share.
    [0, 0, 'Downloading 0.0 MB of 0.0 MB'],
  ])('%d of %j bytes: %s', (received, total, text) => {
    expect(progressText(received, total)).toBe(text);
  });

  it('rounds the share and has none without a total above 0', () => {
    expect(percentOf(1, 3)).toBe(33);
    expect(percentOf(2, 3)).toBe(67);
    expect(percentOf(5, null)).toBeNull();
    expect(percentOf(5, 0)).toBeNull();
    expect(megabytes(49_999)).toBe('0.0 MB');
    expect(megabytes(50_000)).toBe('0.1 MB');
  });
});

describe('splitPeers', () => {
  it.each([
    ['1.2.3.4:4012, , 5.6.7.8:4012', ['1.2.3.4:4012', '5.6.7.8:4012']],
    ['  a:1 ,b:2,,', ['a:1', 'b:2']],
    ['', []],
    [' , ,', []],
    ['one', ['one']],
  ])('%j → %j', (text, peers) => {
    expect(splitPeers(text)).toEqual(peers);
  });
});

describe('shortBlockHash', () => {
  it('keeps the first 10 and the last 6 characters', () => {
    const hash = '0123456789abcdef0123456789abcdef';
    expect(shortBlockHash(hash)).toBe('0123456789…abcdef');
    expect(shortBlockHash(null)).toBe('—');
    expect(shortBlockHash(undefined)).toBe('—');
    expect(shortBlockHash('')).toBe('—');
    expect(shortBlockHash('short')).toBe('short');
  });
});

describe('jobs', () => {
  it('chips a job by whether its transaction is mined', () => {
    expect(jobChip({ confirmed: false })).toEqual({ tone: 'warn', text: 'unconfirmed' });
    expect(jobChip({ confirmed: true })).toEqual({ tone: 'ok', text: 'mined' });
    expect(jobChip({ confirmed: null })).toBeNull();
    expect(jobChip({})).toBeNull();
  });

  it('says whether any job still waits', () => {
    expect(anyUnconfirmed([{ confirmed: true }, {}, { confirmed: null }])).toBe(false);
    expect(anyUnconfirmed([{ confirmed: true }, { confirmed: false }])).toBe(true);
    expect(anyUnconfirmed([])).toBe(false);
  });

  it('counts the BMM inclusions', () => {
    expect(bmmText(null)).toBe('—');
    expect(bmmText([])).toBe('none');
    expect(bmmText(['a', 'b'])).toBe('2');
  });
});

describe('pageError', () => {
  const status = (over: Partial<NodeStatus>): NodeStatus => ({
    reachable: true,
    error: null,
    endpoint: 'http://127.0.0.1:6002',
    checked_at_ms: 1,
    block_count: 3,
    has_seed: true,
    balance: null,
    peers: null,
    ...over,
  });

  it('is the store error first, then the reason an unreachable node gave', () => {
    const stored = new VornError('config', 'bad url');
    expect(pageError(stored, status({ reachable: false }))).toBe(stored);
    const down = pageError(null, status({ reachable: false, error: { kind: 'unreachable', message: 'no answer' } }));
    expect(down).toBeInstanceOf(VornError);
    expect([down?.kind, down?.message, down?.hint]).toEqual([
      'unreachable',
      'no answer',
      'Make sure your BitNames node is running, then check the address in Settings.',
    ]);
  });

  it('is nothing for a node that answers, even with errors, or before the first status', () => {
    expect(pageError(null, status({ error: { kind: 'rpc', message: 'no count' } }))).toBeNull();
    expect(pageError(null, null)).toBeNull();
    expect(pageError(null, status({ reachable: false }))).toBeNull();
  });
});
