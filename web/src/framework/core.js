// The page-side script interface: calls to native commands, event listening
// and channels. Every page preloads this module and every binding imports it.
//
// A call is a POST to ipc://localhost/<command> with the arguments as a JSON
// text body. The body is sent as text/plain so the request stays a simple
// one: no preflight, and the native side sees exactly one request per call.
// Native answers 200 with the JSON success value or 400 with the JSON error
// value; anything it refuses (a foreign origin, not a POST) comes back
// without a CORS header, which makes fetch itself throw.

const IPC_BASE = 'ipc://localhost/';
const INTERNALS = '__QUORVIN_INTERNALS__';

// The object the launcher injects into the top frame of its own pages at
// document start; undefined anywhere else (an ordinary browser, a frame).
export function internals() {
  return globalThis[INTERNALS];
}

// Whether this page runs inside the launcher.
export function isLauncher() {
  const value = internals();
  return typeof value === 'object' && value !== null;
}

function requireInternals(what) {
  if (!isLauncher()) {
    throw new Error(`${what}: the page is not running in the launcher`);
  }
  return internals();
}

// The text that an object or array answer was parsed from, kept on it. A
// page's numbers are doubles, so a whole number beyond 2^53 (a file size,
// say) would be rounded if the value were written out again; an answer that
// the page hands back as an argument goes back as this very text instead.
// Answers are values: the page reads them and never changes them.
const SOURCE = Symbol('the answer as native wrote it');

// The call body: the arguments as JSON, each argument that is an earlier
// answer as the text that answer came in.
function bodyOf(args) {
  const value = args ?? {};
  const kept = (v) => (v !== null && typeof v === 'object' ? v[SOURCE] : undefined);
  if (typeof value !== 'object' || Array.isArray(value) || !Object.values(value).some((v) => kept(v) !== undefined)) {
    return JSON.stringify(value);
  }
  const members = [];
  for (const [key, v] of Object.entries(value)) {
    const text = kept(v) ?? JSON.stringify(v);
    if (text !== undefined) members.push(`${JSON.stringify(key)}:${text}`);
  }
  return `{${members.join(',')}}`;
}

// Calls a native command. Resolves with the JSON success value (null
// included); rejects with the parsed error value that the command answered,
// or with an Error when the call was refused or the answer is unreadable.
export async function invoke(command, args) {
  const body = bodyOf(args);
  let response;
  try {
    response = await fetch(IPC_BASE + encodeURIComponent(command), {
      method: 'POST',
      headers: { 'Content-Type': 'text/plain;charset=UTF-8' },
      body,
    });
  } catch (cause) {
    throw new Error(`the call ${command} was refused`, { cause });
  }
  if (response.status !== 200 && response.status !== 400) {
    if (response.status === 403) throw new Error(`the call ${command} was refused`);
    throw new Error(`the call ${command} failed with status ${response.status}`);
  }
  const text = await response.text();
  let value;
  try {
    value = JSON.parse(text);
  } catch (cause) {
    throw new Error(`the answer to ${command} is not JSON`, { cause });
  }
  if (response.status === 400) throw value;
  if (value !== null && typeof value === 'object') Object.defineProperty(value, SOURCE, { value: text });
  return value;
}

// Listens to a native event. Resolves with the function that stops the
// listening; each delivery calls `handler` with {event, id, payload}.
export async function listen(event, handler) {
  if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
  const { listeners } = requireInternals('listen');
  const id = await invoke('plugin:event|listen', { event });
  let handlers = listeners.get(event);
  if (!handlers) {
    handlers = new Map();
    listeners.set(event, handlers);
  }
  handlers.set(id, handler);

  let stopped = false;
  return async function unlisten() {
    if (stopped) return;
    stopped = true;
    // Drop the handler first: nothing is delivered to it once unlisten ran,
    // whatever the native side answers.
    const current = listeners.get(event);
    if (current) {
      current.delete(id);
      if (current.size === 0) listeners.delete(event);
    }
    await invoke('plugin:event|unlisten', { event, eventId: id });
  };
}

// A stream of messages from a native command to the page: pass the channel
// among a call's arguments and native sends to it for as long as it likes.
export class Channel {
  #id;

  constructor(onmessage) {
    const { channels } = requireInternals('Channel');
    let id = Channel.#next;
    while (channels.has(id)) id += 1;
    Channel.#next = id + 1;
    this.#id = id;
    this.onmessage = onmessage;
    channels.set(id, (message) => this.onmessage?.(message));
  }

  static #next = 1;

  get id() {
    return this.#id;
  }

  toJSON() {
    return `__CHANNEL__:${this.#id}`;
  }
}
