// The whole road against the bundled sample servers (tools/sample_servers),
// which stand in for the download server and the game site on the origin
// this build has compiled in: a first installation with live progress, the
// play button, a repair of a damaged file, the news panel and the world
// status, and what the page offers while the servers are down.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Launcher, requireEnv, waitFor } from './lib/launcher.js';
import { startSampleServers } from './lib/servers.js';
import * as x11 from './lib/x11.js';

const WORK = requireEnv('QUORVIN_E2E_WORK');
const ORIGIN = requireEnv('QUORVIN_E2E_SAMPLE_ORIGIN');
const CA = requireEnv('QUORVIN_E2E_SAMPLE_CA');

// Small data packs sent slowly enough (per connection) that the
// installation lasts a few seconds and its progress can be watched.
const PAK_MIB = '4';
const RATE = String(800 * 1024);

// The sample servers on the compiled-in port.
const startServers = () => startSampleServers({ rate: RATE, pakMib: PAK_MIB });

// The manifest as the servers hand it out, read with the same root the
// launcher trusts.
function fetchManifest() {
  return new Promise((resolve, reject) => {
    https
      .get(`${ORIGIN}/descargas/manifest.json`, { ca: fs.readFileSync(CA) }, (res) => {
        let body = '';
        res.setEncoding('utf8');
        res.on('data', (c) => (body += c));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(body)) : reject(new Error(`${res.statusCode}`))));
      })
      .on('error', reject);
  });
}

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');

