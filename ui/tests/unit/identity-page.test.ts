// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import Identity from '../../src/pages/Identity.svelte';
import { card } from '../../src/lib/stores/card.svelte';
import { nav } from '../../src/lib/stores/nav.svelte';
import type { IdentityOverview, OwnName, Profile } from '../../src/lib/types';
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

const SVK = 'bn-svk1qqqqqqqqqqqqqqqqqqqqqqqqqq';
const ENC = 'bn-enc1pppppppppppppppppppppppppp';
const HASH = 'ab'.repeat(32);

const own = (name: string | null, over: Partial<OwnName> = {}): OwnName => ({
  hash: name ? name.padEnd(64, '0') : HASH,
  name,
  seq_id: '4',
  signing_key: SVK,
  encryption_key: ENC,
  socket_addr_v4: null,
  paymail_fee_sats: null,
  commitment: null,
  ...over,
});

const OVERVIEW: IdentityOverview = {
  has_seed: true,
  names: [
    own('alice', { commitment: 'c0'.repeat(32), paymail_fee_sats: 1500, socket_addr_v4: '203.0.113.5:4000' }),
    own('bob', { signing_key: null }),
    own('carl', { signing_key: null, encryption_key: null }),
    own(null, { seq_id: '9' }),
  ],
  registrations: [],
  rotations: [],
  profile_jobs: [],
};

const PHRASE = 'apple banana cherry date elder fig grape honey iris jade kiwi lemon';
const publish = (signing: boolean, encryption: boolean) => ({
  signing_key: signing,
  encryption_key: encryption,
  socket_addr_v4: null,
});

let shell: ShellDouble;
let mounted: MountedPage;
let overview: IdentityOverview;

beforeAll(() => {
  shell = installShellDouble();
});

async function show(first: IdentityOverview = OVERVIEW) {
  overview = first;
  mounted = mountOnline(Identity, { id: 'identity' });
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers();
  shell.calls.length = 0;
  nav.go('identity');
  card.close();
  shell.answers = {
    node_status: () => ({ ok: null }),
    identity_overview: () => ({ ok: overview }),
    name_availability: ({ name }) => ({ ok: { name, available: name !== 'taken' } }),
    register_name: () => ({ ok: {} }),
    dismiss_name_job: () => ({ ok: null }),
    rotate_keys: () => ({ ok: {} }),
    label_identity: () => ({ ok: null }),
    chat_rotate_prekey: () => ({ ok: {} }),
    wallet_check_backup: ({ phrase }) => ({ ok: phrase === PHRASE }),
    wallet_new_phrase: () => ({ ok: PHRASE }),
    wallet_restore: () => ({ ok: null }),
  };
});

afterEach(() => {
  unmountPage(mounted);
  vi.useRealTimers();
});

const root = () => mounted.target;
const button = (text: string, within: ParentNode = root()) => byText<HTMLButtonElement>(within, 'button', text);
const squash = (el: Element | null) => (el?.textContent ?? '').replace(/\s+/g, ' ').trim();
const article = (label: string) => root().querySelector<HTMLElement>(`article[aria-label="${label}"]`)!;
const nameInput = () => root().querySelector<HTMLInputElement>('#register-name')!;
const registerButton = () => button('Register');
const availability = () => squash(root().querySelector('.availability'));
const overviews = () => shell.called('identity_overview').length;

async function click(text: string, within?: ParentNode) {
  button(text, within).click();
  await settle();
}

