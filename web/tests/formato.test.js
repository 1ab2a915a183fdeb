import { describe, expect, it } from 'vitest';
import { memoriaVelocidad, textoEntero, textoTamano, textoTiempo, velocidad } from '../src/main/formato.js';

describe('textoTamano', () => {
  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [511.5, '512 B'],
    [1024, '1 KB'],
    [1536, '2 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [38412908, '36.6 MB'],
    // 1.25 MB exactly: halves go up.
    [1310720, '1.3 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.00 GB'],
    [171337000, '163.4 MB'],
    [5 * 1073741824 + 5368709, '5.00 GB'],
    [5 * 1073741824 + 5368710, '5.01 GB'],
  ])('%d bytes read %s', (n, texto) => {
    expect(textoTamano(n)).toBe(texto);
  });
});

describe('textoTiempo', () => {
  it.each([
    [0.2, '1 s'],
    [1, '1 s'],
    [59.2, '60 s'],
    [60, '1 min 0 s'],
    [90.4, '1 min 30 s'],
    [119.4, '1 min 59 s'],
    [119.6, '2 min 0 s'],
    [150, '2 min 30 s'],
    [3725, '62 min 5 s'],
  ])('%d seconds read %s', (s, texto) => {
    expect(textoTiempo(s)).toBe(texto);
  });
});

describe('textoEntero', () => {
  it.each([
    [0, '0'],
    [365, '365'],
    [3650, '3,650'],
    [1234567, '1,234,567'],
  ])('%d reads %s', (n, texto) => expect(textoEntero(n)).toBe(texto));
});

const bajando = (bytes) => ({
  phase: 'descargando',
  current_file: 'a',
  bytes_done: bytes,
  bytes_total: 10_000_000,
  files_done: 0,
  files_total: 3,
});

describe('velocidad', () => {
  it('gives nothing until the samples span more than 600 ms, then bytes per second over the window', () => {
    const m = memoriaVelocidad();
    expect(velocidad(bajando(0), m, 1000)).toBe(0);
    expect(velocidad(bajando(300_000), m, 1300)).toBe(0);
    // Exactly 600 ms is not enough.
    expect(velocidad(bajando(600_000), m, 1600)).toBe(0);
    expect(velocidad(bajando(700_000), m, 1700)).toBe(1_000_000);
    expect(velocidad(bajando(1_000_000), m, 2000)).toBe(1_000_000);
  });

  it('forgets samples older than 4 s', () => {
    const m = memoriaVelocidad();
    velocidad(bajando(0), m, 0);
    velocidad(bajando(1_000_000), m, 1000);
    expect(velocidad(bajando(2_000_000), m, 3999)).toBeCloseTo(500_125, 0);
    // The sample of t = 0 is 4,000 ms old now: the window starts at t = 1000.
    expect(velocidad(bajando(2_500_000), m, 4000)).toBe(500_000);
  });

  it('keeps the last speed while a short window cannot measure one', () => {
    const m = memoriaVelocidad();
    velocidad(bajando(0), m, 0);
    expect(velocidad(bajando(2_000_000), m, 1000)).toBe(2_000_000);
    // Everything older than 4 s is gone; the one sample left spans nothing.
    expect(velocidad(bajando(9_000_000), m, 6000)).toBe(2_000_000);
  });

  it.each([
    ['null', null],
    ['a check payload', { ...bajando(5), phase: 'comprobando' }],
    ['the closing payload', { ...bajando(10_000_000), phase: 'listo' }],
  ])('%s empties the samples and sets 0', (_, prog) => {
    const m = memoriaVelocidad();
    velocidad(bajando(0), m, 0);
    velocidad(bajando(1_000_000), m, 1000);
    expect(velocidad(prog, m, 1100)).toBe(0);
    expect(m.muestras).toEqual([]);
    // A new run starts measuring afresh.
    expect(velocidad(bajando(5_000_000), m, 1200)).toBe(0);
  });
});
