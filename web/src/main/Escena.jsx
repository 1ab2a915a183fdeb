// The night scene behind the page: the coast with its lighthouse, the lamp's
// glow, flame and sweeping beam, the shading that keeps the text readable and
// the ash rising through the dark. Purely decorative.
import { useEffect, useRef } from 'react';
import arte from './faro-escalera.png';

// Position (% from the left), size, cycle (s), delay (s), opacity.
export const CENIZA = [
  [8, 1, 19, -3, 0.5],
  [17, 1, 23, -11, 0.35],
  [26, 2, 27, -6, 0.3],
  [34, 1, 21, -15, 0.45],
  [43, 1, 25, -2, 0.3],
  [52, 2, 29, -19, 0.25],
  [61, 1, 22, -8, 0.4],
  [69, 1, 26, -13, 0.35],
  [77, 2, 24, -4, 0.3],
  [86, 1, 20, -17, 0.45],
  [93, 1, 28, -9, 0.3],
  [12, 1, 30, -22, 0.25],
  [48, 1, 18, -12, 0.4],
  [73, 1, 31, -25, 0.25],
];

// The art layer's offset for a pointer at (x, y) of a window w × h: it
// drifts against the pointer, by at most 5px sideways and 3px up or down.
export function desplazamiento(x, y, w, h) {
  const fx = x / w - 0.5;
  const fy = y / h - 0.5;
  return `${(-10 * fx).toFixed(2)}px ${(-6 * fy).toFixed(2)}px`;
}

function usaParallax(lienzo) {
  useEffect(() => {
    if (window.matchMedia?.('(prefers-reduced-motion: reduce)').matches) return undefined;
    let cuadro = 0;
    let ultimo = null;
    const pintar = () => {
      cuadro = 0;
      if (lienzo.current && ultimo) lienzo.current.style.translate = ultimo;
    };
    const mover = (evento) => {
      ultimo = desplazamiento(evento.clientX, evento.clientY, window.innerWidth, window.innerHeight);
      // At most one write per display frame, however fast the pointer moves.
      if (!cuadro) cuadro = requestAnimationFrame(pintar);
    };
    window.addEventListener('pointermove', mover, { passive: true });
    return () => {
      window.removeEventListener('pointermove', mover);
      if (cuadro) cancelAnimationFrame(cuadro);
    };
  }, [lienzo]);
}

export function Escena() {
  const lienzo = useRef(null);
  usaParallax(lienzo);
  return (
    <div className="escena" aria-hidden="true">
      <div className="lienzo" ref={lienzo}>
        <img className="arte" src={arte} alt="" draggable={false} />
        <div className="faro-halo" />
        <div className="faro-haz" />
        <div className="faro-llama" />
      </div>
      <div className="velo" />
      <div className="ceniza">
        {CENIZA.map(([x, t, ciclo, retraso, opacidad], i) => (
          <span
            key={i}
            style={{
              left: `${x}%`,
              width: `${2 * t}px`,
              height: `${2 * t}px`,
              animationDuration: `${ciclo}s`,
              animationDelay: `${retraso}s`,
              '--opacidad': opacidad,
            }}
          />
        ))}
      </div>
    </div>
  );
}
