/**
 * The command wrapper: one method per back-end command. A method takes the
 * command's arguments positionally, in the order of its argument keys, sends
 * them under those keys, and resolves with the result or rejects with a
 * VornError. Method names are the lowerCamelCase command names; the
 * notepad's commands drop their prefix (`notepad_encrypt_many` is
 * `encryptMany`). `chat_reset_session` has no method: no page resets a
 * session.
 */
import { invoke as bridgeInvoke } from './bridge';
import { normaliseError } from './errors';
import type * as T from './types';

export type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

type Opt<V> = V | null | undefined;

export function makeApi(invoke: Invoke) {
  async function call<R>(cmd: string, args: Record<string, unknown> = {}): Promise<R> {
    try {
      return (await invoke(cmd, args)) as R;
    } catch (e) {
      throw normaliseError(e);
    }
  }
  const opt = <V>(value: Opt<V>): V | null => value ?? null;

  return {
    // Sealed messages and files
    resolveName: (name: string) => call<T.NameView>('resolve_name', { name }),
    myIdentities: () => call<T.Identity[]>('my_identities'),
    labelIdentity: (name: string) => call<null>('label_identity', { name }),
    nameSuggestions: () => call<string[]>('name_suggestions'),
    sign: (signer: string, text: string) => call<T.SignedText>('notepad_sign', { signer, text }),
    verify: (text: string) => call<T.VerificationView>('notepad_verify', { text }),
    encrypt: (recipient: string, text: string, signAs?: Opt<string>) =>
      call<unknown>('notepad_encrypt', { recipient, text, signAs: opt(signAs) }),
    decrypt: (text: string) => call<T.DecryptedView>('notepad_decrypt', { text }),
    encryptMany: (recipients: string[], text: string, signAs?: Opt<string>) =>
      call<T.EncryptedManyView>('notepad_encrypt_many', { recipients, text, signAs: opt(signAs) }),
    encryptPassword: (text: string, password: string, signAs?: Opt<string>) =>
      call<string>('notepad_encrypt_password', { text, password, signAs: opt(signAs) }),
    decryptPassword: (text: string, password: string) =>
      call<T.DecryptedView>('notepad_decrypt_password', { text, password }),
    fileSign: (signer: string, path: string) => call<T.FileSigned>('file_sign', { signer, path }),
    fileVerify: (path: string, signaturePath?: Opt<string>) =>
      call<T.FileVerificationView>('file_verify', { path, signaturePath: opt(signaturePath) }),
    fileEncrypt: (recipient: string, path: string, signAs?: Opt<string>) =>
      call<T.FileEncrypted>('file_encrypt', { recipient, path, signAs: opt(signAs) }),
    fileDecrypt: (path: string, outputDir?: Opt<string>) =>
      call<T.FileDecryptedView>('file_decrypt', { path, outputDir: opt(outputDir) }),
    checksumsCreate: (paths: string[], outputPath?: Opt<string>) =>
      call<T.Checksums>('checksums_create', { paths, outputPath: opt(outputPath) }),
    checksumsVerify: (path: string) => call<T.ChecksumReport>('checksums_verify', { path }),
    vaultExport: (path: string, passphrase: string) => call<T.Exported>('vault_export', { path, passphrase }),
    vaultImport: (path: string, passphrase: string) => call<T.Merged>('vault_import', { path, passphrase }),

    // Settings, vault and app lock
    lockStatus: () => call<T.LockStatus>('lock_status'),
    lockSet: (passphrase: string) => call<T.LockStatus>('lock_set', { passphrase }),
    lockRemove: (passphrase: string) => call<T.LockStatus>('lock_remove', { passphrase }),
    lockNow: () => call<T.LockStatus>('lock_now'),
    unlock: (passphrase: string) => call<T.LockStatus>('unlock', { passphrase }),
    lockSetIdle: (afterMinutes: number) => call<T.LockStatus>('lock_set_idle', { afterMinutes }),
    lockTouch: () => call<null>('lock_touch'),

    // Identity, names and contacts
    identityOverview: () => call<T.IdentityOverview>('identity_overview'),
    walletNewPhrase: () => call<string>('wallet_new_phrase'),
    walletRestore: (phrase: string) => call<null>('wallet_restore', { phrase }),
    walletCheckBackup: (phrase: string) => call<boolean>('wallet_check_backup', { phrase }),
    nameAvailability: (name: string) => call<T.Availability>('name_availability', { name }),
    registerName: (name: string, publish: T.Publish) => call<unknown>('register_name', { name, publish }),
    rotateKeys: (name: string, signing: boolean, encryption: boolean) =>
      call<unknown>('rotate_keys', { name, signing, encryption }),
    dismissNameJob: (name: string) => call<null>('dismiss_name_job', { name }),
    lookupName: (name: string) => call<T.LookupView>('lookup_name', { name }),
    contactsOverview: () => call<T.ContactsOverview>('contacts_overview'),
    contactAdd: (name: string, note: string) => call<T.ContactView>('contact_add', { name, note }),
    contactTrustCurrentKeys: (name: string) => call<T.ContactView>('contact_trust_current_keys', { name }),
    contactSetNote: (name: string, note: string) => call<null>('contact_set_note', { name, note }),
    contactRemove: (name: string) => call<null>('contact_remove', { name }),
    contactBlock: (name: string) => call<null>('contact_block', { name }),
    contactUnblock: (name: string) => call<null>('contact_unblock', { name }),
    directory: () => call<T.DirectoryView>('directory'),
    refreshNames: () => call<T.Refreshed>('refresh_names'),
    resolveDirectoryName: (name: string) => call<string | null>('resolve_directory_name', { name }),
    nameKeyControl: (name: string) => call<string>('name_key_control', { name }),

    // Profiles
    /** With `committed`, the document as the name committed to it: its links are not followed. */
    resolveProfile: (name: string, committed?: boolean) =>
      call<T.Profile>('resolve_profile', committed ? { name, committed: true } : { name }),
    saveProfileSettings: (profiles: T.ProfileSettings) =>
      call<T.ProfileSettings>('save_profile_settings', { profiles }),
    publishProfile: (name: string, document: T.JsonObject, hosting?: Opt<T.Hosting>) =>
      call<unknown>('publish_profile', { name, document, hosting: opt(hosting) }),
    newReceiveAddress: () => call<string>('new_receive_address'),

    // Chat service
    chatOverview: () => call<T.ChatOverview>('chat_overview'),
    chatOpen: (name: string) => call<T.Conversation>('chat_open', { name }),
    chatSend: (from: string, to: string, text: string, again?: Opt<string>) =>
      call<T.ChatMessage>('chat_send', { from, to, text, again: opt(again) }),
    chatSendFile: (from: string, to: string, path: string) =>
      call<T.ChatMessage>('chat_send_file', { from, to, path }),
    chatSearch: (query: string) => call<T.Found[]>('chat_search', { query }),
    chatExport: (name: string, path: string, me?: Opt<string>) =>
      call<string>('chat_export', { name, path, me: opt(me) }),
    chatForget: (name: string) => call<null>('chat_forget', { name }),
    chatCollect: () => call<string[]>('chat_collect'),
    chatPublishEndpoint: (name: string, onlyThisDevice?: Opt<boolean>) =>
      call<unknown>('chat_publish_endpoint', { name, onlyThisDevice: onlyThisDevice ?? false }),
    chatEndpointPublished: (name: string) => call<boolean>('chat_endpoint_published', { name }),
    chatRotatePrekey: (name: string) => call<unknown>('chat_rotate_prekey', { name }),
    chatAllow: (name: string, once: boolean) => call<null>('chat_allow', { name, once }),
    chatDisallow: (name: string) => call<null>('chat_disallow', { name }),
    paymailQuote: (to: string, sats: number, feeSats: number) =>
      call<T.Quote>('paymail_quote', { to, sats, feeSats }),
    paymailSend: (from: string, to: string, text: string, sats: number, feeSats: number) =>
      call<T.ChatMessage>('paymail_send', { from, to, text, sats, feeSats }),
    paymailCollect: () => call<string[]>('paymail_collect'),
    paymailInbox: () => call<T.PaymailInbox>('paymail_inbox'),
    paymailSetPrice: (name: string, priceSats: number) => call<string>('paymail_set_price', { name, priceSats }),
    saveChatSettings: (chat: T.ChatSettings) => call<T.ChatSettings>('save_chat_settings', { chat }),
    hubInfo: (url: string) => call<T.HubInfo>('hub_info', { url }),
    activityFeed: () => call<T.ActivityFeed>('activity_feed'),

    // Hub server
    ownHubStatus: () => call<T.OwnHub>('own_hub_status'),
    ownHubStart: () => call<T.OwnHub>('own_hub_start'),
    ownHubStop: () => call<T.OwnHub>('own_hub_stop'),
    ownHubUse: (useIt: boolean) => call<T.OwnHub>('own_hub_use', { useIt }),
    saveOwnHubSettings: (hub: T.OwnHubSettings) => call<T.OwnHub>('save_own_hub_settings', { update: { hub } }),

    // Channels
    channelOpen: (name: string) => call<T.ChannelView>('channel_open', { name }),
    channelPosts: (name: string) => call<T.ChannelRead[]>('channel_posts', { name }),
    channelPost: (name: string, author: string, text: string) =>
      call<T.ChannelRead>('channel_post', { name, author, text }),
    channelDeclare: (name: string, channel: T.ChannelDeclaration) =>
      call<unknown>('channel_declare', { name, channel }),
    channelFollow: (name: string) => call<string[]>('channel_follow', { name }),
    channelUnfollow: (name: string) => call<string[]>('channel_unfollow', { name }),
    channelsFollowed: () => call<string[]>('channels_followed'),

    // Node, wallet and chain
    getSettings: () => call<T.SettingsView>('get_settings'),
    saveSettings: (update: T.SettingsUpdate) => call<T.SettingsView>('save_settings', { update }),
    testConnection: (update: T.SettingsUpdate) => call<T.NodeStatus>('test_connection', { update }),
    nodeStatus: () => call<T.NodeStatus>('node_status'),
    managedNodeStatus: () => call<T.ManagedNode>('managed_node_status'),
    managedNodeInstall: () => call<T.ManagedNode>('managed_node_install'),
    managedNodeStart: () => call<T.ManagedNode>('managed_node_start'),
    managedNodeStop: () => call<T.ManagedNode>('managed_node_stop'),
    saveNetworkSettings: (network: T.NetworkSettings) =>
      call<T.ManagedNode>('save_network_settings', { update: { network } }),
    walletOverview: () => call<T.WalletOverview>('wallet_overview'),
    walletHistory: () => call<T.WalletEntry[]>('wallet_history'),
    walletQuote: (to: string, sats: number, feeSats: number) =>
      call<T.Payment>('wallet_quote', { to, sats, feeSats }),
    walletSend: (to: string, sats: number, feeSats: number) => call<string>('wallet_send', { to, sats, feeSats }),
    walletWithdraw: (mainchainAddress: string, sats: number, feeSats: number, mainchainFeeSats: number) =>
      call<string>('wallet_withdraw', { mainchainAddress, sats, feeSats, mainchainFeeSats }),
    walletDepositAddress: () => call<T.Deposit>('wallet_deposit_address'),
    walletAddressForName: (name: string) => call<T.NamedPayee>('wallet_address_for_name', { name }),
    chainInspect: () => call<T.ChainInspect>('chain_inspect'),
    chainRequestBmm: () => call<string>('chain_request_bmm'),
    chainTransaction: (txid: string) => call<T.Json>('chain_transaction', { txid }),
  };
}

export type Api = ReturnType<typeof makeApi>;

/** The wrapper every page uses. */
export const api: Api = makeApi(bridgeInvoke);
