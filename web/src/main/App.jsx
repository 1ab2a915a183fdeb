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
// A play action needs a press of its own: one that comes this soon after the
// phase changed is the tail of a double press meant for the button that was
// there before (a retry that ends at once turns "Reintentar" into JUGAR
// under the pointer).
export const PAUSA_MS = 500;

const ahora = () => performance.now();

export function App({ io = intercambio }) {
  const [estado, setEstado] = useState(null);
  const [portada, setPortada] = useState(null);
  const [fase, setFaseAhora] = useState({ k: 'comprobando', reparar: false });
  // When the phase last changed, and whether a "Jugar sin actualizar" is
  // under way (its `jugar` and the same moment after it that JUGAR waits).
  const faseDesde = useRef(ahora());
  const [jugandoIgual, setJugandoIgual] = useState(false);
  const setFase = useCallback((nueva) => {
    faseDesde.current = ahora();
    setFaseAhora(nueva);
  }, []);
  const deliberada = () => ahora() - faseDesde.current >= PAUSA_MS;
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
  }, []);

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
    if (fase.k !== 'listo' || !deliberada()) return;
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
      despues(VOLVER_MS, () =>
        setFaseAhora((actual) => {
          if (actual.k !== 'abriendo') return actual;
          faseDesde.current = ahora();
          return listo;
        }),
      );
    } catch (error) {
      setFase({ k: 'error', msg: textoDeError(error) });
    }
  };

  const onJugarIgual = () => {
    if (jugandoIgual || !deliberada()) return;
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
          onJugar={onJugar}
          onReintentar={() => revisarCliente(false)}
        />
      </footer>
    </div>
  );
}
