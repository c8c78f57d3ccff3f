/** The page component for each sidebar entry. */
import type { Component } from 'svelte';
import type { PageId } from '../lib/pages';
import Channels from './Channels.svelte';
import Chat from './Chat.svelte';
import Coins from './Coins.svelte';
import Files from './Files.svelte';
import Messaging from './Messaging.svelte';
import Node from './Node.svelte';
import Placeholder from './Placeholder.svelte';
import Settings from './Settings.svelte';

export interface PageProps {
  id: PageId;
  /** Given to Messaging and Node, which send the user to Settings. */
  onOpenSettings?: () => void;
}

export const PAGES: Record<PageId, Component<PageProps>> = {
  wallet: Coins,
  lookup: Placeholder,
  paymail: Placeholder,
  notepad: Messaging,
  activity: Placeholder,
  chat: Chat,
  channels: Channels,
  files: Files,
  contacts: Placeholder,
  identity: Placeholder,
  node: Node,
  settings: Settings,
};
