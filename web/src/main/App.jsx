// The main page's root: it holds the whole page state and runs the check
// run, the play action and the start-up calls; the regions only draw what
// they are given and report presses back.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Barra } from './Barra.jsx';
import { Escena } from './Escena.jsx';
import { memoriaVelocidad, velocidad } from './formato.js';
import { intercambio, textoDeError } from './intercambio.js';
import { Mundo, Novedades } from './Novedades.jsx';
import { Acciones, Progreso } from './Pie.jsx';
import { Aviso } from './Aviso.jsx';
import { revisarLauncher } from './revisarLauncher.js';

// After `jugar` answers: when the window is minimised, and when the button
// reads "Jugar" again.
export const MINIMIZAR_MS = 900;
export const VOLVER_MS = 2400;
// How long after a press on the play button a press there is still the
// second half of that double press. A retry that ends at once turns
// "Reintentar" into JUGAR under the pointer (and a play that fails at once
// turns JUGAR into "Reintentar"): the new action is held disabled for the
// rest of this moment, so that the tail of the double press cannot start it
// and the player sees the button is not ready yet.
export const PAUSA_MS = 500;

const ahora = () => performance.now();

export function App({ io = intercambio }) {
  const [estado, setEstado] = useState(null);
  const [portada, setPortada] = useState(null);
  const [fase, setFaseAhora] = useState({ k: 'comprobando', reparar: false });
  // Whether "Jugar sin actualizar" is under way (its `jugar` and the same
  // moment after it that JUGAR waits).
  const [jugandoIgual, setJugandoIgual] = useState(false);
  // Whether the play button was pressed less than PAUSA_MS ago, and whether
  // the action it shows now is held back for the rest of that moment.
  const recienPulsado = useRef(null);
  const [retenido, setRetenido] = useState(false);
  const setFase = useCallback((nueva) => {
    if (recienPulsado.current !== null && (nueva.k === 'listo' || nueva.k === 'error')) setRetenido(true);
    setFaseAhora(nueva);
  }, []);
  const [prog, setProg] = useState(null);
  const [vel, setVel] = useState(0);
  const [aviso, setAviso] = useState({ k: 'nada' });
  // Whether a check run is under way; never redraws the page.
  const corriendo = useRef(false);
  // The launcher's own update is asked for once per page, even when the
  // start-up effect runs twice.
  const launcherRevisado = useRef(false);
  const memoria = useRef(memoriaVelocidad());
  const temporizadores = useRef(new Set());

  const despues = useCallback((ms, accion) => {
    const id = setTimeout(() => {
      temporizadores.current.delete(id);
      accion();
    }, ms);
    temporizadores.current.add(id);
    return id;
  }, []);

  // Every press on the play button, whatever it shows, opens the moment in
  // which a second press counts as part of it.
  const pulsarJugar = (accion) => () => {
    if (recienPulsado.current !== null) {
      clearTimeout(recienPulsado.current);
      temporizadores.current.delete(recienPulsado.current);
    }
    recienPulsado.current = despues(PAUSA_MS, () => {
      recienPulsado.current = null;
      setRetenido(false);
    });
    accion();
  };

  const pedirEstado = useCallback(() => {
    io.llamar('estado').then(setEstado, () => {});
  }, [io]);

  const revisarCliente = useCallback(
    async (reparar) => {
      // A run asked for while one is under way is dropped, not queued.
      if (corriendo.current) return;
      corriendo.current = true;
      setProg(null);
      setFase({ k: 'comprobando', reparar });
      try {
        const plan = await io.llamar('comprobar', { reparar });
        if (plan.to_download.length > 0) {
          setFase({ k: 'descargando', reparar, plan });
          setProg(null);
          await io.llamar('aplicar', { plan });
        }
        setFase({ k: 'listo', version: plan.manifest.client_version });
        pedirEstado();
      } catch (error) {
        setFase({ k: 'error', msg: textoDeError(error) });
      } finally {
        corriendo.current = false;
      }
    },
    [io, pedirEstado, setFase],
  );

  const onJugar = async () => {
    if (fase.k !== 'listo' || retenido) return;
    const listo = fase;
    setFase({ k: 'abriendo' });
    try {
      await io.llamar('jugar');
      const ventana = io.enLauncher ? await io.cargarVentana() : null;
      if (ventana) {
        // A window that cannot be minimised just stays open.
        despues(MINIMIZAR_MS, () => ventana.minimize().catch(() => {}));
      }
      // A repair run started meanwhile keeps its own phase.
      despues(VOLVER_MS, () => setFaseAhora((actual) => (actual.k === 'abriendo' ? listo : actual)));
    } catch (error) {
      setFase({ k: 'error', msg: textoDeError(error) });
    }
  };

  const onJugarIgual = () => {
    if (jugandoIgual) return;
    setJugandoIgual(true);
    io.llamar('jugar').then(
      () => despues(VOLVER_MS, () => setJugandoIgual(false)),
      (error) => {
        setJugandoIgual(false);
        setFase({ k: 'error', msg: textoDeError(error) });
      },
    );
  };

  const onCarpeta = () => {
    io.llamar('abrir_carpeta').catch(() => {});
  };

  useEffect(() => {
    setVel(velocidad(prog, memoria.current, ahora()));
  }, [prog]);

  useEffect(() => {
    let vivo = true;
    let parar = null;
    io.escucharProgreso((payload) => setProg(payload)).then(
      (stop) => {
        if (vivo) parar = stop;
        else stop();
      },
      () => {},
    );
    pedirEstado();
    io.llamar('portada').then(setPortada, () => setPortada('error'));
    if (!launcherRevisado.current) {
      launcherRevisado.current = true;
      revisarLauncher(io, setAviso);
    }
    revisarCliente(false);
    const pendientes = temporizadores.current;
    return () => {
      vivo = false;
      parar?.();
      for (const id of pendientes) clearTimeout(id);
      pendientes.clear();
    };
  }, [io, pedirEstado, revisarCliente]);

  const instalada = estado?.version_instalada ?? null;

  return (
    <div className="marco">
      <Escena />
      <Barra launcher={estado?.launcher} abrirEnlace={io.abrirEnlace} cargarVentana={io.cargarVentana} />
      <main className="contenido">
        <header className="cabecera">
          <p className="antetitulo entra" style={{ '--lugar': 0 }}>
            Crónicas de la costa apagada
          </p>
          <h1 className="titulo entra" style={{ '--lugar': 1 }}>
            Quorvin
          </h1>
          <p className="lema entra" style={{ '--lugar': 2 }}>
            Los demás faros de la costa se apagaron. Este sigue encendido. Por ahora.
          </p>
        </header>
        <Novedades portada={portada} abrirEnlace={io.abrirEnlace} />
      </main>
      <Aviso aviso={aviso} />
      <footer className="pie entra" style={{ '--lugar': 4 }}>
        <Mundo portada={portada} />
        <Progreso
          fase={fase}
          prog={prog}
          vel={vel}
          instalada={instalada}
          jugandoIgual={jugandoIgual}
          onJugarIgual={onJugarIgual}
        />
        <Acciones
          fase={fase}
          prog={prog}
          carpeta={estado?.carpeta}
          onReparar={() => revisarCliente(true)}
          onCarpeta={onCarpeta}
          retenido={retenido}
          onJugar={pulsarJugar(onJugar)}
          onReintentar={pulsarJugar(() => revisarCliente(false))}
        />
      </footer>
    </div>
  );
}
