// Loopback servers of the suite's own. Each counts the connections it
// accepts, so a test can tell "refused by the page policy" (no connection
// at all) from "refused by the server".
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { requireEnv } from './launcher.js';

// pages: path -> HTML text; everything else is 404.
function handler(pages, server) {
  return (req, res) => {
    server.requests.push(req.url);
    const page = pages[req.url.split('?')[0]];
    if (page === undefined) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }).end(page);
  };
}

async function listen(server, port) {
  server.connections = 0;
  server.requests = [];
  server.on('connection', () => {
    server.connections += 1;
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const scheme = server instanceof https.Server ? 'https' : 'http';
  server.origin = `${scheme}://127.0.0.1:${server.address().port}`;
  return server;
}

// `port` 0 for any.
export async function httpServer(pages = {}, port = 0) {
  const server = http.createServer();
  server.on('request', handler(pages, server));
  return listen(server, port);
}

// An HTTPS server with the suite's self-signed certificate for 127.0.0.1;
// `port` 0 for any.
export async function httpsServer(pages = {}, port = 0) {
  const server = https.createServer({
    cert: fs.readFileSync(requireEnv('QUORVIN_E2E_PLAYER_CERT')),
    key: fs.readFileSync(requireEnv('QUORVIN_E2E_PLAYER_KEY')),
  });
  server.on('request', handler(pages, server));
  return listen(server, port);
}

export async function close(server) {
  if (!server) return;
  server.closeAllConnections?.();
  await new Promise((resolve) => server.close(resolve));
}
