// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Channels from '../../src/pages/Channels.svelte';
import type { ChannelRead, ChannelView } from '../../src/lib/types';
import { byText, installShellDouble, mountOnline, settle, type, unmountPage, type MountedPage, type ShellDouble } from './shell-double';

const NEWS: ChannelView = {
  name: 'news',
  kind: 'broadcast',
  authors: ['bob'],
  hubs: [],
  members: [],
  epoch: 0,
  moderators: [],
  banned: [],
  title: '<b>Release</b> notes',
  description: '<img src=x onerror=alert(1)>',
  can_post: ['alice', 'bob'],
  followed: false,
};

const READS: ChannelRead[] = [
  { id: 'p2', channel: 'news', author: 'bob', at_ms: 2000, text: '<i>second</i>', signature: 'ab', trust: 'verified' },
  {
    id: 'p1',
    channel: 'news',
    author: 'mallory',
    at_ms: 1000,
    text: 'first',
    signature: 'cd',
    trust: 'unverified',
    reason: 'mallory may not post to news',
  },
];

let shell: ShellDouble;
let mounted: MountedPage;
let follows: string[];

beforeAll(() => {
  shell = installShellDouble();
});

beforeEach(async () => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  follows = [];
  shell.answers = {
    node_status: () => ({ ok: null }),
    channels_followed: () => ({ ok: follows }),
    my_identities: () => ({ ok: [{ name: 'alice', can_sign: true }, { name: null, can_sign: false }, { name: 'bob', can_sign: true }] }),
    channel_open: ({ name }) =>
      name === 'news'
        ? { ok: NEWS }
        : { err: { kind: 'not_found', message: `\`${String(name)}\` is not a channel: its BitName publishes no channel description` } },
    channel_posts: () => ({ ok: READS }),
    channel_post: ({ text }) => ({ ok: { ...READS[0], id: 'p3', text } }),
    channel_follow: ({ name }) => ({ ok: (follows = [...follows, String(name)].sort()) }),
    channel_unfollow: ({ name }) => ({ ok: (follows = follows.filter((f) => f !== name)) }),
    channel_declare: () => ({ ok: { name: 'alice' } }),
  };
  mounted = mountOnline(Channels, { id: 'channels' });
  await settle();
});

afterEach(() => {
  unmountPage(mounted);
  vi.useRealTimers();
});

const root = () => mounted.target;
const button = (text: string) => byText<HTMLButtonElement>(root(), 'button', text);
const squash = (el: Element) => el.textContent!.replace(/\s+/g, ' ').trim();
const field = <T extends HTMLElement>(selector: string) => root().querySelector<T>(selector)!;

async function openTyped(text: string) {
  type(field<HTMLInputElement>('input[aria-label="Channel name"]'), text);
  field<HTMLButtonElement>('button[aria-label="Open channel"]').click();
  await settle();
}

