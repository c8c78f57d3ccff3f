// @vitest-environment jsdom
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import NameCard from '../../src/components/NameCard.svelte';
import { card } from '../../src/lib/stores/card.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { LookupView, Profile } from '../../src/lib/types';

type Reply = { ok: unknown } | { err: unknown };
let replies: Record<string, (args: Record<string, unknown>) => Reply>;
let sent: { cmd: string; args: Record<string, unknown> }[];

beforeAll(() => {
  // The desktop shell's message handler, answered from `replies`.
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      vorn: {
        postMessage: async (message: string) => {
          const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          sent.push({ cmd, args });
          const reply = replies[cmd]?.(args) ?? { err: `Command ${cmd} not found` };
          return JSON.stringify(reply);
        },
      },
    },
  };
});

const profile = (name: string, over: Partial<Profile> = {}): Profile => ({
  name,
  seq_id: '3',
  commitment: 'c0ffee'.repeat(10),
  socket_addr: null,
  signing_key: 'bn-svk1qqqqqqqqqqqqqqqqqqqqqqqqqq',
  encryption_key: 'bn-enc1pppppppppppppppppppppppppp',
  status: { status: 'verified', source: { kind: 'resolver', url: 'https://resolver.example' } },
  document: { display_name: `${name[0]!.toUpperCase()}${name.slice(1)}` },
  ...over,
});

const record = (name: string, over: Partial<LookupView> = {}): LookupView => ({
  name,
  hash: 'ab'.repeat(32),
  seq_id: '3',
  is_mine: false,
  contact: null,
  encryption_key: 'bn-enc1pppppppppppppppppppppppppp',
  paymail_fee_sats: null,
  ...over,
});

let target: HTMLElement;
let component: ReturnType<typeof mount>;

beforeEach(() => {
  sent = [];
  replies = {
    resolve_profile: ({ name }) => ({ ok: profile(String(name)) }),
    lookup_name: ({ name }) => ({ ok: record(String(name)) }),
    contact_add: () => ({ ok: { name: 'x' } }),
  };
  target = document.createElement('div');
  document.body.append(target);
  component = mount(NameCard, { target });
});

afterEach(() => {
  unmount(component);
  target.remove();
  card.close();
  nav.go('notepad');
  nav.take('pendingRecipient');
  nav.take('pendingLookup');
  nav.take('pendingPayMail');
});

/** Lets the pending command replies arrive and the DOM follow. */
async function settle() {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
  flushSync();
}

const button = (text: string) =>
  [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) ?? null;
const dialog = () => target.querySelector('[role="dialog"]');

