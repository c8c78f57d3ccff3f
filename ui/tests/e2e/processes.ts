/** The project's own programs for browser tests: finding, starting and stopping them. */
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { expect } from 'vitest';
import { REPO_DIR } from './support';

/** A built program: from `envName` when set, else searched for under build/default. */
export function findBinary(envName: string, file: string): string | null {
  const given = process.env[envName];
  if (given) return statSync(given, { throwIfNoEntry: false })?.isFile() ? given : null;
  const search = (dir: string, depth: number): string | null => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isFile() && entry.name === file) return path;
      if (entry.isDirectory() && depth > 0 && !entry.name.startsWith('.') && entry.name !== 'CMakeFiles') {
        const found = search(path, depth - 1);
        if (found) return found;
      }
    }
    return null;
  };
  const build = join(REPO_DIR, 'build', 'default');
  return statSync(build, { throwIfNoEntry: false })?.isDirectory() ? search(build, 4) : null;
}

export const BRIDGE = findBinary('VORN_BRIDGE_BIN', 'vorn-bridge');
export const FAKE_NODE = findBinary('VORN_FAKE_NODE_BIN', 'fake-bitnames-node');
export const HUB = findBinary('VORN_HUB_BIN', 'vorn-hub');

const PROGRAMS = {
  bridge: [BRIDGE, 'vorn-bridge', 'VORN_BRIDGE_BIN'],
  node: [FAKE_NODE, 'fake-bitnames-node', 'VORN_FAKE_NODE_BIN'],
  hub: [HUB, 'vorn-hub', 'VORN_HUB_BIN'],
} as const;

/**
 * Whether a program a suite needs is not built; then says which, and that
 * `suite` does not run.
 */
export function notBuilt(suite: string, ...needs: (keyof typeof PROGRAMS)[]): boolean {
  const missing = needs.map((need) => PROGRAMS[need]).find(([bin]) => !bin);
  if (missing) console.log(`skip: ${missing[1]} is not built (build/default, or set ${missing[2]}); ${suite} do not run`);
  return missing !== undefined;
}

/** One JSON-RPC call to the fake node. */
export async function rpc(url: string, method: string, params: unknown[] = []): Promise<unknown> {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = (await res.json()) as { result?: unknown; error?: { message: string } };
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

/**
 * Starts a program and waits for the first `count` http://127.0.0.1:… addresses
 * it prints (one per line): `url` is the first, `urls` all of them.
 */
export async function startPrinting(
  bin: string,
  args: string[],
  env: NodeJS.ProcessEnv,
  count = 1,
): Promise<{ child: ChildProcess; url: string; urls: string[] }> {
  const child = spawn(bin, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! });
  const urls = await new Promise<string[]>((resolve, reject) => {
    const seen: string[] = [];
    child.once('exit', (code) => reject(new Error(`${bin} exited (${code}) before printing ${count} address(es)`)));
    lines.on('line', (line) => {
      const m = /http:\/\/127\.0\.0\.1:\d+\/?/.exec(line);
      if (!m) return;
      seen.push(m[0].endsWith('/') ? m[0] : `${m[0]}/`);
      if (seen.length === count) resolve(seen);
    });
  });
  return { child, url: urls[0]!, urls };
}

export function stop(child: ChildProcess | undefined): Promise<void> {
  if (!child || child.exitCode !== null) return Promise.resolve();
  return new Promise((ok) => {
    child.once('exit', () => ok());
    child.kill('SIGTERM');
  });
}

/** `N` strings, as a tuple. */
type Strings<N extends number, T extends string[] = []> = T['length'] extends N ? T : Strings<N, [...T, string]>;

/** Recovery phrases of the fake node's own word list, from a node started for nothing else. */
export async function freshPhrases<N extends number>(count: N): Promise<Strings<N>> {
  const scratch = await startPrinting(FAKE_NODE!, [], {});
  try {
    const phrases: string[] = [];
    for (let i = 0; i < count; i++) phrases.push(String(await rpc(scratch.url, 'generate_mnemonic')));
    return phrases as Strings<N>;
  } finally {
    await stop(scratch.child);
  }
}

