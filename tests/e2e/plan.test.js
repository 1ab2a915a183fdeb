// The plan's way through the real page: `comprobar` answers it, the page
// keeps it and sends it back to `aplicar`. Every number must come back as
// the server wrote it (a page's numbers are doubles: 2^64 − 1 and 2^53 + 1
// have none of their own), and a plan far longer than a page's usual call
// must get through. A download server of this file's own stands in on the
// origin the build has compiled in.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { Launcher, requireEnv, waitFor } from './lib/launcher.js';

const WORK = requireEnv('QUORVIN_E2E_WORK');
const ORIGIN = new URL(requireEnv('QUORVIN_E2E_SAMPLE_ORIGIN'));

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// The files the server holds, by path under /descargas; the manifest is
// written by hand, so its sizes are exactly the digits given here (the
// size of a file plays no part in its download: only its digest does).
const CONTENT = { 'datos/grande.pak': Buffer.from('un paquete grande\n'), 'datos/leeme.txt': Buffer.from('hola\n') };

function manifestText({ version, releasedAt, sizes }) {
  const files = Object.entries(CONTENT).map(
    ([p, bytes]) => `{"path":"${p}","sha256":"${sha256(bytes)}","size":${sizes[p]},"url":"${p}"}`,
  );
  return `{"client_version":"${version}","released_at":"${releasedAt}","exe":"Quorvin.exe",` +
    `"files":[${files.join(',')}],"managed_prefixes":["datos"]}`;
}

describe('the plan through the real page', { timeout: 180000 }, () => {
  let launcher;
  let server;
  let cliente;
  let manifest = '';
  const requests = [];

  before(async () => {
    const dir = fs.mkdtempSync(path.join(WORK, 'plan-'));
    cliente = path.join(dir, 'cliente');
    process.env.QUORVIN_CLIENTE = cliente;
    server = https.createServer(
      { cert: fs.readFileSync(requireEnv('QUORVIN_E2E_SAMPLE_CERT')), key: fs.readFileSync(requireEnv('QUORVIN_E2E_SAMPLE_KEY')) },
      (req, res) => {
        const url = req.url.split('?')[0];
        requests.push(url);
        const file = url.startsWith('/descargas/') ? CONTENT[url.slice('/descargas/'.length)] : undefined;
        if (url === '/descargas/manifest.json') res.writeHead(200, { 'Content-Type': 'application/json' }).end(manifest);
        else if (file) res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(file);
        else res.writeHead(404).end();
      },
    );
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(Number(ORIGIN.port), '127.0.0.1', resolve);
    });
  });
  after(async () => {
    await launcher?.stop();
    server?.closeAllConnections?.();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  });

  const pie = () =>
    launcher.browser.execute(() => ({
      titulo: document.querySelector('.progreso-titulo')?.textContent ?? null,
      detalle: document.querySelector('.progreso-detalle')?.textContent ?? null,
      fallo: document.querySelector('.progreso-error')?.textContent ?? null,
    }));
  const waitListo = (what, version) =>
    waitFor(what, async () => {
      const p = await pie();
      if (p.titulo === 'No se pudo actualizar') throw new Error(`the update failed: ${p.fallo}`);
      return p.titulo === 'Listo para jugar' && p.detalle?.includes(`Cliente ${version} al día`) ? p : null;
    }, { timeoutMs: 90000 });
  const record = () => fs.readFileSync(path.join(cliente, '.quorvin', 'instalado.json'), 'utf8');

  test('a size of 2^64 − 1 installs and is recorded with its own digits', async () => {
    manifest = manifestText({
      version: '1.0.0',
      releasedAt: '2026-12-17',
      sizes: { 'datos/grande.pak': '18446744073709551615', 'datos/leeme.txt': '5' },
    });
    launcher = await Launcher.start();
    await waitListo('the first install to end ready to play', '1.0.0');
    assert.match(record(), /"size": 18446744073709551615,/);
    assert.ok(requests.includes('/descargas/datos/grande.pak'), 'the file was downloaded');
    for (const [p, bytes] of Object.entries(CONTENT)) assert.deepEqual(fs.readFileSync(path.join(cliente, p)), bytes);
  });

  test('an update whose plan is longer than 64 MiB carries 2^53 + 1 back as it came', async () => {
    // 70 MiB of release date: the manifest crosses the page once in the
    // answer and once in the call, whole.
    const releasedAt = `2026-12-18 ${'x'.repeat(70 << 20)}`;
    manifest = manifestText({
      version: '1.0.1',
      releasedAt,
      sizes: { 'datos/grande.pak': '9007199254740993', 'datos/leeme.txt': '5' },
    });
    await launcher.browser.$('button[aria-label="Reparar"]').click();
    await waitListo('the update to end ready to play', '1.0.1');
    const text = record();
    assert.match(text, /"size": 9007199254740993,/);
    assert.ok(text.includes(`"released_at": "${releasedAt}"`), 'the release date came back whole');
  });
});
