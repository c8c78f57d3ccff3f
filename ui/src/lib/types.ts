/**
 * The shapes of command results as the front end reads them. Fields that no
 * page reads are left out; a result nobody reads is `unknown`.
 */

export type Sats = number;
export type Ms = number;
/** Registration numbers travel as JSON strings or numbers. */
export type SeqId = string | number;
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type JsonObject = { [key: string]: Json };

// ── Sealed messages and files ─────────────────────────────────────────────

export interface NameView {
  name: string;
  seq_id: SeqId;
  encryption_key: string | null;
}

export interface Identity {
  name: string | null;
  can_sign: boolean;
}

export type SignerStatusKind = 'verified' | 'key_mismatch' | 'unknown_name' | 'unclaimed';

export interface SignerStatus {
  status: SignerStatusKind;
  name?: string | null;
  onchain_key?: string | null;
  matching_names?: string[] | null;
}

export interface ContactRef {
  status: ContactStatus;
  /** Set for "keys_changed": which of the pinned keys the chain no longer shows. */
  signing_changed?: boolean;
  encryption_changed?: boolean;
  signing_key?: string | null;
  encryption_key?: string | null;
  current_signing_key?: string | null;
  current_encryption_key?: string | null;
}

export interface VerificationView {
  message: string;
  signature_valid: boolean;
  signer: SignerStatus;
  known_matches: string[];
  contact: ContactRef | null;
}

export interface DecryptedView {
  plaintext: string;
  recipient?: string | null;
  verification?: VerificationView | null;
}

export interface SignedText {
  armored: string;
  signer: string;
  verifying_key: string;
}

export interface EncryptedManyView {
  armored: string;
  recipients: string[];
  signer?: string | null;
}

export interface FileSigned {
  signer: string;
  signature_path: string;
}

export interface FileVerificationView {
  file_name?: string;
  signed_file_name: string | null;
  content_matches: boolean;
  trusted?: boolean;
  verification: VerificationView;
}

export interface FileEncrypted {
  recipient: string;
  signer?: string | null;
  output_path: string;
}

export interface FileDecryptedView {
  output_path: string;
  recipient?: string;
  /** The signature found inside the container, checked; null for an unsigned one. */
  verification?: FileVerificationView | null;
}

export interface Checksums {
  files: number;
  output_path: string;
}

export interface CheckedFile {
  file_name: string;
  outcome: string;
}

export interface ChecksumReport {
  ok: number;
  failed: number;
  checked: CheckedFile[];
}

export interface Exported {
  contacts: number;
  messages: number;
  conversations: number;
  weak_passphrase: boolean;
}

export interface Merged {
  contacts_added: number;
  contacts_kept: number;
  messages_added: number;
}

// ── Settings, vault and app lock ──────────────────────────────────────────

export interface LockStatus {
  state: 'off' | 'unlocked' | 'locked';
  after_minutes: number;
}

// ── Identity, names and contacts ──────────────────────────────────────────

export interface OwnName {
  hash: string;
  name?: string | null;
  seq_id: SeqId;
  signing_key: string | null;
  encryption_key: string | null;
  socket_addr_v4: string | null;
  paymail_fee_sats: Sats | null;
  commitment: string | null;
}

export interface NameJob {
  name: string;
  stage: string;
  reason: string | null;
}

export interface Publish {
  signing_key: boolean;
  encryption_key: boolean;
  socket_addr_v4: string | null;
}

export interface IdentityOverview {
  has_seed: boolean;
  names: OwnName[];
  registrations: (NameJob & { publish: Publish })[];
  rotations: NameJob[];
  profile_jobs: NameJob[];
}

export interface Availability {
  name: string;
  available: boolean;
}

export type ContactStatus = 'unchanged' | 'keys_changed' | string;

export interface LookupView {
  name: string;
  hash: string;
  seq_id: SeqId;
  is_mine: boolean;
  contact?: { status: ContactStatus } | null;
  encryption_key: string | null;
  paymail_fee_sats: Sats | null;
}

export interface ContactView {
  name: string;
  note: string;
  signing_key: string | null;
  encryption_key: string | null;
  current_signing_key: string | null;
  current_encryption_key: string | null;
  /** Null when the name could not be checked. */
  status: ContactRef | null;
}

