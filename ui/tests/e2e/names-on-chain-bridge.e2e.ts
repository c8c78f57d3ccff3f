/**
 * Names on chain as the pages show them, against a real `vorn-bridge` on a
 * fake BitNames node: emoji names (joined by U+200D, a flag of tags) show as
 * themselves and sign and verify as any name; a look-alike of "alice" with a
 * zero-width space in it shows that space written out, beside the real
 * alice. The suite skips, with a line saying so, while the programs are not
 * built.
 */
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import {
  type App,
  appSettings,
  FAKE_NODE,
  freshPhrases,
  invoke,
  notBuilt,
  startAppIn,
  startPrinting,
  stop,
  stopAndRemove,
} from './processes';
import { type Browser, launch, openApp, useShownPage } from './support';

const missing = notBuilt('the names-on-chain bridge tests', 'bridge', 'node');

const FAMILY = '\u{1F468}\u200D\u{1F469}\u200D\u{1F467}';
const CODER = '\u{1F469}\u200D\u{1F4BB}';
const SCOTLAND = '\u{1F3F4}\u{E0067}\u{E0062}\u{E0073}\u{E0063}\u{E0074}\u{E007F}';
const LOOK_ALIKE = 'ali\u200Bce';

describe.skipIf(missing)('names on chain in the pages', () => {
  let root: string;
  let node: ChildProcess | undefined;
  let mine: App;
  let browser: Browser;
  const shownPage = useShownPage();

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'vorn-names-e2e-'));
    const [ours, other] = await freshPhrases(2);
    const started = await startPrinting(
      FAKE_NODE!,
      [
        ...['--wallets', '2'],
        ...['--phrase', ours, '--register', FAMILY, '--register', SCOTLAND],
        ...['--wallet', '1', '--phrase', other, '--register', CODER, '--register', 'alice', '--register', LOOK_ALIKE],
      ],
      {},
      2,
    );
    node = started.child;
    mine = await startAppIn(root, 'mine', 'names-on-chain-5d20c1', appSettings(started.urls[0]!, ''));
    for (const name of [FAMILY, SCOTLAND]) await invoke(mine, 'label_identity', { name });
    for (const name of [CODER, 'alice', LOOK_ALIKE]) await invoke(mine, 'contact_add', { name, note: '' });
    browser = await launch();
  });

  afterAll(async () => {
    await browser?.close();
    await stop(mine?.child);
    await stopAndRemove(root, node);
  });

  it('signs and verifies as each emoji name', async () => {
    for (const name of [FAMILY, SCOTLAND]) {
      const signed = (await invoke(mine, 'notepad_sign', { signer: name, text: `from ${name}` })) as { armored: string };
      const checked = (await invoke(mine, 'notepad_verify', { text: signed.armored })) as {
        signature_valid: boolean;
        signer: { status: string; name?: string };
      };
      expect(checked.signature_valid).toBe(true);
      expect(checked.signer).toMatchObject({ status: 'verified', name });
    }
  });

  it('shows emoji names as themselves and the look-alike written out', async () => {
    const { page } = await shownPage.open(browser);
    await openApp(page, mine, { online: true });
    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Contacts', exact: true }).click();
    const names = page.locator('strong.name');
    await names.first().waitFor();
    await expect.poll(async () => (await names.allTextContents()).sort()).toEqual(
      ['alice', 'ali<U+200B>ce', CODER].sort(),
    );

    await page.getByRole('navigation', { name: 'Pages' }).getByRole('button', { name: 'Your names', exact: true }).click();
    for (const name of [FAMILY, SCOTLAND]) await page.getByText(name, { exact: true }).first().waitFor();
  });
});
