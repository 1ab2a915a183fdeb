// The main page in the real engine: where it comes from, the policy it is
// held to, and what its calls to native get.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { APP_PAGE, Launcher, requireEnv } from './lib/launcher.js';
import { close, httpServer, httpsServer } from './lib/servers.js';
import * as x11 from './lib/x11.js';

const PLAYER_ORIGIN = requireEnv('QUORVIN_E2E_PLAYER_ORIGIN');
const CLIENTE = requireEnv('QUORVIN_CLIENTE');

// A foreign page's attempts at native: the launcher's own commands and a
// framework command, as a CORS call (what invoke does) and as a no-cors one
// (which carries no Origin at all). Each attempt's outcome is collected and
// handed to `report`.
const ATTEMPTS = `
async function attempts() {
  const out = { internals: typeof window.__QUORVIN_INTERNALS__ };
  const tries = [
    ['estado', 'cors'],
    ['abrir_carpeta', 'cors'],
    ['plugin:window|minimize', 'cors'],
    ['plugin:window|minimize', 'no-cors'],
    ['plugin:process|exit', 'no-cors'],
  ];
  for (const [name, mode] of tries) {
    const key = name + ' ' + mode;
    try {
      const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
        method: 'POST', mode,
        headers: mode === 'cors' ? { 'Content-Type': 'text/plain;charset=UTF-8' } : {},
        body: '{}',
      });
      // An opaque answer (no-cors) shows nothing; the window's state, checked
      // by the test, tells whether anything ran.
      out[key] = r.type === 'opaque' ? 'opaque' : 'answered ' + r.status + ' ' + (await r.text());
    } catch (e) {
      out[key] = 'threw';
    }
  }
  return out;
}`;

const FRAME_PAGE = `<!doctype html><meta charset="utf-8"><title>player</title>
<script>${ATTEMPTS}
parent.postMessage({ loaded: location.origin }, '*');
addEventListener('message', async (e) => {
  if (e.data === 'attempt') parent.postMessage({ results: await attempts() }, '*');
});
</script>`;

const TOP_PAGE = `<!doctype html><meta charset="utf-8"><title>foreign</title>
<script>window.__foreign = true;</script>`;

