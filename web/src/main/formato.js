// The three formatting rules of the progress display: sizes, remaining time
// and the download speed.

const KB = 1024;
const MB = KB * KB;
const GB = MB * KB;

// A byte count as text, in steps of 1024 with "." as the decimal point.
// Dividing by a power of two is exact in binary, so toFixed rounds the true
// quotient, halves up.
export function textoTamano(n) {
  if (n < KB) return `${Math.round(n)} B`;
  if (n < MB) return `${Math.round(n / KB)} KB`;
  if (n < GB) return `${(n / MB).toFixed(1)} MB`;
  return `${(n / GB).toFixed(2)} GB`;
}

// Seconds left as text: whole seconds (rounded up) under a minute, else
// minutes and seconds, a remainder that rounds to 60 carried into the minutes.
export function textoTiempo(s) {
  if (s < 60) return `${Math.ceil(s)} s`;
  let min = Math.floor(s / 60);
  let seg = Math.round(s - min * 60);
  if (seg === 60) {
    min += 1;
    seg = 0;
  }
  return `${min} min ${seg} s`;
}

// Samples older than this leave the window the speed is measured over.
const VENTANA_MS = 4000;
// The speed is first given once the window spans more than this.
const MINIMO_MS = 600;

// A fresh memory for `velocidad`: the samples and the last speed.
export function memoriaVelocidad() {
  return { muestras: [], vel: 0 };
}

// The download speed in bytes per second after the payload `prog`, taken at
// `ahora` (milliseconds of a monotonic clock). Any payload that is not a
// download one (null included) forgets every sample and gives 0; otherwise
// the speed follows a sliding window of up to 4 s and is left as it was
// while the window spans 600 ms or less.
export function velocidad(prog, memoria, ahora) {
  if (!prog || prog.phase !== 'descargando') {
    memoria.muestras = [];
    memoria.vel = 0;
    return 0;
  }
  memoria.muestras.push([ahora, prog.bytes_done]);
  memoria.muestras = memoria.muestras.filter(([t]) => ahora - t < VENTANA_MS);
  const [t0, b0] = memoria.muestras[0];
  if (ahora - t0 > MINIMO_MS) memoria.vel = ((prog.bytes_done - b0) * 1000) / (ahora - t0);
  return memoria.vel;
}

// Whole numbers as the Mexican Spanish locale writes them (3,650).
const entero = new Intl.NumberFormat('es-MX', { maximumFractionDigits: 0 });
export const textoEntero = (n) => entero.format(n);
