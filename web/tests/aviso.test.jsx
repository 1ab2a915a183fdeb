// The launcher's own update: the page's flow against a faked native side
// (the real exchange, bindings and channels over a fake fetch), the notice
// with its four tags and its 7 s failure timer, and the preview.
import '@testing-library/jest-dom/vitest';
import { act, cleanup, render } from '@testing-library/react';
import { StrictMode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/main/App.jsx';
import { Aviso, ERROR_VISIBLE_MS } from '../src/main/Aviso.jsx';
import { crearIntercambio } from '../src/main/intercambio.js';
import { revisarLauncher } from '../src/main/revisarLauncher.js';
import { answer, diferido, fakeFetch, fakeInternals } from './native.js';

const TEXTO_ERROR = 'No se pudo actualizar el launcher; sigue funcionando la versión actual.';
const OFERTA = { rid: 7, currentVersion: '0.3.1', version: '0.3.2', date: null, body: null };
const ESTADO = { carpeta: '/home/ana/.local/share/Quorvin/cliente', version_instalada: '2026.10.01-old', launcher: '0.3.1' };
const PLAN_VACIO = {
  manifest: { client_version: '2026.11.02-abc', released_at: 'x', exe: 'Quorvin.exe', files: [], managed_prefixes: [] },
  to_download: [],
  up_to_date: 3,
  total_bytes: 0,
};

const nunca = () => new Promise(() => {});
const avanzar = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));
const aviso = () => document.querySelector('.aviso');

// The launcher's native side. `updater` answers the two self-update
// commands (a value, a Response, or a promise of either); `comprobar` the
// client check. Everything else answers like a quiet launcher.
function lanzador({ check = null, descarga = nunca, restart = () => answer(200, null), comprobar = PLAN_VACIO } = {}) {
  const internals = fakeInternals('main');
  const esperas = [];
  const llamadas = fakeFetch(async (call) => {
    for (const espera of esperas) if (espera.comando === call.command) espera.resolve();
    switch (call.command) {
      case 'plugin:event|listen':
        return answer(200, 1);
      case 'estado':
        return answer(200, ESTADO);
      case 'portada':
        return answer(400, 'sin red');
      case 'comprobar':
        return answer(200, await (typeof comprobar === 'function' ? comprobar() : comprobar));
      case 'plugin:updater|check':
        return typeof check === 'function' ? check() : answer(200, check);
      case 'plugin:updater|download_and_install':
        return descarga(call);
      case 'plugin:process|restart':
        return restart();
      default:
        return answer(200, null);
    }
  });
  const de = (comando) => llamadas.filter((c) => c.command === comando);
  // Resolves once `comando` has been called. The bindings the flow loads
  // first are real module imports, which take real time the fake timers do
  // not move: the tests wait for the call itself, however long that takes.
  const llega = async (comando) => {
    if (de(comando).length === 0) await new Promise((resolve) => esperas.push({ comando, resolve }));
    await avanzar(0);
  };
  // Sends a message on the channel that the download call carries.
  const enviar = async (mensaje) => {
    await llega('plugin:updater|download_and_install');
    await act(() => {
      const [{ args }] = de('plugin:updater|download_and_install');
      internals.channel(Number(args.onEvent.replace('__CHANNEL__:', '')), mensaje);
    });
  };
  return { llamadas, de, llega, enviar };
}

async function abrir(opciones = {}, { estricto = false } = {}) {
  const nativo = lanzador(opciones);
  const app = <App io={crearIntercambio({ enLauncher: true })} />;
  await act(async () => {
    render(estricto ? <StrictMode>{app}</StrictMode> : app);
  });
  await nativo.llega('plugin:updater|check');
  return nativo;
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(performance, 'now').mockReturnValue(0);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe('the updater binding', () => {
  it('answers null when nothing is offered, else an update whose download streams its events', async () => {
    const internals = fakeInternals();
    const respuestas = [answer(200, null), answer(200, { ...OFERTA, date: '2026-12-01T10:00:00Z', body: 'notas' })];
    const pedida = diferido();
    const calls = fakeFetch((call) => (call.command === 'plugin:updater|check' ? respuestas.shift() : pedida.promise));
    const { check } = await import('../src/framework/updater.js');

    expect(await check()).toBeNull();
    const update = await check();
    expect(update).toMatchObject({ ...OFERTA, date: '2026-12-01T10:00:00Z', body: 'notas' });

    const eventos = [];
    const hecha = update.downloadAndInstall((m) => eventos.push(m));
    await vi.advanceTimersByTimeAsync(0);
    const [, , descarga] = calls;
    expect(descarga.command).toBe('plugin:updater|download_and_install');
    expect(descarga.args).toEqual({ rid: 7, onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/) });
    const id = Number(descarga.args.onEvent.split(':')[1]);
    internals.channel(id, { event: 'Started', data: { contentLength: 10 } });
    internals.channel(id, { event: 'Finished' });
    expect(eventos).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
    expect(calls.map((c) => [c.command, c.args]).slice(0, 2)).toEqual([
      ['plugin:updater|check', {}],
      ['plugin:updater|check', {}],
    ]);

    pedida.resolve(answer(400, 'la firma no corresponde a la clave'));
    await expect(hecha).rejects.toBe('la firma no corresponde a la clave');
  });
});

