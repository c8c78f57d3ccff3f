/** The pages of the sidebar, in their two groups. */
import type { IconName } from './icons';

export type PageId =
  | 'wallet'
  | 'lookup'
  | 'paymail'
  | 'notepad'
  | 'activity'
  | 'chat'
  | 'channels'
  | 'files'
  | 'contacts'
  | 'identity'
  | 'node'
  | 'settings';

export interface PageEntry {
  id: PageId;
  label: string;
  icon: IconName;
  tooltip: string;
}

export const MAIN_PAGES: readonly PageEntry[] = [
  { id: 'wallet', label: 'Coins', icon: 'coins', tooltip: 'Send, receive, deposit and withdraw' },
  { id: 'lookup', label: 'Lookup', icon: 'search', tooltip: 'A directory of every registered name' },
  { id: 'paymail', label: 'My PayMail', icon: 'at', tooltip: 'On-chain messages sent to you, and what you charge for them' },
  { id: 'notepad', label: 'Messaging', icon: 'notepad', tooltip: 'Encrypt, sign, decrypt and verify' },
  { id: 'activity', label: 'Activity', icon: 'activity', tooltip: 'What the chain has been doing' },
];

export const MORE_PAGES: readonly PageEntry[] = [
  { id: 'chat', label: 'Chat', icon: 'chat', tooltip: 'Ongoing conversations, off-chain' },
  { id: 'channels', label: 'Channels', icon: 'broadcast', tooltip: 'Broadcasts, groups and communities' },
  { id: 'files', label: 'Files', icon: 'file', tooltip: 'Sign, encrypt and check files' },
  { id: 'contacts', label: 'Contacts', icon: 'contacts', tooltip: 'Names you saved, with the keys you pinned' },
  { id: 'identity', label: 'Your names', icon: 'id', tooltip: "Your wallet's names and keys" },
  { id: 'node', label: 'Node', icon: 'node', tooltip: 'Your BitNames node' },
  { id: 'settings', label: 'Settings', icon: 'settings', tooltip: 'Node, profiles, hubs, lock and backup' },
];

export const ALL_PAGES: readonly PageEntry[] = [...MAIN_PAGES, ...MORE_PAGES];

export function pageEntry(id: PageId): PageEntry {
  return ALL_PAGES.find((p) => p.id === id)!;
}
