import { describe, expect, it } from 'vitest';
import { btcToSats, depthText, flowOf, kindLabel, satsOf, sentText, signedCoins } from '../../src/lib/coins';

describe('btcToSats', () => {
  it.each([
    ['0.00000001', 1],
    ['1', 100_000_000],
    [' 0.001 ', 100_000],
    // Doubles miss 0.29 BTC by a hair: the rounding puts it back.
    ['0.29', 29_000_000],
    ['0.000000016', 2],
    ['0.000000004', 0],
    ['1e-3', 100_000],
    ['-0.5', -50_000_000],
    ['0', 0],
    ['', 0],
    ['   ', 0],
    ['abc', 0],
    ['1,5', 0],
    ['Infinity', 0],
  ])('%j BTC → %d sats', (text, sats) => {
    expect(btcToSats(text)).toBe(sats);
  });
});

describe('satsOf', () => {
  it.each([
    ['1000', 1000],
    [' 25 ', 25],
    ['', 0],
    ['ten', 0],
    ['NaN', 0],
    ['0', 0],
  ])('%j → %d', (text, sats) => {
    expect(satsOf(text)).toBe(sats);
  });
});

describe('history rows', () => {
  it.each([
    ['deposit', 'Deposit from Bitcoin'],
    ['withdrawal', 'Withdrawal to Bitcoin'],
    ['received', 'Received'],
    ['sent', 'Sent'],
    ['name', 'BitName'],
  ])('labels %s as %s', (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });

  it.each([
    [null, 'waiting for a block'],
    [0, 'in the latest block'],
    [1, '1 blocks deep'],
    [42, '42 blocks deep'],
  ])('depth of %j confirmations: %s', (confirmations, text) => {
    expect(depthText(confirmations)).toBe(text);
  });

  it.each([
    [150_000_000, '+1.50 BTC', 'in'],
    [-110_000, '-0.0011 BTC', 'out'],
    [0, '0.00 BTC', null],
  ])('%d sats: %s, %s', (sats, text, flow) => {
    expect(signedCoins(sats)).toBe(text);
    expect(flowOf(sats)).toBe(flow);
  });
});

describe('sentText', () => {
  it('keeps the first 12 characters of the id', () => {
    expect(sentText('Sent', 'tx0123456789abcdef')).toBe('Sent · tx0123456789…');
    expect(sentText('Started', 'abc')).toBe('Started · abc…');
  });
});
