// Replies of the fake backend for the end-to-end cases (the fake-backend program's script
// format, tools/fakebackend/script.h): a guest registration, a configuration and a grouped
// server list in two sections.

export const SERVERS = [
  { id: 'de-1', name: 'Frankfurt 1', country_code: 'DE', section: ['independent_nodes', 'Fast lines'], latency: 42 },
  { id: 'nl-1', name: 'Amsterdam 1', country_code: 'NL', section: ['independent_nodes', 'Fast lines'], latency: 57 },
  {
    id: 'jp-1', name: 'Tokyo 1', country_code: 'JP', section: ['dedicated_nodes', 'Private lines'], latency: 180,
    location: { city: 'Tokyo', city_localized: '东京' },
  },
];

// A free shared line, for the cases that need one beside the list above.
export const SHARED_SERVER = {
  id: 'sg-free', name: 'Singapore Free', country_code: 'SG', section: ['free_shared_nodes', 'Free lines'], latency: 90,
  category: 'free_shared',
};

// One server as the backend lists it.
export function server(s) {
  return {
    id: s.id,
    name: s.name,
    country_code: s.country_code,
    protocols: [{ protocol: 'vless', node_id: s.id, port: 443, status: 'online' }],
    quality: { latency_ms: s.latency },
    display: {
      schema_version: 1, category: s.category ?? 'independent_free', section_key: s.section[0], section_title: s.section[1],
      ...(s.location ? { location: { country_code: s.country_code, ...s.location } } : {}),
    },
  };
}

export const reply = (method, path, body, status = 200) => ({ method, path: `/api/v1/${path}`, status, body });

// config: the client configuration's members (a forced update, for example); servers: the list
// the backend serves; more: further replies (a path's replies answer its requests in turn).
export function backendScript({ config = {}, servers = SERVERS, more = [] } = {}) {
  return [
    reply('GET', 'ping', {}),
    reply('POST', 'client/register', { token: 'guest-e2e', user: { id: 'g-e2e', is_guest: true }, device: { id: 'dev-e2e' } }),
    reply('GET', 'client/config', { feature_flags: {}, ...config }),
    reply('GET', 'client/servers', { servers: servers.map(server) }),
    ...more,
  ];
}
