/** The page component for each sidebar entry. */
import type { Component } from 'svelte';
import type { PageId } from '../lib/pages';
import Files from './Files.svelte';
import Messaging from './Messaging.svelte';
import Placeholder from './Placeholder.svelte';
import Settings from './Settings.svelte';

export interface PageProps {
  id: PageId;
  /** Given to Messaging and Node, which send the user to Settings. */
  onOpenSettings?: () => void;
}

export const PAGES: Record<PageId, Component<PageProps>> = {
  wallet: Placeholder,
  lookup: Placeholder,
  paymail: Placeholder,
  notepad: Messaging,
  activity: Placeholder,
  chat: Placeholder,
  channels: Placeholder,
  files: Files,
  contacts: Placeholder,
  identity: Placeholder,
  node: Placeholder,
  settings: Settings,
};