describe('Your names page', () => {
  it('lists the names with their keys, tags, numbers and prices', async () => {
    await show();
    const alice = article('alice');
    expect(squash(alice.querySelector('.title'))).toBe('alice has a public profile #4');
    expect(squash(alice.querySelector('.keys'))).toBe(
      'signs with bn-svk1qqqqqq…qqqqqq receives with bn-enc1pppppp…pppppp reachable at 203.0.113.5:4000 strangers pay 1,500 sats',
    );
    expect(squash(article('carl').querySelector('.keys'))).toBe('signs with none receives with none strangers pay free');
    const hashOnly = article(`Unlabeled name ${HASH}`);
    expect(squash(hashOnly.querySelector('.title'))).toBe('Unlabeled name abababab…abab #9');
    expect(squash(hashOnly.querySelector('.avatar'))).toBe('?');
    expect(squash(hashOnly.querySelector('.side'))).toBe('This is mine…');
    expect(squash(alice.querySelector('.side'))).toBe('Public profile… Replace keys… Price to write to you… New chat key…');
    button('alice', alice).click();
    expect(card.name).toBe('alice');
    await click('Price to write to you…', alice);
    expect(nav.view).toBe('paymail');
  });

  it('shows names and reasons from outside as text only', async () => {
    await show({
      ...OVERVIEW,
      names: [own('<img src=x onerror=alert(1)>')],
      rotations: [{ name: '<img src=x onerror=alert(1)>', stage: 'failed', reason: '<b>node said no</b>' }],
      registrations: [{ name: '<i>zed</i>', stage: 'failed', reason: '<script>x()</script>', publish: publish(true, true) }],
    });
    expect(root().querySelector('.identity img, .identity b, .identity i, .identity script')).toBeNull();
    expect(squash(root())).toContain('<b>node said no</b> Dismiss');
    expect(squash(root())).toContain('<script>x()</script> Try again');
  });

  it('says so when the wallet holds no names', async () => {
    await show({ ...OVERVIEW, names: [] });
    expect(squash(root())).toContain("You don't hold any BitNames yet. Register your first one below.");
  });

  it('shows a failed load in the common notice', async () => {
    shell.answers.identity_overview = () => ({
      err: { kind: 'unreachable', message: 'cannot reach the BitNames node at http://127.0.0.1:6002' },
    });
    await show();
    expect(squash(root().querySelector('.notice.bad'))).toBe(
      'cannot reach the BitNames node at http://127.0.0.1:6002 Make sure your BitNames node is running, then check the address in Settings.',
    );
  });

  it('reloads on identity-changed without waiting for a poll', async () => {
    await show();
    expect(overviews()).toBe(1);
    overview = { ...OVERVIEW, names: [own('dora')] };
    shell.emit('identity-changed');
    await settle();
    expect(overviews()).toBe(2);
    expect(article('dora')).not.toBeNull();
    await settle(10_000);
    expect(overviews()).toBe(2);
  });

  it('shows only the latest of overlapping loads', async () => {
    await show();
    const slow = later();
    shell.answers.identity_overview = () => slow.reply;
    shell.emit('identity-changed');
    await settle();
    shell.answers.identity_overview = () => ({ ok: { ...OVERVIEW, names: [own('newest')] } });
    shell.emit('identity-changed');
    await settle();
    slow.release({ ok: { ...OVERVIEW, names: [own('stale')] } });
    await settle();
    expect(article('newest')).not.toBeNull();
    expect(article('stale')).toBeNull();
  });
});

