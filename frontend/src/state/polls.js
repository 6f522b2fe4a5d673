// The polls of the program's state, traffic and network, and the network notice.
// Methods of the application object, which store.js composes.
import { toErrorRecord, networkNoticeArticle } from '../lib/errors.js';
import { BACKGROUND_SOURCES } from './defaults.js';
import { NOTICE_REPEAT_MS, AUTO_RETRY_MS, serverName } from './storeHelpers.js';

export class Polls {
  // ---- polls ----
  async pollNetwork() {
    const st = await this.api.GetNetworkStatus().catch(() => null);
    if (!st) return;
    // The code and the paused notice change in one step: the heading, ring and bars read the
    // code, so they turn with the notice rather than a state poll later.
    const patch = { networkCode: st.code || '' };
    if (st.code === 'V2') {
      if (!this.pausedShown) {
        this.pausedShown = true;
        patch.networkNotice = { code: 'V2', fromConnect: false, authRequired: false };
      }
    }
    this.set(patch);
    if (st.code === 'V2') {
      if (patch.networkNotice) this.reloadState();
    } else {
      this.pausedShown = false;
    }
    // A network that needs a sign-in page: offered once each time the status turns to "N2", so a
    // closed notice stays closed while the network stays so.
    if (st.code === 'N2') {
      if (!this.signInShown) {
        if (this.state.networkNotice?.code !== 'N2') {
          this.handleNetworkFailure({ networkCode: 'N2', authRequired: !!st.authRequired }, 'retry');
        }
        this.signInShown = this.state.networkNotice?.code === 'N2';
      }
    } else {
      this.signInShown = false;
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

  async retryNetworkNotice() {
    const retry = this.noticeRetry;
    if (retry) {
      retry({ source: 'retry', validated: false });
      return;
    }
    // A notice the status poll raised has no call to repeat: checking the network is the retry.
    const notice = this.state.networkNotice;
    if (!notice || (notice.code !== 'N1' && notice.code !== 'N2')) return;
    const ok = await this.api.ValidateNetworkRecovery().then((v) => v === true).catch(() => false);
    if (ok && this.state.networkNotice === notice) this.clearNetworkNotice({ validated: true });
  }

  noticeHelp(code) {
    return networkNoticeArticle(code);
  }
}
