/** What the Contacts page says of a contact's keys. Pure functions. */
import type { ContactRef } from './types';

export interface StatusTag {
  tone: 'muted' | 'ok' | 'warn' | 'bad';
  text: string;
}

/** The tag beside a contact's name: null is a check that failed. */
export function statusTag(status: ContactRef | null): StatusTag {
  switch (status?.status) {
    case 'unchanged':
      return { tone: 'ok', text: 'Keys unchanged' };
    case 'keys_changed':
      return { tone: 'warn', text: 'Keys changed' };
    case 'gone':
      return { tone: 'bad', text: 'No longer registered' };
    default:
      return { tone: 'muted', text: "Can't check right now" };
  }
}

export function changedKeysWarning(count: number): string {
  return count === 1 ? '1 contact changed keys.' : `${count} contacts changed keys.`;
}
