/** What the browser tests share: chromium, a static server, page watchers. */
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import type { PageEntry } from '../../src/lib/pages';

export const UI_DIR = resolve(import.meta.dirname, '../..');
export const REPO_DIR = resolve(UI_DIR, '..');
/** The built bundle: VORN_UI_DIST when set (the one the build embedded), else ui/dist. */
export const DIST_DIR = process.env.VORN_UI_DIST ? resolve(process.env.VORN_UI_DIST) : join(UI_DIR, 'dist');
export const ARTIFACTS_DIR = join(REPO_DIR, 'test-artifacts', 'ui');
export const CHROMIUM = process.env.VORN_CHROMIUM ?? '/usr/bin/chromium';

/** The policy the desktop shell and the bridge send with every page. */
export const CSP = "default-src 'self'; connect-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; frame-ancestors 'none'";

/** The window's size in the desktop shell. */
export const WINDOW = { width: 1120, height: 760 };

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'vorn-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: WINDOW,
    colorScheme: 'light',
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

export interface StaticServer {
  url: string;
  close(): Promise<void>;
}

/** Serves the built bundle on 127.0.0.1 with the content security policy. */
export async function serveDist(): Promise<StaticServer> {
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const file = normalize(join(DIST_DIR, path === '/' ? 'index.html' : path));
    if (!file.startsWith(DIST_DIR + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res
      .writeHead(200, {
        'Content-Type': MIME[extname(file)] ?? 'application/octet-stream',
        'Content-Security-Policy': CSP,
        'Cache-Control': 'no-store',
      })
      .end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

/**
 * Collects console errors and page errors. Over HTTP a failed command is a
 * 4xx answer, which chromium logs as a failed resource: that is the
 * protocol working, not the page failing, and is left out.
 */
export function watchPage(page: Page): { problems: string[] } {
  const problems: string[] = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const commandAnswer =
      /^Failed to load resource: the server responded with a status of 4\d\d\b/.test(msg.text()) &&
      new URL(msg.location().url || 'about:blank', 'http://x').pathname.startsWith('/invoke/');
    if (!commandAnswer) problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  return { problems };
}

/** Records CSP violations inside the page, from before any script of it runs. */
export function recordCspViolations(): void {
  const w = window as unknown as { __cspViolations: string[] };
  w.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    w.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

export async function cspViolations(page: Page): Promise<string[]> {
  return page.evaluate(() => (window as unknown as { __cspViolations: string[] }).__cspViolations);
}

/**
 * A new page that collects its problems and CSP violations for `expectClean`;
 * with `clock` the page's timers are the test's to hold and run.
 */
export async function watchedPage(
  browser: Browser,
  options: { clock?: boolean } = {},
): Promise<{ page: Page; problems: string[] }> {
  const page = await browser.context.newPage();
  const { problems } = watchPage(page);
  if (options.clock) await page.clock.install();
  await page.addInitScript(recordCspViolations);
  return { page, problems };
}

/** Fails the test when the page logged a problem or broke the content security policy. */
export async function expectClean(page: Page, problems: string[]): Promise<void> {
  expect(problems).toEqual([]);
  expect(await cspViolations(page)).toEqual([]);
}

/** The page a suite's tests show, one at a time (see useShownPage). */
export interface ShownPage {
  /** A new watched page, from now on the one shown. */
  open(browser: Browser, options?: { clock?: boolean }): Promise<{ page: Page; problems: string[] }>;
  /** For a test that closed the page shown itself: nothing is left to check. */
  forget(): void;
}

/**
 * After each test the page shown is checked (`check` first, when given, then
 * expectClean) and closed.
 */
export function useShownPage(check?: (page: Page) => Promise<void>): ShownPage {
  let shown: { page: Page; problems: string[] } | null = null;
  afterEach(async () => {
    if (!shown) return;
    const closing = shown;
    shown = null;
    if (check) await check(closing.page);
    await expectClean(closing.page, closing.problems);
    await closing.page.close();
  });
  return {
    async open(browser, options = {}) {
      shown = await watchedPage(browser, options);
      return shown;
    },
    forget() {
      shown = null;
    },
  };
}

/** What the status pill says while the node is online. */
export const ONLINE = /^Online · [\d,]+ blocks$/;

/**
 * Opens the app at `app.url` in `page` with its token. The getting-started
 * banner stays dismissed unless `firstRun` (the browser keeps its dismissal
 * between pages of one address); with `online` this waits until the status
 * pill shows the node online.
 */
export async function openApp(
  page: Page,
  app: { url: string; token: string },
  options: { firstRun?: boolean; online?: boolean } = {},
): Promise<void> {
  if (options.firstRun) await page.addInitScript(() => localStorage.removeItem('vorn.firstrun.dismissed'));
  else await page.addInitScript(() => localStorage.setItem('vorn.firstrun.dismissed', '1'));
  await page.goto(`${app.url}?token=${app.token}`);
  if (options.online) await page.locator('button.pill').getByText(ONLINE).waitFor();
}

/** The built bundle on a loopback server and one chromium, shared by the tests of a file. */
export function useDistInChromium(): { readonly server: StaticServer; readonly browser: Browser } {
  const shared = {} as { server: StaticServer; browser: Browser };
  beforeAll(async () => {
    shared.server = await serveDist();
    shared.browser = await launch();
  });
  afterAll(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });
  return shared;
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(ARTIFACTS_DIR, { recursive: true });
  const path = join(ARTIFACTS_DIR, `${name}.png`);
  // Transitions run to their end, so that a theme just switched is shown whole.
  await page.screenshot({ path, animations: 'disabled' });
  return path;
}

/** The heading a page shows: its label, but the Coins page is headed "Wallet". */
export function pageHeading(entry: PageEntry): string {
  return entry.id === 'wallet' ? 'Wallet' : entry.label;
}

/** The smallest window the pages are laid out for. */
export const SMALL_WINDOW = { width: 800, height: 600 };

/**
 * What is wrong with the layout of the page shown: the window itself
 * scrolled or grown past its size (only the page area may scroll), or the
 * page area wider than it is (a horizontal scroll).
 */
export async function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    const doc = document.documentElement;
    const main = document.querySelector('main')!;
    if (window.scrollX !== 0 || window.scrollY !== 0) problems.push(`window scrolled to ${window.scrollX},${window.scrollY}`);
    if (doc.scrollWidth > window.innerWidth || doc.scrollHeight > window.innerHeight) {
      problems.push(`document is ${doc.scrollWidth}x${doc.scrollHeight} in a ${window.innerWidth}x${window.innerHeight} window`);
    }
    if (main.scrollWidth > main.clientWidth) problems.push(`page area is ${main.scrollWidth} px wide in ${main.clientWidth} px`);
    return problems;
  });
}

