// The stand-in for the launcher when the page is opened in an ordinary
// browser while it is being developed. The query key `estado` picks the
// story it tells: "listo" (the default), "instalar", "comprobando",
// "descargando" or "error".
import { SITE_URL } from './sitio.js';

export const HISTORIAS = ['listo', 'instalar', 'comprobando', 'descargando', 'error'];

const espera = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const nunca = () => new Promise(() => {});

const ARCHIVOS_COMPROBADOS = 3650;
const ARCHIVOS_BAJADOS = 37;
const ARCHIVOS_DE_DATOS = [
  'data/things/1525/appearances.dat',
  'data/things/1525/sprites-0041.bmp.lzma',
  'data/things/1525/sprites-0042.bmp.lzma',
  'data/things/1525/sprites-0043.bmp.lzma',
  'data/things/1525/catalog-content.json',
];

// The notice the preview shows when the query has the key `launcher`, else null.
export function avisoDeVista(search) {
  return new URLSearchParams(search).has('launcher') ? { k: 'bajando', version: '0.1.1', p: 0.63 } : null;
}

export function historiaDe(search) {
  const valor = new URLSearchParams(search).get('estado');
  return HISTORIAS.includes(valor) ? valor : 'listo';
}

// The simulated native side for one story: `llamar` answers commands,
// `escuchar` adds a progress listener and gives the function that removes it.
export function crearSimulacion(historia) {
  const oyentes = new Set();
  const emitir = (payload) => {
    for (const oyente of [...oyentes]) oyente(payload);
  };

  const comandos = {
    async estado() {
      return {
        carpeta: 'C:\\Users\\Jugador\\AppData\\Local\\Quorvin\\cliente',
        version_instalada: historia === 'instalar' ? null : '2026.10.24-6eed364',
        launcher: '0.1.0',
      };
    },

    async portada() {
      return {
        noticias: [
          {
            fecha: '2026-10-22',
            fecha_txt: '22 oct 2026',
            titulo: 'Llega el Brujo',
            resumen: 'Una vocación nueva que cambia salud por poder y se aprende en la torre del cabo.',
            url: `${SITE_URL}/novedades/2`,
          },
          {
            fecha: '2026-10-21',
            fecha_txt: '21 oct 2026',
            titulo: 'Monturas y pociones con espera',
            resumen: 'Las monturas y las pociones grandes tienen ahora un tiempo de espera entre usos.',
            url: `${SITE_URL}/novedades/1`,
          },
        ],
        en_linea: true,
        jugadores: 14,
      };
    },

    async comprobar() {
      const pausa = historia === 'comprobando' ? 4000 : 60;
      for (let paso = 0; paso <= 10; paso++) {
        emitir({
          phase: 'comprobando',
          current_file: 'modules/game_hud/game_hud.lua',
          bytes_done: 0,
          bytes_total: 0,
          files_done: (ARCHIVOS_COMPROBADOS / 10) * paso,
          files_total: ARCHIVOS_COMPROBADOS,
        });
        await espera(pausa);
      }
      if (historia === 'error') throw 'No hay conexión con el servidor de QUORVIN (el manifest).';
      return {
        manifest: {
          client_version: '2026.10.26-e809ede',
          released_at: '2026-10-26T23:00:00Z',
          exe: 'Quorvin.exe',
          files: [],
          managed_prefixes: [],
        },
        to_download:
          historia === 'listo'
            ? []
            : [{ path: 'data/things/1525/appearances.dat', sha256: '', size: 4868770, url: '' }],
        up_to_date: ARCHIVOS_COMPROBADOS,
        total_bytes: historia === 'instalar' ? 171337000 : 38412908,
      };
    },

    async aplicar({ plan }) {
      const tope = historia === 'descargando' ? 0.42 : 1;
      for (let paso = 0; paso <= 50; paso++) {
        const f = Math.min(paso / 50, tope);
        emitir({
          phase: 'descargando',
          current_file: ARCHIVOS_DE_DATOS[paso % ARCHIVOS_DE_DATOS.length],
          bytes_done: Math.round(plan.total_bytes * f),
          bytes_total: plan.total_bytes,
          files_done: Math.round(ARCHIVOS_BAJADOS * f),
          files_total: ARCHIVOS_BAJADOS,
        });
        // The "descargando" story stays at its cap for good.
        if (f >= tope && tope < 1) return nunca();
        await espera(40);
      }
      return null;
    },
  };

  return {
    async llamar(comando, args = {}) {
      await espera(300);
      const cuerpo = comandos[comando];
      return cuerpo ? cuerpo(args) : null;
    },
    escuchar(oyente) {
      oyentes.add(oyente);
      return () => {
        oyentes.delete(oyente);
      };
    },
  };
}
