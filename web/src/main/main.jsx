// The main page's entry: mounts the root component into the document.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { isLauncher } from '../framework/core.js';
import { App } from './App.jsx';
import { seguirVisibilidad } from './visibilidad.js';
import './main.css';

// Drag regions work from the first press: the window binding installs their
// handler when it loads, so load it right away inside the launcher. If it
// cannot load, the window just cannot be dragged; the page still works.
if (isLauncher()) {
  import('../framework/window.js').catch(() => {});
}

// Nothing of the scene is drawn while the window cannot be seen.
seguirVisibilidad();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
