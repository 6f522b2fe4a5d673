// Connect, disconnect and the power button, with the recovery and repair actions around them.
// Methods of the application object, which store.js composes.
import { toErrorRecord, errorText, helpArticle } from '../lib/errors.js';
import * as storage from '../lib/storage.js';
import { STOP_WAIT_MS, TIMEOUT, within, serverName } from './storeHelpers.js';
import { powerAction } from '../components/labels.js';

export class Connection {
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
    if (rec.kind === 'probe_failed') {
      // The ladder of a failed manual connect begins and reaches its retry loop during the call
      // itself, often between two polls: only a fresh status tells whether it searches on.
      const r = await api.GetRecoveryStatus().catch(() => null);
      if (run !== this.runId) return;
      if (r) this.set({ recovery: r });
      if ((r ?? this.state.recovery)?.ladder) {
        // The program raises the auto-select prompt beside a search that waits for its next
        // round; the poll never shows it while recovering, so it is shown here.
        const progress = await api.GetConnectProgress().catch(() => null);
        if (run !== this.runId) return;
        if (progress?.promptAutoSelect) this.set({ autoSelectPrompt: true });
        await this.reloadState();
        return;
      }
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
    if (this.disconnecting) return;
    const action = powerAction(s);
    if (action === 'none') return;
    if (action === 'disconnect') {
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
}
