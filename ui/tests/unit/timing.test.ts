import { afterEach, describe, expect, it, vi } from 'vitest';
import { startPoller, throttleGate } from '../../src/lib/timing';

describe('throttleGate', () => {
  it('opens for the first call and then once per period', () => {
    let now = 1_000_000;
    const gate = throttleGate(30_000, () => now);
    const opened: boolean[] = [];
    for (let second = 0; second < 29; second++) {
      opened.push(gate());
      now += 1000;
    }
    expect(opened.filter(Boolean)).toHaveLength(1);
    now += 1000; // 30 s after the first
    expect(gate()).toBe(true);
  });
});

describe('startPoller', () => {
  afterEach(() => vi.useRealTimers());

  it('ticks at once, then per period, resting while hidden', () => {
    vi.useFakeTimers();
    let visible = true;
    let ticks = 0;
    const stop = startPoller(() => ticks++, 5000, () => visible);
    expect(ticks).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(ticks).toBe(2);
    visible = false;
    vi.advanceTimersByTime(20_000);
    expect(ticks).toBe(2);
    visible = true;
    vi.advanceTimersByTime(4999);
    expect(ticks).toBe(2);
    vi.advanceTimersByTime(1);
    expect(ticks).toBe(3);
    stop();
    vi.advanceTimersByTime(10_000);
    expect(ticks).toBe(3);
  });
});