describe('the road against the sample servers', { timeout: 240000 }, () => {
  let launcher;
  let servers;
  let cliente;
  let manifest;

  before(async () => {
    const dir = fs.mkdtempSync(path.join(WORK, 'road-'));
    cliente = path.join(dir, 'cliente');
    // Each test file runs in a process of its own: only the launcher
    // started below installs into this empty folder.
    process.env.QUORVIN_CLIENTE = cliente;
    servers = await startServers();
    manifest = await fetchManifest();
    launcher = await Launcher.start();
  });
  after(async () => {
    await launcher?.stop();
    await servers?.stop();
  });

  // What the footer shows, read in one go. (No member is called `error`:
  // the client would read such a result as a WebDriver error.)
  const pie = () =>
    launcher.browser.execute(() => {
      const text = (sel) => document.querySelector(sel)?.textContent ?? null;
      return {
        titulo: text('.progreso-titulo'),
        pct: text('.progreso-pct'),
        detalle: text('.progreso-detalle'),
        fallo: text('.progreso-error'),
        boton: text('button.jugar .jugar-texto'),
        botonActivo: document.querySelector('button.jugar') ? !document.querySelector('button.jugar').disabled : null,
        jugarIgual: [...document.querySelectorAll('.progreso-detalle button')].map((b) => b.textContent),
      };
    });

  const waitListo = (what, timeoutMs = 60000) =>
    waitFor(what, async () => {
      const p = await pie();
      return p.titulo === 'Listo para jugar' && p.boton === 'Jugar' && p.botonActivo ? p : null;
    }, { timeoutMs });

  // The lines of the servers' log from `from` on that fetched client files.
  const fileRequests = (from) =>
    servers.output
      .slice(from)
      .split('\n')
      .filter((l) => /^GET \/descargas\/(?!manifest\.json)/.test(l))
      .map((l) => l.split(' ')[1]);

  test('a first installation shows "Instalando QUORVIN" with live progress and ends ready to play', async () => {
    const seen = [];
    const listo = await waitFor('the first installation to end in "Listo para jugar"', async () => {
      const p = await pie();
      seen.push(p);
      return p.titulo === 'Listo para jugar' && p.botonActivo ? p : null;
    }, { timeoutMs: 90000, intervalMs: 50 });

    const installing = seen.filter((p) => p.titulo === 'Instalando QUORVIN');
    assert.ok(installing.length > 0, `"Instalando QUORVIN" was shown: ${JSON.stringify(seen.map((p) => p.titulo))}`);
    const percents = [...new Set(installing.map((p) => Number.parseInt(p.pct, 10)))];
    assert.ok(
      percents.some((n) => n > 0 && n < 100) && percents.length >= 2,
      `the percentage moved while installing: ${JSON.stringify(percents)}`,
    );
    assert.ok(installing.every((p) => / de /.test(p.detalle)), 'the detail line gives bytes done of the total');
    assert.ok(installing.every((p) => p.boton === 'Actualizando' && !p.botonActivo), 'the play button waits meanwhile');
    assert.match(listo.detalle, new RegExp(`Cliente ${manifest.client_version.replace(/\./g, '\\.')} al día`));

    // Every file of the manifest is in the client folder with its digest,
    // and the program can be started.
    for (const f of manifest.files) {
      const file = path.join(cliente, ...f.path.split('/'));
      assert.equal(sha256(file), f.sha256, `${f.path} is installed byte for byte`);
    }
    fs.accessSync(path.join(cliente, manifest.exe), fs.constants.X_OK);
  });

  test('the news panel shows the first three items and the world status its state and players', async () => {
    const shown = await waitFor('the news panel to fill', async () => {
      const r = await launcher.browser.execute(() => ({
        titulos: [...document.querySelectorAll('.novedades .noticia-titulo')].map((e) => e.textContent),
        estado: document.querySelector('.mundo-estado')?.textContent,
        linea: document.querySelector('.mundo-linea')?.textContent,
        luz: document.querySelector('.mundo .luz')?.className,
      }));
      return r.titulos.length > 0 && r.estado !== 'Consultando el mundo' ? r : null;
    });
    assert.deepEqual(shown.titulos, [
      'El faro vuelve a encenderse',
      'Parche 0.9: mareas & tormentas',
      'Mantenimiento del miércoles',
    ]);
    assert.equal(shown.estado, 'Mundo en línea');
    assert.equal(shown.linea, '1287 jugadores ahora');
    assert.equal(shown.luz, 'luz arriba');
  });

  test('the play button starts the program in the client folder and minimises the window about 900 ms later', async () => {
    // Pressed as soon as the button lights up, as a player may.
    await waitListo('the page to be ready to play');
    const log = path.join(cliente, 'partidas.log');
    assert.equal(fs.existsSync(log), false, 'nothing has started the program yet');
    assert.equal(await x11.isIconic(launcher.xid), false);

    const pressed = Date.now();
    await launcher.browser.$('button.jugar').click();
    const line = await waitFor('the sample program to note its start', () =>
      fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim() : null, { timeoutMs: 15000 });
    assert.ok(line.endsWith(` en ${cliente}`), `it ran in the client folder: ${line}`);
    await waitFor('the main window to be iconified', () => x11.isIconic(launcher.xid), { timeoutMs: 15000, intervalMs: 25 });
    const elapsed = Date.now() - pressed;
    assert.ok(elapsed >= 850, `minimised ${elapsed} ms after the press, not before the 900 ms`);
    assert.match(await x11.netWmState(launcher.xid), /_NET_WM_STATE_HIDDEN/);

    await x11.activate(launcher.xid);
    await waitFor('the main window to come back', async () => !(await x11.isIconic(launcher.xid)), { timeoutMs: 10000 });
    await waitListo('the play button to read "Jugar" again', 15000);
  });

  test('"Reparar" downloads a damaged file again and restores it byte for byte', async () => {
    await waitListo('the page to be ready');
    const rel = 'datos/ajustes.ini';
    const file = path.join(cliente, ...rel.split('/'));
    const good = fs.readFileSync(file);
    // The same size, other bytes: only the digest tells.
    const bad = Buffer.from(good.map((b) => b ^ 0x5a));
    fs.writeFileSync(file, bad);
    const from = servers.output.length;

    await launcher.browser.$('button[aria-label="Reparar"]').click();
    await waitFor('the repair run to restore the file and end ready to play', async () => {
      const p = await pie();
      return p.titulo === 'Listo para jugar' && p.botonActivo && fs.readFileSync(file).equals(good);
    }, { timeoutMs: 60000 });

    // The servers note a request once it is answered: give the line a moment.
    await waitFor('the servers to note the download', () => fileRequests(from).length > 0, { timeoutMs: 5000 });
    await sleep(200);
    assert.deepEqual(fileRequests(from), [`/descargas/${rel}`], 'only the damaged file was downloaded');
  });

  test('with the servers down: the failure state, "Reintentar", and "Jugar sin actualizar"', async () => {
    await waitListo('the page to be ready');
    await servers.stop();

    await launcher.browser.$('button[aria-label="Reparar"]').click();
    const failed = await waitFor('the failure state', async () => {
      const p = await pie();
      return p.titulo === 'No se pudo actualizar' ? p : null;
    }, { timeoutMs: 60000 });
    assert.match(failed.fallo ?? '', /No hay conexión con el servidor/, `the error text is shown: ${JSON.stringify(failed)}`);
    assert.equal(failed.boton, 'Reintentar');
    assert.equal(failed.botonActivo, true);
    assert.deepEqual(failed.jugarIgual, ['Jugar sin actualizar'], 'an installed version can be played as it is');

    const log = path.join(cliente, 'partidas.log');
    const before = fs.readFileSync(log, 'utf8').trim().split('\n').length;
    // Pressed as soon as it shows: a single press is never dropped.
    await launcher.browser.$('button=Jugar sin actualizar').click();
    await waitFor('the program to be started once more', () =>
      fs.readFileSync(log, 'utf8').trim().split('\n').length === before + 1, { timeoutMs: 15000 });

    // "Reintentar" runs the check again, which succeeds once the servers are back.
    servers = await startServers();
    await launcher.browser.$('button.jugar').click();
    const back = await waitListo('the retried check to end ready to play');
    assert.match(back.detalle, /al día/);
  });
});
