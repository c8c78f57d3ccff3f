import { describe, expect, it } from 'vitest';
import { hintFor, nodeSettingsHintFor, normaliseError, priceHintFor, VornError } from '../../src/lib/errors';

describe('normaliseError', () => {
  it('passes a VornError unchanged', () => {
    const e = new VornError('blocked', 'm');
    expect(normaliseError(e)).toBe(e);
  });

  it('keeps a command error object', () => {
    const e = normaliseError({ kind: 'blocked', message: 'm' });
    expect(e).toBeInstanceOf(VornError);
    expect(e.name).toBe('VornError');
    expect([e.kind, e.message]).toEqual(['blocked', 'm']);
    expect(e.data).toEqual({});
    expect(e.hint).toBe('Unblock them in Contacts first.');
  });

  it('turns a bare string into an internal error', () => {
    const e = normaliseError('Command lock not found');
    expect([e.kind, e.message]).toEqual(['internal', 'Command lock not found']);
  });

  it('turns a thrown error into an internal error with its message', () => {
    const e = normaliseError(new TypeError('Failed to fetch'));
    expect([e.kind, e.message]).toEqual(['internal', 'Failed to fetch']);
  });

  it.each([
    [{ kind: 5, message: 'm' }, '[object Object]'],
    [{ kind: 'x' }, '[object Object]'],
    [null, 'null'],
    [undefined, 'undefined'],
    [42, '42'],
  ])('refuses a malformed rejection %j', (raw, message) => {
    const e = normaliseError(raw);
    expect([e.kind, e.message]).toEqual(['internal', message]);
  });

  it('reads the price a recipient asks', () => {
    expect(normaliseError({ kind: 'payment_required', message: 'm', data: { price_sats: 500 } }).priceSats).toBe(500);
    expect(normaliseError({ kind: 'payment_required', message: 'm', data: { price_sats: '500' } }).priceSats).toBeNull();
    expect(normaliseError({ kind: 'payment_required', message: 'm', data: null }).priceSats).toBeNull();
  });

  it('tells connectivity failures', () => {
    for (const kind of ['unreachable', 'unauthorized', 'config'])
      expect(new VornError(kind, '').isConnectivity).toBe(true);
    expect(new VornError('rpc', '').isConnectivity).toBe(false);
  });
});

describe('hintFor', () => {
  it.each([
    ['unreachable', 'Make sure your BitNames node is running, then check the address in Settings.'],
    ['unauthorized', 'Check the username and password (or token) in Settings.'],
    ['config', 'Fix the node address in Settings.'],
    ['unsupported', 'Your BitNames node is too old or too new for this feature.'],
    ['chat_undelivered', "They may be offline. The message wasn't sent; try again later."],
    ['wrong_passphrase', "Check the passphrase. If it's right, the file may have been altered or truncated."],
    ['wrong_password', "Check the password with whoever sent it. If it's right, the message has been altered."],
    ['payment_required', 'Send it as a paid message, or ask them to invite you.'],
    ['not_enough_funds', 'Add coins on the Coins page, or send less.'],
    ['blocked', 'Unblock them in Contacts first.'],
    [
      'wallet_not_set_up',
      'Set up your wallet under \u201cYour names\u201d: create a new one or restore it from your recovery phrase.',
    ],
  ])('%s', (kind, hint) => {
    expect(hintFor(kind)).toBe(hint);
  });

  it('has none for other kinds', () => {
    for (const kind of ['internal', 'not_found', 'rpc', 'toString', '__proto__']) expect(hintFor(kind)).toBeNull();
  });

  it('speaks of a price that is not the sender’s to lower, and of the address above in the node’s settings', () => {
    expect(priceHintFor('not_enough_funds')).toBe('Add coins on the Coins page: the price is theirs to set.');
    expect(nodeSettingsHintFor('config')).toBe('Fix the node address above.');
    for (const kind of ['unreachable', 'payment_required', 'internal']) {
      expect(priceHintFor(kind)).toBe(hintFor(kind));
      expect(nodeSettingsHintFor(kind)).toBe(hintFor(kind));
    }
  });
});
