// The release server's own process (started by releases.js): listens on
// the inherited socket `--fd`, answers the launcher's release document and
// installer as its parent tells it over the IPC channel, and hands every
// other request to the sample servers at `--back`.
//
// Messages from the parent: {offer: {release, pace, hold}} (release null:
// 204), {open: true} (lets a held installer go); each is answered with
// {done: <its kind>}. To the parent: {request: <path>} per release path.
import fs from 'node:fs';
import https from 'node:https';
import { parseArgs } from 'node:util';
import { setTimeout as sleep } from 'node:timers/promises';

const { values: opt } = parseArgs({
  options: {
    fd: { type: 'string' },
    back: { type: 'string' },
    origin: { type: 'string' },
    cert: { type: 'string' },
    key: { type: 'string' },
    ca: { type: 'string' },
  },
});
const RELEASE_PATH = '/descargas/launcher/';
const DOCUMENT = `${RELEASE_PATH}latest.json`;
const back = new URL(opt.back);
const ca = fs.readFileSync(opt.ca);

const PACE = { chunk: 64 * 1024, pauseMs: 40 };
let offer = { release: null, pace: PACE };
let installer = null;
let gate = null;

function document(release) {
  const entry = { url: `${opt.origin}${RELEASE_PATH}${release.name}`, signature: release.signature };
  return {
    version: release.version,
    notes: `QuorvinLauncher ${release.version}`,
    pub_date: '2026-12-16T12:00:00Z',
    // The Windows entry stays in the format; this launcher takes its own.
    platforms: { 'windows-x86_64': entry, 'linux-x86_64': entry },
  };
}

async function answerRelease(url, res) {
  process.send({ request: url });
  const { release, pace } = offer;
  if (url === DOCUMENT) {
    if (!release) return res.writeHead(204).end();
    const body = JSON.stringify(document(release));
    return res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }).end(body);
  }
  if (!release || url !== `${RELEASE_PATH}${release.name}`) return res.writeHead(404).end();
  if (gate) await gate.promise;
  const bytes = installer;
  res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': bytes.length });
  for (let at = 0; at < bytes.length && !res.destroyed; at += pace.chunk) {
    res.write(bytes.subarray(at, at + pace.chunk));
    await sleep(pace.pauseMs);
  }
  return res.end();
}

const server = https.createServer({ cert: fs.readFileSync(opt.cert), key: fs.readFileSync(opt.key) });
server.on('request', (req, res) => {
  const url = req.url.split('?')[0];
  if (url.startsWith(RELEASE_PATH)) {
    answerRelease(url, res).catch(() => res.destroy());
    return;
  }
  const forward = https.request(
    { host: back.hostname, port: back.port, path: req.url, method: req.method, headers: { ...req.headers, host: back.host }, ca },
    (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    },
  );
  forward.on('error', () => res.destroy());
  req.pipe(forward);
});

process.on('message', (message) => {
  if (message.offer) {
    gate?.open();
    offer = { release: message.offer.release, pace: message.offer.pace ?? PACE };
    installer = offer.release ? fs.readFileSync(offer.release.file) : null;
    gate = null;
    if (message.offer.hold) {
      let open;
      gate = { promise: new Promise((resolve) => (open = resolve)), open };
    }
    process.send({ done: 'offer' });
  } else if (message.open) {
    gate?.open();
    gate = null;
    process.send({ done: 'open' });
  }
});
// The parent going away ends this process too.
process.on('disconnect', () => process.exit(0));

server.listen({ fd: Number(opt.fd) }, () => process.send({ listening: true }));
