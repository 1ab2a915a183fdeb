// The player page in jsdom: its document as built from tocadiscos.html, its
// script against the fake native side (commands through the real page-side
// interface), a player frame whose messages the tests forge, and a page
// clock of their own.
import '@testing-library/jest-dom/vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { invoke, listen } from '../src/framework/core.js';
import { adelantarMs, arrancar, CLAVE_PLEGADO } from '../src/tocadiscos/tocadiscos.js';
import { answer, fakeFetch, fakeInternals, settle } from './native.js';

const ORIGEN = 'https://musica.quorvin.example';
const documento = new DOMParser().parseFromString(
  readFileSync(resolve(import.meta.dirname, '../tocadiscos.html'), 'utf8'),
  'text/html',
);

// Starts the page on a fresh copy of the document and lets its listening
// begin. `ultimo` is what tocadiscos_ultimo answers.
async function abrir({ ultimo = null, responder } = {}) {
  document.head.innerHTML = documento.head.innerHTML;
  document.body.innerHTML = documento.body.innerHTML;
  document.body.className = '';
  const internals = fakeInternals('tocadiscos');
  const calls = fakeFetch(
    responder ?? ((call) => answer(200, call.command === 'tocadiscos_ultimo' ? ultimo : null)),
  );
  const reloj = { ms: 5000 };
  const marco = document.getElementById('marco');
  arrancar({ documento: document, ventana: window, origen: ORIGEN, invoke, listen, ahora: () => reloj.ms });
  // What the page posts to its frame, with the target origin it names.
  const enviados = [];
  vi.spyOn(marco.contentWindow, 'postMessage').mockImplementation((mensaje, destino) =>
    enviados.push({ mensaje, destino }),
  );
  const delFrame = (data, { origin = ORIGEN, source = marco.contentWindow } = {}) =>
    window.dispatchEvent(new MessageEvent('message', { data, origin, source }));
  const estado = (payload) => internals.deliver('tocadiscos-estado', payload);
  const ordenes = () => calls.filter((c) => c.command.startsWith('tocadiscos_')).map((c) => [c.command, c.args]);
  await settle();
  return { calls, reloj, marco, enviados, delFrame, estado, ordenes };
}

const boton = (id) => document.getElementById(id);
const mensajes = (enviados) => enviados.map((e) => e.mensaje);

beforeEach(() => {
  localStorage.clear();
});
afterEach(() => {
  // Each test's page listens to window messages; a fresh window per test is
  // not available in one file, so the old listeners see the next test's
  // messages but post to a frame that is no longer in the document.
  document.body.innerHTML = '';
});

describe('the document', () => {
  it('is the page the player window loads', async () => {
    expect(documento.documentElement.lang).toBe('es');
    expect(documento.title).toBe('QUORVIN · Tocadiscos');
    expect(documento.querySelector('meta[charset]').getAttribute('charset')).toBe('UTF-8');
    expect(documento.querySelector('meta[name="viewport"]').content).toBe('width=device-width, initial-scale=1.0');
    const estilos = documento.querySelectorAll('style');
    expect(estilos).toHaveLength(1);
    expect(estilos[0].getAttribute('nonce')).toBe('__QUORVIN_STYLE_NONCE__');
    const scripts = documento.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    expect(scripts[0].type).toBe('module');
    expect(scripts[0].textContent).toBe('');
  });

  it('has the bar, its buttons and the frame in order', async () => {
    const todo = documento.getElementById('todo');
    expect([...todo.children].map((e) => e.id)).toEqual(['barra', 'marco']);
    const barra = documento.getElementById('barra');
    expect([...barra.children].map((e) => `${e.tagName}#${e.id}.${e.className}`)).toEqual([
      'B#.',
      'SPAN#nombre.',
      'SPAN#.relleno',
      'BUTTON#plegar.',
      'BUTTON#cerrar.',
    ]);
    for (const e of [barra, barra.querySelector('b'), documento.getElementById('nombre')]) {
      expect(e.hasAttribute('data-quorvin-drag-region')).toBe(true);
    }
    expect(barra.querySelector('b').textContent).toBe('QUORVIN');
    expect(documento.getElementById('nombre').textContent).toBe('Tocadiscos');

    const plegar = documento.getElementById('plegar');
    expect([plegar.type, plegar.textContent, plegar.getAttribute('aria-expanded'), plegar.getAttribute('aria-label')]).toEqual(
      ['button', 'Plegar', 'true', 'Plegar el tocadiscos'],
    );
    const cerrar = documento.getElementById('cerrar');
    expect([cerrar.type, cerrar.textContent, cerrar.getAttribute('aria-label')]).toEqual([
      'button',
      'Cerrar',
      'Cerrar: dejar de oír este tocadiscos',
    ]);
    expect(cerrar.dataset.tip).toBe(
      'Dejas de oír este tocadiscos y la ventana se va. Para volver: Opciones › Sound › Tocadiscos, o usa el tocadiscos otra vez.',
    );

    const marco = documento.getElementById('marco');
    expect(marco.tagName).toBe('IFRAME');
    expect(marco.title).toBe('Tocadiscos');
    expect(marco.getAttribute('allow')).toBe('autoplay; encrypted-media');
    expect(marco.hasAttribute('src')).toBe(false);
  });
});

