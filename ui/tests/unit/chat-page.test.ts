// @vitest-environment jsdom
import { flushSync } from 'svelte';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Chat from '../../src/pages/Chat.svelte';
import { VornError } from '../../src/lib/errors';
import { nav } from '../../src/lib/stores/nav.svelte';
import { nodeStatus } from '../../src/lib/stores/node.svelte';
import type { ChatMessage, ChatOverview, Conversation } from '../../src/lib/types';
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

const OVERVIEW: ChatOverview = {
  endpoint_id: 'ep-alice-0001',
  error: null,
  conversations: [
    { name: 'bob', last_text: '<b>hi</b>', last_at_ms: 2000, unread: 0, last_from_me: true },
    { name: 'carol', last_text: 'there?', last_at_ms: 1000, unread: 2, last_from_me: false },
  ],
  unread: 2,
};

const MESSAGES: ChatMessage[] = [
  { id: 'm1', from_me: true, text: '<b>hi</b>', at_ms: 1000, trust: 'verified', sealed: true },
  {
    id: 'm2',
    from_me: false,
    text: '<img src=x onerror=alert(1)>',
    at_ms: 2000,
    trust: 'unverified',
    reason: '<i>bad signature</i>',
    note: '<u>sent from a device bob doesn\u2019t list</u>',
    sealed: false,
  },
  {
    id: 'm3',
    from_me: false,
    text: 'report.pdf',
    at_ms: 3000,
    trust: 'verified',
    file: '/data/attachments/report.pdf',
    sealed: true,
  },
];

function conversation(name: string, over: Partial<Conversation> = {}): Conversation {
  return {
    name,
    messages: name === 'bob' ? MESSAGES : [],
    endpoints: ['ep-bob'],
    hubs: [],
    unreachable: null,
    contact: null,
    ...over,
  };
}

let shell: ShellDouble;
let mounted: MountedPage | null;
let overview: ChatOverview;

beforeAll(() => {
  shell = installShellDouble();
});

function mountPage() {
  mounted = mountOnline(Chat, { id: 'chat' });
}

beforeEach(async () => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  overview = structuredClone(OVERVIEW);
  shell.answers = {
    chat_overview: () => ({ ok: overview }),
    my_identities: () => ({ ok: [{ name: null, can_sign: false }, { name: 'alice', can_sign: true }, { name: 'ann', can_sign: true }] }),
    chat_open: ({ name }) => ({ ok: conversation(String(name)) }),
    chat_endpoint_published: () => ({ ok: false }),
    chat_send: ({ from, text }) => ({ ok: { id: 'm9', from_me: true, text, at_ms: 9, trust: 'verified', sealed: true, from } }),
  };
  mountPage();
  await settle();
});

afterEach(() => {
  if (mounted) unmountPage(mounted);
  mounted = null;
  vi.useRealTimers();
});

const root = () => mounted!.target;
const squash = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const find = <T extends HTMLElement>(selector: string) => root().querySelector<T>(selector);
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const composer = () => find<HTMLTextAreaElement>('textarea[aria-label="Message"]')!;
const sendButton = () => find<HTMLButtonElement>('.composer button[type="submit"]')!;
const fileButton = () => find<HTMLButtonElement>('button[aria-label="Send a file"]')!;
const rows = () => [...root().querySelectorAll('ul[aria-label="Conversations"] li')].map(squash);
const footer = () => squash(find('footer.endpoint'));
const commands = () => shell.calls.map((c) => c.cmd);

async function openTyped(text: string) {
  type(find<HTMLInputElement>('input[placeholder="Write to a BitName…"]')!, text);
  find<HTMLButtonElement>('button[aria-label="Open conversation"]')!.click();
  await settle();
}

async function click(text: string) {
  button(text).click();
  await settle();
}

function keydown(el: HTMLElement, key: string, shiftKey = false): boolean {
  const event = new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true });
  el.dispatchEvent(event);
  return event.defaultPrevented;
}

