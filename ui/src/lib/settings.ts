/**
 * The Settings page's rules, apart from the page: what the node form sends,
 * when it has changed, what a connection test says, the hub list and the
 * own hub's form, the profile settings sent, and the words of the lock and
 * backup sections. Pure functions.
 */
import { formatCoins } from './format';
import { nodeSettingsHintFor } from './errors';
import type {
  Exported,
  HubInfo,
  Merged,
  NodeSettings,
  NodeStatus,
  OwnHubSettings,
  ProfileSettings,
  SettingsUpdate,
  SettingsView,
} from './types';
import type { Tone } from './verdict';

export type AuthKind = NodeSettings['auth_kind'];

/** What the node form holds while the user edits it. */
export interface NodeForm {
  url: string;
  mainchainUrl: string;
  authKind: AuthKind;
  username: string;
  secret: string;
  /** The secret field is open for typing (always so when none is stored). */
  editingSecret: boolean;
  timeoutSecs: number;
}

export const EMPTY_NODE_FORM: NodeForm = {
  url: '',
  mainchainUrl: '',
  authKind: 'none',
  username: '',
  secret: '',
  editingSecret: true,
  timeoutSecs: 10,
};

/** The form as a loaded view fills it: the secret text cleared, editing only when none is stored. */
export function nodeFormOf(view: SettingsView): NodeForm {
  return {
    url: view.node.url,
    mainchainUrl: view.node.mainchain_url ?? '',
    authKind: view.node.auth_kind,
    username: view.node.username ?? '',
    secret: '',
    editingSecret: !view.has_secret,
    timeoutSecs: view.node.timeout_secs,
  };
}

/**
 * What a test and a save send. The secret is null for no authentication and
 * to keep the stored one; the typed text while editing it or when none is
 * stored.
 */
export function nodeUpdateOf(form: NodeForm, view: SettingsView | null): SettingsUpdate {
  const typed = form.editingSecret || !view?.has_secret;
  return {
    node: {
      url: form.url.trim(),
      mainchain_url: form.mainchainUrl.trim(),
      auth_kind: form.authKind,
      username: form.username.trim(),
      timeout_secs: form.timeoutSecs,
    },
    secret: form.authKind === 'none' || !typed ? null : form.secret,
  };
}

/** True once a view is loaded and the form differs from it, or a secret is typed. */
export function nodeChanged(form: NodeForm, view: SettingsView | null): boolean {
  if (!view) return false;
  const loaded = nodeFormOf(view);
  return (
    form.url !== loaded.url ||
    form.mainchainUrl !== loaded.mainchainUrl ||
    form.authKind !== loaded.authKind ||
    form.username !== loaded.username ||
    form.timeoutSecs !== loaded.timeoutSecs ||
    form.secret !== ''
  );
}

/** The secret field's label for a kind. */
export const secretLabel = (kind: AuthKind): string => (kind === 'bearer' ? 'Token' : 'Password');

/** Where a stored secret is kept, in words. */
export const storedWhere = (storage: SettingsView['secret_storage']): string =>
  storage === 'keychain' ? 'saved in your system keychain' : 'kept only until Vorn quits';

/** The warning shown while no keychain can hold the secret. */
export function sessionOnlyWarning(kind: AuthKind): string {
  return `No system keychain is available, so the ${secretLabel(kind).toLowerCase()} will not be remembered after Vorn quits.`;
}

/** A connection test's answer in words. */
export interface ConnectionResult {
  tone: Tone;
  title: string;
  lines: string[];
  hint: string | null;
}

export function connectionResult(status: NodeStatus): ConnectionResult {
  if (!status.reachable) {
    const error = status.error;
    return {
      tone: 'bad',
      title: 'Could not connect.',
      lines: error ? [error.message] : [],
      hint: error ? nodeSettingsHintFor(error.kind) : null,
    };
  }
  const lines: string[] = [];
  if (typeof status.block_count === 'number') lines.push(`${status.block_count.toLocaleString()} blocks.`);
  const balance = status.balance;
  if (balance && 'ok' in balance) lines.push(`Wallet balance ${formatCoins(balance.ok.total_sats)}.`);
  if (status.error) lines.push(status.error.message);
  if (balance && 'err' in balance) lines.push(`Wallet: ${balance.err.message}`);
  const warn = status.error !== null || (balance !== null && 'err' in balance);
  return { tone: warn ? 'warn' : 'ok', title: `Connected to ${status.endpoint}.`, lines, hint: null };
}

