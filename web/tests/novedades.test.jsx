// The news panel and the world status, from each form of the front-page record.
import '@testing-library/jest-dom/vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Mundo, Novedades } from '../src/main/Novedades.jsx';

afterEach(cleanup);

const noticia = (i) => ({
  fecha: `2026-10-2${i}`,
  fecha_txt: `2${i} oct 2026`,
  titulo: `Titular ${i} &amp; más`,
  resumen: `Resumen ${i}`,
  url: `https://quorvin.example/novedades/${i}`,
});
const portada = (noticias, en_linea = true, jugadores = 3) => ({ noticias, en_linea, jugadores });

describe('news panel', () => {
  it('shows three placeholder rows while the front page loads', () => {
    render(<Novedades portada={null} abrirEnlace={vi.fn()} />);
    const filas = document.querySelectorAll('.esqueleto li');
    expect(filas).toHaveLength(3);
    for (const fila of filas) {
      expect([...fila.children].map((c) => c.className)).toEqual([
        'hueso hueso-fecha',
        'hueso hueso-titulo',
        'hueso hueso-linea',
        'hueso hueso-linea corta',
      ]);
    }
    expect(screen.getByRole('region', { name: 'Novedades' })).toBeInTheDocument();
  });

  it.each([
    ['error', 'No se pudieron cargar las novedades. El juego funciona igual; puedes leerlas en la web.'],
    [portada([]), 'Todavía no hay novedades publicadas.'],
  ])('shows the message for %j', (registro, mensaje) => {
    render(<Novedades portada={registro} abrirEnlace={vi.fn()} />);
    expect(document.querySelector('.novedades-mensaje')).toHaveTextContent(mensaje);
    expect(document.querySelector('.lista')).toBeNull();
    expect(document.querySelector('.esqueleto')).toBeNull();
  });

  it('shows the first three of six items in order, their texts unchanged', () => {
    render(<Novedades portada={portada([1, 2, 3, 4, 5, 6].map(noticia))} abrirEnlace={vi.fn()} />);
    const filas = [...document.querySelectorAll('.lista .noticia')];
    expect(filas.map((f) => f.querySelector('.noticia-titulo').textContent)).toEqual([
      'Titular 1 &amp; más',
      'Titular 2 &amp; más',
      'Titular 3 &amp; más',
    ]);
    const fecha = filas[0].querySelector('time');
    expect(fecha).toHaveAttribute('datetime', '2026-10-21');
    expect(fecha).toHaveTextContent('21 oct 2026');
    expect(filas[0].querySelector('.noticia-resumen')).toHaveTextContent('Resumen 1');
    expect([...document.querySelectorAll('.noticia-fila')].map((f) => f.style.getPropertyValue('--orden'))).toEqual(['0', '1', '2']);
  });

  it('opens a row’s url unchanged and the list of all news', () => {
    const abrir = vi.fn();
    const rara = { ...noticia(1), url: 'javascript:alert(1)' };
    render(<Novedades portada={portada([noticia(2), rara])} abrirEnlace={abrir} />);
    fireEvent.click(screen.getByRole('button', { name: /Titular 2/ }));
    // Which schemes open is the opener's decision; the page hands the url on as it came.
    fireEvent.click(screen.getByRole('button', { name: /Titular 1/ }));
    fireEvent.click(screen.getByRole('button', { name: 'Todas' }));
    expect(abrir.mock.calls).toEqual([
      ['https://quorvin.example/novedades/2'],
      ['javascript:alert(1)'],
      ['https://quorvin.example/novedades'],
    ]);
  });
});

describe('world status', () => {
  it.each([
    ['loading', null, 'Consultando el mundo', 'luz', 'Quorvin · México'],
    ['failed', 'error', 'Consultando el mundo', 'luz', 'Quorvin · México'],
    ['unknown', portada([], null, null), 'Estado desconocido', 'luz', 'Quorvin · México'],
    ['unknown with players', portada([], null, 7), 'Estado desconocido', 'luz', '7 jugadores ahora'],
    ['up, no count', portada([], true, null), 'Mundo en línea', 'luz arriba', 'Quorvin · México'],
    ['up, one', portada([], true, 1), 'Mundo en línea', 'luz arriba', '1 jugador ahora'],
    ['up, none', portada([], true, 0), 'Mundo en línea', 'luz arriba', '0 jugadores ahora'],
    ['up, many', portada([], true, 1234), 'Mundo en línea', 'luz arriba', '1234 jugadores ahora'],
    ['down', portada([], false, 0), 'Mundo cerrado', 'luz abajo', '0 jugadores ahora'],
  ])('%s: %s', (_, registro, estado, luz, linea) => {
    render(<Mundo portada={registro} />);
    expect(document.querySelector('.mundo-estado')).toHaveTextContent(estado);
    expect(document.querySelector('.luz').className).toBe(luz);
    expect(document.querySelector('.mundo-linea').textContent).toBe(linea);
  });
});
