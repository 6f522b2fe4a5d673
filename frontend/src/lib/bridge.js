// The one seam between the page and the desktop shell. The shell's bridge fills the transport
// (call by numeric id with JSON arguments, events both ways, the checked URL opener); tests
// install a fake one.

let transport = null;
let resolved = false;

function shellTransport() {
  if (typeof window === 'undefined') return null;
  const b = window.__koraviBridge;
  return b && typeof b.call === 'function' ? b : null;
}

export function setTransport(t) {
  transport = t;
  resolved = true;
}

export function getTransport() {
  if (!resolved) {
    const t = shellTransport();
    if (t) {
      transport = t;
      resolved = true;
    }
  }
  return transport;
}

export class ShellUnavailableError extends Error {
  constructor() {
    super(JSON.stringify({ kind: 'internal', message: 'WebShell runtime is unavailable' }));
    this.name = 'ShellUnavailableError';
  }
}

// Arguments and results cross as JSON; a rejection carries the program's error text.
export function callById(id, args) {
  const t = getTransport();
  if (!t) return Promise.reject(new ShellUnavailableError());
  try {
    return Promise.resolve(t.call(id, JSON.parse(JSON.stringify(args ?? []))));
  } catch (err) {
    return Promise.reject(err);
  }
}

export function onEvent(name, handler) {
  const t = getTransport();
  if (!t || typeof t.on !== 'function') return () => {};
  const off = t.on(name, handler);
  return typeof off === 'function' ? off : () => {};
}

export function emitEvent(name, data) {
  const t = getTransport();
  if (t && typeof t.emit === 'function') t.emit(name, data);
}

// The shell checks the address again before it starts the browser.
export function shellOpenURL(url) {
  const t = getTransport();
  if (!t || typeof t.openURL !== 'function') return Promise.reject(new ShellUnavailableError());
  return Promise.resolve(t.openURL(url));
}
