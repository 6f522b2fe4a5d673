import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { AppStore, TOAST_MS, TOAST_HELP_MS } from '../src/state/store.js';
import { installFakeBridge, appError, NOT_BUILT, SERVER_LIST } from './fakeBridge.js';
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';
import { setStorageScope } from '../src/lib/storage.js';
import { searchIndexReady } from '../src/lib/servers.js';

// Everything the boot touches, answered as a working program would.
const BUILT_BOOT = {
  GetReportingPreferences: () => ({ usage_analytics: true, crash_reports: true, consent_version: 1 }),
  CheckOrphanTunnel: () => ({ state: 'none' }),
  ConfirmTunnelPath: () => ({ state: 'skipped' }),
  ReconcileConnection: () => 'disconnected',
  GetRoutingPreferences: () => ({ mode: 'global', template: 'builtin.smart-routing', rules: [] }),
  GetTrafficState: () => ({ shouldPromptUpgrade: false }),
  GetUserProfile: () => ({ id: 'p1', isPremium: false }),
  SetConnectionMode: () => null,
  GetConnectionMode: () => ({ mode: 'manual', nodeId: 'jp-1', autoSelectAvailable: true }),
  GetRecoveryStatus: () => ({}),
  GetConnectProgress: () => ({ phase: 'idle' }),
  GetNetworkStatus: () => ({ code: '', available: true, authRequired: false, recovered: false, clockChanged: false }),
  GetTrafficStats: () => ({ bytesSent: 0, bytesRecv: 0 }),
  ReportNetworkError: () => null,
  TrackFeatureUse: () => null,
};

function setup(handlers = {}, { built = true } = {}) {
  const bridge = installFakeBridge({ handlers: { ...(built ? BUILT_BOOT : {}), ...handlers } });
  const store = new AppStore({ location: { hash: '' }, confirm: () => true });
  return { bridge, store };
}

const flush = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  setStorageScope('koravi');
});
afterEach(() => {
  vi.useRealTimers();
});

describe('the fake bridge', () => {
  it('leaves the 70 operations not built yet answering "not available"', () => {
    expect(NOT_BUILT.size).toBe(70);
    for (const n of NOT_BUILT) expect(OPERATION_IDS[n]).toBeTypeOf('number');
  });
});