export interface ContactsOverview {
  storage: 'encrypted' | 'session_only' | 'loading';
  error: string | null;
  contacts: ContactView[];
  blocked: string[];
}

export interface Watching {
  since_ms: Ms;
}

export interface DirectoryEntry {
  hash: string;
  name?: string | null;
  seq_id: SeqId;
  is_mine: boolean;
  contact?: { status: ContactStatus } | null;
  signing_key: string | null;
  encryption_key: string | null;
  paymail_fee_sats: Sats | null;
  last_change_ms: Ms | null;
}

export interface DirectoryView {
  entries: DirectoryEntry[];
  named: number;
  watching: Watching | null;
}

export interface Refreshed {
  registered: number;
  changes: number;
  total_names?: number;
  watching?: Watching | null;
}

// ── Profiles ──────────────────────────────────────────────────────────────

export type ProfileSource = { kind: 'resolver'; url: string } | { kind: 'name_server'; addr: string };

export interface ProfileAttempt {
  source: ProfileSource;
  outcome: string;
}

export type ProfileStatus =
  | { status: 'verified'; source: ProfileSource }
  | { status: 'none' }
  | { status: 'unverified'; attempts: ProfileAttempt[] };

export interface Profile {
  name: string;
  seq_id: SeqId;
  commitment: string | null;
  socket_addr: string | null;
  signing_key: string | null;
  encryption_key: string | null;
  status: ProfileStatus;
  document: JsonObject | null;
}

export interface ProfileSettings {
  resolver_url: string | null;
  allow_private: boolean;
}

export type Hosting = { kind: 'self_hosted'; addr: string };

// ── Chat service ──────────────────────────────────────────────────────────

export interface ConversationSummary {
  name: string;
  last_text: string;
  last_at_ms: Ms;
  unread: number;
  last_from_me: boolean;
}

export interface ChatOverview {
  endpoint_id: string | null;
  error: string | null;
  conversations: ConversationSummary[];
  unread: number;
}

/** A stored message; "reason" comes with an unverified one, "note" and "file" only when set. */
export interface ChatMessage {
  id: string;
  from_me: boolean;
  text: string;
  at_ms: Ms;
  trust: 'verified' | 'unverified' | string;
  reason?: string;
  note?: string;
  file?: string;
  /** The user's own name on it (sent as, or written to), where the history knows it. */
  own?: string;
  sealed: boolean;
  /** A message of mine that no way confirmed was taken: its envelope, kept to be sent again. */
  unconfirmed?: { from: string; armored: string; sent_at_ms: Ms; attachment?: string };
}

export interface Conversation {
  name: string;
  messages: ChatMessage[];
  endpoints: string[];
  hubs: string[];
  unreachable: string | null;
  /** The peer's name records a profile that no source gave. */
  profile_unread?: boolean;
  contact: ContactRef | null;
}

export interface Found {
  name: string;
  message: ChatMessage;
}

export interface Quote {
  price_sats: Sats;
  total_sats: Sats;
  to?: string;
  address?: string;
  sats?: Sats;
  fee_sats?: Sats;
}

export interface PaidMessage {
  txid: string;
  from: string | null;
  text: string;
  trust: string;
  reason: string | null;
  sats: Sats;
  /** When Vorn stored its copy; absent or null for a payment it has not stored. */
  at_ms?: Ms | null;
  unspent: boolean;
  contact: ContactRef | null;
}

export interface PaymailInbox {
  prices: [string, Sats][];
  messages: PaidMessage[];
}

export interface ChatSettings {
  hubs: string[];
  use_mailbox: boolean;
}

export interface HubInfo {
  name: string | null;
  roles: string[];
}

export interface ActivityEvent {
  kind: string;
  detail: string | null;
  name: string | null;
  hash: string | null;
  txid: string | null;
  seq_id: SeqId | null;
  sats: Sats | null;
  at_ms: Ms | null;
  /** Written only when true: the time is when Vorn noticed, not when it happened. */
  seen?: boolean;
  mine: boolean;
}

export interface ActivityFeed {
  events: ActivityEvent[];
  total_names: number;
  truncated: boolean;
  watching: Watching | null;
}

// ── Hub server ────────────────────────────────────────────────────────────

