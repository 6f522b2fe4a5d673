// The page's application object: boot, held state, polls, connect and disconnect, notices.
// The program does the real work; every answer is checked, nothing is assumed to succeed.
import defaultApi from '../lib/api.js';
import { onEvent, emitEvent } from '../lib/bridge.js';
import { toErrorRecord, errorText, helpArticle, networkNoticeArticle } from '../lib/errors.js';
import { makeT, routingStatusText } from '../i18n/index.js';
import * as storage from '../lib/storage.js';
import { Commerce, initialCommerce, checkoutState } from './commerce.js';
import { needsVerifiedEmail } from '../lib/plans.js';
import { Diagnostics, initialDiagnostics } from './diagnostics.js';
import { Dedicated, initialDedicated } from './dedicated.js';
import { DirectUpdate, initialDirectUpdate } from './directUpdate.js';
import { openExternal } from '../lib/links.js';
import {
  DEFAULT_FLAGS, DEFAULT_SETTINGS, EMPTY_SERVER_LIST, DEFAULT_ROUTING, BACKGROUND_SOURCES,
  tabFromHash, hashForTab, allServers,
} from './defaults.js';

export const TOAST_MS = 2400;
export const TOAST_HELP_MS = 12000;
const STOP_WAIT_MS = 5000;
const ORPHAN_RETRY_MS = 3000;
const ORPHAN_RETRIES = 3;
const NOTICE_REPEAT_MS = 10000;
const AUTO_RETRY_MS = 30000;

// A list with no servers left after a failure is shown as failed, with its retry.
const failedUnlessFilled = (list) => (allServers(list).length ? list : { ...list, refreshFailed: true });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TIMEOUT = Symbol('timeout');
function within(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((r) => { timer = setTimeout(() => r(TIMEOUT), ms); }),
  ]).finally(() => clearTimeout(timer));
}

function initialState(hash) {
  return {
    bootState: 'booting',
    bootError: null,
    tab: tabFromHash(hash),
    appInfo: null,
    appConfig: { flags: { ...DEFAULT_FLAGS }, update: { kind: 'none' }, maintenance: { active: false } },
    session: null,
    sessionState: null,
    connectionState: 'disconnected',
    uiState: null,
    progress: null,
    recovery: null,
    currentConnection: null,
    connectionMode: 'auto',
    autoSelectAvailable: false,
    selectedServerId: '',
    serverList: EMPTY_SERVER_LIST,
    settings: { ...DEFAULT_SETTINGS },
    routing: { ...DEFAULT_ROUTING },
    profile: null,
    trafficState: null,
    trafficStats: { bytesSent: 0, bytesRecv: 0 },
    reportingPrefs: null,
    devices: { devices: [], limit: 1 },
    unreadCount: 0,
    checkout: null,
    modal: null,
    paywallContext: null,
    serviceUnavailable: false,
    serviceNotice: false,
    networkNotice: null,
    orphanNotice: null,
    toast: null,
    autoSelectPrompt: false,
    connectFailure: null,
    fairUseDialog: false,
    quitDialog: null,
    connectedSince: null,
    welcomeGift: null,
    consentDialog: false,
    networkCode: '',
    busy: false,
    recentServers: [],
    favorites: [],
    upgradeDialog: false,
    sharedOnlyDialog: null,
    commerce: initialCommerce(),
    diagnostics: initialDiagnostics(),
    dedicated: initialDedicated(),
    directUpdate: initialDirectUpdate(),
  };
}

