// Small line icons, stroked in the current text colour.

export function Flecha() {
  return (
    <svg className="icono-flecha" width="12" height="12" viewBox="0 0 12 12" aria-hidden="true">
      <path d="M3.5 8.5 8.5 3.5M4.5 3.5h4v4" fill="none" stroke="currentColor" strokeWidth="1.3" />
    </svg>
  );
}

export function Linea() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <path d="M0 5.5h10" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

export function Equis() {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" aria-hidden="true">
      <path d="M0.5 0.5l9 9M9.5 0.5l-9 9" fill="none" stroke="currentColor" strokeWidth="1.2" />
    </svg>
  );
}

// A 16px icon of one stroked outline.
function Trazo16({ d }) {
  return (
    <svg width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      <path d={d} fill="none" stroke="currentColor" strokeWidth="1.3" strokeLinejoin="round" />
    </svg>
  );
}

export const Llave = () => (
  <Trazo16 d="M10.6 1.8a3.6 3.6 0 0 0-3.3 4.9L2 12a1.4 1.4 0 0 0 2 2l5.3-5.3a3.6 3.6 0 0 0 4.9-3.3l-2.1 2.1-2.1-.5-.5-2.1z" />
);

export const Carpeta = () => <Trazo16 d="M1.8 3.5h4.3l1.5 1.7h6.6v7.8H1.8z" />;
