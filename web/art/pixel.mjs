// Shared helpers of the art generators: a small RGBA canvas, a seeded random
// source and the ordered dither that pixel art uses for its gradients.
import { PNG } from 'pngjs';

export const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];

export const mezcla = (a, b, t) => a.map((v, i) => Math.round(v + (b[i] - v) * t));

// The 4 × 4 Bayer matrix, as thresholds in (0, 1).
const BAYER = [0, 8, 2, 10, 12, 4, 14, 6, 3, 11, 1, 9, 15, 7, 13, 5].map((v) => (v + 0.5) / 16);
export const umbral = (x, y) => BAYER[(y & 3) * 4 + (x & 3)];

// Mulberry32: the same picture on every run.
export function azar(semilla) {
  let s = semilla >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export class Lienzo {
  constructor(ancho, alto) {
    this.ancho = ancho;
    this.alto = alto;
    this.datos = new Uint8ClampedArray(ancho * alto * 4);
  }

  punto(x, y, [r, g, b], a = 255) {
    x = Math.round(x);
    y = Math.round(y);
    if (x < 0 || y < 0 || x >= this.ancho || y >= this.alto) return;
    const o = (y * this.ancho + x) * 4;
    const t = a / 255;
    this.datos[o] = this.datos[o] + (r - this.datos[o]) * t;
    this.datos[o + 1] = this.datos[o + 1] + (g - this.datos[o + 1]) * t;
    this.datos[o + 2] = this.datos[o + 2] + (b - this.datos[o + 2]) * t;
    this.datos[o + 3] = Math.max(this.datos[o + 3], a);
  }

  leer(x, y) {
    const o = (y * this.ancho + x) * 4;
    return [this.datos[o], this.datos[o + 1], this.datos[o + 2]];
  }

  rect(x, y, w, h, color, a = 255) {
    for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) this.punto(i, j, color, a);
  }

  png() {
    const png = new PNG({ width: this.ancho, height: this.alto, colorType: 6 });
    png.data.set(this.datos);
    return PNG.sync.write(png, { colorType: 6 });
  }
}
