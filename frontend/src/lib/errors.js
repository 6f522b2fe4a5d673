// Turns a rejected bound call into the page's error record, and picks its text and help article.

export const NETWORK_CODES = ['N1', 'N2', 'N3', 'N4', 'T1', 'S2', 'V2', 'A1'];
const SHELL_KINDS = new Set(['RuntimeError', 'TypeError', 'ReferenceError']);

function parseFromBrace(text) {
  if (typeof text !== 'string') return null;
  const at = text.indexOf('{');
  if (at < 0) return null;
  try {
    const v = JSON.parse(text.slice(at));
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

function asObject(v) {
  if (v && typeof v === 'object' && !(v instanceof Error)) return v;
  return parseFromBrace(typeof v === 'string' ? v : v instanceof Error ? v.message : null);
}

// A record counts only with a text kind; the shell's own wrapping is looked through.
function findRecord(value, depth) {
  const obj = asObject(value);
  if (!obj || typeof obj.kind !== 'string') return null;
  if (!SHELL_KINDS.has(obj.kind)) return obj;
  if (depth >= 3) return null;
  return findRecord(obj.cause, depth + 1) || findRecord(obj.message, depth + 1);
}

function rawText(reason) {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'string') return reason;
  if (reason && typeof reason === 'object' && typeof reason.message === 'string') return reason.message;
  try {
    return reason === undefined ? '' : JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

export function decodeRejection(reason) {
  const message = reason instanceof Error ? reason.message : reason;
  let rec = findRecord(message, 0);
  if (!rec && reason instanceof Error && reason.cause !== undefined) rec = findRecord(reason.cause, 0);
  if (!rec && reason && typeof reason === 'object' && !(reason instanceof Error)) rec = findRecord(reason, 0);
  return rec ? errorRecord(rec, rawText(reason)) : errorRecord({ kind: 'unknown' }, rawText(reason));
}

const str = (v) => (typeof v === 'string' ? v : '');
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const flag = (v) => v === true;

export function errorRecord(src, raw = '') {
  const kind = str(src.kind) || 'unknown';
  const networkCode = NETWORK_CODES.includes(src.networkCode) ? src.networkCode : null;
  return {
    isErrorRecord: true,
    kind,
    message: str(src.message) || raw || kind || 'error',
    status: num(src.status),
    code: str(src.code),
    error: str(src.error),
    retryAfter: num(src.retryAfter),
    deviceLimit: num(src.deviceLimit),
    activeCount: num(src.activeCount),
    reason: str(src.reason),
    upgradePrompt: flag(src.upgradePrompt),
    nodeId: str(src.nodeId),
    triedNodes: num(src.triedNodes),
    retryable: flag(src.retryable),
    detail: str(src.detail),
    otherVpn: flag(src.otherVpn),
    networkCode,
    authRequired: flag(src.authRequired),
  };
}

export function toErrorRecord(e) {
  return e && e.isErrorRecord ? e : decodeRejection(e);
}

// The text key (and its values) for a record; the first rule that applies.
export function errorTextKey(rec) {
  if (rec.code === 'LOCAL_SERVICE_UNAVAILABLE') return { key: 'serviceRepair.title' };
  if (rec.code === 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE') {
    return { key: rec.reason === 'checkout_open' ? 'guestCheckout.checkoutOpen' : 'guestCheckout.purchaseExists' };
  }
  if (rec.networkCode) return { network: rec.networkCode };
  switch (rec.kind) {
    case 'rate_limited':
      return rec.retryAfter > 0 ? { key: 'toast.rateLimited', vars: { seconds: rec.retryAfter } } : { key: 'error.rateLimited' };
    case 'network':
    case 'service_unavailable':
      return { key: 'toast.networkError' };
    case 'login_required':
    case 'session_invalid':
      return { key: 'toast.loginRequired' };
    case 'traffic_exceeded':
      return { key: 'toast.trafficExhausted' };
    case 'device_limit_exceeded':
      return { key: 'toast.deviceLimit' };
    case 'maintenance':
      return { key: 'toast.maintenance' };
    case 'not_implemented':
      return { key: 'subscription.checkoutUnavailable' };
    default:
      return { key: 'error.generic' };
  }
}

export function errorText(rec, t) {
  const k = errorTextKey(rec);
  if (k.network) return `${t(`network.${k.network}.title`)} ${t(`network.${k.network}.body`)}`;
  return t(k.key, k.vars);
}

// context: '' | 'login_code' | 'connect'
export function helpArticle(rec, context = '') {
  if (rec.code === 'LOCAL_SERVICE_UNAVAILABLE') return 59;
  if (rec.networkCode) return networkNoticeArticle(rec.networkCode);
  switch (rec.kind) {
    case 'otp_invalid': return 28;
    case 'session_invalid':
    case 'login_required':
    case 'session_repair_failed': return 31;
    case 'device_limit_exceeded': return 37;
    case 'node_offline':
    case 'node_not_found': return 47;
    case 'upgrade_required': return 49;
    case 'probe_failed': return 44;
    case 'traffic_exceeded': return 61;
    case 'forced_update': return 109;
    case 'maintenance': return 110;
    case 'rate_limited': return context === 'login_code' ? 27 : null;
    case 'network':
    case 'server_error':
    case 'service_unavailable':
    case 'internal': return context === 'connect' ? 43 : null;
    default: return null;
  }
}

export function networkNoticeArticle(code) {
  if (code === 'V2') return 44;
  if (code === 'A1') return 59;
  if (code === 'S2' || code === 'T1') return null;
  return 43;
}

export const HELP_CENTRE_BASE = 'https://help.koravi.app/';
export const TERMS_URL = 'https://koravi.app/terms';
export const PRIVACY_URL = 'https://koravi.app/privacy';

export function helpURL(article) {
  return article ? `${HELP_CENTRE_BASE}a/${article}/` : null;
}
