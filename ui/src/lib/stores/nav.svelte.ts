/** Which page is shown, and the one-shot hand-offs between pages. */
import type { PageId } from '../pages';

export type HandOff = 'pendingRecipient' | 'pendingChat' | 'pendingLookup' | 'pendingPayMail' | 'pendingSection';

/** The parts of Settings another place can send the user to. */
export type SettingsSection = 'node' | 'profiles';

export class Navigation {
  view = $state<PageId>('notepad');
  pendingRecipient = $state<string | null>(null);
  pendingChat = $state<string | null>(null);
  pendingLookup = $state<string | null>(null);
  pendingPayMail = $state<string | null>(null);
  pendingSection = $state<SettingsSection | null>(null);

  go(id: PageId): void {
    this.view = id;
  }

  /** Opens Messaging with a recipient filled in. */
  writeTo(name: string): void {
    this.pendingRecipient = name;
    this.go('notepad');
  }

  chatWith(name: string): void {
    this.pendingChat = name;
    this.go('chat');
  }

  lookUp(name: string): void {
    this.pendingLookup = name;
    this.go('lookup');
  }

  payMailTo(name: string): void {
    this.pendingLookup = name;
    this.pendingPayMail = name;
    this.go('lookup');
  }

  /** Opens Settings at one of its sections. */
  openSettings(section: SettingsSection): void {
    this.pendingSection = section;
    this.go('settings');
  }

  /** Reads a hand-off and clears it in one step. */
  take(slot: HandOff): string | null {
    const value = this[slot];
    this[slot] = null;
    return value;
  }
}

export const nav = new Navigation();
