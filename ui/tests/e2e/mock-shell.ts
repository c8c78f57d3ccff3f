/**
 * A stand-in for the desktop shell, installed into the page before its
 * scripts run: it answers the script message handler the way the shell does
 * (a JSON string {"ok": …} or {"err": …}) and pushes events through
 * window.__vornEvent. Tests steer it through window.__vornMock.
 */

export interface MockControl {
  calls: { cmd: string; args: Record<string, unknown> }[];
  /** Sets the reply of a command (or of one call, keyed as in MockSetup): {ok: value} or {err: CommandError | text}. */
  reply(cmd: string, reply: { ok: unknown } | { err: unknown }): void;
  emit(name: string, payload?: unknown): void;
}

declare global {
  interface Window {
    __vornMock: MockControl;
  }
}

export interface MockSetup {
  /**
   * Replies by command name; a key "<command> <arguments as JSON>" answers
   * only a call with exactly those arguments, and comes first.
   */
  replies: Record<string, { ok: unknown } | { err: unknown }>;
  /** The passphrase `unlock` accepts. */
  passphrase: string;
}

/** Runs in the page (serialised by Playwright): keep it self-contained. */
export function installMockShell(setup: MockSetup): void {
  const replies = { ...setup.replies };
  const control: MockControl = {
    calls: [],
    reply(cmd, reply) {
      replies[cmd] = reply;
    },
    emit(name, payload = null) {
      window.__vornEvent?.(name, JSON.stringify(payload));
    },
  };
  window.__vornMock = control;
  const answer = (cmd: string, args: Record<string, unknown>): unknown => {
    if (cmd === 'unlock') {
      return args.passphrase === setup.passphrase
        ? { ok: { state: 'unlocked', after_minutes: 0 } }
        : { err: { kind: 'wrong_passphrase', message: 'That passphrase does not open this vault.' } };
    }
    return replies[`${cmd} ${JSON.stringify(args)}`] ?? replies[cmd] ?? { err: `Command ${cmd} not found` };
  };
  (window as unknown as { webkit: unknown }).webkit = {
    messageHandlers: {
      vorn: {
        postMessage(message: string): Promise<string> {
          const { cmd, args } = JSON.parse(message) as { cmd: string; args: Record<string, unknown> };
          control.calls.push({ cmd, args });
          return Promise.resolve(JSON.stringify(answer(cmd, args)));
        },
      },
    },
  };
}

export const NODE_ONLINE = {
  reachable: true,
  error: null,
  endpoint: 'http://127.0.0.1:6002',
  checked_at_ms: 1,
  block_count: 12345,
  has_seed: false,
  balance: null,
  peers: null,
};

export const SETTINGS = {
  node: { url: 'http://127.0.0.1:6002', mainchain_url: null, auth_kind: 'none', username: null, timeout_secs: 10 },
  default_url: 'http://127.0.0.1:6002',
  has_secret: false,
  secret_storage: 'keychain',
  profiles: { resolver_url: null, allow_private: false },
  chat: { hubs: [], use_mailbox: true },
};

export const DEFAULT_SETUP: MockSetup = {
  passphrase: 'correct horse battery staple',
  replies: {
    lock_status: { ok: { state: 'unlocked', after_minutes: 0 } },
    lock_touch: { ok: null },
    node_status: { ok: NODE_ONLINE },
    my_identities: { ok: [] },
    get_settings: { ok: SETTINGS },
  },
};
