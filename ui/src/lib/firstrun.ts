/** The getting-started checklist: which steps are done. */
import type { PageId } from './pages';
import type { SettingsSection } from './stores/nav.svelte';

export const FIRST_RUN_DISMISSED_KEY = 'vorn.firstrun.dismissed';

export interface FirstRunFacts {
  online: boolean;
  hasSeed: boolean;
  ownNames: number;
  hubs: number;
}

export interface FirstRunStep {
  done: boolean;
  title: string;
  detail: string;
  target: PageId;
  /** The part of the target page the action leads to. */
  section?: SettingsSection;
  action: string;
}

export function firstRunSteps(f: FirstRunFacts): FirstRunStep[] {
  return [
    {
      done: f.online,
      title: 'Connect to a BitNames node',
      detail: 'Vorn asks your node for every key it checks. It defaults to 127.0.0.1:6002.',
      target: 'settings',
      section: 'node',
      action: 'Open Settings',
    },
    {
      done: f.hasSeed,
      title: 'Set up a wallet',
      detail: 'Twelve words to write down. They are the only way back to your names.',
      target: 'identity',
      action: 'Open Your names',
    },
    {
      done: f.ownNames > 0,
      title: 'Register a BitName',
      detail: 'Your name is your identity: people encrypt to it, and your signatures prove it.',
      target: 'identity',
      action: 'Register',
    },
    {
      done: f.hubs > 0,
      title: 'Add a hub (optional)',
      detail: 'A hub holds messages for you while Vorn is closed. Without one, both sides must be online.',
      target: 'settings',
      action: 'Open Settings',
    },
  ];
}

export function readDismissed(storage: Pick<Storage, 'getItem'> | undefined): boolean {
  try {
    return storage?.getItem(FIRST_RUN_DISMISSED_KEY) === '1';
  } catch {
    return false;
  }
}

export function writeDismissed(storage: Pick<Storage, 'setItem'> | undefined): void {
  try {
    storage?.setItem(FIRST_RUN_DISMISSED_KEY, '1');
  } catch {
    // Storage may be full or switched off; the checklist then comes back next time.
  }
}
