/**
 * Places where the pages used to leave the user guessing or run out of room,
 * in chromium at the smallest window (800x600), in light and in dark, with
 * the stand-in for the desktop shell answering as the back end does.
 */
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { DEFAULT_SETUP, installMockShell, NODE_ONLINE, type MockSetup } from './mock-shell';
import {
  contrastProblems,
  layoutProblems,
  overflowProblems,
  SMALL_WINDOW,
  smallScreenshots,
  useDistInChromium,
  useShownPage,
} from './support';

const shared = useDistInChromium();
const shown = useShownPage();
let page: Page;

const SCHEMES = ['light', 'dark'] as const;
const PHRASE = 'apple banana cherry date elder fig grape honey iris jade kiwi lemon';
const WORDS = PHRASE.split(' ');

const calls = (cmd: string) => page.evaluate((c) => window.__vornMock.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
const reply = (cmd: string, value: { ok: unknown } | { err: unknown }) =>
  page.evaluate(([c, v]) => window.__vornMock.reply(c as string, v as { ok: unknown }), [cmd, value] as const);
const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
const nav = (label: string) => page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: label, exact: true });

/** The usual answers, and `replies` besides. */
const withReplies = (replies: MockSetup['replies']): MockSetup => ({
  ...DEFAULT_SETUP,
  replies: { ...DEFAULT_SETUP.replies, ...replies },
});

/** Opens the app at 800x600 with `setup`; the getting-started list dismissed unless `firstRun`. */
async function open(setup: MockSetup, options: { firstRun?: boolean; online?: boolean } = {}): Promise<Page> {
  ({ page } = await shown.open(shared.browser));
  await page.setViewportSize(SMALL_WINDOW);
  await page.addInitScript(installMockShell, setup);
  if (options.firstRun) await page.addInitScript(() => localStorage.removeItem('vorn.firstrun.dismissed'));
  else await page.addInitScript(() => localStorage.setItem('vorn.firstrun.dismissed', '1'));
  await page.goto(shared.server.url);
  if (options.online !== false) await page.getByText('Online · 12,345 blocks').waitFor();
  return page;
}

/** Runs `check` in light and in dark: nothing unreadable, nothing sticking out, nothing scrolled sideways. */
async function inBothSchemes(name: string, check: () => Promise<void> = async () => undefined): Promise<void> {
  for (const scheme of SCHEMES) {
    await page.emulateMedia({ colorScheme: scheme });
    await check();
    expect(await contrastProblems(page), scheme).toEqual([]);
    expect(await overflowProblems(page), scheme).toEqual([]);
    expect(await layoutProblems(page), scheme).toEqual([]);
  }
  await smallScreenshots(page, name);
}

describe('Wallet set-up', () => {
  it('says which word of the check does not match', async () => {
    await open(withReplies({
      identity_overview: { ok: { has_seed: false, names: [], registrations: [], rotations: [], profile_jobs: [] } },
      wallet_new_phrase: { ok: PHRASE },
    }));
    await nav('Your names').click();
    await page.getByRole('button', { name: /Create a new wallet/ }).click();
    await page.getByRole('button', { name: "I've written them down" }).click();
    const fields = page.locator('.quiz input');
    await expect.poll(() => fields.count()).toBe(3);
    const ids = await fields.evaluateAll((all) => all.map((f) => f.id));
    const positions = ids.map((id) => Number(id.replace('quiz-', '')));
    const create = page.getByRole('button', { name: 'Create wallet' });
    const said = page.locator('#quiz-wrong');

    // Typing is not judged until the field is left.
    await fields.nth(0).fill(WORDS[positions[0]!]!);
    await fields.nth(1).fill('zebra');
    expect(await said.count()).toBe(0);
    await fields.nth(1).press('Tab');
    await said.getByText(`Word #${positions[1]! + 1} doesn't match your recovery phrase.`, { exact: true }).waitFor();
    expect(await fields.nth(1).getAttribute('aria-invalid')).toBe('true');
    expect(await fields.nth(0).getAttribute('aria-invalid')).toBe('false');
    expect(await create.isDisabled()).toBe(true);

    await fields.nth(2).fill('yak');
    await fields.nth(2).press('Tab');
    await said
      .getByText(`Words #${positions[1]! + 1} and #${positions[2]! + 1} don't match your recovery phrase.`, { exact: true })
      .waitFor();
    await inBothSchemes('wallet-quiz-wrong');

    await fields.nth(1).fill(WORDS[positions[1]!]!);
    await fields.nth(2).fill(` ${WORDS[positions[2]!]!.toUpperCase()} `);
    await fields.nth(2).press('Tab');
    await expect.poll(() => said.count()).toBe(0);
    expect(await create.isDisabled()).toBe(false);
  });
});

