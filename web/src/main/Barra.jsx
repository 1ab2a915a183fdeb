// The title bar that stands in for the missing window frame: the brand and
// the launcher's version, the site links and the window buttons. The bar and
// every part of the brand move the window; the links and buttons click.
import { Equis, Linea } from './Iconos.jsx';
import marca from './marca.js';
import { SITE_URL } from './sitio.js';

// The window binding's drag-region mark (it is loaded only inside the
// launcher, so the page names the attribute itself).
const ARRASTRE = { 'data-quorvin-drag-region': '' };

export const ENLACES = [
  ['Web', SITE_URL],
  ['Novedades', `${SITE_URL}/novedades`],
  ['Crear cuenta', `${SITE_URL}/account/create`],
];

export function Barra({ launcher, abrirEnlace, cargarVentana }) {
  const ventana = (accion) => () => {
    cargarVentana()
      .then((binding) => binding[accion]())
      // A window that cannot be minimised or closed just stays as it is.
      .catch(() => {});
  };
  return (
    <header className="barra" {...ARRASTRE}>
      <div className="barra-marca" {...ARRASTRE}>
        <img className="barra-icono" src={marca} width="16" height="16" alt="" draggable={false} {...ARRASTRE} />
        <span className="barra-nombre" {...ARRASTRE}>
          QuorvinLauncher
        </span>
        {launcher != null && (
          <span className="barra-version cifra" {...ARRASTRE}>
            v{launcher}
          </span>
        )}
      </div>
      <nav className="barra-enlaces">
        {ENLACES.map(([texto, url]) => (
          <button key={texto} type="button" className="enlace" onClick={() => abrirEnlace(url)}>
            {texto}
          </button>
        ))}
      </nav>
      <div className="barra-ventana">
        <button type="button" aria-label="Minimizar" title="Minimizar" onClick={ventana('minimize')}>
          <Linea />
        </button>
        <button type="button" className="cerrar" aria-label="Cerrar" title="Cerrar" onClick={ventana('close')}>
          <Equis />
        </button>
      </div>
    </header>
  );
}
