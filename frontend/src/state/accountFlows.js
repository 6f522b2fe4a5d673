// The paywall, focus and checkout checks, settings and routing, recent servers, devices, codes and reporting.
// Methods of the application object, which store.js composes.
import { toErrorRecord } from '../lib/errors.js';
import { formatDate } from '../lib/format.js';
import { routingStatusText } from '../i18n/index.js';
import * as storage from '../lib/storage.js';
import { checkoutState } from './commerce.js';
import { needsVerifiedEmail } from '../lib/plans.js';
import { DEFAULT_SETTINGS } from './defaults.js';

// The device list as the screens hold it, from the program's answer.
export function devicesFrom(r) {
  return { devices: Array.isArray(r?.devices) ? r.devices : [], count: r?.deviceCount ?? 0, limit: r?.deviceLimit ?? 1 };
}

export class AccountFlows {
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
      this.set({ devices: devicesFrom(r) });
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
    const until = r?.expiresAt ? formatDate(r.expiresAt, this.state.settings.language) : '';
    if (r?.planName && until) this.toastKey('redeem.successPlanUntil', { plan: r.planName, date: until });
    else if (r?.planName) this.toastKey('redeem.successPlan', { plan: r.planName });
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
}
