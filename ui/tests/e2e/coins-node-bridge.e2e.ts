/**
 * The Coins and Node pages against the real `vorn-bridge` and the fake
 * BitNames node: every command they call runs its real body. The fake node
 * serves two wallets on one chain (the app's own, funded and holding alice
 * and bob, and someone else's) and a resolver hub where alice publishes the
 * address she takes payments at. The test serves what lies outside the app
 * itself: a mainchain enforcer (the chain-tip route only) and a release
 * server that hands out the fake node program as the node to install, its
 * digest in the app's `node_release` settings. The suite skips, with a line
 * saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { createServer as createNetServer, type AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page, Request } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { hintFor } from '../../src/lib/errors';
import { formatCoins } from '../../src/lib/format';
import type { ManagedNode, SettingsView, WalletOverview } from '../../src/lib/types';
import {
  type App,
  BRIDGE,
  FAKE_NODE,
  freshPhrases,
  invoke,
  post,
  rejection,
  rpc,
  startAppIn,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, openApp, screenshot, SMALL_WINDOW, useShownPage, WINDOW } from './support';

/**
 * The commands these pages call, and the shell's poll of the node, that may
 * be asked with no arguments to see whether the bridge has them: those that
 * take none only read, the others are refused for the missing arguments.
 * Installing, starting and stopping the node and asking for a block act at
 * once, so they are left to the tests that use them.
 */
const COMMANDS = [
  'node_status',
  'wallet_overview',
  'wallet_quote',
  'wallet_send',
  'wallet_withdraw',
  'wallet_deposit_address',
  'wallet_address_for_name',
  'chain_inspect',
  'managed_node_status',
  'save_network_settings',
] as const;

/** The release file of the platform these tests run on, as the app names it. */
const RELEASE_ASSET = 'x86_64-unknown-linux-gnu';
const RELEASE_PATH = `/v0.17.2/bitnames-0.17.2-${RELEASE_ASSET}`;
const CHAIN_TIP_PATH = '/cusf.mainchain.v1.ValidatorService/GetChainTip';
const ENFORCER_HEIGHT = 871_234;
/** How deep a history row says its transaction lies. */
const DEPTH = '(waiting for a block|in the latest block|\\d+ blocks deep)';

if (!BRIDGE || !FAKE_NODE) {
  console.log(
    `skip: ${!BRIDGE ? 'vorn-bridge' : 'fake-bitnames-node'} is not built (build/default, or set ` +
      `${!BRIDGE ? 'VORN_BRIDGE_BIN' : 'VORN_FAKE_NODE_BIN'}); the Coins and Node bridge tests do not run`,
  );
}

