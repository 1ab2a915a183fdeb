// The real pointer, through XTEST (xdotool): presses, releases and moves
// that the X server, the window manager and the launcher all see, as a
// mouse or a touchpad would make them.
import { execFile } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';
import { promisify } from 'node:util';

const run = promisify(execFile);

// One xdotool invocation: its commands follow each other with no gap, the
// way a touchpad tap sends press and release.
export async function xdotool(...args) {
  try {
    await run('xdotool', args.map(String), { timeout: 10000, env: process.env });
  } catch (e) {
    throw new Error(`xdotool ${args.join(' ')} failed: ${e.stderr || e.message}`);
  }
}

// (Not --sync: it waits for a motion, and there is none when the pointer is
// there already.)
export async function moveTo(x, y) {
  await xdotool('mousemove', Math.round(x), Math.round(y));
  await sleep(50);
}
export const down = () => xdotool('mousedown', 1);
export const up = () => xdotool('mouseup', 1);
// Press and release with nothing in between.
export const tap = () => xdotool('mousedown', 1, 'mouseup', 1);

// Moves from (x, y) by (dx, dy) in `steps` small moves, as a hand would.
export async function glide(x, y, dx, dy, steps = 10) {
  for (let i = 1; i <= steps; i++) {
    await xdotool('mousemove', Math.round(x + (dx * i) / steps), Math.round(y + (dy * i) / steps));
  }
}