describe('at load', () => {
  it('points the frame at the player host and listens to the state event', async () => {
    const { marco, calls, enviados } = await abrir();
    await settle();
    expect(marco.src).toBe(`${ORIGEN}/tocadiscos/reproductor.html?modo=launcher`);
    expect(calls.map((c) => [c.command, c.args])).toEqual([['plugin:event|listen', { event: 'tocadiscos-estado' }]]);
    expect(document.body).not.toHaveClass('plegado');
    expect(enviados).toEqual([]);
  });

  it.each([
    ['1', true],
    ['0', false],
    ['true', false],
    [null, false],
  ])('with %o stored it opens folded: %o', async (guardado, plegado) => {
    if (guardado !== null) localStorage.setItem(CLAVE_PLEGADO, guardado);
    await abrir();
    expect(document.body.classList.contains('plegado')).toBe(plegado);
    const b = boton('plegar');
    expect([b.textContent, b.getAttribute('aria-expanded'), b.getAttribute('aria-label')]).toEqual(
      plegado ? ['Desplegar', 'false', 'Desplegar el tocadiscos'] : ['Plegar', 'true', 'Plegar el tocadiscos'],
    );
  });

  it('opens unfolded when local storage cannot be read', async () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('refused', 'SecurityError');
    });
    await abrir();
    expect(document.body).not.toHaveClass('plegado');
  });
});

describe('the player frame', () => {
  it('gets the folded flag and the last state right after its hola', async () => {
    localStorage.setItem(CLAVE_PLEGADO, '1');
    const ultimo = { tipo: 'estado', estado: 'suena', clave: '7', ms: '1000' };
    const { delFrame, enviados, reloj, ordenes } = await abrir({ ultimo });
    delFrame({ tipo: 'hola' });
    expect(enviados).toEqual([{ mensaje: { tipo: 'ajustes', plegado: true }, destino: ORIGEN }]);
    reloj.ms += 40; // the answer is taken as arriving now, not when hola came
    await settle();
    expect(ordenes()).toEqual([['tocadiscos_ultimo', {}]]);
    expect(mensajes(enviados)[1]).toEqual(ultimo);
    expect(enviados[1].destino).toBe(ORIGEN);
  });

  it('gets nothing before its hola; states that came meanwhile wait', async () => {
    const { delFrame, enviados, estado, reloj } = await abrir({ ultimo: null });
    await settle();
    estado({ tipo: 'estado', estado: 'suena', ms: '1000' });
    boton('plegar').click();
    boton('plegar').click();
    expect(enviados).toEqual([]);
    expect(localStorage.getItem(CLAVE_PLEGADO)).toBe('0');

    reloj.ms += 250;
    delFrame({ tipo: 'hola' });
    await settle();
    // tocadiscos_ultimo answered null: the stored state goes, advanced.
    expect(mensajes(enviados)).toEqual([
      { tipo: 'ajustes', plegado: false },
      { tipo: 'estado', estado: 'suena', ms: '1250' },
    ]);
  });

  it('gets each state advanced by the time it waited; the stored one is kept', async () => {
    const { delFrame, enviados, estado, reloj } = await abrir();
    delFrame({ tipo: 'hola' });
    await settle();
    enviados.length = 0;
    const recibido = { tipo: 'estado', estado: 'suena', ms: '1000', clave: '12' };
    estado(recibido);
    expect(mensajes(enviados)).toEqual([recibido]);
    expect(recibido.ms).toBe('1000');

    // A second hola sends the flag again and the same state, now 250 ms older.
    reloj.ms += 250.7;
    delFrame({ tipo: 'hola' });
    await settle();
    expect(mensajes(enviados).slice(1)).toEqual([
      { tipo: 'ajustes', plegado: false },
      { tipo: 'estado', estado: 'suena', ms: '1250', clave: '12' },
    ]);
    expect(recibido.ms).toBe('1000');
  });

  it('folding once it is ready sends the flag and stores it', async () => {
    const { delFrame, enviados } = await abrir();
    delFrame({ tipo: 'hola' });
    await settle();
    enviados.length = 0;
    boton('plegar').click();
    expect(document.body).toHaveClass('plegado');
    expect(boton('plegar')).toHaveTextContent('Desplegar');
    expect(localStorage.getItem(CLAVE_PLEGADO)).toBe('1');
    boton('plegar').click();
    expect(localStorage.getItem(CLAVE_PLEGADO)).toBe('0');
    expect(mensajes(enviados)).toEqual([
      { tipo: 'ajustes', plegado: true },
      { tipo: 'ajustes', plegado: false },
    ]);
  });

  it('folds even when the flag cannot be stored', async () => {
    await abrir();
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    boton('plegar').click();
    expect(document.body).toHaveClass('plegado');
  });
});

