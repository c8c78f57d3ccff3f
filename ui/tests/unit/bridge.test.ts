import { afterEach, describe, expect, expectTypeOf, it, vi } from 'vitest';
import { httpTransport, ipcTransport } from '../../src/lib/bridge';
import { openDialog, writeClipboard } from '../../src/lib/shell';

function handler(reply: (message: string) => unknown) {
  const sent: unknown[] = [];
  return {
    sent,
    postMessage: async (message: string) => {
      sent.push(JSON.parse(message));
      return reply(message);
    },
  };
}

describe('IPC transport', () => {
  it('posts the command as a JSON string and reads the JSON reply', async () => {
    const h = handler(() => '{"ok": {"a": 1, "big": 2099999999999999}}');
    await expect(ipcTransport(h).invoke('lock_status', {})).resolves.toEqual({ a: 1, big: 2099999999999999 });
    expect(h.sent).toEqual([{ cmd: 'lock_status', args: {} }]);
  });

  it('resolves null results', async () => {
    await expect(ipcTransport(handler(() => '{"ok": null}')).invoke('lock_touch', {})).resolves.toBeNull();
  });

  it('rejects with the command error or the plain text', async () => {
    const err = ipcTransport(handler(() => '{"err": {"kind": "blocked", "message": "m"}}'));
    await expect(err.invoke('chat_send', {})).rejects.toEqual({ kind: 'blocked', message: 'm' });
    const plain = ipcTransport(handler(() => '{"err": "Command x not found"}'));
    await expect(plain.invoke('x', {})).rejects.toBe('Command x not found');
  });

  it('rejects a malformed reply or a failed post', async () => {
    await expect(ipcTransport(handler(() => 'not json')).invoke('lock_now', {})).rejects.toMatch(/malformed reply/);
    const failing = {
      postMessage: async () => {
        throw new Error('handler gone');
      },
    };
    await expect(ipcTransport(failing).invoke('lock_now', {})).rejects.toBe('handler gone');
  });
});

describe('events from the desktop shell', () => {
  type Bridge = typeof import('../../src/lib/bridge');
  async function withShell(): Promise<{ bridge: Bridge; win: Window }> {
    const win = { webkit: { messageHandlers: { vorn: handler(() => '{"ok": null}') } } } as unknown as Window;
    vi.stubGlobal('window', win);
    vi.resetModules();
    const bridge = await import('../../src/lib/bridge');
    bridge.connect();
    return { bridge, win };
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('come through window.__vornEvent with a JSON payload', async () => {
    const { bridge, win } = await withShell();
    expect(bridge.hostKind()).toBe('ipc');
    const seen: unknown[] = [];
    const stop = bridge.listen('chat-message', (p) => seen.push(p));
    win.__vornEvent!('chat-message', '"alice"');
    win.__vornEvent!('node-install-progress', '[10, null]');
    win.__vornEvent!('locked', 'null');
    stop();
    win.__vornEvent!('chat-message', '"bob"');
    expect(seen).toEqual(['alice']);
  });

  it('reach every listener even when one throws', async () => {
    const { bridge } = await withShell();
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: unknown[] = [];
    bridge.listen('locked', () => {
      throw new Error('bad listener');
    });
    bridge.listen('locked', (p) => seen.push(p));
    bridge.deliver('locked', null);
    expect(seen).toEqual([null]);
    expect(console.error).toHaveBeenCalledOnce();
  });
});

describe('shell services', () => {
  it('travel under "shell:" names', async () => {
    const h = handler(() => '{"ok": ["/tmp/a"]}');
    vi.stubGlobal('window', { webkit: { messageHandlers: { vorn: h } } });
    vi.resetModules();
    const shell = await import('../../src/lib/shell');
    await expect(shell.openDialog({ title: 'Pick' })).resolves.toEqual(['/tmp/a']);
    expect(h.sent).toEqual([{ cmd: 'shell:dialog_open', args: { title: 'Pick', multiple: false } }]);
    vi.unstubAllGlobals();
  });

  it('are typed like the rest', () => {
    expectTypeOf(openDialog).returns.resolves.toEqualTypeOf<string[] | null>();
    expectTypeOf(writeClipboard).parameter(0).toBeString();
  });
});

describe('the bridge transport', () => {
  /** A stand-in for the browser's EventSource: one per stream opened, opened or fed by the test. */
  class FakeSource extends EventTarget {
    static made: FakeSource[] = [];
    constructor(readonly url: string) {
      super();
      FakeSource.made.push(this);
    }
  }

  afterEach(() => {
    vi.unstubAllGlobals();
    FakeSource.made = [];
  });

  it('opens one event stream and says each time it (re)opens, so what was sent meanwhile can be read again', () => {
    vi.stubGlobal('EventSource', FakeSource);
    const delivered: [string, unknown][] = [];
    let opened = 0;
    const transport = httpTransport((name, payload) => delivered.push([name, payload]), () => (opened += 1));
    transport.open();
    transport.watch('locked');
    transport.watch('locked');
    transport.open();
    expect(FakeSource.made.map((s) => s.url)).toEqual(['/events']);
    const source = FakeSource.made[0]!;
    source.dispatchEvent(new Event('open'));
    source.dispatchEvent(new MessageEvent('locked', { data: 'null' }));
    source.dispatchEvent(new Event('open'));
    expect(opened).toBe(2);
    expect(delivered).toEqual([['locked', null]]);
  });
});
