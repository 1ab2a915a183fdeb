// The window binding: what a page may do with its own window. Loading this
// module also makes drag regions work: a primary-button press directly on an
// element with the attribute data-quorvin-drag-region moves the window, and
// a double press there toggles maximise. A press on an unmarked child of a
// marked element is the child's own.
import { internals, invoke } from './core.js';

export const DRAG_REGION = 'data-quorvin-drag-region';

function label() {
  const value = internals();
  if (!value || typeof value.label !== 'string') {
    throw new Error('window: the page is not running in the launcher');
  }
  return value.label;
}

function windowCommand(name) {
  return async () => invoke(`plugin:window|${name}`, { label: label() });
}

export const minimize = windowCommand('minimize');
export const close = windowCommand('close');
export const startDragging = windowCommand('start_dragging');
export const toggleMaximize = windowCommand('internal_toggle_maximize');

// Controls keep their own presses even inside a drag region: a title bar's
// buttons and links must click, not move the window (unless they carry the
// mark themselves).
const CONTROLS = 'button, a[href], input, select, textarea, [contenteditable=""], [contenteditable="true"]';

export function onDragRegionPress(event) {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element) || !target.hasAttribute(DRAG_REGION)) return;
  const control = target.closest(CONTROLS);
  if (control && control !== target) return;
  event.preventDefault();
  const action = event.detail === 2 ? toggleMaximize : startDragging;
  // A window that cannot be moved or maximised just stays where it is.
  action().catch(() => {});
}

// Module code runs once per page, so the handler is installed once.
document.addEventListener('mousedown', onDragRegionPress);