describe('Chat', () => {
  /** A chat with peer-to-peer running and no conversations yet, and `replies` besides. */
  const chatWith = (replies: MockSetup['replies']) =>
    withReplies({
      my_identities: { ok: [{ name: 'bob', can_sign: true }] },
      chat_overview: { ok: { endpoint_id: 'e'.repeat(64), error: null, conversations: [] } },
      chat_endpoint_published: { ok: true },
      ...replies,
    });
  const conversation = (name: string, messages: unknown[]) => ({
    ok: { name, messages, endpoints: ['e1'], hubs: [], unreachable: null, contact: null },
  });

  it('wraps the buttons of the paid-message delete warning inside its card', async () => {
    await open(chatWith({
      chat_overview: {
        ok: {
          endpoint_id: 'e'.repeat(64),
          error: null,
          conversations: [{ name: 'alice', last_text: 'for you', last_from_me: false, unread: 0 }],
        },
      },
      chat_open: conversation(
        'alice',
        [1, 2, 3].map((i) => ({
          id: `m${i}`,
          from_me: false,
          text: `paid word ${i}`,
          at_ms: 1_700_000_000_000 + i,
          trust: 'verified',
          note: `paid 1000 sats · tx ${i}`,
          sealed: false,
        })),
      ),
    }));
    await nav('Chat').click();
    await page.getByRole('list', { name: 'Conversations' }).getByRole('button', { name: /alice/ }).click();
    await page.getByRole('button', { name: 'Delete this conversation' }).click();
    const warning = page.getByRole('alertdialog', { name: 'Delete this conversation?' });
    await warning.getByText('This conversation holds 3 paid messages.').waitFor();
    await inBothSchemes('chat-delete-paid', async () => {
      const [notice, card] = await Promise.all([warning.boundingBox(), page.locator('.conv-card').boundingBox()]);
      expect(notice!.x + notice!.width).toBeLessThanOrEqual(card!.x + card!.width);
      for (const button of await warning.getByRole('button').all()) {
        const box = (await button.boundingBox())!;
        expect(box.x + box.width).toBeLessThanOrEqual(notice!.x + notice!.width);
      }
    });
    expect(await calls('chat_forget')).toEqual([]);
  });

  it('opens a typed name with the focus in the composer, and the empty list speaks of the open conversation', async () => {
    await open(chatWith({ chat_open: conversation('carol', []) }));
    await nav('Chat').click();
    const list = page.locator('.list-card');
    await list.getByText('No conversations yet. Type a BitName above to start one.').waitFor();
    await page.getByRole('textbox', { name: 'BitName to write to' }).focus();
    await page.keyboard.type('carol');
    await page.keyboard.press('Enter');
    await page.locator('.conv-title').getByText('carol').waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Message');
    expect(await calls('chat_open')).toEqual([{ name: 'carol' }]);
    await list.getByText('Conversations are listed here once a message is sent or comes in.').waitFor();
    expect(await list.getByText('No conversations yet', { exact: false }).count()).toBe(0);
    await page.keyboard.type('Hello carol');
    expect(await page.getByRole('textbox', { name: 'Message' }).inputValue()).toBe('Hello carol');
    await inBothSchemes('chat-typed-open');
  });

  it('answers as the own name the peer wrote to, where the history knows it', async () => {
    const said = (id: string, own?: string) => ({
      id,
      from_me: false,
      text: `word ${id}`,
      at_ms: 1_700_000_000_000,
      trust: 'verified',
      sealed: true,
      ...(own ? { own } : {}),
    });
    await open(chatWith({
      my_identities: { ok: [{ name: 'bob', can_sign: true }, { name: 'bob-work', can_sign: true }] },
      chat_overview: {
        ok: {
          endpoint_id: 'e'.repeat(64),
          error: null,
          conversations: [
            { name: 'erin', last_text: 'word 2', last_from_me: false, unread: 0 },
            { name: 'frank', last_text: 'word 3', last_from_me: false, unread: 0 },
          ],
        },
      },
      'chat_open {"name":"erin"}': conversation('erin', [said('1', 'bob'), said('2', 'bob-work')]),
      'chat_open {"name":"frank"}': conversation('frank', [said('3')]),
    }));
    await nav('Chat').click();
    const list = page.getByRole('list', { name: 'Conversations' });
    const as = page.locator('#chat-from');
    await list.getByRole('button', { name: /erin/ }).click();
    await page.locator('.conv-title').getByText('erin').waitFor();
    await expect.poll(() => as.inputValue()).toBe('bob-work');
    // Where the history does not know, the choice stays as it was.
    await list.getByRole('button', { name: /frank/ }).click();
    await page.locator('.conv-title').getByText('frank').waitFor();
    expect(await as.inputValue()).toBe('bob-work');
    await inBothSchemes('chat-as-addressed');
  });

  it('tells a paid send without the coins that the price is theirs to set', async () => {
    await open(chatWith({
      chat_open: conversation('dave', []),
      chat_send: { err: { kind: 'payment_required', message: 'dave asks 5000 sats', data: { price_sats: 5000 } } },
      paymail_send: {
        err: {
          kind: 'not_enough_funds',
          message: 'not enough funds',
          data: { available_sats: 5, needed_sats: 6000 },
        },
      },
    }));
    await nav('Chat').click();
    await page.getByRole('textbox', { name: 'BitName to write to' }).fill('dave');
    await page.getByRole('textbox', { name: 'BitName to write to' }).press('Enter');
    await page.getByRole('textbox', { name: 'Message' }).fill('a word for dave');
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    await page.getByRole('button', { name: 'Send with 5,000 sats' }).click();
    const refusal = page.locator('.conv-card .notice.bad');
    await refusal.locator('.hint').getByText('Add coins on the Coins page: the price is theirs to set.', { exact: true }).waitFor();
    await inBothSchemes('chat-paid-no-coins');
  });
});

