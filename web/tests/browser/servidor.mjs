// Serves the built pages from dist/ on loopback under the security policy
// the launcher sends with every page, less the parts that name its IPC
// schemes (no page call leaves the browser in preview).
import { createHash } from 'node:crypto';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, sep } from 'node:path';

const TIPOS = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

function archivos(dir, base = dir) {
  return readdirSync(dir).flatMap((nombre) => {
    const ruta = join(dir, nombre);
    return statSync(ruta).isDirectory() ? archivos(ruta, base) : [ruta];
  });
}

// The policy of the launcher: scripts from the app's own origin plus the
// hashes of every built script.
export function politica(dist, origenReproductor = 'https://musica.quorvin.example') {
  const hashes = archivos(dist)
    .filter((ruta) => ruta.endsWith('.js'))
    .map((ruta) => `'sha256-${createHash('sha256').update(readFileSync(ruta)).digest('base64')}'`)
    .sort();
  return [
    "default-src 'self'",
    "img-src 'self' data: asset:",
    "style-src 'self' 'unsafe-inline'",
    "font-src 'self' data:",
    `frame-src ${origenReproductor}`,
    `script-src 'self' ${hashes.join(' ')}`,
  ].join('; ');
}

// Starts the server on a free loopback port; resolves with its origin and a
// function that stops it.
export async function servir(dist) {
  const csp = politica(dist);
  const raiz = normalize(dist) + sep;
  const servidor = createServer((peticion, respuesta) => {
    const ruta = decodeURIComponent(new URL(peticion.url, 'http://x').pathname);
    const archivo = normalize(join(dist, ruta === '/' ? '/index.html' : ruta));
    let cuerpo;
    try {
      if (!archivo.startsWith(raiz)) throw new Error('outside');
      cuerpo = readFileSync(archivo);
    } catch {
      respuesta.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found');
      return;
    }
    const cabeceras = { 'Content-Type': TIPOS[extname(archivo)] ?? 'application/octet-stream' };
    if (archivo.endsWith('.html')) cabeceras['Content-Security-Policy'] = csp;
    respuesta.writeHead(200, cabeceras).end(cuerpo);
  });
  await new Promise((resolve) => servidor.listen(0, '127.0.0.1', resolve));
  const { port } = servidor.address();
  return {
    origen: `http://127.0.0.1:${port}`,
    parar: () => new Promise((resolve) => servidor.close(resolve)),
  };
}
