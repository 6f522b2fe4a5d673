import { shellOpenURL } from './bridge.js';

// The same rule the shell applies before it starts the browser: HTTPS, or the plain-HTTP
// connectivity-test page for a network sign-in, nothing else (no file: or custom schemes).
export const CONNECTIVITY_TEST_URL = 'http://www.msftconnecttest.com/connecttest.txt';

export function isConnectivityTestURL(url) {
  if (typeof url !== 'string' || /[?#@]/.test(url)) return false;
  let u;
  try {
    u = new URL(url);
  } catch {
    return false;
  }
  return u.protocol === 'http:' && u.hostname === 'www.msftconnecttest.com' && u.port === ''
    && u.pathname === '/connecttest.txt' && !u.username && !u.password && !u.search && !u.hash;
}

export function checkExternalURL(raw) {
  const url = typeof raw === 'string' ? raw.trim() : '';
  if (!url) return 'missing URL';
  if (isConnectivityTestURL(url)) return null;
  if (url.toLowerCase().startsWith('https://')) return null;
  return 'refusing to open a non-HTTPS URL';
}

export async function openExternal(raw) {
  const refused = checkExternalURL(raw);
  if (refused) throw new Error(refused);
  return shellOpenURL(raw.trim());
}
