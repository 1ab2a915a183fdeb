// The main page's background: a lighthouse on a cliff over a night coast,
// with a stone stairway climbing from the shore to its foot, and the dark
// towers of the other lighthouses along the coast. 640 × 360 pixel art; the
// lamp sits at 83.6 % / 10.9 % of the picture (pixel 535, 39), where the
// page lays its glow, flame and beam.
//
//   node art/faro.mjs        writes src/main/faro-escalera.png (relative to web/)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Lienzo, azar, hex, mezcla, umbral } from './pixel.mjs';

const W = 640;
const H = 360;
const LAMPARA = [535, 39];
const HORIZONTE = 236;

const C = {
  cieloAlto: hex('#070a10'),
  cieloMedio: hex('#0d141d'),
  cieloBajo: hex('#1a2532'),
  estrella: hex('#c9d2dc'),
  lejos: hex('#0f161e'),
  lejos2: hex('#131b24'),
  mar: hex('#0a1016'),
  marClaro: hex('#17222d'),
  ola: hex('#24313d'),
  roca: hex('#11171c'),
  roca2: hex('#182027'),
  rocaLuz: hex('#25303a'),
  hierba: hex('#1a2420'),
  piedra: hex('#343e47'),
  piedraLuz: hex('#4c5862'),
  piedraSombra: hex('#232b32'),
  torre: hex('#80878e'),
  torreSombra: hex('#4f565d'),
  torreOscura: hex('#30363c'),
  banda: hex('#5e2e2c'),
  bandaSombra: hex('#3f2220'),
  hierro: hex('#20262b'),
  oro: hex('#c7a86b'),
  luz: hex('#ffd88a'),
  luzViva: hex('#fff2cf'),
  ventana: hex('#e8b866'),
};

const lienzo = new Lienzo(W, H);
const rnd = azar(1525);

// The sky: a dithered gradient, lighter towards the horizon, with stars.
for (let y = 0; y < HORIZONTE; y++) {
  const t = y / HORIZONTE;
  for (let x = 0; x < W; x++) {
    const u = t < 0.6 ? t / 0.6 : (t - 0.6) / 0.4;
    const [a, b] = t < 0.6 ? [C.cieloAlto, C.cieloMedio] : [C.cieloMedio, C.cieloBajo];
    const paso = Math.floor(u * 4) / 4;
    const resto = u * 4 - Math.floor(u * 4);
    lienzo.punto(x, y, mezcla(a, b, resto > umbral(x, y) ? paso + 0.25 : paso));
  }
}
for (let i = 0; i < 170; i++) {
  const x = Math.floor(rnd() * W);
  const y = Math.floor(rnd() ** 1.6 * (HORIZONTE - 40));
  const brillo = 40 + rnd() * 150;
  lienzo.punto(x, y, C.estrella, brillo);
  if (brillo > 175) {
    lienzo.punto(x + 1, y, C.estrella, 60);
    lienzo.punto(x - 1, y, C.estrella, 60);
    lienzo.punto(x, y + 1, C.estrella, 60);
    lienzo.punto(x, y - 1, C.estrella, 60);
  }
}

// Distant headlands along the coast, two rows, each with an unlit tower.
function cabos(base, alturas, color, semilla) {
  const r = azar(semilla);
  let h = 0;
  const perfil = [];
  for (let x = 0; x < W; x++) {
    const objetivo = alturas(x);
    h += (objetivo - h) * 0.08 + (r() - 0.5) * 0.9;
    perfil.push(Math.max(0, h));
  }
  for (let x = 0; x < W; x++) for (let y = Math.round(base - perfil[x]); y < HORIZONTE + 2; y++) lienzo.punto(x, y, color);
  return perfil;
}
const lejano = cabos(HORIZONTE, (x) => (x < 90 ? 9 : x < 200 ? 4 : x < 300 ? 12 : x < 380 ? 3 : 6), C.lejos, 7);
const cercano = cabos(HORIZONTE + 2, (x) => (x < 60 ? 16 : x < 150 ? 6 : x < 250 ? 2 : x < 330 ? 9 : 3), C.lejos2, 11);
function torreApagada(x, base, alto) {
  for (let y = 0; y < alto; y++) {
    const medio = Math.round(1 + (y / alto) * 1.5);
    for (let i = -medio; i <= medio; i++) lienzo.punto(x + i, base - y, C.lejos2);
  }
  lienzo.rect(x - 2, base - alto - 3, 5, 3, C.lejos2);
  lienzo.punto(x, base - alto - 4, C.lejos2);
  // A cold, unlit lantern: one pixel of dull glass.
  lienzo.punto(x, base - alto - 2, hex('#26303a'));
}
torreApagada(40, Math.round(HORIZONTE + 2 - cercano[40]), 14);
torreApagada(290, Math.round(HORIZONTE - lejano[290]), 9);

