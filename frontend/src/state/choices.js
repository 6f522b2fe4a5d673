// Server choices and favourites, e-mail binding, sign-out, the welcome gift, consent, the quit dialog and links.
// Methods of the application object, which store.js composes.
import { emitEvent } from '../lib/bridge.js';
import * as storage from '../lib/storage.js';
import { openExternal } from '../lib/links.js';
import { EMPTY_SERVER_LIST } from './defaults.js';
import { devicesFrom } from './accountFlows.js';

export class Choices {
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
      // the same shape as the account screen's own load, whichever answer comes last
      devices: devices ? devicesFrom(devices) : this.state.devices,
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