/**
 * Presses Tab through the page shown (until the focus comes round again, or
 * `limit` presses) and collects what went wrong on the way: a layout problem
 * (above), or a focused control that is not in view inside the page area or
 * lies under something else (its middle hits neither it nor its label).
 */
export async function tabProblems(page: Page, limit = 150): Promise<string[]> {
  const problems: string[] = [];
  await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
  let first: string | null = null;
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    const seen = await page.evaluate(() => {
      const el = document.activeElement as HTMLElement | null;
      const main = document.querySelector('main')!;
      if (!el || el === document.body) return { key: 'body', problem: null };
      const what = `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${(el.getAttribute('aria-label') ?? el.textContent ?? '').trim().slice(0, 40)}"`;
      const key = `${what}@${[...document.querySelectorAll('*')].indexOf(el)}`;
      if (!main.contains(el)) return { key, problem: null };
      const box = el.getBoundingClientRect();
      const area = main.getBoundingClientRect();
      const x = Math.min(Math.max(box.left + box.width / 2, area.left + 1), area.right - 1);
      const y = Math.min(Math.max(box.top + Math.min(box.height / 2, 12), area.top + 1), area.bottom - 1);
      const inView = box.bottom > area.top && box.top < area.bottom && box.right > area.left && box.left < area.right;
      if (!inView) return { key, problem: `${what} is focused out of view` };
      const hit = document.elementFromPoint(x, y);
      const label = (el as HTMLInputElement).labels?.[0];
      const clear = hit !== null && (hit === el || el.contains(hit) || (label !== undefined && label.contains(hit)));
      return { key, problem: clear ? null : `${what} is focused under ${hit?.tagName.toLowerCase()}.${hit?.className}` };
    });
    if (seen.problem) problems.push(seen.problem);
    problems.push(...(await layoutProblems(page)).map((p) => `after Tab to ${seen.key}: ${p}`));
    if (first === null) first = seen.key;
    else if (seen.key === first) break;
  }
  return [...new Set(problems)];
}