describe('Chat page', () => {
  it('loads the conversations and the own names once online, and asks after the first name', () => {
    expect(commands()).toEqual(['chat_overview', 'my_identities', 'contacts_overview', 'chat_endpoint_published']);
    expect(shell.called('chat_endpoint_published')).toEqual([{ name: 'alice' }]);
    expect(rows()).toEqual(['B bob You: <b>hi</b>', 'C carol there? 2']);
    expect(find('.list-card b')).toBeNull();
    const status = find<HTMLButtonElement>('button.status')!;
    expect(squash(status)).toBe('peer-to-peer ready');
    expect(status.title).toBe('Your endpoint: ep-alice-0001');
    expect(squash(find('.placeholder'))).toBe(
      'Messages are signed with your BitName and encrypted to theirs, then sent straight to their computer. ' +
        'Type a BitName in Write to a BitName… on the left to start one. The message box appears once a conversation is open.',
    );
    expect(footer()).toBe("So people can reach you, alice's profile must list this device. Publish it for alice");
  });

  it.each([
    [{ endpoint_id: null, error: 'cannot start peer-to-peer networking: no port' }, 'not connected'],
    [{ endpoint_id: null, error: null }, 'starting…'],
  ])('shows the endpoint status %j as "%s", without a footer', async (state, text) => {
    unmountPage(mounted!);
    overview = { ...overview, ...state };
    mountPage();
    await settle();
    expect(squash(find('.status'))).toBe(text);
    expect(find('button.status')).toBeNull();
    expect(find('footer.endpoint')).toBeNull();
  });

  it('says when there are no conversations, and shows an overview failure', async () => {
    unmountPage(mounted!);
    overview = { ...overview, conversations: [] };
    mountPage();
    await settle();
    expect(squash(find('.list-card p.muted'))).toBe('No conversations yet. Type a BitName above to start one.');
    shell.answers.chat_overview = () => ({ err: { kind: 'internal', message: 'the <b>history</b> is unreadable' } });
    shell.emit('chat-ready');
    await settle();
    expect(squash(find('.notice.bad'))).toBe('the <b>history</b> is unreadable');
  });

  it('opens a typed name trimmed, ignores a blank one, and reloads the list after opening', async () => {
    await openTyped('   ');
    expect(shell.called('chat_open')).toEqual([]);
    shell.calls.length = 0;
    await openTyped('  bob ');
    expect(commands()).toEqual(['chat_open', 'chat_overview']);
    expect(shell.called('chat_open')).toEqual([{ name: 'bob' }]);
    expect(find<HTMLInputElement>('input[placeholder="Write to a BitName…"]')!.value).toBe('');
    expect(find('.conv-row.active')?.textContent).toContain('bob');
    expect(squash(find('.conv-head .who'))).toBe('B bob reachable · forward secret');
    expect(find('.conv-head .who')!.getAttribute('title')).toBe("Open bob's card");
    expect(find('.secret')!.getAttribute('title')).toBe(
      "Each message uses a key that is thrown away after it, so losing a BitName key later doesn't open what was already said",
    );
    expect(find<HTMLSelectElement>('#chat-from')!.value).toBe('alice');
    expect([...root().querySelectorAll('#chat-from option')].map(squash)).toEqual(['alice', 'ann']);
    expect(composer().placeholder).toBe('Message bob…');
  });

  it('shows every outside text as text: messages, reasons, notes; untrusted and own bubbles marked', async () => {
    await openTyped('bob');
    const bubbles = [...root().querySelectorAll('.bubble')];
    expect(find('.thread b, .thread img, .thread i, .thread u')).toBeNull();
    expect(bubbles.map((b) => [b.classList.contains('mine'), b.classList.contains('untrusted')])).toEqual([
      [true, false],
      [false, true],
      [false, false],
    ]);
    expect(squash(bubbles[0]!.querySelector('.text'))).toBe('<b>hi</b>');
    expect(squash(bubbles[1]!.querySelector('.text'))).toBe('<img src=x onerror=alert(1)>');
    expect(squash(bubbles[1]!.querySelector('.reason'))).toBe('<i>bad signature</i>');
    expect(squash(bubbles[1]!.querySelector('.note'))).toBe('<u>sent from a device bob doesn\u2019t list</u>');
    expect(squash(bubbles[0]!.querySelector('.time'))).toMatch(/^\d\d[:.]\d\d/);
  });

  // A message of mine that no way confirmed, sent as ann.
  const KEPT: ChatMessage = {
    id: 'm7',
    from_me: true,
    text: 'still there?',
    at_ms: 4000,
    trust: 'verified',
    note: 'not confirmed: http://hub didn\u2019t answer in time',
    sealed: true,
    unconfirmed: { from: 'ann', armored: '-----BEGIN BITNAMES SEALED MESSAGE-----', sent_at_ms: 4000 },
  };

  it('marks a message that was not confirmed and sends it again as the same message', async () => {
    const kept = KEPT;
    shell.answers.chat_open = ({ name }) => ({ ok: conversation(String(name), { messages: [...MESSAGES, kept] }) });
    const slow = later();
    shell.answers.chat_send = () => slow.reply;
    await openTyped('bob');
    const bubbles = () => [...root().querySelectorAll('.bubble')];
    expect(bubbles().map((b) => b.classList.contains('unconfirmed'))).toEqual([false, false, false, true]);
    expect(root().querySelectorAll('.bubble button.again')).toHaveLength(1);
    const again = bubbles()[3]!.querySelector<HTMLButtonElement>('button.again')!;
    expect(squash(bubbles()[3]!.querySelector('.note'))).toBe('not confirmed: http://hub didn\u2019t answer in time');
    expect(squash(again)).toBe('Send again');

    shell.calls.length = 0;
    again.click();
    await settle();
    expect(squash(again)).toBe('Sending again…');
    expect(again.disabled).toBe(true);
    // As the name it went as, with its own text and id; the draft is not touched.
    expect(shell.called('chat_send')).toEqual([{ from: 'ann', to: 'bob', text: 'still there?', again: 'm7' }]);
    const confirmed: ChatMessage = { ...kept, note: 'waiting at http://hub until they collect it', unconfirmed: undefined };
    shell.answers.chat_open = ({ name }) => ({ ok: conversation(String(name), { messages: [...MESSAGES, confirmed] }) });
    slow.release({ ok: confirmed });
    await settle();
    expect(commands()).toEqual(['chat_send', 'chat_open', 'chat_overview']);
    expect(bubbles().some((b) => b.classList.contains('unconfirmed'))).toBe(false);
    expect(root().querySelector('.bubble button.again')).toBeNull();
  });

  it('shows a failed send again as an error and keeps offering it', async () => {
    shell.answers.chat_open = ({ name }) => ({ ok: conversation(String(name), { messages: [KEPT] }) });
    shell.answers.chat_send = () => ({ err: { kind: 'chat_undelivered', message: 'Couldn\u2019t get that to bob: down' } });
    await openTyped('bob');
    root().querySelector<HTMLButtonElement>('.bubble button.again')!.click();
    await settle();
    expect(squash(root())).toContain('Couldn\u2019t get that to bob: down');
    expect(squash(root().querySelector('.bubble button.again'))).toBe('Send again');
  });

  it('reveals the file of a file bubble and never opens it', async () => {
    shell.answers['shell:reveal'] = () => ({ ok: null });
    await openTyped('bob');
    const file = find<HTMLButtonElement>('.bubble button.file')!;
    expect(file.title).toBe('/data/attachments/report.pdf');
    expect(squash(file)).toBe('report.pdf');
    file.click();
    await settle();
    expect(shell.called('shell:reveal')).toEqual([{ path: '/data/attachments/report.pdf' }]);
    expect(commands().filter((c) => c.startsWith('shell:'))).toEqual(['shell:reveal']);
  });

  it.each([
    [{ endpoints: ['a', 'b'] }, 'C carol 2 devices'],
    [{ endpoints: [], hubs: ['http://hub'] }, 'C carol not listening — mail waits at their hub'],
    [{ endpoints: [], contact: { status: 'keys_changed' } }, 'C carol no chat endpoint published · keys changed since you saved them'],
  ])('heads a conversation %j with "%s"', async (over, text) => {
    shell.answers.chat_open = ({ name }) => ({ ok: conversation(String(name), over as Partial<Conversation>) });
    await openTyped('carol');
    expect(squash(find('.conv-head .who'))).toBe(text);
    expect(squash(find('.thread'))).toBe('No messages yet.');
  });

  it('drops a late chat_open answer for a conversation that is no longer current', async () => {
    const slow = later();
    shell.answers.chat_open = ({ name }) => (name === 'bob' ? slow.reply : { ok: conversation(String(name)) });
    await openTyped('bob');
    await openTyped('carol');
    expect(squash(find('.conv-title'))).toBe('carol');
    slow.release({ ok: conversation('bob') });
    await settle();
    expect(squash(find('.conv-title'))).toBe('carol');
    expect(root().querySelectorAll('.bubble')).toHaveLength(0);
  });

  it('closes the conversation when opening fails, showing the error', async () => {
    await openTyped('bob');
    shell.answers.chat_open = () => ({ err: { kind: 'unreachable', message: 'the BitNames node is unreachable' } });
    await openTyped('bob');
    expect(find('.conv-head')).toBeNull();
    expect(squash(find('.notice.bad'))).toContain('the BitNames node is unreachable');
  });

  it('opens the pending chat of the navigation store once', async () => {
    unmountPage(mounted!);
    nav.chatWith('carol');
    mountPage();
    await settle();
    expect(shell.called('chat_open')).toEqual([{ name: 'carol' }]);
    expect(nav.pendingChat).toBeNull();
    expect(squash(find('.conv-title'))).toBe('carol');
  });

  it('reopens only the open conversation on "chat-message", and reloads the list for any', async () => {
    await openTyped('bob');
    shell.calls.length = 0;
    overview.conversations[1]!.unread = 3;
    shell.emit('chat-message', 'carol');
    await settle();
    expect(commands()).toEqual(['chat_overview']);
    expect(rows()[1]).toBe('C carol there? 3');
    shell.emit('chat-message', 'bob');
    await settle();
    expect(commands()).toEqual(['chat_overview', 'chat_overview', 'chat_open', 'chat_overview']);
    expect(shell.called('chat_open')).toEqual([{ name: 'bob' }]);
  });

  it('sends with Enter, breaks the line with Shift+Enter, clears the draft and reopens', async () => {
    await openTyped('bob');
    expect(sendButton().disabled).toBe(true);
    type(composer(), '   ');
    expect(keydown(composer(), 'Enter')).toBe(true);
    expect(sendButton().disabled).toBe(true);
    type(composer(), 'line one');
    expect(keydown(composer(), 'Enter', true)).toBe(false);
    await settle();
    expect(shell.called('chat_send')).toEqual([]);
    type(composer(), 'line one\nline two');
    shell.calls.length = 0;
    keydown(composer(), 'Enter');
    await settle();
    expect(shell.called('chat_send')).toEqual([{ from: 'alice', to: 'bob', text: 'line one\nline two', again: null }]);
    expect(commands()).toEqual(['chat_send', 'chat_open', 'chat_overview']);
    expect(composer().value).toBe('');
  });

  it('sends as the name chosen under "as", and says "Sending…" while it runs', async () => {
    const slow = later();
    shell.answers.chat_send = () => slow.reply;
    await openTyped('bob');
    const as = find<HTMLSelectElement>('#chat-from')!;
    as.value = 'ann';
    as.dispatchEvent(new Event('change'));
    flushSync();
    type(composer(), 'hello');
    sendButton().click();
    await settle();
    expect(squash(sendButton())).toBe('Sending…');
    expect(sendButton().disabled).toBe(true);
    slow.release({ ok: MESSAGES[0] });
    await settle();
    expect(shell.called('chat_send')).toEqual([{ from: 'ann', to: 'bob', text: 'hello', again: null }]);
    expect(squash(sendButton())).toBe('Send');
  });

  it('does not bring back a conversation the user left while a send was on its way', async () => {
    const slow = later();
    shell.answers.chat_send = () => slow.reply;
    await openTyped('bob');
    type(composer(), 'hello');
    sendButton().click();
    await settle();
    await openTyped('carol');
    shell.calls.length = 0;
    slow.release({ ok: MESSAGES[0] });
    await settle();
    expect(shell.called('chat_open')).toEqual([]);
    expect(squash(find('.conv-title'))).toBe('carol');
  });

  it('turns a price into the paid prompt, keeps the draft, and pays it on request', async () => {
    shell.answers.chat_send = () => ({
      err: {
        kind: 'payment_required',
        message: 'bob charges 500 sats to strangers',
        data: { name: 'bob', price_sats: 500 },
      },
    });
    shell.answers.paymail_send = () => ({ ok: MESSAGES[0] });
    await openTyped('bob');
    type(composer(), 'first words');
    sendButton().click();
    await settle();
    expect(find('.notice.bad')).toBeNull();
    expect(squash(find('.paid'))).toBe(
      "bob asks 500 sats from people they haven't talked to. The payment carries your message with it, sealed to them. " +
        'Once they reply, writing is free. Send with 500 sats Keep it as a draft',
    );
    expect(composer().value).toBe('first words');
    await click('Keep it as a draft');
    expect(find('.paid')).toBeNull();
    expect(composer().value).toBe('first words');

    sendButton().click();
    await settle();
    shell.calls.length = 0;
    await click('Send with 500 sats');
    expect(shell.called('paymail_send')).toEqual([{ from: 'alice', to: 'bob', text: 'first words', sats: 500, feeSats: 1000 }]);
    expect(commands()).toEqual(['paymail_send', 'chat_open', 'chat_overview']);
    expect(find('.paid')).toBeNull();
    expect(composer().value).toBe('');
  });

  it('shows a payment refusal without a numeric price as an error, and a failed paid send', async () => {
    shell.answers.chat_send = () => ({
      err: { kind: 'payment_required', message: 'bob charges strangers', data: { price_sats: 'lots' } },
    });
    await openTyped('bob');
    type(composer(), 'hi');
    sendButton().click();
    await settle();
    expect(find('.paid')).toBeNull();
    expect(squash(find('.notice.bad'))).toContain('bob charges strangers');
    expect(squash(find('.notice.bad'))).toContain(new VornError('payment_required', '').hint!);

    shell.answers.chat_send = () => ({ err: { kind: 'payment_required', message: 'm', data: { price_sats: 7 } } });
    shell.answers.paymail_send = () => ({ err: { kind: 'not_enough_funds', message: 'not enough coins' } });
    sendButton().click();
    await settle();
    await click('Send with 7 sats');
    expect(squash(find('.notice.bad'))).toContain('not enough coins');
    expect(find('.paid')).not.toBeNull();
    expect(composer().value).toBe('hi');
  });

  it('disables the composer while the node is offline, and while the peer is unreachable', async () => {
    await openTyped('bob');
    type(composer(), 'hello');
    expect(sendButton().disabled).toBe(false);
    expect(fileButton().disabled).toBe(false);
    nodeStatus.status = null;
    nodeStatus.error = new VornError('unreachable', 'the BitNames node is unreachable');
    flushSync();
    expect(composer().disabled).toBe(true);
    expect(composer().placeholder).toBe('Your node is offline');
    expect(sendButton().disabled).toBe(true);
    expect(fileButton().disabled).toBe(true);
    keydown(composer(), 'Enter');
    await settle();
    expect(shell.called('chat_send')).toEqual([]);

    nodeStatus.error = null;
    nodeStatus.status = { ...nodeStatus.status!, reachable: true } as never;
    shell.answers.chat_open = ({ name }) => ({
      ok: conversation(String(name), { endpoints: [], unreachable: "bob hasn't set up chat: their BitName publishes no endpoint." }),
    });
    await settle();
    await openTyped('bob');
    expect(squash(find('.conv-card .notice.warn'))).toBe("bob hasn't set up chat: their BitName publishes no endpoint.");
    expect(composer().disabled).toBe(true);
    expect(composer().placeholder).toBe('Message bob…');
    expect(sendButton().disabled).toBe(true);
    expect(fileButton().disabled).toBe(true);
  });

  it('disables sending without a name to send as', async () => {
    unmountPage(mounted!);
    shell.answers.my_identities = () => ({ ok: [{ name: null, can_sign: false }] });
    shell.calls.length = 0;
    mountPage();
    await settle();
    await openTyped('bob');
    expect([...root().querySelectorAll('#chat-from option')].map(squash)).toEqual(['no names yet']);
    type(composer(), 'hello');
    expect(sendButton().disabled).toBe(true);
    expect(fileButton().disabled).toBe(true);
    expect(find('footer.endpoint')).toBeNull();
    expect(shell.called('chat_endpoint_published')).toEqual([]);
  });

  it('sends a file chosen in the open dialog as the chosen name, and nothing when it is cancelled', async () => {
    let picked: unknown = null;
    shell.answers['shell:dialog_open'] = () => ({ ok: picked });
    shell.answers.chat_send_file = ({ path }) => ({ ok: { ...MESSAGES[2], file: path } });
    await openTyped('bob');
    fileButton().click();
    await settle();
    expect(shell.called('shell:dialog_open')).toEqual([{ title: 'Send a file', multiple: false }]);
    expect(shell.called('chat_send_file')).toEqual([]);
    picked = ['/home/a/notes.txt'];
    shell.calls.length = 0;
    fileButton().click();
    await settle();
    expect(shell.called('chat_send_file')).toEqual([{ from: 'alice', to: 'bob', path: '/home/a/notes.txt' }]);
    expect(commands()).toEqual(['shell:dialog_open', 'chat_send_file', 'chat_open', 'chat_overview']);
    shell.answers.chat_send_file = () => ({
      err: { kind: 'invalid_input', message: 'that file is too big to send in a message (156 KB; the limit is 150 KB).' },
    });
    fileButton().click();
    await settle();
    expect(squash(find('.notice.bad'))).toContain('that file is too big');
  });

  it('exports through the save dialog with "{name}.txt" and the name sent as', async () => {
    let chosen: string | null = null;
    shell.answers['shell:dialog_save'] = () => ({ ok: chosen });
    shell.answers.chat_export = ({ path }) => ({ ok: path });
    await openTyped('bob');
    await click('Export');
    expect(shell.called('shell:dialog_save')).toEqual([{ title: 'Export conversation', defaultPath: 'bob.txt' }]);
    expect(shell.called('chat_export')).toEqual([]);
    expect(button('Export').title).toBe('Write this conversation to a text file');
    chosen = '/home/a/bob.txt';
    await click('Export');
    expect(shell.called('chat_export')).toEqual([{ name: 'bob', path: '/home/a/bob.txt', me: 'alice' }]);
    expect(squash(find('.main-col > .notice.ok'))).toBe('Saved to /home/a/bob.txt');
    shell.answers.chat_export = () => ({ err: { kind: 'not_found', message: 'There is nothing to export yet.' } });
    await click('Export');
    expect(squash(find('.notice.bad'))).toBe('There is nothing to export yet.');
  });

  it('exports with a null name to write as when there is none', async () => {
    unmountPage(mounted!);
    shell.answers.my_identities = () => ({ ok: [] });
    shell.answers['shell:dialog_save'] = () => ({ ok: '/t/carol.txt' });
    shell.answers.chat_export = ({ path }) => ({ ok: path });
    mountPage();
    await settle();
    await openTyped('carol');
    await click('Export');
    expect(shell.called('chat_export')).toEqual([{ name: 'carol', path: '/t/carol.txt', me: null }]);
  });

  it('searches on every input, says when nothing matches, and goes back to the list on a blank query', async () => {
    shell.answers.chat_search = ({ query }) => ({
      ok: query === 'hi' ? [{ name: 'bob', message: MESSAGES[0] }] : [],
    });
    const field = find<HTMLInputElement>('input[placeholder="Search messages…"]')!;
    type(field, ' hi ');
    await settle();
    expect(shell.called('chat_search')).toEqual([{ query: 'hi' }]);
    expect([...root().querySelectorAll('ul[aria-label="Search results"] li')].map(squash)).toEqual(['bob <b>hi</b>']);
    expect(find('ul[aria-label="Conversations"]')).toBeNull();
    type(field, 'zzz');
    await settle();
    expect(squash(find('.list-card p.muted'))).toBe('Nothing matches.');
    type(field, '  ');
    await settle();
    expect(shell.called('chat_search')).toHaveLength(2);
    expect(rows()).toHaveLength(2);
    type(field, 'hi');
    await settle();
    find<HTMLButtonElement>('ul[aria-label="Search results"] button')!.click();
    await settle();
    expect(shell.called('chat_open')).toEqual([{ name: 'bob' }]);
    expect(field.value).toBe('');
    expect(rows()).toHaveLength(2);
  });

  it('drops a late search answer for a query that is no longer current', async () => {
    const slow = later();
    shell.answers.chat_search = ({ query }) => (query === 'h' ? slow.reply : { ok: [] });
    const field = find<HTMLInputElement>('input[placeholder="Search messages…"]')!;
    type(field, 'h');
    type(field, 'hi');
    await settle();
    expect(squash(find('.list-card p.muted'))).toBe('Nothing matches.');
    slow.release({ ok: [{ name: 'bob', message: MESSAGES[0] }] });
    await settle();
    expect(squash(find('.list-card p.muted'))).toBe('Nothing matches.');
  });

  it('deletes the open conversation, emptying the right card, also when forgetting fails', async () => {
    shell.answers.chat_forget = () => ({ err: 'Command chat_forget not found' });
    await openTyped('bob');
    shell.calls.length = 0;
    overview.conversations.shift();
    const del = find<HTMLButtonElement>('button[aria-label="Delete this conversation"]')!;
    expect(del.title).toBe('Delete this conversation');
    del.click();
    await settle();
    expect(commands()).toEqual(['chat_forget', 'chat_overview']);
    expect(shell.called('chat_forget')).toEqual([{ name: 'bob' }]);
    expect(find('.conv-head')).toBeNull();
    expect(find('.placeholder')).not.toBeNull();
    expect(find('.notice.bad')).toBeNull();
    expect(rows()).toEqual(['C carol there? 2']);
  });

  it('asks before deleting a conversation with paid messages, saying how many go with it', async () => {
    const paid = (id: string, sats: number): ChatMessage => ({
      id,
      from_me: false,
      text: 'may I?',
      at_ms: 4000,
      trust: 'verified',
      note: `paid ${sats} sats to reach you`,
      sealed: false,
    });
    shell.answers.chat_open = ({ name }) => ({
      ok: conversation(String(name), { messages: [...MESSAGES, paid('t1', 500), paid('t2', 300)] }),
    });
    await openTyped('bob');
    shell.calls.length = 0;
    const del = find<HTMLButtonElement>('button[aria-label="Delete this conversation"]')!;
    del.click();
    await settle();
    expect(commands()).toEqual([]);
    const ask = find('[role="alertdialog"]')!;
    expect(ask.getAttribute('aria-label')).toBe('Delete this conversation?');
    expect(squash(ask.querySelector('strong'))).toBe('This conversation holds 2 paid messages.');
    expect(squash(ask)).toContain('Deleting it deletes them from My PayMail too.');
    const buttons = [...ask.querySelectorAll('button')];
    expect(buttons.map((b) => squash(b))).toEqual(['Delete with 2 paid messages', 'Keep the conversation']);
    buttons[1]!.click();
    await settle();
    expect(find('[role="alertdialog"]')).toBeNull();
    expect(commands()).toEqual([]);
    expect(find('.conv-head')).not.toBeNull();

    del.click();
    await settle();
    find<HTMLButtonElement>('[role="alertdialog"] button')!.click();
    await settle();
    expect(shell.called('chat_forget')).toEqual([{ name: 'bob' }]);
    expect(find('[role="alertdialog"]')).toBeNull();
  });

  it('checks for mail from the status button, reopening the open conversation when it has news', async () => {
    const slow = later();
    shell.answers.chat_collect = () => slow.reply;
    await openTyped('bob');
    shell.calls.length = 0;
    find<HTMLButtonElement>('button.status')!.click();
    await settle();
    expect(squash(find('button.status'))).toBe('checking for mail…');
    expect(find<HTMLButtonElement>('button.status')!.disabled).toBe(true);
    slow.release({ ok: ['carol', 'bob'] });
    await settle();
    expect(commands()).toEqual(['chat_collect', 'chat_overview', 'chat_open', 'chat_overview']);
    expect(squash(find('button.status'))).toBe('peer-to-peer ready');
    shell.answers.chat_collect = () => ({ ok: ['carol'] });
    shell.calls.length = 0;
    find<HTMLButtonElement>('button.status')!.click();
    await settle();
    expect(commands()).toEqual(['chat_collect', 'chat_overview']);
  });
});

