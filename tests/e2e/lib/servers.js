// Loopback servers of the suite's own. Each counts the connections it
// accepts, so a test can tell "refused by the page policy" (no connection
// at all) from "refused by the server".
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { Child, requireEnv, waitFor } from './launcher.js';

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

// Starts the bundled sample servers (tools/sample_servers), which stand in
// for the download server and the game site, and waits until they listen.
// By default on the port of the origin this build has compiled in; `rate`
// (bytes per second per connection, 0: as fast as possible) and `pakMib`
// (the size of each generated data pack) shape the client they serve.
export async function startSampleServers({ port = new URL(requireEnv('QUORVIN_E2E_SAMPLE_ORIGIN')).port, rate, pakMib }) {
  const servers = new Child('sample servers', requireEnv('QUORVIN_E2E_SAMPLE_SERVERS'), [
    '--port', String(port),
    '--cert', requireEnv('QUORVIN_E2E_SAMPLE_CERT'),
    '--key', requireEnv('QUORVIN_E2E_SAMPLE_KEY'),
    '--content', requireEnv('QUORVIN_E2E_SAMPLE_CONTENT'),
    '--rate', String(rate),
    '--pak-mib', String(pakMib),
  ], { ...process.env });
  await waitFor('the sample servers to listen', () => {
    if (!servers.running) throw new Error(`the sample servers ended early\n${servers.tail()}`);
    return /^listening on /m.test(servers.output);
  }, { timeoutMs: 20000 });
  return servers;
}
