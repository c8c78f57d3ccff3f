// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Contacts from '../../src/pages/Contacts.svelte';
import { card } from '../../src/lib/stores/card.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { ContactsOverview, ContactView, LookupView, Profile } from '../../src/lib/types';
import {
  byText,
  installShellDouble,
  later,
  mountOnline,
  settle,
  type,
  unmountPage,
  type MountedPage,
  type ShellDouble,
} from './shell-double';

const SVK = 'bn-svk1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa';
const SVK_NEW = 'bn-svk1bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb';
const ENC = 'bn-enc1cccccccccccccccccccccccccccccccc';
const ENC_NEW = 'bn-enc1dddddddddddddddddddddddddddddddd';

const contact = (name: string, over: Partial<ContactView> = {}): ContactView => ({
  name,
  note: '',
  signing_key: SVK,
  encryption_key: ENC,
  current_signing_key: SVK,
  current_encryption_key: ENC,
  status: { status: 'unchanged' },
  ...over,
});

const record = (name: string): LookupView => ({
  name,
  hash: 'ab'.repeat(32),
  seq_id: '4',
  is_mine: false,
  contact: null,
  encryption_key: ENC,
  paymail_fee_sats: 1500,
});

const profile = (name: string): Profile => ({
  name,
  seq_id: '4',
  commitment: null,
  socket_addr: null,
  signing_key: SVK,
  encryption_key: ENC,
  status: { status: 'none' },
  document: null,
});

let shell: ShellDouble;
let mounted: MountedPage;
let overview: ContactsOverview;

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(() => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  overview = { storage: 'encrypted', error: null, contacts: [], blocked: [] };
  shell.answers = {
    contacts_overview: () => ({ ok: overview }),
    lookup_name: ({ name }) => ({ ok: record(String(name)) }),
    resolve_profile: ({ name }) => ({ ok: profile(String(name)) }),
    contact_add: ({ name }) => {
      overview = { ...overview, contacts: [...overview.contacts, contact(String(name))] };
      return { ok: contact(String(name)) };
    },
    contact_block: ({ name }) => {
      overview = { ...overview, blocked: [String(name)] };
      return { ok: null };
    },
    contact_unblock: () => {
      overview = { ...overview, blocked: [] };
      return { ok: null };
    },
    contact_remove: ({ name }) => {
      overview = { ...overview, contacts: overview.contacts.filter((c) => c.name !== name) };
      return { ok: null };
    },
    contact_set_note: ({ name, note }) => {
      overview = { ...overview, contacts: overview.contacts.map((c) => (c.name === name ? { ...c, note: String(note) } : c)) };
      return { ok: null };
    },
  };
});

afterEach(() => {
  unmountPage(mounted);
  card.close();
  nav.take('pendingRecipient');
  vi.useRealTimers();
});

async function show() {
  mounted = mountOnline(Contacts, { id: 'contacts' });
  await settle();
}

const root = () => mounted.target;
const squash = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const labelled = (label: string) => root().querySelector<HTMLElement>(`[aria-label="${label}"]`);
const article = (name: string) => root().querySelector<HTMLElement>(`article[aria-label="${name}"]`)!;

async function lookUp(name: string) {
  type(root().querySelector<HTMLInputElement>('#contacts-lookup')!, name);
  root().querySelector('form')!.requestSubmit();
  await settle();
}

