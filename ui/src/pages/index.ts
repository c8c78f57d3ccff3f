/** The page component for each sidebar entry. */
import type { Component } from 'svelte';
import type { PageId } from '../lib/pages';
import Activity from './Activity.svelte';
import Channels from './Channels.svelte';
import Chat from './Chat.svelte';
import Coins from './Coins.svelte';
import Contacts from './Contacts.svelte';
import Files from './Files.svelte';
import Identity from './Identity.svelte';
import Lookup from './Lookup.svelte';
import Messaging from './Messaging.svelte';
import Node from './Node.svelte';
import PayMail from './PayMail.svelte';
import Settings from './Settings.svelte';

export interface PageProps {
  id: PageId;
  /** Given to Messaging and Node, which send the user to Settings. */
  onOpenSettings?: () => void;
}

export const PAGES: Record<PageId, Component<PageProps>> = {
  wallet: Coins,
  lookup: Lookup,
  paymail: PayMail,
  notepad: Messaging,
  activity: Activity,
  chat: Chat,
  channels: Channels,
  files: Files,
  contacts: Contacts,
  identity: Identity,
  node: Node,
  settings: Settings,
};