describe('registering', () => {
  it('asks once, 400 ms after the last key, and enables Register for that exact text', async () => {
    await show();
    expect(availability()).toBe('Names are case-sensitive: “Alice” and “alice” are different names.');
    type(nameInput(), 'z');
    await settle(200);
    type(nameInput(), 'zo');
    await settle(200);
    type(nameInput(), ' zoe ');
    await settle(399);
    expect(shell.called('name_availability')).toEqual([]);
    await settle(1);
    expect(shell.called('name_availability')).toEqual([{ name: 'zoe' }]);
    expect(availability()).toBe('“zoe” is available');
    expect(registerButton().disabled).toBe(false);

    type(nameInput(), ' zoey');
    expect(registerButton().disabled).toBe(true);
    expect(availability()).toBe('Names are case-sensitive: “Alice” and “alice” are different names.');
    await settle(400);
    expect(registerButton().disabled).toBe(false);

    type(nameInput(), 'taken');
    await settle(400);
    expect(availability()).toBe('“taken” is already taken');
    expect(registerButton().disabled).toBe(true);

    type(nameInput(), '   ');
    await settle(1000);
    expect(shell.called('name_availability')).toHaveLength(3);
  });

  it('drops an availability answer that arrives after a newer one', async () => {
    await show();
    const slow = later();
    shell.answers.name_availability = () => slow.reply;
    type(nameInput(), 'ali');
    await settle(400);
    expect(availability()).toBe('Checking…');
    shell.answers.name_availability = ({ name }) => ({ ok: { name, available: true } });
    type(nameInput(), 'alice2');
    await settle(400);
    expect(availability()).toBe('“alice2” is available');
    slow.release({ ok: { name: 'ali', available: false } });
    await settle();
    expect(availability()).toBe('“alice2” is available');
    expect(registerButton().disabled).toBe(false);
    expect(shell.called('name_availability')).toEqual([{ name: 'ali' }, { name: 'alice2' }]);
  });

  it('registers the text as typed with the chosen keys, then clears the form and reloads', async () => {
    await show();
    type(nameInput(), ' zoe');
    await settle(400);
    const boxes = root().querySelectorAll<HTMLInputElement>('fieldset.publish input[type="checkbox"]');
    expect([...boxes].map((b) => b.checked)).toEqual([true, true]);
    boxes[0]!.click();
    await click('Register');
    expect(shell.called('register_name')).toEqual([{ name: ' zoe', publish: publish(false, true) }]);
    expect(nameInput().value).toBe('');
    expect(registerButton().disabled).toBe(true);
    expect(overviews()).toBe(2);
  });

  it('shows a refused registration under the form', async () => {
    await show();
    shell.answers.register_name = () => ({ err: { kind: 'name_taken', message: '`zoe` is already registered by someone' } });
    type(nameInput(), 'zoe');
    await settle(400);
    await click('Register');
    expect(squash(root().querySelector('[aria-labelledby="register-title"] .notice.bad'))).toBe(
      '`zoe` is already registered by someone',
    );
    expect(nameInput().value).toBe('zoe');
  });

  it('polls every 3 seconds while a registration is under way, and stops once it is done', async () => {
    await show({ ...OVERVIEW, registrations: [{ name: 'zoe', stage: 'registering', reason: null, publish: publish(true, true) }] });
    const job = article('Registration of zoe');
    const steps = [...job.querySelectorAll('ol[aria-label="Registration progress"] li')];
    const state = (li: Element) => (li.classList.contains('done') ? 'done' : li.getAttribute('aria-current') ?? '');
    expect(steps.map((li) => [squash(li), state(li)])).toEqual([
      ['Reserve', 'done'],
      ['Reveal & publish keys', 'step'],
      ['Registered', ''],
    ]);
    expect(steps[1]!.classList.contains('active')).toBe(true);
    expect(squash(job)).toContain('Waiting for the next block…');
    expect(squash(job)).not.toContain('Dismiss');

    await settle(2999);
    expect(overviews()).toBe(1);
    await settle(1);
    expect(overviews()).toBe(2);
    overview = { ...OVERVIEW, registrations: [{ name: 'zoe', stage: 'done', reason: null, publish: publish(true, true) }] };
    await settle(3000);
    expect(overviews()).toBe(3);
    const done = article('Registration of zoe');
    expect([...done.querySelectorAll('li')].map(state)).toEqual(['done', 'done', 'step']);
    expect(squash(done.querySelector('[role="status"]'))).toBe('zoe is yours. It can sign and receive right away.');
    await settle(9000);
    expect(overviews()).toBe(3);

    await click('Dismiss', done);
    expect(shell.called('dismiss_name_job')).toEqual([{ name: 'zoe' }]);
    expect(overviews()).toBe(4);
  });

  it('"Try again" restores the name and key choices of a failed job and checks it at once', async () => {
    await show({
      ...OVERVIEW,
      registrations: [{ name: 'zed', stage: 'failed', reason: 'Someone registered `zed` first.', publish: publish(false, true) }],
    });
    const job = article('Registration of zed');
    expect(squash(job)).toBe('zed Dismiss Someone registered `zed` first. Try again');
    overview = OVERVIEW;
    await click('Try again', job);
    expect(shell.called('dismiss_name_job')).toEqual([{ name: 'zed' }]);
    expect(overviews()).toBe(2);
    expect(shell.called('name_availability')).toEqual([{ name: 'zed' }]);
    expect(nameInput().value).toBe('zed');
    const boxes = root().querySelectorAll<HTMLInputElement>('fieldset.publish input[type="checkbox"]');
    expect([...boxes].map((b) => b.checked)).toEqual([false, true]);
    expect(registerButton().disabled).toBe(false);
  });
});