describe('Contacts page', () => {
  it('looks a name up, shows its profile, and saves it with the note', async () => {
    await show();
    expect(squash(root())).toContain('No contacts yet. Look someone up by their BitName and save them.');
    expect(squash(root())).toContain('Encrypted on this computer');
    await lookUp('  bob ');
    expect(shell.called('lookup_name')).toEqual([{ name: 'bob' }]);
    const shown = root().querySelector('.record')!;
    expect(squash(shown)).toContain("bob hasn't published a profile.");
    expect(squash(shown)).toContain('Paymail fee: 1,500 sats');
    type(shown.querySelector<HTMLInputElement>('input.note')!, 'from <b>work</b>');
    await (button('Save contact').click(), settle());
    expect(shell.called('contact_add')).toEqual([{ name: 'bob', note: 'from <b>work</b>' }]);
    expect(squash(shown.querySelector('.tags'))).toBe('In your contacts');
    expect(squash(article('bob'))).toContain('Keys unchanged');
    button('Write a message').click();
    expect([nav.view, nav.take('pendingRecipient')]).toEqual(['notepad', 'bob']);
  });

  it('tells an unregistered name and shows no record card', async () => {
    shell.answers.lookup_name = () => ({ err: { kind: 'not_found', message: 'no record' } });
    await show();
    await lookUp('nobody');
    expect(squash(root().querySelector('.notice.bad'))).toBe('No BitName “nobody” is registered.');
    expect(root().querySelector('.record')).toBeNull();
  });

  it('drops a late profile answer for a name no longer looked up', async () => {
    const slow = later();
    shell.answers.resolve_profile = ({ name }) => (name === 'bob' ? slow.reply : { ok: profile(String(name)) });
    await show();
    await lookUp('bob');
    expect(squash(root().querySelector('.record'))).toContain("Checking bob's public profile…");
    await lookUp('carol');
    slow.release({ ok: { ...profile('bob'), document: { display_name: 'Bob' } } });
    await settle();
    expect(squash(root().querySelector('.record'))).toContain("carol hasn't published a profile.");
    expect(squash(root().querySelector('.record'))).not.toContain('Bob');
  });

  it('leaves the keychain notice once "keychain-ready" brings the contacts', async () => {
    overview = { storage: 'loading', error: null, contacts: [], blocked: [] };
    await show();
    expect(squash(root().querySelector('.notice.warn'))).toContain('Waiting for access to your system keychain');
    overview = { storage: 'encrypted', error: null, contacts: [contact('bob')], blocked: [] };
    shell.emit('keychain-ready');
    await settle();
    expect(shell.called('contacts_overview')).toHaveLength(2);
    expect(root().querySelector('.notice.warn')).toBeNull();
    expect(article('bob')).not.toBeNull();
  });

  it.each([
    ['session_only', null, 'No system keychain is available, so contacts are kept only until Vorn quits.'],
    ['encrypted', 'contacts.vault could not be read', 'contacts.vault could not be read'],
  ] as const)('with storage %s and error %j says so', async (storage, error, text) => {
    overview = { storage, error, contacts: [], blocked: [] };
    await show();
    expect(squash(root().querySelector('.notice'))).toBe(text);
  });

  it('shows each status, the changed key only, and no write button until the new keys are trusted', async () => {
    overview = {
      storage: 'encrypted',
      error: null,
      contacts: [
        contact('ann', { status: null }),
        contact('bob', {
          current_encryption_key: ENC_NEW,
          status: { status: 'keys_changed', signing_changed: false, encryption_changed: true },
        }),
        contact('cy', { status: { status: 'gone' }, current_signing_key: null, current_encryption_key: null }),
      ],
      blocked: [],
    };
    shell.answers.contact_trust_current_keys = ({ name }) => {
      overview = {
        ...overview,
        contacts: overview.contacts.map((c) => (c.name === name ? contact(String(name), { encryption_key: ENC_NEW, current_encryption_key: ENC_NEW }) : c)),
      };
      return { ok: {} };
    };
    await show();
    expect(squash(article('ann'))).toContain("Can't check right now");
    expect(squash(article('ann'))).toContain('signs with bn-svk1aaaaaa…aaaaaa');
    expect(squash(article('cy').querySelector('.tag.bad'))).toBe('No longer registered');
    expect(squash(root().querySelector('.notice.warn'))).toBe(
      "1 contact changed keys. If you didn't expect it, confirm with them through another channel before trusting the new keys.",
    );
    const bob = article('bob');
    expect(bob.classList.contains('changed')).toBe(true);
    expect([...bob.querySelectorAll('.change-label')].map(squash)).toEqual(['Encryption key']);
    expect(squash(bob.querySelector('.change'))).toBe('Encryption key bn-enc1cccccc…cccccc → bn-enc1dddddd…dddddd');
    expect(labelled('Write to bob')).toBeNull();
    expect(labelled('Write to ann')).toBeNull();

    await (byText<HTMLButtonElement>(bob, 'button', 'Trust the new keys').click(), settle());
    expect(shell.called('contact_trust_current_keys')).toEqual([{ name: 'bob' }]);
    expect(squash(article('bob'))).toContain('Keys unchanged');
    expect(labelled('Write to bob')).not.toBeNull();
    expect(root().querySelector('.notice.warn')).toBeNull();
  });

  it('edits a note, blocks and unblocks, and removes only after confirmation', async () => {
    overview = { ...overview, contacts: [contact('bob', { note: 'old note' })] };
    await show();
    labelled('Edit note for bob')!.click();
    await settle();
    const field = article('bob').querySelector<HTMLInputElement>('.note-form input')!;
    expect(field.value).toBe('old note');
    type(field, '<i>new</i> note');
    await (button('Save').click(), settle());
    expect(shell.called('contact_set_note')).toEqual([{ name: 'bob', note: '<i>new</i> note' }]);
    expect(squash(article('bob').querySelector('.contact-note'))).toBe('<i>new</i> note');
    expect(article('bob').querySelector('i')).toBeNull();

    labelled('Block bob')!.click();
    await settle();
    expect(button('Unblock').title).toBe('Start accepting messages from bob again');
    expect(squash(article('bob'))).toContain('blocked — their messages are dropped');
    await (button('Unblock').click(), settle());
    expect(labelled('Block bob')).not.toBeNull();
    expect(squash(article('bob'))).not.toContain('blocked');

    labelled('Remove bob')!.click();
    await settle();
    expect(squash(article('bob').querySelector('.side'))).toBe('Remove bob? Remove Keep');
    await (button('Keep').click(), settle());
    expect(shell.called('contact_remove')).toEqual([]);
    labelled('Remove bob')!.click();
    await settle();
    await (button('Remove').click(), settle());
    expect(shell.called('contact_remove')).toEqual([{ name: 'bob' }]);
    expect(root().querySelector('article')).toBeNull();
  });

  it('shows a failed action above the list and reads the list again', async () => {
    overview = { ...overview, contacts: [contact('bob')] };
    shell.answers.contact_block = () => ({ err: { kind: 'internal', message: 'contacts.vault is not open yet' } });
    await show();
    labelled('Block bob')!.click();
    await settle();
    expect(squash(root().querySelector('.action-error'))).toBe('contacts.vault is not open yet');
    expect(shell.called('contacts_overview')).toHaveLength(2);
  });

  it('opens the card on a double click outside the buttons', async () => {
    overview = { ...overview, contacts: [contact('bob')] };
    await show();
    labelled('Edit note for bob')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(card.name).toBeNull();
    article('bob').querySelector('.name')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    expect(card.name).toBe('bob');
  });
});
