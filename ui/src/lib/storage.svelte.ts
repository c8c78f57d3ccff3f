/**
 * Whether what Vorn keeps privately (contacts, conversations) lasts past
 * this session: without a usable system keychain it does not. Read from the
 * contacts overview, again whenever the keychain answers; a failed read
 * leaves the last answer standing.
 */
import { listen, onConnected } from './bridge';
import { api } from './commands';

export class SessionStorageNote {
  /** True only when the back end says its vault lives for this session only. */
  sessionOnly = $state(false);
  #reads = 0;

  async read(): Promise<void> {
    const mine = ++this.#reads;
    try {
      const { storage } = await api.contactsOverview();
      if (mine === this.#reads) this.sessionOnly = storage === 'session_only';
    } catch {
      // Unknown stays as it was.
    }
  }

  /** Reads now and whenever the keychain answers; gives the function that stops listening. */
  follow(): () => void {
    void this.read();
    const stops = [listen('keychain-ready', () => void this.read()), onConnected(() => void this.read())];
    return () => stops.forEach((stop) => stop());
  }
}
