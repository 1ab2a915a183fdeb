// The preview: the page opened outside the launcher runs against its
// built-in simulation, picked by the query key `estado`.
import '@testing-library/jest-dom/vitest';
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App } from '../src/main/App.jsx';
import { crearIntercambio } from '../src/main/intercambio.js';
import { crearSimulacion, historiaDe } from '../src/main/simulacion.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const avanzar = (ms) => act(() => vi.advanceTimersByTimeAsync(ms));

describe('the simulated commands', () => {
  it.each([
    ['', 'listo'],
    ['?estado=instalar', 'instalar'],
    ['?estado=comprobando', 'comprobando'],
    ['?estado=descargando', 'descargando'],
    ['?estado=error', 'error'],
    ['?estado=otra', 'listo'],
  ])('the query %j tells the story %s', (search, historia) => {
    expect(historiaDe(search)).toBe(historia);
  });

  it('answers every command after 300 ms, and unknown ones with nothing', async () => {
    const sim = crearSimulacion('listo');
    const respuesta = vi.fn();
    sim.llamar('jugar').then(respuesta);
    await vi.advanceTimersByTimeAsync(299);
    expect(respuesta).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(respuesta).toHaveBeenCalledWith(null);
  });

  it.each([
    ['listo', '2026.10.24-6eed364'],
    ['instalar', null],
  ])('estado in the story %s reports the installed version %j', async (historia, version) => {
    const sim = crearSimulacion(historia);
    const p = sim.llamar('estado');
    await vi.advanceTimersByTimeAsync(300);
    expect(await p).toMatchObject({ version_instalada: version, launcher: '0.1.0' });
  });

  it('sends eleven check payloads, then the plan of the story', async () => {
    const sim = crearSimulacion('instalar');
    const vistos = [];
    const parar = sim.escuchar((p) => vistos.push(p));
    const plan = sim.llamar('comprobar', { reparar: false });
    await vi.advanceTimersByTimeAsync(300 + 11 * 60);
    expect(vistos.map((p) => p.files_done)).toEqual([0, 365, 730, 1095, 1460, 1825, 2190, 2555, 2920, 3285, 3650]);
    expect(vistos.every((p) => p.phase === 'comprobando' && p.files_total === 3650 && p.bytes_done === 0)).toBe(true);
    expect(vistos[0].current_file).toBe('modules/game_hud/game_hud.lua');
    expect(await plan).toMatchObject({
      manifest: { client_version: '2026.10.26-e809ede', released_at: '2026-10-26T23:00:00Z', files: [] },
      to_download: [{ path: 'data/things/1525/appearances.dat', sha256: '', size: 4868770, url: '' }],
      up_to_date: 3650,
      total_bytes: 171337000,
    });
    parar();
    sim.llamar('comprobar', { reparar: false });
    await vi.advanceTimersByTimeAsync(1000);
    expect(vistos).toHaveLength(11);
  });

  it('downloads in 51 payloads 40 ms apart', async () => {
    const sim = crearSimulacion('listo');
    const vistos = [];
    sim.escuchar((p) => vistos.push(p));
    const hecho = vi.fn();
    sim.llamar('aplicar', { plan: { total_bytes: 38412908 } }).then(hecho);
    await vi.advanceTimersByTimeAsync(300 + 50 * 40);
    expect(vistos).toHaveLength(51);
    expect(vistos[25]).toMatchObject({ phase: 'descargando', bytes_done: 19206454, bytes_total: 38412908, files_done: 19, files_total: 37 });
    expect(vistos[50]).toMatchObject({ bytes_done: 38412908, files_done: 37 });
    expect(vistos.every((p) => p.current_file.startsWith('data/things/1525/'))).toBe(true);
    await vi.advanceTimersByTimeAsync(40);
    expect(hecho).toHaveBeenCalledWith(null);
  });

  it('stops the download of the story "descargando" at 42 % for good', async () => {
    const sim = crearSimulacion('descargando');
    const vistos = [];
    sim.escuchar((p) => vistos.push(p));
    const hecho = vi.fn();
    sim.llamar('aplicar', { plan: { total_bytes: 38412908 } }).then(hecho, hecho);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(vistos).toHaveLength(22);
    expect(vistos.at(-1)).toMatchObject({ bytes_done: 16133421, files_done: 16 });
    expect(hecho).not.toHaveBeenCalled();
  });
});

describe('the page in preview', () => {
  async function abrir(search) {
    const abierta = vi.spyOn(window, 'open').mockImplementation(() => null);
    await act(async () => {
      render(<App io={crearIntercambio({ enLauncher: false, search })} />);
    });
    return abierta;
  }

  it('without a query runs the check, shows the sample news and ends in "listo"', async () => {
    await abrir('');
    expect(screen.getByText('Comprobando el cliente')).toBeInTheDocument();
    await avanzar(300 + 11 * 60 + 10);
    expect(screen.getByText('Listo para jugar')).toBeInTheDocument();
    expect(document.querySelector('.progreso-detalle')).toHaveTextContent('Cliente 2026.10.26-e809ede al día');
    expect(screen.getByText('Llega el Brujo')).toBeInTheDocument();
    expect(screen.getByText('Monturas y pociones con espera')).toBeInTheDocument();
    expect(document.querySelector('.mundo-linea')).toHaveTextContent('14 jugadores ahora');
    expect(document.querySelector('.barra-version')).toHaveTextContent('v0.1.0');
  });

  it('with "error" ends in the failure state with the simulated text and play without update', async () => {
    await abrir('?estado=error');
    await avanzar(300 + 11 * 60 + 10);
    expect(screen.getByText('No se pudo actualizar')).toBeInTheDocument();
    expect(screen.getByText('No hay conexión con el servidor de QUORVIN (el manifest).')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Jugar sin actualizar' })).toBeInTheDocument();
  });

  it('with "instalar" installs, then is ready', async () => {
    await abrir('?estado=instalar');
    await avanzar(300 + 11 * 60 + 10);
    expect(screen.getByText('Instalando QUORVIN')).toBeInTheDocument();
    await avanzar(300 + 51 * 40);
    expect(screen.getByText('Listo para jugar')).toBeInTheDocument();
  });

  it('with "comprobando" keeps checking slowly', async () => {
    await abrir('?estado=comprobando');
    await avanzar(300 + 3 * 4000 + 10);
    expect(screen.getByText('Comprobando el cliente')).toBeInTheDocument();
    expect(document.querySelector('.progreso-detalle')).toHaveTextContent('1,095 de 3,650 archivos');
  });

  it('opens links in a new browser window and leaves the window buttons inert', async () => {
    const abierta = await abrir('');
    await act(async () => {
      screen.getByRole('button', { name: 'Web' }).click();
      screen.getByRole('button', { name: 'Cerrar' }).click();
    });
    expect(abierta.mock.calls).toEqual([['https://quorvin.example', '_blank', 'noopener']]);
  });
});