describe("a name's keys", () => {
  it.each([
    ['alice', 'Replace keys…', [true, true]],
    ['bob', 'Replace keys…', [false, true]],
    ['carl', 'Publish keys…', [true, true]],
  ])('%s offers "%s" and ticks %j', async (name, label, ticked) => {
    await show();
    await click(label, article(name));
    const box = root().querySelector(`[aria-label="Replace keys for ${name}"]`)!;
    expect(squash(box)).toContain(`Replace keys for ${name}? Your wallet makes new keys and publishes them on the chain.`);
    expect([...box.querySelectorAll<HTMLInputElement>('input[type="checkbox"]')].map((b) => b.checked)).toEqual(ticked);
    expect(squash(article(name).querySelector('.side'))).toBe('');
  });

  it('replaces the chosen keys, closes the box and shows the job until it is dismissed', async () => {
    await show();
    await click('Replace keys…', article('bob'));
    const box = () => root().querySelector(`[aria-label="Replace keys for bob"]`)!;
    const [signing, encryption] = box().querySelectorAll<HTMLInputElement>('input[type="checkbox"]');
    encryption!.click();
    await settle();
    expect(button('Replace keys', box()).disabled).toBe(true);
    signing!.click();
    await settle();

    shell.answers.rotate_keys = () => ({ err: { kind: 'internal', message: 'the node refused the update' } });
    await click('Replace keys', box());
    expect(squash(box().querySelector('.bad-text'))).toBe('the node refused the update');

    shell.answers.rotate_keys = () => ({ ok: {} });
    overview = { ...OVERVIEW, rotations: [{ name: 'bob', stage: 'pending', reason: null }] };
    await click('Replace keys', box());
    expect(shell.called('rotate_keys')).toEqual([
      { name: 'bob', signing: true, encryption: false },
      { name: 'bob', signing: true, encryption: false },
    ]);
    expect(root().querySelector('[aria-label="Replace keys for bob"]')).toBeNull();
    expect(squash(article('bob'))).toContain('Publishing new keys… waiting for the next block.');
    expect(squash(article('bob').querySelector('.side'))).toBe('');

    overview = { ...OVERVIEW, rotations: [{ name: 'bob', stage: 'done', reason: null }] };
    await settle(3000);
    expect(squash(article('bob'))).toContain('New keys published. Older signatures no longer verify as bob. OK');
    overview = OVERVIEW;
    await click('OK', article('bob'));
    expect(shell.called('dismiss_name_job')).toEqual([{ name: 'bob' }]);
    expect(squash(article('bob'))).not.toContain('New keys published');
  });

  it('publishes a new chat key, "Publishing…" while it runs, and shows a failure under the name', async () => {
    await show();
    const slow = later();
    shell.answers.chat_rotate_prekey = () => slow.reply;
    await click('New chat key…', article('alice'));
    expect(button('Publishing…', article('alice')).disabled).toBe(true);
    slow.release({ ok: { name: 'alice' } });
    await settle();
    expect(shell.called('chat_rotate_prekey')).toEqual([{ name: 'alice' }]);
    expect(squash(article('alice'))).toContain('New chat key published; it takes a block.');

    shell.answers.chat_rotate_prekey = () => ({ err: { kind: 'resolver', message: 'the resolver refused the profile' } });
    await click('New chat key…', article('bob'));
    expect(squash(article('bob').querySelector('.bad-text'))).toBe('the resolver refused the profile');
    expect(squash(article('alice'))).not.toContain('New chat key published');
  });

  it('labels a name known by its hash only', async () => {
    await show();
    const hashOnly = article(`Unlabeled name ${HASH}`);
    await click('This is mine…', hashOnly);
    shell.answers.label_identity = () => ({ err: { kind: 'not_found', message: 'no name of your wallet is called bobby' } });
    type(hashOnly.querySelector<HTMLInputElement>('input[placeholder="which name is this?"]')!, 'bobby');
    await click('Save', hashOnly);
    expect(squash(hashOnly.querySelector('.bad-text'))).toBe('no name of your wallet is called bobby');
    shell.answers.label_identity = () => ({ ok: null });
    await click('Save', hashOnly);
    expect(shell.called('label_identity')).toEqual([{ name: 'bobby' }, { name: 'bobby' }]);
    expect(root().querySelector('input[placeholder="which name is this?"]')).toBeNull();
    expect(overviews()).toBe(2);
  });
});