/** Screenshots of the page shown at the smallest window, in light and in dark. */
export async function smallScreenshots(page: Page, name: string): Promise<void> {
  const size = page.viewportSize();
  await page.setViewportSize(SMALL_WINDOW);
  for (const scheme of ['light', 'dark'] as const) {
    await page.emulateMedia({ colorScheme: scheme });
    console.log(`screenshot: ${await screenshot(page, `${name}-800x600-${scheme}`)}`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
  if (size) await page.setViewportSize(size);
}

/**
 * Every text of the page shown whose contrast with what is behind it falls
 * below WCAG AA: 4.5:1, or 3:1 for large text (24 px, or 18.66 px bold).
 * Text of disabled controls is left out, as the rule leaves it out; what
 * lies behind is the stack of background colours under the text, each
 * drawn over the next (images are not looked at).
 */
export async function contrastProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    // Colours are read at the end of their transitions (a theme just switched).
    for (const animation of document.getAnimations()) animation.finish();
    type Rgba = [number, number, number, number];
    const parse = (text: string): Rgba => {
      const srgb = /^color\(srgb ([\d.e-]+) ([\d.e-]+) ([\d.e-]+)(?: \/ ([\d.e-]+))?\)$/.exec(text);
      if (srgb) return [Number(srgb[1]) * 255, Number(srgb[2]) * 255, Number(srgb[3]) * 255, srgb[4] === undefined ? 1 : Number(srgb[4])];
      const rgb = /^rgba?\(([\d.]+),? ([\d.]+),? ([\d.]+)(?:[,/] ?([\d.]+))?\)$/.exec(text);
      if (!rgb) throw new Error(`a colour that is not sRGB: ${text}`);
      return [Number(rgb[1]), Number(rgb[2]), Number(rgb[3]), rgb[4] === undefined ? 1 : Number(rgb[4])];
    };
    const over = (top: Rgba, under: Rgba): Rgba => {
      const a = top[3];
      return [top[0] * a + under[0] * (1 - a), top[1] * a + under[1] * (1 - a), top[2] * a + under[2] * (1 - a), 1];
    };
    const luminance = ([r, g, b]: Rgba) => {
      const lin = (v: number) => {
        const c = v / 255;
        return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
      };
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const behind = (el: Element): Rgba => {
      const layers: Rgba[] = [];
      for (let at: Element | null = el; at; at = at.parentElement) layers.push(parse(getComputedStyle(at).backgroundColor));
      let colour: Rgba = [255, 255, 255, 1];
      for (const layer of layers.reverse()) colour = over(layer, colour);
      return colour;
    };
    const opacity = (el: Element): number => {
      let product = 1;
      for (let at: Element | null = el; at; at = at.parentElement) product *= Number(getComputedStyle(at).opacity);
      return product;
    };
    const problems = new Set<string>();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim() ?? '';
      const el = node.parentElement;
      if (text === '' || !el) continue;
      if (el.closest(':disabled, [aria-disabled="true"], [aria-hidden="true"], option, select')) continue;
      const style = getComputedStyle(el);
      if (style.visibility !== 'visible') continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const box = range.getBoundingClientRect();
      if (box.width < 2 || box.height < 2) continue;
      const bg = behind(el);
      const fg = over([...parse(style.color).slice(0, 3), parse(style.color)[3] * opacity(el)] as Rgba, bg);
      const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a) as [number, number];
      const ratio = (hi + 0.05) / (lo + 0.05);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const needed = large ? 3 : 4.5;
      if (ratio < needed - 0.005) {
        const show = (c: Rgba) => `rgb(${c.slice(0, 3).map(Math.round).join(',')})`;
        problems.add(`"${text.slice(0, 40)}" (${el.tagName.toLowerCase()}.${el.className}) ${ratio.toFixed(2)}:1, ${show(fg)} on ${show(bg)}`);
      }
    }
    return [...problems];
  });
}

/**
 * What sticks out of the page shown: every element of the page area that
 * reaches past the right edge of the box it is drawn in (a card, a bubble,
 * a chip, a notice, a tag; the page area outside them) without a clipping
 * box between them, as "tag.class N px past".
 */
export async function overflowProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const main = document.querySelector('main')!;
    const problems = new Set<string>();
    for (const el of main.querySelectorAll('*')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      let bound: Element = main;
      let clipped = false;
      for (let at = el.parentElement; at && at !== main; at = at.parentElement) {
        if (at.matches('.card, .bubble, .chip, .notice, .tag')) {
          bound = at;
          break;
        }
        if (getComputedStyle(at).overflowX !== 'visible') {
          clipped = true;
          break;
        }
      }
      if (clipped) continue;
      const past = box.right - bound.getBoundingClientRect().right;
      if (past > 1) problems.add(`${el.tagName.toLowerCase()}.${[...el.classList].join('.')} ${Math.round(past)} px past its ${bound === main ? 'page' : bound.className}`);
    }
    return [...problems];
  });
}
