import { beforeEach, describe, expect, it } from 'vitest';
import { close, minimize, startDragging, toggleMaximize } from '../src/framework/window.js';
import { openUrl } from '../src/framework/opener.js';
import { exit, restart } from '../src/framework/process.js';
import { answer, fakeFetch, fakeInternals, settle } from './native.js';

const sent = (calls) => calls.map((c) => [c.command, c.args]);

describe('window binding', () => {
  it.each([
    [minimize, 'plugin:window|minimize'],
    [close, 'plugin:window|close'],
    [startDragging, 'plugin:window|start_dragging'],
    [toggleMaximize, 'plugin:window|internal_toggle_maximize'],
  ])('%o names the calling window', async (command, name) => {
    fakeInternals('tocadiscos');
    const calls = fakeFetch();
    await command();
    expect(sent(calls)).toEqual([[name, { label: 'tocadiscos' }]]);
  });

  it('refuses outside the launcher without calling native', async () => {
    const calls = fakeFetch();
    await expect(minimize()).rejects.toThrow(/not running in the launcher/);
    expect(calls).toHaveLength(0);
  });
});

describe('drag regions', () => {
  let calls;
  beforeEach(() => {
    fakeInternals();
    calls = fakeFetch();
    document.body.innerHTML = `
      <div id="barra" data-quorvin-drag-region>
        <b id="marca" data-quorvin-drag-region>QUORVIN</b>
        <span><i id="hondo">·</i></span>
        <span id="sin-marca">texto</span>
        <button id="cerrar"><span id="icono">x</span></button>
        <a id="enlace" href="https://quorvin.example">web</a>
        <button id="boton-marcado" data-quorvin-drag-region>asa</button>
      </div>
      <div id="fuera"><span id="texto">fuera</span></div>`;
  });

  const press = (id, init = {}) => {
    const event = new MouseEvent('mousedown', { bubbles: true, cancelable: true, button: 0, detail: 1, ...init });
    document.getElementById(id).dispatchEvent(event);
    return event;
  };

  it.each([
    ['the region itself', 'barra', {}, 'plugin:window|start_dragging'],
    ['a marked element inside it', 'marca', {}, 'plugin:window|start_dragging'],
    ['a control that carries the mark itself', 'boton-marcado', {}, 'plugin:window|start_dragging'],
    ['a double press', 'marca', { detail: 2 }, 'plugin:window|internal_toggle_maximize'],
  ])('a primary press on %s asks native', async (_, id, init, command) => {
    const event = press(id, init);
    await settle();
    expect(sent(calls)).toEqual([[command, { label: 'main' }]]);
    expect(event.defaultPrevented).toBe(true);
  });

  it.each([
    ['the secondary button', 'marca', { button: 2 }],
    ['the middle button', 'barra', { button: 1 }],
    ['outside any region', 'texto', {}],
    ['an unmarked child of the region', 'sin-marca', {}],
    ['an unmarked element deeper inside', 'hondo', {}],
    ['a button in the region', 'cerrar', {}],
    ['the inside of a button in the region', 'icono', {}],
    ['a link in the region', 'enlace', {}],
  ])('%s does not move the window', async (_, id, init) => {
    const event = press(id, init);
    await settle();
    expect(calls).toHaveLength(0);
    expect(event.defaultPrevented).toBe(false);
  });

  it('swallows a refused move', async () => {
    fakeFetch(() => answer(400, 'Command plugin:window|start_dragging not allowed by ACL'));
    const unhandled = [];
    const record = (e) => unhandled.push(e);
    process.on('unhandledRejection', record);
    press('marca');
    await settle();
    await settle();
    process.off('unhandledRejection', record);
    expect(unhandled).toEqual([]);
  });
});

describe('opener and process bindings', () => {
  it('send their commands with their arguments', async () => {
    fakeInternals();
    const calls = fakeFetch();
    await openUrl(new URL('https://quorvin.example/novedades/2'));
    await exit(3);
    await exit();
    await restart();
    expect(sent(calls)).toEqual([
      ['plugin:opener|open_url', { url: 'https://quorvin.example/novedades/2' }],
      ['plugin:process|exit', { code: 3 }],
      ['plugin:process|exit', { code: 0 }],
      ['plugin:process|restart', {}],
    ]);
  });

  it('reject what native refuses, and a status that is not an integer', async () => {
    const calls = fakeFetch(() => answer(400, 'not allowed'));
    await expect(openUrl('file:///etc/passwd')).rejects.toBe('not allowed');
    await expect(exit(1.5)).rejects.toThrow(TypeError);
    expect(calls).toHaveLength(1);
  });
});
