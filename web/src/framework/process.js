// The process binding: end the launcher with a status, or start it anew.
import { invoke } from './core.js';

export async function exit(code = 0) {
  if (!Number.isInteger(code)) throw new TypeError('exit: the status must be an integer');
  return invoke('plugin:process|exit', { code });
}

export async function restart() {
  return invoke('plugin:process|restart', {});
}
