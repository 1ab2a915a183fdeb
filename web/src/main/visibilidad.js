// Stops every animation of the page while nobody can see it: the engine
// reports the window minimised, hidden or fully covered as a hidden
// document. The animations pause where they are and go on from there when
// the window shows again, so nothing jumps and nothing is drawn meanwhile.
export const CLASE_OCULTA = 'oculta';

export function seguirVisibilidad(documento = document) {
  const aplicar = () => {
    documento.documentElement.classList.toggle(CLASE_OCULTA, documento.visibilityState === 'hidden');
  };
  aplicar();
  documento.addEventListener('visibilitychange', aplicar);
  return () => documento.removeEventListener('visibilitychange', aplicar);
}