describe('the main page', { timeout: 180000 }, () => {
  let launcher, player, plain, otherTls, port80;
  let serial = 0;
  const unique = (what) => `/${what}-${process.pid}-${++serial}`;
  const everyRequest = () => [...player.requests, ...plain.requests, ...otherTls.requests, ...port80.requests];

  before(async () => {
    const port = Number(new URL(PLAYER_ORIGIN).port);
    player = await httpsServer({ '/player.html': FRAME_PAGE }, port);
    plain = await httpServer({ '/player.html': FRAME_PAGE, '/foreign.html': TOP_PAGE });
    otherTls = await httpsServer({ '/player.html': FRAME_PAGE });
    // What answers http://ipc.localhost: loopback port 80 (ours alone in
    // the suite's network namespace).
    port80 = await httpServer({}, 80);
    // The stand-in player host has a self-signed certificate.
    launcher = await Launcher.start({ capabilities: { acceptInsecureCerts: true } });
  });
  after(async () => {
    await launcher?.stop();
    await Promise.all([close(player), close(plain), close(otherTls), close(port80)]);
  });

  // Runs `fn` with `args` in the app page's top frame; async functions are
  // awaited.
  async function inPage(fn, ...args) {
    return launcher.browser.execute(fn, ...args);
  }

  test('is served from the embedded assets under the page policy', async () => {
    const page = await inPage(async () => {
      // An inline script is refused: script-src is 'self' plus the hashes
      // of the build's own scripts. (The policy itself cannot be read back
      // from the page: connect-src does not even allow the page's origin.)
      const seen = [];
      const note = (e) => seen.push(e.effectiveDirective);
      document.addEventListener('securitypolicyviolation', note);
      window.__inlineRan = false;
      const inline = document.createElement('script');
      inline.textContent = 'window.__inlineRan = true;';
      document.head.append(inline);
      for (let i = 0; i < 250 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      document.removeEventListener('securitypolicyviolation', note);
      inline.remove();
      return {
        href: location.href,
        scripts: [...document.scripts].map((s) => s.src || '(inline)'),
        title: document.title,
        lang: document.documentElement.lang,
        inlineRan: window.__inlineRan,
        seen,
      };
    });
    assert.equal(page.href, APP_PAGE);
    assert.equal(page.title, 'QUORVIN');
    assert.equal(page.lang, 'es');
    assert.ok(page.scripts.length > 0, 'the page has its module script');
    for (const src of page.scripts) assert.match(src, /^quorvin:\/\/localhost\//, 'every script is an asset');
    assert.equal(page.inlineRan, false, 'an inline script does not run');
    assert.ok(
      page.seen.some((d) => d === 'script-src-elem' || d === 'script-src'),
      `a script-src report for the inline script: ${JSON.stringify(page.seen)}`,
    );
  });

  test('cannot fetch from anywhere but the ipc channel', async () => {
    const targets = [
      { what: 'a loopback HTTP server', url: () => plain.origin + unique('data') },
      { what: 'another loopback HTTPS server', url: () => otherTls.origin + unique('data') },
      { what: 'the player host itself', url: () => PLAYER_ORIGIN + unique('data') },
      // The ipc channel is the ipc scheme alone; this host is whatever
      // server listens on loopback port 80.
      { what: 'http://ipc.localhost', url: () => 'http://ipc.localhost' + unique('probe') },
    ];
    for (const { what, url } of targets) {
      const address = url();
      const outcome = await inPage(async (u) => {
        const seen = [];
        const note = (e) => seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
        document.addEventListener('securitypolicyviolation', note);
        let result;
        try {
          const r = await fetch(u);
          result = `answered ${r.status}`;
        } catch (e) {
          result = `threw ${e.name}`;
        }
        // The report is queued as a task; give it a moment to arrive.
        for (let i = 0; i < 250 && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
        document.removeEventListener('securitypolicyviolation', note);
        return { result, seen };
      }, address);
      assert.equal(outcome.result, 'threw TypeError', `fetch to ${what}`);
      assert.ok(
        outcome.seen.some((v) => v.directive === 'connect-src' && address.startsWith(v.blocked)),
        `a connect-src report for ${what}: ${JSON.stringify(outcome.seen)}`,
      );
      const path = new URL(address).pathname;
      assert.ok(!everyRequest().includes(path), `${what} got no request`);
    }
    assert.equal(plain.connections, 0, 'nothing connected to the plain HTTP server');
    assert.equal(port80.connections, 0, 'nothing connected to loopback port 80');
  });

  // Adds an iframe and waits for either its page's hello or a frame-src
  // report; resolves with what happened.
  const addFrame = (src) =>
    inPage(async (u) => {
      const seen = [];
      const note = (e) => seen.push({ directive: e.effectiveDirective, blocked: e.blockedURI });
      document.addEventListener('securitypolicyviolation', note);
      let loaded = null;
      const onMessage = (e) => {
        if (e.data && e.data.loaded) loaded = e.data.loaded;
      };
      addEventListener('message', onMessage);
      const frame = document.createElement('iframe');
      frame.src = u;
      document.body.append(frame);
      for (let i = 0; i < 1000 && !loaded && seen.length === 0; i++) await new Promise((r) => setTimeout(r, 20));
      removeEventListener('message', onMessage);
      document.removeEventListener('securitypolicyviolation', note);
      return { loaded, seen };
    }, src);

  test('frames only the player host', async () => {
    const refused = [
      { what: 'a loopback HTTP origin', src: () => plain.origin + unique('player.html') },
      { what: 'a loopback HTTPS origin on another port', src: () => otherTls.origin + unique('player.html') },
      {
        what: 'the player port under another host name',
        src: () => PLAYER_ORIGIN.replace('127.0.0.1', 'localhost') + unique('player.html'),
      },
    ];
    for (const { what, src } of refused) {
      const address = src();
      const outcome = await addFrame(address);
      assert.equal(outcome.loaded, null, `${what} must not load`);
      assert.ok(
        outcome.seen.some((v) => v.directive === 'frame-src'),
        `a frame-src report for ${what}: ${JSON.stringify(outcome.seen)}`,
      );
      assert.ok(!everyRequest().includes(new URL(address).pathname), `${what} got no request`);
    }

    // The one origin the policy names loads: the refusals above are the
    // policy at work, not frames failing altogether.
    const outcome = await addFrame(`${PLAYER_ORIGIN}/player.html`);
    assert.deepEqual(outcome.seen, [], 'no report for the player host');
    assert.equal(outcome.loaded, PLAYER_ORIGIN, 'the player frame loads and runs');
    assert.ok(player.requests.includes('/player.html'));
  });

  test("answers estado with the client folder's state", async () => {
    const want = JSON.stringify({ carpeta: CLIENTE, version_instalada: null, launcher: '0.3.1' });
    for (const args of [{}, { unrelated: true, reparar: 'x' }]) {
      const r = await launcher.call('estado', args);
      assert.equal(r.status, 200, JSON.stringify(r));
      assert.equal(r.text, want, `estado with ${JSON.stringify(args)}`);
    }
    // The page's own module answers the same: import the preloaded
    // interface module the page build made and call its invoke.
    const viaModule = await inPage(async () => {
      for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
        const m = await import(link.href);
        if (typeof m.invoke === 'function') return { value: await m.invoke('estado') };
      }
      return { error: 'no preloaded module exports invoke' };
    });
    assert.deepEqual(viaModule, { value: JSON.parse(want) });
  });

  test("refuses unknown commands and bad arguments with the framework's texts", async () => {
    const invalid = (key, command) => `invalid args \`${key}\` for command \`${command}\`: `;
    const cases = [
      { command: 'JUGAR', args: {}, text: 'Command JUGAR not found' },
      { command: 'jugar ', args: {}, text: 'Command jugar  not found' },
      { command: 'tocadiscos', args: {}, text: 'Command tocadiscos not found' },
      { command: 'no_existe', args: {}, text: 'Command no_existe not found' },
      { command: 'plugin:window|set_size', args: {}, text: 'Command plugin:window|set_size not allowed by ACL' },
      { command: 'comprobar', args: { reparar: 1 }, prefix: invalid('reparar', 'comprobar') },
      { command: 'comprobar', args: { reparar: 'true' }, prefix: invalid('reparar', 'comprobar') },
      { command: 'comprobar', args: {}, prefix: invalid('reparar', 'comprobar') },
    ];
    for (const { command, args, text, prefix } of cases) {
      const r = await launcher.call(command, args);
      const label = `${JSON.stringify(command)} with ${JSON.stringify(args)}`;
      assert.equal(r.status, 400, `${label}: ${JSON.stringify(r)}`);
      assert.equal(typeof r.body, 'string', `${label} answers a JSON text`);
      if (text) assert.equal(r.body, text, label);
      else assert.ok(r.body.startsWith(prefix) && r.body.length > prefix.length, `${label}: ${r.body}`);
    }
    // invoke hands the page the same text as its rejection.
    const viaModule = await inPage(async () => {
      for (const link of document.querySelectorAll('link[rel="modulepreload"]')) {
        const m = await import(link.href);
        if (typeof m.invoke === 'function') {
          try {
            await m.invoke('JUGAR');
            return 'resolved';
          } catch (e) {
            return e;
          }
        }
      }
      return 'no preloaded module exports invoke';
    });
    assert.equal(viaModule, 'Command JUGAR not found');

    // Not a POST: refused before anything, with no CORS header, so fetch throws.
    const get = await inPage(async () => {
      try {
        const r = await fetch('ipc://localhost/estado');
        return `answered ${r.status}`;
      } catch (e) {
        return `threw ${e.name}`;
      }
    });
    assert.equal(get, 'threw TypeError');
  });

  async function assertWindowUntouched(where) {
    // Nothing ran: the window is neither iconified nor hidden, the launcher
    // is still there, and the top frame can still call.
    assert.equal(await x11.isIconic(launcher.xid), false, `${where}: the window was not minimised`);
    assert.ok(launcher.app.running, `${where}: the launcher is still running`);
    const r = await launcher.call('estado', {});
    assert.equal(r.status, 200, `${where}: the app page still calls`);
  }

  function assertAllRefused(results, where) {
    assert.equal(results.internals, 'undefined', `${where} has no page interface`);
    for (const [attempt, outcome] of Object.entries(results)) {
      if (attempt === 'internals') continue;
      if (attempt.endsWith(' cors')) assert.equal(outcome, 'threw', `${where}: ${attempt}`);
      else assert.ok(outcome === 'threw' || outcome === 'opaque', `${where}: ${attempt}: ${outcome}`);
    }
  }

  test('a page of another origin in a frame cannot call any command', async () => {
    // The player frame from the previous case may be gone with a reload;
    // add a fresh one and ask it to try.
    const results = await inPage(async (u) => {
      const frame = document.createElement('iframe');
      const loaded = new Promise((resolve) => {
        addEventListener('message', function hello(e) {
          if (e.source === frame.contentWindow && e.data && e.data.loaded) {
            removeEventListener('message', hello);
            resolve();
          }
        });
      });
      frame.src = u;
      document.body.append(frame);
      const timeout = (ms, what) => new Promise((_, reject) => setTimeout(() => reject(new Error(what)), ms));
      await Promise.race([loaded, timeout(20000, 'the player frame did not load')]);
      const answer = new Promise((resolve) => {
        addEventListener('message', function results(e) {
          if (e.source === frame.contentWindow && e.data && e.data.results) {
            removeEventListener('message', results);
            resolve(e.data.results);
          }
        });
      });
      frame.contentWindow.postMessage('attempt', '*');
      return Promise.race([answer, timeout(15000, 'the player frame did not report')]);
    }, `${PLAYER_ORIGIN}/player.html?attempt`);
    assertAllRefused(results, 'the player frame');
    await assertWindowUntouched('after the player frame');
  });

  test('a page of another origin never becomes the top-level page', async () => {
    // The web view refuses to leave the app origin, so no foreign page is
    // ever there to call anything (tests/e2e/shell.test.js tries the other
    // roads: scripts, forms, links, new windows, drops).
    const address = `${plain.origin}/foreign.html`;
    await launcher.browser.setTimeout({ pageLoad: 5000 });
    try {
      await launcher.browser.url(address);
    } catch {
      // A refused load may come back as a failed navigation; what matters
      // is what the web view shows.
    }
    await new Promise((r) => setTimeout(r, 500));
    const now = await inPage(() => ({ href: location.href, foreign: window.__foreign === true }));
    assert.deepEqual(now, { href: APP_PAGE, foreign: false });
    assert.ok(!everyRequest().includes(new URL(address).pathname), 'the foreign server got no request');
    await assertWindowUntouched('after the refused navigation');
  });
});
