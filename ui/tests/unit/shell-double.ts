/**
 * The desktop shell's message handler for component tests: answers each
 * command from a table of functions (a missing one is refused as the shell
 * refuses an unknown command) and records every call. Events reach the page
 * through window.__vornEvent, as the shell sends them.
 */
import { flushSync, mount, unmount, type Component } from 'svelte';
import { vi } from 'vitest';
import { nodeStatus } from '../../src/lib/stores/node.svelte';
import type { NodeStatus } from '../../src/lib/types';

export type Reply = { ok: unknown } | { err: unknown } | Promise<{ ok: unknown } | { err: unknown }>;
export type Answer = (args: Record<string, unknown>) => Reply;

export interface ShellDouble {
  answers: Record<string, Answer>;
  calls: { cmd: string; args: Record<string, unknown> }[];
  called(cmd: string): Record<string, unknown>[];
  emit(name: string, payload?: unknown): void;
}

export function installShellDouble(): ShellDouble {
  const double: ShellDouble = {
    answers: {},
    calls: [],
    called: (cmd) => double.calls.filter((c) => c.cmd === cmd).map((c) => c.args),
    emit: (name, payload = null) => window.__vornEvent?.(name, JSON.stringify(payload)),
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      vorn: {
        postMessage: async (message: string) => {
          const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          double.calls.push({ cmd, args });
          const reply = (await double.answers[cmd]?.(args)) ?? { err: `Command ${cmd} not found` };
          return JSON.stringify(reply);
        },
      },
    },
  };
  return double;
}

/** A reply the test releases when it wants. */
export function later() {
  let release!: (reply: { ok: unknown } | { err: unknown }) => void;
  const reply = new Promise<{ ok: unknown } | { err: unknown }>((r) => (release = r));
  return { reply, release };
}

/** Lets pending replies arrive and the DOM follow (under fake timers, moving them by `ms`). */
export async function settle(ms = 0): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  for (let i = 0; i < 5; i++) await Promise.resolve();
  flushSync();
}

/** Types into a field the way a user does: the value changes, then an input event. */
export function type(el: HTMLInputElement | HTMLTextAreaElement, value: string): void {
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

export function byText<T extends HTMLElement = HTMLElement>(root: ParentNode, selector: string, text: string): T {
  const found = [...root.querySelectorAll<T>(selector)].find((el) => el.textContent?.trim() === text);
  if (!found) throw new Error(`no ${selector} reading "${text}"`);
  return found;
}

export const NODE_ONLINE: NodeStatus = {
  reachable: true,
  error: null,
  endpoint: 'http://127.0.0.1:6002',
  checked_at_ms: 1,
  block_count: 5,
  has_seed: true,
  balance: null,
  peers: null,
};

export interface MountedPage {
  target: HTMLElement;
  page: ReturnType<typeof mount>;
}

/** Shows a page in a fresh element of the document, with the node online. */
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export function mountOnline<Props extends Record<string, any>>(component: Component<Props>, props: Props): MountedPage {
  nodeStatus.status = NODE_ONLINE;
  nodeStatus.error = null;
  const target = document.createElement('div');
  document.body.append(target);
  const page = mount(component, { target, props });
  flushSync();
  return { target, page };
}

export function unmountPage({ target, page }: MountedPage): void {
  unmount(page);
  target.remove();
}