describe('the launcher update flow', () => {
  it('shows nothing, ever, when no newer launcher is offered', async () => {
    const nativo = await abrir({ check: null });
    await avanzar(20000);
    expect(aviso()).toBeNull();
    expect(nativo.de('plugin:updater|check')).toHaveLength(1);
    expect(nativo.de('plugin:updater|download_and_install')).toHaveLength(0);
    expect(document.querySelector('.progreso-titulo')).toHaveTextContent('Listo para jugar');
  });

  it('follows an announced download to "reiniciando", and restarts only if installing comes back', async () => {
    const vuelta = diferido();
    const nativo = await abrir({ check: OFERTA, descarga: () => vuelta.promise });
    await nativo.llega('plugin:updater|download_and_install');
    expect(nativo.de('plugin:updater|download_and_install')[0].args.rid).toBe(7);
    expect(aviso().querySelector('.aviso-texto')).toHaveTextContent(/^Actualizando el launcher a 0\.3\.2$/);
    expect(aviso().querySelector('.aviso-pct')).toHaveTextContent(/^0%$/);
    expect(aviso()).toHaveAttribute('role', 'status');
    expect(aviso()).not.toHaveClass('es-error');
    expect(aviso().querySelector('.aviso-texto .cifra')).toHaveTextContent(/^0\.3\.2$/);

    await nativo.enviar({ event: 'Started', data: { contentLength: 2000 } });
    expect(aviso().querySelector('.aviso-pct')).toHaveTextContent(/^0%$/);
    const vistos = [];
    for (const chunkLength of [500, 759, 1, 740]) {
      await nativo.enviar({ event: 'Progress', data: { chunkLength } });
      vistos.push(aviso().querySelector('.aviso-pct').textContent);
    }
    // 25 %, 62.95 % rounds up, 63 %, 100 %.
    expect(vistos).toEqual(['25%', '63%', '63%', '100%']);
    await nativo.enviar({ event: 'Finished' });
    expect(aviso().textContent).toBe('Reiniciando con el launcher 0.3.2');
    await avanzar(10000);
    expect(nativo.de('plugin:process|restart')).toHaveLength(0);

    await act(async () => vuelta.resolve(answer(200, null)));
    await nativo.llega('plugin:process|restart');
    expect(nativo.de('plugin:process|restart')).toHaveLength(1);
    expect(aviso().textContent).toBe('Reiniciando con el launcher 0.3.2');
  });

  it('stays at 0 % without an announced length until "Finished"', async () => {
    const nativo = await abrir({ check: OFERTA });
    await nativo.enviar({ event: 'Started', data: {} });
    for (let i = 0; i < 5; i++) {
      await nativo.enviar({ event: 'Progress', data: { chunkLength: 65536 } });
      expect(aviso().querySelector('.aviso-pct')).toHaveTextContent(/^0%$/);
    }
    await nativo.enviar({ event: 'Finished' });
    expect(aviso().textContent).toBe('Reiniciando con el launcher 0.3.2');
  });

  const OFRECIDA = { check: OFERTA };
  it.each([
    ['the check fails', { check: () => answer(400, 'el servidor de versiones respondió 500') }, [], false],
    ['native refuses the check', { check: () => Promise.reject(new TypeError('Load failed')) }, [], false],
    ['the download breaks off', OFRECIDA, ['Started', 'Progress'], true],
    ['the signature is refused', OFRECIDA, ['Started', 'Progress', 'Finished'], true],
    ['the restart fails', { ...OFRECIDA, descarga: () => answer(200, null), restart: () => answer(400, 'no') }, [], false, 'plugin:process|restart'],
  ])('shows the fixed failure text for 7 s, then nothing for good, when %s', async (_, opciones, mensajes, rechaza, hasta) => {
    const descarga = diferido();
    const nativo = await abrir(rechaza ? { ...opciones, descarga: () => descarga.promise } : opciones);
    if (hasta) await nativo.llega(hasta);
    for (const event of mensajes) {
      const data = { Started: { contentLength: 100 }, Progress: { chunkLength: 40 } }[event];
      await nativo.enviar(data ? { event, data } : { event });
    }
    if (rechaza) {
      expect(aviso()).not.toHaveClass('es-error');
      await act(async () => descarga.resolve(answer(400, 'la descarga se cortó')));
      await avanzar(0);
    }
    expect(aviso().textContent).toBe(TEXTO_ERROR);
    expect(aviso()).toHaveClass('aviso', 'es-error');
    expect(aviso()).toHaveAttribute('role', 'status');
    await avanzar(ERROR_VISIBLE_MS - 1);
    expect(aviso().textContent).toBe(TEXTO_ERROR);
    await avanzar(1);
    expect(aviso()).toBeNull();
    await avanzar(60000);
    expect(aviso()).toBeNull();
    // The client check went on regardless.
    expect(document.querySelector('.progreso-titulo')).toHaveTextContent('Listo para jugar');
    expect(document.querySelector('button.jugar')).toBeEnabled();
  });

  it('counts a binding that cannot be loaded as a failure, keeping its text in the record', async () => {
    const avisos = [];
    const io = { enLauncher: true, cargarActualizador: () => Promise.reject(new Error('Importing a module script failed.')) };
    await revisarLauncher(io, (a) => avisos.push(a));
    expect(avisos).toEqual([{ k: 'error', msg: 'Importing a module script failed.' }]);
  });

  it('neither waits for the client check nor holds it up', async () => {
    // A check of the launcher that never answers leaves the client check alone…
    let nativo = await abrir({ check: nunca });
    expect(document.querySelector('.progreso-titulo')).toHaveTextContent('Listo para jugar');
    expect(document.querySelector('button.jugar')).toBeEnabled();
    expect(aviso()).toBeNull();
    cleanup();

    // …and a client check that never answers does not hold up the launcher's.
    nativo = await abrir({ check: OFERTA, comprobar: nunca });
    expect(document.querySelector('.progreso-titulo')).toHaveTextContent('Comprobando el cliente');
    await nativo.enviar({ event: 'Started', data: { contentLength: 4 } });
    await nativo.enviar({ event: 'Progress', data: { chunkLength: 1 } });
    expect(aviso().querySelector('.aviso-pct')).toHaveTextContent('25%');
  });

  it('asks once per page, even when the start-up effect runs twice', async () => {
    const nativo = await abrir({ check: OFERTA }, { estricto: true });
    await nativo.llega('plugin:updater|download_and_install');
    expect(nativo.de('plugin:updater|check')).toHaveLength(1);
    expect(nativo.de('plugin:updater|download_and_install')).toHaveLength(1);
  });
});

