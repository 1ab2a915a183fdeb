// The launcher's own update in the real engine: a copy of the launcher in
// an install prefix of its own, a release server on the download origin
// this build has compiled in (in front of the sample servers, which keep
// serving the client and the news), and the notice the main page shows.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { Launcher, freePort, requireEnv, waitFor } from './lib/launcher.js';
import { Adopted, BUILD_KEY, makeInstaller, makeKey, makeRelease, processOf, releaseServer, testInstaller } from './lib/releases.js';
import { startSampleServers } from './lib/servers.js';

const WORK = requireEnv('QUORVIN_E2E_WORK');
const LAUNCHER = requireEnv('QUORVIN_E2E_LAUNCHER');
const VERSION = '0.3.2';
const FAILURE = 'No se pudo actualizar el launcher; sigue funcionando la versión actual.';
// Large enough that its download, sent in 64 KiB pieces 40 ms apart, lasts
// a few seconds and its percentage can be seen moving.
const INSTALLER_BYTES = 4 * 1024 * 1024;
// The restart notice shows while the launcher verifies, writes and starts
// the installer, and the launcher ends right after. A large installer keeps
// that moment long (its signature is checked over every byte, and it is
// written and flushed whole) so the page can report the notice before the
// process is gone: with 4 MiB about one run in four lost that race. Sent in
// larger pieces, its download lasts about as long.
const SIGNED_BYTES = 64 * 1024 * 1024;
const SIGNED_PACE = { chunk: 1024 * 1024, pauseMs: 60 };

// Gives the page a reader of the notice as it shows it, for the cases to
// call in one go (no member is called `error`: the client would read such a
// result as a WebDriver error).
const installReader = (launcher) =>
  launcher.browser.execute(() => {
    window.__leerAviso = () => {
      const aviso = document.querySelector('.aviso');
      if (!aviso) return null;
      return {
        texto: aviso.querySelector('.aviso-texto')?.textContent ?? null,
        pct: aviso.querySelector('.aviso-pct')?.textContent ?? null,
        fallo: aviso.classList.contains('es-error'),
        role: aviso.getAttribute('role'),
      };
    };
  });

