// Replies of the fake backend for the end-to-end cases (the fake-backend program's script
// format, tools/fakebackend/script.h): a guest registration, a configuration and a grouped
// server list in two sections.

export const SERVERS = [
  { id: 'de-1', name: 'Frankfurt 1', country_code: 'DE', section: ['independent_nodes', 'Fast lines'], latency: 42 },
  { id: 'nl-1', name: 'Amsterdam 1', country_code: 'NL', section: ['independent_nodes', 'Fast lines'], latency: 57 },
  { id: 'jp-1', name: 'Tokyo 1', country_code: 'JP', section: ['dedicated_nodes', 'Private lines'], latency: 180 },
];

function server(s) {
  return {
    id: s.id,
    name: s.name,
    country_code: s.country_code,
    protocols: [{ protocol: 'vless', node_id: s.id, port: 443, status: 'online' }],
    quality: { latency_ms: s.latency },
    display: { schema_version: 1, category: 'independent_free', section_key: s.section[0], section_title: s.section[1] },
  };
}

const reply = (method, path, body, status = 200) => ({ method, path: `/api/v1/${path}`, status, body });

// config: the client configuration's members (a forced update, for example).
export function backendScript({ config = {} } = {}) {
  return [
    reply('GET', 'ping', {}),
    reply('POST', 'client/register', { token: 'guest-e2e', user: { id: 'g-e2e', is_guest: true }, device: { id: 'dev-e2e' } }),
    reply('GET', 'client/config', { feature_flags: {}, ...config }),
    reply('GET', 'client/servers', { servers: SERVERS.map(server) }),
  ];
}
