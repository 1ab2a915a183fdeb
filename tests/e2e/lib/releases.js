// The launcher's release server for the self-update cases: a loopback HTTPS
// server on the download origin this build has compiled in. It answers the
// release document and the installer itself (no release: 204; or a release
// the case made, signed with whichever key it chose) and hands every other
// request to the sample servers behind it, so the client check and the news
// keep working unchanged.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { requireEnv } from './launcher.js';

const ORIGIN = requireEnv('QUORVIN_E2E_SAMPLE_ORIGIN');
const RELEASE_PATH = '/descargas/launcher/';
const DOCUMENT = `${RELEASE_PATH}latest.json`;

// The key pair whose public half this build trusts (made by ./run).
export const BUILD_KEY = requireEnv('QUORVIN_E2E_UPDATE_KEY');

// A fresh minisign key pair in `folder`, without a password; answers the
// secret key's path.
export function makeKey(folder) {
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const secret = path.join(folder, 'key.sec');
  execFileSync('minisign', ['-G', '-W', '-f', '-p', path.join(folder, 'key.pub'), '-s', secret], { stdio: 'ignore' });
  return secret;
}

// A stand-in for a release's installer: a shell program that notes its
// arguments (one a line) in `<record>.args` and its working folder in
// `<record>.cwd`, then ends. A comment block pads it to about `size` bytes,
// so that its download lasts long enough to be watched.
export function testInstaller(record, size = 0) {
  const script = [
    '#!/bin/sh',
    "# Stands in for a launcher release's installer: notes how it was started.",
    `printf '%s\\n' "$@" > '${record}.args.part'`,
    `pwd > '${record}.cwd'`,
    `mv '${record}.args.part' '${record}.args'`,
    'exit 0',
    '',
  ].join('\n');
  const line = `# ${'-'.repeat(76)}\n`;
  return Buffer.from(script + line.repeat(Math.max(0, Math.ceil((size - script.length) / line.length))));
}

// A release of `version` whose installer is `installer`, signed with the
// minisign secret key `key`: what the release document names and serves.
export function makeRelease({ version, installer, key, folder }) {
  fs.mkdirSync(folder, { recursive: true });
  const name = `QuorvinLauncher-${version}-linux-x86_64.run`;
  const file = path.join(folder, name);
  fs.writeFileSync(file, installer);
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', `QuorvinLauncher ${version}`], {
    stdio: 'ignore',
  });
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  return { version, name, installer, signature };
}

function releaseDocument(release) {
  const entry = { url: `${ORIGIN}${RELEASE_PATH}${release.name}`, signature: release.signature };
  return {
    version: release.version,
    notes: `QuorvinLauncher ${release.version}`,
    pub_date: '2026-12-16T12:00:00Z',
    // The Windows entry stays in the format; this launcher takes its own.
    platforms: { 'windows-x86_64': entry, 'linux-x86_64': entry },
  };
}

// Starts the server on the compiled-in origin's port, in front of the
// sample servers at `backOrigin`. `server.release` is what it offers (null:
// 204, no release); `server.requests` the release paths asked for. The
// installer goes out in pieces of `server.pace.chunk` bytes,
// `server.pace.pauseMs` apart; after `server.hold()` its answer waits until
// `server.open()`.
export async function releaseServer({ backOrigin }) {
  const ca = fs.readFileSync(requireEnv('QUORVIN_E2E_SAMPLE_CA'));
  const back = new URL(backOrigin);
  const server = https.createServer({
    cert: fs.readFileSync(requireEnv('QUORVIN_E2E_SAMPLE_CERT')),
    key: fs.readFileSync(requireEnv('QUORVIN_E2E_SAMPLE_KEY')),
  });
  server.release = null;
  server.requests = [];
  server.pace = { chunk: 64 * 1024, pauseMs: 40 };
  let gate = null;
  server.hold = () => {
    let open;
    gate = { promise: new Promise((resolve) => (open = resolve)), open };
  };
  server.open = () => {
    gate?.open();
    gate = null;
  };

  async function answerRelease(url, res) {
    server.requests.push(url);
    const release = server.release;
    if (url === DOCUMENT) {
      if (!release) return res.writeHead(204).end();
      const body = JSON.stringify(releaseDocument(release));
      return res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) }).end(body);
    }
    if (!release || url !== `${RELEASE_PATH}${release.name}`) return res.writeHead(404).end();
    if (gate) await gate.promise;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': release.installer.length });
    const { chunk, pauseMs } = server.pace;
    for (let at = 0; at < release.installer.length && !res.destroyed; at += chunk) {
      res.write(release.installer.subarray(at, at + chunk));
      await sleep(pauseMs);
    }
    return res.end();
  }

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
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(new URL(ORIGIN).port), '127.0.0.1', resolve);
  });
  return server;
}