/**
 * Starts vorn-bridge on the Vorn folder `dir`, with `settings` as its settings
 * file (none at all for null: a fresh app), an in-memory keychain, `token`
 * as its bearer token and its chat endpoint bound to 127.0.0.1.
 */
export function startBridge(
  dir: string,
  token: string,
  settings: unknown,
  options: { keychain?: 'memory' | 'none' } = {},
): Promise<{ child: ChildProcess; url: string }> {
  mkdirSync(join(dir, 'config'), { recursive: true });
  if (settings !== null) writeFileSync(join(dir, 'config', 'settings.json'), JSON.stringify(settings));
  // With no keychain, the system's is asked for on a session bus that isn't there.
  const none = options.keychain === 'none';
  // Its chat endpoint on loopback, announced as bound: apps of one machine reach each other directly.
  return startPrinting(BRIDGE!, [...(none ? [] : ['--memory-keychain']), '--chat-listen', '127.0.0.1:0'], {
    VORN_DIR: dir,
    VORN_BRIDGE_TOKEN: token,
    ...(none ? { DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(dir, 'no-session-bus')}` } : {}),
  });
}

/** A bridge of its own in the folder `root/name`, with the settings given. */
export async function startAppIn(root: string, name: string, token: string, settings: unknown): Promise<App> {
  const dir = join(root, name);
  mkdirSync(dir);
  const { child, url } = await startBridge(dir, token, settings);
  return { dir, token, url, child };
}

/**
 * Settings of an app on the node at `nodeUrl` with `resolverUrl` as its profile
 * resolver; with `mailbox` given, also as its one chat hub, its mailbox used or not.
 */
export function appSettings(nodeUrl: string, resolverUrl: string, mailbox?: boolean): Record<string, unknown> {
  return {
    node: { url: nodeUrl, mainchain_url: '' },
    profiles: { resolver_url: resolverUrl, allow_private: true },
    ...(mailbox === undefined ? {} : { chat: { hubs: [resolverUrl], use_mailbox: mailbox } }),
  };
}

/**
 * vorn-hub on 127.0.0.1 with its data in `root`/hub, checking names on the
 * node at `nodeUrl` and following private addresses; `url` has no trailing
 * slash.
 */
export async function startHub(root: string, nodeUrl: string): Promise<{ child: ChildProcess; url: string }> {
  const hubDir = join(root, 'hub');
  mkdirSync(hubDir);
  const served = await startPrinting(
    HUB!,
    ['--data-dir', hubDir, '--node-url', nodeUrl.replace(/\/$/, ''), '--bind', '127.0.0.1', '--port', '0', '--allow-private'],
    {},
  );
  return { child: served.child, url: served.url.replace(/\/$/, '') };
}

/** Stops the programs in order, then removes the folder they worked in. */
export async function stopAndRemove(dir: string | undefined, ...children: (ChildProcess | undefined)[]): Promise<void> {
  for (const child of children) await stop(child);
  if (dir) rmSync(dir, { recursive: true, force: true });
}

/** A running bridge: its folder, bearer token, address and process. */
export interface App {
  dir: string;
  token: string;
  url: string;
  child: ChildProcess;
}

/** A command's refusal as the bridge answers it. */
export interface Rejection {
  kind: string;
  message: string;
  data?: Record<string, unknown>;
}

/** One command sent to the bridge, with its token. */
export function post(app: App, cmd: string, args: Record<string, unknown>): Promise<Response> {
  return fetch(`${app.url}invoke/${cmd}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${app.token}` },
    body: JSON.stringify(args),
  });
}

/** A command's result; a refusal throws with the bridge's answer. */
export async function invoke(app: App, cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  const res = await post(app, cmd, args);
  const text = await res.text();
  if (!res.ok) throw new Error(`${cmd}: ${text}`);
  return JSON.parse(text);
}

/** A command that must be refused, and its refusal. */
export async function rejection(app: App, cmd: string, args: Record<string, unknown>): Promise<Rejection> {
  const res = await post(app, cmd, args);
  const text = await res.text();
  expect(res.ok, `${cmd} was expected to fail: ${text}`).toBe(false);
  return JSON.parse(text) as Rejection;
}
