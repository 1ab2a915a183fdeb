// What the X server and the window manager say about our windows, through
// xdotool, xprop and xwininfo: the view from outside the launcher.
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const run = promisify(execFile);

async function tool(command, args, { allowFail = false } = {}) {
  try {
    const { stdout } = await run(command, args, { timeout: 10000, env: process.env });
    return stdout;
  } catch (e) {
    if (allowFail && e.code === 1) return '';
    throw new Error(`${command} ${args.join(' ')} failed: ${e.stderr || e.message}`);
  }
}

// Mapped toplevels of `pid` whose title is exactly `title` (decimal ids).
export async function visibleWindows(pid, title) {
  const out = await tool(
    'xdotool',
    ['search', '--all', '--onlyvisible', '--pid', String(pid), '--name', `^${title}$`],
    { allowFail: true },
  );
  return out.split('\n').filter(Boolean);
}

// Every toplevel of `pid` with that title, mapped or not.
export async function allWindows(pid, title) {
  const out = await tool('xdotool', ['search', '--all', '--pid', String(pid), '--name', `^${title}$`], {
    allowFail: true,
  });
  return out.split('\n').filter(Boolean);
}

export async function displaySize() {
  const [width, height] = (await tool('xdotool', ['getdisplaygeometry'])).trim().split(/\s+/).map(Number);
  return { width, height };
}

// Position on the root window and size of the window itself (its content:
// with a frame, the frame would be outside this).
export async function geometry(id) {
  const out = await tool('xwininfo', ['-id', id]);
  const num = (label) => {
    const m = out.match(new RegExp(`${label}:\\s+(-?\\d+)`));
    if (!m) throw new Error(`xwininfo gave no "${label}" for ${id}:\n${out}`);
    return Number(m[1]);
  };
  const state = out.match(/Map State:\s+(\S+)/)?.[1];
  return {
    x: num('Absolute upper-left X'),
    y: num('Absolute upper-left Y'),
    width: num('Width'),
    height: num('Height'),
    mapped: state === 'IsViewable',
  };
}

// A property of window `id`, or of the root window for 'root'.
export async function prop(id, name) {
  return (await tool('xprop', id === 'root' ? ['-root', name] : ['-id', id, name])).trim();
}

// The numbers of a CARDINAL property such as _NET_FRAME_EXTENTS.
export async function cardinals(id, name) {
  const text = await prop(id, name);
  const m = text.match(/=\s*(.*)$/);
  if (!m) throw new Error(`${name} is not set on ${id}: ${text}`);
  return m[1].split(',').map((s) => Number(s.trim()));
}

// The minimum size the window asks for in WM_NORMAL_HINTS, or null.
export async function minSize(id) {
  const text = await prop(id, 'WM_NORMAL_HINTS');
  const m = text.match(/program specified minimum size:\s*(\d+) by (\d+)/);
  return m ? { width: Number(m[1]), height: Number(m[2]) } : null;
}

// True when the window manager holds the window iconified.
export async function isIconic(id) {
  const state = await prop(id, 'WM_STATE');
  return /window state:\s*Iconic/.test(state);
}

export async function netWmState(id) {
  return prop(id, '_NET_WM_STATE');
}

export async function activeWindow() {
  return (await tool('xdotool', ['getactivewindow'], { allowFail: true })).trim();
}

// Asks for a new size the way any X client could; the window manager and
// the window's size hints decide what it gets.
export async function resize(id, width, height) {
  await tool('xdotool', ['windowsize', id, String(width), String(height)]);
}

// Types keys at whatever has the focus, through XTEST, so that the window
// manager's own key bindings see them (an event sent to one window would
// bypass them).
export async function pressKeys(keys) {
  await tool('xdotool', ['key', '--clearmodifiers', keys]);
}

// Moves and presses the pointer through XTEST, as a user's hand would
// (xdotool mousemove X Y, mousedown 1, mouseup 1).
export async function pointer(args) {
  await tool('xdotool', args);
}

export async function activate(id) {
  await tool('xdotool', ['windowactivate', '--sync', id]);
}

// The colour the screen shows at (x, y), as [r, g, b].
export async function pixel(x, y) {
  const program = process.env.QUORVIN_E2E_PIXEL;
  if (!program) throw new Error('QUORVIN_E2E_PIXEL is not set (tests/e2e/run sets it)');
  return (await tool(program, [`${x},${y}`])).trim().split(/\s+/).map(Number);
}

// Iconifies the window, as its minimise button would.
export async function minimize(id) {
  await tool('xdotool', ['windowminimize', '--sync', id]);
}