// The sea: dark water with long wave lines, and under the lamp a broken
// column of warm reflection.
for (let y = HORIZONTE; y < H; y++) {
  const t = (y - HORIZONTE) / (H - HORIZONTE);
  for (let x = 0; x < W; x++) {
    if (lienzo.leer(x, y)[0] !== 0 || lienzo.leer(x, y)[2] !== 0) {
      if (y < HORIZONTE + 3) continue;
    }
    lienzo.punto(x, y, mezcla(C.marClaro, C.mar, Math.min(1, t * 1.6 + (umbral(x, y) - 0.5) * 0.25)));
  }
}
for (let i = 0; i < 260; i++) {
  const y = HORIZONTE + 3 + Math.floor(rnd() ** 1.3 * (H - HORIZONTE - 3));
  const largo = 3 + Math.floor(rnd() * (6 + (y - HORIZONTE) / 6));
  const x = Math.floor(rnd() * W);
  lienzo.rect(x, y, largo, 1, C.ola, 110 + rnd() * 90);
}
for (let y = HORIZONTE + 3; y < H; y++) {
  const t = (y - HORIZONTE) / (H - HORIZONTE);
  const ancho = 4 + t * 26;
  for (let k = 0; k < 2; k++) {
    if (rnd() > 0.55) continue;
    const x = LAMPARA[0] - 95 + (rnd() - 0.5) * ancho * 2;
    lienzo.rect(Math.round(x), y, 2 + Math.floor(rnd() * 5), 1, C.luz, 40 + (1 - t) * 90);
  }
}

// The cliff: a headland from the right edge whose top carries the
// lighthouse, falling to the shore on the left.
const PIE_TORRE = 214;
function cimaAcantilado(x) {
  if (x >= 470) return PIE_TORRE + Math.round(Math.sin(x * 0.09) * 1.5);
  if (x >= 430) return PIE_TORRE + Math.round(((470 - x) / 40) ** 1.6 * 26);
  return PIE_TORRE + 26 + Math.round(((430 - x) / 45) ** 1.3 * 58);
}
const ORILLA = 330;
for (let x = ORILLA; x < W; x++) {
  const cima = cimaAcantilado(x);
  for (let y = cima; y < H; y++) {
    // Rock in blocks of 3 × 2 pixels, so the face reads as stone, not noise.
    const bloque = azar(((x / 3) | 0) * 977 + ((y / 2) | 0) * 131 + 5)();
    let color = bloque < 0.3 ? C.roca2 : C.roca;
    if (y - cima < 2) color = C.hierba;
    else if (bloque > 0.97) color = C.rocaLuz;
    lienzo.punto(x, y, color);
  }
}
// Strata lines and a few cracks across the rock face.
for (let i = 0; i < 70; i++) {
  const x = ORILLA + Math.floor(rnd() * (W - ORILLA));
  const y = cimaAcantilado(x) + 6 + Math.floor(rnd() * 120);
  const largo = 4 + Math.floor(rnd() * 16);
  for (let k = 0; k < largo; k++) {
    const xx = x + k;
    if (xx >= W || y < cimaAcantilado(xx) + 4) break;
    lienzo.punto(xx, y + Math.round(Math.sin(k * 0.7) * 0.6), C.roca2);
    lienzo.punto(xx, y - 1, C.rocaLuz, 70);
  }
}
// Foam where the sea meets the foot of the cliff.
for (let x = ORILLA; x < 430; x++) {
  const y = cimaAcantilado(x);
  if (y >= H) continue;
  for (let k = -1; k <= 2; k++) if (rnd() < 0.45) lienzo.punto(x - 2 - k * 2, y + k, C.ola, 170);
}

// The stairway: flights of stone steps zigzagging up the cliff face from a
// landing on the shore to the lighthouse's foot, each step a lit tread over
// a shaded riser, with a low wall on the sea side.
function tramo(x0, y0, pasos, dir) {
  let x = x0;
  let y = y0;
  for (let i = 0; i < pasos; i++) {
    lienzo.rect(x, y, 7, 1, C.piedraLuz);
    lienzo.rect(x, y + 1, 7, 2, C.piedra);
    lienzo.rect(x, y + 3, 7, 1, C.piedraSombra);
    x += dir * 4;
    y -= 3;
  }
  // The wall along the outer edge of the flight.
  for (let i = 0; i < pasos * 4; i++) {
    const wx = x0 + dir * i + (dir > 0 ? 0 : 6);
    const wy = y0 + 3 - Math.round((i * 3) / 4);
    lienzo.punto(wx, wy + 1, C.piedraSombra);
    lienzo.punto(wx, wy + 2, C.piedraSombra);
  }
  return [x - dir * 4, y + 3];
}
function descanso(x, y, ancho) {
  lienzo.rect(x, y, ancho, 1, C.piedraLuz);
  lienzo.rect(x, y + 1, ancho, 3, C.piedra);
  lienzo.rect(x, y + 4, ancho, 1, C.piedraSombra);
}
descanso(392, 322, 22);
let [sx, sy] = tramo(410, 318, 9, 1);
descanso(sx - 2, sy - 3, 16);
[sx, sy] = tramo(sx + 4, sy - 7, 7, -1);
descanso(sx - 12, sy - 3, 16);
[sx, sy] = tramo(sx - 6, sy - 7, 8, 1);
descanso(sx, sy - 3, 26);
[sx, sy] = tramo(sx + 20, sy - 7, 5, 1);
descanso(sx, PIE_TORRE - 1, 508 - sx);

