// The launcher's own update, run once when the page starts, beside the
// client check (neither waits for the other). The self-update service does
// the work; this flow only turns what it reports into the notice record:
// "nada", "bajando" {version, p}, "reiniciando" {version}, "error" {msg}.
import { textoDeError } from './intercambio.js';

// `io` is the page's exchange; `avisar` replaces the notice record.
export async function revisarLauncher(io, avisar) {
  if (!io.enLauncher) {
    // Preview: the notice only shows when the query asks for it.
    if (io.avisoDeVista) avisar(io.avisoDeVista);
    return;
  }
  try {
    const { check, restart } = await io.cargarActualizador();
    const update = await check({});
    if (!update) return;
    const { version } = update;
    let total = 0;
    let recibidos = 0;
    avisar({ k: 'bajando', version, p: 0 });
    await update.downloadAndInstall((mensaje) => {
      switch (mensaje?.event) {
        case 'Started':
          total = mensaje.data?.contentLength ?? 0;
          break;
        case 'Progress':
          recibidos += mensaje.data?.chunkLength ?? 0;
          // Without an announced length there is no share to show; a
          // server that sends more than it announced shows a full bar.
          avisar({ k: 'bajando', version, p: total !== 0 ? Math.min(recibidos / total, 1) : 0 });
          break;
        case 'Finished':
          avisar({ k: 'reiniciando', version });
          break;
        default:
          break;
      }
    });
    // The service ends the launcher once its installer runs; coming back
    // here means the installation left it to us to start anew.
    await restart();
  } catch (error) {
    avisar({ k: 'error', msg: textoDeError(error) });
  }
}