export interface OwnHubSettings {
  bind: string;
  port: number;
  public_addr: string;
  hub_name: string | null;
  mailbox: boolean;
  retention_days: number;
}

export interface OwnHub {
  running: boolean;
  url: string | null;
  data_dir: string | null;
  in_use: boolean;
  settings: OwnHubSettings;
}

// ── Channels ──────────────────────────────────────────────────────────────

export type ChannelKind = 'broadcast' | 'group' | 'community';

/** `channel_open`: the declaration, who of the user's names may post, followed or not. */
export interface ChannelView {
  name: string;
  kind: ChannelKind;
  authors: string[];
  hubs: string[];
  members: string[];
  keys?: Record<string, string>;
  epoch: number;
  moderators: string[];
  banned: string[];
  title?: string | null;
  description?: string | null;
  can_post: string[];
  followed: boolean;
}

/** A post of `channel_posts` or `channel_post`, with the reader's verdict. */
export interface ChannelRead {
  id: string;
  channel: string;
  author: string;
  at_ms: Ms;
  text: string;
  signature: string;
  trust: 'verified' | 'unverified';
  reason?: string;
}

export interface ChannelDeclaration {
  kind: ChannelKind;
  authors: string[];
  members: string[];
  hubs: string[];
  title: string | null;
  description: string | null;
}

// ── Node, wallet and chain ────────────────────────────────────────────────

export interface NodeSettings {
  url: string;
  mainchain_url: string | null;
  auth_kind: 'none' | 'basic' | 'bearer';
  username: string | null;
  timeout_secs: number;
}

export interface SettingsView {
  node: NodeSettings;
  default_url: string;
  has_secret: boolean;
  secret_storage: 'keychain' | 'session_only';
  profiles: ProfileSettings;
  chat: ChatSettings;
}

export interface SettingsUpdate {
  node: NodeSettings;
  secret: string | null;
}

export interface Balance {
  total_sats: Sats;
  available_sats: Sats;
}

/** A command error as a reply carries it inside its own object. */
export interface ErrorObject {
  kind: string;
  message: string;
  data?: Json;
}

export type Outcome<T> = { ok: T } | { err: ErrorObject };

export interface NodeStatus {
  reachable: boolean;
  /** Why the block count could not be had: for an unreachable node, why it is. */
  error: ErrorObject | null;
  endpoint: string;
  checked_at_ms: Ms;
  block_count: number | null;
  has_seed: boolean | null;
  balance: Outcome<Balance> | null;
  peers: Outcome<Peer[]> | null;
}

export interface Peer {
  address: string;
  status: string;
}

export interface NetworkSettings {
  network: string;
  magic: string;
  mainchain_grpc: string;
  peers: string[];
  rpc_port: number;
  net_port: number;
  zmq_port: number;
}

export interface ManagedNode {
  supported: boolean;
  target: string | null;
  installed: boolean;
  running: boolean;
  path: string | null;
  rpc_url: string | null;
  pid: number | null;
  version: string | null;
  sha256: string | null;
  network: NetworkSettings;
  log: string | null;
}

export interface WalletEntry {
  txid: string;
  kind: 'deposit' | 'withdrawal' | 'received' | 'sent' | 'name';
  net_sats: number;
  fee_sats: Sats;
  /** null while the transaction waits for a block. */
  confirmations: number | null;
}

export interface WalletOverview {
  balance: Balance;
  receive_address: string | null;
  withdrawal_pending: boolean;
  history: WalletEntry[];
}

export interface Payment {
  to: string;
  sats: Sats;
  fee_sats: Sats;
  total_sats: Sats;
}

export interface Deposit {
  address: string;
  deposit_address: string;
}

export interface NamedPayee {
  name: string;
  address: string;
  from_profile: boolean;
}

export interface ChainJob {
  kind: string;
  name: string;
  txid: string | null;
  /** In a block (true), known but not yet (false), or nothing to tell (null or absent). */
  confirmed?: boolean | null;
  detail: string;
  started_at_ms: Ms;
}

export interface ChainTip {
  height: number | null;
  hash: string | null;
  error: string | null;
}

export interface ChainInspect {
  mainchain: ChainTip;
  sidechain: ChainTip;
  wealth_sats: Sats | null;
  withdrawal_bundle: boolean;
  bmm_inclusions: string[];
  jobs: ChainJob[];
}
