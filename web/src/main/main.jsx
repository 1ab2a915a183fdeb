// The main page's entry. The page itself comes later; for now the root
// component renders nothing, so the document, the stylesheet and the
// page-side interface can be built, embedded and served end to end.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { isLauncher } from '../framework/core.js';
import './main.css';

function App() {
  return null;
}

// Drag regions work from the first press: the window binding installs their
// handler when it loads, so load it right away inside the launcher. If it
// cannot load, the window just cannot be dragged; the page still works.
if (isLauncher()) {
  import('../framework/window.js').catch(() => {});
}

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
