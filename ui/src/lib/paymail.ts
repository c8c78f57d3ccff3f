/** What the My PayMail page shows of a paid message. Pure functions. */
import type { PaidMessage } from './types';

/** The letter in a sender's avatar: the first character upper-cased, "?" without a sender. */
export function avatarLetter(from: string | null | undefined): string {
  const first = [...(from ?? '')][0];
  return first === undefined ? '?' : first.toUpperCase();
}

/** Whether the sender is a saved contact whose keys changed since they were pinned. */
export function keysChanged(message: Pick<PaidMessage, 'contact'>): boolean {
  return message.contact?.status === 'keys_changed';
}