describe('the recovery phrase check', () => {
  it.each([
    [PHRASE, "That's your wallet's recovery phrase."],
    [PHRASE.replace('apple', 'zebra'), "That's a valid phrase, but not this wallet's."],
  ])('tells whether %j is the wallet’s', async (typed, result) => {
    await show();
    const section = root().querySelector('[aria-labelledby="backup-title"]')!;
    const disclosure = section.querySelector<HTMLButtonElement>('button[aria-expanded]')!;
    expect(squash(disclosure)).toBe('Recovery phrase Check your backup');
    await click('Recovery phrase Check your backup', section);
    expect(disclosure.getAttribute('aria-expanded')).toBe('true');
    expect(button('Check', section).disabled).toBe(true);
    type(section.querySelector('textarea')!, typed);
    await click('Check', section);
    expect(squash(section.querySelector('[role="status"]'))).toBe(result);
    await click('Recovery phrase Hide', section);
    await click('Recovery phrase Check your backup', section);
    expect(section.querySelector('textarea')!.value).toBe('');
  });

  it("shows the node's reason for words it can't read", async () => {
    shell.answers.wallet_check_backup = () => ({
      err: { kind: 'invalid_input', message: 'that is not a recovery phrase: unknown word `qqq`' },
    });
    await show();
    const section = root().querySelector('[aria-labelledby="backup-title"]')!;
    await click('Recovery phrase Check your backup', section);
    type(section.querySelector('textarea')!, 'qqq '.repeat(12));
    await click('Check', section);
    expect(squash(section.querySelector('[role="alert"]'))).toBe('that is not a recovery phrase: unknown word `qqq`');
  });
});

