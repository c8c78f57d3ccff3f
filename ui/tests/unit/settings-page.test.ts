// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Settings from '../../src/pages/Settings.svelte';
import type { SettingsView } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  mountOnline,
  NODE_ONLINE,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const VIEW: SettingsView = {
  node: { url: 'http://127.0.0.1:6002/', mainchain_url: '', auth_kind: 'basic', username: 'vorn', timeout_secs: 10 },
  default_url: 'http://127.0.0.1:6002/',
  has_secret: true,
  secret_storage: 'session_only',
  profiles: { resolver_url: null, allow_private: false },
  chat: { hubs: [], use_mailbox: true },
};

let shell: ShellDouble;
let target: HTMLElement;
let page: MountedPage['page'];

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(async () => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  shell.answers = {
    get_settings: () => ({ ok: VIEW }),
    save_settings: ({ update }) => {
      const u = update as { node: SettingsView['node']; secret: string | null };
      return { ok: { ...VIEW, node: u.node, has_secret: u.node.auth_kind !== 'none' } };
    },
    lock_status: () => ({ ok: { state: 'off', after_minutes: 0 } }),
    node_status: () => ({ ok: NODE_ONLINE }),
  };
  ({ target, page } = mountOnline(Settings, { id: 'settings' }));
  await settle();
});

afterEach(() => {
  unmountPage({ target, page });
  vi.useRealTimers();
});

const input = (id: string) => target.querySelector<HTMLInputElement>(`#${id}`)!;
const button = (text: string) => byText<HTMLButtonElement>(target, 'button', text);
const nodeForm = () => target.querySelector('form[aria-labelledby="node-title"]')!;
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();

async function save(): Promise<Record<string, unknown>> {
  nodeForm().dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  await settle();
  return shell.called('save_settings').at(-1)!.update as Record<string, unknown>;
}

describe('Settings page', () => {
  it('masks a stored secret, keeps it on save, and sends a new one only once changed', async () => {
    expect(input('node-url').value).toBe('http://127.0.0.1:6002/');
    expect(squash(nodeForm())).toContain('•••••••• kept only until Vorn quits');
    expect(squash(nodeForm())).toContain(
      'No system keychain is available, so the password will not be remembered after Vorn quits.',
    );
    expect(button('Save').disabled).toBe(true);

    type(input('node-mainchain'), 'http://127.0.0.1:50051');
    flushSync();
    expect(button('Save').disabled).toBe(false);
    expect(await save()).toEqual({
      node: { ...VIEW.node, mainchain_url: 'http://127.0.0.1:50051' },
      secret: null,
    });
    expect(squash(nodeForm())).toContain('Saved');
    expect(shell.called('node_status')).toHaveLength(1);
    expect(shell.called('lock_status')).toHaveLength(2);

    button('Change').click();
    flushSync();
    type(input('node-secret'), 'new-pass');
    expect((await save()).secret).toBe('new-pass');

    byText<HTMLLabelElement>(target, 'label', 'None').click();
    flushSync();
    expect((await save()).secret).toBeNull();
  });

  it('shows a failed save and a failed test with their hints', async () => {
    shell.answers.save_settings = () => ({ err: { kind: 'config', message: 'invalid node URL `htp`' } });
    shell.answers.test_connection = () => ({
      ok: { ...NODE_ONLINE, reachable: false, error: { kind: 'unauthorized', message: 'the node refused the credentials' } },
    });
    type(input('node-url'), 'htp');
    await save();
    expect(squash(nodeForm())).toContain('invalid node URL `htp` Fix the node address in Settings.');
    button('Test connection').click();
    await settle();
    expect(squash(nodeForm().querySelector('[aria-label="Connection"]')!)).toBe(
      'Could not connect. the node refused the credentials Check the username and password (or token) in Settings.',
    );
  });

  it('keeps "Set a lock" off while the repeat differs', () => {
    type(input('lock-passphrase'), 'correct horse');
    type(input('lock-passphrase-again'), 'correct hors');
    flushSync();
    expect(target.textContent).toContain("Those don't match.");
    expect(button('Set a lock').disabled).toBe(true);
    type(input('lock-passphrase-again'), '');
    flushSync();
    expect(target.textContent).not.toContain("Those don't match.");
    expect(button('Set a lock').disabled).toBe(false);
  });
});
