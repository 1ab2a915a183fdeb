// The page's animations follow the visibility the engine reports.
import { afterEach, describe, expect, it } from 'vitest';
import { CLASE_OCULTA, seguirVisibilidad } from '../src/main/visibilidad.js';

let estado = 'visible';
Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => estado });
const cambiar = (nuevo) => {
  estado = nuevo;
  document.dispatchEvent(new Event('visibilitychange'));
};
const oculta = () => document.documentElement.classList.contains(CLASE_OCULTA);

describe('seguirVisibilidad', () => {
  let parar = () => {};
  afterEach(() => {
    parar();
    estado = 'visible';
    document.documentElement.classList.remove(CLASE_OCULTA);
  });

  it('pauses while the window is hidden and resumes when it shows again', () => {
    parar = seguirVisibilidad();
    expect(oculta()).toBe(false);
    cambiar('hidden');
    expect(oculta()).toBe(true);
    cambiar('visible');
    expect(oculta()).toBe(false);
  });

  it('starts paused in a window that is already hidden, and stops following when told', () => {
    estado = 'hidden';
    parar = seguirVisibilidad();
    expect(oculta()).toBe(true);
    parar();
    cambiar('visible');
    expect(oculta()).toBe(true);
  });
});