/** True while a repeat is typed and differs: "Those don't match." shows. */
export const mismatch = (passphrase: string, repeat: string): boolean => repeat !== '' && repeat !== passphrase;

/** The backup's suggested file name, with the day in UTC. */
export function backupFileName(now: Date): string {
  return `vorn-backup-${now.toISOString().slice(0, 10)}.vorn`;
}

export function exportedText(e: Exported): string {
  const weak = e.weak_passphrase ? 'That passphrase is short — anyone who takes the file can try to guess it.' : '';
  return `Saved ${e.contacts} contacts and ${e.messages} messages across ${e.conversations} conversations. ${weak}`.trim();
}

export function importedText(m: Merged): string {
  const kept =
    m.contacts_kept > 0
      ? `${m.contacts_kept} contacts were already here and were left as they are — the keys you pinned on this machine are the ones you checked.`
      : '';
  return `Added ${m.contacts_added} contacts and ${m.messages_added} messages. ${kept}`.trim();
}

/** The choices of "Lock after", in minutes. */
export const IDLE_CHOICES: readonly { minutes: number; label: string }[] = [
  { minutes: 0, label: 'Never — only when I ask' },
  { minutes: 5, label: '5 minutes of nothing' },
  { minutes: 15, label: '15 minutes' },
  { minutes: 60, label: 'An hour' },
];

/**
 * The hub a typed address adds: trimmed, one trailing "/" removed; null when
 * that leaves nothing or the hub is listed already.
 */
export function hubToAdd(text: string, hubs: readonly string[]): string | null {
  const trimmed = text.trim();
  const hub = trimmed.endsWith('/') ? trimmed.slice(0, -1) : trimmed;
  return hub === '' || hubs.includes(hub) ? null : hub;
}

/** A checked hub in words: its name and roles, or only the roles. */
export function hubInfoText(info: HubInfo): string {
  const roles = info.roles.join(', ');
  return info.name ? `${info.name} — ${roles}` : roles;
}

/** What the running own hub does with mail. */
export const ownHubMail = (settings: OwnHubSettings): string =>
  settings.mailbox ? `kept for ${settings.retention_days} days` : 'not held — resolver and directory only';

/** The own hub's settings form; the BitName is text here, null only when sent. */
export interface OwnHubForm {
  bind: string;
  port: number;
  publicAddr: string;
  hubName: string;
  mailbox: boolean;
  retentionDays: number;
}

export function ownHubFormOf(settings: OwnHubSettings): OwnHubForm {
  return {
    bind: settings.bind,
    port: settings.port,
    publicAddr: settings.public_addr,
    hubName: settings.hub_name ?? '',
    mailbox: settings.mailbox,
    retentionDays: settings.retention_days,
  };
}

/** The settings a save sends: an empty BitName as null. */
export function ownHubSettingsOf(form: OwnHubForm): OwnHubSettings {
  return {
    bind: form.bind,
    port: form.port,
    public_addr: form.publicAddr,
    hub_name: form.hubName === '' ? null : form.hubName,
    mailbox: form.mailbox,
    retention_days: form.retentionDays,
  };
}

/** The profile settings a save sends: the resolver trimmed, null when blank. */
export function profileSettingsOf(resolver: string, allowPrivate: boolean): ProfileSettings {
  const trimmed = resolver.trim();
  return { resolver_url: trimmed === '' ? null : trimmed, allow_private: allowPrivate };
}

/** True when the typed resolver (trimmed) or the switch differs from the loaded settings. */
export function profilesChanged(resolver: string, allowPrivate: boolean, loaded: ProfileSettings | null): boolean {
  if (!loaded) return false;
  return resolver.trim() !== (loaded.resolver_url ?? '') || allowPrivate !== loaded.allow_private;
}
