import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bubbleTime, forwardSecret, initial, lastOwnName, preview, reachText, startRecheck } from '../../src/lib/chat';

describe('chat texts', () => {
  it.each([
    [['e1', 'e2', 'e3'], [], '3 devices'],
    [['e1'], ['http://hub'], 'reachable'],
    [[], ['http://hub'], 'not listening — mail waits at their hub'],
    [[], [], 'no chat endpoint published'],
  ])('endpoints %j with hubs %j read "%s"', (endpoints, hubs, text) => {
    expect(reachText({ endpoints, hubs })).toBe(text);
  });

  it('puts "You: " before the preview of an own last message', () => {
    expect(preview({ last_text: 'hi', last_from_me: true })).toBe('You: hi');
    expect(preview({ last_text: 'hi', last_from_me: false })).toBe('hi');
  });

  it('takes the first character in upper case for the avatar', () => {
    expect(initial('bob')).toBe('B');
    expect(initial('élan')).toBe('É');
    expect(initial('😀x')).toBe('😀');
    expect(initial('')).toBe('');
  });

  it('calls a conversation forward secret when any message was sealed', () => {
    expect(forwardSecret([{ sealed: false }, { sealed: true }])).toBe(true);
    expect(forwardSecret([{ sealed: false }])).toBe(false);
    expect(forwardSecret([])).toBe(false);
  });

  it('writes a bubble time as two-digit hour and minute', () => {
    const at = new Date(2026, 0, 2, 7, 5).getTime();
    expect(bubbleTime(at, 'en-GB')).toBe('07:05');
  });
});

describe('endpoint re-check', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('asks every period and ends at the first true answer', async () => {
    const answers = [false, false, true];
    const ask = vi.fn(() => Promise.resolve(answers.shift() ?? false));
    const done = vi.fn();
    startRecheck(ask, done, 3000, 20);
    await vi.advanceTimersByTimeAsync(2999);
    expect(ask).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(ask).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(6000);
    expect(done).toHaveBeenCalledWith(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ask).toHaveBeenCalledTimes(3);
    expect(done).toHaveBeenCalledTimes(1);
  });

  it('gives up after the last try, failures counting as tries', async () => {
    let n = 0;
    const ask = vi.fn(() => (++n % 2 === 0 ? Promise.reject(new Error('no')) : Promise.resolve(false)));
    const done = vi.fn();
    startRecheck(ask, done, 3000, 20);
    await vi.advanceTimersByTimeAsync(3000 * 19);
    expect(done).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3000);
    expect(done).toHaveBeenCalledWith(false);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ask).toHaveBeenCalledTimes(20);
  });

  it('says nothing once stopped, also of an answer on its way', async () => {
    let release!: (yes: boolean) => void;
    const ask = vi.fn(() => new Promise<boolean>((r) => (release = r)));
    const done = vi.fn();
    const stop = startRecheck(ask, done, 3000, 20);
    await vi.advanceTimersByTimeAsync(3000);
    stop();
    release(true);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(ask).toHaveBeenCalledTimes(1);
    expect(done).not.toHaveBeenCalled();
  });
});

describe('lastOwnName', () => {
  it.each([
    [[{ own: 'bob' }, { own: 'carol' }, {}], ['bob', 'carol'], 'carol'],
    [[{ own: 'carol' }, { own: 'gone' }], ['bob', 'carol'], 'carol'],
    [[{}, {}], ['bob'], null],
    [[], ['bob'], null],
    [[{ own: 'bob' }], [], null],
  ])('in %j with the names %j: %s', (messages, names, own) => {
    expect(lastOwnName(messages, names)).toBe(own);
  });
});
