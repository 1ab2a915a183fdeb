import { describe, expect, it, vi } from 'vitest';
import { Channel, invoke, isLauncher, listen } from '../src/framework/core.js';
import { IPC, answer, fakeFetch, fakeInternals } from './native.js';

describe('invoke', () => {
  it.each([
    ['estado', undefined, {}],
    ['comprobar', { reparar: true }, { reparar: true }],
    ['plugin:window|minimize', { label: 'main' }, { label: 'main' }],
    ['plugin:event|emit', null, {}],
    ['a/b?c#d ñ', { texto: 'silenciar|12' }, { texto: 'silenciar|12' }],
  ])('sends %s as one text POST with its arguments as JSON', async (command, args, sent) => {
    const calls = fakeFetch();
    await invoke(command, args);
    expect(calls).toHaveLength(1);
    const [{ url, init }] = calls;
    expect(url).toBe(IPC + encodeURIComponent(command));
    expect(init.method).toBe('POST');
    expect(init.headers).toEqual({ 'Content-Type': 'text/plain;charset=UTF-8' });
    expect(JSON.parse(init.body)).toEqual(sent);
  });

  it.each([null, 0, false, '', 'listo', { carpeta: '/juego', version_instalada: null }, [1, 2]])(
    'resolves with the success value %j',
    async (value) => {
      fakeFetch(() => answer(200, value));
      await expect(invoke('estado')).resolves.toEqual(value);
    },
  );

  it.each(['Command plugin:window|close not allowed by ACL', { kind: 'io', message: 'sin disco' }, null])(
    'rejects with the error value %j itself, not an Error around it',
    async (value) => {
      fakeFetch(() => answer(400, value));
      const error = await invoke('jugar').then(
        () => expect.unreachable('the call succeeded'),
        (e) => e,
      );
      expect(error).toEqual(value);
      expect(error instanceof Error).toBe(false);
    },
  );

  it.each([
    ['fetch throws (no CORS header on the answer)', () => Promise.reject(new TypeError('Load failed')), /refused/],
    ['a readable 403', () => answer(403, undefined), /refused/],
    ['another status', () => answer(500, 'boom'), /status 500/],
    ['a body that is not JSON', () => new Response('listo', { status: 200 }), /not JSON/],
    ['an empty body', () => new Response('', { status: 200 }), /not JSON/],
  ])('rejects with an Error naming the command when %s', async (_, respond, message) => {
    fakeFetch(respond);
    const error = await invoke('estado').catch((e) => e);
    expect(error).toBeInstanceOf(Error);
    expect(error.message).toMatch(message);
    expect(error.message).toContain('estado');
  });

  it('hands an answer back as an argument in the very text it came in, whole numbers past 2^53 included', async () => {
    const plan =
      '{"manifest":{"client_version":"1","files":[{"size":18446744073709551615},{"size":9007199254740993}]},' +
      '"to_download":[{"size":18446744073709551615}],"up_to_date":1,"total_bytes":18446744073709551615}';
    const calls = fakeFetch(({ command }) => (command === 'comprobar' ? new Response(plan, { status: 200 }) : answer(200, null)));
    const answered = await invoke('comprobar', { reparar: false });
    expect(answered.to_download).toHaveLength(1);
    expect(Object.keys(answered)).toEqual(['manifest', 'to_download', 'up_to_date', 'total_bytes']);
    await invoke('aplicar', { plan: answered, otro: [1, 'dos'], nada: undefined });
    expect(calls[1].init.body).toBe(`{"plan":${plan},"otro":[1,"dos"]}`);
  });

  it('rejects, sending nothing, when the arguments cannot be written as JSON', async () => {
    const calls = fakeFetch();
    const cyclic = {};
    cyclic.self = cyclic;
    await expect(invoke('aplicar', cyclic)).rejects.toThrow(TypeError);
    expect(calls).toHaveLength(0);
  });
});

describe('isLauncher', () => {
  it('is true only when the launcher injected its internals', () => {
    expect(isLauncher()).toBe(false);
    vi.stubGlobal('__QUORVIN_INTERNALS__', null);
    expect(isLauncher()).toBe(false);
    fakeInternals();
    expect(isLauncher()).toBe(true);
  });
});