describe('the notice', () => {
  // Each tag with the text of its parts (the percentage is a part of its own).
  it.each([
    [{ k: 'nada' }, null, false],
    [{ k: 'bajando', version: '1.0.0-rc.1', p: 0.004 }, ['Actualizando el launcher a 1.0.0-rc.1', '0%'], false],
    [{ k: 'bajando', version: '1.0.0', p: 0.995 }, ['Actualizando el launcher a 1.0.0', '100%'], false],
    [{ k: 'reiniciando', version: '1.0.0' }, ['Reiniciando con el launcher 1.0.0'], false],
    [{ k: 'error', msg: 'the service’s own text' }, [TEXTO_ERROR], true],
  ])('%j reads %j', (registro, partes, esError) => {
    render(<Aviso aviso={registro} />);
    if (partes === null) {
      expect(aviso()).toBeNull();
      expect(document.body.textContent).toBe('');
      return;
    }
    expect([...aviso().children].map((e) => e.textContent)).toEqual(partes);
    expect(aviso()).toHaveAttribute('role', 'status');
    expect(aviso().classList.contains('es-error')).toBe(esError);
    expect(document.body.textContent).not.toMatch(/own text/);
  });

  it('cancels the 7 s timer when the tag changes before it fires, and starts a fresh one on a new failure', () => {
    const { rerender } = render(<Aviso aviso={{ k: 'error', msg: 'a' }} />);
    act(() => vi.advanceTimersByTime(5000));
    rerender(<Aviso aviso={{ k: 'bajando', version: '1.0.0', p: 0.5 }} />);
    act(() => vi.advanceTimersByTime(5000));
    expect(aviso()).toHaveTextContent('50%');

    rerender(<Aviso aviso={{ k: 'error', msg: 'b' }} />);
    act(() => vi.advanceTimersByTime(5000));
    // A record of the same tag is no change: the timer goes on.
    rerender(<Aviso aviso={{ k: 'error', msg: 'c' }} />);
    act(() => vi.advanceTimersByTime(1999));
    expect(aviso()).toHaveTextContent(TEXTO_ERROR);
    act(() => vi.advanceTimersByTime(1));
    expect(aviso()).toBeNull();
  });
});

describe('the notice in preview', () => {
  const previa = async (search) => {
    await act(async () => {
      render(<App io={crearIntercambio({ enLauncher: false, search })} />);
    });
  };

  it('shows 0.1.1 at 63 % with the query key `launcher`, whatever else the query holds', async () => {
    for (const search of ['?launcher', '?estado=error&launcher=1']) {
      await previa(search);
      expect([...aviso().children].map((e) => e.textContent)).toEqual(['Actualizando el launcher a 0.1.1', '63%']);
      await avanzar(10000);
      expect(aviso().querySelector('.aviso-pct')).toHaveTextContent('63%');
      cleanup();
    }
  });

  it('shows nothing without it, and never loads the bindings', async () => {
    const io = crearIntercambio({ enLauncher: false, search: '?estado=instalar' });
    expect(io.cargarActualizador).toBeUndefined();
    const avisos = [];
    await revisarLauncher(io, (a) => avisos.push(a));
    expect(avisos).toEqual([]);
    await previa('?estado=instalar');
    await avanzar(10000);
    expect(aviso()).toBeNull();
  });
});
