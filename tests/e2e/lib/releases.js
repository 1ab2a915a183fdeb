// The launcher's release server for the self-update cases: a loopback HTTPS
// server on the download origin this build has compiled in. It answers the
// release document and the installer itself (no release: 204; or a release
// the case made, signed with whichever key it chose) and hands every other
// request to the sample servers behind it, so the client check and the news
// keep working unchanged. It runs as a process of its own
// (release_front.js); this side makes the releases and steers it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Child, requireEnv, waitFor } from './launcher.js';

const ORIGIN = requireEnv('QUORVIN_E2E_SAMPLE_ORIGIN');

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
// minisign secret key `key` as the release script signs (the trusted
// comment names the version and the platform): what the release document
// names and serves.
export function makeRelease({ version, installer, key, folder }) {
  fs.mkdirSync(folder, { recursive: true });
  const name = `QuorvinLauncher-${version}-linux-x86_64.run`;
  const file = path.join(folder, name);
  fs.writeFileSync(file, installer);
  execFileSync('minisign', ['-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', `QuorvinLauncher ${version} linux-x86_64`], {
    stdio: 'ignore',
  });
  const signature = fs.readFileSync(`${file}.minisig`).toString('base64');
  return { version, name, file, signature };
}

// A real installer of `version` made by packaging/linux/make-installer from
// `tree` (an installed tree: bin/QuorvinLauncher and the rest).
export function makeInstaller(tree, version, output) {
  const tool = new URL('../../../packaging/linux/make-installer', import.meta.url).pathname;
  execFileSync(tool, [tree, version, output], { stdio: 'ignore' });
  return fs.readFileSync(output);
}

// A process this suite did not start itself (one an installer started),
// known by its id: enough of a Child for Launcher.attach.
export class Adopted {
  constructor(name, pid) {
    this.name = name;
    this.pid = pid;
    this.exit = null;
  }

  get running() {
    try {
      process.kill(this.pid, 0);
      return true;
    } catch {
      return false;
    }
  }

  tail() {
    return '';
  }

  async stop(graceMs = 5000) {
    if (!this.running) return;
    process.kill(this.pid, 'SIGTERM');
    const deadline = Date.now() + graceMs;
    while (this.running && Date.now() < deadline) await sleep(100);
    if (this.running) process.kill(this.pid, 'SIGKILL');
  }
}

// The process running `executable` other than `except` (an id as signals take
// it), if there is one: {pid, proc}, with `proc` its folder under /proc.
export function processOf(executable, except) {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== executable) continue;
      // ./run's PID namespace has no /proc of its own: the folder names are
      // the outer ids, and signals take the id in the innermost namespace,
      // the last of the NSpid line.
      const nspid = /^NSpid:\s+([\d\s]+)$/m.exec(fs.readFileSync(`/proc/${entry}/status`, 'utf8'));
      const pid = nspid ? Number(nspid[1].trim().split(/\s+/).at(-1)) : Number(entry);
      if (pid !== except) return { pid, proc: `/proc/${entry}` };
    } catch {
      // gone, or not ours to look at
    }
  }
  return null;
}

// The sample servers listen with SO_REUSEPORT (and without SO_REUSEADDR),
// so the connections they leave in TIME_WAIT on the fixed port keep any
// other socket from binding it for a minute, unless it sets SO_REUSEPORT
// too, which this Node cannot. Python binds the socket that way and hands
// it to the server's own Node process, which it becomes.
const BIND_AND_RUN = `
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(('127.0.0.1', int(sys.argv[1])))
s.listen(64)
os.set_inheritable(s.fileno(), True)
os.execvp(sys.argv[2], sys.argv[2:] + ['--fd', str(s.fileno())])
`;

// Starts the release server on the compiled-in origin's port, in front of
// the sample servers at `backOrigin`. `offer(release, {pace, hold})` sets
// what it offers (null: 204, no release; the installer goes out in pieces
// of `pace.chunk` bytes, `pace.pauseMs` apart; `hold`: its answer waits for
// `open()`), and forgets the requests seen so far; `requests` lists the
// release paths asked for since.
export async function releaseServer({ backOrigin }) {
  const front = new Child('release server', 'python3', [
    '-c', BIND_AND_RUN, new URL(ORIGIN).port, process.execPath, new URL('./release_front.js', import.meta.url).pathname,
    '--back', backOrigin, '--origin', ORIGIN,
    '--cert', requireEnv('QUORVIN_E2E_SAMPLE_CERT'),
    '--key', requireEnv('QUORVIN_E2E_SAMPLE_KEY'),
    '--ca', requireEnv('QUORVIN_E2E_SAMPLE_CA'),
  ], { ...process.env }, { ipc: true });
  const requests = [];
  const waiting = [];
  front.proc.on('message', (message) => {
    if (message.request) requests.push(message.request);
    if (message.done || message.listening) waiting.shift()?.(message);
  });
  const reply = () => new Promise((resolve) => waiting.push(resolve));
  const listening = reply();
  await waitFor('the release server to listen', async () => {
    if (!front.running) throw new Error(`the release server ended early\n${front.tail()}`);
    return Promise.race([listening, sleep(100).then(() => false)]);
  }, { timeoutMs: 20000 });
  return {
    requests,
    async offer(release, { pace, hold = false } = {}) {
      requests.length = 0;
      const done = reply();
      front.proc.send({ offer: { release, pace, hold } });
      await done;
    },
    async open() {
      const done = reply();
      front.proc.send({ open: true });
      await done;
    },
    stop: () => front.stop(),
  };
}