async function listen(server: Server): Promise<string> {
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

function close(server: Server | undefined): Promise<void> {
  if (!server) return Promise.resolve();
  server.closeAllConnections();
  return new Promise((ok) => server.close(() => ok()));
}

/** A loopback port nobody listens on (once the probe has let go of it). */
async function freePort(): Promise<number> {
  const probe = createNetServer();
  await new Promise<void>((ok) => probe.listen(0, '127.0.0.1', ok));
  const { port } = probe.address() as AddressInfo;
  await new Promise<void>((ok) => probe.close(() => ok()));
  return port;
}

describe.skipIf(!BRIDGE || !FAKE_NODE)('Coins and Node pages on vorn-bridge', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let mineUrl: string;
  let theirUrl: string;
  let enforcer: Server | undefined;
  let enforcerUrl: string;
  let enforcerAsked = 0;
  let releases: Server | undefined;
  let releaseUrl: string;
  let releaseHeld: Promise<void> = Promise.resolve();
  let releaseGo: () => void = () => undefined;
  let program: Buffer;
  let main: App;
  const apps: App[] = [];
  let browser: Browser;
  let page: Page;
  const shownPage = useShownPage();
  let published: string;

  async function startApp(name: string, settings: unknown): Promise<App> {
    const app = await startAppIn(root, name, `coins-node-${name}-91d3c7`, settings);
    apps.push(app);
    return app;
  }

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-coins-node-e2e-'));

    const [mine, theirs] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2', '--resolver'],
        ...['--phrase', mine, '--fund', '100000000', '--register', 'alice', '--register', 'bob'],
        ...['--wallet', '1', '--phrase', theirs],
      ],
      {},
      3,
    );
    node = started.child;
    [mineUrl, theirUrl] = started.urls as [string, string];
    const resolverUrl = started.urls[2]!.replace(/\/$/, '');

    enforcer = createServer((req: IncomingMessage, res: ServerResponse) => {
      req.resume();
      if (req.method !== 'POST' || req.url !== CHAIN_TIP_PATH) {
        res.writeHead(404).end();
        return;
      }
      enforcerAsked++;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ blockHeaderInfo: { blockHash: 'ab'.repeat(32), height: ENFORCER_HEIGHT, work: '1' } }));
    });
    enforcerUrl = await listen(enforcer);

    // The node program to install: the fake node, whose half the server
    // sends at once and the rest when the test lets it.
    program = readFileSync(FAKE_NODE!);
    releases = createServer((req, res) => {
      req.resume();
      if (req.url !== RELEASE_PATH) {
        res.writeHead(404).end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': program.length });
      const half = Math.floor(program.length / 2);
      res.write(program.subarray(0, half));
      void releaseHeld.then(() => res.end(program.subarray(half)));
    });
    releaseUrl = await listen(releases);

    main = await startApp('main', {
      node: { url: mineUrl, mainchain_url: '' },
      profiles: { resolver_url: resolverUrl, allow_private: true },
    });
    const missing: string[] = [];
    for (const cmd of COMMANDS) {
      const res = await post(main, cmd, {});
      if ((await res.text()).includes(`Command ${cmd} not found`)) missing.push(cmd);
    }
    expect(missing, 'commands the pages call that vorn-bridge lacks').toEqual([]);

    // alice takes payments at an address of the other wallet, and says so in
    // her profile on the resolver; bob publishes nothing.
    published = String(await rpc(theirUrl, 'get_new_address'));
    await invoke(main, 'publish_profile', {
      name: 'alice',
      document: { display_name: 'Alice', pay: { bitnames: published } },
      hosting: null,
    });
    await rpc(mineUrl, 'mine');
    const payee = (await invoke(main, 'wallet_address_for_name', { name: 'alice' })) as { from_profile: boolean };
    expect(payee.from_profile, 'alice publishes her pay address').toBe(true);

    browser = await launch();
  });

  afterAll(async () => {
    releaseGo();
    await browser?.close();
    for (const app of apps) await stop(app.child);
    await close(enforcer);
    await close(releases);
    await stopAndRemove(root, node);
  });

  /** Points the app at an enforcer address ('' for none). */
  async function useEnforcer(app: App, url: string): Promise<void> {
    const view = (await invoke(app, 'get_settings')) as SettingsView;
    await invoke(app, 'save_settings', { update: { node: { ...view.node, mainchain_url: url }, secret: null } });
  }

  /** The commands the page calls, in order, as they go out. */
  function requestLog(p: Page): string[] {
    const log: string[] = [];
    p.on('request', (req: Request) => {
      const path = new URL(req.url()).pathname;
      if (path.startsWith('/invoke/')) log.push(path.slice('/invoke/'.length));
    });
    return log;
  }

  async function open(
    app: App,
    view: 'Coins' | 'Node',
    options: { clock?: boolean; online?: boolean } = {},
  ): Promise<{ page: Page; log: string[] }> {
    ({ page } = await shownPage.open(browser, options));
    const log = requestLog(page);
    await openApp(page, app);
    if (options.online !== false) await pill().getByText(/^Online · [\d,]+ blocks$/).waitFor();
    await goTo(view);
    return { page, log };
  }

  async function goTo(view: 'Coins' | 'Node' | 'Messaging'): Promise<void> {
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: view, exact: true }).click();
    const heading = view === 'Coins' ? 'Wallet' : view;
    await page.getByRole('heading', { level: 1, name: heading, exact: true }).waitFor();
  }

  const pill = () => page.locator('button.pill');
  const squash = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
  const notice = () => page.locator('.page > .notice.bad');
  const send = () => page.locator('section[aria-labelledby="send-title"]');
  const confirmation = () => page.getByRole('group', { name: 'Confirm the payment' });
  const chains = () => page.locator('section[aria-labelledby="chains-title"]');
  const managed = () => page.locator('section[aria-labelledby="managed-title"]');
  const tipRow = (chain: 'Bitcoin' | 'BitNames') =>
    page
      .getByRole('table', { name: 'Chain tips' })
      .locator('tr', { has: page.getByRole('cell', { name: chain, exact: true }) });

  /** The coins the fake chain holds at `address` in the other wallet. */
  async function theirCoinsAt(address: string): Promise<number> {
    const outputs = (await rpc(theirUrl, 'get_wallet_utxos')) as {
      output: { address: string; content: { BitcoinSats?: number } };
    }[];
    return outputs
      .filter((o) => o.output.address === address)
      .reduce((sum, o) => sum + (o.output.content.BitcoinSats ?? 0), 0);
  }

  async function pay(mode: 'An address' | 'A BitName', to: string, amount: string): Promise<void> {
    await send().getByRole('button', { name: mode, exact: true }).click();
    await send().getByLabel('To', { exact: true }).fill(to);
    await send().getByLabel('Amount (BTC)').fill(amount);
    await send().getByRole('button', { name: 'Review' }).click();
  }

  it('shows a funded wallet: its balance, a receive address and the history', async () => {
    const overview = (await invoke(main, 'wallet_overview')) as WalletOverview;
    expect(overview.history.length).toBeGreaterThanOrEqual(3);
    await open(main, 'Coins');
    await page.locator('[data-testid="available"]').getByText(formatCoins(overview.balance.available_sats)).waitFor();
    const rows = page.locator('.history li');
    await expect.poll(() => rows.count()).toBe(overview.history.length);
    const texts = (await rows.allTextContents()).map(squash);
    expect(texts).toEqual(
      expect.arrayContaining([
        expect.stringMatching(new RegExp(`^Deposit from Bitcoin \\S{16}… · ${DEPTH} \\+1\\.00 BTC$`)),
        expect.stringMatching(new RegExp(`^BitName \\S{16}… · ${DEPTH} 0\\.00 BTC$`)),
      ]),
    );
    const receive = page.locator('section[aria-labelledby="receive-title"] button.address');
    expect(squash(await receive.textContent())).toMatch(/^\S{20,}$/);
  });

  it('pays an address through Review and Confirm, and the transfer is on the chain', async () => {
    const to = String(await rpc(theirUrl, 'get_new_address'));
    const { log } = await open(main, 'Coins');
    await pay('An address', to, '0.00012345');
    await confirmation().getByText('Plus 0.00001 BTC fee — 0.00013345 BTC leaves the wallet.', { exact: false }).waitFor();
    expect(squash(await confirmation().locator('p').first().textContent())).toBe(`Pay 0.00012345 BTC to ${to}`);
    const overviews = log.filter((c) => c === 'wallet_overview').length;
    await confirmation().getByRole('button', { name: 'Confirm payment' }).click();
    await send().getByText(/^Sent · \S{12}…$/).waitFor();
    await expect.poll(() => log.filter((c) => c === 'wallet_overview').length).toBe(overviews + 1);
    expect(await send().getByLabel('To', { exact: true }).inputValue()).toBe('');
    expect(await theirCoinsAt(to)).toBe(12_345);
    await rpc(mineUrl, 'mine');
  });

  it('pays a BitName at the address its profile publishes, and shows where one without', async () => {
    await open(main, 'Coins');
    await pay('A BitName', 'bob', '0.0001');
    await confirmation().getByText('This is the address holding bob on-chain.', { exact: true }).waitFor();
    const holder = (await invoke(main, 'wallet_address_for_name', { name: 'bob' })) as { address: string };
    expect(squash(await confirmation().locator('p').first().textContent())).toBe(
      `Pay 0.0001 BTC to bob, at ${holder.address}`,
    );
    await confirmation().getByRole('button', { name: 'Back' }).click();

    const before = await theirCoinsAt(published);
    await send().getByLabel('To', { exact: true }).fill('alice');
    await send().getByRole('button', { name: 'Review' }).click();
    await confirmation()
      .getByText('alice publishes this address in their profile, checked against the chain.', { exact: true })
      .waitFor();
    expect(squash(await confirmation().locator('p').first().textContent())).toBe(
      `Pay 0.0001 BTC to alice, at ${published}`,
    );
    await confirmation().getByRole('button', { name: 'Confirm payment' }).click();
    await send().getByText(/^Sent · \S{12}…$/).waitFor();
    expect(await theirCoinsAt(published)).toBe(before + 10_000);
    await rpc(mineUrl, 'mine');
  });

  it('refuses to spend more than there is, with the hint, and keeps Review off for 0 and for words', async () => {
    const to = String(await rpc(theirUrl, 'get_new_address'));
    const refused = await rejection(main, 'wallet_quote', { to, sats: 100_000_000_000, feeSats: 1000 });
    expect(refused.kind).toBe('not_enough_funds');
    const { available_sats: available, needed_sats: needed } = refused.data as { available_sats: number; needed_sats: number };
    expect(refused.message).toBe(`you have ${available} sats available, and that would spend ${needed} (the amount plus the fee)`);
    await open(main, 'Coins');
    // At the smallest window the refusal shows by the form, in view, its amounts as the page writes amounts.
    await page.setViewportSize(SMALL_WINDOW);
    await pay('An address', to, '1000');
    const refusal = send().locator('.notice.bad');
    await refusal
      .getByText(`you have ${formatCoins(available)} available, and that would spend ${formatCoins(needed)} (the amount plus the fee)`, { exact: true })
      .waitFor();
    expect(await refusal.locator('.hint').allTextContents()).toEqual([hintFor('not_enough_funds')]);
    expect(await notice().count()).toBe(0);
    expect(await confirmation().count()).toBe(0);
    expect(await send().getByLabel('Amount (BTC)').inputValue()).toBe('1000');
    // A change of what was typed takes it away.
    await send().getByLabel('Amount (BTC)').fill('0.001');
    await refusal.waitFor({ state: 'detached' });

    // So for an address that is none, brought into view where the user looks.
    await page.locator('main').evaluate((el) => el.scrollTo(0, 0));
    await pay('An address', 'not an address', '0.001');
    await refusal.getByText('that is not a BitNames address', { exact: true }).waitFor();
    await expect.poll(() => refusal.evaluate((el) => {
      const box = el.getBoundingClientRect();
      return box.top >= 0 && box.bottom <= window.innerHeight;
    })).toBe(true);
    await screenshot(page, 'coins-refused-800x600');
    await send().getByLabel('To', { exact: true }).fill(to);
    await refusal.waitFor({ state: 'detached' });
    await page.setViewportSize(WINDOW);

    for (const amount of ['0', 'ten']) {
      await send().getByLabel('Amount (BTC)').fill(amount);
      expect(await send().getByRole('button', { name: 'Review' }).isDisabled()).toBe(true);
    }
    await send().getByLabel('Amount (BTC)').fill('0.00000001');
    expect(await send().getByRole('button', { name: 'Review' }).isDisabled()).toBe(false);
  });

  it('asks for the deposit address once across open, hide and open, and starts a withdrawal', async () => {
    const { log } = await open(main, 'Coins');
    const bitcoin = page.locator('section[aria-labelledby="bitcoin-title"]');
    await bitcoin.getByRole('button', { name: 'Deposit or withdraw' }).click();
    await bitcoin.getByText(/^Pay this from any Bitcoin wallet\. It arrives at \S+\.$/).waitFor();
    await bitcoin.getByRole('button', { name: 'Hide' }).click();
    await bitcoin.getByRole('button', { name: 'Deposit or withdraw' }).click();
    await bitcoin.getByText(/^Pay this from any Bitcoin wallet/).waitFor();
    expect(log.filter((c) => c === 'wallet_deposit_address')).toHaveLength(1);

    await bitcoin.getByLabel('Bitcoin address').fill('bc1qvornwithdrawaltest');
    await bitcoin.getByLabel('Amount (BTC)').fill('0.01');
    const request = page.waitForRequest('**/invoke/wallet_withdraw');
    await bitcoin.getByRole('button', { name: 'Start withdrawal' }).click();
    expect((await request).postDataJSON()).toEqual({
      mainchainAddress: 'bc1qvornwithdrawaltest',
      sats: 1_000_000,
      feeSats: 1000,
      mainchainFeeSats: 10_000,
    });
    await bitcoin.getByText(/^Started · \S{12}…$/).waitFor();
    expect(await bitcoin.getByLabel('Amount (BTC)').inputValue()).toBe('');
    await rpc(mineUrl, 'mine');
  });

  it('Coins looks right in light and in dark', async () => {
    await open(main, 'Coins');
    await page.locator('.history li').first().waitFor();
    await page.setViewportSize({ width: 1120, height: 1500 });
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(page, `coins-${scheme}`)}`);
    }
  });

  it('shows the stat cards and the chains: with an enforcer its height, without one the hint', async () => {
    const unanswered = `http://127.0.0.1:${await freePort()}`;
    await useEnforcer(main, unanswered);
    await open(main, 'Node');
    const status = (await invoke(main, 'node_status')) as { block_count: number };
    const stat = (name: string) => page.getByRole('region', { name, exact: true });
    await stat('Chain').getByText(/^[\d,]+$/).waitFor();
    expect(squash(await stat('Chain').textContent())).toMatch(/^Chain [\d,]+ blocks on the sidechain$/);
    expect(Number((await stat('Chain').locator('.value').textContent())!.replace(/,/g, ''))).toBeGreaterThanOrEqual(
      status.block_count,
    );
    expect(squash(await stat('Wallet').textContent())).toMatch(/^Wallet [\d,.]+ BTC (all available|[\d,.]+ BTC available)$/);
    expect(squash(await stat('Peers').textContent())).toBe('Peers 0 connected of 0 known');
    await chains()
      .getByText(
        `no enforcer answered at ${unanswered}. Bitcoin's height comes from an enforcer, not from your BitNames node — set one under Settings, or leave it and the row stays blank.`,
      )
      .waitFor();
    expect(squash(await tipRow('Bitcoin').textContent())).toMatch(/^Bitcoin—/);
    expect(squash(await tipRow('BitNames').textContent())).toMatch(/^BitNames[\d,]+\S{10}…\S{6}$/);
    expect(squash(await chains().locator('dl').textContent())).toMatch(
      /^Sidechain holds [\d,.]+ BTC BMM in this Bitcoin block (none|\d+) Withdrawal bundle (none|waiting on votes)$/,
    );

    await useEnforcer(main, enforcerUrl);
    const asked = enforcerAsked;
    await tipRow('Bitcoin').getByText(ENFORCER_HEIGHT.toLocaleString('en-US')).waitFor({ timeout: 15_000 });
    expect(enforcerAsked).toBeGreaterThan(asked);
    expect(await chains().getByText(/Bitcoin's height comes from an enforcer/).count()).toBe(0);
  });

  it('asks for a block: the height moves, and a registration goes from unconfirmed to mined', async () => {
    await open(main, 'Node');
    const height = async () => Number((await tipRow('BitNames').locator('td').nth(1).textContent())!.replace(/,/g, ''));
    await tipRow('BitNames').locator('td').nth(1).getByText(/^[\d,]+$/).waitFor();
    const before = await height();
    await chains().getByRole('button', { name: 'Ask for a block' }).click();
    await chains()
      .locator('.notice.ok')
      .getByText('Asked for a block. It lands when a mainchain block carries the bid.', { exact: true })
      .waitFor();
    await expect.poll(height).toBe(before + 1);

    await invoke(main, 'register_name', {
      name: 'zoe',
      publish: { signing_key: true, encryption_key: true, socket_addr_v4: null },
    });
    const zoe = page.getByRole('table', { name: 'Jobs' }).locator('tr', { has: page.getByRole('cell', { name: 'zoe' }) });
    await zoe.getByText('unconfirmed', { exact: true }).waitFor({ timeout: 15_000 });
    expect(squash(await zoe.textContent())).toMatch(/^registrationzoereserving the nameunconfirmed\S+$/);
    await chains().getByText(/^Waiting on a block$/).waitFor();

    // The view reloads as soon as the block is in, so the mined reservation
    // shows before the app's job driver moves the registration on; should
    // the driver be quicker, the reveal's own block gives the next chance.
    const ask = chains().getByRole('button', { name: 'Ask for a block' });
    let row = '';
    for (let round = 0; round < 3 && !/mined/.test(row); round++) {
      let mined = false;
      const asked = page.waitForResponse('**/invoke/chain_request_bmm').then(() => (mined = true));
      const reloaded = page.waitForResponse((r) => mined && r.url().endsWith('/invoke/chain_inspect'));
      await ask.click();
      await asked;
      await reloaded;
      await expect.poll(() => ask.isEnabled()).toBe(true);
      row = squash(await zoe.textContent());
      if (!/mined/.test(row)) await zoe.getByText(/^(registering, with your keys|registered as \d+)/).waitFor({ timeout: 15_000 });
    }
    expect(row).toMatch(/^registrationzoe(reserving the name|registering, with your keys)mined\S+$/);
  });

  it('Node looks right in light and in dark', async () => {
    await open(main, 'Node');
    await tipRow('Bitcoin').getByText(ENFORCER_HEIGHT.toLocaleString('en-US')).waitFor({ timeout: 15_000 });
    await page.setViewportSize({ width: 1120, height: 1700 });
    for (const scheme of ['light', 'dark'] as const) {
      await page.emulateMedia({ colorScheme: scheme });
      console.log(`screenshot: ${await screenshot(page, `node-${scheme}`)}`);
    }
  });

  it('sets up a node of its own: download, start, the chain it runs on, stop, and what it said', async () => {
    const digest = createHash('sha256').update(program).digest('hex');
    const rpcPort = await freePort();
    const app = await startApp('managed', {
      node: { url: mineUrl, mainchain_url: '' },
      network: { peers: [], rpc_port: rpcPort, net_port: await freePort(), zmq_port: await freePort() },
      node_release: { base_url: releaseUrl, sha256: { [RELEASE_ASSET]: digest } },
    });
    const before = (await invoke(app, 'managed_node_status')) as ManagedNode;
    expect([before.supported, before.installed, before.sha256]).toEqual([true, false, digest]);
    releaseHeld = new Promise((go) => (releaseGo = go));

    await open(app, 'Node');
    await managed().getByText(`${digest.slice(0, 16)}…`, { exact: true }).waitFor();
    await managed().getByRole('button', { name: 'Set one up for me' }).click();
    await managed().getByRole('button', { name: 'Downloading…' }).waitFor();
    const progress = managed().locator('.progress');
    const mb = (bytes: number) => `${(bytes / 1_000_000).toFixed(1)} MB`;
    await progress.getByText(new RegExp(`^Downloading [\\d.]+ MB of ${mb(program.length).replace('.', '\\.')} · \\d+%$`)).waitFor();
    const width = await progress.locator('.fill').evaluate((el) => (el as HTMLElement).style.width);
    expect(width).toMatch(/^\d+%$/);
    expect(Number.parseInt(width, 10)).toBeGreaterThan(0);
    expect(Number.parseInt(width, 10)).toBeLessThan(100);
    releaseGo();

    await managed().locator('.tag').getByText('installed', { exact: true }).waitFor();
    expect(await progress.count()).toBe(0);
    expect(squash(await managed().locator('dl').textContent())).toContain(`Installed at ${join(app.dir, 'data', 'node', 'bitnames')}`);
    await managed().getByRole('button', { name: 'Start it' }).click();
    await managed().locator('.tag').getByText('running', { exact: true }).waitFor();
    const facts = squash(await managed().locator('dl').textContent());
    expect(facts).toMatch(new RegExp(`Listening on http://127\\.0\\.0\\.1:${rpcPort} pid \\d+`));
    const pid = Number(/pid (\d+)/.exec(facts)![1]);
    // The node status now comes from the managed node: a fresh wallet.
    await page.getByRole('region', { name: 'Wallet', exact: true }).getByText('Not set up', { exact: true }).waitFor();
    expect(squash(await page.locator('.page-head p').textContent())).toMatch(
      new RegExp(`^http://127\\.0\\.0\\.1:${rpcPort}/? · checked `),
    );

    await managed().getByRole('button', { name: 'Which chain…' }).click();
    const editor = managed().getByRole('form', { name: 'Network' });
    await editor.getByLabel('Peers').fill('127.0.0.1:4013, , 127.0.0.1:4014 ,');
    await editor.getByLabel('Network').fill('regtest');
    await editor.getByRole('button', { name: 'Save' }).click();
    await managed().getByText('Saved. It takes effect the next time the node starts.', { exact: true }).waitFor();
    expect(await editor.count()).toBe(0);
    const saved = (await invoke(app, 'managed_node_status')) as ManagedNode;
    expect([saved.network.network, saved.network.peers]).toEqual(['regtest', ['127.0.0.1:4013', '127.0.0.1:4014']]);
    expect(saved.running).toBe(true);

    await managed().getByRole('button', { name: 'Stop it' }).click();
    await managed().getByRole('button', { name: 'Start it' }).waitFor();
    await pill().getByText('Node offline', { exact: true }).waitFor();
    expect(await managed().locator('.tag.ok').count()).toBe(0);

    // Started again, the node ends on its own; what it last said stays to read.
    await managed().getByRole('button', { name: 'Start it' }).click();
    await managed().locator('.tag').getByText('running', { exact: true }).waitFor();
    const second = Number(/pid (\d+)/.exec(squash(await managed().locator('dl').textContent()))![1]);
    expect(second).not.toBe(pid);
    // Once it answers it has said everything it says at start.
    const answers = () => rpc(`http://127.0.0.1:${rpcPort}/`, 'getblockcount').then(() => true, () => false);
    await expect.poll(answers).toBe(true);
    process.kill(second, 'SIGKILL');
    await expect
      .poll(async () => {
        const now = (await invoke(app, 'managed_node_status')) as ManagedNode;
        return [now.running, now.pid, (now.log ?? '').split('\n')[0]];
      })
      .toEqual([false, second, '--headless']);
    await page.reload();
    await goTo('Node');
    const log = managed().locator('details.log');
    await log.getByText('What the node last said', { exact: true }).click();
    const said = (await log.locator('pre').textContent())!;
    expect(said.split('\n')).toContain('--headless');
    expect(said.split('\n')).toContain('--network=regtest');
    expect(said.split('\n')).toContain(`--rpc-addr=127.0.0.1:${rpcPort}`);
    await invoke(app, 'managed_node_stop');
  });

  it('with the node unreachable: the notice, its hint, Open Settings, and no chain view asked for', async () => {
    const app = await startApp('offline', { node: { url: `http://127.0.0.1:${await freePort()}`, mainchain_url: '' } });
    const { log } = await open(app, 'Node', { clock: true, online: false });
    await pill().getByText('Node offline', { exact: true }).waitFor();
    await notice().getByText("Vorn can't use your BitNames node.", { exact: true }).waitFor();
    expect(await notice().locator('.hint').textContent()).toBe(hintFor('unreachable'));
    expect(squash(await notice().textContent())).toContain('cannot reach the BitNames node');
    const polls = log.filter((c) => c === 'node_status').length;
    await page.clock.runFor(16_000);
    await expect.poll(() => log.filter((c) => c === 'node_status').length).toBeGreaterThan(polls);
    expect(log.filter((c) => c === 'chain_inspect')).toEqual([]);
    await notice().getByRole('button', { name: 'Open Settings' }).click();
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
  });
});
