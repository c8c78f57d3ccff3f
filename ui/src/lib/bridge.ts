/**
 * The page's one door to the back end.
 *
 * The same bundle runs in two hosts and finds out which one it is in when this
 * module loads:
 *
 * 1. The desktop shell (WebKitGTK), detected by the script message handler
 *    `window.webkit.messageHandlers.vorn`.
 *
 *    Call: `window.webkit.messageHandlers.vorn.postMessage(request)` where
 *    `request` is a JSON *string*:
 *
 *        {"cmd": "<command name>", "args": {<argument object>}}
 *
 *    `args` is always an object (empty when the command takes nothing). The
 *    handler is registered "with reply": postMessage returns a Promise that
 *    resolves to a JSON *string* (a reply object would lose its key order and
 *    turn integers into doubles), one of
 *
 *        {"ok": <result>}              the command succeeded (null for none)
 *        {"err": <CommandError>}       {"kind", "message"[, "data"]}
 *        {"err": "<plain text>"}       the shell refused the call before any
 *                                      body ran ("Command x not found",
 *                                      "invalid args `k` for command `x`: …")
 *
 *    A rejected Promise counts like {"err": "<its message>"}.
 *
 *    Events: the shell runs `window.__vornEvent(name, payloadJson)` in the
 *    page's main frame, `payloadJson` being the payload as a JSON string
 *    ("null" for events without one).
 *
 * 2. The browser bridge `vorn-bridge` (any other host): same origin HTTP.
 *
 *    Call: `POST /invoke/<command name>` with the argument object as the JSON
 *    body (`Content-Type: application/json`); the session cookie that
 *    `/?token=…` set is sent along (credentials "same-origin"). Answers:
 *
 *        200  the result as JSON (an empty body counts as null)
 *        4xx  the CommandError JSON object as the body; for the plain-text
 *             refusals a JSON string (a body that is not JSON is taken as
 *             the text itself)
 *
 *    Events: `new EventSource('/events')`; each event is one SSE message
 *    `event: <name>` / `data: <payload as one line of JSON>`.
 *
 * Shell services (dialogs, clipboard, opener, drag and drop) travel the same
 * way as commands, under names that begin with "shell:" and so can never
 * clash with a command:
 *
 *     shell:dialog_open      {"title": str, "multiple": bool}  → [path] or null (cancelled)
 *     shell:dialog_save      {"title": str, "defaultPath": str or null} → path or null
 *     shell:clipboard_read   {}                                 → str or null
 *     shell:clipboard_write  {"text": str}                      → null
 *     shell:open_url         {"url": str} (http/https only)     → null
 *     shell:reveal           {"path": str}                      → null
 *
 * and the shell sends the window's drag-and-drop as events:
 * "shell:drag-over" (null), "shell:drag-drop" ({"paths": [str]}),
 * "shell:drag-leave" (null). A host that cannot offer a service rejects it
 * with a CommandError of kind "unsupported".
 */

export type Rejection = unknown;
export type EventHandler = (payload: unknown) => void;

/** How one host carries calls and events. */
export interface Transport {
  readonly kind: 'ipc' | 'http';
  /** Resolves with the result; rejects with the raw rejection value. */
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  /** Makes sure events of this name reach `deliver`. */
  watch(name: string): void;
  /** Opens the event stream now, when the host has one to open. */
  open(): void;
}

interface ScriptMessageHandler {
  postMessage(message: string): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, ScriptMessageHandler | undefined> };
    __vornEvent?: (name: string, payloadJson?: unknown) => void;
  }
}

const COMMAND_NAME = /^[a-z][a-z0-9_]*(?::[a-z][a-z0-9_]*)?$/;

