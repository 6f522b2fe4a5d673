// The dedicated-node panel: the user's own servers, created, watched, renewed and removed.
import { toErrorRecord } from '../lib/errors.js';
import { allServers } from './defaults.js';

export const NODE_WATCH_MS = 5000;
export const BUSY_STATUSES = ['creating', 'checking', 'replacing', 'deleting'];
export const PROGRESS_STEPS = ['allocating', 'deploying', 'checking', 'done'];
const ENDING_SOON_MS = 3 * 86400000;

export function initialDedicated() {
  return {
    loaded: false,
    loadFailed: false,
    enabled: false,
    featureOff: false,
    promoUntil: '',
    nodes: [],
    regions: null,
    protocols: [],
    regionsFailed: false,
    creating: false,
    errorKey: '',
    ipLimit: [],
    forceIntro: false,
  };
}

export function uuidV4() {
  const c = globalThis.crypto;
  if (c?.randomUUID) return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

const TRANSIENT_KINDS = ['network', 'server_error', 'service_unavailable', 'rate_limited', 'cancelled', 'unknown'];
export function transientFailure(rec) {
  return TRANSIENT_KINDS.includes(rec.kind) || (rec.kind === 'internal' && !rec.code);
}

const ERRORS = {
  DEDICATED_NOT_ENTITLED: ['dedicated.error.notEntitled', 'intro'],
  DEDICATED_QUOTA_EXCEEDED: ['dedicated.error.quota', 'reload'],
  DEDICATED_REGION_UNAVAILABLE: ['dedicated.error.region', 'regions'],
  DEDICATED_PROMO_ENDED: ['dedicated.error.promoEnded', 'reload'],
  DEDICATED_BUSY: ['dedicated.error.busy', ''],
  DEDICATED_NOT_FOUND: ['dedicated.error.notFound', ''],
  DEDICATED_IP_CHANGE_LIMIT: ['dedicated.error.ipLimit', 'ipLimit'],
};
export function dedicatedFailure(rec) {
  if (rec.reason === 'dedicated_feature_off') return { key: '', effect: 'hide' };
  const [key, effect] = ERRORS[rec.code] ?? ['dedicated.error.generic', ''];
  return { key, effect };
}

export function panelView(d, premium, now) {
  if (!d.enabled || d.featureOff) return 'hidden';
  if (d.nodes.some((n) => n.status !== 'failed')) return 'node';
  if (!premium || d.forceIntro) return 'intro';
  const promo = Date.parse(d.promoUntil ?? '');
  return Number.isFinite(promo) && promo > now ? 'create' : 'promoEnded';
}

export function endingSoon(node, now) {
  if (node.status === 'expired_grace') return true;
  const at = Date.parse(node.expiresAt ?? '');
  return Number.isFinite(at) && at - now <= ENDING_SOON_MS;
}

export class Dedicated {
  constructor(store) {
    this.store = store;
    this.createKey = null;
    this.watchTimer = null;
    this.rebuildRegion = new Map();
    this.replacing = new Set();
    this.loading = null;
  }

  get d() {
    return this.store.state.dedicated;
  }
  patch(p) {
    this.store.set({ dedicated: { ...this.d, ...p } });
  }
  shown() {
    return !!this.store.state.appConfig.flags.dedicatedNodesEnabled;
  }
  premium() {
    return !!this.store.state.profile?.isPremium;
  }

  load() {
    if (!this.shown()) return Promise.resolve();
    if (this.loading) return this.loading;
    this.loading = this.store.api.GetDedicatedNodes()
      .then((r) => {
        this.patch({ loaded: true, loadFailed: false, enabled: !!r.enabled, promoUntil: r.promoUntil ?? '', nodes: r.nodes, featureOff: false });
        this.syncWatch();
      })
      .catch((e) => {
        // a failed read keeps what was shown and any message of the last action
        if (dedicatedFailure(toErrorRecord(e)).effect === 'hide') this.failed(toErrorRecord(e));
        else this.patch({ loadFailed: true });
      })
      .finally(() => { this.loading = null; });
    return this.loading;
  }

  async loadRegions() {
    try {
      const r = await this.store.api.GetDedicatedRegions();
      this.patch({ regions: r.regions, protocols: Array.isArray(r.protocols) ? r.protocols : [], regionsFailed: false });
    } catch (e) {
      this.patch({ regionsFailed: true });
      this.failed(toErrorRecord(e));
    }
  }

  failed(rec) {
    const f = dedicatedFailure(rec);
    if (f.effect === 'hide') {
      this.patch({ featureOff: true, errorKey: '' });
      this.stopWatch();
      return;
    }
    this.patch({ errorKey: f.key });
    if (f.effect === 'intro') this.patch({ forceIntro: true });
    else if (f.effect === 'reload') this.load();
    else if (f.effect === 'regions') this.loadRegions();
    else if (f.effect === 'ipLimit' && rec.nodeId) this.patch({ ipLimit: [...this.d.ipLimit, rec.nodeId] });
  }

  // One key per region and protocol, kept for a retry after a transient failure.
  keyFor(regionId, protocol) {
    const target = `${regionId}\u0000${protocol}`;
    if (this.createKey?.target !== target) this.createKey = { target, key: uuidV4() };
    return this.createKey.key;
  }

  async create(regionId, protocol = '') {
    if (this.d.creating || !regionId) return;
    if (!this.premium()) {
      this.patch({ forceIntro: true });
      return;
    }
    const proto = protocol === 'wireguard' ? 'wireguard' : '';
    const key = this.keyFor(regionId, proto);
    this.patch({ creating: true, errorKey: '' });
    try {
      const node = await this.store.api.CreateDedicatedNode(regionId, proto, key);
      this.createKey = null;
      if (node?.id) this.upsert(node);
      this.store.toastKey('dedicated.createdToast');
    } catch (e) {
      const rec = toErrorRecord(e);
      if (!transientFailure(rec)) this.createKey = null;
      this.failed(rec);
    } finally {
      this.patch({ creating: false });
    }
  }

  upsert(node) {
    const nodes = this.d.nodes.some((n) => n.id === node.id)
      ? this.d.nodes.map((n) => (n.id === node.id ? node : n))
      : [...this.d.nodes, node];
    this.patch({ nodes });
    this.syncWatch();
  }

  syncWatch() {
    const busy = this.d.nodes.some((n) => BUSY_STATUSES.includes(n.status));
    if (busy && !this.watchTimer) this.watchTimer = setInterval(() => { this.watch(); }, NODE_WATCH_MS);
    else if (!busy) this.stopWatch();
  }
  stopWatch() {
    clearInterval(this.watchTimer);
    this.watchTimer = null;
  }

  async watch() {
    for (const node of this.d.nodes.filter((n) => BUSY_STATUSES.includes(n.status))) {
      try {
        const next = await this.store.api.GetDedicatedNode(node.id);
        if (!next) continue;
        this.upsert(next);
        if (next.status === 'ready' && node.status !== 'ready') this.becameReady(node, next);
      } catch (e) {
        const rec = toErrorRecord(e);
        if (rec.code === 'DEDICATED_NOT_FOUND') await this.vanished(node);
      }
    }
    this.syncWatch();
  }

  becameReady(before, node) {
    const s = this.store;
    if (before.status === 'replacing' || this.replacing.has(node.id)) {
      this.replacing.delete(node.id);
      s.toastKey('dedicated.ipChangedToast');
      s.reloadServerList();
      const connectedTo = s.state.currentConnection?.nodeId || s.state.selectedServerId;
      if (s.state.connectionState === 'connected' && node.serverId && connectedTo === node.serverId) {
        s.connect({ serverId: node.serverId });
      }
      return;
    }
    s.toastKey('dedicated.readyToast');
    s.reloadServerList();
  }

  async vanished(node) {
    this.patch({ nodes: this.d.nodes.filter((n) => n.id !== node.id) });
    this.store.reloadServerList();
    const region = this.rebuildRegion.get(node.id);
    this.rebuildRegion.delete(node.id);
    if (region) await this.create(region.regionId, region.protocol);
    else this.store.toastKey('dedicated.deletedToast');
  }

  serverFor(node) {
    const list = this.store.state.serverList;
    const servers = allServers(list);
    if (node.serverId) {
      const byId = servers.find((s) => s.id === node.serverId);
      if (byId) return byId;
    }
    const section = (list?.sections ?? []).find((s) => s?.key === 'dedicated_nodes');
    return section?.servers?.length === 1 ? section.servers[0] : null;
  }

  canConnect(node) {
    return node.status === 'ready' && !node.trafficExhausted && !!this.serverFor(node);
  }
  canReplace(node) {
    return node.status === 'ready' && node.ipChangesRemaining > 0 && !this.d.ipLimit.includes(node.id);
  }
  canRemove(node) {
    return ['ready', 'expired_grace', 'failed'].includes(node.status);
  }

  async connect(node) {
    const server = this.serverFor(node);
    if (!server || !this.canConnect(node)) return;
    await this.store.chooseServer(server);
    if (this.store.state.selectedServerId === server.id) this.store.connect({ serverId: server.id });
  }

  async replaceIp(node) {
    if (!this.canReplace(node)) return;
    try {
      this.replacing.add(node.id);
      const next = await this.store.api.ReplaceDedicatedNodeIP(node.id);
      this.upsert(next?.id ? next : { ...node, status: 'replacing' });
    } catch (e) {
      this.replacing.delete(node.id);
      this.failed({ ...toErrorRecord(e), nodeId: node.id });
    }
  }

  async remove(node, { rebuild = false } = {}) {
    if (!this.canRemove(node)) return;
    if (rebuild) this.rebuildRegion.set(node.id, { regionId: node.regionId, protocol: node.protocol === 'wireguard' ? 'wireguard' : '' });
    try {
      const next = await this.store.api.DeleteDedicatedNode(node.id);
      if (next?.id && next.status !== 'deleted') this.upsert(next);
      else await this.vanished(node);
    } catch (e) {
      this.rebuildRegion.delete(node.id);
      const rec = toErrorRecord(e);
      if (rec.code === 'DEDICATED_NOT_FOUND') await this.vanished(node);
      else this.failed(rec);
    }
  }

  reset() {
    this.stopWatch();
    this.createKey = null;
    this.rebuildRegion.clear();
    this.replacing.clear();
    this.store.set({ dedicated: initialDedicated() });
  }

  stop() {
    this.stopWatch();
  }
}
