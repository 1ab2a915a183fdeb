// Placeholder application icons until the real art arrives: a lighthouse on a
// dark tile, its lamp lit. Every size is drawn from the same shapes (no
// scaling of a bitmap), supersampled, so the small sizes stay crisp.
//
//   node art/icons.mjs            writes ../icons/ (relative to web/)
//
// Output: icon.ico (PNG entries 16, 24, 32, 48, 64, 128, 256, 32-bit RGBA)
// and 32x32.png, 128x128.png, 128x128@2x.png. The output is committed; run
// this again only when the drawing changes.
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { PNG } from 'pngjs';

const here = dirname(fileURLToPath(import.meta.url));
const out = join(here, '..', '..', 'icons');

const BACKGROUND = [0x0e, 0x12, 0x16];
const SEA = [0x1c, 0x24, 0x2b];
const TOWER = [0xe6, 0xe3, 0xdc];
const BAND = [0x32, 0x3d, 0x46];
const GOLD = [0xc7, 0xa8, 0x6b];
const LIGHT = [0xff, 0xd8, 0x8a];

// Shapes in unit coordinates (x right, y down, the tile is [0,1]²).
const inRoundedSquare = (x, y, r) => {
  const dx = Math.max(r - x, 0, x - (1 - r));
  const dy = Math.max(r - y, 0, y - (1 - r));
  return dx * dx + dy * dy <= r * r;
};
// The tower narrows from 0.30 wide at its foot (y 0.84) to 0.16 under the gallery (y 0.40).
const towerHalf = (y) => 0.15 - ((0.84 - y) / 0.44) * 0.07;
const inTower = (x, y) => y >= 0.4 && y <= 0.84 && Math.abs(x - 0.5) <= towerHalf(y);
const inBand = (x, y) => inTower(x, y) && ((y >= 0.52 && y <= 0.58) || (y >= 0.68 && y <= 0.74));
const inGallery = (x, y) => y >= 0.36 && y <= 0.4 && Math.abs(x - 0.5) <= 0.13;
const inLamp = (x, y) => y >= 0.25 && y < 0.36 && Math.abs(x - 0.5) <= 0.07;
const inRoof = (x, y) => y >= 0.17 && y < 0.25 && Math.abs(x - 0.5) <= ((y - 0.17) / 0.08) * 0.11;
const inSea = (x, y) => y > 0.84 && y <= 0.92 && x > 0.1 && x < 0.9;
// Two beams from the lamp, wedges of 9° on either side, fading with distance.
const beam = (x, y) => {
  const dx = x - 0.5;
  const dy = y - 0.305;
  const d = Math.hypot(dx, dy);
  if (d < 0.07) return 0;
  const angle = Math.abs(Math.atan2(dy, Math.abs(dx)));
  const open = 0.16 - Math.sign(dy) * 0.02;
  return angle <= open ? Math.max(0, 0.75 - d * 1.2) : 0;
};

// One sample: [r, g, b, a] with a in 0..1.
function sample(x, y) {
  if (!inRoundedSquare(x, y, 0.18)) return [0, 0, 0, 0];
  let c = BACKGROUND;
  const glow = Math.max(0, 0.5 - Math.hypot(x - 0.5, y - 0.305) * 2.2);
  const b = Math.max(beam(x, y), glow);
  c = c.map((v, i) => v + (LIGHT[i] - v) * b);
  if (inSea(x, y)) c = SEA;
  if (inTower(x, y)) c = inBand(x, y) ? BAND : TOWER;
  if (inGallery(x, y) || inRoof(x, y)) c = GOLD;
  if (inLamp(x, y)) c = LIGHT;
  return [...c, 1];
}

function draw(size) {
  const png = new PNG({ width: size, height: size, colorType: 6 });
  const n = 6; // samples per axis
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const [sr, sg, sb, sa] = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size);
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

mkdirSync(out, { recursive: true });
const sizes = [16, 24, 32, 48, 64, 128, 256];
const images = sizes.map((size) => ({ size, png: draw(size) }));
writeFileSync(join(out, 'icon.ico'), ico(images));
writeFileSync(join(out, '32x32.png'), images.find((i) => i.size === 32).png);
writeFileSync(join(out, '128x128.png'), images.find((i) => i.size === 128).png);
writeFileSync(join(out, '128x128@2x.png'), images.find((i) => i.size === 256).png);
console.log(`icons written to ${out}`);