describe('Getting started in a node outage', () => {
  const OUTAGE: MockSetup = withReplies({
    node_status: { ok: { ...NODE_ONLINE, reachable: false, block_count: null, error: { kind: 'unreachable', message: 'connection refused' } } },
  });

  it('shows a set-up user a one-line notice instead of the list', async () => {
    await open(OUTAGE, { online: false });
    const notice = page.locator('main > .outage');
    await notice.getByText("Your BitNames node isn't answering. Vorn keeps trying.", { exact: true }).waitFor();
    expect(await page.getByRole('heading', { name: /Getting started/ }).count()).toBe(0);
    expect((await notice.boundingBox())!.height).toBeLessThan(70);
    await inBothSchemes('outage-set-up');
    await notice.getByRole('button', { name: 'Node settings' }).click();
    await page.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor();

    // Back online (at the next look at the node), the notice goes.
    await reply('node_status', { ok: NODE_ONLINE });
    await expect.poll(() => notice.count(), { timeout: 20_000 }).toBe(0);
  });

  it('keeps the list for a user who has not set up yet, and retires it once every step is done', async () => {
    await open(OUTAGE, { online: false, firstRun: true });
    await page.getByRole('heading', { name: /Getting started/ }).waitFor();
    expect(await page.locator('main > .outage').count()).toBe(0);

    await reply('node_status', { ok: { ...NODE_ONLINE, has_seed: true } });
    await reply('my_identities', { ok: [{ name: 'bob', can_sign: true }] });
    await reply('get_settings', {
      ok: { ...(DEFAULT_SETUP.replies.get_settings as { ok: Record<string, unknown> }).ok, chat: { hubs: ['https://hub.example.org'], use_mailbox: true } },
    });
    await expect.poll(() => page.getByRole('heading', { name: /Getting started/ }).count(), { timeout: 20_000 }).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('vorn.firstrun.dismissed'))).toBe('1');
  });
});

