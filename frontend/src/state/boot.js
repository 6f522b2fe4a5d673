// Start-up: the boot and its gates, the failed boot, the server list as it arrives, the orphan tunnel and the tabs.
// Methods of the application object, which store.js composes.
import { toErrorRecord } from '../lib/errors.js';
import * as storage from '../lib/storage.js';
import { DEFAULT_FLAGS, DEFAULT_SETTINGS, hashForTab, allServers } from './defaults.js';
import { ORPHAN_RETRY_MS, ORPHAN_RETRIES, failedUnlessFilled, sleep } from './storeHelpers.js';
import { warmSearchIndex } from '../lib/servers.js';

export class Boot {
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
    // The search index is built while the page is idle, before anyone types: that of the list the
    // state holds, which is the earlier one still when the program answered the same list again.
    this.stopSearchWarmUp?.();
    this.stopSearchWarmUp = warmSearchIndex(this.state.serverList, this.state.settings.language);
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
}
