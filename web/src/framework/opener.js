// The URL-opener binding: opens an address in the system's default browser.
// The native side decides which addresses it opens; a refused one rejects.
import { invoke } from './core.js';

export async function openUrl(url) {
  return invoke('plugin:opener|open_url', { url: String(url) });
}
