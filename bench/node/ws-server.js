// The Node peer of the feed benchmark: accepts a WebSocket upgrade on any path and sends each
// client "hello world" once a second, on a timer of its own, until the client goes away.
//
// usage: node ws-server.js [PORT]
'use strict';

const http = require('http');
const { WebSocketServer } = require('ws');

const port = Number(process.argv[2] || 8080);
const server = http.createServer((req, res) => {
  res.writeHead(404);
  res.end();
});
const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  wss.handleUpgrade(req, socket, head, (ws) => {
    const timer = setInterval(() => ws.send('hello world'), 1000);
    ws.on('close', () => clearInterval(timer));
    ws.on('error', () => clearInterval(timer));
  });
});

server.listen(port, '127.0.0.1', () => {
  process.stderr.write(`ws-server: listening on 127.0.0.1:${port}\n`);
});
process.on('SIGINT', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
