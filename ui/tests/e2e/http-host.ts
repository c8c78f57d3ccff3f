/**
 * A small double of the browser bridge's HTTP side, enough to drive the
 * bundle's HTTP transport: the bundle on "/", "/?token=…" setting the
 * session cookie, "POST /invoke/<command>" and "GET /events" (server-sent
 * events). Commands are answered from a table the test controls.
 */
import { readFileSync, statSync } from 'node:fs';
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { extname, join, normalize, sep } from 'node:path';
import { CSP, DIST_DIR } from './support';

export type Answer = { status: number; body: unknown };
export type Handler = (args: Record<string, unknown>) => Answer;

export interface HttpHost {
  url: string;
  token: string;
  calls: { cmd: string; args: Record<string, unknown> }[];
  handlers: Record<string, Handler>;
  emit(name: string, payload?: unknown): void;
  /** How many event streams are open. */
  streams(): number;
  close(): Promise<void>;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

export async function startHttpHost(handlers: Record<string, Handler>): Promise<HttpHost> {
  const token = 'test-token-0123456789';
  const session = 'session-abcdef';
  const calls: HttpHost['calls'] = [];
  const streams = new Set<ServerResponse>();

  const authorised = (req: IncomingMessage) =>
    (req.headers.cookie ?? '').split(/;\s*/).includes(`vorn_bridge=${session}`) ||
    req.headers.authorization === `Bearer ${token}`;

  const server = createServer((req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/' && url.searchParams.has('token')) {
      if (url.searchParams.get('token') !== token) return void res.writeHead(403).end();
      res
        .writeHead(303, {
          Location: '/',
          'Set-Cookie': `vorn_bridge=${session}; HttpOnly; SameSite=Strict; Path=/`,
        })
        .end();
      return;
    }
    if (url.pathname.startsWith('/invoke/') || url.pathname === '/events') {
      if (!authorised(req)) {
        res.writeHead(401, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ kind: 'unauthorized', message: 'not signed in to the bridge' }));
        return;
      }
    }
    if (req.method === 'POST' && url.pathname.startsWith('/invoke/')) {
      const cmd = url.pathname.slice('/invoke/'.length);
      let body = '';
      req.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
      req.on('end', () => {
        const args = JSON.parse(body || '{}') as Record<string, unknown>;
        calls.push({ cmd, args });
        const answer = handlers[cmd]?.(args) ?? { status: 404, body: `Command ${cmd} not found` };
        res.writeHead(answer.status, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer.body));
      });
      return;
    }
    if (req.method === 'GET' && url.pathname === '/events') {
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    const file = normalize(join(DIST_DIR, url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname)));
    if (req.method !== 'GET' || !file.startsWith(DIST_DIR + sep) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    res
      .writeHead(200, { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP })
      .end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}/`,
    token,
    calls,
    handlers,
    emit(name, payload = null) {
      for (const res of streams) res.write(`event: ${name}\ndata: ${JSON.stringify(payload)}\n\n`);
    },
    streams: () => streams.size,
    close() {
      for (const res of streams) res.end();
      server.closeAllConnections();
      return new Promise<void>((ok) => server.close(() => ok()));
    },
  };
}
