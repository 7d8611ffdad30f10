// Node's own HTTP clients and two WebSocket clients, run against a fenwarp server.
// Reads a job from standard input, {port, cookie, routes: [[method, target, cookie, body], ...],
// feed: {path, count}}, and prints what each client saw as JSON on standard output; the Python
// side (test_node.py) holds the expectations. Bodies travel as base64.
import dc from 'node:diagnostics_channel';
import http from 'node:http';
import { once } from 'node:events';
import { text } from 'node:stream/consumers';
import WebSocketClient from 'ws';

const job = JSON.parse(await text(process.stdin));
const origin = `http://127.0.0.1:${job.port}`;
const feedURL = `ws://127.0.0.1:${job.port}${job.feed.path}`;
const cookie = (c) => (c === null ? {} : { cookie: c });
const b64 = (buf) => Buffer.from(buf).toString('base64');

// The connection that carried each request of fetch (undici reports its sockets).
const fetchSockets = [];
dc.subscribe('undici:client:sendHeaders', ({ socket }) => fetchSockets.push(socket));

async function viaFetch() {
  const out = [];
  for (const [method, target, c, body] of job.routes) {
    const reply = await fetch(origin + target, {
      method,
      headers: cookie(c),
      body: body ? Buffer.from(body, 'base64') : undefined,
      redirect: 'manual',
    });
    out.push({
      status: reply.status,
      body: b64(await reply.arrayBuffer()),
      location: reply.headers.get('location'),
    });
    // undici frees a connection for the next request a turn of the event loop after the
    // reply's body has been handed over; without this pause each request opens another.
    await new Promise((resolve) => setImmediate(resolve));
  }
  const first = [...new Set(fetchSockets)];
  return { replies: out, connections: fetchSockets.map((s) => first.indexOf(s)) };
}

async function viaHttp() {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const out = [];
  const sockets = [];
  const routes = [...job.routes, ['OPTIONS', '*', null, '']];
  for (const [method, target, c, body] of routes) {
    const req = http.request({
      host: '127.0.0.1',
      port: job.port,
      method,
      path: target,
      agent,
      headers: cookie(c),
    });
    req.end(body ? Buffer.from(body, 'base64') : undefined);
    const [reply] = await once(req, 'response');
    sockets.push(req.socket);
    const chunks = [];
    for await (const chunk of reply) chunks.push(chunk);
    out.push({
      status: reply.statusCode,
      body: b64(Buffer.concat(chunks)),
      location: reply.headers.location ?? null,
      reused: req.reusedSocket,
    });
  }
  agent.destroy();
  const first = [...new Set(sockets)];
  return { replies: out, connections: sockets.map((s) => first.indexOf(s)) };
}

// Collects count messages, then drops the TCP connection: the feed never answers a close.
function feedOf(ws, count, drop) {
  return new Promise((resolve, reject) => {
    const got = [];
    ws.onerror = (e) => reject(new Error(`feed error: ${e.message ?? e.type}`));
    ws.onmessage = (e) => {
      got.push({ text: typeof e.data === 'string', data: b64(Buffer.from(e.data)) });
      if (got.length === count) {
        resolve({ messages: got, protocol: ws.protocol, extensions: ws.extensions });
        drop();
      }
    };
  });
}

function viaWs() {
  const ws = new WebSocketClient(feedURL, { headers: cookie(job.cookie) });
  return feedOf(ws, job.feed.count, () => ws.terminate());
}

// Asking for a subprotocol: the feed names none, so the client refuses the handshake.
function viaWsWithProtocol() {
  const ws = new WebSocketClient(feedURL, ['x'], { headers: cookie(job.cookie) });
  return new Promise((resolve) => {
    ws.on('error', (e) => resolve({ error: e.message }));
    ws.on('open', () => resolve({ error: null }));
  }).finally(() => ws.terminate());
}

// Node's global WebSocket, where this Node has one. Its headers option is Node's own.
function viaGlobalWebSocket() {
  if (typeof WebSocket !== 'function') return Promise.resolve(null);
  const ws = new WebSocket(feedURL, { headers: cookie(job.cookie) });
  // It has no way to drop the connection: the process exit below ends it.
  return feedOf(ws, job.feed.count, () => {});
}

// fetch first and alone: its pool (the connection count above) runs on the same event loop.
const fetchResult = await viaFetch();
const [httpResult, ws, wsWithProtocol, globalWebSocket] = await Promise.all([
  viaHttp(),
  viaWs(),
  viaWsWithProtocol(),
  viaGlobalWebSocket(),
]);
process.stdout.write(
  JSON.stringify({ fetch: fetchResult, http: httpResult, ws, wsWithProtocol, globalWebSocket }),
  () => process.exit(0),
);
