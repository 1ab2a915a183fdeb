// Every exchange of the main page with the native side: commands, progress
// events, links and the page's own window. Inside the launcher they go
// through the page-side interface; opened in an ordinary browser, the page
// talks to a built-in simulation instead (see simulacion.js).
import { invoke, isLauncher, listen } from '../framework/core.js';
import { avisoDeVista, crearSimulacion, historiaDe } from './simulacion.js';

const sinVentana = { minimize: async () => {}, close: async () => {} };

// `enLauncher` is decided by the caller once; `search` is the page URL's
// query, read only in preview.
export function crearIntercambio({ enLauncher, search = '' }) {
  if (enLauncher) {
    let ventana;
    return {
      enLauncher: true,
      llamar: (comando, args) => invoke(comando, args),
      async escucharProgreso(oyente) {
        return listen('progreso', (evento) => oyente(evento.payload));
      },
      async abrirEnlace(url) {
        try {
          const { openUrl } = await import('../framework/opener.js');
          await openUrl(url);
        } catch {
          // The opener refuses what its allow list does not admit; a link
          // that cannot be opened simply does nothing.
        }
      },
      // The window binding, loaded on first use; a failed load is tried again next time.
      cargarVentana() {
        ventana ??= import('../framework/window.js').catch((error) => {
          ventana = undefined;
          throw error;
        });
        return ventana;
      },
      // The self-update and process bindings, loaded together when the
      // launcher's own update check starts (once per page).
      async cargarActualizador() {
        const [{ check }, { restart }] = await Promise.all([
          import('../framework/updater.js'),
          import('../framework/process.js'),
        ]);
        return { check, restart };
      },
    };
  }

  const simulacion = crearSimulacion(historiaDe(search));
  return {
    enLauncher: false,
    llamar: (comando, args) => simulacion.llamar(comando, args),
    async escucharProgreso(oyente) {
      return simulacion.escuchar(oyente);
    },
    async abrirEnlace(url) {
      window.open(url, '_blank', 'noopener');
    },
    // In a browser the window buttons and the minimising after play do nothing.
    cargarVentana: async () => sinVentana,
    // The launcher's own update is not simulated: the query key `launcher`
    // only shows its notice part-way through a download.
    avisoDeVista: avisoDeVista(search),
  };
}

// The page's own exchange, decided once when the page loads.
export const intercambio = crearIntercambio({
  enLauncher: isLauncher(),
  search: globalThis.location?.search ?? '',
});

// The text of a failure: the launcher's commands reject with their error
// text as a JSON string; anything else is shown by its message.
export function textoDeError(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return JSON.stringify(error) ?? String(error);
}

export const { llamar, escucharProgreso, abrirEnlace } = intercambio;