// Equal plain data (what the program's answers are made of): the same value, or arrays and
// plain objects whose members are equal. Anything else counts as changed unless it is the same.
export function sameData(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  const plain = (o) => { const p = Object.getPrototypeOf(o); return p === Object.prototype || p === null; };
  if (Array.isArray(b) || !plain(a) || !plain(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (!Object.hasOwn(b, k) || !sameData(a[k], b[k])) return false;
  return true;
}

export class AppStore {
  constructor({ api = defaultApi, now = () => Date.now(), location = globalThis.location, confirm } = {}) {
    this.api = api;
    this.now = now;
    this.location = location;
    this.confirmBox = confirm ?? ((text) => (typeof window !== 'undefined' && window.confirm ? window.confirm(text) : false));
    this.state = initialState(location?.hash ?? '');
    this.listeners = new Set();
    this.timers = [];
    this.offs = [];
    this.bootId = 0;
    this.runId = 0;
    this.autoReconnect = false;
    this.disconnecting = false;
    this.toastTimer = null;
    this.noticeShownAt = new Map();
    this.noticeRetry = null;
    this.nextAutoRetryAt = 0;
    this.noticeRetryRunning = false;
    this.pausedShown = false;
    this.usedCachedData = false;
    this.configError = false;
    this.trafficExceededSeen = false;
    this.dropPendingNetwork = false;
    this.orphanChecked = false;
    this.repairRunning = false;
    this.repairConnect = null;
    this.focusRunning = false;
    this.focusAgain = false;
    this.confirmationRunning = false;
    this.welcomeAcked = new Set();
    this.welcomeShownRun = new Set();
    this.routingSaveSeq = 0;
    this.recentCache = new Map();
    this.featuresTracked = new Set();
    this.sharedOnlyShown = false;
    this.commerce = new Commerce(this);
    this.diagnostics = new Diagnostics(this);
    this.dedicated = new Dedicated(this);
    this.directUpdate = new DirectUpdate(this);
  }

  // ---- state plumbing ----
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  // Only what really changed: a poll that brings the same answer again leaves the state (and
  // every value in it) as it was, so nothing renders again.
  set(patch) {
    let next = null;
    for (const key of Object.keys(patch)) {
      if (sameData(this.state[key], patch[key])) continue;
      next ??= { ...this.state };
      next[key] = patch[key];
    }
    if (!next) return;
    this.state = next;
    for (const fn of this.listeners) fn(this.state);
  }
  get t() {
    return makeT(this.state.settings.language);
  }

  // ---- life ----
  start() {
    this.offs.push(onEvent('checkout:foreground', () => this.onFocus('checkout:foreground')));
    this.offs.push(onEvent('checkout:return', () => this.onFocus('checkout:return')));
    this.offs.push(onEvent('app:quit-confirm', (data) => this.showQuitDialog(data)));
    this.offs.push(onEvent('tray:upgrade', () => this.openPaywall('default')));
    this.offs.push(onEvent('tray:recent-server', (data) => this.onTrayRecentServer(data)));
    this.every(1000, () => this.pollNetwork());
    this.every(1000, () => this.pollTrafficStats());
    this.every(500, () => this.pollFast());
    this.every(2500, () => this.pollState());
    this.every(30000, () => this.refreshDiagnostics());
    this.every(3000, () => (this.state.tab === 'servers' ? this.loadRecentServers() : Promise.resolve()));
    this.offs.push(onEvent('diagnostics:open', () => this.diagnostics.open('user')));
    this.boot();
  }
  stop() {
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    for (const off of this.offs) off();
    this.offs = [];
    clearTimeout(this.toastTimer);
    this.commerce.stopInvoiceTimers();
    this.dedicated.stop();
    this.directUpdate.stop();
  }
  every(ms, fn) {
    this.timers.push(setInterval(() => { fn().catch(() => {}); }, ms));
  }

  // ---- toast ----
  showToast(text, help = null) {
    clearTimeout(this.toastTimer);
    const toast = { text, help, id: (this.state.toast?.id ?? 0) + 1 };
    this.set({ toast });
    this.toastTimer = setTimeout(() => {
      if (this.state.toast?.id === toast.id) this.set({ toast: null });
    }, help ? TOAST_HELP_MS : TOAST_MS);
  }
  toastKey(key, vars, help = null) {
    this.showToast(this.t(key, vars), help);
  }
  toastError(e, context = '') {
    const rec = toErrorRecord(e);
    this.showToast(errorText(rec, this.t), helpArticle(rec, context));
  }

  // ---- boot ----
  async boot() {
    const id = ++this.bootId;
    const live = () => id === this.bootId;
    const api = this.api;
    this.usedCachedData = false;
    this.configError = false;
    this.set({ bootState: 'booting', bootError: null });
    try {
      const info = await api.GetAppInfo().catch(() => null);
      if (!live()) return;
      if (info) {
        storage.setStorageScope(info.storageScope);
        this.set({ appInfo: info });
      }
      // The language and its direction before any gate (sign-in, forced update, maintenance)
      // can render.
      const settings = await api.GetDesktopSettings().catch(() => null);
      if (!live()) return;
      if (settings) this.set({ settings: { ...DEFAULT_SETTINGS, ...settings } });
      const prefs = await api.GetReportingPreferences().catch(() => null);
      if (!live()) return;
      this.set({ reportingPrefs: prefs });

      const session = await api.RestoreSession();
      if (!live()) return;
      this.set({ session });

      await this.checkOrphan('cold_start');
      if (!live()) return;

      const config = await api.GetAppConfig();
      if (!live()) return;
      if (this.applyAppConfig(config, () => this.boot()) !== 'ok') return;

      if (!this.state.session?.isLoggedIn) {
        try {
          const s = await api.EnsureSession();
          if (!live()) return;
          this.set({ session: s });
        } catch (e) {
          const rec = toErrorRecord(e);
          if (rec.kind === 'login_required') {
            if (live()) await this.toLoginRequired();
            return;
          }
          throw rec;
        }
      }

      await api.ReconcileConnection().catch(() => {});
      if (!live()) return;

      const [state, routing] = await Promise.all([
        api.GetConnectionState().catch(() => null),
        api.GetRoutingPreferences().catch(() => null),
      ]);
      if (!live()) return;
      // through setConnectionState, so a tunnel already up at boot gets its elapsed time
      if (typeof state === 'string' && state) this.setConnectionState(state);
      this.set({ routing: routing ?? this.state.routing });

      try {
        this.set({ trafficState: await api.GetTrafficState() });
      } catch (e) {
        if (toErrorRecord(e).kind === 'login_required') throw e;
        this.set({ trafficState: null });
      }
      if (!live()) return;

      try {
        this.set({ profile: await api.GetUserProfile() });
      } catch (e) {
        const rec = toErrorRecord(e);
        if (rec.kind === 'login_required') throw rec;
        if (rec.networkCode) this.handleNetworkFailure(rec, 'bootstrap', () => this.boot());
        this.usedCachedData = true;
        this.set({ profile: await api.GetCachedUserProfile().catch(() => null) });
      }
      if (!live()) return;

      const cached = await api.GetCachedServers().catch(() => null);
      if (!live()) return;
      if (cached) this.set({ serverList: cached });
      try {
        const list = await api.LoadServersFrom(true, false, 'bootstrap');
        if (!live()) return;
        this.applyServerList(list);
      } catch (e) {
        const rec = toErrorRecord(e);
        if (rec.kind === 'login_required') throw rec;
        const taken = rec.networkCode ? this.handleNetworkFailure(rec, 'bootstrap', () => this.boot()) : false;
        const cachedEmpty = allServers(this.state.serverList).length === 0;
        if (cachedEmpty && !taken) throw rec;
        this.usedCachedData = true;
        this.serverListFailed();
      }
      if (!live()) return;

      const sessionState = await api.GetSessionState().catch(() => null);
      if (!live()) return;
      this.set({ sessionState });

      await this.migrateConnectionMode();
      if (!live()) return;
      await this.loadConnectionMode();
      if (!live()) return;

      this.set({ bootState: 'ready' });
      if (!this.configError && !this.usedCachedData) this.clearNetworkNotice();
      if (this.state.trafficState?.shouldPromptUpgrade) this.openPaywall('trafficExhausted');
      this.afterReady();
    } catch (e) {
      if (!live()) return;
      await this.bootFailed(toErrorRecord(e), live);
    }
  }

  async bootFailed(rec, live) {
    const api = this.api;
    if (rec.kind === 'login_required') {
      await this.toLoginRequired();
      return;
    }
    if (rec.networkCode && this.handleNetworkFailure(rec, 'bootstrap', () => this.boot())) {
      const session = await api.RestoreSession().catch(() => null);
      const cached = await api.GetCachedServers().catch(() => null);
      const settings = await api.GetDesktopSettings().catch(() => null);
      const profile = await api.GetCachedUserProfile().catch(() => null);
      if (!live()) return;
      this.set({
        session: session ?? this.state.session,
        serverList: failedUnlessFilled(cached ?? this.state.serverList),
        settings: settings ? { ...DEFAULT_SETTINGS, ...settings } : { ...DEFAULT_SETTINGS },
        profile,
        bootState: 'ready',
      });
      this.afterReady();
      return;
    }
    const key = rec.kind === 'session_repair_failed' || rec.kind === 'no_token' ? 'toast.sessionRepairFailed' : 'toast.bootstrapFailed';
    this.set({ bootState: 'failed', bootError: { key, rec } });
    this.toastKey(key);
    const sessionState = await this.api.GetSessionState().catch(() => null);
    if (live()) this.set({ sessionState });
  }

  async toLoginRequired() {
    this.set({ bootState: 'loginRequired' });
    const sessionState = await this.api.GetSessionState().catch(() => null);
    this.set({ sessionState });
  }

  // Returns 'ok', or the gate it stopped at.
  applyAppConfig(config, retry) {
    if (!config) return 'ok';
    this.set({ appConfig: { ...config, flags: { ...DEFAULT_FLAGS, ...(config.flags ?? {}) } } });
    if (config.error) {
      const rec = toErrorRecord(config.error);
      if (rec.networkCode) {
        this.configError = true;
        this.handleNetworkFailure(rec, 'retry', retry);
      }
    }
    if (config.update?.kind === 'forced') {
      this.set({ bootState: 'forcedUpdate' });
      return 'forcedUpdate';
    }
    if (config.maintenance?.active) {
      this.set({ bootState: 'maintenance' });
      return 'maintenance';
    }
    return 'ok';
  }

  applyServerList(list) {
    if (!list || typeof list !== 'object' || !Array.isArray(list.sections ?? [])) {
      this.serverListFailed();
      return;
    }
    this.set({ serverList: list });
    if (list.emptyPending && !this.emptyReloadTimer) {
      this.emptyReloadTimer = setTimeout(() => {
        this.emptyReloadTimer = null;
        this.backgroundServerRefresh();
      }, 30000);
    }
  }

  backgroundServerRefresh() {
    return this.api.LoadServersFrom(true, true, 'background_refresh').then((l) => this.applyServerList(l))
      .catch((e) => {
        this.serverListFailed();
        this.handleNetworkFailure(toErrorRecord(e), 'background_refresh');
      });
  }

  // A list that could not be fetched shows its failure and a retry, never a load that never ends.
  serverListFailed() {
    const list = this.state.serverList;
    if (!list.refreshFailed) this.set({ serverList: { ...list, refreshFailed: true } });
  }

  findServer(id) {
    return allServers(this.state.serverList).find((s) => s.id === id) ?? null;
  }

  async migrateConnectionMode() {
    if (storage.getItem('connectionModeMigrated')) return;
    const last = storage.getItem('lastSelectedServerId');
    const server = last ? this.findServer(last) : null;
    try {
      if (server && !server.shared) await this.api.SetConnectionMode('manual', server.id);
      else await this.api.SetConnectionMode('auto', '');
      storage.setItem('connectionModeMigrated', '1');
    } catch {
      // tried again at the next start
    }
  }

  fallbackServerId() {
    const last = storage.getItem('lastSelectedServerId');
    const s = last ? this.findServer(last) : null;
    if (s && !s.locked && s.access?.allowed !== false) return s.id;
    return this.state.serverList.quickConnect?.nodeId ?? '';
  }

  async loadConnectionMode() {
    try {
      const m = await this.api.GetConnectionMode();
      this.set({
        connectionMode: m?.mode === 'manual' ? 'manual' : 'auto',
        autoSelectAvailable: !!m?.autoSelectAvailable,
        selectedServerId: m?.nodeId || this.fallbackServerId(),
      });
    } catch {
      this.set({ selectedServerId: this.state.selectedServerId || this.fallbackServerId() });
    }
  }

  afterReady() {
    this.loadFavorites();
    if (this.state.tab === 'servers') this.openRecent();
    this.loadRouting();
    this.checkWelcomeGift();
    this.checkConsent();
  }

  async retryBootFromFailed() {
    await this.api.RetrySessionRepair().catch(() => {});
    return this.boot();
  }

  async recheckGate() {
    try {
      const config = await this.api.RefreshAppConfig();
      const blocked = config?.update?.kind === 'forced' || config?.maintenance?.active;
      this.set({ appConfig: { ...config, flags: { ...DEFAULT_FLAGS, ...(config?.flags ?? {}) } } });
      if (!blocked) return this.boot();
    } catch (e) {
      this.toastError(e);
    }
    return undefined;
  }

  async continueAsGuest() {
    try {
      await this.api.ContinueAsGuest();
      return this.boot();
    } catch (e) {
      this.toastError(e);
    }
    return undefined;
  }

  // ---- orphan tunnel ----
  async checkOrphan(trigger) {
    let result = null;
    for (let attempt = 0; ; attempt++) {
      result = await this.api.CheckOrphanTunnel(trigger).catch(() => null);
      const st = result?.state;
      const retryable = trigger === 'cold_start' && (!st || st === 'unknown' || st === 'skipped');
      if (!retryable || attempt >= ORPHAN_RETRIES) break;
      await sleep(ORPHAN_RETRY_MS);
    }
    this.orphanChecked = true;
    const st = result?.state;
    if (st === 'cleaned') {
      if (!this.state.currentConnection?.nodeId) this.set({ orphanNotice: 'cleaned' });
      this.reloadState();
    } else if (st === 'failed') {
      this.set({ orphanNotice: 'failed' });
    } else if (st === 'none' && this.state.orphanNotice === 'failed') {
      this.set({ orphanNotice: null });
    }
    await this.api.ConfirmTunnelPath(trigger).catch(() => {});
  }

  setTab(tab) {
    if (this.state.bootState !== 'ready' || tab === this.state.tab) return;
    this.set({ tab });
    if (this.location) {
      try {
        this.location.hash = hashForTab(tab);
      } catch {
        // a page without a writable location keeps the tab in memory
      }
    }
    if (tab === 'home' || tab === 'servers') this.checkOrphan(this.orphanChecked ? tab : 'cold_start');
    if (tab === 'servers') this.openRecent();
  }

  openRecent() {
    this.showCachedRecent();
    this.loadRecentServers().catch(() => {});
  }

  // ---- polls ----
  async pollNetwork() {
    const st = await this.api.GetNetworkStatus().catch(() => null);
    if (!st) return;
    this.set({ networkCode: st.code || '' });
    if (st.code === 'V2') {
      if (!this.pausedShown) {
        this.pausedShown = true;
        this.set({ networkNotice: { code: 'V2', fromConnect: false, authRequired: false } });
      }
    } else {
      this.pausedShown = false;
    }
    const notice = this.state.networkNotice;
    if (!notice || this.noticeRetryRunning) return;
    let recovered;
    if (notice.code === 'N1' || notice.code === 'N2') {
      recovered = st.code === 'V2' ? false : await this.api.ValidateNetworkRecovery().then((v) => v === true).catch(() => false);
    } else {
      recovered = !!st.available && !st.code && (!!st.recovered || notice.code === 'V2');
    }
    if (this.state.networkNotice !== notice) return;
    if (recovered) {
      if (!this.noticeRetry || notice.code === 'V2' || notice.code === 'T1') {
        this.set({ networkNotice: null });
        return;
      }
      await this.runNoticeRetry(notice, notice.code === 'N2');
      return;
    }
    if (notice.code === 'N3' || notice.code === 'T1') {
      if ((notice.code === 'T1' && st.clockChanged) || this.now() >= this.nextAutoRetryAt) {
        this.nextAutoRetryAt = this.now() + AUTO_RETRY_MS;
        await this.runNoticeRetry(notice, false);
      }
    }
  }

  async runNoticeRetry(notice, validated) {
    const retry = this.noticeRetry;
    if (!retry) return;
    this.noticeRetryRunning = true;
    try {
      const ok = await retry({ source: 'network_restored', validated });
      if (ok !== false && this.state.networkNotice === notice) this.set({ networkNotice: null });
    } catch {
      // the notice stays; the next tick tries again
    } finally {
      this.noticeRetryRunning = false;
    }
  }

  async pollTrafficStats() {
    const stats = await this.api.GetTrafficStats().catch(() => ({ bytesSent: 0, bytesRecv: 0 }));
    this.set({ trafficStats: stats ?? { bytesSent: 0, bytesRecv: 0 } });
  }

  async pollFast() {
    const rec = await this.api.GetRecoveryStatus().catch(() => null);
    if (rec) this.applyRecovery(rec);
    const progress = await this.api.GetConnectProgress().catch(() => null);
    if (!progress) return;
    const [mode, current] = await Promise.all([
      this.api.GetConnectionMode().catch(() => null),
      this.api.GetCurrentConnection().catch(() => null),
    ]);
    if (mode) {
      this.set({
        connectionMode: mode.mode === 'manual' ? 'manual' : 'auto',
        autoSelectAvailable: !!mode.autoSelectAvailable,
        selectedServerId: mode.nodeId || this.state.selectedServerId,
      });
    }
    if (current) {
      this.set({ currentConnection: current });
      if (current.nodeId && this.state.orphanNotice) this.set({ orphanNotice: null });
    }
    const recovering = !!this.state.recovery?.recovering;
    if (progress.promptAutoSelect && !recovering && this.state.connectionState !== 'failed' && this.state.uiState !== 'disconnecting') {
      this.set({ autoSelectPrompt: true });
    }
    if (progress.phase === 'idle' || progress.phase === 'failed' || !progress.phase) {
      this.set({ progress: null });
    } else {
      const wasSwitching = this.state.progress?.switching;
      this.set({ progress });
      if (progress.switching && !wasSwitching && !recovering && !this.state.uiState) {
        this.toastKey('toast.stalledSwitching', undefined, 44);
      }
    }
  }

  applyRecovery(rec) {
    const prev = this.state.recovery;
    const patch = { recovery: rec };
    if (rec.serviceUnavailable) patch.serviceUnavailable = true;
    if (rec.userDisconnected || rec.trafficExceeded) this.autoReconnect = false;
    this.set(patch);
    if (rec.trafficExceeded && !this.trafficExceededSeen) {
      this.trafficExceededSeen = true;
      this.setConnectionState('disconnected');
      if (this.state.bootState === 'ready') this.openPaywall('trafficExhausted');
      this.reloadTrafficState();
    } else if (!rec.trafficExceeded) {
      this.trafficExceededSeen = false;
    }
    if (rec.switchedNodeId && rec.switchedNodeId !== prev?.switchedNodeId) {
      const server = this.findServer(rec.switchedNodeId);
      this.selectServer(rec.switchedNodeId, server);
      this.toastKey('toast.blockedSwitched', { name: serverName(server) || rec.switchedNodeId });
    }
  }

  async pollState() {
    if (this.state.bootState !== 'ready') return;
    const [state, rec] = await Promise.all([
      this.api.GetConnectionState().catch(() => null),
      this.api.GetRecoveryStatus().catch(() => null),
    ]);
    this.set({ serviceUnavailable: !state || !!rec?.serviceUnavailable });
    if (!state) return;
    const prev = this.state.connectionState;
    this.setConnectionState(state);
    const lost = (prev === 'connected' || this.dropPendingNetwork) && (state === 'disconnected' || state === 'failed');
    const dropped = lost && !!rec && !rec.userDisconnected && !rec.trafficExceeded && !rec.ladder;
    if (!dropped) {
      this.dropPendingNetwork = false;
      return;
    }
    await this.maybeReconnect();
  }

  setConnectionState(state) {
    const patch = { connectionState: state };
    if (state === 'connected' && this.state.connectionState !== 'connected') patch.connectedSince = this.now();
    if (state !== 'connected') patch.connectedSince = null;
    const n = this.state.networkNotice;
    if (state === 'connected' && n?.fromConnect && n.code !== 'V2' && n.code !== 'N2') patch.networkNotice = null;
    this.set(patch);
  }

  async maybeReconnect() {
    const s = this.state;
    if (s.appConfig.flags.keepConnectedEnabled) { this.dropPendingNetwork = false; return; }
    if (this.disconnecting || !this.autoReconnect || s.uiState) { this.dropPendingNetwork = false; return; }
    if (!s.selectedServerId && s.connectionMode !== 'auto') { this.dropPendingNetwork = false; return; }
    const phase = s.progress?.phase;
    if (phase && phase !== 'idle' && phase !== 'failed') { this.dropPendingNetwork = false; return; }
    if (s.networkCode === 'V2' || s.networkCode === 'N1') {
      // wait for the network; a later tick looks at the drop again
      this.dropPendingNetwork = true;
      return;
    }
    this.dropPendingNetwork = false;
    const fresh = await this.api.GetRecoveryStatus().catch(() => null);
    if (!fresh || fresh.userDisconnected || fresh.trafficExceeded || fresh.ladder) return;
    this.toastKey('toast.connectionDropped', undefined, 43);
    const cur = this.state.currentConnection;
    if (cur?.autoSelect) await this.connect({ auto: true, trigger: 'auto_reconnect' });
    else await this.connect({ serverId: cur?.nodeId || this.state.selectedServerId });
  }

  async reloadState() {
    const state = await this.api.GetConnectionState().catch(() => null);
    if (typeof state === 'string' && state) this.setConnectionState(state);
  }
  async reloadTrafficState() {
    const ts = await this.api.GetTrafficState().catch(() => null);
    if (ts) this.set({ trafficState: ts });
  }
  async reloadServerList(trigger = 'retry') {
    try {
      this.applyServerList(await this.api.LoadServersFrom(true, false, trigger));
    } catch (e) {
      this.serverListFailed();
      const rec = toErrorRecord(e);
      if (rec.networkCode) this.handleNetworkFailure(rec, trigger);
    }
  }

  // ---- network notice ----
  // Returns whether the notice took the failure.
  handleNetworkFailure(rec, source = 'retry', retry = null, { fromConnect = false } = {}) {
    const code = rec.networkCode;
    if (!code) return false;
    if ((code === 'N2' || code === 'N3' || code === 'N4') && BACKGROUND_SOURCES.has(source)) {
      if (code === 'N2') this.api.ReportNetworkError(code, source, false, 'background_source').catch(() => {});
      return false;
    }
    if (retry) this.noticeRetry = retry;
    const shown = this.state.networkNotice;
    if (shown?.code !== code) this.nextAutoRetryAt = this.now() + AUTO_RETRY_MS;
    const last = this.noticeShownAt.get(code);
    if (last === undefined || this.now() - last >= NOTICE_REPEAT_MS) {
      this.noticeShownAt.set(code, this.now());
      this.set({ networkNotice: { code, fromConnect, authRequired: !!rec.authRequired } });
      if (code === 'N1' || code === 'N2') this.api.ReportNetworkError(code, source, true, '').catch(() => {});
    }
    return true;
  }

  clearNetworkNotice({ validated = false } = {}) {
    const n = this.state.networkNotice;
    if (!n) return;
    if (n.code === 'N2' && !validated) return;
    this.noticeRetry = null;
    this.set({ networkNotice: null });
  }

  dismissNetworkNotice() {
    this.noticeRetry = null;
    this.set({ networkNotice: null });
  }

  retryNetworkNotice() {
    const retry = this.noticeRetry;
    if (retry) retry({ source: 'retry', validated: false });
  }

  noticeHelp(code) {
    return networkNoticeArticle(code);
  }

  // ---- connect ----
  isBusy() {
    return !!this.state.uiState || this.disconnecting;
  }

  selectServer(id, server = this.findServer(id)) {
    this.set({ selectedServerId: id });
    if (server?.shared) storage.removeItem('lastSelectedServerId');
    else if (id) storage.setItem('lastSelectedServerId', id);
  }

  // opts: { serverId, auto, trigger, recentKey, promptAccepted, blockedSwitch }
  async connect(opts = {}) {
    if (this.state.bootState !== 'ready') return;
    const api = this.api;
    this.repairConnect = null;
    const run = ++this.runId;
    this.autoReconnect = !!this.state.settings.autoReconnectEnabled;
    this.set({
      serviceNotice: false,
      serviceUnavailable: false,
      autoSelectPrompt: false,
      connectFailure: null,
      fairUseDialog: false,
      orphanNotice: null,
      uiState: 'connecting',
      busy: true,
    });
    const auto = opts.auto || (!opts.serverId && !opts.recentKey && !opts.promptAccepted && !opts.blockedSwitch && this.state.connectionMode === 'auto');
    let result;
    try {
      if (opts.blockedSwitch) result = await api.SwitchBlockedLine();
      else if (opts.recentKey) result = await api.ConnectRecentServer(opts.recentKey);
      else if (opts.promptAccepted) result = await api.RespondAutoSelectPrompt(true);
      else if (auto) result = await api.ConnectAuto(opts.trigger || 'list');
      else result = await api.ConnectNode(opts.serverId || this.state.selectedServerId);
      if (run !== this.runId) return;
      this.connectSucceeded(result, { ...opts, auto });
    } catch (e) {
      if (run !== this.runId) return;
      await this.connectFailed(toErrorRecord(e), { ...opts, auto }, run);
    } finally {
      if (run === this.runId) this.set({ uiState: null, progress: null, busy: false });
    }
  }

  connectSucceeded(result, opts) {
    this.clearNetworkNotice();
    const status = result?.status || 'connected';
    this.setConnectionState(status);
    const nodeId = result?.nodeId || '';
    this.set({ currentConnection: { ...(this.state.currentConnection ?? {}), nodeId, autoSelect: !!opts.auto } });
    if (opts.recentKey) {
      this.set({ connectionMode: 'manual' });
      if (nodeId) this.selectServer(nodeId);
    } else if (opts.auto) {
      if (nodeId) this.set({ selectedServerId: nodeId });
    } else if (result?.switched && nodeId) {
      const server = this.findServer(nodeId);
      this.selectServer(nodeId, server);
      this.toastKey('toast.switchedNode', { name: serverName(server) || nodeId });
    }
    if (result?.notice?.message) this.showToast(result.notice.message);
    this.pollTrafficStats().catch(() => {});
    this.reloadTrafficState();
  }

  async connectFailed(rec, opts, run) {
    const api = this.api;
    const retry = () => this.connect(opts).then(() => this.state.connectionState === 'connected');
    const restoring = !!this.state.networkNotice;
    if (rec.kind === 'cancelled' || this.disconnecting) return;
    if (rec.kind === 'probe_failed' && this.state.recovery?.ladder) {
      const r = await api.GetRecoveryStatus().catch(() => null);
      if (r) this.set({ recovery: r });
      await this.reloadState();
      return;
    }
    if (rec.code === 'LOCAL_SERVICE_UNAVAILABLE') {
      this.repairConnect = opts;
      this.set({ serviceNotice: true });
      this.setConnectionState('failed');
      return;
    }
    const progress = await api.GetConnectProgress().catch(() => null);
    if (run !== this.runId) return;
    if (progress?.promptAutoSelect) {
      this.set({ autoSelectPrompt: true });
      await this.reloadState();
      return;
    }
    if (progress?.autoSelect && progress.phase === 'failed') {
      this.set({ connectFailure: { auto: true, pool: progress.pool || '', triedNodes: Math.max(1, rec.triedNodes), otherVpn: rec.otherVpn, serverId: opts.serverId } });
      await this.reloadState();
      return;
    }
    if (rec.networkCode && this.handleNetworkFailure(rec, this.noticeRetryRunning ? 'network_restored' : 'user_connect', retry, { fromConnect: true })) {
      await this.reloadState();
      return;
    }
    const t = this.t;
    switch (rec.kind) {
      case 'traffic_exceeded': {
        await this.reloadTrafficState();
        this.reloadServerList();
        const f = this.state.appConfig.flags;
        const quotaShown = f.freeTrafficQuotaEnabled || this.state.profile?.isPremium || this.state.trafficState?.unlimited;
        if (quotaShown) {
          this.toastKey('toast.trafficExhausted', undefined, 61);
          this.openPaywall('trafficExhausted');
        } else {
          this.toastKey('toast.sharedOnlyPrompt');
          if (!restoring) this.setTab('servers');
        }
        break;
      }
      case 'access_denied':
        if (rec.reason === 'shared_only') {
          this.toastKey('toast.sharedOnlyPrompt');
          if (rec.upgradePrompt) this.openPaywall('default');
          if (!restoring) this.setTab('servers');
        } else if (rec.reason === 'fair_use') {
          this.reloadServerList();
          this.set({ fairUseDialog: true });
        } else if (rec.reason === 'locked') {
          this.openPaywall('default');
        } else {
          this.toastKey('toast.accessDenied');
        }
        break;
      case 'upgrade_required':
        this.toastKey('toast.upgradeRequired', undefined, 49);
        this.reloadServerList();
        this.openPaywall('default');
        break;
      case 'device_limit_exceeded':
        if (rec.deviceLimit > 0) this.toastKey('devices.limitHint', { count: rec.activeCount, limit: rec.deviceLimit });
        else this.toastKey('toast.deviceLimit');
        if (!restoring) this.set({ modal: { name: 'devices', limitHint: true } });
        break;
      case 'probe_failed':
        this.set({ connectFailure: { auto: false, triedNodes: Math.max(1, rec.triedNodes), otherVpn: rec.otherVpn, serverId: opts.serverId || this.state.selectedServerId } });
        break;
      case 'node_offline':
      case 'node_not_found':
        this.toastKey(rec.kind === 'node_offline' ? 'toast.nodeOffline' : 'toast.nodeNotFound', undefined, 47);
        this.reloadServerList();
        if (rec.kind === 'node_not_found' && opts.recentKey && opts.recentFree) {
          this.toastKey('servers.noFreeCountry');
          if (this.state.autoSelectAvailable) this.set({ autoSelectPrompt: true });
        }
        break;
      case 'forced_update':
      case 'maintenance':
        try {
          const config = await api.RefreshAppConfig();
          this.applyAppConfig(config, () => this.boot());
        } catch {
          this.showToast(errorText(rec, t), helpArticle(rec, 'connect'));
        }
        break;
      case 'login_required':
        this.set({ bootState: 'loginRequired' });
        break;
      default:
        this.showToast(errorText(rec, t), helpArticle(rec, 'connect'));
    }
    await this.reloadState();
  }

  // ---- disconnect ----
  async disconnect() {
    if (this.disconnecting) return;
    this.disconnecting = true;
    const run = ++this.runId;
    this.autoReconnect = false;
    this.noticeRetry = null;
    this.set({ autoSelectPrompt: false, connectFailure: null, fairUseDialog: false, progress: null, networkNotice: null, uiState: 'disconnecting', busy: true });
    try {
      let answer = await within(this.api.StopTunnel('user'), STOP_WAIT_MS);
      if (answer === TIMEOUT) {
        // the first call's late answer is ignored: the second one decides
        answer = await within(this.api.StopTunnel('user'), STOP_WAIT_MS);
      }
      if (run !== this.runId) return;
      if (answer === TIMEOUT) {
        this.setConnectionState('failed');
        this.toastKey('connection.disconnectRetry');
        return;
      }
      this.set({ serviceUnavailable: false });
      this.setConnectionState(answer?.status || 'disconnected');
      if (answer?.stats) this.set({ trafficStats: answer.stats });
      if (answer?.trafficState) this.set({ trafficState: answer.trafficState });
      else this.reloadTrafficState();
      if (answer?.trafficExceeded) this.openPaywall('trafficExhausted');
      if (answer?.reportError) this.toastKey('toast.disconnectReportDelayed');
      const r = await this.api.GetRecoveryStatus().catch(() => null);
      if (r) this.set({ recovery: r });
    } catch (e) {
      if (run !== this.runId) return;
      this.toastError(e, 'connect');
      this.set({ serviceUnavailable: true });
      this.setConnectionState('failed');
    } finally {
      this.disconnecting = false;
      if (run === this.runId) this.set({ uiState: null, busy: false });
    }
  }

  pressPower() {
    const s = this.state;
    const active = (x) => x === 'connected' || x === 'connecting' || x === 'disconnecting';
    if (s.uiState === 'disconnecting' || this.disconnecting) return;
    if (active(s.uiState) || active(s.connectionState) || s.recovery?.recovering || s.networkCode === 'V2') {
      this.disconnect();
      return;
    }
    if (s.bootState !== 'ready' || this.isBusy()) return;
    if (s.connectionMode !== 'auto' && !s.selectedServerId) {
      const quick = s.serverList.quickConnect?.nodeId;
      if (quick) {
        this.connect({ serverId: quick });
      } else {
        this.toastKey('toast.selectServer');
        this.setTab('servers');
      }
      return;
    }
    if (s.connectionMode === 'auto') this.connect({ auto: true });
    else this.connect({ serverId: s.selectedServerId });
  }

  powerDisabled() {
    const s = this.state;
    if (s.uiState === 'disconnecting') return true;
    return !!s.uiState && s.uiState !== 'connecting';
  }

  async recoverNetworkAccess() {
    try {
      await this.api.RecoverNetworkAccess();
      this.setConnectionState('disconnected');
      this.set({ recovery: { ...(this.state.recovery ?? {}), userDisconnected: true, killSwitchBlocking: false }, serviceUnavailable: false });
    } catch (e) {
      this.toastError(e);
    }
  }

  async repairService() {
    if (this.repairRunning) return;
    this.repairRunning = true;
    try {
      await this.api.RepairBackgroundService();
      this.set({ serviceNotice: false, serviceUnavailable: false });
      const waiting = this.repairConnect;
      this.repairConnect = null;
      if (waiting) await this.connect(waiting);
    } catch (e) {
      const rec = toErrorRecord(e);
      this.showToast(errorText(rec, this.t), 59);
    } finally {
      this.repairRunning = false;
    }
  }

  dismissServiceNotice() {
    this.repairConnect = null;
    this.set({ serviceNotice: false });
  }

  async exportLogs() {
    try {
      const path = await this.api.ExportDebugLogs();
      this.toastKey('debug.exported', { path });
    } catch (e) {
      this.toastError(e);
    }
  }

  async revealLogs() {
    await this.api.RevealDebugLogs().catch((e) => this.toastError(e));
  }

  async retryLadderNow() {
    await this.api.RetryLadderNow().catch((e) => this.toastError(e));
  }

  async markStabilityHint() {
    await this.api.MarkStabilityHintTapped().catch(() => {});
    this.openPaywall('stability_hint');
  }

  async enableAutoAndConnect() {
    try {
      await this.api.SetConnectionMode('auto', '');
      this.set({ connectionMode: 'auto' });
      await this.connect({ auto: true });
    } catch (e) {
      this.toastError(e);
    }
  }

  async declineAutoSelect() {
    this.set({ autoSelectPrompt: false });
    await this.api.RespondAutoSelectPrompt(false).catch(() => {});
  }

  fairUseUseFree() {
    this.set({ fairUseDialog: false });
    if (this.state.autoSelectAvailable) this.enableAutoAndConnect();
    else this.setTab('servers');
  }

  // ---- paywall, tray ----
  openPaywall(context = 'default') {
    const s = this.state;
    const needsEmail = s.appConfig.flags.stripeDirectAppCheckoutEnabled && !s.profile?.isPremium && needsVerifiedEmail(s.profile, s.session);
    this.set({ modal: needsEmail ? { name: 'login', thenPlans: true } : { name: 'plans' }, paywallContext: context });
  }

  onTrayRecentServer(data) {
    if (data?.action === 'locked') this.openPaywall('default');
    else if (data?.action === 'unavailable') {
      this.toastKey('servers.noFreeCountry');
      if (this.state.autoSelectAvailable) this.set({ autoSelectPrompt: true });
    }
  }

  closeModal() {
    this.set({ modal: null });
  }

  // ---- focus and checkout ----
  async onFocus(source = 'focus') {
    if (source !== 'checkout:return') this.checkOrphan('foreground').catch(() => {});
    if (source === 'focus') {
      this.refreshDiagnostics().catch(() => {});
      this.onVisible();
    }
    if (source === 'checkout:foreground' && this.state.tab === 'servers') {
      this.backgroundServerRefresh();
    }
    if (this.state.bootState !== 'ready') return;
    if (this.focusRunning) {
      this.focusAgain = true;
      return;
    }
    this.focusRunning = true;
    try {
      do {
        this.focusAgain = false;
        await this.focusCheck();
      } while (this.focusAgain);
    } finally {
      this.focusRunning = false;
    }
  }

  // A window that gets the focus or becomes visible again re-reads what may have changed meanwhile.
  onVisible() {
    this.commerce.onFocus();
    if (this.state.tab === 'servers') this.dedicated.load().catch(() => {});
  }

  async focusCheck() {
    const api = this.api;
    const [links, checkout] = await Promise.all([
      api.TakeDeepLinks().catch(() => []),
      api.GetCheckoutStatus().catch(() => null),
    ]);
    const returned = links.some((l) => l?.kind === 'checkout_return' && l?.result !== 'portal');
    const started = checkout?.startedAt ? Date.parse(checkout.startedAt) : NaN;
    const fresh = Number.isFinite(started) && this.now() - started < 1000;
    const state = checkoutState(checkout);
    const pending = state === 'pending' && !(fresh && !returned);
    if (returned || pending || state === 'processing') {
      const success = links.find((l) => l?.kind === 'checkout_return' && l?.result === 'success');
      if (success) this.set({ checkout: { ...(checkout ?? {}), checking: true } });
      await this.awaitConfirmation();
    } else {
      await this.refreshEntitlements();
    }
    let fg;
    try {
      fg = await api.OnForeground();
    } catch {
      return;
    }
    if (this.applyAppConfig(fg?.appConfig, () => this.boot()) !== 'ok') return;
    if (fg?.appConfig?.error) return;
    if (fg?.unreadKnown) this.set({ unreadCount: fg.unreadCount ?? 0 });
    if (fg?.session) {
      this.set({ sessionState: fg.session, session: fg.session.session ?? this.state.session });
      if (fg.session.phase === 'login_required') this.set({ bootState: 'loginRequired' });
    }
    if (fg?.checkout) this.set({ checkout: fg.checkout });
  }

  async awaitConfirmation() {
    if (this.confirmationRunning) return;
    this.confirmationRunning = true;
    try {
      const st = await this.api.AwaitCheckoutConfirmation();
      if (checkoutState(st) === 'confirmed') {
        this.toastKey('toast.checkoutConfirmed');
        await this.refreshEntitlements();
        await this.api.DismissCheckout().catch(() => {});
        this.set({ checkout: null });
      } else if (checkoutState(st) === 'processing') {
        this.toastKey('toast.checkoutProcessing', undefined, 75);
      } else if (st?.abandoned) {
        this.set({ checkout: st });
      }
    } catch {
      // the next focus asks again
    } finally {
      this.confirmationRunning = false;
    }
  }

  // Whether both the entitlements and the server list came back.
  async refreshEntitlements() {
    const api = this.api;
    const profile = await api.RefreshEntitlements().catch(() => null);
    if (profile) this.set({ profile });
    await this.reloadTrafficState();
    const cached = await api.GetCachedServers().catch(() => null);
    if (cached) this.set({ serverList: cached });
    return !!profile && !!cached;
  }

  // ---- settings and routing ----
  async saveSettings(next) {
    const prev = this.state.settings;
    let record = { ...next };
    if (record.killSwitchEnabled !== prev.killSwitchEnabled && !record.allowLANExplicit) {
      record.allowLANEnabled = !record.killSwitchEnabled;
    }
    const connected = this.state.connectionState === 'connected';
    const rebuild = record.killSwitchEnabled !== prev.killSwitchEnabled || record.allowLANEnabled !== prev.allowLANEnabled;
    if (connected && rebuild && !this.confirmBox(this.t('settings.rebuildConfirm'))) return false;
    this.set({ settings: record });
    try {
      const saved = await this.api.SaveDesktopSettings(record);
      record = { ...DEFAULT_SETTINGS, ...(saved ?? record) };
      this.set({ settings: record });
      if (record.language !== prev.language) this.reloadServerList();
      if (record.autoReconnectEnabled !== prev.autoReconnectEnabled) this.autoReconnect = !!record.autoReconnectEnabled;
      if (connected && (record.dnsOption !== prev.dnsOption || record.preferredProtocol !== prev.preferredProtocol)) this.toastKey('toast.settingsSavedReconnect');
      else if (connected && rebuild) this.toastKey('toast.settingsApplied');
      else this.toastKey('toast.settingsSaved');
      return true;
    } catch (e) {
      const rec = toErrorRecord(e);
      this.set({ settings: prev });
      const tail = rec.networkCode ? this.t(`network.${rec.networkCode}.body`) : this.t('error.generic');
      this.showToast(`${this.t('toast.settingsSaveFailed')}: ${tail}`);
      return false;
    }
  }

  async loadRouting() {
    const seq = this.routingSaveSeq;
    const r = await this.api.GetRoutingPreferences().catch(() => null);
    if (r && seq === this.routingSaveSeq) this.set({ routing: r });
  }

  // Saves run one after another; a save asked for while one runs replaces any waiting one.
  saveRouting(prefs) {
    this.routingSaveSeq++;
    this.routingNext = prefs;
    if (!this.routingChain) this.routingChain = this.drainRouting().finally(() => { this.routingChain = null; });
    return this.routingChain;
  }

  async drainRouting() {
    while (this.routingNext) {
      const prefs = this.routingNext;
      this.routingNext = null;
      try {
        const r = await this.api.SaveRoutingPreferences(prefs);
        if (this.routingNext) continue;
        if (r) this.set({ routing: r });
        const reason = r?.pendingReason;
        if (reason) {
          const failed = ['candidate_invalid', 'commit_failed', 'candidate_scope_mismatch'].includes(reason);
          this.showToast(routingStatusText(this.state.settings.language, failed ? 'failed' : 'pending'));
        } else {
          this.toastKey('toast.routingSaved');
        }
      } catch {
        if (!this.routingNext) this.toastKey('routing.saveFailed');
      }
    }
  }

  refreshDiagnostics() {
    return this.diagnostics.refresh();
  }

  recentCacheKey() {
    const s = this.state.session;
    return `${storage.storageScope()}|${s?.userId || s?.deviceId || ''}`;
  }

  // A return to the list shows the account's last answer at once, before the new one lands.
  showCachedRecent() {
    const cached = this.recentCache.get(this.recentCacheKey());
    this.set({ recentServers: cached ?? [] });
  }

  async loadRecentServers() {
    const seq = (this.recentSeq = (this.recentSeq ?? 0) + 1);
    const key = this.recentCacheKey();
    const list = await this.api.GetRecentServers().catch(() => null);
    if (seq !== this.recentSeq || !Array.isArray(list)) return;
    this.recentCache.set(key, list);
    if (key === this.recentCacheKey()) this.set({ recentServers: list });
  }

  async clearRecentServers() {
    try {
      await this.api.ClearRecentServers();
      this.recentSeq = (this.recentSeq ?? 0) + 1;
      this.recentCache.set(this.recentCacheKey(), []);
      this.set({ recentServers: [] });
    } catch (e) {
      this.toastError(e);
    }
  }

  chooseRecent(entry) {
    if (!entry) return;
    if (entry.locked && !entry.offline) {
      this.openPaywall('default');
      return;
    }
    this.setTab('home');
    this.connect({ recentKey: entry.key, recentFree: !!entry.shared });
  }

  async loadDevices() {
    if (!this.state.session?.hasEmail) return;
    try {
      const r = await this.api.GetDevices();
      this.set({ devices: { devices: Array.isArray(r?.devices) ? r.devices : [], count: r?.deviceCount ?? 0, limit: r?.deviceLimit ?? 1 } });
    } catch {
      this.toastKey('toast.devicesFailed');
    }
  }

  async renameDevice(id, name) {
    const label = String(name ?? '').trim();
    if (!id || !label) return false;
    try {
      const renamed = await this.api.RenameDevice(id, label);
      const devices = this.state.devices.devices.map((d) => (d.id === id ? { ...d, ...(renamed ?? {}), name: renamed?.name ?? label } : d));
      this.set({ devices: { ...this.state.devices, devices } });
      this.toastKey('devices.renamed');
      return true;
    } catch {
      this.toastKey('devices.renameFailed');
      return false;
    }
  }

  async removeDevice(id) {
    try {
      await this.api.RemoveDevice(id);
    } catch {
      this.toastKey('devices.removeFailed');
      return;
    }
    const d = this.state.devices;
    this.set({ devices: { ...d, devices: d.devices.filter((x) => x.id !== id), count: Math.max(0, (d.count ?? d.devices.length) - 1) } });
    this.toastKey('devices.removed');
  }

  // The answer: "empty", "done", "limited" (with the seconds) or "failed".
  async redeemCode(code) {
    const text = String(code ?? '').trim();
    if (!text) return { result: 'empty' };
    let r;
    try {
      r = await this.api.RedeemCode(text);
    } catch (e) {
      const rec = toErrorRecord(e);
      if (rec.kind === 'rate_limited') {
        const seconds = rec.retryAfter > 0 ? rec.retryAfter : 30;
        this.toastKey('toast.rateLimited', { seconds });
        return { result: 'limited', seconds };
      }
      return { result: 'failed' };
    }
    const refreshed = await this.refreshEntitlements();
    if (r?.planName) this.toastKey('redeem.successPlan', { plan: r.planName });
    else this.toastKey(refreshed ? 'toast.redeemSuccess' : 'toast.redeemSuccessServersDelayed');
    return { result: 'done' };
  }

  // ---- reporting ----
  async reloadReporting() {
    const prefs = await this.api.GetReportingPreferences().catch(() => null);
    if (prefs) this.set({ reportingPrefs: prefs });
  }

  // which: "usage_analytics" or "crash_reports"; the program takes both values at once.
  async toggleReporting(which) {
    const p = this.state.reportingPrefs ?? {};
    const usage = which === 'usage_analytics' ? !p.usage_analytics : !!p.usage_analytics;
    const crash = which === 'crash_reports' ? !p.crash_reports : !!p.crash_reports;
    try {
      await this.api.SetReportingPreferences(usage, crash);
    } catch {
      this.toastKey('reporting.saveFailed');
    }
    await this.reloadReporting();
  }

  async acknowledgeConsent() {
    try {
      await this.api.AcknowledgeReportingConsent();
    } catch {
      this.toastKey('reporting.saveFailed');
      return;
    }
    this.set({ consentDialog: false });
    await this.reloadReporting();
  }

  // ---- server list ----
  trackFeatureOnce(feature) {
    if (this.featuresTracked.has(feature)) return;
    this.featuresTracked.add(feature);
    this.api.TrackFeatureUse(feature).catch(() => {});
  }

  loadFavorites() {
    this.set({ favorites: storage.getFavorites() });
  }

  // Shared servers change under the same id from run to run, so they are never starred.
  toggleFavorite(server) {
    if (!server?.id || server.shared) return;
    const current = storage.getFavorites();
    const next = current.includes(server.id) ? current.filter((id) => id !== server.id) : [...current, server.id];
    storage.setFavorites(next);
    this.set({ favorites: next });
  }

  async chooseServer(server, { sharedConfirmed = false } = {}) {
    if (!server) return;
    if (server.locked || server.access?.allowed === false) {
      const reason = server.lockedReason || server.access?.reason;
      if (reason === 'fair_use') this.set({ fairUseDialog: true });
      else this.set({ upgradeDialog: true });
      return;
    }
    if (server.shared && server.access?.upgradePrompt && !sharedConfirmed && !this.sharedOnlyShown) {
      this.sharedOnlyShown = true;
      this.set({ sharedOnlyDialog: server });
      return;
    }
    this.set({ sharedOnlyDialog: null });
    try {
      await this.api.SetConnectionMode('manual', server.id);
    } catch (e) {
      this.toastError(e);
      return;
    }
    this.set({ connectionMode: 'manual' });
    this.selectServer(server.id, server);
    this.setTab('home');
  }

  async chooseAuto() {
    try {
      await this.api.SetConnectionMode('auto', '');
    } catch (e) {
      this.toastError(e);
      return;
    }
    this.set({ connectionMode: 'auto' });
    this.setTab('home');
  }

  async afterEmailBound() {
    const api = this.api;
    const [profile, traffic, cached, state, devices, session] = await Promise.all([
      api.GetUserProfile().catch(() => null),
      api.GetTrafficState().catch(() => null),
      api.GetCachedServers().catch(() => null),
      api.GetConnectionState().catch(() => null),
      api.GetDevices().catch(() => null),
      api.GetSessionState().catch(() => null),
    ]);
    this.set({
      profile: profile ?? this.state.profile,
      trafficState: traffic ?? this.state.trafficState,
      serverList: cached ?? this.state.serverList,
      devices: devices ?? this.state.devices,
      sessionState: session ?? this.state.sessionState,
      session: session?.session ?? this.state.session,
    });
    if (typeof state === 'string' && state) this.setConnectionState(state);
    const pending = (session?.session?.mergeStatus || this.state.session?.mergeStatus) === 'pending';
    this.toastKey(pending ? 'login.mergePending' : 'toast.emailBound');
  }

  // ---- sign-out ----
  clearAccountState() {
    this.bootId++;
    storage.removeItem('cachedServerList');
    storage.removeItem('lastSelectedServerId');
    this.set({
      profile: null, trafficState: null, devices: { devices: [], limit: 1 }, checkout: null, modal: null,
      progress: null, currentConnection: null, serverList: EMPTY_SERVER_LIST,
    });
    // the next account must not see this one's plans, invoice or servers
    this.commerce.reset();
    this.dedicated.reset();
  }

  async signOut() {
    try {
      await this.api.Logout();
    } catch (e) {
      this.toastError(e);
      return;
    }
    this.clearAccountState();
    this.set({ bootState: 'loginRequired' });
    const [ss, cs] = await Promise.all([
      this.api.GetSessionState().catch(() => null),
      this.api.GetConnectionState().catch(() => null),
    ]);
    this.set({ sessionState: ss });
    if (cs) this.setConnectionState(cs);
  }

  async deleteAccount() {
    let session;
    try {
      session = await this.api.DeleteAccount();
    } catch (e) {
      this.toastError(e);
      return;
    }
    this.clearAccountState();
    const list = await this.api.GetGroupedServers().catch(() => null);
    if (list) this.set({ serverList: list });
    this.toastKey('toast.accountDeleted');
    if (session?.isLoggedIn) this.boot();
    else this.set({ bootState: 'loginRequired' });
  }

  // ---- welcome gift and consent ----
  checkWelcomeGift() {
    const s = this.state;
    const gift = s.profile?.welcomeGift;
    const profileId = s.profile?.id || s.profile?.userId || '';
    if (s.bootState !== 'ready' || !s.appConfig.flags.welcomeGiftEnabled || !gift?.campaignId || !(gift.days > 0)) return;
    const id = gift.campaignId;
    if (this.welcomeAcked.has(id)) return;
    const ack = () => {
      if (this.welcomeAcked.has(id)) return;
      this.welcomeAcked.add(id);
      this.api.AckWelcomeGift(id).catch(() => {});
    };
    if (this.welcomeShownRun.has(id) || storage.welcomeGiftShown(profileId).includes(id)) {
      ack();
      return;
    }
    this.welcomeShownRun.add(id);
    storage.recordWelcomeGift(profileId, id);
    this.set({ welcomeGift: gift });
    ack();
  }

  closeWelcomeGift({ start = false } = {}) {
    this.set({ welcomeGift: null });
    if (start) {
      this.setTab('home');
      const s = this.state;
      if (s.connectionState === 'disconnected' && !this.isBusy() && s.autoSelectAvailable) this.enableAutoAndConnect();
    }
    // the consent waits while the gift is on screen
    this.checkConsent();
  }

  checkConsent() {
    const s = this.state;
    if (s.bootState !== 'ready' || s.welcomeGift) return;
    const p = s.reportingPrefs;
    if (p && (p.needs_consent || (typeof p.consent_version === 'number' && p.consent_version < 1))) this.set({ consentDialog: true });
  }

  // ---- quit dialog ----
  showQuitDialog(data) {
    if (!data || typeof data !== 'object') return;
    const text = (v) => (typeof v === 'string' ? v : '');
    this.set({
      quitDialog: {
        message: text(data.message), disconnect: text(data.disconnect), keep: text(data.keep),
        cancel: text(data.cancel), language: text(data.language),
      },
    });
  }

  answerQuit(choice) {
    if (!this.state.quitDialog) return;
    this.set({ quitDialog: null });
    emitEvent('app:quit-choice', choice);
  }

  // ---- links ----
  async openLink(url) {
    try {
      await openExternal(url);
    } catch {
      this.toastKey('toast.linkRefused');
    }
  }
}

export function serverName(s) {
  return s ? s.shortName || s.name || s.fullName || s.id || '' : '';
}
