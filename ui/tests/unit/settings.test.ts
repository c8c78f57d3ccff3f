import { describe, expect, it } from 'vitest';
import {
  backupFileName,
  connectionResult,
  exportedText,
  hubInfoText,
  hubToAdd,
  importedText,
  mismatch,
  nodeChanged,
  nodeFormOf,
  nodeUpdateOf,
  ownHubFormOf,
  ownHubMail,
  ownHubSettingsOf,
  profileSettingsOf,
  profilesChanged,
  sessionOnlyWarning,
  type NodeForm,
} from '../../src/lib/settings';
import type { NodeStatus, OwnHubSettings, SettingsView } from '../../src/lib/types';

const view = (over: Partial<SettingsView> = {}, node: Partial<SettingsView['node']> = {}): SettingsView => ({
  node: {
    url: 'http://127.0.0.1:6002/',
    mainchain_url: null,
    auth_kind: 'basic',
    username: 'vorn',
    timeout_secs: 10,
    ...node,
  },
  default_url: 'http://127.0.0.1:6002/',
  has_secret: true,
  secret_storage: 'keychain',
  profiles: { resolver_url: null, allow_private: false },
  chat: { hubs: [], use_mailbox: true },
  ...over,
});

const status = (over: Partial<NodeStatus> = {}): NodeStatus => ({
  reachable: true,
  error: null,
  endpoint: 'http://127.0.0.1:6002/',
  checked_at_ms: 1,
  block_count: 1234,
  has_seed: true,
  balance: { ok: { total_sats: 150_000_000, available_sats: 150_000_000 } },
  peers: null,
  ...over,
});

describe('node form', () => {
  it('fills from a view with the secret cleared, editing it only when none is stored', () => {
    expect(nodeFormOf(view())).toEqual({
      url: 'http://127.0.0.1:6002/',
      mainchainUrl: '',
      authKind: 'basic',
      username: 'vorn',
      secret: '',
      editingSecret: false,
      timeoutSecs: 10,
    });
    expect(nodeFormOf(view({ has_secret: false })).editingSecret).toBe(true);
  });

  it.each<[string, Partial<NodeForm>, Partial<SettingsView>, string | null]>([
    ['keeps a stored secret untouched', {}, {}, null],
    ['sends the new one once changing it', { editingSecret: true, secret: 'new' }, {}, 'new'],
    ['sends the typed one when none is stored', { secret: 'first' }, { has_secret: false }, 'first'],
    ['sends none for no authentication', { authKind: 'none', editingSecret: true, secret: 'x' }, {}, null],
  ])('%s', (_, over, viewOver, secret) => {
    const v = view(viewOver);
    expect(nodeUpdateOf({ ...nodeFormOf(v), ...over }, v).secret).toBe(secret);
  });

  it('trims what it sends', () => {
    const v = view();
    const form = { ...nodeFormOf(v), url: ' http://node:6002/ ', mainchainUrl: ' http://e:50051 ', username: ' me ' };
    expect(nodeUpdateOf(form, v).node).toEqual({
      url: 'http://node:6002/',
      mainchain_url: 'http://e:50051',
      auth_kind: 'basic',
      username: 'me',
      timeout_secs: 10,
    });
  });

  it('has changed only against a loaded view', () => {
    const v = view();
    const form = nodeFormOf(v);
    expect(nodeChanged(form, null)).toBe(false);
    expect(nodeChanged(form, v)).toBe(false);
    expect(nodeChanged({ ...form, mainchainUrl: 'http://e:50051' }, v)).toBe(true);
    expect(nodeChanged({ ...form, timeoutSecs: 20 }, v)).toBe(true);
    expect(nodeChanged({ ...form, secret: 'x' }, v)).toBe(true);
    expect(nodeChanged({ ...form, authKind: 'bearer' }, v)).toBe(true);
  });

  it('warns in the words of the field when no keychain keeps the secret', () => {
    expect(sessionOnlyWarning('basic')).toBe(
      'No system keychain is available, so the password will not be remembered after Vorn quits.',
    );
    expect(sessionOnlyWarning('bearer')).toContain('so the token will not');
  });
});

describe('connection result', () => {
  it('says what a reachable node told', () => {
    expect(connectionResult(status())).toEqual({
      tone: 'ok',
      title: 'Connected to http://127.0.0.1:6002/.',
      lines: [`${(1234).toLocaleString()} blocks.`, 'Wallet balance 1.50 BTC.'],
      hint: null,
    });
  });

  it('warns when part of the answer failed', () => {
    const r = connectionResult(status({ block_count: null, balance: { err: { kind: 'node', message: 'no seed' } } }));
    expect(r.tone).toBe('warn');
    expect(r.lines).toEqual(['Wallet: no seed']);
  });

  it("gives an unreachable node's reason with its kind's hint", () => {
    const r = connectionResult(
      status({ reachable: false, error: { kind: 'unauthorized', message: 'the node refused the credentials' } }),
    );
    expect(r).toEqual({
      tone: 'bad',
      title: 'Could not connect.',
      lines: ['the node refused the credentials'],
      hint: 'Check the username and password (or token) in Settings.',
    });
  });
});