describe('the wallet set-up', () => {
  const NO_SEED: IdentityOverview = { ...OVERVIEW, has_seed: false, names: [] };
  const WORDS = PHRASE.split(' ');

  function quizInputs(): [number, HTMLInputElement][] {
    return [...root().querySelectorAll<HTMLInputElement>('.quiz input')].map((input) => {
      const label = root().querySelector(`label[for="${input.id}"]`)!.textContent!;
      return [Number(/^Word #(\d+)$/.exec(label)![1]) - 1, input];
    });
  }

  it('creates a wallet once three words of the copy check out', async () => {
    await show(NO_SEED);
    expect(root().querySelector('#register-name')).toBeNull();
    await click("Create a new wallet You'll get 12 words to write down as your backup.");
    expect([...root().querySelectorAll('ol[aria-label="Recovery phrase"] li')].map(squash)).toEqual(WORDS);
    await click("I've written them down");
    const inputs = quizInputs();
    expect(inputs).toHaveLength(3);
    const positions = inputs.map(([p]) => p);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
    expect(new Set(positions).size).toBe(3);

    const create = () => button('Create wallet');
    for (const [p, input] of inputs) type(input, WORDS[p]!);
    type(inputs[2]![1], 'wrong');
    expect(create().disabled).toBe(true);
    type(inputs[2]![1], ` ${WORDS[inputs[2]![0]]!.replace(/^./, (c) => c.toUpperCase())} `);
    expect(create().disabled).toBe(false);

    overview = OVERVIEW;
    await click('Create wallet');
    expect(shell.called('wallet_restore')).toEqual([{ phrase: PHRASE }]);
    expect(overviews()).toBe(2);
    expect(article('alice')).not.toBeNull();
  });

  it('forgets the phrase on cancel', async () => {
    await show(NO_SEED);
    await click("Create a new wallet You'll get 12 words to write down as your backup.");
    await click('Cancel');
    expect(squash(root())).not.toContain('apple');
    expect(squash(root())).toContain('Set up your wallet');
  });

  it('restores from the words as typed, and shows a refusal with its hint', async () => {
    await show(NO_SEED);
    await click('I have a recovery phrase Bring back a wallet from its 12 or 24 words.');
    const restore = () => button('Restore wallet');
    expect(restore().disabled).toBe(true);
    shell.answers.wallet_restore = () => ({
      err: { kind: 'invalid_input', message: 'that is not a recovery phrase: it has 2 words; recovery phrases have 12 or 24' },
    });
    type(root().querySelector('textarea')!, ' Apple BANANA ');
    await click('Restore wallet');
    expect(squash(root().querySelector('.notice.bad'))).toContain('it has 2 words');
    shell.answers.wallet_restore = () => ({ ok: null });
    overview = OVERVIEW;
    await click('Restore wallet');
    expect(shell.called('wallet_restore')).toEqual([{ phrase: ' Apple BANANA ' }, { phrase: ' Apple BANANA ' }]);
    expect(article('alice')).not.toBeNull();
  });
});

describe('the profile editor', () => {
  const RESOLVER = 'http://127.0.0.1:7001';
  const settings = (resolver_url: string | null) => ({
    ok: {
      node: { url: 'http://127.0.0.1:6002', mainchain_url: null, auth_kind: 'none', username: null, timeout_secs: 10 },
      default_url: 'http://127.0.0.1:6002',
      has_secret: false,
      secret_storage: 'keychain',
      profiles: { resolver_url, allow_private: true },
      chat: { hubs: [], use_mailbox: true },
    },
  });
  const profile = (over: Partial<Profile>): Profile => ({
    name: 'alice',
    seq_id: '4',
    commitment: 'c0'.repeat(32),
    socket_addr: '203.0.113.5:4000',
    signing_key: SVK,
    encryption_key: ENC,
    status: { status: 'verified', source: { kind: 'resolver', url: RESOLVER } },
    document: { display_name: 'Alice', links: { github: 'https://github.com/alice' }, mood: 'sunny' },
    ...over,
  });
  const editor = () => root().querySelector<HTMLFormElement>('form[aria-label="Public profile for alice"]')!;
  const field = (label: string) => editor().querySelector<HTMLInputElement>(`[aria-label="${label}"], #${label}`)!;

  async function openEditor() {
    await show();
    await click('Public profile…', article('alice'));
  }

  it('starts from the verified profile and publishes it through the resolver', async () => {
    shell.answers.resolve_profile = () => ({ ok: profile({}) });
    shell.answers.get_settings = () => settings(RESOLVER);
    shell.answers.publish_profile = () => ({ ok: {} });
    await openEditor();
    expect(squash(editor())).toContain('Public profile for alice Edit as JSON Anyone who looks up alice sees this');
    expect(field('profile-display-name').value).toBe('Alice');
    expect(field('Link label').value).toBe('github');
    expect([...editor().querySelectorAll<HTMLInputElement>('[aria-label="Value"]')].map((i) => i.value)).toEqual(['sunny']);
    const radios = [...editor().querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios.map((r) => [r.value, r.checked, r.disabled])).toEqual([
      ['resolver', true, false],
      ['self_hosted', false, false],
    ]);
    expect(squash(editor().querySelector('.hosting'))).toContain(`A hosted resolver: ${RESOLVER}`);
    expect(field('Server address').value).toBe('203.0.113.5:4000');
    expect(field('Server address').disabled).toBe(true);

    type(editor().querySelectorAll<HTMLInputElement>('[aria-label="Value"]')[0]!, '42');
    overview = { ...OVERVIEW, profile_jobs: [{ name: 'alice', stage: 'pending', reason: null }] };
    await click('Publish', editor());
    expect(shell.called('publish_profile')).toEqual([
      { name: 'alice', document: { display_name: 'Alice', links: { github: 'https://github.com/alice' }, mood: 42 }, hosting: null },
    ]);
    expect(editor()).toBeNull();
    expect(squash(article('alice'))).toContain('Publishing your profile… waiting for the next block.');
  });

  it('refuses to go back to the form from JSON that is no object, and publishes the JSON text', async () => {
    shell.answers.resolve_profile = () => ({ ok: profile({}) });
    shell.answers.get_settings = () => settings(RESOLVER);
    shell.answers.publish_profile = () => ({ ok: {} });
    await openEditor();
    await click('Edit as JSON', editor());
    const text = () => editor().querySelector<HTMLTextAreaElement>('textarea[aria-label="Profile as JSON"]')!;
    expect(JSON.parse(text().value)).toEqual({ display_name: 'Alice', links: { github: 'https://github.com/alice' }, mood: 'sunny' });
    type(text(), '["not", "an", "object"]');
    await click('Use the form', editor());
    expect(squash(editor().querySelector('.bad-text'))).toBe('The profile must be a JSON object.');
    expect(button('Use the form', editor())).not.toBeNull();

    type(text(), '{"display_name": ');
    await click('Publish', editor());
    expect(shell.called('publish_profile')).toEqual([]);
    expect(squash(editor().querySelector('.bad-text'))).not.toBe('');

    type(text(), '{"display_name": "A", "age": 3}');
    await click('Use the form', editor());
    expect(field('profile-display-name').value).toBe('A');
    await click('Edit as JSON', editor());
    await click('Publish', editor());
    expect(shell.called('publish_profile')).toEqual([{ name: 'alice', document: { display_name: 'A', age: 3 }, hosting: null }]);
  });

  it('without a resolver starts self-hosted, with Publish disabled until an address is typed', async () => {
    shell.answers.resolve_profile = () => ({ ok: profile({ status: { status: 'none' }, socket_addr: '203.0.113.5:4000', document: null }) });
    shell.answers.get_settings = () => settings(null);
    shell.answers.publish_profile = () => ({ err: { kind: 'not_found', message: 'alice is not one of your names' } });
    await openEditor();
    const radios = [...editor().querySelectorAll<HTMLInputElement>('input[type="radio"]')];
    expect(radios.map((r) => [r.value, r.checked, r.disabled])).toEqual([
      ['resolver', false, true],
      ['self_hosted', true, false],
    ]);
    expect(squash(editor().querySelector('.hosting'))).toContain('A hosted resolver (set one in Settings)');
    expect(field('Server address').value).toBe('');
    expect(button('Publish', editor()).disabled).toBe(true);
    type(field('Server address'), ' 127.0.0.1:4000 ');
    expect(button('Publish', editor()).disabled).toBe(false);
    await click('Publish', editor());
    expect(shell.called('publish_profile')).toEqual([
      { name: 'alice', document: {}, hosting: { kind: 'self_hosted', addr: '127.0.0.1:4000' } },
    ]);
    expect(squash(editor().querySelector('.notice.bad'))).toBe('alice is not one of your names');

    await click('set one in Settings', editor());
    expect(nav.view).toBe('settings');
  });

  it('offers nothing to publish while the committed profile cannot be had; Try again reads it anew and adds a BitNames address', async () => {
    shell.answers.resolve_profile = () => ({
      ok: profile({ status: { status: 'unverified', attempts: [{ source: { kind: 'resolver', url: RESOLVER }, outcome: 'no document with that commitment is hosted here' }] }, document: null }),
    });
    shell.answers.get_settings = () => settings(RESOLVER);
    shell.answers.new_receive_address = () => ({ ok: '4dTUaHXSAmJbJvZJvPFSm1xVkqu' });
    await openEditor();
    expect(shell.called('resolve_profile')).toEqual([{ name: 'alice', committed: true }]);
    expect(squash(editor().querySelector('.notice.warn'))).toBe(
      "The current profile of alice couldn't be fetched and checked against the chain, so it can't be changed without losing what it holds. Try again once its resolver answers. no document with that commitment is hosted here Try again",
    );
    expect(editor().querySelector('#profile-display-name')).toBeNull();
    expect(button('Publish', editor()).disabled).toBe(true);

    shell.answers.resolve_profile = () => ({ ok: profile({ document: {} }) });
    await click('Try again', editor());
    expect(editor().querySelector('.notice.warn')).toBeNull();
    expect(field('profile-display-name').value).toBe('');
    expect(field('Server address').value).toBe('203.0.113.5:4000');
    await click('Add my BitNames address', editor());
    expect(editor().querySelector<HTMLSelectElement>('select[aria-label="Payment kind"]')!.value).toBe('bitnames');
    expect(field('Address').value).toBe('4dTUaHXSAmJbJvZJvPFSm1xVkqu');
    expect(() => button('Add my BitNames address', editor())).toThrow();
    await click('Cancel', editor());
    expect(editor()).toBeNull();
  });

  it('opens the card of a published profile from "View it"', async () => {
    await show({ ...OVERVIEW, profile_jobs: [{ name: 'alice', stage: 'done', reason: null }] });
    expect(squash(article('alice'))).toContain('Profile published. View it OK');
    await click('View it', article('alice'));
    expect(card.name).toBe('alice');
  });
});
