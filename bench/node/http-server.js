// The Node peer of the idle-connection benchmark, on Node's own `http`: the state call
// (PUT /v1/state/abc/party with the cookie uuid=abc) is answered with an empty 200, anything
// else with a 404. Connections are kept alive for as long as the client keeps them: the server's
// keep-alive, header and request timeouts are off, as fenwarp and the nginx peer have none that
// would end an idle connection within a run.
//
// usage: node http-server.js [PORT]
'use strict';

const http = require('http');

const port = Number(process.argv[2] || 8080);

function hasSession(cookie) {
  return (cookie || '').split(';').some((pair) => pair.trim() === 'uuid=abc');
}

const server = http.createServer((req, res) => {
  // A body, if any, is read and dropped so that the connection can be reused.
  req.resume();
  if (req.method === 'PUT' && req.url === '/v1/state/abc/party' && hasSession(req.headers.cookie)) {
    res.writeHead(200, { 'Content-Length': '0' });
    res.end();
    return;
  }
  res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
  res.end('404 page not found\n');
});
server.keepAliveTimeout = 0;
server.headersTimeout = 0;
server.requestTimeout = 0;

server.listen(port, '127.0.0.1', 4096, () => {
  process.stderr.write(`http-server: listening on 127.0.0.1:${port}\n`);
});
process.on('SIGINT', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));
