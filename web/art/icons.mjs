// The brand mark and the application icons: a small lighthouse on a dark
// blue tile inside a gold frame, its lamp lit and throwing two beams.
// Every size is drawn from the same shapes (no bitmap is scaled): the
// application icons supersampled so they stay smooth, the 32-pixel brand
// mark that the title bar shows with one sample per pixel, as crisp pixel
// art.
//
//   node art/icons.mjs      writes ../icons/ and src/main/marca.js (relative to web/)
//
// Output: icon.ico (PNG entries 16, 24, 32, 48, 64, 128, 256, 32-bit RGBA),
// 32x32.png, 128x128.png, 128x128@2x.png, and the brand mark as a PNG data
// URL inside a script module (the page's policy admits data: pictures, and
// the page's HTML then holds no data: address). The output is committed;
// run this again only when the drawing changes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';
import { hex } from './pixel.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const iconos = join(here, '..', '..', 'icons');
const marcaJs = join(here, '..', 'src', 'main', 'marca.js');

const FONDO = hex('#13233a');
const FONDO_BAJO = hex('#0c1626');
const MARCO = hex('#c7a86b');
const MARCO_SOMBRA = hex('#8a7040');
const MAR = hex('#1f3a57');
const TORRE = hex('#e6e3dc');
const TORRE_SOMBRA = hex('#a9adb3');
const BANDA = hex('#b3453d');
const HIERRO = hex('#2a3038');
const LUZ = hex('#ffd88a');
const LUZ_VIVA = hex('#fff4d6');

// Shapes in unit coordinates (x right, y down, the tile is [0,1]²).
const enCuadro = (x, y, m, r) => {
  const dx = Math.max(m + r - x, 0, x - (1 - m - r));
  const dy = Math.max(m + r - y, 0, y - (1 - m - r));
  return dx * dx + dy * dy <= r * r;
};
const medioTorre = (y) => 0.13 - ((0.82 - y) / 0.4) * 0.055;
const enTorre = (x, y) => y >= 0.42 && y <= 0.82 && Math.abs(x - 0.5) <= medioTorre(y);
const enBanda = (y) => (y >= 0.53 && y <= 0.6) || (y >= 0.68 && y <= 0.75);
const enGaleria = (y, x) => y >= 0.38 && y < 0.42 && Math.abs(x - 0.5) <= 0.125;
const enLinterna = (x, y) => y >= 0.27 && y < 0.38 && Math.abs(x - 0.5) <= 0.065;
const enTecho = (x, y) => y >= 0.19 && y < 0.27 && Math.abs(x - 0.5) <= ((y - 0.19) / 0.08) * 0.1;
const enMar = (x, y) => y > 0.8 && y <= 0.88;
const LAMPARA_Y = 0.325;
// Two beams from the lamp, narrow wedges fading with distance.
const haz = (x, y) => {
  const dx = x - 0.5;
  const dy = y - LAMPARA_Y;
  const d = Math.hypot(dx, dy);
  if (d < 0.06) return 0;
  const angulo = Math.abs(Math.atan2(dy, Math.abs(dx)));
  return angulo <= 0.17 ? Math.max(0, 0.7 - d * 1.25) : 0;
};

// One sample: [r, g, b, a] with a in 0..1.
function muestra(x, y) {
  if (!enCuadro(x, y, 0, 0.12)) return [0, 0, 0, 0];
  if (!enCuadro(x, y, 0.07, 0.06)) return [...(y > 0.5 ? MARCO_SOMBRA : MARCO), 1];
  let c = FONDO.map((v, i) => v + (FONDO_BAJO[i] - v) * y);
  const brillo = Math.max(haz(x, y), Math.max(0, 0.45 - Math.hypot(x - 0.5, y - LAMPARA_Y) * 2.4));
  c = c.map((v, i) => v + (LUZ[i] - v) * brillo);
  if (enMar(x, y)) c = MAR;
  if (y > 0.88) c = FONDO_BAJO;
  if (enTorre(x, y)) {
    if (enBanda(y)) c = BANDA;
    else c = x > 0.5 + medioTorre(y) * 0.35 ? TORRE_SOMBRA : TORRE;
  }
  if (enGaleria(y, x)) c = HIERRO;
  if (enTecho(x, y)) c = MARCO;
  if (enLinterna(x, y)) c = Math.abs(x - 0.5) < 0.035 ? LUZ_VIVA : LUZ;
  return [...c.map(Math.round), 1];
}

function dibujar(size, n) {
  const png = new PNG({ width: size, height: size, colorType: 6 });
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const [sr, sg, sb, sa] = muestra((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
          r += sr * sa; g += sg * sa; b += sb * sa; a += sa;
        }
      }
      const o = (py * size + px) * 4;
      png.data[o] = a ? Math.round(r / a) : 0;
      png.data[o + 1] = a ? Math.round(g / a) : 0;
      png.data[o + 2] = a ? Math.round(b / a) : 0;
      png.data[o + 3] = Math.round((a / (n * n)) * 255);
    }
  }
  return PNG.sync.write(png, { colorType: 6 });
}

// An icon file whose every entry is a PNG image.
function ico(images) {
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach(({ size, png }, i) => {
    const e = 6 + 16 * i;
    header.writeUInt8(size >= 256 ? 0 : size, e);
    header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt8(0, e + 2); // no palette
    header.writeUInt8(0, e + 3);
    header.writeUInt16LE(1, e + 4); // planes
    header.writeUInt16LE(32, e + 6); // bits per pixel
    header.writeUInt32LE(png.length, e + 8);
    header.writeUInt32LE(offset, e + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images.map((i) => i.png)]);
}

mkdirSync(iconos, { recursive: true });
const sizes = [16, 24, 32, 48, 64, 128, 256];
const images = sizes.map((size) => ({ size, png: dibujar(size, 6) }));
writeFileSync(join(iconos, 'icon.ico'), ico(images));
writeFileSync(join(iconos, '32x32.png'), images.find((i) => i.size === 32).png);
writeFileSync(join(iconos, '128x128.png'), images.find((i) => i.size === 128).png);
writeFileSync(join(iconos, '128x128@2x.png'), images.find((i) => i.size === 256).png);
console.log(`icons written to ${iconos}`);

const marca = dibujar(32, 1);
writeFileSync(
  marcaJs,
  '// Generated by art/icons.mjs: the 32 × 32 brand mark of the title bar.\n' +
    `export default 'data:image/png;base64,${marca.toString('base64')}';\n`,
);
console.log(`brand mark written to ${marcaJs}`);