describe('boot', () => {
  it('runs its steps in order and ends ready', async () => {
    const { bridge, store } = setup({ RestoreSession: () => ({ isLoggedIn: false }) });
    await store.boot();
    expect(store.state.bootState).toBe('ready');
    expect(bridge.names()).toEqual([
      'GetAppInfo', 'GetDesktopSettings', 'GetReportingPreferences', 'RestoreSession', 'CheckOrphanTunnel',
      'ConfirmTunnelPath', 'GetAppConfig', 'EnsureSession', 'ReconcileConnection',
      'GetConnectionState', 'GetRoutingPreferences',
      'GetTrafficState', 'GetUserProfile', 'GetCachedServers', 'LoadServersFrom', 'GetSessionState',
      'SetConnectionMode', 'GetConnectionMode', 'GetRoutingPreferences',
    ]);
    expect(bridge.callsOf('LoadServersFrom')[0].args).toEqual([true, false, 'bootstrap']);
    expect(bridge.callsOf('CheckOrphanTunnel')[0].args).toEqual(['cold_start']);
    expect(store.state.selectedServerId).toBe('jp-1');
    expect(localStorage.getItem('koravi.test.connectionModeMigrated')).toBe('1');
  });

  it('a tunnel already up at boot is connected since the boot, with its elapsed time', async () => {
    const { store } = setup({ RestoreSession: () => ({ isLoggedIn: false }), GetConnectionState: () => 'connected' });
    await store.boot();
    expect(store.state.connectionState).toBe('connected');
    expect(store.state.connectedSince).toBe(store.now());
  });

  it('moves the stored last server into the manual mode once', async () => {
    localStorage.setItem('koravi.test.lastSelectedServerId', 'de-1');
    const { bridge, store } = setup();
    await store.boot();
    expect(bridge.callsOf('SetConnectionMode')[0].args).toEqual(['manual', 'de-1']);
    await store.boot();
    expect(bridge.callsOf('SetConnectionMode')).toHaveLength(1);
  });

  it.each([
    ['forced update', { update: { kind: 'forced', currentVersion: '1.0.0', latestVersion: '2.0.0' }, maintenance: { active: false } }, 'forcedUpdate'],
    ['maintenance', { update: { kind: 'none' }, maintenance: { active: true, message: 'back soon' } }, 'maintenance'],
  ])('stops at the %s gate before the session is ensured', async (_, config, gate) => {
    const { bridge, store } = setup({ RestoreSession: () => ({ isLoggedIn: false }), GetAppConfig: () => ({ flags: {}, ...config }) });
    await store.boot();
    expect(store.state.bootState).toBe(gate);
    expect(bridge.names()).not.toContain('EnsureSession');
    expect(bridge.names().at(-1)).toBe('GetAppConfig');
  });

  it('goes to the login screen when a session cannot be ensured', async () => {
    const { store } = setup({
      RestoreSession: () => ({ isLoggedIn: false }),
      EnsureSession: () => { throw appError({ kind: 'login_required', message: 'login' }); },
      GetSessionState: () => ({ phase: 'login_required', loginReason: 'session_expired' }),
    });
    await store.boot();
    expect(store.state.bootState).toBe('loginRequired');
    expect(store.state.sessionState.loginReason).toBe('session_expired');
  });

  it('reaches ready with every operation of the later subsystems answering "not available"', async () => {
    const { bridge, store } = setup({}, { built: false });
    const done = store.boot();
    await vi.advanceTimersByTimeAsync(9000);
    await done;
    expect(store.state.bootState).toBe('ready');
    // a missing orphan answer is retried three times, 3 s apart
    expect(bridge.callsOf('CheckOrphanTunnel').map((c) => c.at - bridge.calls[0].at)).toEqual([0, 3000, 6000, 9000]);
    for (const n of ['ReconcileConnection', 'GetTrafficState', 'GetUserProfile', 'GetCachedUserProfile', 'SetConnectionMode', 'GetConnectionMode']) {
      expect(bridge.names()).toContain(n);
    }
    expect(store.state.profile).toBeNull();
    expect(store.state.trafficState).toBeNull();
    expect(store.state.connectionMode).toBe('auto');
    expect(store.state.networkNotice).toBeNull();
    // the move of the old choice was not done, so it is not marked done
    expect(localStorage.getItem('koravi.test.connectionModeMigrated')).toBeNull();
    expect(store.state.serverList.sections).toHaveLength(1);
  });

  it('cleans an orphan tunnel found at the third try, 6 s later', async () => {
    const answers = ['unknown', 'unknown', 'cleaned'];
    const { bridge, store } = setup({ CheckOrphanTunnel: () => ({ state: answers.shift() ?? 'none' }) });
    const done = store.boot();
    await vi.advanceTimersByTimeAsync(2999);
    expect(bridge.callsOf('CheckOrphanTunnel')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('CheckOrphanTunnel')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(3000);
    await done;
    const calls = bridge.callsOf('CheckOrphanTunnel');
    expect(calls.map((c) => c.at - calls[0].at)).toEqual([0, 3000, 6000]);
    expect(store.state.orphanNotice).toBe('cleaned');
    expect(bridge.callsOf('ConfirmTunnelPath')[0].args).toEqual(['cold_start']);
    expect(store.state.bootState).toBe('ready');
  });

  it('a failed load with no cached list fails the boot unless the network notice takes it', async () => {
    const empty = { ...SERVER_LIST, sections: [] };
    const a = setup({ GetCachedServers: () => empty, LoadServersFrom: () => { throw appError({ kind: 'server_error', status: 500 }); } });
    await a.store.boot();
    expect(a.store.state.bootState).toBe('failed');
    expect(a.store.state.toast.text).toBe('Koravi VPN could not start. Please retry.');

    const b = setup({ GetCachedServers: () => empty, LoadServersFrom: () => { throw appError({ kind: 'network', networkCode: 'N3' }); } });
    await b.store.boot();
    expect(b.store.state.bootState).toBe('ready');
    expect(b.store.state.networkNotice).toMatchObject({ code: 'N3' });
  });

  it('a newer boot abandons an older one', async () => {
    let release;
    const { store } = setup({ RestoreSession: () => new Promise((r) => { release = r; }) });
    const first = store.boot();
    await flush();
    store.bootId++;
    release({ isLoggedIn: true });
    await first;
    expect(store.state.bootState).toBe('booting');
  });
});

describe('toast', () => {
  it('stays 2.4 s, or 12 s with a help link', async () => {
    const { store } = setup();
    store.showToast('plain');
    await vi.advanceTimersByTimeAsync(TOAST_MS - 1);
    expect(store.state.toast?.text).toBe('plain');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.toast).toBeNull();
    store.showToast('with help', 43);
    await vi.advanceTimersByTimeAsync(TOAST_HELP_MS - 1);
    expect(store.state.toast?.help).toBe(43);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.toast).toBeNull();
    expect([TOAST_MS, TOAST_HELP_MS]).toEqual([2400, 12000]);
  });

  it('a newer toast replaces the old one and keeps its own time', async () => {
    const { store } = setup();
    store.showToast('first', 43);
    await vi.advanceTimersByTimeAsync(2000);
    store.showToast('second');
    await vi.advanceTimersByTimeAsync(2399);
    expect(store.state.toast.text).toBe('second');
    await vi.advanceTimersByTimeAsync(1);
    expect(store.state.toast).toBeNull();
  });
});

