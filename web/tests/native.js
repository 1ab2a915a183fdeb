// Test doubles of the native side: a fetch that answers like the launcher's
// IPC handler, and the internals object it injects into its pages.
import { vi } from 'vitest';

export const IPC = 'ipc://localhost/';

export function answer(status, value) {
  return new Response(value === undefined ? '' : JSON.stringify(value), {
    status,
    headers: { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': 'quorvin://localhost' },
  });
}

// Installs a fake fetch; `respond(call)` gives the Response (or throws, as
// fetch does for a refused call). Returns the list of calls seen.
export function fakeFetch(respond = () => answer(200, null)) {
  const calls = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url, init) => {
      const call = {
        url,
        init,
        command: decodeURIComponent(url.slice(IPC.length)),
        args: JSON.parse(init.body),
      };
      calls.push(call);
      return respond(call);
    }),
  );
  return calls;
}

// The internals object as the launcher defines it at document start.
export function fakeInternals(label = 'main') {
  const internals = {
    label,
    webview: label,
    listeners: new Map(),
    channels: new Map(),
    deliver(event, payload) {
      for (const [id, callback] of internals.listeners.get(event) ?? []) callback({ event, id, payload });
    },
    channel(id, message) {
      internals.channels.get(id)?.(message);
    },
  };
  vi.stubGlobal('__QUORVIN_INTERNALS__', internals);
  return internals;
}

// Lets pending promise callbacks run.
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

// A promise the test settles by hand.
export function diferido() {
  let resolve;
  let reject;
  const promise = new Promise((s, f) => {
    resolve = s;
    reject = f;
  });
  return { promise, resolve, reject };
}
