// The notice of the launcher's own update, over the content. It draws the
// notice record it is given; its one state of its own is whether the
// failure notice has had its time on screen.
import { useEffect, useState } from 'react';

// How long the failure notice stays before it goes for good.
export const ERROR_VISIBLE_MS = 7000;

export function Aviso({ aviso }) {
  const [oculto, setOculto] = useState(false);
  const esError = aviso.k === 'error';

  // The timer runs from the moment the tag becomes "error"; a change of
  // tag before it fires cancels it. Once fired, nothing shows it again.
  useEffect(() => {
    if (!esError) return undefined;
    const id = setTimeout(() => setOculto(true), ERROR_VISIBLE_MS);
    return () => clearTimeout(id);
  }, [esError]);

  let contenido;
  switch (aviso.k) {
    case 'bajando':
      contenido = (
        <>
          <span className="aviso-texto">
            Actualizando el launcher a <span className="cifra">{aviso.version}</span>
          </span>
          <span className="aviso-pct cifra">{Math.round(aviso.p * 100)}%</span>
        </>
      );
      break;
    case 'reiniciando':
      contenido = <span className="aviso-texto">Reiniciando con el launcher {aviso.version}</span>;
      break;
    case 'error':
      if (oculto) return null;
      // The service's own text stays in the record; the player gets this one.
      contenido = <span className="aviso-texto">No se pudo actualizar el launcher; sigue funcionando la versión actual.</span>;
      break;
    default:
      return null;
  }

  return (
    <div className={esError ? 'aviso es-error' : 'aviso'} role="status">
      {contenido}
    </div>
  );
}