describe('disconnect', () => {
  async function ready(handlers) {
    const s = setup({ GetConnectionState: () => 'connected', ...handlers });
    await s.store.boot();
    return s;
  }

  it('sends a second StopTunnel at 5 s and lets its answer decide', async () => {
    let n = 0;
    const { bridge, store } = await ready({
      StopTunnel: () => {
        n += 1;
        if (n === 1) return new Promise((r) => setTimeout(() => r({ status: 'connected', stats: { bytesSent: 1, bytesRecv: 1 } }), 7000));
        return new Promise((r) => setTimeout(() => r({ status: 'disconnected', stats: { bytesSent: 9, bytesRecv: 9 } }), 3000));
      },
    });
    const t0 = Date.now();
    const done = store.disconnect();
    expect(store.state.uiState).toBe('disconnecting');
    await vi.advanceTimersByTimeAsync(4999);
    expect(bridge.callsOf('StopTunnel')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('StopTunnel').map((c) => [c.at - t0, c.args])).toEqual([[0, ['user']], [5000, ['user']]]);
    await vi.advanceTimersByTimeAsync(2000);
    // the first answer came at 7 s and was ignored
    expect(store.state.uiState).toBe('disconnecting');
    await vi.advanceTimersByTimeAsync(1000);
    await done;
    expect(store.state.connectionState).toBe('disconnected');
    expect(store.state.trafficStats).toEqual({ bytesSent: 9, bytesRecv: 9 });
    expect(store.state.uiState).toBeNull();
  });

  it('shows "failed" with the retry hint when neither call answers', async () => {
    const { store } = await ready({ StopTunnel: () => new Promise(() => {}) });
    const done = store.disconnect();
    await vi.advanceTimersByTimeAsync(10000);
    await done;
    expect(store.state.connectionState).toBe('failed');
    expect(store.state.toast.text).toBe('Disconnecting did not finish. Press again to retry.');
    expect(store.state.uiState).toBeNull();
  });

  it('treats "not available" as a failure, never as a stop', async () => {
    const { bridge, store } = await ready({});
    await store.disconnect();
    expect(bridge.names()).toContain('StopTunnel');
    expect(store.state.connectionState).toBe('failed');
    expect(store.state.serviceUnavailable).toBe(true);
    expect(store.state.toast.text).toBe('This is not available yet.');
  });

  it('ignores the power button while disconnecting', async () => {
    const { bridge, store } = await ready({ StopTunnel: () => new Promise(() => {}) });
    store.disconnect();
    store.pressPower();
    store.pressPower();
    await flush();
    expect(bridge.callsOf('StopTunnel')).toHaveLength(1);
    expect(bridge.names()).not.toContain('ConnectNode');
    expect(store.powerDisabled()).toBe(true);
  });
});

