// The player page's entry: starts the page with the launcher's interface.
// The window binding is imported for its drag-region handler, so the bar
// moves the window from the first press.
import { invoke, listen } from '../framework/core.js';
import '../framework/window.js';
import { PLAYER_ORIGIN } from './origen.js';
import { arrancar } from './tocadiscos.js';

arrancar({
  documento: document,
  ventana: window,
  origen: PLAYER_ORIGIN,
  invoke,
  listen,
  ahora: () => performance.now(),
});
