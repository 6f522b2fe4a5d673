// Routing choices as the panel shows and saves them.
export const ROUTING_MODES = ['global', 'rules', 'direct'];
const DOMAIN_PREFIXES = ['domain:', 'full:', 'regexp:', 'geosite:'];
const NETWORKS = new Set(['tcp', 'udp', 'tcp,udp']);
export const OUTBOUNDS = ['proxy', 'direct', 'block'];

export function routingModes(enabled) {
  return enabled ? ROUTING_MODES : ['global'];
}

// With routing off the tunnel runs everything through the proxy, whatever mode is stored.
export function shownRoutingMode(mode, enabled) {
  return routingModes(enabled).includes(mode) ? mode : 'global';
}

export function domainValue(value) {
  const v = String(value ?? '').trim();
  if (!v) return '';
  const lower = v.toLowerCase();
  return DOMAIN_PREFIXES.some((p) => lower.startsWith(p)) ? v : `domain:${v}`;
}

// A rule as the add form builds it: one value of the given type.
export function newRule({ type, value, outboundTag = 'proxy', network = '' }) {
  const v = String(value ?? '').trim();
  const rule = { type, outboundTag, network };
  if (type === 'domain') rule.domain = [domainValue(v)];
  else if (type === 'ip') rule.ip = [v];
  else if (type === 'port') rule.port = v;
  return rule;
}

const cleanList = (list) => (Array.isArray(list) ? list : []).map((x) => String(x ?? '').trim()).filter(Boolean);

export function normaliseRule(rule) {
  const out = { type: String(rule?.type ?? '').trim() };
  const domain = cleanList(rule?.domain);
  const ip = cleanList(rule?.ip);
  const port = String(rule?.port ?? '').trim();
  const network = String(rule?.network ?? '').trim().toLowerCase();
  if (domain.length) out.domain = domain;
  if (ip.length) out.ip = ip;
  if (port) out.port = port;
  if (NETWORKS.has(network)) out.network = network;
  if (!out.domain && !out.ip && !out.port && !out.network) return null;
  out.outboundTag = String(rule?.outboundTag ?? '').trim() || 'proxy';
  return out;
}

export function normaliseRules(rules) {
  return (Array.isArray(rules) ? rules : []).map(normaliseRule).filter(Boolean);
}
