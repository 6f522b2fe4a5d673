// The direct-update panel: download, verify, install, and only then let the program quit.
import { emitEvent } from '../lib/bridge.js';
import { toErrorRecord } from '../lib/errors.js';

export const UPDATE_POLL_MS = 400;

export function directUpdateErrorKey(code) {
  switch (code) {
    case 'hash_mismatch':
    case 'size_mismatch': return 'directUpdate.errorVerify';
    case 'host_not_allowed':
    case 'invalid_package': return 'directUpdate.errorSource';
    case 'launch_failed': return 'directUpdate.errorLaunch';
    case 'storage': return 'directUpdate.errorStorage';
    case 'cancelled': return 'directUpdate.cancelled';
    default: return 'directUpdate.errorNetwork';
  }
}

export function updateProgress(st) {
  if (['ready', 'installing', 'verifying'].includes(st?.state)) return 100;
  const total = Number(st?.totalBytes) || 0;
  if (total <= 0) return 0;
  return Math.max(0, Math.min(100, Math.floor(((Number(st.receivedBytes) || 0) / total) * 100)));
}

export function initialDirectUpdate() {
  return { status: { state: 'idle' }, confirmDisconnect: false, installError: '', installing: false };
}

export class DirectUpdate {
  constructor(store) {
    this.store = store;
    this.timer = null;
    this.users = 0;
  }

  get u() {
    return this.store.state.directUpdate;
  }
  patch(p) {
    this.store.set({ directUpdate: { ...this.u, ...p } });
  }

  // Panels call show() when they mount and the returned function when they go.
  show() {
    this.users++;
    this.read();
    return () => {
      this.users = Math.max(0, this.users - 1);
      if (!this.users) this.stopPolling();
    };
  }

  setStatus(st) {
    const status = st && typeof st === 'object' ? st : { state: 'idle' };
    this.patch({ status });
    const running = status.state === 'downloading' || status.state === 'verifying';
    if (running && this.users && !this.timer) this.timer = setInterval(() => { this.read(); }, UPDATE_POLL_MS);
    else if (!running) this.stopPolling();
  }

  stopPolling() {
    clearInterval(this.timer);
    this.timer = null;
  }

  async read() {
    try {
      this.setStatus(await this.store.api.GetDirectUpdateStatus());
    } catch {
      // the panel keeps its last status
    }
  }

  async start() {
    this.patch({ installError: '' });
    try {
      this.setStatus(await this.store.api.StartDirectUpdate());
    } catch {
      this.setStatus({ state: 'failed', errorCode: 'network' });
    }
  }

  async cancel() {
    if (this.u.confirmDisconnect) {
      this.patch({ confirmDisconnect: false });
      return;
    }
    try {
      this.setStatus(await this.store.api.CancelDirectUpdate());
    } catch (e) {
      this.store.toastError(e);
    }
  }

  // While a tunnel is up the user confirms first; the disconnect runs before the installer starts.
  async install({ confirmed = false } = {}) {
    if (this.u.installing) return;
    const s = this.store;
    if (s.state.connectionState !== 'disconnected' && !confirmed) {
      this.patch({ confirmDisconnect: true });
      return;
    }
    this.patch({ confirmDisconnect: false, installError: '', installing: true });
    try {
      if (s.state.connectionState !== 'disconnected') {
        await s.disconnect();
        // never start the installer over a tunnel that is still up; the disconnect told the user why
        if (s.state.connectionState !== 'disconnected') return;
      }
      const st = await s.api.InstallDirectUpdate();
      this.setStatus(st);
      if (st?.state === 'installing') emitEvent('app:update-install-quit', {});
      else this.patch({ installError: directUpdateErrorKey(st?.errorCode || 'launch_failed') });
    } catch (e) {
      const rec = toErrorRecord(e);
      await this.read();
      const st = this.u.status;
      this.patch({ installError: directUpdateErrorKey((st.state === 'failed' && st.errorCode) || rec.code || 'launch_failed') });
    } finally {
      this.patch({ installing: false });
    }
  }

  stop() {
    this.stopPolling();
  }
}
