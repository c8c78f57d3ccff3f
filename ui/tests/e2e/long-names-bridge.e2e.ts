/**
 * Every page at the smallest window with names of 70 characters wherever a
 * name shows: the user's own (in "as", "From", the name cards, the prices)
 * and a peer's (the conversation, the recipient chip, the contacts, the
 * directory). Two real `vorn-bridge` apps on one fake node chain with
 * `vorn-hub` as their hub and resolver; the peer writes to the user over
 * the real transport. Each page is checked for what sticks out, in light
 * and in dark, with a screenshot of each. The suite skips, with a line
 * saying so, while the programs are not built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { ALL_PAGES } from '../../src/lib/pages';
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
  contrastProblems,
  launch,
  layoutProblems,
  openApp,
  overflowProblems,
  pageHeading,
  screenshot,
  SMALL_WINDOW,
  useShownPage,
} from './support';

const missing = notBuilt('the long-name bridge tests', 'bridge', 'node', 'hub');

/** Names of 70 characters with no place to break. */
const MINE = `mine${'x'.repeat(62)}ends`;
const THEIRS = `peer${'y'.repeat(62)}ends`;

describe.skipIf(missing)('every page at 800x600 with 70-character names', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let hub: ChildProcess | undefined;
  let nodes: string[];
  let mine: App;
  let theirs: App;
  let browser: Browser;
  const shownPage = useShownPage();

  beforeAll(async () => {
    expect([MINE.length, THEIRS.length]).toEqual([70, 70]);
    root = mkdtempSync(join(tmpdir(), 'vorn-long-names-e2e-'));
    const [a, b] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2'],
        ...['--phrase', a, '--fund', '100000000', '--register', MINE],
        ...['--wallet', '1', '--phrase', b, '--fund', '100000000', '--register', THEIRS],
      ],
      {},
      2,
    );
    node = started.child;
    nodes = started.urls;
    const served = await startHub(root, nodes[0]!);
    hub = served.child;
    mine = await startAppIn(root, 'mine', 'long-names-4b1e07', appSettings(nodes[0]!, served.url, true));
    theirs = await startAppIn(root, 'theirs', 'long-names-4b1e07', appSettings(nodes[1]!, served.url, true));
    await invoke(mine, 'label_identity', { name: MINE });
    await invoke(theirs, 'label_identity', { name: THEIRS });
    // The user's endpoint in their profile, so that the peer's message comes straight.
    await vi.waitFor(
      async () => {
        const res = await post(mine, 'chat_publish_endpoint', { name: MINE, onlyThisDevice: false });
        if (!res.ok) throw new Error(`chat_publish_endpoint: ${await res.text()}`);
      },
      { timeout: 20_000, interval: 100 },
    );
    await rpc(nodes[0]!, 'mine');
    await vi.waitFor(
      async () => {
        await invoke(theirs, 'chat_send', { from: THEIRS, to: MINE, text: `Hello from ${THEIRS}, who writes long lines too` });
      },
      { timeout: 20_000, interval: 200 },
    );
    // A price, for My PayMail's row of the name.
    await invoke(mine, 'paymail_set_price', { name: MINE, priceSats: 2500 });
    await rpc(nodes[0]!, 'mine');
    await invoke(mine, 'contact_add', { name: THEIRS, note: '' });
    await invoke(mine, 'refresh_names');
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    for (const app of [mine, theirs]) await stop(app?.child);
    await stop(hub);
    await stopAndRemove(root, node);
  });

  it('fits each page, nothing past its card, every text at AA contrast, in light and in dark', async () => {
    const { page } = await shownPage.open(browser);
    await page.setViewportSize(SMALL_WINDOW);
    await openApp(page, mine, { online: true });
    const nav = page.getByRole('navigation', { name: 'Pages' });
    const problems: string[] = [];

    /** What each page shows of the names once it has loaded. */
    const shown: Partial<Record<string, () => Promise<void>>> = {
      chat: async () => {
        await page.getByRole('list', { name: 'Conversations' }).getByRole('button').first().click();
        await page.locator('.conv-title').getByText(THEIRS, { exact: true }).waitFor();
        await page.getByRole('list', { name: 'Messages' }).locator('li.bubble').first().waitFor();
      },
      notepad: async () => {
        await page.getByLabel('To', { exact: true }).first().fill(THEIRS);
      },
      paymail: async () => {
        await page.getByRole('list', { name: 'Prices' }).getByText(MINE, { exact: true }).waitFor();
      },
      identity: async () => {
        await page.getByRole('article', { name: MINE, exact: true }).waitFor();
      },
      contacts: async () => {
        await page.getByText(THEIRS, { exact: true }).first().waitFor();
      },
      lookup: async () => {
        await page.getByText(THEIRS, { exact: true }).first().waitFor();
      },
    };

    for (const entry of ALL_PAGES) {
      await nav.getByRole('button', { name: entry.label, exact: true }).click();
      await page.getByRole('heading', { level: 1, name: pageHeading(entry), exact: true }).first().waitFor();
      await shown[entry.id]?.();
      await page.waitForLoadState('networkidle');
      for (const scheme of ['light', 'dark'] as const) {
        await page.emulateMedia({ colorScheme: scheme });
        const where = `${scheme} ${entry.id}`;
        problems.push(...(await layoutProblems(page)).map((p) => `${where}: ${p}`));
        problems.push(...(await overflowProblems(page)).map((p) => `${where}: ${p}`));
        problems.push(...(await contrastProblems(page)).map((p) => `${where}: ${p}`));
        console.log(`screenshot: ${await screenshot(page, `long-names-${entry.id}-800x600-${scheme}`)}`);
      }
      await page.emulateMedia({ colorScheme: 'light' });
    }
    expect(problems).toEqual([]);
  });
});
