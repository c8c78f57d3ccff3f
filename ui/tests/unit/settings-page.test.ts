// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Settings from '../../src/pages/Settings.svelte';
import type { OwnHub, SettingsView } from '../../src/lib/types';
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

const STOPPED: OwnHub = {
  running: false,
  url: null,
  data_dir: null,
  in_use: false,
  settings: { bind: '0.0.0.0', port: 7777, public_addr: '', hub_name: 'hubby', mailbox: true, retention_days: 14 },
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
    own_hub_status: () => ({ ok: STOPPED }),
    save_chat_settings: ({ chat }) => ({ ok: chat }),
    hub_info: () => ({ ok: { name: 'Hubby', roles: ['resolver', 'mailbox'] } }),
    save_profile_settings: ({ profiles }) => ({ ok: profiles }),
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
    expect(squash(nodeForm())).toContain('invalid node URL `htp` Fix the node address above.');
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

  const section = (title: string) => target.querySelector(`[aria-labelledby="${title}"]`)!;

  it('adds a hub without its trailing slash, checks it, and adds it only once', async () => {
    type(input('hub-add'), ' https://hub.example.org/ ');
    button('Add hub').click();
    await settle();
    expect(shell.called('save_chat_settings')).toEqual([{ chat: { hubs: ['https://hub.example.org'], use_mailbox: true } }]);
    expect(input('hub-add').value).toBe('');
    expect(shell.called('hub_info')).toEqual([{ url: 'https://hub.example.org' }]);
    expect(squash(section('hubs-title'))).toContain('https://hub.example.org Hubby — resolver, mailbox');

    type(input('hub-add'), 'https://hub.example.org/');
    button('Add hub').click();
    await settle();
    expect(shell.called('save_chat_settings')).toHaveLength(1);
  });

  it('keeps the typed hub and checks nothing when the save fails', async () => {
    shell.answers.save_chat_settings = () => ({ err: { kind: 'config', message: 'invalid node URL `nope`' } });
    type(input('hub-add'), 'nope');
    button('Add hub').click();
    await settle();
    expect(input('hub-add').value).toBe('nope');
    expect(shell.called('hub_info')).toHaveLength(0);
    expect(squash(section('hubs-title'))).toContain('invalid node URL `nope`');
    expect(squash(section('hubs-title'))).toContain('No hubs.');
  });

  it('sends the own hub settings with an empty BitName as null', async () => {
    shell.answers.save_own_hub_settings = ({ update }) => ({ ok: { ...STOPPED, settings: (update as { hub: unknown }).hub } });
    expect(squash(section('own-hub-title'))).toContain('It would listen on 0.0.0.0:7777');
    button('Settings…').click();
    flushSync();
    expect(input('own-hub-name').value).toBe('hubby');
    type(input('own-hub-name'), '');
    type(input('own-hub-bind'), '127.0.0.1');
    target.querySelector('form[aria-label="Hub settings"]')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(shell.called('save_own_hub_settings')).toEqual([{ update: { hub: { ...STOPPED.settings, bind: '127.0.0.1', hub_name: null } } }]);
    expect(target.querySelector('form[aria-label="Hub settings"]')).toBeNull();
    expect(squash(section('own-hub-title'))).toContain('It would listen on 127.0.0.1:7777');
  });

  it('shows the own hub in the chat hub list once it is used', async () => {
    const url = 'http://127.0.0.1:7777';
    const running = { ...STOPPED, running: true, url, data_dir: '/data/hub' };
    shell.answers.own_hub_start = () => ({ ok: running });
    shell.answers.own_hub_use = () => {
      shell.answers.get_settings = () => ({ ok: { ...VIEW, chat: { hubs: [url], use_mailbox: true } } });
      return { ok: { ...running, in_use: true } };
    };
    button('Start a hub').click();
    await settle();
    expect(squash(section('own-hub-title'))).toContain(`Listening on ${url} Holding it in /data/hub Mail kept for 14 days`);
    const use = byText<HTMLLabelElement>(target, 'label', 'Use it for my own mail and profiles').querySelector('input')!;
    use.click();
    await settle();
    expect(shell.called('own_hub_use')).toEqual([{ useIt: true }]);
    expect(use.checked).toBe(true);
    expect(squash(section('hubs-title'))).toContain(url);
  });

  it('saves the profile settings with a blank resolver as null', async () => {
    const form = section('profiles-title');
    const save = () => [...form.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Save')!;
    expect(save().disabled).toBe(true);
    type(input('profiles-resolver'), '   ');
    expect(save().disabled).toBe(true);
    input('profiles-private').click();
    flushSync();
    expect(save().disabled).toBe(false);
    form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    expect(shell.called('save_profile_settings')).toEqual([{ profiles: { resolver_url: null, allow_private: true } }]);
    expect(squash(form)).toContain('Saved');
    expect(save().disabled).toBe(true);
  });
});
