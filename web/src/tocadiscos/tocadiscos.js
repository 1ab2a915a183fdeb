// The player window's page: it frames the game's player and relays between
// that frame and the launcher. The jukebox state the launcher sends goes to
// the frame (its `ms` advanced by the time it waited here); the frame's
// orders and size wishes go to the native commands. Everything it needs
// from outside comes in `entorno`, so the tests can run it in jsdom.

export const CLAVE_PLEGADO = 'tocadiscos.plegado';
export const RUTA_REPRODUCTOR = '/tocadiscos/reproductor.html?modo=launcher';
export const EVENTO_ESTADO = 'tocadiscos-estado';

const TEXTOS = {
  plegado: { texto: 'Desplegar', expandido: 'false', etiqueta: 'Desplegar el tocadiscos' },
  desplegado: { texto: 'Plegar', expandido: 'true', etiqueta: 'Plegar el tocadiscos' },
};

function leerPlegado(ventana) {
  try {
    return ventana.localStorage.getItem(CLAVE_PLEGADO) === '1';
  } catch {
    // Storage that cannot be read (switched off, or refused) means unfolded.
    return false;
  }
}

function guardarPlegado(ventana, plegado) {
  try {
    ventana.localStorage.setItem(CLAVE_PLEGADO, plegado ? '1' : '0');
  } catch {
    // Unsaved: the next opening starts unfolded, nothing else is lost.
  }
}

// `ms` advanced by `transcurrido` whole milliseconds, as decimal text. A
// value that is not all digits (the launcher sends none such) stays as is.
export function adelantarMs(ms, transcurrido) {
  if (!/^\d+$/.test(ms)) return ms;
  return (BigInt(ms) + BigInt(Math.max(0, Math.floor(transcurrido)))).toString();
}

const dado = (valor) => valor !== undefined && valor !== null && valor !== 0 && valor !== '';

// Starts the page. `entorno`: documento, ventana (for messages and local
// storage), origen (the player host), invoke and listen (the page-side
// interface), ahora (the page clock in milliseconds).
export function arrancar({ documento, ventana, origen, invoke, listen, ahora }) {
  const marco = documento.getElementById('marco');
  const plegar = documento.getElementById('plegar');
  const cerrar = documento.getElementById('cerrar');

  let listo = false;
  let ultimo = null;
  let llegada = 0;
  let plegado = false;

  // A command whose answer the page does not need; its failure is dropped
  // (the page shows no errors).
  const llamar = (comando, args) => {
    try {
      return Promise.resolve(invoke(comando, args)).catch(() => null);
    } catch {
      return Promise.resolve(null);
    }
  };

  const enviar = (mensaje) => {
    const destino = marco.contentWindow;
    if (destino) destino.postMessage(mensaje, origen);
  };

  function aplicarPlegado() {
    const t = plegado ? TEXTOS.plegado : TEXTOS.desplegado;
    documento.body.classList.toggle('plegado', plegado);
    plegar.textContent = t.texto;
    plegar.setAttribute('aria-expanded', t.expandido);
    plegar.setAttribute('aria-label', t.etiqueta);
    if (listo) enviar({ tipo: 'ajustes', plegado });
  }

  function reenviar() {
    if (!listo || ultimo === null || !marco.contentWindow) return;
    const copia = { ...ultimo };
    if (typeof copia.ms === 'string' && copia.ms !== '') copia.ms = adelantarMs(copia.ms, ahora() - llegada);
    enviar(copia);
  }

  function recibirEstado(estado) {
    ultimo = estado;
    llegada = ahora();
    reenviar();
  }

  function alMensaje(evento) {
    // Only the player in our own frame, served from the player host itself.
    const propio = marco.contentWindow;
    if (!propio || evento.source !== propio || evento.origin !== origen) return;
    const datos = evento.data;
    if (typeof datos !== 'object' || datos === null) return;
    switch (datos.tipo) {
      case 'hola':
        listo = true;
        aplicarPlegado();
        llamar('tocadiscos_ultimo').then((estado) => {
          if (estado !== null && estado !== undefined) {
            ultimo = estado;
            llegada = ahora();
          }
          reenviar();
        });
        break;
      case 'orden':
        if (typeof datos.texto === 'string') llamar('tocadiscos_orden', { texto: datos.texto });
        break;
      case 'tamano':
        if (dado(datos.w) && dado(datos.h)) llamar('tocadiscos_tamano', { w: datos.w, h: datos.h });
        break;
      default:
        break;
    }
  }

  marco.src = origen + RUTA_REPRODUCTOR;
  plegado = leerPlegado(ventana);
  try {
    Promise.resolve(listen(EVENTO_ESTADO, (evento) => recibirEstado(evento.payload))).catch(() => {});
  } catch {
    // Without the event the page still gets the state on the player's "hola".
  }
  ventana.addEventListener('message', alMensaje);
  aplicarPlegado();

  plegar.addEventListener('click', () => {
    plegado = !plegado;
    guardarPlegado(ventana, plegado);
    aplicarPlegado();
  });

  cerrar.addEventListener('click', () => {
    const clave = ultimo?.clave;
    if (typeof clave !== 'string' || clave === '') return;
    // Both at once: the order asks the game to mute this jukebox, the close
    // takes the window away and keeps it away while the game does so.
    llamar('tocadiscos_orden', { texto: `silenciar|${clave}` });
    llamar('tocadiscos_cerrar', { clave });
  });
}
