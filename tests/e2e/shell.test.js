// The window stays ours: a launcher web view never leaves the app origin
// (script navigations, form posts, links, new windows, dropped links and
// files), frames of the origin the policy admits still load, and the
// single-instance socket lives where only this user can create it.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { APP_PAGE, Launcher, requireEnv, startPlain, waitFor } from './lib/launcher.js';
import * as pointer from './lib/pointer.js';
import { close, httpServer, httpsServer } from './lib/servers.js';

const PLAYER_ORIGIN = requireEnv('QUORVIN_E2E_PLAYER_ORIGIN');
const WORK = requireEnv('QUORVIN_E2E_WORK');
const IDENTIFIER = 'com.quorvin.launcher';
const here = path.dirname(fileURLToPath(import.meta.url));

const FRAME_PAGE = `<!doctype html><meta charset="utf-8"><title>player</title>
<script>parent.postMessage({ loaded: location.origin }, '*');</script>`;

describe('the launcher window stays on its own pages', { timeout: 240000 }, () => {
  let launcher, plain, player;
  let serial = 0;
  const unique = (what) => `/${what}-${++serial}`;
  const requested = (p) => [...plain.requests, ...player.requests].some((r) => r.split('?')[0] === p);

  before(async () => {
    plain = await httpServer({});
    player = await httpsServer({ '/player.html': FRAME_PAGE }, Number(new URL(PLAYER_ORIGIN).port));
    launcher = await Launcher.start({ capabilities: { acceptInsecureCerts: true } });
  });
  after(async () => {
    await launcher?.stop();
    await Promise.all([close(plain), close(player)]);
  });

  // Marks the page, runs `action` in it (each action defers its work until
  // the WebDriver call has returned), waits, and checks that the same page
  // is still there.
  async function assertStays(what, action, address) {
    const mark = `marca-${++serial}`;
    await launcher.browser.execute((m) => (window.__marca = m), mark);
    await launcher.browser.execute(action, address);
    await sleep(1200);
    const now = await launcher.browser.execute(() => ({
      href: location.href,
      mark: window.__marca,
      internals: typeof window.__QUORVIN_INTERNALS__,
    }));
    assert.deepEqual(now, { href: APP_PAGE, mark, internals: 'object' }, `${what}: the app page is still there`);
    assert.equal((await launcher.browser.getWindowHandles()).length, 1, `${what}: no other window`);
    const r = await launcher.call('estado', {});
    assert.equal(r.status, 200, `${what}: the page still calls`);
  }

  test('script navigations, form posts, links and new windows go nowhere', async () => {
    const cases = [
      ['location.assign to another origin', (u) => void setTimeout(() => location.assign(u), 0), () => plain.origin + unique('assign')],
      ['location.href to a file', (u) => void setTimeout(() => (location.href = u), 0), () => 'file:///etc/hostname'],
      ['location.replace to a data address', (u) => void setTimeout(() => location.replace(u), 0), () => 'data:text/html,<p>ajena</p>'],
      [
        'a form posted to another origin',
        (u) => {
          const f = document.createElement('form');
          f.method = 'POST';
          f.action = u;
          const i = document.createElement('input');
          i.name = 'dato';
          i.value = 'secreto';
          f.append(i);
          document.body.append(f);
          setTimeout(() => f.submit(), 0);
        },
        () => plain.origin + unique('form'),
      ],
      [
        'a plain link clicked',
        (u) => {
          const a = document.createElement('a');
          a.href = u;
          document.body.append(a);
          setTimeout(() => {
            a.click();
            a.remove();
          }, 0);
        },
        () => plain.origin + unique('link'),
      ],
      ['window.open of another origin', (u) => void setTimeout(() => window.open(u), 0), () => plain.origin + unique('open')],
      ['window.open of an app page', (u) => void setTimeout(() => window.open(u, 'otra'), 0), () => APP_PAGE],
      // The player host may be framed, so only its answer tells it is meant
      // for the top frame: it may be asked, but it never replaces the page.
      ['location.assign to the player host', (u) => void setTimeout(() => location.assign(u), 0), () => PLAYER_ORIGIN + unique('top')],
    ];
    for (const [what, action, address] of cases) {
      const url = address();
      const before = plain.connections;
      await assertStays(what, action, url);
      if (url.startsWith(plain.origin)) assert.ok(!requested(new URL(url).pathname), `${what}: no request was made`);
      // The engine warms a connection up when a link is clicked, before any
      // decision on where to go; nothing is sent on it.
      if (what !== 'a plain link clicked') assert.equal(plain.connections, before, `${what}: nothing connected`);
    }
    assert.deepEqual(plain.requests, [], 'the foreign server got no request');

    // Events still reach the page (they go only to pages of the app origin,
    // and the page is one still).
    const heard = await launcher.browser.execute(async () => {
      for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
        const m = await import(link.href);
        if (typeof m.listen !== 'function') continue;
        let got = null;
        const stop = await m.listen('prueba-evento', (e) => (got = e.payload));
        await m.invoke('plugin:event|emit', { event: 'prueba-evento', payload: { hola: 1 } });
        for (let i = 0; i < 100 && got === null; i++) await new Promise((r) => setTimeout(r, 20));
        await stop();
        return got;
      }
      return 'no preloaded module exports listen';
    });
    assert.deepEqual(heard, { hola: 1 });
  });

  test('a frame of the player host still loads', async () => {
    const loaded = await launcher.browser.execute(async (u) => {
      let origin = null;
      const onMessage = (e) => {
        if (e.data && e.data.loaded) origin = e.data.loaded;
      };
      addEventListener('message', onMessage);
      const frame = document.createElement('iframe');
      frame.src = u;
      document.body.append(frame);
      for (let i = 0; i < 500 && !origin; i++) await new Promise((r) => setTimeout(r, 20));
      removeEventListener('message', onMessage);
      frame.remove();
      return origin;
    }, `${PLAYER_ORIGIN}/player.html`);
    assert.equal(loaded, PLAYER_ORIGIN);
    assert.equal(await launcher.browser.execute(() => location.href), APP_PAGE);
  });

  test('links and files dropped on the window do nothing', async () => {
    const program = path.join(WORK, 'drag_source');
    if (!fs.existsSync(program)) {
      const flags = execFileSync('pkg-config', ['--cflags', '--libs', 'gtk+-3.0'], { encoding: 'utf8' }).trim().split(/\s+/);
      execFileSync('cc', ['-O1', path.join(here, 'tools', 'drag_source.c'), '-o', program, ...flags]);
    }
    const page = await launcher.browser.execute(() => ({ x: window.screenX, y: window.screenY }));
    const g = await waitFor('the main window on the screen', async () => {
      const { geometry } = await import('./lib/x11.js');
      return geometry(launcher.xid);
    });
    // The launcher is centred; the test's windows sit in the free corner.
    assert.ok(g.x >= 260 && g.y >= 160, `room at the top left: ${JSON.stringify(g)} (page ${JSON.stringify(page)})`);

    async function dragOnto(uri, to) {
      const child = spawn(program, [uri, 10, 10, 10, 10 + 200], { stdio: ['ignore', 'pipe', 'pipe'], env: process.env });
      let out = '';
      child.stdout.on('data', (d) => (out += d));
      child.stderr.on('data', (d) => (out += d));
      try {
        await waitFor('the drag source to be ready', () => out.includes('ready'), { timeoutMs: 10000 });
        const { visibleWindows, geometry } = await import('./lib/x11.js');
        const place = async (title) => {
          const [id] = await waitFor(`the window "${title}"`, async () => {
            const ids = await visibleWindows(child.pid, title);
            return ids.length === 1 ? ids : null;
          }, { timeoutMs: 10000 });
          const w = await geometry(id);
          return { x: w.x + w.width / 2, y: w.y + w.height / 2 };
        };
        const from = await place('fuente');
        const target = to === 'destino' ? await place('destino') : to;
        await sleep(300);
        await pointer.moveTo(from.x, from.y);
        await pointer.down();
        await sleep(100);
        await pointer.glide(from.x, from.y, 20, 20, 4);
        await pointer.glide(from.x + 20, from.y + 20, target.x - from.x - 20, target.y - from.y - 20, 15);
        await sleep(400);
        await pointer.up();
        await waitFor('the drag to end', () => out.includes('drag-end') || out.includes('received'), { timeoutMs: 10000 });
        await sleep(300);
        return out;
      } finally {
        child.kill('SIGTERM');
        await pointer.moveTo(960, 1000);
      }
    }

    // The drag itself works here: the test's own target receives it.
    const control = await dragOnto('https://example.invalid/control', 'destino');
    assert.match(control, /received https:\/\/example\.invalid\/control/, `the drag reached its target:\n${control}`);

    const centre = { x: g.x + g.width / 2, y: g.y + g.height / 2 };
    for (const uri of [plain.origin + unique('soltado'), 'file:///etc/hostname']) {
      const mark = `soltar-${++serial}`;
      const connections = plain.connections;
      await launcher.browser.execute((m) => (window.__marca = m), mark);
      const out = await dragOnto(uri, centre);
      await sleep(800);
      const now = await launcher.browser.execute(() => ({ href: location.href, mark: window.__marca }));
      assert.deepEqual(now, { href: APP_PAGE, mark }, `dropping ${uri}: the page stays (${out.trim()})`);
      if (uri.startsWith(plain.origin)) assert.ok(!requested(new URL(uri).pathname), `dropping ${uri}: no request`);
      assert.equal(plain.connections, connections, `dropping ${uri}: nothing connected`);
    }
    assert.deepEqual(plain.requests, [], 'the foreign server got no request');
  });

  test('the single-instance socket is a file in the private runtime folder, and a squatted abstract name does not matter', async () => {
    const runtime = requireEnv('XDG_RUNTIME_DIR');
    const socketPath = path.join(runtime, `${IDENTIFIER}.instance`);
    const table = fs.readFileSync('/proc/net/unix', 'utf8');
    assert.ok(table.split('\n').some((l) => l.endsWith(` ${socketPath}`)), `listening at ${socketPath}`);
    assert.ok(!table.includes(`@${IDENTIFIER}`), 'no abstract socket of the launcher');
    assert.equal(fs.statSync(runtime).mode & 0o077, 0, 'the runtime folder is private');

    // Whoever binds the name an abstract socket would have had changes
    // nothing: a second start still hands over and ends with 0.
    const squatter = net.createServer(() => {});
    await new Promise((resolve, reject) => {
      squatter.once('error', reject);
      squatter.listen(`\0${IDENTIFIER}.single-instance.${process.getuid()}`, resolve);
    });
    try {
      const second = startPlain();
      const end = await second.waitExit(20000);
      assert.deepEqual(end, { code: 0, signal: null }, `the second start's end\n${second.tail()}`);
      assert.ok(launcher.app.running, 'the first launcher runs on');
    } finally {
      await new Promise((resolve) => squatter.close(resolve));
    }
  });
});