describe("the launcher's own update", { timeout: 300000 }, () => {
  let dir;
  let executable;
  let sample;
  let releases;
  
  before(async () => {
    dir = fs.mkdtempSync(path.join(WORK, 'selfupdate-'));
    // The service replaces a launcher only where it is installed: <prefix>/bin.
    executable = path.join(dir, 'prefix', 'bin', 'QuorvinLauncher');
    fs.mkdirSync(path.dirname(executable), { recursive: true });
    fs.copyFileSync(LAUNCHER, executable);
    fs.chmodSync(executable, 0o755);
    const backPort = await freePort();
    sample = await startSampleServers({ port: backPort, rate: 0, pakMib: 1 });
    releases = await releaseServer({ backOrigin: `https://127.0.0.1:${backPort}` });
  });
  after(async () => {
    await releases?.stop();
    await sample?.stop();
  });

  // Starts the installed copy with a client folder and a temporary folder
  // of the case's own.
  async function start(name) {
    const own = path.join(dir, name);
    const env = { QUORVIN_CLIENTE: path.join(own, 'cliente'), TMPDIR: path.join(own, 'tmp') };
    fs.mkdirSync(env.TMPDIR, { recursive: true });
    const launcher = await Launcher.start({ executable, env });
    launcher.own = { ...env, dir: own };
    await installReader(launcher);
    return launcher;
  }

  // The service's commands must be there: the framework answers an unknown
  // command with "Command … not found", and a build without them would
  // otherwise let these cases pass while checking nothing.
  async function requireService(launcher) {
    const probe = await launcher.call('plugin:updater|download_and_install', {});
    assert.ok(
      !(probe.status === 400 && /^Command .* not found$/.test(String(probe.body))),
      `this build has no plugin:updater commands: ${JSON.stringify(probe)}`,
    );
  }

  const notice = (launcher) => launcher.browser.execute(() => window.__leerAviso());

  const waitDownloadShown = (launcher) =>
    waitFor('the download notice at 0 %', async () => {
      const n = await notice(launcher);
      return n?.texto === `Actualizando el launcher a ${VERSION}` && n.pct === '0%' ? n : null;
    }, { timeoutMs: 30000 });

  const footer = (launcher) =>
    launcher.browser.execute(() => ({
      titulo: document.querySelector('.progreso-titulo')?.textContent ?? null,
      activo: document.querySelector('button.jugar') ? !document.querySelector('button.jugar').disabled : null,
    }));

  test('204 shows no notice', async () => {
    await releases.offer(null);
    const launcher = await start('ninguna');
    try {
      await requireService(launcher);
      await waitFor('the page to ask for the release document', () => releases.requests.includes('/descargas/launcher/latest.json'));
      await waitFor('the client check to end ready to play', async () => (await footer(launcher)).titulo === 'Listo para jugar', {
        timeoutMs: 60000,
      });
      for (let i = 0; i < 20; i++) {
        assert.equal(await notice(launcher), null, 'no notice is shown');
        await sleep(100);
      }
      assert.deepEqual(releases.requests, ['/descargas/launcher/latest.json'], 'one ask, no download');
      assert.ok(launcher.app.running);
    } finally {
      await launcher.stop();
    }
  });

  test('a release signed by another key shows the failure for 7 s, then nothing; the client check and JUGAR go on', async () => {
    const installer = testInstaller(path.join(dir, 'ajena'), INSTALLER_BYTES);
    const release = makeRelease({ version: VERSION, installer, key: makeKey(path.join(dir, 'otra-clave')), folder: path.join(dir, 'ajena-release') });
    await releases.offer(release, { hold: true });
    const launcher = await start('ajena');
    try {
      await requireService(launcher);
      assert.deepEqual(await waitDownloadShown(launcher), { texto: `Actualizando el launcher a ${VERSION}`, pct: '0%', fallo: false, role: 'status' });
      // Timed inside the page, from the change that shows the failure to the
      // one that takes it away: the driver's polls would add their own
      // delays on a busy machine. The download comes first, so the script
      // may take a while.
      await launcher.browser.setTimeout({ script: 90000 });
      const timing = launcher.browser.executeAsync((done) => {
        let failed = null;
        const look = () => {
          const n = window.__leerAviso();
          if (!failed && n?.fallo) failed = { n, at: performance.now() };
          if (failed && n === null) {
            observer.disconnect();
            done({ n: failed.n, shown: performance.now() - failed.at });
          }
        };
        const observer = new MutationObserver(look);
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        look();
      });
      await releases.open();
      const { n: failure, shown } = await timing;
      assert.deepEqual(failure, { texto: FAILURE, pct: null, fallo: true, role: 'status' });
      assert.ok(releases.requests.includes(`/descargas/launcher/${release.name}`), 'the installer was downloaded');
      // 7 s on the page's clock; a busy machine only makes it later, and a
      // notice that goes at once or stays is far outside.
      assert.ok(shown >= 6500 && shown <= 12000, `shown for ${shown} ms`);
      await sleep(2000);
      assert.equal(await notice(launcher), null, 'it stays gone');

      // The launcher goes on: its client check ends ready and JUGAR starts the program.
      await waitFor('the client check to end ready to play', async () => {
        const f = await footer(launcher);
        return f.titulo === 'Listo para jugar' && f.activo;
      }, { timeoutMs: 60000 });
      await launcher.browser.$('button.jugar').click();
      const log = path.join(launcher.own.QUORVIN_CLIENTE, 'partidas.log');
      await waitFor('the sample program to note its start', () => fs.existsSync(log) && fs.readFileSync(log, 'utf8').trim(), {
        timeoutMs: 15000,
      });
      assert.ok(launcher.app.running, 'the launcher keeps running');
      assert.equal(fs.existsSync(path.join(dir, 'ajena.args')), false, 'the installer never ran');
      assert.deepEqual(fs.readdirSync(launcher.own.TMPDIR).filter((f) => /quorvin/i.test(f)), [], 'nothing left behind');
    } finally {
      await launcher.stop();
    }
  });

  test('a newer signed release shows its download and the restart, installs in passive mode, and the new launcher works', async () => {
    // A real installer, made as a release is, of this very launcher; a
    // padding file keeps the restart notice up long enough to be reported
    // (the launcher ends right after it).
    const tree = path.join(dir, 'firmada-tree');
    fs.mkdirSync(path.join(tree, 'bin'), { recursive: true });
    fs.mkdirSync(path.join(tree, 'share', 'quorvin-launcher'), { recursive: true });
    fs.copyFileSync(LAUNCHER, path.join(tree, 'bin', 'QuorvinLauncher'));
    fs.chmodSync(path.join(tree, 'bin', 'QuorvinLauncher'), 0o755);
    fs.writeFileSync(path.join(tree, 'share', 'quorvin-launcher', 'relleno.bin'), crypto.randomBytes(SIGNED_BYTES));
    const release = makeRelease({
      version: VERSION,
      installer: makeInstaller(tree, VERSION, path.join(dir, 'firmada.run')),
      key: BUILD_KEY,
      folder: path.join(dir, 'firmada-release'),
    });
    await releases.offer(release, { pace: SIGNED_PACE, hold: true });
    const launcher = await start('firmada');
    let renewed = null;
    try {
      await requireService(launcher);
      await waitDownloadShown(launcher);
      // From inside the page, every change of the notice until the restart
      // notice shows: the launcher ends right after it, so nothing could
      // poll for it.
      const watching = launcher.browser.executeAsync((done) => {
        const seen = [];
        const look = () => {
          const n = window.__leerAviso();
          const last = seen[seen.length - 1];
          if (JSON.stringify(n) !== JSON.stringify(last)) seen.push(n);
          if (n?.texto?.startsWith('Reiniciando') || n?.fallo) {
            observer.disconnect();
            done(seen);
          }
        };
        const observer = new MutationObserver(look);
        observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        look();
      });
      // The installer's answer goes out once the watch is in place.
      await sleep(500);
      await releases.open();
      const changes = await watching;
      // The download is whole: the new launcher is offered nothing.
      await releases.offer(null);
      const shown = changes.filter(Boolean);
      const last = shown[shown.length - 1];
      assert.deepEqual(last, { texto: `Reiniciando con el launcher ${VERSION}`, pct: null, fallo: false, role: 'status' });
      const downloading = shown.filter((n) => n.texto === `Actualizando el launcher a ${VERSION}`);
      const percents = [...new Set(downloading.map((n) => Number.parseInt(n.pct, 10)))];
      assert.ok(
        percents.length >= 3 && percents.some((p) => p > 0 && p < 100) && percents.every((p, i) => i === 0 || p > percents[i - 1]),
        `the percentage moved up: ${JSON.stringify(percents)}`,
      );

      const oldPid = launcher.app.pid;
      const end = await launcher.app.waitExit(30000);
      assert.deepEqual(end, { code: 0, signal: null }, `the launcher's end\n${launcher.describe()}`);

      // The installer replaces the launcher in its prefix and starts it,
      // with the environment it had (the inspector address among it).
      const found = await waitFor('the installer to start the new launcher', () => processOf(executable, oldPid), {
        timeoutMs: 120000,
      });
      renewed = await Launcher.attach({ app: new Adopted('new launcher', found.pid), inspectorPort: launcher.inspectorPort });
      const cwd = fs.readlinkSync(`${found.proc}/cwd`);
      assert.ok(!cwd.endsWith(' (deleted)') && fs.statSync(cwd).isDirectory(), `started in a folder that exists: ${cwd}`);
      assert.ok(
        fs.existsSync(path.join(dir, 'prefix', 'share', 'quorvin-launcher', 'relleno.bin')),
        'the release was installed into the prefix',
      );
      const estado = await renewed.call('estado', {});
      assert.equal(estado.status, 200, JSON.stringify(estado));
      assert.equal(estado.body.carpeta, launcher.own.QUORVIN_CLIENTE);
      assert.equal(estado.body.launcher, '0.3.1');
      await waitFor('the new launcher to end ready to play', async () => {
        const f = await footer(renewed);
        return f.titulo === 'Listo para jugar' && f.activo;
      }, { timeoutMs: 60000 });
      assert.deepEqual(
        fs.readdirSync(launcher.own.TMPDIR).filter((f) => /quorvin/i.test(f)),
        [],
        'the installer left nothing in the temporary folder',
      );
    } finally {
      await renewed?.stop();
      await launcher.stop();
    }
  });
});
