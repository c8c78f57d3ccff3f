import { describe, expect, it } from 'vitest';
import { makeApi, type Api } from '../../src/lib/commands';
import { VornError } from '../../src/lib/errors';
import { argSpecs, COMMAND_TABLE } from '../fixtures/command-table';

const NOTEPAD: Record<string, string> = {
  notepad_sign: 'sign',
  notepad_verify: 'verify',
  notepad_encrypt: 'encrypt',
  notepad_decrypt: 'decrypt',
  notepad_encrypt_many: 'encryptMany',
  notepad_encrypt_password: 'encryptPassword',
  notepad_decrypt_password: 'decryptPassword',
};

/** Arguments sent nested in an update object rather than under their own key. */
const WRAPPED: Record<string, (value: unknown) => Record<string, unknown>> = {
  save_own_hub_settings: (value) => ({ update: { hub: value } }),
  save_network_settings: (value) => ({ update: { network: value } }),
};

const camel = (command: string) => command.replace(/_([a-z])/g, (_, c: string) => c.toUpperCase());
const methodName = (command: string) => NOTEPAD[command] ?? camel(command);

function recorder() {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const api = makeApi(async (cmd, args) => {
    calls.push({ cmd, args });
    return { echoed: cmd };
  });
  return { api, calls };
}

const wrapped = COMMAND_TABLE.filter(([command]) => command !== 'chat_reset_session');

describe('command wrapper', () => {
  it('has one method per command but chat_reset_session: 102', () => {
    expect(COMMAND_TABLE).toHaveLength(103);
    const { api } = recorder();
    expect(Object.keys(api).sort()).toEqual(wrapped.map(([c]) => methodName(c)).sort());
    expect(Object.keys(api)).toHaveLength(102);
    expect('chatResetSession' in api).toBe(false);
  });

  it.each(wrapped)('%s sends its arguments by key, in order', async (command, args) => {
    const specs = argSpecs(args);
    const { api, calls } = recorder();
    const method = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[methodName(command)]!;
    const values = specs.map((spec, i) => ({ sentinel: `${spec.key}#${i}` }));

    await expect(method(...values)).resolves.toEqual({ echoed: command });
    expect(calls).toHaveLength(1);
    expect(calls[0]!.cmd).toBe(command);
    const expected = WRAPPED[command]
      ? WRAPPED[command](values[0])
      : Object.fromEntries(specs.map((spec, i) => [spec.key, values[i]]));
    expect(calls[0]!.args).toEqual(expected);
    expect(Object.keys(calls[0]!.args)).toEqual(Object.keys(expected));
  });

  const withOptional = wrapped.filter(([, args]) => argSpecs(args).some((s) => s.optional));

  it.each(withOptional)('%s sends a left-out optional argument as its default', async (command, args) => {
    const specs = argSpecs(args);
    const required = specs.filter((s) => !s.optional);
    expect(specs.slice(0, required.length)).toEqual(required); // optional ones come last
    const { api, calls } = recorder();
    const method = (api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[methodName(command)]!;
    await method(...required.map((s) => s.key));
    for (const spec of specs.filter((s) => s.optional)) {
      const fallback = command === 'chat_publish_endpoint' ? false : null;
      expect(calls[0]!.args[spec.key]).toBe(fallback);
    }
  });

  it('sends an empty object to commands without arguments', async () => {
    const { api, calls } = recorder();
    await api.lockTouch();
    expect(calls).toEqual([{ cmd: 'lock_touch', args: {} }]);
  });

  it('rejects with a VornError', async () => {
    const reject = (raw: unknown): Api =>
      makeApi(async () => {
        throw raw;
      });
    await expect(reject({ kind: 'blocked', message: 'm' }).chatSend('a', 'b', 'c')).rejects.toMatchObject({
      name: 'VornError',
      kind: 'blocked',
      message: 'm',
    });
    const plain = await reject('invalid args `text` for command `chat_send`: missing field `text`')
      .chatSend('a', 'b', 'c')
      .catch((e: unknown) => e);
    expect(plain).toBeInstanceOf(VornError);
    expect((plain as VornError).kind).toBe('internal');
  });
});