describe('name card', () => {
  it('looks the name up, then shows the profile and what can be done', async () => {
    card.open(' alice ');
    flushSync();
    expect(dialog()?.getAttribute('aria-label')).toBe("alice's card");
    expect(target.textContent).toContain('Looking up alice on the chain…');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close');
    await settle();
    expect(sent.map((s) => s.cmd).sort()).toEqual(['lookup_name', 'resolve_profile']);
    expect(target.querySelector('h2')?.textContent).toBe('Alice');
    expect(target.textContent).toContain('alice · registration #3');
    expect(target.textContent).toContain('Verified against the BitNames chain');
    expect(target.textContent).toContain('Commitment c0ffeec0ffee… · via resolver https://resolver.example');
    expect(button('Save contact')).not.toBeNull();
    expect(button('PayMail')?.title).toBe('An on-chain introduction, paid for');

    button('Write a message')!.click();
    flushSync();
    expect(card.name).toBeNull();
    expect([nav.view, nav.pendingRecipient]).toEqual(['notepad', 'alice']);
  });

  it('tells an unregistered name and offers nothing', async () => {
    replies.resolve_profile = () => ({ err: { kind: 'not_found', message: 'no such name' } });
    replies.lookup_name = () => ({ err: { kind: 'not_found', message: 'no such name' } });
    card.open('zed');
    await settle();
    expect(target.querySelector('[role="alert"]')?.textContent).toContain('No BitName \u201czed\u201d is registered.');
    expect(button('PayMail')).toBeNull();
  });

  it('offers PayMail without a lookup record, and hands the name to Lookup', async () => {
    replies.lookup_name = () => ({ err: { kind: 'rpc', message: 'node hiccup' } });
    card.open('bob');
    await settle();
    expect(button('Save contact')).toBeNull();
    button('PayMail')!.click();
    flushSync();
    expect([nav.view, nav.pendingLookup, nav.pendingPayMail, card.name]).toEqual(['lookup', 'bob', 'bob', null]);
  });

  it('saves a contact and then says so', async () => {
    card.open('carol');
    await settle();
    button('Save contact')!.click();
    await settle();
    expect(sent.find((s) => s.cmd === 'contact_add')?.args).toEqual({ name: 'carol', note: '' });
    expect(target.textContent).toContain('In your contacts');
    expect(button('Save contact')).toBeNull();
  });

  it('shows a failed save in the card', async () => {
    replies.contact_add = () => ({ err: { kind: 'internal', message: 'Vorn is still waiting for access to your keychain; try again in a moment.' } });
    card.open('carol');
    await settle();
    button('Save contact')!.click();
    await settle();
    expect(target.querySelector('[role="alert"]')?.textContent).toContain('still waiting for access to your keychain');
  });

  it('offers nothing to send to the user\u2019s own name', async () => {
    replies.lookup_name = ({ name }) => ({ ok: record(String(name), { is_mine: true }) });
    card.open('me');
    await settle();
    expect(target.textContent).toContain('Your name');
    expect([button('Save contact'), button('PayMail'), button('Write a message')]).toEqual([null, null, null]);
  });

  it('follows a name in a profile and comes back', async () => {
    replies.resolve_profile = ({ name }) =>
      name === 'alice'
        ? { ok: profile('alice', { document: { friend: { $bitname: 'bob' } } }) }
        : { ok: profile(String(name)) };
    card.open('alice');
    await settle();
    button('bob')!.click();
    await settle();
    expect(card.name).toBe('bob');
    expect(target.querySelector('h2')?.textContent).toBe('Bob');
    button('Back')!.click();
    await settle();
    expect(card.name).toBe('alice');
    expect(button('Back')).toBeNull();
  });

  it('drops an answer that comes after the card moved on', async () => {
    let releaseSlow!: () => void;
    const slow = new Promise<void>((r) => (releaseSlow = r));
    const handler = (window as unknown as { webkit: { messageHandlers: { vorn: { postMessage: (m: string) => Promise<string> } } } })
      .webkit.messageHandlers.vorn;
    const original = handler.postMessage;
    handler.postMessage = async (m) => {
      if (JSON.parse(m).args.name === 'slow') await slow;
      return original(m);
    };
    try {
      card.open('slow');
      flushSync();
      card.open('fast');
      await settle();
      expect(target.querySelector('h2')?.textContent).toBe('Fast');
      releaseSlow();
      await settle();
      expect(target.querySelector('h2')?.textContent).toBe('Fast');
    } finally {
      handler.postMessage = original;
    }
  });

  it('closes on Escape and on a click beside it', async () => {
    card.open('alice');
    await settle();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    flushSync();
    expect(dialog()).toBeNull();
    card.open('alice');
    await settle();
    (dialog() as HTMLElement).click();
    flushSync();
    expect(dialog()).not.toBeNull();
    (target.querySelector('.backdrop') as HTMLElement).click();
    flushSync();
    expect(dialog()).toBeNull();
  });
});

describe('name card from the keyboard', () => {
  const tab = (shiftKey = false) => {
    const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, cancelable: true });
    window.dispatchEvent(event);
    flushSync();
    return event.defaultPrevented;
  };

  it('keeps Tab inside the card and gives the focus back when it closes', async () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    try {
      opener.focus();
      card.open('alice');
      await settle();
      const inside = [...dialog()!.querySelectorAll<HTMLElement>('button')];
      const [first, last] = [inside[0]!, inside[inside.length - 1]!];
      expect(document.activeElement).toBe(first);
      expect(first.getAttribute('aria-label')).toBe('Close');

      // From the last control Tab goes round to the first, and Shift+Tab back.
      last.focus();
      expect(tab()).toBe(true);
      expect(document.activeElement).toBe(first);
      expect(tab(true)).toBe(true);
      expect(document.activeElement).toBe(last);
      // In between the browser moves on by itself; from outside Tab comes in.
      first.focus();
      expect(tab()).toBe(false);
      opener.focus();
      expect(tab()).toBe(true);
      expect(document.activeElement).toBe(first);

      // Moving on to another name keeps where the focus goes back to.
      card.open('bob');
      await settle();
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      flushSync();
      expect(dialog()).toBeNull();
      expect(document.activeElement).toBe(opener);
    } finally {
      opener.remove();
    }
  });
});

