// The music player in the real launcher: the game's state file opens the
// player window, its page frames the sample player (served by a loopback
// stand-in of the player host), the player's orders land in the exchange
// folder, the user's close and drag are kept, and neither a foreign page
// nor the player window gets more than its own.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { APP_PAGE, Launcher, requireEnv, waitFor } from './lib/launcher.js';
import { close, httpsServer } from './lib/servers.js';
import * as x11 from './lib/x11.js';

const PLAYER_ORIGIN = requireEnv('QUORVIN_E2E_PLAYER_ORIGIN');
const WORK = requireEnv('QUORVIN_E2E_WORK');
const DOCK = Number(requireEnv('QUORVIN_E2E_DOCK_HEIGHT'));
const SAMPLE_PLAYER = fs.readFileSync(path.join(requireEnv('QUORVIN_E2E_SAMPLE_CONTENT'), 'reproductor.html'), 'utf8');
const TITLE = 'QUORVIN · Tocadiscos';
const PAGE = 'quorvin://localhost/tocadiscos.html';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

// A page of the player host that is not the player: it posts an order to
// whatever frames it, or tries the launcher's commands when asked.
const OTRA = `<!doctype html><meta charset="utf-8"><title>otra</title><script>
parent.postMessage({ tipo: 'orden', texto: 'info|desde otra ventana' }, '*');
addEventListener('message', async (e) => {
  if (e.data !== 'intenta') return;
  const out = {};
  for (const [name, args] of [
    ['tocadiscos_orden', { texto: 'info|desde fuera' }],
    ['tocadiscos_ultimo', {}],
    ['tocadiscos_tamano', { w: 100, h: 100 }],
    ['tocadiscos_cerrar', { clave: '1' }],
  ]) {
    try {
      const r = await fetch('ipc://localhost/' + name, { method: 'POST', body: JSON.stringify(args),
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' } });
      out[name] = 'answered ' + r.status;
    } catch (err) {
      out[name] = 'threw';
    }
  }
  parent.postMessage({ intentos: out }, '*');
});
</script>`;