describe('lock and backup words', () => {
  it('flags a repeat only once typed and different', () => {
    expect(mismatch('secret', '')).toBe(false);
    expect(mismatch('secret', 'secre')).toBe(true);
    expect(mismatch('secret', 'secret')).toBe(false);
  });

  it('names the backup after the day in UTC', () => {
    expect(backupFileName(new Date('2026-12-31T23:30:00-05:00'))).toBe('vorn-backup-2027-01-01.vorn');
  });

  it('counts what was saved and added', () => {
    expect(exportedText({ contacts: 3, messages: 40, conversations: 2, weak_passphrase: false })).toBe(
      'Saved 3 contacts and 40 messages across 2 conversations.',
    );
    expect(exportedText({ contacts: 0, messages: 0, conversations: 0, weak_passphrase: true })).toBe(
      'Saved 0 contacts and 0 messages across 0 conversations. That passphrase is short — anyone who takes the file can try to guess it.',
    );
    expect(importedText({ contacts_added: 2, contacts_kept: 0, messages_added: 9 })).toBe('Added 2 contacts and 9 messages.');
    expect(importedText({ contacts_added: 0, contacts_kept: 1, messages_added: 0 })).toBe(
      'Added 0 contacts and 0 messages. 1 contacts were already here and were left as they are — the keys you pinned on this machine are the ones you checked.',
    );
  });
});

describe('chat hubs', () => {
  const listed = ['https://hub.example.org'];
  it.each([
    ['  https://new.example.org/  ', 'https://new.example.org'],
    ['https://new.example.org//', 'https://new.example.org/'],
    ['http://127.0.0.1:7777', 'http://127.0.0.1:7777'],
    ['https://hub.example.org/', null],
    ['https://hub.example.org', null],
    ['   ', null],
    ['/', null],
  ])('adds %j as %j', (typed, added) => {
    expect(hubToAdd(typed, listed)).toBe(added);
  });

  it.each([
    [{ name: 'Hubby', roles: ['resolver', 'mailbox'] }, 'Hubby — resolver, mailbox'],
    [{ name: null, roles: ['resolver', 'directory'] }, 'resolver, directory'],
    [{ name: '', roles: ['resolver'] }, 'resolver'],
  ])('words %j as %j', (info, text) => {
    expect(hubInfoText(info)).toBe(text);
  });
});

describe('own hub', () => {
  const settings: OwnHubSettings = {
    bind: '0.0.0.0',
    port: 7777,
    public_addr: '',
    hub_name: null,
    mailbox: true,
    retention_days: 14,
  };

  it('says what it does with mail', () => {
    expect(ownHubMail(settings)).toBe('kept for 14 days');
    expect(ownHubMail({ ...settings, mailbox: false })).toBe('not held — resolver and directory only');
  });

  it('sends the form back as it was loaded, an empty BitName as null', () => {
    expect(ownHubSettingsOf(ownHubFormOf(settings))).toEqual(settings);
    const named = { ...settings, hub_name: 'hubby', public_addr: '203.0.113.7:7777' };
    expect(ownHubSettingsOf(ownHubFormOf(named))).toEqual(named);
    expect(ownHubSettingsOf({ ...ownHubFormOf(named), hubName: '' }).hub_name).toBeNull();
  });
});

describe('public profiles', () => {
  it.each([
    ['   ', { resolver_url: null, allow_private: true }],
    ['', { resolver_url: null, allow_private: true }],
    [' https://r.example.org ', { resolver_url: 'https://r.example.org', allow_private: true }],
  ])('sends the resolver %j as %j', (typed, sent) => {
    expect(profileSettingsOf(typed, true)).toEqual(sent);
  });

  const loaded = { resolver_url: 'https://r.example.org', allow_private: false };
  it.each([
    ['https://r.example.org', false, loaded, false],
    ['  https://r.example.org ', false, loaded, false],
    ['https://r.example.org', true, loaded, true],
    ['https://other.example.org', false, loaded, true],
    ['  ', false, { resolver_url: null, allow_private: false }, false],
    ['x', false, null, false],
  ])('%j with the switch %j against %j changed: %j', (typed, allow, from, changed) => {
    expect(profilesChanged(typed, allow, from)).toBe(changed);
  });
});