describe('profile card', () => {
  it('shows someone else\u2019s markup as text', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    replies.resolve_profile = () => ({
      ok: profile('eve', { document: { display_name: evil, bio: evil, note: evil, links: { [evil]: evil } } }),
    });
    card.open('eve');
    await settle();
    expect(target.querySelector('img')).toBeNull();
    expect(target.querySelector('h2')?.textContent).toBe(evil);
    expect(target.textContent?.split(evil).length).toBeGreaterThan(4);
  });

  it('lays out a document: bio, site, links, pay and the rest', async () => {
    replies.resolve_profile = () => ({
      ok: profile('dana', {
        document: {
          display_name: 'Dana',
          bio: 'Builds things.',
          site: 'https://dana.example/',
          links: { code: 'https://git.example/dana', chat: 'dana#1234' },
          pay: { bitcoin: 'bc1qdana', zcash: 'zs1dana', bad: 5 },
          mirror: 'ftp://files.example/',
          broken: { $error: 'resolver timed out' },
          tags: ['a', 'b'],
          age: 7,
        },
      }),
    });
    card.open('dana');
    await settle();
    const text = target.textContent ?? '';
    expect(text).toContain('Builds things.');
    expect(button('https://dana.example')).not.toBeNull();
    expect(text).toContain('Pay dana');
    const payRows = [...target.querySelectorAll('.pay li')].map((li) => li.querySelector('.pay-kind')?.textContent);
    expect(payRows).toEqual(['Bitcoin', 'zcash']);
    expect(text).toContain('linked data unavailable: resolver timed out');
    const more = [...target.querySelectorAll('section')].find((s) => s.querySelector('h3')?.textContent === 'More');
    expect([...more!.querySelectorAll(':scope > dl > dt')].map((dt) => dt.textContent)).toEqual([
      'mirror',
      'broken',
      'tags',
      'age',
    ]);
    const chips = [...target.querySelectorAll('.keys .chip')].map((c) => c.textContent?.replace(/\s+/g, ' ').trim());
    expect(chips).toEqual(['signs with bn-svk1qqqqqq…qqqqqq', 'receives with bn-enc1pppppp…pppppp']);
  });

  it('explains a profile that failed to verify, and shows none of it', async () => {
    replies.resolve_profile = () => ({
      ok: profile('finn', {
        status: {
          status: 'unverified',
          attempts: [
            { source: { kind: 'resolver', url: 'https://r.example' }, outcome: 'commitment mismatch' },
            { source: { kind: 'name_server', addr: '203.0.113.5:8080' }, outcome: 'unreachable' },
          ],
        },
        document: { display_name: 'Not Finn', bio: 'trust me' },
      }),
    });
    card.open('finn');
    await settle();
    const text = target.textContent ?? '';
    expect(text).toContain("The published profile couldn't be verified. Nothing unverified is shown.");
    expect([...target.querySelectorAll('.attempts li')].map((li) => li.textContent)).toEqual([
      'Resolver https://r.example: commitment mismatch',
      'Server 203.0.113.5:8080: unreachable',
    ]);
    expect(text).not.toContain('trust me');
    expect(target.querySelector('h2')?.textContent).toBe('finn');
  });

  it('says so when a name has no profile', async () => {
    replies.resolve_profile = () => ({ ok: profile('gus', { status: { status: 'none' }, document: null }) });
    card.open('gus');
    await settle();
    expect(target.textContent).toContain("gus hasn't published a profile.");
    expect(target.textContent).not.toContain('Commitment');
  });
});