describe('network notice', () => {
  it('does not show an N2 from a background refresh and reports it with shown false', async () => {
    const { bridge, store } = setup();
    await store.boot();
    store.set({ tab: 'servers' });
    bridge.handlers.LoadServersFrom = () => { throw appError({ kind: 'network', networkCode: 'N2', authRequired: true }); };
    await store.onFocus('checkout:foreground');
    await flush();
    const load = bridge.callsOf('LoadServersFrom').at(-1);
    expect(load.args).toEqual([true, true, 'background_refresh']);
    expect(bridge.callsOf('ReportNetworkError').map((c) => c.args)).toEqual([['N2', 'background_refresh', false, 'background_source']]);
    expect(store.state.networkNotice).toBeNull();
  });

  it('shows and reports one notice for three failures of a code within 10 s', async () => {
    const { bridge, store } = setup({ ConnectNode: () => { throw appError({ kind: 'network', networkCode: 'N1' }); } });
    await store.boot();
    const notices = [];
    store.subscribe((s) => { if (s.networkNotice && s.networkNotice !== notices.at(-1)) notices.push(s.networkNotice); });
    for (let i = 0; i < 3; i++) {
      await store.connect({ serverId: 'jp-1' });
      await vi.advanceTimersByTimeAsync(3000);
    }
    expect(notices).toHaveLength(1);
    expect(notices[0]).toMatchObject({ code: 'N1', fromConnect: true });
    expect(bridge.callsOf('ReportNetworkError').map((c) => c.args)).toEqual([['N1', 'user_connect', true, '']]);
    // 10 s on, the same failure shows the notice again (the same one, still on the page) and
    // reports it again.
    await vi.advanceTimersByTimeAsync(1000);
    await store.connect({ serverId: 'jp-1' });
    expect(bridge.callsOf('ReportNetworkError').map((c) => c.args)).toEqual([
      ['N1', 'user_connect', true, ''], ['N1', 'user_connect', true, ''],
    ]);
    expect(store.state.networkNotice).toMatchObject({ code: 'N1', fromConnect: true });
    expect(store.state.uiState).toBeNull();
  });

  it('an N2 notice goes only after a validated recovery, which runs the retry', async () => {
    let online = false;
    const { bridge, store } = setup({
      ConnectNode: () => { if (!online) throw appError({ kind: 'network', networkCode: 'N2' }); return { status: 'connected', nodeId: 'jp-1' }; },
      ValidateNetworkRecovery: () => online,
    });
    await store.boot();
    await store.connect({ serverId: 'jp-1' });
    expect(store.state.networkNotice.code).toBe('N2');
    await store.pollNetwork();
    expect(store.state.networkNotice.code).toBe('N2');
    online = true;
    await store.pollNetwork();
    await flush();
    expect(store.state.networkNotice).toBeNull();
    expect(bridge.callsOf('ConnectNode')).toHaveLength(2);
    expect(store.state.connectionState).toBe('connected');
  });
});