describe('Chat page endpoint footer', () => {
  it('asks again on every change of the name to send as', async () => {
    await openTyped('bob');
    shell.answers.chat_endpoint_published = ({ name }) => ({ ok: name === 'ann' });
    const as = find<HTMLSelectElement>('#chat-from')!;
    as.value = 'ann';
    as.dispatchEvent(new Event('change'));
    await settle();
    expect(shell.called('chat_endpoint_published')).toEqual([{ name: 'alice' }, { name: 'ann' }]);
    expect(footer()).toBe("ann's profile lists this device, so people can reach you.");
  });

  it('publishes, re-checks every 3 s for 20 tries, then offers the publish link again', async () => {
    shell.answers.chat_publish_endpoint = () => ({ ok: { name: 'alice', stage: 'pending' } });
    await click('Publish it for alice');
    expect(shell.called('chat_publish_endpoint')).toEqual([{ name: 'alice', onlyThisDevice: false }]);
    expect(footer()).toBe('Publishing your endpoint for alice; it takes one block. This will clear by itself.');
    const asked = () => shell.called('chat_endpoint_published').length;
    const before = asked();
    await settle(2999);
    expect(asked()).toBe(before);
    await settle(1);
    expect(asked()).toBe(before + 1);
    await settle(3000 * 18);
    expect(asked()).toBe(before + 19);
    expect(footer()).toContain('Publishing your endpoint for alice');
    await settle(3000);
    expect(asked()).toBe(before + 20);
    expect(footer()).toBe("So people can reach you, alice's profile must list this device. Publish it for alice");
    await settle(60_000);
    expect(asked()).toBe(before + 20);
  });

  it('tells what the other devices listed will read, and offers this device only', async () => {
    const note = 'alice also lists 1 other device of yours. Publish for this device only to have every conversation come here.';
    shell.answers.chat_publish_endpoint = ({ onlyThisDevice }) => ({
      ok: onlyThisDevice ? { name: 'alice' } : { name: 'alice', other_devices: ['e1'], devices_note: note },
    });
    await click('Publish it for alice');
    expect(footer()).toBe(`${note} Only this device Publishing your endpoint for alice; it takes one block. This will clear by itself.`);
    await click('Only this device');
    expect(shell.called('chat_publish_endpoint')).toEqual([
      { name: 'alice', onlyThisDevice: false },
      { name: 'alice', onlyThisDevice: true },
    ]);
    expect(footer()).toBe('Publishing your endpoint for alice; it takes one block. This will clear by itself.');
  });

  it('ends the re-check at a true answer', async () => {
    shell.answers.chat_publish_endpoint = () => ({ ok: {} });
    await click('Publish it for alice');
    const before = shell.called('chat_endpoint_published').length;
    shell.answers.chat_endpoint_published = () => ({ ok: true });
    await settle(3000);
    expect(footer()).toBe("alice's profile lists this device, so people can reach you.");
    await settle(60_000);
    expect(shell.called('chat_endpoint_published').length).toBe(before + 1);
  });

  it('says "Publishing…" while the call runs, and shows its failure', async () => {
    const slow = later();
    shell.answers.chat_publish_endpoint = () => slow.reply;
    button('Publish it for alice').click();
    await settle();
    expect(button('Publishing…').disabled).toBe(true);
    slow.release({ err: { kind: 'config', message: 'Set a hosted resolver under Settings → Public profiles first.' } });
    await settle();
    expect(squash(find('.notice.bad'))).toContain('Set a hosted resolver');
    expect(footer()).toBe("So people can reach you, alice's profile must list this device. Publish it for alice");
  });

  it('lets a newer publication replace the running re-check', async () => {
    shell.answers.chat_publish_endpoint = () => ({ ok: {} });
    await openTyped('bob');
    await click('Publish it for alice');
    await settle(3000 * 5);
    const as = find<HTMLSelectElement>('#chat-from')!;
    as.value = 'ann';
    as.dispatchEvent(new Event('change'));
    await settle();
    expect(footer()).toBe("So people can reach you, ann's profile must list this device. Publish it for ann");
    await click('Publish it for ann');
    shell.calls.length = 0;
    await settle(3000 * 30);
    expect(new Set(shell.called('chat_endpoint_published').map((a) => a.name))).toEqual(new Set(['ann']));
    expect(shell.called('chat_endpoint_published')).toHaveLength(20);
    as.value = 'alice';
    as.dispatchEvent(new Event('change'));
    await settle();
    expect(footer()).toBe("So people can reach you, alice's profile must list this device. Publish it for alice");
  });

  it('stops re-checking when the page goes away', async () => {
    shell.answers.chat_publish_endpoint = () => ({ ok: {} });
    await click('Publish it for alice');
    await settle(3000);
    const before = shell.called('chat_endpoint_published').length;
    unmountPage(mounted!);
    mounted = null;
    await settle(60_000);
    expect(shell.called('chat_endpoint_published').length).toBe(before);
  });
});