// The keeper's house beside the tower, one window lit.
lienzo.rect(548, 196, 34, 18, C.torreSombra);
lienzo.rect(548, 196, 34, 1, C.torre);
for (let i = 0; i < 10; i++) lienzo.rect(546 + i, 196 - i, 38 - 2 * i, 1, C.banda);
lienzo.rect(556, 202, 4, 5, C.ventana);
lienzo.rect(566, 202, 4, 5, C.torreOscura);
lienzo.rect(574, 204, 5, 10, C.torreOscura);

// The tower: tapering, with two dark-red bands, shaded on its right.
const TOPE = 62;
for (let y = TOPE; y < PIE_TORRE; y++) {
  const t = (y - TOPE) / (PIE_TORRE - TOPE);
  const medio = Math.round(9 + t * 8);
  const banda = (t > 0.3 && t < 0.42) || (t > 0.66 && t < 0.78);
  for (let i = -medio; i <= medio; i++) {
    const lado = (i + medio) / (2 * medio);
    let color;
    if (banda) color = lado > 0.62 ? C.bandaSombra : C.banda;
    else if (lado > 0.78) color = C.torreOscura;
    else if (lado > 0.55 + (umbral(i, y) - 0.5) * 0.12) color = C.torreSombra;
    else color = C.torre;
    lienzo.punto(LAMPARA[0] + i, y, color);
  }
}
// Windows up the tower, the door at its foot.
for (const y of [96, 132, 168]) lienzo.rect(LAMPARA[0] - 1, y, 3, 5, C.torreOscura);
lienzo.rect(LAMPARA[0] - 1, 133, 3, 3, C.ventana, 150);
lienzo.rect(LAMPARA[0] - 4, 202, 8, 12, C.hierro);
lienzo.rect(LAMPARA[0] - 4, 202, 8, 1, C.torreSombra);

// The gallery with its railing, the lantern room and the roof.
lienzo.rect(LAMPARA[0] - 15, 57, 31, 5, C.hierro);
lienzo.rect(LAMPARA[0] - 15, 57, 31, 1, C.oro, 150);
for (let i = -14; i <= 14; i += 3) lienzo.rect(LAMPARA[0] + i, 51, 1, 6, C.hierro);
lienzo.rect(LAMPARA[0] - 14, 51, 29, 1, C.hierro);
lienzo.rect(LAMPARA[0] - 9, 29, 19, 22, C.hierro);
for (let y = 31; y < 50; y++) {
  for (let i = -7; i <= 7; i++) {
    const d = Math.hypot(i, (y - LAMPARA[1]) * 0.8);
    lienzo.punto(LAMPARA[0] + i, y, d < 3 ? C.luzViva : mezcla(C.luz, C.oro, Math.min(1, d / 9)));
  }
}
for (const i of [-4, 4]) lienzo.rect(LAMPARA[0] + i, 31, 1, 19, C.hierro, 200);
for (let j = 0; j < 11; j++) lienzo.rect(LAMPARA[0] - 10 + j, 28 - j, 21 - 2 * j, 1, j === 0 ? C.oro : C.hierro);
lienzo.rect(LAMPARA[0], 14, 1, 4, C.hierro);
lienzo.punto(LAMPARA[0], 13, C.oro);
// Warm light spilling on the gallery and the top of the tower.
for (let y = 50; y < 90; y++) {
  for (let i = -16; i <= 16; i++) {
    const x = LAMPARA[0] + i;
    const c = lienzo.leer(x, y);
    if (c[0] + c[1] + c[2] < 60) continue;
    const a = Math.max(0, 1 - (y - 50) / 40) * 70;
    lienzo.punto(x, y, C.luz, a);
  }
}

const destino = join(dirname(fileURLToPath(import.meta.url)), '..', 'src', 'main', 'faro-escalera.png');
writeFileSync(destino, lienzo.png());
console.log(`background written to ${destino}`);
