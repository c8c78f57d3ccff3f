/**
 * The Chat page against three real `vorn-bridge` apps (alice, bob and carol,
 * each with a wallet of its own on one `fake-bitnames-node` chain) and
 * `vorn-hub`, which is everyone's hosted resolver and chat hub. Messages go
 * from app to app over the real peer-to-peer transport on loopback, or wait
 * at the hub for carol, who publishes no endpoint. Blocks are mined by the
 * test, so a publication waits for one. The window's file dialogs and the
 * reveal, which a headless bridge has not got, are stood in for. The suite
 * skips, with a line saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, sep } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  post,
  rpc,
  startAppIn,
  startHub,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import {
  type Browser,
  expectClean,
  launch,
  layoutProblems,
  openApp,
  screenshot,
  SMALL_WINDOW,
  smallScreenshots,
  tabProblems,
  watchedPage,
} from './support';

const missing = notBuilt('the Chat bridge tests', 'bridge', 'node', 'hub');

// One token for the three apps: the page's session cookie is kept per host, not per port.
const TOKEN = 'chat-page-3c9d41';
const PRICE = 500;

interface Person {
  name: string;
  app: App;
  node: string;
  page: Page;
  problems: string[];
}

describe.skipIf(missing)('Chat page on three vorn-bridge apps and vorn-hub', () => {
  let root: string;
  let chain: ChildProcess | undefined;
  let hub: ChildProcess | undefined;
  let browser: Browser;
  let nodes: string[];
  let apps: App[] = [];
  let alice: Person;
  let bob: Person;
  let carol: Person;

  /** With `mailbox`, what cannot reach the app directly waits at the hub for it, and what it sends may be left there. */
  async function startApp(name: string, nodeUrl: string, hubUrl: string, mailbox: boolean): Promise<App> {
    const app = await startAppIn(root, name, TOKEN, appSettings(nodeUrl, hubUrl, mailbox));
    await invoke(app, 'label_identity', { name });
    return app;
  }

  /** The app's endpoint in its name's profile, once its peer-to-peer endpoint runs; mined. */
  async function publishEndpoint(app: App, name: string, node: string): Promise<void> {
    await vi.waitFor(
      async () => {
        const res = await post(app, 'chat_publish_endpoint', { name, onlyThisDevice: false });
        if (!res.ok) throw new Error(`chat_publish_endpoint for ${name}: ${await res.text()}`);
      },
      { timeout: 20_000, interval: 100 },
    );
    await rpc(node, 'mine');
  }

  async function openChat(person: Omit<Person, 'page' | 'problems'>, clock = false): Promise<Person> {
    const { page, problems } = await watchedPage(browser, { clock });
    await openApp(page, person.app, { online: true });
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Chat', exact: true }).click();
    await page.getByRole('heading', { level: 1, name: 'Chat', exact: true }).waitFor();
    await page.getByRole('button', { name: 'peer-to-peer ready' }).waitFor();
    return { ...person, page, problems };
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-chat-e2e-'));
    const phrases: string[] = await freshPhrases(3);
    const names = ['alice', 'bob', 'carol'];
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '3'],
        ...names.flatMap((name, i) => ['--wallet', String(i), '--phrase', phrases[i]!, '--fund', '100000000', '--register', name]),
        // dave is carol's second name, whose profile nobody here can read.
        ...['--register', 'dave'],
      ],
      {},
      3,
    );
    chain = started.child;
    nodes = started.urls;

    const served = await startHub(root, nodes[0]!);
    hub = served.child;
    const hubUrl = served.url;

    // Carol publishes no endpoint: she is reached only through the hub.
    apps = await Promise.all(names.map((name, i) => startApp(name, nodes[i]!, hubUrl, name !== 'bob')));
    const [a, b] = apps;
    await publishEndpoint(b!, 'bob', nodes[1]!);
    browser = await launch();
    alice = await openChat({ name: 'alice', app: a!, node: nodes[0]! }, true);
    bob = await openChat({ name: 'bob', app: b!, node: nodes[1]! });
  });

  afterAll(async () => {
    for (const person of [alice, bob, carol]) if (person) await expectClean(person.page, person.problems);
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await stop(hub);
    await stopAndRemove(root, chain);
  });

  const footer = (p: Page) => p.locator('footer.endpoint');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
  const bubbles = (p: Page) => p.getByRole('list', { name: 'Messages' }).locator('li.bubble');
  const rows = (p: Page) => p.getByRole('list', { name: 'Conversations' }).locator('li');
  const composer = (p: Page) => p.getByRole('textbox', { name: 'Message' });

  async function openConversation(p: Page, name: string): Promise<void> {
    await p.getByPlaceholder('Write to a BitName…').fill(name);
    await p.getByRole('button', { name: 'Open conversation' }).click();
    await p.locator('.conv-title').getByText(name, { exact: true }).waitFor();
  }

  it('publishes alice’s endpoint from the footer; after a block the re-check reads that her profile lists this device', async () => {
    const p = alice.page;
    await footer(p).getByText("So people can reach you, alice's profile must list this device.").waitFor();
    // From here the test runs the page's timers.
    await p.clock.pauseAt((await p.evaluate(() => Date.now())) + 1_000);
    await footer(p).getByRole('button', { name: 'Publish it for alice' }).click();
    await footer(p).getByText('Publishing your endpoint for alice; it takes one block. This will clear by itself.').waitFor();

    const recheck = async () => {
      const answer = p.waitForResponse('**/invoke/chat_endpoint_published');
      await p.clock.runFor(3000);
      return (await answer).json();
    };
    expect(await recheck()).toBe(false);
    await rpc(alice.node, 'mine');
    let published = false;
    for (let tries = 2; tries <= 20 && !published; tries++) published = await recheck();
    expect(published).toBe(true);
    await footer(p).getByText("alice's profile lists this device, so people can reach you.").waitFor();
    expect(await invoke(alice.app, 'chat_endpoint_published', { name: 'alice' })).toBe(true);
    await p.clock.resume();
  });

  it('carries a message from alice to bob, and bob’s reply back into alice’s open conversation', async () => {
    await bob.page.getByText('No conversations yet. Type a BitName above to start one.').waitFor();
    const a = alice.page;
    await openConversation(a, 'bob');
    expect(squash(await a.locator('.conv-head .reach').textContent())).toBe('reachable');
    expect(await a.locator('#chat-from').inputValue()).toBe('alice');
    await composer(a).fill('Hello bob, <b>this</b> is alice');
    await composer(a).press('Enter');
    await bubbles(a).first().waitFor();
    expect(await composer(a).inputValue()).toBe('');
    expect(await bubbles(a).first().getAttribute('class')).toContain('mine');

    // "chat-message" reloads bob's list: the new conversation with its unread badge.
    const b = bob.page;
    await rows(b).first().waitFor();
    expect(squash(await rows(b).first().textContent())).toBe('A alice Hello bob, <b>this</b> is alice 1');
    await rows(b).first().getByRole('button').click();
    await b.locator('.conv-title').getByText('alice', { exact: true }).waitFor();
    await expect.poll(() => rows(b).first().locator('.badge').count()).toBe(0);
    const received = bubbles(b).first();
    expect(await received.locator('.text').textContent()).toBe('Hello bob, <b>this</b> is alice');
    expect(await received.getAttribute('class')).not.toContain('untrusted');
    await composer(b).fill('Hi alice');
    await b.getByRole('button', { name: 'Send', exact: true }).click();
    await bubbles(b).nth(1).waitFor();

    await bubbles(a).nth(1).waitFor();
    expect(await bubbles(a).nth(1).locator('.text').textContent()).toBe('Hi alice');
    expect(await bubbles(a).nth(1).getAttribute('class')).not.toContain('mine');
    expect(squash(await a.locator('.conv-head .reach').textContent())).toBe('reachable · forward secret');

    await a.setViewportSize({ width: 1120, height: 860 });
    for (const scheme of ['light', 'dark'] as const) {
      await a.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(a, `chat-${scheme}`)}`);
    }
    await a.emulateMedia({ colorScheme: 'light' });

    // At the smallest window the open conversation fits its area, its actions in view.
    await a.setViewportSize(SMALL_WINDOW);
    expect(await layoutProblems(a)).toEqual([]);
    const area = (await a.locator('main').boundingBox())!;
    for (const control of [
      a.locator('#chat-from'),
      a.getByRole('button', { name: 'Export', exact: true }),
      a.getByRole('button', { name: 'Delete this conversation' }),
      composer(a),
      a.getByRole('button', { name: 'Send', exact: true }),
    ]) {
      const box = (await control.boundingBox())!;
      expect(box.x).toBeGreaterThanOrEqual(area.x);
      expect(box.x + box.width).toBeLessThanOrEqual(area.x + area.width);
    }
    expect(await tabProblems(a)).toEqual([]);
    await smallScreenshots(a, 'chat');
    await a.setViewportSize({ width: 1120, height: 860 });
  });

  it('sends a file chosen in the dialog; bob’s bubble reveals the saved copy under his attachments', async () => {
    const original = join(root, 'notes for bob.txt');
    writeFileSync(original, 'a small file\n');
    const a = alice.page;
    await a.route('**/invoke/shell:dialog_open', (route) => route.fulfill({ json: [original] }));
    await a.getByRole('button', { name: 'Send a file' }).click();
    await bubbles(a).nth(2).locator('button.file').waitFor();
    expect(await bubbles(a).nth(2).locator('button.file').getAttribute('title')).toBe(original);

    const b = bob.page;
    const file = bubbles(b).nth(2).locator('button.file');
    await file.waitFor();
    expect(squash(await file.textContent())).toBe('notes for bob.txt');
    const revealed: string[] = [];
    await b.route('**/invoke/shell:reveal', async (route) => {
      revealed.push((route.request().postDataJSON() as { path: string }).path);
      await route.fulfill({ json: null });
    });
    await file.click();
    await expect.poll(() => revealed.length).toBe(1);
    expect(revealed[0]!.startsWith(join(bob.app.dir, 'data', 'attachments') + sep)).toBe(true);
    expect(await file.getAttribute('title')).toBe(revealed[0]);
    expect(readFileSync(revealed[0]!, 'utf8')).toBe('a small file\n');
  });

  it('exports bob’s conversation through the save dialog', async () => {
    const b = bob.page;
    const target = join(root, 'alice.txt');
    const asked: unknown[] = [];
    await b.route('**/invoke/shell:dialog_save', async (route) => {
      asked.push(route.request().postDataJSON());
      await route.fulfill({ json: target });
    });
    await b.getByRole('button', { name: 'Export', exact: true }).click();
    await b.getByText(`Saved to ${target}`, { exact: true }).waitFor();
    expect(asked).toEqual([{ title: 'Export conversation', defaultPath: 'alice.txt' }]);
    const text = readFileSync(target, 'utf8');
    expect(text.startsWith('Conversation with alice\nAs bob\n')).toBe(true);
    expect(text).toContain('    Hello bob, <b>this</b> is alice\n');
    expect(text).toContain('    Hi alice\n');
  });

  it('searches bob’s messages, says when nothing matches, and goes back to the list', async () => {
    const b = bob.page;
    const search = b.getByPlaceholder('Search messages…');
    await search.fill('hello BOB');
    const hits = b.getByRole('list', { name: 'Search results' }).locator('li');
    await hits.first().waitFor();
    expect((await hits.allTextContents()).map(squash)).toEqual(['alice Hello bob, <b>this</b> is alice']);
    await search.fill('no such words');
    await b.getByText('Nothing matches.', { exact: true }).waitFor();
    await search.fill('');
    await rows(b).first().waitFor();
    expect(await rows(b).count()).toBe(1);
  });

  it('deletes the open conversation, emptying the right card', async () => {
    const b = bob.page;
    await b.getByRole('button', { name: 'Delete this conversation' }).click();
    await b.getByText('No conversations yet. Type a BitName above to start one.').waitFor();
    expect(await b.locator('.conv-head').count()).toBe(0);
    await b.getByText('Messages are signed with your BitName and encrypted to theirs', { exact: false }).waitFor();
    const overview = (await invoke(bob.app, 'chat_overview')) as { conversations: unknown[] };
    expect(overview.conversations).toEqual([]);
  });

  it('asks carol to pay when bob charges strangers, keeping her draft; her paid message reaches bob after a block', async () => {
    await invoke(bob.app, 'paymail_set_price', { name: 'bob', priceSats: PRICE });
    await rpc(bob.node, 'mine');
    carol = await openChat({ name: 'carol', app: apps[2]!, node: nodes[2]! });
    const c = carol.page;
    await openConversation(c, 'bob');
    await composer(c).fill('May I write to you?');
    await c.getByRole('button', { name: 'Send', exact: true }).click();
    const prompt = c.locator('.paid');
    await prompt.waitFor();
    expect(squash(await prompt.locator('strong').textContent())).toBe(`bob asks ${PRICE} sats from people they haven't talked to.`);
    expect(await prompt.getByRole('button', { name: `Send with ${PRICE} sats` }).isEnabled()).toBe(true);
    expect(await composer(c).inputValue()).toBe('May I write to you?');
    expect(await c.locator('.notice.bad').count()).toBe(0);
    await prompt.getByRole('button', { name: 'Keep it as a draft' }).click();
    await prompt.waitFor({ state: 'detached' });
    expect(await composer(c).inputValue()).toBe('May I write to you?');
    expect(await bubbles(c).count()).toBe(0);

    // Sending again brings the prompt back; this time carol pays.
    await c.getByRole('button', { name: 'Send', exact: true }).click();
    await prompt.getByRole('button', { name: `Send with ${PRICE} sats` }).click();
    await prompt.waitFor({ state: 'detached' });
    const sent = bubbles(c).first();
    await sent.waitFor();
    expect(await sent.locator('.text').textContent()).toBe('May I write to you?');
    expect(await sent.locator('.note').textContent()).toBe(`paid ${PRICE} sats to reach them`);
    expect(await sent.getAttribute('class')).toContain('mine');
    expect(await composer(c).inputValue()).toBe('');
    expect(await c.locator('.notice.bad').count()).toBe(0);

    // The payment carries the message: once it is in a block, bob's wallet holds it.
    await rpc(bob.node, 'mine');
    await vi.waitFor(
      async () => {
        await invoke(bob.app, 'paymail_collect');
        const overview = (await invoke(bob.app, 'chat_overview')) as { conversations: { name: string }[] };
        expect(overview.conversations.map((row) => row.name)).toEqual(['carol']);
      },
      { timeout: 20_000, interval: 200 },
    );
    // Collecting by command says nothing to the page; its "check for mail" reloads the list.
    const b = bob.page;
    await b.getByRole('button', { name: 'peer-to-peer ready' }).click();
    await rows(b).first().waitFor();
    expect(squash(await rows(b).first().textContent())).toContain('carol May I write to you?');
    await rows(b).first().getByRole('button').click();
    await b.locator('.conv-title').getByText('carol', { exact: true }).waitFor();
    const arrived = bubbles(b).first();
    await arrived.waitFor();
    expect(await arrived.locator('.text').textContent()).toBe('May I write to you?');
    expect(await arrived.locator('.note').textContent()).toBe(`paid ${PRICE} sats to reach you`);
    expect(await arrived.getAttribute('class')).not.toContain('mine');
    expect(await arrived.getAttribute('class')).not.toContain('untrusted');
  });

  it('asks before deleting a conversation that holds a paid message, saying how many go with it', async () => {
    const b = bob.page;
    await b.locator('.conv-title').getByText('carol', { exact: true }).waitFor();
    await b.getByRole('button', { name: 'Delete this conversation' }).click();
    const ask = b.getByRole('alertdialog', { name: 'Delete this conversation?' });
    await ask.waitFor();
    expect(squash(await ask.locator('strong').textContent())).toBe('This conversation holds a paid message.');
    await ask.getByText('Deleting it deletes it from My PayMail too.', { exact: true }).waitFor();

    // The warning takes the focus on its safe choice; Escape closes it, the focus back on Delete.
    const focused = () => b.evaluate(() => (document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent ?? '').trim());
    const deleteButton = b.getByRole('button', { name: 'Delete this conversation' });
    await expect.poll(focused).toBe('Keep the conversation');
    await b.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    expect(await focused()).toBe('Delete this conversation');
    await b.keyboard.press('Enter');
    await ask.waitFor();
    await expect.poll(focused).toBe('Keep the conversation');

    // Kept: nothing was deleted.
    let forgets = 0;
    b.on('request', (request) => {
      if (request.url().endsWith('/invoke/chat_forget')) forgets += 1;
    });
    await ask.getByRole('button', { name: 'Keep the conversation' }).click();
    await ask.waitFor({ state: 'detached' });
    expect(await focused()).toBe('Delete this conversation');
    expect(await bubbles(b).count()).toBe(1);
    const kept = (await invoke(bob.app, 'chat_overview')) as { conversations: { name: string }[] };
    expect(kept.conversations.map((row) => row.name)).toEqual(['carol']);
    expect(forgets).toBe(0);

    await deleteButton.click();
    const forgot = b.waitForResponse('**/invoke/chat_forget');
    await ask.getByRole('button', { name: 'Delete with the paid message' }).click();
    expect((await forgot).ok()).toBe(true);
    await expect.poll(() => b.locator('.conv-head').count()).toBe(0);
    expect(await ask.count()).toBe(0);
  });

  it('leaves alice’s message to carol at the hub, and carol’s "check for mail" brings it', async () => {
    const a = alice.page;
    await openConversation(a, 'carol');
    await composer(a).fill('Carol, this waits for you');
    await composer(a).press('Enter');
    const left = bubbles(a).first();
    await left.waitFor();
    expect(await left.locator('.note').textContent()).toMatch(/^waiting at .+ until they collect it$/);

    const c = carol.page;
    const collected = c.waitForResponse('**/invoke/chat_collect');
    await c.getByRole('button', { name: 'peer-to-peer ready' }).click();
    // Carol's own periodic collection may have brought it a moment earlier;
    // then the button finds nothing new, and the list shows it all the same.
    expect([['alice'], []]).toContainEqual(await (await collected).json());
    const row = rows(c).filter({ hasText: 'alice' });
    await row.waitFor();
    await row.getByRole('button').click();
    await c.locator('.conv-title').getByText('alice', { exact: true }).waitFor();
    expect(await bubbles(c).first().locator('.text').textContent()).toBe('Carol, this waits for you');
  });
  it('keeps a reader of older messages where they are when new ones come, and offers the jump to them', async () => {
    const a = alice.page;
    await a.locator('.conv-title').getByText('carol', { exact: true }).waitFor();
    const thread = a.getByRole('list', { name: 'Messages' });
    const before = await bubbles(a).count();
    // Enough from carol to fill the thread; alice, at its end, follows them.
    for (let i = 1; i <= 14; i++) await invoke(carol.app, 'chat_send', { from: 'carol', to: 'alice', text: `line ${i} from carol` });
    await expect.poll(() => bubbles(a).count(), { timeout: 20_000 }).toBe(before + 14);
    const atEnd = () => thread.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 24);
    await expect.poll(atEnd).toBe(true);
    expect(await a.getByRole('button', { name: 'New messages below' }).count()).toBe(0);

    // Scrolled up, the reader stays put while one more comes in.
    await thread.evaluate((el) => (el.scrollTop = 0));
    await invoke(carol.app, 'chat_send', { from: 'carol', to: 'alice', text: 'one more from carol' });
    await expect.poll(() => bubbles(a).count(), { timeout: 20_000 }).toBe(before + 15);
    const jump = a.getByRole('button', { name: 'New messages below' });
    await jump.waitFor();
    expect(await thread.evaluate((el) => el.scrollTop)).toBe(0);
    await jump.click();
    await jump.waitFor({ state: 'detached' });
    expect(await atEnd()).toBe(true);
  });

  it('says that a profile could not be read, and why, leading to the settings that decide it', async () => {
    // dave's profile is served from an address where nothing answers, and the hub doesn't hold it.
    await invoke(apps[2]!, 'publish_profile', {
      name: 'dave',
      document: { display_name: 'Dave' },
      hosting: { kind: 'self_hosted', addr: '127.0.0.1:9' },
    });
    await rpc(nodes[2]!, 'mine');
    const b = bob.page;
    await openConversation(b, 'dave');
    const notice = b.locator('.conv-card .notice.warn').first();
    await notice
      .getByText(
        /^The profile of dave could not be read \(.*no document with that commitment is hosted here.*; unreachable \(cannot reach the name server at http:\/\/127\.0\.0\.1:9\/.*\)\), so Vorn can't tell how to reach them\.$/,
      )
      .waitFor();
    expect(await b.getByText("hasn't set up chat", { exact: false }).count()).toBe(0);
    await notice.getByRole('button', { name: 'Open Public profiles' }).click();
    await b.getByRole('heading', { level: 1, name: 'Settings', exact: true }).waitFor();
    await expect.poll(() => b.evaluate(() => document.activeElement?.id)).toBe('profiles-resolver');
  });
  it('asks a price past the wallet in grouped sats, and a paid send without the coins says so as the wallet does', async () => {
    const price = 200_000_000;
    await invoke(bob.app, 'paymail_set_price', { name: 'bob', priceSats: price });
    await rpc(bob.node, 'mine');
    const c = carol.page;
    await openConversation(c, 'bob');
    await composer(c).fill('Another word, if I may');
    await c.getByRole('button', { name: 'Send', exact: true }).click();
    const prompt = c.locator('.paid');
    await prompt.getByText("bob asks 200,000,000 sats from people they haven't talked to.", { exact: true }).waitFor();
    await prompt.getByRole('button', { name: 'Send with 200,000,000 sats' }).click();
    const refusal = c.locator('.conv-card .notice.bad');
    await refusal.getByText(/^you have [\d,]+ sats available, and that would spend 200,001,000 sats \(the amount plus the fee\)$/).waitFor();
    expect(await refusal.locator('.hint').textContent()).toBe('Add coins on the Coins page: the price is theirs to set.');
    expect(await c.getByText('create_transfer', { exact: false }).count()).toBe(0);
    await invoke(bob.app, 'paymail_set_price', { name: 'bob', priceSats: 0 });
    await rpc(bob.node, 'mine');
  });
});
