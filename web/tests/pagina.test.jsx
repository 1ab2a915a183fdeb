// The main page's root in jsdom, against a scripted native side: the start,
// the check run, the play action, the progress display and the play button.
import '@testing-library/jest-dom/vitest';
import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, PAUSA_MS, VOLVER_MS } from '../src/main/App.jsx';
import { diferido } from './native.js';

const PLAN_VACIO = {
  manifest: { client_version: '2026.11.02-abc', released_at: 'x', exe: 'Quorvin.exe', files: [], managed_prefixes: [] },
  to_download: [],
  up_to_date: 3,
  total_bytes: 0,
};
const PLAN = {
  ...PLAN_VACIO,
  to_download: [{ path: 'bin/quorvin', sha256: 'ab', size: 10_485_760, url: 'bin/quorvin' }],
  up_to_date: 2,
  total_bytes: 10_485_760,
};
const ESTADO = { carpeta: '/home/ana/.local/share/Quorvin/cliente', version_instalada: '2026.10.01-old', launcher: '0.3.1' };

// The native side: every call waits on a deferred answer the test gives.
function nativo({ enLauncher = true } = {}) {
  const pendientes = [];
  const ventana = { minimize: vi.fn(async () => {}), close: vi.fn(async () => {}) };
  const io = {
    enLauncher,
    oyente: null,
    parar: vi.fn(),
    ventana,
    llamar: vi.fn((comando, args) => {
      const d = diferido();
      pendientes.push({ comando, args, ...d });
      return d.promise;
    }),
    escucharProgreso: vi.fn(async (oyente) => {
      io.oyente = oyente;
      return io.parar;
    }),
    abrirEnlace: vi.fn(async () => {}),
    cargarVentana: vi.fn(async () => ventana),
    // No newer launcher is offered (its own flow is tested in aviso.test.jsx).
    cargarActualizador: vi.fn(async () => ({ check: async () => null, restart: async () => {} })),
  };
  // Answers the oldest pending call of `comando`.
  io.responder = async (comando, valor, { falla = false } = {}) => {
    const i = pendientes.findIndex((p) => p.comando === comando);
    if (i < 0) throw new Error(`no pending ${comando}; calls: ${io.llamar.mock.calls.map((c) => c[0])}`);
    const [p] = pendientes.splice(i, 1);
    await act(async () => {
      if (falla) p.reject(valor);
      else p.resolve(valor);
    });
    return p;
  };
  io.pendiente = (comando) => pendientes.find((p) => p.comando === comando);
  io.progreso = (payload) => act(() => io.oyente(payload));
  return io;
}

const llamadas = (io, comando) => io.llamar.mock.calls.filter(([c]) => c === comando);
const tituloProgreso = () => document.querySelector('.progreso-titulo').textContent;
const detalle = () => document.querySelector('.progreso-detalle').textContent;
const botonJugar = () => document.querySelector('button.jugar');

async function montar(opciones) {
  const io = nativo(opciones);
  await act(async () => {
    render(<App io={io} />);
  });
  return io;
}

// The page's clock (performance.now) stands still unless a test moves it.
let reloj = 0;
const adelantarReloj = (ms) => {
  reloj += ms;
  performance.now.mockReturnValue(reloj);
};
// Timers the test moves by hand; the page's clock stays the one above.
const temporizadoresFalsos = () =>
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
// Time passes for both: the timers and the page's clock.
const avanzar = (ms) => {
  adelantarReloj(ms);
  return act(() => vi.advanceTimersByTimeAsync(ms));
};
// A player with a real pointer (pointer down, up, click) on the fake timers.
// Testing Library lets pending work run on a zero timer after each event,
// and moves fake timers for that only when it finds a global `jest`.
const jugador = () => {
  vi.stubGlobal('jest', { advanceTimersByTime: (ms) => vi.advanceTimersByTime(ms) });
  return userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
};