function parseJsonText(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

/** Transport over the desktop shell's script message handler. */
export function ipcTransport(handler: ScriptMessageHandler): Transport {
  return {
    kind: 'ipc',
    async invoke(cmd, args) {
      let reply: unknown;
      try {
        reply = await handler.postMessage(JSON.stringify({ cmd, args }));
      } catch (e) {
        throw e instanceof Error ? e.message : String(e);
      }
      const parsed = typeof reply === 'string' ? parseJsonText(reply) : reply;
      if (parsed !== null && typeof parsed === 'object') {
        if ('ok' in parsed) return (parsed as { ok: unknown }).ok;
        if ('err' in parsed) throw (parsed as { err: unknown }).err;
      }
      throw `malformed reply from the shell for \`${cmd}\``;
    },
    watch() {
      // The shell calls window.__vornEvent for every event.
    },
    open() {
      // Nothing to open: the shell reaches the page from its first script on.
    },
  };
}

/**
 * Transport over the browser bridge's HTTP routes on the page's own origin.
 * `opened` runs each time the event stream is (re)established: events sent
 * before then never reached the page.
 */
export function httpTransport(
  deliver: (name: string, payload: unknown) => void,
  opened: () => void = () => undefined,
): Transport {
  let source: EventSource | null = null;
  const watched = new Set<string>();
  const stream = (): EventSource => {
    if (!source) {
      source = new EventSource('/events');
      source.addEventListener('open', () => opened());
    }
    return source;
  };
  return {
    kind: 'http',
    async invoke(cmd, args) {
      const res = await fetch(`/invoke/${cmd}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args),
        credentials: 'same-origin',
      });
      const text = await res.text();
      if (res.ok) return text.trim() === '' ? null : JSON.parse(text);
      throw text.trim() === '' ? `${res.status} ${res.statusText}` : parseJsonText(text);
    },
    watch(name) {
      if (watched.has(name)) return;
      watched.add(name);
      stream().addEventListener(name, (ev) => {
        const data = (ev as MessageEvent<string>).data;
        deliver(name, data === undefined || data === '' ? null : parseJsonText(data));
      });
    },
    open() {
      stream();
    },
  };
}

const handlers = new Map<string, Set<EventHandler>>();

/** Hands one event to every listener of its name. */
export function deliver(name: string, payload: unknown): void {
  for (const handler of [...(handlers.get(name) ?? [])]) {
    try {
      handler(payload);
    } catch (e) {
      console.error(`listener of "${name}" failed`, e);
    }
  }
}

function pickTransport(): Transport {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.vorn : undefined;
  return handler ? ipcTransport(handler) : httpTransport(deliver, reconnected);
}

const connectedHandlers = new Set<() => void>();

function reconnected(): void {
  for (const handler of [...connectedHandlers]) {
    try {
      handler();
    } catch (e) {
      console.error('a handler of the event stream opening failed', e);
    }
  }
}

let transport: Transport | null = null;

function current(): Transport {
  if (!transport) {
    transport = pickTransport();
    if (typeof window !== 'undefined') {
      window.__vornEvent = (name, payloadJson) => {
        deliver(String(name), typeof payloadJson === 'string' ? parseJsonText(payloadJson) : (payloadJson ?? null));
      };
    }
  }
  return transport;
}

/** Invokes a command (or a "shell:" service). Rejects with the raw rejection. */
export function invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
  if (!COMMAND_NAME.test(cmd)) return Promise.reject(`Command ${cmd} not found`);
  return current().invoke(cmd, args);
}

/** Listens to a back-end event; the returned function stops listening. */
export function listen(name: string, handler: EventHandler): () => void {
  current().watch(name);
  let set = handlers.get(name);
  if (!set) handlers.set(name, (set = new Set()));
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

/**
 * Runs `handler` each time the page's event stream opens or opens again, so
 * that whoever listens can read again what events sent meanwhile would have
 * told (the host sends them only to pages connected at the time). The desktop
 * shell reaches the page from the start and never calls it. The returned
 * function stops it.
 */
export function onConnected(handler: () => void): () => void {
  current().open();
  connectedHandlers.add(handler);
  return () => {
    connectedHandlers.delete(handler);
  };
}

/** The kind of host the page runs in (for diagnostics only). */
export function hostKind(): Transport['kind'] {
  return current().kind;
}

/** Starts talking to the host now, so that events sent early are not missed. */
export function connect(): void {
  current();
}