describe('Channels page', () => {
  it('loads the follow list, then the own names, once online', () => {
    expect(shell.calls.map((c) => c.cmd).filter((c) => c !== 'node_status')).toEqual(['channels_followed', 'my_identities']);
    expect(squash(root())).toContain('A channel is a BitName that publishes posts.');
    expect([...root().querySelectorAll('.own .link')].map(squash)).toEqual(['alice', 'bob']);
  });

  it('ignores a blank name, opens a trimmed one and reads its posts after the view', async () => {
    await openTyped('   ');
    expect(shell.called('channel_open')).toEqual([]);
    await openTyped('  news ');
    expect(shell.calls.map((c) => c.cmd).slice(-2)).toEqual(['channel_open', 'channel_posts']);
    expect(shell.called('channel_open')).toEqual([{ name: 'news' }]);
    expect(field<HTMLInputElement>('input[aria-label="Channel name"]').value).toBe('');
    expect(field<HTMLSelectElement>('select[aria-label="Post as"]').value).toBe('alice');
    expect(squash(root().querySelector('.channel-head')!)).toBe('# <b>Release</b> notes news · by invitation · 2 authors Follow');
  });

  it('shows outside text as text only, and the reason of an unverified post', async () => {
    await openTyped('news');
    expect(root().querySelector('.channel-head b, .description img, .post i')).toBeNull();
    expect(squash(root().querySelector('.description')!)).toBe('<img src=x onerror=alert(1)>');
    const posts = [...root().querySelectorAll('.post')];
    expect(posts.map((p) => p.classList.contains('untrusted'))).toEqual([false, true]);
    expect(squash(posts[0]!)).toContain('<i>second</i>');
    expect(squash(posts[1]!.querySelector('.reason')!)).toBe('mallory may not post to news');
  });

  it('clears the channel and its posts when opening fails', async () => {
    await openTyped('news');
    await openTyped('plain');
    expect(squash(root().querySelector('.notice.bad')!)).toContain('`plain` is not a channel');
    expect(root().querySelector('.channel-head, .post')).toBeNull();
  });

  it('posts the draft as the chosen author, clears it and reads the posts again', async () => {
    await openTyped('news');
    const post = () => byText<HTMLButtonElement>(root(), 'button', 'Post');
    expect(post().disabled).toBe(true);
    type(field<HTMLTextAreaElement>('textarea'), '   ');
    expect(post().disabled).toBe(true);
    expect(field<HTMLTextAreaElement>('textarea').placeholder).toBe('Post to news…');
    const author = field<HTMLSelectElement>('select[aria-label="Post as"]');
    author.value = 'bob';
    author.dispatchEvent(new Event('change'));
    type(field<HTMLTextAreaElement>('textarea'), 'hello');
    post().click();
    await settle();
    expect(shell.called('channel_post')).toEqual([{ name: 'news', author: 'bob', text: 'hello' }]);
    expect(shell.called('channel_posts')).toHaveLength(2);
    expect(field<HTMLTextAreaElement>('textarea').value).toBe('');
  });

  it('shows no composer where the user may not post', async () => {
    shell.answers.channel_open = () => ({ ok: { ...NEWS, can_post: [] } });
    await openTyped('news');
    expect(root().querySelector('.composer')).toBeNull();
  });

  it('follows and unfollows with the answer as the list, keeping the channel open', async () => {
    await openTyped('news');
    await click('Follow');
    expect([...root().querySelectorAll('.followed li')].map(squash)).toEqual(['# news']);
    expect(root().querySelector('.channel-row.active')).not.toBeNull();
    await click('Following');
    expect(shell.called('channel_unfollow')).toEqual([{ name: 'news' }]);
    expect(root().querySelectorAll('.followed li')).toHaveLength(0);
    expect(button('Follow')).toBeTruthy();
    expect(root().querySelector('.channel-head')).not.toBeNull();
  });

  it('declares a group with the members split, keeps the kind, and says when it is a channel', async () => {
    await click('alice');
    expect(squash(root().querySelector('#declare-title')!)).toBe('Turn alice into a channel');
    type(field<HTMLInputElement>('#channel-authors'), 'ignored');
    const kind = field<HTMLSelectElement>('#channel-kind');
    kind.value = 'group';
    kind.dispatchEvent(new Event('change'));
    await settle();
    type(field<HTMLInputElement>('#channel-members'), 'bob, carol dave');
    type(field<HTMLInputElement>('#channel-title'), '  ');
    await click('Publish channel');
    expect(shell.called('channel_declare')).toEqual([
      {
        name: 'alice',
        channel: { kind: 'group', authors: [], members: ['bob', 'carol', 'dave'], hubs: [], title: null, description: null },
      },
    ]);
    expect(squash(root().querySelector('.notice.ok')!)).toBe('alice is a channel once the next block confirms it.');
    await click('bob');
    expect(field<HTMLSelectElement>('#channel-kind').value).toBe('group');
    await click('bob');
    expect(root().querySelector('#declare-title')).toBeNull();
  });
});

async function click(text: string) {
  button(text).click();
  await settle();
}