// Starts the page and brings it to "listo" with an installed version.
async function enListo(opciones) {
  const io = await montar(opciones);
  await io.responder('estado', ESTADO);
  await io.responder('portada', 'error', { falla: true });
  await io.responder('comprobar', PLAN_VACIO);
  await io.responder('estado', ESTADO);
  return io;
}

beforeEach(() => {
  reloj = 0;
  vi.spyOn(performance, 'now').mockReturnValue(0);
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('start of the page', () => {
  it('listens, asks for the status and the front page, and starts a check run; before any answer it shows the loading state', async () => {
    const io = await montar();
    expect(io.escucharProgreso).toHaveBeenCalledTimes(1);
    expect(io.llamar.mock.calls).toEqual([['estado'], ['portada'], ['comprobar', { reparar: false }]]);
    expect(tituloProgreso()).toBe('Comprobando el cliente');
    expect(detalle()).toBe('Pidiendo el manifest al servidor');
    expect(document.querySelector('.relleno.barrido')).toBeInTheDocument();
    expect(document.querySelectorAll('.esqueleto li')).toHaveLength(3);
    expect(screen.getByText('Consultando el mundo')).toBeInTheDocument();
    expect(document.querySelector('.barra-version')).toBeNull();
    expect(botonJugar()).toHaveTextContent('Comprobando');
    expect(botonJugar()).toBeDisabled();
  });

  it('runs one check even when the effects run twice (the run guard drops the second)', async () => {
    const io = nativo();
    await act(async () => {
      render(
        <StrictMode>
          <App io={io} />
        </StrictMode>,
      );
    });
    expect(llamadas(io, 'comprobar')).toHaveLength(1);
  });

  it('stops listening when the page goes away', async () => {
    const io = await montar();
    cleanup();
    expect(io.parar).toHaveBeenCalledTimes(1);
  });

  it('shows the launcher version and the folder once the status arrives; a failed status leaves them out', async () => {
    const io = await montar();
    expect(screen.getByRole('button', { name: 'Carpeta' })).toHaveAttribute('title', 'Carpeta del cliente');
    await io.responder('estado', ESTADO);
    expect(document.querySelector('.barra-version')).toHaveTextContent('v0.3.1');
    expect(screen.getByRole('button', { name: 'Carpeta' })).toHaveAttribute('title', ESTADO.carpeta);

    cleanup();
    const otro = await montar();
    await otro.responder('estado', 'sin carpeta de datos local: unknown path', { falla: true });
    expect(document.querySelector('.barra-version')).toBeNull();
  });
});

describe('the check run', () => {
  it('goes from checking straight to "listo" when nothing is to be downloaded, then refreshes the status', async () => {
    const io = await montar();
    await io.responder('comprobar', PLAN_VACIO);
    expect(llamadas(io, 'aplicar')).toHaveLength(0);
    expect(tituloProgreso()).toBe('Listo para jugar');
    expect(detalle()).toBe('Cliente 2026.11.02-abc al día');
    expect(document.querySelector('.progreso')).toHaveClass('es-ok');
    expect(llamadas(io, 'estado')).toHaveLength(2);
    expect(screen.getByRole('button', { name: 'Jugar a QUORVIN' })).toBeEnabled();
  });

  it('shows the file count while checking', async () => {
    const io = await montar();
    await io.progreso({ phase: 'comprobando', current_file: 'mods/a.lua', bytes_done: 0, bytes_total: 0, files_done: 365, files_total: 3650 });
    expect(detalle()).toBe('365 de 3,650 archivos');
    expect(document.querySelector('.progreso-pct')).toHaveTextContent('10%');
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '10');
    expect(document.querySelector('.relleno.barrido')).toBeNull();
    expect(document.querySelector('.progreso-archivo')).toHaveTextContent('mods/a.lua');
    expect(document.querySelector('.progreso-archivo')).toHaveAttribute('title', 'mods/a.lua');
    // The closing payload names no file: the line keeps its height with a no-break space.
    await io.progreso({ phase: 'comprobando', current_file: '', bytes_done: 0, bytes_total: 0, files_done: 3650, files_total: 3650 });
    expect(document.querySelector('.progreso-archivo').textContent).toBe('\u00a0');
  });

  it.each([
    [null, false, 'Instalando QUORVIN', 'Actualizando'],
    ['', false, 'Instalando QUORVIN', 'Actualizando'],
    ['2026.10.01-old', false, 'Actualizando', 'Actualizando'],
    ['2026.10.01-old', true, 'Reparando archivos', 'Reparando'],
  ])('downloads with the plan as received (installed %j, repair %s): title %s, button %s', async (version, reparar, titulo, boton) => {
    const io = await montar();
    await io.responder('estado', { ...ESTADO, version_instalada: version });
    if (reparar) {
      await io.responder('comprobar', PLAN_VACIO);
      fireEvent.click(screen.getByRole('button', { name: 'Reparar' }));
      expect(tituloProgreso()).toBe('Reparando: comprobando cada archivo');
      expect(llamadas(io, 'comprobar').at(-1)[1]).toEqual({ reparar: true });
    }
    const plan = structuredClone(PLAN);
    await io.responder('comprobar', plan);
    expect(tituloProgreso()).toBe(titulo);
    expect(botonJugar()).toHaveTextContent(boton);
    expect(llamadas(io, 'aplicar')[0][1].plan).toBe(plan);
    expect(screen.getByRole('button', { name: 'Reparar' })).toBeDisabled();
    expect(detalle()).toBe('0 B de 10.0 MB');
  });

  it('shows sizes, then speed and time left once a speed is known', async () => {
    const io = await montar();
    await io.responder('estado', ESTADO);
    await io.responder('comprobar', PLAN);
    const payload = (bytes) => ({ phase: 'descargando', current_file: 'bin/quorvin', bytes_done: bytes, bytes_total: PLAN.total_bytes, files_done: 0, files_total: 1 });
    await io.progreso(payload(1_048_576));
    expect(detalle()).toBe('1.0 MB de 10.0 MB');
    expect(document.querySelector('.jugar-relleno').style.transform).toBe('scaleX(0.1)');
    performance.now.mockReturnValue(1000);
    await io.progreso(payload(2_097_152));
    // 1 MiB in one second; 8 MiB left: 8 s.
    expect(detalle()).toBe('2.0 MB de 10.0 MB1.0 MB/s8 s');
    expect(document.querySelectorAll('.progreso-detalle .punto')).toHaveLength(2);
    performance.now.mockReturnValue(2000);
    // Less than a second left: the time is left out.
    await io.progreso(payload(10_000_000));
    expect(detalle()).toBe('9.5 MB de 10.0 MB4.3 MB/s');
    // A fraction of 0.999 reads 99 % while the bar's value rounds to 100.
    await io.progreso(payload(Math.round(PLAN.total_bytes * 0.999)));
    expect(document.querySelector('.progreso-pct')).toHaveTextContent('99%');
    expect(screen.getByRole('progressbar')).toHaveAttribute('aria-valuenow', '100');
    await io.responder('aplicar', null);
    expect(tituloProgreso()).toBe('Listo para jugar');
  });

  it.each([
    ['comprobar', 'No hay conexión con el servidor de QUORVIN (el manifest).'],
    ['aplicar', 'No se pudo descargar bin/quorvin: 404'],
  ])('shows a failure of %s with its text, a retry and, once installed, play without update', async (comando, texto) => {
    const io = await montar();
    await io.responder('estado', ESTADO);
    if (comando === 'aplicar') await io.responder('comprobar', PLAN);
    await io.responder(comando, texto, { falla: true });
    expect(tituloProgreso()).toBe('No se pudo actualizar');
    expect(document.querySelector('.progreso')).toHaveClass('es-error');
    expect(document.querySelector('.progreso-error')).toHaveTextContent(texto);
    expect(document.querySelector('.progreso-error')).toHaveAttribute('title', texto);
    expect(document.querySelector('.relleno')).toBeNull();
    expect(document.querySelector('.progreso-pct')).toBeNull();
    expect(screen.getByRole('button', { name: 'Jugar sin actualizar' })).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Reparar' })).toBeEnabled();

    fireEvent.click(screen.getByRole('button', { name: 'Reintentar' }));
    expect(llamadas(io, 'comprobar').at(-1)[1]).toEqual({ reparar: false });
    expect(tituloProgreso()).toBe('Comprobando el cliente');
  });

  it('offers no play without update on a first installation', async () => {
    const io = await montar();
    await io.responder('estado', { ...ESTADO, version_instalada: null });
    await io.responder('comprobar', 'sin red', { falla: true });
    expect(screen.queryByRole('button', { name: 'Jugar sin actualizar' })).toBeNull();
  });

  it('shows a thrown Error by its message', async () => {
    const io = await montar();
    await io.responder('comprobar', new Error('the call comprobar was refused'), { falla: true });
    expect(document.querySelector('.progreso-error')).toHaveTextContent('the call comprobar was refused');
  });
});

describe('playing', () => {
  it('calls jugar, minimises the window 900 ms after it answered and reads "Jugar" again at 2,400 ms', async () => {
    const io = await enListo();
    temporizadoresFalsos();
    fireEvent.click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    expect(botonJugar()).toHaveTextContent('Abriendo');
    expect(botonJugar()).toBeDisabled();
    expect(detalle()).toBe('Cliente 2026.10.01-old al día');
    await io.responder('jugar', null);
    await act(() => vi.advanceTimersByTimeAsync(899));
    expect(io.ventana.minimize).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(io.ventana.minimize).toHaveBeenCalledTimes(1);
    await act(() => vi.advanceTimersByTimeAsync(1499));
    expect(botonJugar()).toHaveTextContent('Abriendo');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('button', { name: 'Jugar a QUORVIN' })).toBeEnabled();
    expect(detalle()).toBe('Cliente 2026.11.02-abc al día');
    expect(llamadas(io, 'jugar')).toHaveLength(1);
  });

  it('does not minimise in preview', async () => {
    const io = await enListo({ enLauncher: false });
    temporizadoresFalsos();
    fireEvent.click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    await io.responder('jugar', null);
    await act(() => vi.advanceTimersByTimeAsync(2400));
    expect(io.cargarVentana).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Jugar a QUORVIN' })).toBeEnabled();
  });

  it('leaves a repair run started while opening alone', async () => {
    const io = await enListo();
    temporizadoresFalsos();
    fireEvent.click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    await io.responder('jugar', null);
    fireEvent.click(screen.getByRole('button', { name: 'Reparar' }));
    expect(tituloProgreso()).toBe('Reparando: comprobando cada archivo');
    await act(() => vi.advanceTimersByTimeAsync(2400));
    expect(tituloProgreso()).toBe('Reparando: comprobando cada archivo');
    expect(botonJugar()).toHaveTextContent('Reparando');
  });

  it.each([
    ['jugar fails', (io) => io.responder('jugar', 'El cliente no está instalado todavía.', { falla: true }), 'El cliente no está instalado todavía.'],
    [
      'the window binding cannot load',
      async (io) => {
        io.cargarVentana.mockRejectedValueOnce(new Error('Failed to fetch dynamically imported module'));
        await io.responder('jugar', null);
      },
      'Failed to fetch dynamically imported module',
    ],
  ])('shows the failure when %s', async (_, provocar, texto) => {
    const io = await enListo();
    fireEvent.click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    await provocar(io);
    expect(tituloProgreso()).toBe('No se pudo actualizar');
    expect(document.querySelector('.progreso-error')).toHaveTextContent(texto);
  });

  it('plays without update: only jugar, the failure state stays, a new failure replaces its text', async () => {
    const io = await montar();
    await io.responder('estado', ESTADO);
    await io.responder('comprobar', 'sin red', { falla: true });
    temporizadoresFalsos();
    fireEvent.click(screen.getByRole('button', { name: 'Jugar sin actualizar' }));
    await io.responder('jugar', null);
    expect(tituloProgreso()).toBe('No se pudo actualizar');
    expect(io.cargarVentana).not.toHaveBeenCalled();
    await act(() => vi.advanceTimersByTimeAsync(VOLVER_MS));
    fireEvent.click(screen.getByRole('button', { name: 'Jugar sin actualizar' }));
    await io.responder('jugar', 'No se pudo abrir QUORVIN: Permission denied', { falla: true });
    expect(document.querySelector('.progreso-error')).toHaveTextContent('No se pudo abrir QUORVIN: Permission denied');
    expect(llamadas(io, 'jugar')).toHaveLength(2);
  });

  // A press as soon as the button lights up is deliberate, however the
  // phase got there; only a press that began on another action is held.
  it.each([
    [
      'the first check run',
      async () => {
        const io = await montar();
        await io.responder('comprobar', PLAN_VACIO);
        return io;
      },
    ],
    [
      'an installation',
      async () => {
        const io = await montar();
        await io.responder('comprobar', PLAN);
        await io.responder('aplicar', null);
        return io;
      },
    ],
    [
      'a retry pressed well before it ended',
      async () => {
        const io = await montar();
        await io.responder('comprobar', 'sin red', { falla: true });
        await jugador().click(screen.getByRole('button', { name: 'Reintentar' }));
        await avanzar(PAUSA_MS);
        await io.responder('comprobar', PLAN_VACIO);
        return io;
      },
    ],
    [
      'the return after a game was started',
      async () => {
        const io = await montar();
        await io.responder('comprobar', PLAN_VACIO);
        await jugador().click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
        await io.responder('jugar', null);
        await avanzar(VOLVER_MS);
        return io;
      },
    ],
  ])('a single press 50 ms after "Listo para jugar" that follows %s starts the game', async (_, aListo) => {
    temporizadoresFalsos();
    const io = await aListo();
    const antes = llamadas(io, 'jugar').length;
    expect(tituloProgreso()).toBe('Listo para jugar');
    await avanzar(50);
    await jugador().click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    expect(llamadas(io, 'jugar')).toHaveLength(antes + 1);
    expect(botonJugar()).toHaveTextContent('Abriendo');
  });

  it('holds JUGAR disabled for the second half of a double press on "Reintentar", then plays on a press of its own', async () => {
    temporizadoresFalsos();
    const io = await montar();
    await io.responder('comprobar', 'sin red', { falla: true });
    const user = jugador();
    await user.click(screen.getByRole('button', { name: 'Reintentar' }));
    // The retry ends at once and JUGAR is under the pointer for the second press.
    await io.responder('comprobar', PLAN_VACIO);
    await avanzar(100);
    expect(screen.getByRole('button', { name: 'Jugar a QUORVIN' })).toBeDisabled();
    await user.click(botonJugar());
    await avanzar(PAUSA_MS - 101);
    await user.click(botonJugar());
    expect(llamadas(io, 'jugar')).toHaveLength(0);
    expect(botonJugar()).toBeDisabled();
    await avanzar(1);
    expect(botonJugar()).toBeEnabled();
    await user.click(botonJugar());
    expect(llamadas(io, 'jugar')).toHaveLength(1);
    expect(botonJugar()).toHaveTextContent('Abriendo');
  });

  it('holds "Reintentar" disabled for the second half of a double press on JUGAR that failed at once', async () => {
    temporizadoresFalsos();
    const io = await montar();
    await io.responder('comprobar', PLAN_VACIO);
    const user = jugador();
    await user.click(screen.getByRole('button', { name: 'Jugar a QUORVIN' }));
    await io.responder('jugar', 'No se pudo abrir QUORVIN: Permission denied', { falla: true });
    await avanzar(100);
    expect(botonJugar()).toHaveTextContent('Reintentar');
    expect(botonJugar()).toBeDisabled();
    await user.click(botonJugar());
    expect(llamadas(io, 'comprobar')).toHaveLength(1);
    await avanzar(PAUSA_MS - 100);
    await user.click(botonJugar());
    expect(llamadas(io, 'comprobar')).toHaveLength(2);
  });

  it('starts one game for repeated presses on "Jugar sin actualizar", the first as it appears', async () => {
    const io = await montar();
    await io.responder('estado', ESTADO);
    temporizadoresFalsos();
    await io.responder('comprobar', 'sin red', { falla: true });
    const jugarIgual = () => screen.getByRole('button', { name: 'Jugar sin actualizar' });
    for (let i = 0; i < 3; i++) fireEvent.click(jugarIgual());
    expect(llamadas(io, 'jugar')).toHaveLength(1);
    expect(jugarIgual()).toBeDisabled();
    await io.responder('jugar', null);
    fireEvent.click(jugarIgual());
    await avanzar(VOLVER_MS - 1);
    fireEvent.click(jugarIgual());
    expect(llamadas(io, 'jugar')).toHaveLength(1);
    await avanzar(1);
    expect(jugarIgual()).toBeEnabled();
    fireEvent.click(jugarIgual());
    expect(llamadas(io, 'jugar')).toHaveLength(2);
  });

  it('opens the client folder and ignores its failure', async () => {
    const io = await enListo();
    fireEvent.click(screen.getByRole('button', { name: 'Carpeta' }));
    await io.responder('abrir_carpeta', 'no', { falla: true });
    expect(tituloProgreso()).toBe('Listo para jugar');
  });
});

