// The news panel and the world status, both drawn from the one front-page
// record: null while it loads, "error" when it failed, else the record.
import { Flecha } from './Iconos.jsx';
import { SITE_URL } from './sitio.js';

// The list takes the height the panel has and clips what does not fit
// (main.css): a row that does not fit whole still shows its top, so the
// panel never ends in an empty band.
const MOSTRADAS = 3;

function Esqueleto() {
  return (
    <ul className="esqueleto" aria-hidden="true">
      {[0, 1, 2].map((i) => (
        <li key={i}>
          <span className="hueso hueso-fecha" />
          <span className="hueso hueso-titulo" />
          <span className="hueso hueso-linea" />
          <span className="hueso hueso-linea corta" />
        </li>
      ))}
    </ul>
  );
}

function Lista({ noticias, abrirEnlace }) {
  return (
    <ol className="lista">
      {noticias.slice(0, MOSTRADAS).map((n, i) => (
        <li key={i} className="noticia-fila" style={{ '--orden': i }}>
          <button type="button" className="noticia" onClick={() => abrirEnlace(n.url)}>
            <time className="noticia-fecha" dateTime={n.fecha}>
              {n.fecha_txt}
            </time>
            <span className="noticia-titulo">{n.titulo}</span>
            <span className="noticia-resumen">{n.resumen}</span>
          </button>
        </li>
      ))}
    </ol>
  );
}

function Cuerpo({ portada, abrirEnlace }) {
  if (portada === null) return <Esqueleto />;
  if (portada === 'error') {
    return (
      <p className="novedades-mensaje">
        No se pudieron cargar las novedades. El juego funciona igual; puedes leerlas en la web.
      </p>
    );
  }
  if (portada.noticias.length === 0) {
    return <p className="novedades-mensaje">Todavía no hay novedades publicadas.</p>;
  }
  return <Lista noticias={portada.noticias} abrirEnlace={abrirEnlace} />;
}

export function Novedades({ portada, abrirEnlace }) {
  return (
    <section className="novedades entra" style={{ '--lugar': 3 }} aria-labelledby="t-novedades">
      <div className="novedades-cab">
        <h2 id="t-novedades">Novedades</h2>
        <button type="button" className="todas" onClick={() => abrirEnlace(`${SITE_URL}/novedades`)}>
          {'Todas '}
          <Flecha />
        </button>
      </div>
      <Cuerpo portada={portada} abrirEnlace={abrirEnlace} />
    </section>
  );
}

// The two lines and the light of the world status.
export function estadoDelMundo(portada) {
  const registro = portada !== null && typeof portada === 'object' ? portada : null;
  let texto = 'Consultando el mundo';
  let luz = '';
  if (registro) {
    if (registro.en_linea === true) {
      texto = 'Mundo en línea';
      luz = 'arriba';
    } else if (registro.en_linea === false) {
      texto = 'Mundo cerrado';
      luz = 'abajo';
    } else {
      texto = 'Estado desconocido';
    }
  }
  const n = registro?.jugadores;
  const cuenta = typeof n === 'number' ? { n, palabra: n === 1 ? 'jugador' : 'jugadores' } : null;
  return { texto, luz, cuenta };
}

export function Mundo({ portada }) {
  const { texto, luz, cuenta } = estadoDelMundo(portada);
  return (
    <div className="mundo">
      <span className={luz ? `luz ${luz}` : 'luz'} aria-hidden="true" />
      <div>
        <div className="mundo-estado">{texto}</div>
        <div className="mundo-linea">
          {cuenta ? (
            <>
              <span className="cifra">{String(cuenta.n)}</span> {cuenta.palabra} ahora
            </>
          ) : (
            'Quorvin · México'
          )}
        </div>
      </div>
    </div>
  );
}