describe('the music player', { timeout: 240000 }, () => {
  let launcher, host, carpeta, posicion;
  let clave = 100;

  before(async () => {
    host = await httpsServer(
      { '/tocadiscos/reproductor.html': SAMPLE_PLAYER, '/tocadiscos/otra.html': OTRA },
      Number(new URL(PLAYER_ORIGIN).port),
    );
    carpeta = path.join(WORK, `tocadiscos-${process.pid}`);
    posicion = `${carpeta}.posicion`;
    launcher = await Launcher.start({
      // The stand-in player host has a self-signed certificate.
      capabilities: { acceptInsecureCerts: true },
      env: { QUORVIN_TOCADISCOS: carpeta },
    });
    // A launcher that no longer knows the player's commands fails every
    // case here; none is passed over.
    const r = await launcher.call('tocadiscos_ultimo', {});
    assert.equal(r.status, 200, `tocadiscos_ultimo answered ${r.status}: ${r.body}`);
  });
  after(async () => {
    await launcher?.stop();
    await close(host);
  });

  // The game's side: the whole state file written beside it and moved into
  // place, so every write has a new modification time.
  function escribirEstado(campos) {
    const texto = Object.entries(campos)
      .map(([k, v]) => `${k}=${v}\n`)
      .join('');
    fs.mkdirSync(carpeta, { recursive: true });
    fs.writeFileSync(path.join(carpeta, 'estado.nuevo'), texto);
    fs.renameSync(path.join(carpeta, 'estado.nuevo'), path.join(carpeta, 'estado.txt'));
  }
  // The same jukebox goes on playing: a fresh state file, so the window does
  // not go with a state grown stale (40 s) while a long case runs.
  const keepPlaying = (extra = {}) =>
    escribirEstado({ estado: 'suena', clave, vid: 'Qv0Tocadisc', ms: 1000, vol: 70, ...extra });
  const suena = (extra = {}) => {
    clave += 1;
    keepPlaying(extra);
    return String(clave);
  };

  const ordenes = () => (fs.existsSync(carpeta) ? fs.readdirSync(carpeta).filter((f) => /^[ot]-/.test(f)) : []);
  function tomarOrdenes() {
    const files = ordenes();
    const out = files.map((f) => ({ name: f, text: fs.readFileSync(path.join(carpeta, f), 'utf8') }));
    for (const f of files) fs.rmSync(path.join(carpeta, f));
    return out;
  }

  const playerWindows = () => x11.visibleWindows(launcher.app.pid, TITLE);
  const waitOpen = (what, timeoutMs = 5000) =>
    waitFor(what, async () => {
      const ids = await playerWindows();
      return ids.length === 1 ? ids[0] : null;
    }, { timeoutMs, intervalMs: 20 });
  const waitClosed = (what) =>
    waitFor(what, async () => (await x11.allWindows(launcher.app.pid, TITLE)).length === 0, { timeoutMs: 5000 });

  async function workArea() {
    const [x, y, width, height] = await x11.cardinals('root', '_NET_WORKAREA');
    return { x, y, width, height };
  }

  // The player's size request as its page sends it; the command's answer.
  const askSize = (w, h) =>
    inPlayer(async (w, h) => {
      const r = await fetch('ipc://localhost/tocadiscos_tamano', {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
        body: JSON.stringify({ w, h }),
      });
      return r.status;
    }, {}, w, h);
  // Waits for the window at `want`'s size with its bottom-right corner where `g` had it.
  async function waitSizedAtCorner(id, g, want) {
    let last;
    return waitFor(`the window at ${want.width} x ${want.height}`, async () => {
      last = await x11.geometry(id);
      return last.width === want.width && last.height === want.height &&
        last.x + last.width === g.x + g.width && last.y + last.height === g.y + g.height ? last : null;
    }, { timeoutMs: 5000 }).catch((e) => {
      throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
    });
  }

  // Runs `fn` in the player window's page (or in its frame), then goes back
  // to the main window.
  async function inPlayer(fn, { frame = false } = {}, ...args) {
    const b = launcher.browser;
    const handle = await waitFor('the player page in the WebDriver session', async () => {
      for (const h of await b.getWindowHandles()) {
        if (h === launcher.mainHandle) continue;
        await b.switchToWindow(h);
        if ((await b.getUrl()) === PAGE && (await b.execute(() => document.readyState)) === 'complete') return h;
      }
      await b.switchToWindow(launcher.mainHandle);
      return null;
    });
    try {
      assert.ok(handle);
      if (frame) {
        const marco = await b.findElement('css selector', '#marco');
        await b.switchToFrame({ [ELEMENT]: marco[ELEMENT] });
      }
      return await b.execute(fn, ...args);
    } finally {
      await b.switchToWindow(launcher.mainHandle);
    }
  }
  // The sample player's view: what it has been sent.
  const whatThePlayerGot = () =>
    inPlayer(
      () => ({ ajustes: window.ultimosAjustes, estado: window.ultimoEstado, modo: location.search }),
      { frame: true },
    );

  // The page itself, loaded into the main window (the engine, the asset
  // service and the policy are the same): this needs no player window.
  test('the player page runs under the page policy, frames the player and keeps its folded flag', async () => {
    const b = launcher.browser;
    const load = async () => {
      await b.url(PAGE);
      await b.waitUntil(() => b.execute(() => document.readyState === 'complete'), { timeout: 15000 });
    };
    const frameView = async () => {
      const marco = await b.findElement('css selector', '#marco');
      await b.switchToFrame({ [ELEMENT]: marco[ELEMENT] });
      try {
        return await b.execute(() => ({ ajustes: window.ultimosAjustes, modo: location.search }));
      } finally {
        await b.switchToParentFrame();
      }
    };
    try {
      await load();
      const page = await b.execute(async () => {
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const css = () => getComputedStyle(document.getElementById('barra')).backgroundColor;
        const before = css();
        const scripts = [...document.scripts].map((e) => e.src);
        // Neither an inline script nor a style block without the nonce applies.
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.append(s);
        const st = document.createElement('style');
        st.textContent = '#barra { background: rgb(255, 0, 0) !important }';
        document.head.append(st);
        for (let i = 0; i < 100 && seen.length < 2; i++) await new Promise((r) => setTimeout(r, 20));
        return {
          before,
          after: css(),
          height: document.getElementById('barra').getBoundingClientRect().height,
          inlineRan: window.__inlineRan,
          seen,
          frame: document.getElementById('marco').src,
          title: document.title,
          scripts,
        };
      });
      assert.equal(page.title, TITLE);
      assert.equal(page.before, 'rgb(22, 30, 37)', 'the nonce lets the page style apply');
      assert.equal(page.after, page.before, 'a style block without the nonce does not apply');
      assert.equal(page.height, 24);
      assert.equal(page.inlineRan, false);
      assert.ok(page.seen.some((d) => d.startsWith('script-src')), JSON.stringify(page.seen));
      assert.ok(page.seen.some((d) => d.startsWith('style-src')), JSON.stringify(page.seen));
      assert.equal(page.frame, `${PLAYER_ORIGIN}/tocadiscos/reproductor.html?modo=launcher`);
      for (const src of page.scripts) assert.match(src, /^quorvin:\/\/localhost\/assets\//);

      const first = await waitFor('the sample player to say hola and get its settings', async () => (await frameView()).ajustes);
      assert.deepEqual(first, { tipo: 'ajustes', plegado: false });
      assert.equal((await frameView()).modo, '?modo=launcher');

      // Folding tells the player at once and is kept for the next load.
      await b.execute(() => document.getElementById('plegar').click());
      await waitFor('the player to hear of the fold', async () => (await frameView()).ajustes?.plegado === true);
      await load();
      const folded = await b.execute(() => ({
        plegado: document.body.classList.contains('plegado'),
        boton: document.getElementById('plegar').textContent,
        cerrar: getComputedStyle(document.getElementById('cerrar')).display,
        guardado: localStorage.getItem('tocadiscos.plegado'),
      }));
      assert.deepEqual(folded, { plegado: true, boton: 'Desplegar', cerrar: 'none', guardado: '1' });
      await waitFor('the reloaded player to get the fold', async () => (await frameView()).ajustes?.plegado === true);
      await b.execute(() => document.getElementById('plegar').click());
      assert.equal(await b.execute(() => localStorage.getItem('tocadiscos.plegado')), '0');
    } finally {
      await b.url(APP_PAGE);
      await launcher.waitForAppPage();
    }
  });

  let xid;

  test('a state with music opens the window at the work area corner, above main, without the focus', async (t) => {
    await x11.activate(launcher.xid);
    const area = await workArea();
    assert.equal(area.height, (await x11.displaySize()).height - DOCK, 'the dock takes its strip');

    const started = Date.now();
    suena();
    xid = await waitOpen('the player window to open');
    // The 5 s that waitOpen allows bound it: several times what a loaded
    // machine takes, so only a watcher that does not look fails it.
    t.diagnostic(`the window was mapped ${Date.now() - started} ms after the state file was written`);

    const g = await waitFor('the window to reach its corner', async () => {
      const now = await x11.geometry(xid);
      return now.x === area.x + area.width - 408 && now.y === area.y + area.height - 428 ? now : null;
    }, { timeoutMs: 3000 });
    assert.deepEqual([g.width, g.height], [388, 408]);

    const motif = await x11.cardinals(xid, '_MOTIF_WM_HINTS');
    assert.equal(motif[2], 0, `no decorations: ${motif}`);
    assert.deepEqual(await x11.cardinals(xid, '_NET_FRAME_EXTENTS'), [0, 0, 0, 0]);
    const state = await x11.netWmState(xid);
    for (const s of ['_NET_WM_STATE_ABOVE', '_NET_WM_STATE_SKIP_TASKBAR', '_NET_WM_STATE_SKIP_PAGER']) {
      assert.match(state, new RegExp(s), `${s} in ${state}`);
    }
    const stacking = (await x11.prop('root', '_NET_CLIENT_LIST_STACKING')).match(/0x[0-9a-f]+/g).map((h) => String(Number(h)));
    assert.ok(stacking.indexOf(xid) > stacking.indexOf(launcher.xid), `player above main in ${stacking}`);
    assert.equal(await x11.activeWindow(), launcher.xid, 'main keeps the focus');
    // Placing it in the corner is the launcher's own move: nothing is saved.
    await sleep(1000);
    assert.equal(fs.existsSync(posicion), false, 'no position file after the opening');
  });

  test('a click on the player window gives it the focus', async () => {
    assert.equal(await x11.activeWindow(), launcher.xid, 'main has the focus before the click');
    const g = await x11.geometry(xid);
    // Low in the frame, away from the bar (which drags) and the player's buttons.
    await x11.pointer(['mousemove', String(g.x + g.width - 20), String(g.y + g.height - 20)]);
    await x11.pointer(['click', '1']);
    await waitFor('the player window to take the focus', async () => (await x11.activeWindow()) === xid, {
      timeoutMs: 5000,
    });
    await x11.activate(launcher.xid);
    await waitFor('main to take the focus back', async () => (await x11.activeWindow()) === launcher.xid, {
      timeoutMs: 5000,
    });
  });

  test('the sample player in the window gets its settings and the state', async () => {
    const got = await waitFor('the sample player to get the state', async () => {
      const now = await whatThePlayerGot();
      return now.estado && now.ajustes ? now : null;
    });
    assert.deepEqual(got.ajustes, { tipo: 'ajustes', plegado: false });
    assert.equal(got.modo, '?modo=launcher');
    assert.equal(got.estado.tipo, 'estado');
    assert.equal(got.estado.estado, 'suena');
    assert.equal(got.estado.clave, String(clave));
    assert.ok(Number(got.estado.ms) >= 1000, `ms advanced: ${got.estado.ms}`);

    const page = await inPlayer(() => ({
      size: [innerWidth, innerHeight],
      frame: document.getElementById('marco').src,
      plegado: document.body.classList.contains('plegado'),
    }));
    assert.equal(page.frame, `${PLAYER_ORIGIN}/tocadiscos/reproductor.html?modo=launcher`);
    assert.equal(page.plegado, false);
    assert.deepEqual(page.size, [388, 408]);
  });

  test('an order from the player lands as one order file with the text as sent', async (t) => {
    tomarOrdenes();
    for (const send of [
      () => document.querySelector('button[data-orden="volumen|50"]').click(),
      () => parent.postMessage({ tipo: 'orden', texto: 'info|¡hola, ñandú! | bis' }, '*'),
    ]) {
      const before = BigInt(Date.now()) * 1000000n;
      await inPlayer(send, { frame: true });
      const files = await waitFor('the order file', async () => (ordenes().length ? ordenes() : null));
      await sleep(300); // nothing more comes, and nothing stays half-written
      const taken = tomarOrdenes();
      assert.equal(taken.length, 1, JSON.stringify(taken));
      assert.match(taken[0].name, /^o-\d+\.txt$/, `no temporary file left: ${files}`);
      const n = BigInt(taken[0].name.slice(2, -4));
      assert.ok(n >= before - 1000000000n && n <= BigInt(Date.now()) * 1000000n, `${n} is the time of the order`);
      t.diagnostic(`${taken[0].name}: ${taken[0].text}`);
      assert.ok(['volumen|50', 'info|¡hola, ñandú! | bis'].includes(taken[0].text), taken[0].text);
    }
  });

  test("the player's size request fits the window and keeps its bottom-right corner", async () => {
    const g = await x11.geometry(xid);
    // Twice: a window manager may fit a size change that comes with a move
    // to the old fixed size, and the shrink after a growth is where it shows.
    const small = ['320 200', { width: 320, height: 224 }];
    const normal = ['388 384', { width: 388, height: 408 }];
    for (const [button, want] of [small, normal, small, normal]) {
      await inPlayer((b) => document.querySelector(`button[data-tamano="${b}"]`).click(), { frame: true }, button);
      let last;
      const now = await waitFor(`the window at ${want.width} x ${want.height}`, async () => {
        last = await x11.geometry(xid);
        return last.width === want.width && last.height === want.height && last.x + last.width === g.x + g.width
          ? last
          : null;
      }, { timeoutMs: 5000 }).catch((e) => {
        throw new Error(`${e.message}; last seen ${JSON.stringify(last)}`);
      });
      assert.equal(now.y + now.height, g.y + g.height, 'the bottom edge stays');
    }
    // The smallest size the command takes, far below what the web view asks
    // for on its own, and back.
    for (const [w, h, want] of [[40, 20, { width: 40, height: 44 }], [388, 384, { width: 388, height: 408 }]]) {
      assert.equal(await askSize(w, h), 200);
      await waitSizedAtCorner(xid, g, want);
    }
    assert.equal(fs.existsSync(posicion), false, "the launcher's own moves are not saved");
  });

  test('a size the window manager first pushes back on screen is still no move of the user', async () => {
    // Wider and lower, or narrower and taller: the shrink goes first, at the
    // old place, where the other side no longer fits; the window manager
    // pushes the window back inside before the launcher's own move comes.
    keepPlaying();
    const area = await workArea();
    const g = await x11.geometry(xid);
    assert.deepEqual([g.x, g.y, g.width, g.height], [area.x + area.width - 408, area.y + area.height - 428, 388, 408]);
    const normal = { width: 388, height: 408 };
    for (const [w, h, want] of [[440, 100, { width: 440, height: 124 }], [388, 384, normal],
      [320, 480, { width: 320, height: 504 }], [388, 384, normal]]) {
      assert.equal(await askSize(w, h), 200);
      // Each keeps the bottom-right corner: the window still counts as not placed.
      await waitSizedAtCorner(xid, g, want);
    }
    await sleep(1500); // more than the 700 ms a save of a user's move waits
    assert.equal(fs.existsSync(posicion), false, 'no position was saved');
  });

  // Folded, the page is translucent. On a screen without a compositor
  // nothing clears what it drew last, so each repaint would pile onto the
  // one before: there the window stands on the page's own colour.
  test('without a compositor the folded window stands on the page colour', async (t) => {
    const bar = [0x16, 0x1e, 0x25], page = [0x10, 0x16, 0x1c], folded = 0.55;
    const onPage = bar.map((c, i) => Math.round(c * folded + page[i] * (1 - folded)));
    const near = (seen, want) => seen.every((c, i) => Math.abs(c - want[i]) <= 2);
    keepPlaying();
    // Away from the window: under the pointer the folded view is opaque.
    await x11.pointer(['mousemove', '10', '10']);
    await x11.minimize(launcher.xid);
    await inPlayer(() => document.getElementById('plegar').click());
    try {
      const g = await x11.geometry(xid);
      // The bar's left edge, before its first word; low in the frame, where
      // the player draws nothing and only the page's colour lies.
      const points = [[g.x + 3, g.y + 3], [g.x + g.width - 20, g.y + g.height - 20]];
      const want = [onPage, page];
      process.kill(Number(requireEnv('QUORVIN_E2E_COMPOSITOR_PID')), 'SIGTERM');
      let seen;
      await waitFor('the page colour behind the folded view', async () => {
        seen = [];
        for (const p of points) seen.push(await x11.pixel(...p));
        return near(seen[0], want[0]) && seen[1].every((c, i) => c === want[1][i]);
      }).catch((e) => {
        throw new Error(`${e.message}; seen ${JSON.stringify(seen)} at ${JSON.stringify(points)}, want ${JSON.stringify(want)}`);
      });
      t.diagnostic(`seen ${JSON.stringify(seen)}`);
    } finally {
      // Its own process group, and not waited for: the run ends it, and
      // this file's process must not stay alive for it.
      const again = spawn('xcompmgr', [], { stdio: 'ignore', detached: true });
      again.unref();
      fs.appendFileSync(path.join(WORK, 'compositors.pids'), `${again.pid}\n`);
      await inPlayer(() => document.getElementById('plegar').click());
      await x11.activate(launcher.xid);
    }
  });

  test('a message from another window or another origin is ignored', async () => {
    tomarOrdenes();
    const seen = await inPlayer(async (u) => {
      // The player host in a second frame: the right origin, the wrong window.
      const otra = document.createElement('iframe');
      const cargada = new Promise((r) => otra.addEventListener('load', r, { once: true }));
      otra.src = u;
      document.body.append(otra);
      await cargada;
      // The page's own window: another origin and another window.
      window.postMessage({ tipo: 'orden', texto: 'info|desde la propia página' }, '*');
      await new Promise((r) => setTimeout(r, 300));
      otra.remove();
      return 'done';
    }, {}, `${PLAYER_ORIGIN}/tocadiscos/otra.html`);
    assert.equal(seen, 'done');
    await sleep(300);
    assert.deepEqual(tomarOrdenes(), []);
    assert.ok(host.requests.includes('/tocadiscos/otra.html'), 'the second frame loaded');
  });

  test('the player window may not minimise, close or open links; its own page may call its commands', async () => {
    const answers = await inPlayer(async () => {
      const call = async (name, args) => {
        const r = await fetch('ipc://localhost/' + encodeURIComponent(name), {
          method: 'POST',
          headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
          body: JSON.stringify(args),
        });
        return [r.status, await r.json()];
      };
      const label = window.__QUORVIN_INTERNALS__.label;
      return {
        label,
        minimize: await call('plugin:window|minimize', { label }),
        close: await call('plugin:window|close', { label }),
        open: await call('plugin:opener|open_url', { url: 'https://quorvin.example/' }),
        maximize: await call('plugin:window|internal_toggle_maximize', { label }),
        ultimo: await call('tocadiscos_ultimo', {}),
      };
    });
    assert.equal(answers.label, 'tocadiscos');
    for (const [key, name] of [
      ['minimize', 'plugin:window|minimize'],
      ['close', 'plugin:window|close'],
      ['open', 'plugin:opener|open_url'],
      ['maximize', 'plugin:window|internal_toggle_maximize'],
    ]) {
      assert.deepEqual(answers[key], [400, `Command ${name} not allowed by ACL`], key);
    }
    assert.equal(answers.ultimo[0], 200);
    assert.equal(answers.ultimo[1].clave, String(clave));
    await sleep(200);
    assert.equal((await playerWindows()).length, 1, 'the window is still there');
    assert.equal(await x11.isIconic(xid), false, 'and not minimised');
  });

  test('a page of another origin in main cannot call the player commands', async () => {
    tomarOrdenes();
    const results = await launcher.browser.execute(async (u) => {
      const frame = document.createElement('iframe');
      const cargada = new Promise((r) => frame.addEventListener('load', r, { once: true }));
      frame.src = u;
      document.body.append(frame);
      await cargada;
      const answer = new Promise((resolve) => {
        addEventListener('message', function oye(e) {
          if (e.source === frame.contentWindow && e.data && e.data.intentos) {
            removeEventListener('message', oye);
            resolve(e.data.intentos);
          }
        });
      });
      frame.contentWindow.postMessage('intenta', '*');
      const out = await Promise.race([answer, new Promise((r) => setTimeout(() => r('no answer'), 15000))]);
      frame.remove();
      return out;
    }, `${PLAYER_ORIGIN}/tocadiscos/otra.html`);
    assert.deepEqual(results, {
      tocadiscos_orden: 'threw',
      tocadiscos_ultimo: 'threw',
      tocadiscos_tamano: 'threw',
      tocadiscos_cerrar: 'threw',
    });
    await sleep(300);
    assert.deepEqual(tomarOrdenes(), []);
    assert.equal((await playerWindows()).length, 1, 'the player window did not close');
  });

  test('a drag by the bar is saved once, 700 ms after the last move, and the next opening restores it', async (t) => {
    fs.rmSync(posicion, { force: true });
    const g = await x11.geometry(xid);
    // Press on the bar's name, move in steps, release.
    const from = { x: g.x + 110, y: g.y + 12 };
    await x11.pointer(['mousemove', String(from.x), String(from.y)]);
    await x11.pointer(['mousedown', '1']);
    let lastMove = 0;
    for (let i = 1; i <= 10; i++) {
      await x11.pointer(['mousemove', String(from.x - 30 * i), String(from.y - 20 * i)]);
      lastMove = Date.now();
      await sleep(30);
    }
    await x11.pointer(['mouseup', '1']);
    const released = Date.now();

    // Watch the file from the release on: it must be written once, 700 ms
    // after the window's last move. The window moves only after the last
    // motion reached the X server, so the write can come no sooner than
    // that after `lastMove`; a busy machine only makes it later.
    const writes = [];
    const watching = (async () => {
      while (Date.now() - released < 5000) {
        try {
          const st = fs.statSync(posicion);
          if (!writes.length || writes.at(-1).mtimeMs !== st.mtimeMs) {
            writes.push({ at: Date.now(), mtimeMs: st.mtimeMs, text: fs.readFileSync(posicion, 'utf8') });
          }
        } catch {
          // not there yet
        }
        await sleep(10);
      }
    })();
    let settled = 0;
    const moved = await waitFor('the window to follow the drag', async () => {
      const now = await x11.geometry(xid);
      if (now.x === g.x - 300 && now.y === g.y - 200) {
        settled = Date.now();
        return now;
      }
      return null;
    }, { timeoutMs: 5000, intervalMs: 10 });
    await watching;
    t.diagnostic(
      `the window settled ${settled - released} ms after the release; position file writes ` +
        `${JSON.stringify(writes.map((w) => w.at - lastMove))} ms after the last motion`,
    );
    assert.equal(writes.length, 1, JSON.stringify(writes));
    assert.equal(writes[0].text, `${moved.x} ${moved.y}`);
    const after = writes[0].at - lastMove;
    assert.ok(after >= 650 && after <= 4000, `saved ${after} ms after the last motion`);

    // Music stops, then plays again: the window comes back where it was put.
    escribirEstado({ estado: 'nada' });
    await waitClosed('the window to close when the music stops');
    suena();
    xid = await waitOpen('the player window to open again');
    await waitFor('the window to be restored', async () => {
      const now = await x11.geometry(xid);
      return now.x === moved.x && now.y === moved.y;
    }, { timeoutMs: 3000 });
  });

  test('the close button mutes the jukebox and keeps the window shut while it still plays; a new key opens it', async () => {
    const esta = String(clave);
    await waitFor('the player to be ready again', async () => (await whatThePlayerGot()).estado);
    tomarOrdenes();
    // Pressed a moment after the script has answered: the window goes at once.
    await inPlayer(() => {
      setTimeout(() => document.getElementById('cerrar').click(), 50);
    });
    const closedAt = Date.now();
    await waitClosed('the window to close');
    const taken = await waitFor('the silenciar order', async () => {
      const o = tomarOrdenes();
      return o.length ? o : null;
    });
    assert.deepEqual(taken.map((o) => o.text), [`silenciar|${esta}`]);

    // The game has not muted yet and keeps saying the same jukebox plays.
    while (Date.now() - closedAt < 7000) {
      escribirEstado({ estado: 'suena', clave: esta, vid: 'Qv0Tocadisc', ms: 5000 });
      await sleep(1000);
      assert.deepEqual(await playerWindows(), [], `still shut ${Date.now() - closedAt} ms after the close`);
    }
    suena();
    await waitOpen('another jukebox to open the window');
  });

  test('without music the window goes', async () => {
    fs.rmSync(path.join(carpeta, 'estado.txt'));
    await waitClosed('the window to close when the state file is removed');
    assert.ok(launcher.app.running);
    assert.equal(await launcher.browser.getUrl(), APP_PAGE);
  });

  test('a state or position file far beyond its size is a failed read: the launcher lives, beats and stays small', async (t) => {
    // The run's PID namespace keeps the system's /proc: the launcher is
    // found there among this process's children by its pid in the namespace.
    const self = fs.readlinkSync('/proc/self');
    const nsPid = (pid) => Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^NSpid:(.*)$/m)[1].trim().split(/\s+/).at(-1));
    const children = fs.readdirSync(`/proc/${self}/task`)
      .flatMap((task) => fs.readFileSync(`/proc/${self}/task/${task}/children`, 'utf8').split(' ').filter(Boolean));
    const proc = children.find((pid) => nsPid(pid) === launcher.app.pid);
    assert.ok(proc, `the launcher among ${children}`);
    const status = (field) =>
      Number(fs.readFileSync(`/proc/${proc}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
    const beat = () => Number(fs.readFileSync(path.join(carpeta, 'latido.txt'), 'utf8'));
    // Each file starts with what would open the window, or be restored,
    // were it read; made beside its place and moved in, as the game would.
    const sparse = (file, head) => {
      fs.writeFileSync(`${file}.nuevo`, head);
      fs.truncateSync(`${file}.nuevo`, 100 * 2 ** 30);
      fs.renameSync(`${file}.nuevo`, file);
    };
    const large = (file, head, fill) => {
      const fd = fs.openSync(`${file}.nuevo`, 'w');
      fs.writeSync(fd, head);
      const mb = Buffer.alloc(2 ** 20, fill);
      for (let i = 0; i < 100; i++) fs.writeSync(fd, mb);
      fs.closeSync(fd);
      fs.renameSync(`${file}.nuevo`, file);
    };
    const estado = path.join(carpeta, 'estado.txt');
    const area = await workArea();
    const corner = { x: area.x + area.width - 408, y: area.y + area.height - 428 };
    // The peak starts again from what the launcher holds now.
    fs.writeFileSync(`/proc/${proc}/clear_refs`, '5');
    const before = status('VmHWM');

    for (const [what, make] of [
      ['a sparse 100 GB state file', () => sparse(estado, `estado=suena\nclave=${++clave}\nvid=Qv0Tocadisc\n`)],
      ['a 100 MB state file', () => large(estado, `estado=suena\nclave=${++clave}\nvid=Qv0Tocadisc\n`, '\n')],
    ]) {
      const from = beat();
      make();
      await waitFor(`the heartbeat to go on after ${what}`, async () => {
        assert.ok(launcher.app.running, `the launcher ended after ${what}`);
        assert.deepEqual(await playerWindows(), [], `${what} opens no window`);
        return beat() >= from + 2;
      }, { timeoutMs: 20000 });
    }

    for (const [what, make] of [
      ['a sparse 100 GB position file', () => sparse(posicion, '100 200')],
      ['a 100 MB position file', () => large(posicion, '100 200', ' ')],
    ]) {
      make();
      suena();
      xid = await waitOpen(`the player window to open beside ${what}`);
      await waitFor(`the window in the default corner despite ${what}`, async () => {
        const g = await x11.geometry(xid);
        return g.x === corner.x && g.y === corner.y;
      }, { timeoutMs: 5000 });
      escribirEstado({ estado: 'nada' });
      await waitClosed(`the window to close after ${what}`);
      assert.ok(launcher.app.running);
    }

    // Reading any of them whole would take at least its 100 MB.
    const grew = status('VmHWM') - before;
    t.diagnostic(`the launcher's peak resident memory grew by ${(grew / 2 ** 20).toFixed(1)} MB`);
    assert.ok(grew < 64 * 2 ** 20, `peak resident memory grew by ${grew} bytes`);
    fs.rmSync(posicion, { force: true });
    fs.rmSync(estado, { force: true });
  });
});