describe('the play button', () => {
  it.each([
    [{ k: 'comprobando', reparar: false }, 'Comprobando', false],
    [{ k: 'comprobando', reparar: true }, 'Reparando', false],
    [{ k: 'descargando', reparar: false, plan: PLAN }, 'Actualizando', false],
    [{ k: 'descargando', reparar: true, plan: PLAN }, 'Reparando', false],
    [{ k: 'abriendo' }, 'Abriendo', false],
    [{ k: 'listo', version: '1' }, 'Jugar', true],
    [{ k: 'error', msg: 'x' }, 'Reintentar', true],
  ])('in %j reads %s (enabled: %s)', async (fase, texto, activo) => {
    const { vistaJugar } = await import('../src/main/Pie.jsx');
    expect(vistaJugar(fase, null)).toMatchObject({ texto, activo });
  });
});

describe('title bar', () => {
  it('marks the bar and every part of the brand as drag regions, not the links and buttons', async () => {
    const io = await montar();
    await io.responder('estado', ESTADO);
    const barra = document.querySelector('.barra');
    const marcadas = [...barra.querySelectorAll('[data-quorvin-drag-region]')].map((e) => e.className);
    expect(barra).toHaveAttribute('data-quorvin-drag-region');
    expect(marcadas).toEqual(['barra-marca', 'barra-icono', 'barra-nombre', 'barra-version cifra']);
    const icono = document.querySelector('.barra-icono');
    expect(icono.getAttribute('src')).toMatch(/^data:image\/png;base64,/);
    expect(icono).toHaveAttribute('draggable', 'false');
  });

  it.each([
    ['Web', 'https://quorvin.example'],
    ['Novedades', 'https://quorvin.example/novedades'],
    ['Crear cuenta', 'https://quorvin.example/account/create'],
  ])('the link %s opens %s', async (nombre, url) => {
    const io = await montar();
    fireEvent.click(within(document.querySelector('.barra-enlaces')).getByRole('button', { name: nombre }));
    expect(io.abrirEnlace).toHaveBeenCalledWith(url);
  });

  it.each([
    ['Minimizar', 'minimize'],
    ['Cerrar', 'close'],
  ])('%s acts on the page’s own window', async (nombre, accion) => {
    const io = await montar();
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: nombre }));
    });
    expect(io.ventana[accion]).toHaveBeenCalledTimes(1);
  });
});