describe('automatic reconnect', () => {
  async function connectedThenDropped(flags, network = () => ({ code: '', available: true })) {
    let state = 'connected';
    const s = setup({
      GetAppConfig: () => ({ flags, update: { kind: 'none' }, maintenance: { active: false } }),
      ConnectNode: () => { state = 'connected'; return { status: 'connected', nodeId: 'jp-1' }; },
      GetConnectionState: () => state,
      GetNetworkStatus: () => network(),
    });
    s.store.start();
    await vi.advanceTimersByTimeAsync(100);
    expect(s.store.state.bootState).toBe('ready');
    await s.store.connect({ serverId: 'jp-1' });
    await vi.advanceTimersByTimeAsync(2500);
    state = 'disconnected';
    return { ...s, drop: () => state };
  }

  it('reconnects a dropped connection by itself', async () => {
    const { bridge, store } = await connectedThenDropped({ keepConnectedEnabled: false });
    await vi.advanceTimersByTimeAsync(2500);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(2);
    expect(bridge.callsOf('ConnectNode')[1].args).toEqual(['jp-1']);
    expect(store.state.connectionState).toBe('connected');
    store.stop();
  });

  it('leaves the reconnect to the program with keepConnectedEnabled', async () => {
    const { bridge, store } = await connectedThenDropped({ keepConnectedEnabled: true });
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(1);
    expect(store.state.connectionState).toBe('disconnected');
    store.stop();
  });

  it('waits through a drop during "N1" and reconnects once the network is back', async () => {
    let code = 'N1';
    const { bridge, store } = await connectedThenDropped({ keepConnectedEnabled: false }, () => ({ code, available: code === '' }));
    await vi.advanceTimersByTimeAsync(7500);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(1);
    expect(store.state.connectionState).toBe('disconnected');
    code = '';
    await vi.advanceTimersByTimeAsync(1000);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(2500);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(2);
    store.stop();
  });

  it('does not reconnect after the user disconnected', async () => {
    const { bridge, store } = await connectedThenDropped({ keepConnectedEnabled: false });
    bridge.handlers.GetRecoveryStatus = () => ({ userDisconnected: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('ConnectNode')).toHaveLength(1);
    store.stop();
  });
});

describe('connect failures', () => {
  it.each([
    [{ kind: 'service_unavailable', code: 'LOCAL_SERVICE_UNAVAILABLE' }, (s) => expect(s.serviceNotice).toBe(true)],
    [{ kind: 'probe_failed', triedNodes: 3, otherVpn: true }, (s) => expect(s.connectFailure).toMatchObject({ triedNodes: 3, otherVpn: true })],
    [{ kind: 'node_offline' }, (s) => expect(s.toast).toMatchObject({ text: 'This server is offline.', help: 47 })],
    [{ kind: 'access_denied', reason: 'fair_use' }, (s) => expect(s.fairUseDialog).toBe(true)],
    [{ kind: 'not_implemented', message: 'ConnectNode is not available yet' }, (s) => expect(s.toast.text).toBe('This is not available yet.')],
    [{ kind: 'internal' }, (s) => expect(s.toast.help).toBe(43)],
  ])('%j', async (err, check) => {
    const { store } = setup({ ConnectNode: () => { throw appError(err); } });
    await store.boot();
    await store.connect({ serverId: 'jp-1' });
    check(store.state);
    expect(store.state.uiState).toBeNull();
  });

  // The ladder begins during the failing call: what the last poll kept cannot tell, a fresh read can.
  it.each([
    ['a search that began during the call', { ladder: { level: 'S3', nextRetrySeconds: 30 }, recovering: true }, { phase: 'failed' },
      (s) => { expect(s.connectFailure).toBeNull(); expect(s.autoSelectPrompt).toBe(false); expect(s.recovery.ladder.level).toBe('S3'); }],
    ['the prompt raised beside the search', { ladder: { level: 'S3' }, recovering: true }, { phase: 'failed', promptAutoSelect: true },
      (s) => { expect(s.connectFailure).toBeNull(); expect(s.autoSelectPrompt).toBe(true); }],
    ['no search', {}, { phase: 'failed' },
      (s) => { expect(s.connectFailure).toMatchObject({ triedNodes: 2 }); expect(s.autoSelectPrompt).toBe(false); }],
  ])('a probe failure with %s', async (_, recovery, progress, check) => {
    let failing = false;
    const { store } = setup({
      ConnectNode: () => { failing = true; throw appError({ kind: 'probe_failed', triedNodes: 2 }); },
      GetRecoveryStatus: () => (failing ? recovery : {}),
      GetConnectProgress: () => (failing ? progress : { phase: 'idle' }),
    });
    await store.boot();
    await store.connect({ serverId: 'jp-1' });
    check(store.state);
  });

  it('drops the answer of an abandoned connect', async () => {
    let release;
    const { store } = setup({ ConnectNode: () => new Promise((r) => { release = r; }), StopTunnel: () => ({ status: 'disconnected' }) });
    await store.boot();
    const c = store.connect({ serverId: 'jp-1' });
    await store.disconnect();
    release({ status: 'connected', nodeId: 'jp-1' });
    await c;
    expect(store.state.connectionState).toBe('disconnected');
  });
});

describe('quit question', () => {
  it('shows the program\'s texts and answers through the event', async () => {
    const { bridge, store } = setup();
    store.start();
    bridge.fire('app:quit-confirm', { message: 'Quit?', disconnect: 'D', keep: 'K', cancel: 'C', language: 'fa' });
    expect(store.state.quitDialog).toEqual({ message: 'Quit?', disconnect: 'D', keep: 'K', cancel: 'C', language: 'fa' });
    store.answerQuit('keep');
    store.answerQuit('keep');
    expect(bridge.emitted).toEqual([{ name: 'app:quit-choice', data: 'keep' }]);
    store.stop();
  });
});

describe('network poll', () => {
  it('shows the paused notice once for "V2" and clears it when the network is usable again', async () => {
    let st = { code: 'V2', available: false };
    const { store } = setup({ GetNetworkStatus: () => st });
    await store.boot();
    const seen = [];
    store.subscribe((s) => { if (s.networkNotice && s.networkNotice !== seen.at(-1)) seen.push(s.networkNotice); });
    await store.pollNetwork();
    await store.pollNetwork();
    expect(seen.map((n) => n.code)).toEqual(['V2']);
    st = { code: '', available: true, recovered: false };
    await store.pollNetwork();
    expect(store.state.networkNotice).toBeNull();
  });

  it('offers the sign-in when the status turns to "N2" and keeps it until a validated recovery', async () => {
    let st = { code: 'N2', available: false, authRequired: true };
    let online = false;
    const { bridge, store } = setup({ GetNetworkStatus: () => st, ValidateNetworkRecovery: () => online });
    await store.boot();
    await store.pollNetwork();
    expect(store.state.networkNotice).toEqual({ code: 'N2', fromConnect: false, authRequired: true });
    expect(bridge.callsOf('ReportNetworkError').map((c) => c.args)).toEqual([['N2', 'retry', true, '']]);

    // Closed, it stays closed while the network stays so; the next turn to "N2" offers it again.
    store.dismissNetworkNotice();
    await vi.advanceTimersByTimeAsync(11000);
    await store.pollNetwork();
    expect(store.state.networkNotice).toBeNull();
    st = { code: 'N1', available: false };
    await store.pollNetwork();
    expect(store.state.networkNotice).toBeNull();
    st = { code: 'N2', available: false, authRequired: true };
    await store.pollNetwork();
    expect(store.state.networkNotice).toMatchObject({ code: 'N2', authRequired: true });
    expect(bridge.callsOf('ReportNetworkError')).toHaveLength(2);

    // Only the backend's validation ends it, not a status that looks usable.
    st = { code: '', available: true, recovered: true };
    await store.pollNetwork();
    expect(store.state.networkNotice?.code).toBe('N2');
    online = true;
    await store.pollNetwork();
    expect(store.state.networkNotice).toBeNull();
  });

  it('"Try again" on the poll\'s sign-in notice checks the network and ends the notice once it is usable', async () => {
    let online = false;
    const { bridge, store } = setup({
      GetNetworkStatus: () => ({ code: 'N2', available: false, authRequired: true }),
      ValidateNetworkRecovery: () => online,
    });
    await store.boot();
    await store.pollNetwork();
    const before = bridge.callsOf('ValidateNetworkRecovery').length;
    await store.retryNetworkNotice();
    expect(bridge.callsOf('ValidateNetworkRecovery')).toHaveLength(before + 1);
    expect(store.state.networkNotice?.code).toBe('N2');
    online = true;
    await store.retryNetworkNotice();
    expect(store.state.networkNotice).toBeNull();
  });

  it('leaves a connect\'s "N2" notice and its retry in place', async () => {
    let online = false;
    const { bridge, store } = setup({
      GetNetworkStatus: () => ({ code: 'N2', available: false, authRequired: true }),
      ConnectNode: () => { if (!online) throw appError({ kind: 'network', networkCode: 'N2', authRequired: true }); return { status: 'connected', nodeId: 'jp-1' }; },
      ValidateNetworkRecovery: () => online,
    });
    await store.boot();
    await store.connect({ serverId: 'jp-1' });
    const notice = store.state.networkNotice;
    expect(notice).toMatchObject({ code: 'N2', fromConnect: true, authRequired: true });
    await store.pollNetwork();
    expect(store.state.networkNotice).toBe(notice);
    online = true;
    await store.pollNetwork();
    await flush();
    expect(bridge.callsOf('ConnectNode')).toHaveLength(2);
    expect(store.state.networkNotice).toBeNull();
  });

  it('retries an N3 notice every 30 s and a T1 notice at once on a clock change', async () => {
    let clockChanged = false;
    let failing = true;
    const { bridge, store } = setup({
      GetNetworkStatus: () => ({ code: '', available: true, recovered: false, clockChanged }),
      ConnectNode: () => { if (failing) throw appError({ kind: 'network', networkCode: 'N3' }); return { status: 'connected', nodeId: 'jp-1' }; },
    });
    await store.boot();
    await store.connect({ serverId: 'jp-1' });
    expect(store.state.networkNotice.code).toBe('N3');
    await vi.advanceTimersByTimeAsync(29000);
    await store.pollNetwork();
    expect(bridge.callsOf('ConnectNode')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1000);
    failing = false;
    await store.pollNetwork();
    expect(bridge.callsOf('ConnectNode')).toHaveLength(2);
    expect(store.state.networkNotice).toBeNull();

    failing = true;
    bridge.handlers.ConnectNode = () => { throw appError({ kind: 'network', networkCode: 'T1' }); };
    await store.connect({ serverId: 'jp-1' });
    expect(store.state.networkNotice.code).toBe('T1');
    clockChanged = true;
    await store.pollNetwork();
    expect(bridge.callsOf('ConnectNode')).toHaveLength(4);
  });

  it('reloads an empty-pending list once, 30 s later, in the background', async () => {
    const { bridge, store } = setup({ LoadServersFrom: () => ({ ...SERVER_LIST, emptyPending: true }) });
    await store.boot();
    const loads = () => bridge.callsOf('LoadServersFrom').map((c) => c.args);
    expect(loads()).toEqual([[true, false, 'bootstrap']]);
    await vi.advanceTimersByTimeAsync(30000);
    expect(loads()).toEqual([[true, false, 'bootstrap'], [true, true, 'background_refresh']]);
  });
});

describe('the search index', () => {
  it('is built while idle for the list the state keeps, also when the program answers the same list again', async () => {
    const { store } = setup();
    const lang = store.state.settings.language;
    const first = structuredClone(SERVER_LIST);
    store.applyServerList(first);
    // an equal answer leaves the state's list as it was
    store.applyServerList(structuredClone(SERVER_LIST));
    expect(store.state.serverList).toBe(first);
    expect(searchIndexReady(first, lang)).toBe(false);
    await vi.runAllTimersAsync();
    expect(searchIndexReady(first, lang)).toBe(true);
    // a failed refresh marks a copy of the same list: its servers need no index of their own
    store.serverListFailed();
    expect(store.state.serverList).not.toBe(first);
    expect(searchIndexReady(store.state.serverList, lang)).toBe(true);
  });
});