describe('messages from the frame', () => {
  it.each([
    [{ tipo: 'orden', texto: 'volumen|50' }, [['tocadiscos_orden', { texto: 'volumen|50' }]]],
    [{ tipo: 'orden', texto: '' }, [['tocadiscos_orden', { texto: '' }]]],
    [{ tipo: 'orden', texto: 5 }, []],
    [{ tipo: 'orden' }, []],
    [{ tipo: 'tamano', w: 300, h: 200 }, [['tocadiscos_tamano', { w: 300, h: 200 }]]],
    [{ tipo: 'tamano', w: 0, h: 200 }, []],
    [{ tipo: 'tamano', w: 300, h: '' }, []],
    [{ tipo: 'tamano', w: 300 }, []],
    [{ tipo: 'tamano', w: 300, h: null }, []],
    [{ tipo: 'ORDEN', texto: 'info|x' }, []],
    ['hola', []],
    [null, []],
  ])('%o calls %o', async (data, esperado) => {
    const { delFrame, ordenes } = await abrir();
    delFrame(data);
    await settle();
    expect(ordenes()).toEqual(esperado);
  });

  it('count only from the frame itself and from the exact player origin', async () => {
    const { delFrame, ordenes, marco } = await abrir();
    const orden = { tipo: 'orden', texto: 'info|hola' };
    const otra = document.createElement('iframe');
    document.body.append(otra);
    delFrame(orden, { source: otra.contentWindow });
    delFrame(orden, { source: window });
    delFrame(orden, { source: null });
    for (const origin of [
      'https://otro.example',
      `${ORIGEN}/`,
      'http://musica.quorvin.example',
      'https://musica.quorvin.example:443x',
      'https://MUSICA.quorvin.example',
      'null',
      '',
    ]) {
      delFrame(orden, { origin });
    }
    delFrame({ tipo: 'hola' }, { origin: 'https://otro.example' });
    await settle();
    expect(ordenes()).toEqual([]);

    // While the frame has no window (out of the document), nothing matches,
    // not even a message whose source is null.
    Object.defineProperty(marco, 'contentWindow', { value: null });
    delFrame(orden, { source: null });
    await settle();
    expect(ordenes()).toEqual([]);
  });
});

describe('the close button', () => {
  it('does nothing without a state or without a clave', async () => {
    const { estado, ordenes } = await abrir();
    boton('cerrar').click();
    estado({ tipo: 'estado', estado: 'suena' });
    boton('cerrar').click();
    estado({ tipo: 'estado', estado: 'suena', clave: '' });
    boton('cerrar').click();
    await settle();
    expect(ordenes()).toEqual([]);
  });

  it('asks the game to mute that jukebox and closes, without waiting for the order', async () => {
    let responder;
    const orden = new Promise((resolve) => {
      responder = resolve;
    });
    const { estado, ordenes, calls } = await abrir({
      responder: (call) => (call.command === 'tocadiscos_orden' ? orden : answer(200, null)),
    });
    estado({ tipo: 'estado', estado: 'suena', clave: '12' });
    boton('cerrar').click();
    await settle();
    expect(ordenes()).toEqual([
      ['tocadiscos_orden', { texto: 'silenciar|12' }],
      ['tocadiscos_cerrar', { clave: '12' }],
    ]);
    responder(answer(400, 'sin carpeta'));
    await settle();
    expect(calls).toHaveLength(3); // listen and the two; no retry, no error shown
  });
});

describe('adelantarMs', () => {
  it.each([
    ['1000', 250, '1250'],
    ['0009', 3, '12'],
    ['999999999999999', 1, '1000000000000000'],
    ['5', 0.9, '5'],
    ['5', -3, '5'],
    ['abc', 10, 'abc'],
    ['-1', 10, '-1'],
  ])('%o + %o ms = %o', (ms, transcurrido, esperado) => {
    expect(adelantarMs(ms, transcurrido)).toBe(esperado);
  });
});