describe('listen', () => {
  it('registers under the id native answered, gets deliveries, and unlistens once', async () => {
    const internals = fakeInternals();
    const calls = fakeFetch(({ command }) => answer(200, command === 'plugin:event|listen' ? 7 : null));
    const seen = [];
    const unlisten = await listen('progreso', (e) => seen.push(e));

    expect(calls.map((c) => [c.command, c.args])).toEqual([['plugin:event|listen', { event: 'progreso' }]]);
    expect([...internals.listeners.get('progreso').keys()]).toEqual([7]);

    internals.deliver('progreso', { files_done: 3 });
    internals.deliver('tocadiscos-estado', { k: 'otro' });
    expect(seen).toEqual([{ event: 'progreso', id: 7, payload: { files_done: 3 } }]);

    await unlisten();
    expect(calls.at(-1)).toMatchObject({ command: 'plugin:event|unlisten', args: { event: 'progreso', eventId: 7 } });
    expect(internals.listeners.has('progreso')).toBe(false);
    internals.deliver('progreso', { files_done: 4 });
    expect(seen).toHaveLength(1);

    await unlisten();
    expect(calls).toHaveLength(2);
  });

  it('keeps the other listeners of an event when one stops', async () => {
    const internals = fakeInternals();
    let next = 1;
    fakeFetch(({ command }) => answer(200, command === 'plugin:event|listen' ? next++ : null));
    const a = vi.fn();
    const b = vi.fn();
    const stopA = await listen('progreso', a);
    await listen('progreso', b);
    await stopA();
    internals.deliver('progreso', 1);
    expect(a).not.toHaveBeenCalled();
    expect(b).toHaveBeenCalledWith({ event: 'progreso', id: 2, payload: 1 });
  });

  it('stops delivering even when native refuses the unlisten', async () => {
    const internals = fakeInternals();
    fakeFetch(({ command }) => (command === 'plugin:event|listen' ? answer(200, 1) : answer(400, 'no')));
    const handler = vi.fn();
    const unlisten = await listen('progreso', handler);
    await expect(unlisten()).rejects.toBe('no');
    internals.deliver('progreso', 1);
    expect(handler).not.toHaveBeenCalled();
  });

  it('registers nothing when the listen call is refused', async () => {
    const internals = fakeInternals();
    fakeFetch(() => answer(400, 'Command plugin:event|listen not allowed by ACL'));
    await expect(listen('progreso', () => {})).rejects.toBe('Command plugin:event|listen not allowed by ACL');
    expect(internals.listeners.size).toBe(0);
  });

  it('fails without calling native outside the launcher or without a handler', async () => {
    const calls = fakeFetch();
    await expect(listen('progreso', () => {})).rejects.toThrow(/not running in the launcher/);
    fakeInternals();
    await expect(listen('progreso')).rejects.toThrow(TypeError);
    expect(calls).toHaveLength(0);
  });
});

describe('Channel', () => {
  it('takes a fresh id, serialises as its marker and receives what native sends', async () => {
    const internals = fakeInternals();
    internals.channels.set(1, () => {}).set(2, () => {});
    const got = [];
    const a = new Channel((m) => got.push(['a', m]));
    const b = new Channel();
    b.onmessage = (m) => got.push(['b', m]);

    expect(internals.channels.size).toBe(4);
    expect(a.id).not.toBe(b.id);
    expect([1, 2]).not.toContain(a.id);
    expect([1, 2]).not.toContain(b.id);

    const calls = fakeFetch();
    await invoke('aplicar', { plan: {}, canal: a });
    expect(calls[0].args.canal).toBe(`__CHANNEL__:${a.id}`);

    internals.channel(b.id, { n: 1 });
    internals.channel(a.id, 'hola');
    expect(got).toEqual([
      ['b', { n: 1 }],
      ['a', 'hola'],
    ]);
  });

  it('cannot be made outside the launcher', () => {
    expect(() => new Channel(() => {})).toThrow(/not running in the launcher/);
  });
});