describe('Files', () => {
  const DIR = '/home/bob/Scans';
  const many = Array.from({ length: 400 }, (_, i) => `${DIR}/page-${String(i + 1).padStart(3, '0')}.png`);

  it('folds a long selection into its count and brings the checksum result into view', async () => {
    await open(withReplies({
      'shell:dialog_open': { ok: many },
      'shell:dialog_save': { ok: `${DIR}/checksums.b3sums` },
      checksums_create: { ok: { output_path: `${DIR}/checksums.b3sums`, files: 400 } },
    }));
    await nav('Files').click();
    await page.getByRole('button', { name: 'Choose files…' }).click();
    const chosen = page.getByRole('region', { name: 'Chosen files' });
    await chosen.getByText('400 files chosen', { exact: true }).waitFor();
    expect(await chosen.locator('.file-list').count()).toBe(0);
    const sums = page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Checksums…' });
    const main = (await page.locator('main').boundingBox())!;
    const box = (await sums.boundingBox())!;
    expect(box.y + box.height).toBeLessThanOrEqual(main.y + main.height);
    await inBothSchemes('files-folded');

    const show = chosen.getByRole('button', { name: 'Show the list' });
    await show.click();
    expect(await chosen.locator('.file-list li').count()).toBe(400);
    expect(await chosen.getByRole('button', { name: 'Hide the list' }).getAttribute('aria-expanded')).toBe('true');
    expect((await chosen.locator('.file-list').boundingBox())!.height).toBeLessThanOrEqual(240);

    await sums.click();
    const result = page.getByRole('list', { name: 'Results' }).getByText('Checksums for 400 files');
    await result.waitFor();
    await expect.poll(async () => {
      const [r, m] = [(await result.boundingBox())!, (await page.locator('main').boundingBox())!];
      return r.y >= m.y && r.y + r.height <= m.y + m.height;
    }).toBe(true);
    expect(await calls('checksums_create')).toEqual([{ paths: many, outputPath: `${DIR}/checksums.b3sums` }]);
  });

  it('gives the size limit in MiB', async () => {
    await open(withReplies({
      'shell:dialog_open': { ok: [`${DIR}/film.mkv`] },
      'shell:dialog_save': { ok: `${DIR}/checksums.b3sums` },
      checksums_create: {
        err: {
          kind: 'invalid_input',
          message: `${DIR}/film.mkv is 314572800 bytes; Vorn handles files up to 268435456 bytes`,
        },
      },
    }));
    await nav('Files').click();
    await page.getByRole('button', { name: 'Choose files…' }).click();
    await page.getByRole('toolbar', { name: 'File actions' }).getByRole('button', { name: 'Checksums…' }).click();
    const card = page.getByRole('list', { name: 'Results' }).locator('li.result.bad');
    await card.getByText(`${DIR}/film.mkv is 300 MiB; Vorn handles files up to 256 MiB`, { exact: true }).waitFor();
    expect(squash(await card.textContent())).not.toContain('bytes');
    await inBothSchemes('files-too-large');
  });
});

describe('Placeholders', () => {
  it('are as readable as text, the cyphertext one too', async () => {
    await open(DEFAULT_SETUP);
    await nav('Messaging').click();
    await page.getByRole('heading', { level: 1, name: 'Messaging' }).waitFor();
    for (const scheme of SCHEMES) {
      await page.emulateMedia({ colorScheme: scheme });
      const low = await page.evaluate(() => {
        const parse = (text: string) => (text.match(/[\d.]+/g) ?? []).slice(0, 3).map(Number);
        const lum = ([r, g, b]: number[]) => {
          const lin = (v: number) => (v / 255 <= 0.03928 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4);
          return 0.2126 * lin(r!) + 0.7152 * lin(g!) + 0.0722 * lin(b!);
        };
        const out: string[] = [];
        for (const field of document.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('main input[placeholder], main textarea[placeholder]')) {
          if (field.placeholder === '') continue;
          const fg = lum(parse(getComputedStyle(field, '::placeholder').color));
          const bg = lum(parse(getComputedStyle(field).backgroundColor));
          const ratio = (Math.max(fg, bg) + 0.05) / (Math.min(fg, bg) + 0.05);
          if (ratio < 4.5) out.push(`${field.getAttribute('aria-label') ?? field.id} ${ratio.toFixed(2)}:1`);
        }
        return out;
      });
      expect(low, scheme).toEqual([]);
    }
    expect(await page.locator('main textarea[aria-label="Cyphertext"]').count()).toBe(1);
  });
});

describe('Settings', () => {
  it('says a lock is set without saying Vorn is locked, and the node address refusal points above', async () => {
    await open(withReplies({
      lock_status: { ok: { state: 'unlocked', after_minutes: 15 } },
      save_settings: { err: { kind: 'config', message: 'invalid node URL `htp`' } },
    }));
    await nav('Settings').click();
    await page.getByText('A lock is set: Vorn asks for the passphrase when it starts and after it locks.', { exact: true }).waitFor();
    expect(await page.getByText('Vorn is locked', { exact: false }).count()).toBe(0);
    await page.locator('#node-url').fill('htp');
    await page.getByRole('button', { name: 'Save', exact: true }).first().click();
    const refusal = page.locator('.notice.bad', { hasText: 'invalid node URL' });
    await refusal.locator('.hint').getByText('Fix the node address above.', { exact: true }).waitFor();
    await inBothSchemes('settings-lock-and-address');
  });
});
