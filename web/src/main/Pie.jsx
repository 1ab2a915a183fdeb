// The footer's action side: the progress display of the check run and the
// buttons (repair, folder, play).
import { textoEntero, textoTamano, textoTiempo } from './formato.js';
import { Carpeta, Llave } from './Iconos.jsx';

const ESPACIO_DURO = '\u00a0';
const proporcion = (d, t) => Math.min(Math.max(d / t, 0), 1);
const esPayload = (prog, fase) => prog !== null && typeof prog === 'object' && prog.phase === fase;

// The bytes of a download run so far: those of the last download payload.
function bajado(fase, prog) {
  const total = fase.plan.total_bytes;
  const hecho = esPayload(prog, 'descargando') ? prog.bytes_done : 0;
  return { hecho, total, f: total > 0 ? proporcion(hecho, total) : 0 };
}

const Cifra = ({ children }) => <span className="cifra">{children}</span>;
const Punto = () => <span className="punto" aria-hidden="true" />;

// What the display shows for one state of the page: title, fraction (null
// when none is shown), detail line, style and whether the bar sweeps.
export function vistaProgreso({ fase, prog, vel, instalada }) {
  switch (fase.k) {
    case 'comprobando': {
      const conTotal = prog && prog.files_total > 0;
      return {
        titulo: fase.reparar ? 'Reparando: comprobando cada archivo' : 'Comprobando el cliente',
        f: esPayload(prog, 'comprobando') && prog.files_total > 0 ? proporcion(prog.files_done, prog.files_total) : 0,
        detalle: conTotal ? (
          <>
            <Cifra>{textoEntero(prog.files_done)}</Cifra> de <Cifra>{textoEntero(prog.files_total)}</Cifra> archivos
          </>
        ) : (
          'Pidiendo el manifest al servidor'
        ),
        estilo: '',
        barrido: prog === null,
      };
    }
    case 'descargando': {
      const { hecho, total, f } = bajado(fase, prog);
      const falta = vel > 0 ? (total - hecho) / vel : 0;
      return {
        titulo: !instalada ? 'Instalando QUORVIN' : fase.reparar ? 'Reparando archivos' : 'Actualizando',
        f,
        detalle: (
          <>
            <span>
              <Cifra>{textoTamano(hecho)}</Cifra> de <Cifra>{textoTamano(total)}</Cifra>
            </span>
            {vel > 0 && (
              <>
                <Punto />
                <Cifra>{`${textoTamano(vel)}/s`}</Cifra>
              </>
            )}
            {vel > 0 && falta > 1 && (
              <>
                <Punto />
                <Cifra>{textoTiempo(falta)}</Cifra>
              </>
            )}
          </>
        ),
        estilo: '',
        barrido: false,
      };
    }
    case 'listo':
    case 'abriendo': {
      const version = fase.k === 'listo' ? fase.version : instalada;
      return {
        titulo: 'Listo para jugar',
        f: 1,
        // One line, whatever the version's length: the version gives way
        // with an ellipsis (its whole text in the tooltip), the words do not.
        detalle: (
          <span className="al-dia">
            <span className="al-dia-palabra">Cliente </span>
            <span className="cifra" title={version}>
              {version}
            </span>
            <span className="al-dia-palabra"> al día</span>
          </span>
        ),
        estilo: 'es-ok',
        barrido: false,
      };
    }
    default:
      return { titulo: 'No se pudo actualizar', f: null, detalle: null, estilo: 'es-error', barrido: false };
  }
}

export function Progreso({ fase, prog, vel, instalada, jugandoIgual = false, onJugarIgual }) {
  const vista = vistaProgreso({ fase, prog, vel, instalada });
  const enCurso = fase.k === 'comprobando' || fase.k === 'descargando';
  const archivo = enCurso && prog && prog.current_file ? prog.current_file : '';
  const f = vista.f ?? 0;
  return (
    <section className={`progreso ${vista.estilo}`.trim()} aria-live="polite">
      <div className="progreso-cab">
        <span className="progreso-titulo">{vista.titulo}</span>
        {enCurso && <span className="progreso-pct cifra">{`${Math.floor(f * 100)}%`}</span>}
      </div>
      <div
        className="pista"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={vista.f === null ? undefined : Math.round(f * 100)}
        aria-label={vista.titulo}
      >
        {vista.f !== null && (
          <span
            className={vista.barrido ? 'relleno barrido' : 'relleno'}
            style={vista.barrido ? undefined : { transform: `scaleX(${f})` }}
          />
        )}
      </div>
      <div className="progreso-detalle">
        {fase.k === 'error' ? (
          <>
            <span className="progreso-error" title={fase.msg}>
              {fase.msg}
            </span>
            {instalada && (
              <button type="button" className="enlace-boton" disabled={jugandoIgual} onClick={onJugarIgual}>
                Jugar sin actualizar
              </button>
            )}
          </>
        ) : (
          vista.detalle
        )}
      </div>
      <div className="progreso-archivo" title={archivo || undefined}>
        {archivo || ESPACIO_DURO}
      </div>
    </section>
  );
}

// Label, whether it can be pressed, style and fill of the play button.
export function vistaJugar(fase, prog) {
  switch (fase.k) {
    case 'error':
      return { texto: 'Reintentar', activo: true, estilo: 'es-secundario', relleno: null };
    case 'comprobando':
      return { texto: fase.reparar ? 'Reparando' : 'Comprobando', activo: false, estilo: '', relleno: null };
    case 'descargando':
      return {
        texto: fase.reparar ? 'Reparando' : 'Actualizando',
        activo: false,
        estilo: '',
        relleno: bajado(fase, prog).f,
      };
    case 'abriendo':
      return { texto: 'Abriendo', activo: false, estilo: '', relleno: null };
    default:
      return { texto: 'Jugar', activo: true, estilo: 'es-listo', relleno: null };
  }
}

// `retenido`: the shown action is held back for a moment (the second half of
// a double press that began on another action would land on it).
export function Acciones({ fase, prog, carpeta, retenido = false, onReparar, onCarpeta, onJugar, onReintentar }) {
  const boton = vistaJugar(fase, prog);
  const ocupado = fase.k === 'comprobando' || fase.k === 'descargando';
  const tituloCarpeta = carpeta ?? 'Carpeta del cliente';
  return (
    <div className="acciones">
      <div className="secundarias">
        <button
          type="button"
          className="secundaria"
          aria-label="Reparar"
          title="Reparar archivos: vuelve a comprobar todo el cliente y baja lo que esté dañado"
          disabled={ocupado}
          onClick={onReparar}
        >
          <Llave />
          <span className="secundaria-texto">Reparar</span>
        </button>
        <button type="button" className="secundaria" aria-label="Carpeta" title={tituloCarpeta} onClick={onCarpeta}>
          <Carpeta />
          <span className="secundaria-texto">Carpeta</span>
        </button>
      </div>
      <button
        type="button"
        className={`jugar ${boton.estilo}`.trim()}
        disabled={!boton.activo || retenido}
        aria-label={fase.k === 'listo' ? 'Jugar a QUORVIN' : undefined}
        onClick={fase.k === 'error' ? onReintentar : onJugar}
      >
        {boton.relleno !== null && <span className="jugar-relleno" style={{ transform: `scaleX(${boton.relleno})` }} />}
        {fase.k === 'listo' && <span className="jugar-brillo" aria-hidden="true" />}
        <span className="jugar-texto">{boton.texto}</span>
      </button>
    </div>
  );
}
