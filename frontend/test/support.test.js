import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { AppStore } from '../src/state/store.js';
import { installFakeBridge, appError } from './fakeBridge.js';
import { feedbackBytes, diagnosticsFailureKey } from '../src/state/diagnostics.js';
import { transientFailure, dedicatedFailure, panelView, endingSoon, initialDedicated } from '../src/state/dedicated.js';
import { directUpdateErrorKey, updateProgress } from '../src/state/directUpdate.js';
import { errorRecord } from '../src/lib/errors.js';

const T0 = Date.parse('2026-12-16T12:00:00Z');
const iso = (ms) => new Date(ms).toISOString();
let clock;

function setup(handlers = {}, state = {}) {
  const bridge = installFakeBridge({ handlers });
  clock = T0;
  const store = new AppStore({ location: { hash: '' }, now: () => clock, confirm: () => true });
  store.set({ session: { userId: 'u-1', deviceId: 'd-1' }, sessionState: { generation: 1 }, bootState: 'ready', ...state });
  return { bridge, store, d: () => store.state.diagnostics };
}

afterEach(() => vi.useRealTimers());

describe('diagnostics requests', () => {
  const request = (extra) => ({ id: 'r1', status: 'pending', expiresAt: iso(T0 + 3600000), ...extra });

  it('an accepted request with a verbose window opens collecting and uploads by itself when the window ends', async () => {
    const st = { enabled: true, request: request({ status: 'accepted', verboseUntil: iso(T0 + 600000) }) };
    const { bridge, store, d } = setup({ GetDiagnosticsStatus: () => st, UploadDiagnostics: () => ({ code: 'K-42', expiresAt: '' }) });
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ dialog: 'diagnostics', phase: 'collecting', trigger: 'requested' });
    clock = T0 + 300000;
    await store.refreshDiagnostics();
    expect(bridge.callsOf('UploadDiagnostics')).toHaveLength(0);
    store.diagnostics.close();
    expect(d()).toMatchObject({ dialog: null, phase: 'collecting' });
    store.diagnostics.open('user');
    expect(d()).toMatchObject({ dialog: 'diagnostics', phase: 'collecting', trigger: 'requested' });
    store.diagnostics.close();
    clock = T0 + 600001;
    await store.refreshDiagnostics();
    expect(bridge.callsOf('UploadDiagnostics')[0].args).toEqual(['requested', '', 'r1']);
    expect(d()).toMatchObject({ dialog: 'diagnostics', phase: 'success', result: { code: 'K-42' } });
  });

  it('the same request id reported again after closing does not reopen; a new one does', async () => {
    let st = { enabled: true, request: request() };
    const { store, d } = setup({ GetDiagnosticsStatus: () => st, RespondDiagnosticsRequest: () => ({ enabled: true }) });
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ dialog: 'diagnostics', phase: 'consent' });
    await store.diagnostics.close();
    expect(d().dialog).toBeNull();
    await store.refreshDiagnostics();
    expect(d().dialog).toBeNull();
    st = { enabled: true, request: request({ id: 'r2' }) };
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ dialog: 'diagnostics', request: { id: 'r2' } });
  });

  it('closing a pending request declines it; a 409 decline closes without an error, another failure retries as a decline', async () => {
    const { bridge, store, d } = setup({
      GetDiagnosticsStatus: () => ({ enabled: true, request: request() }),
      RespondDiagnosticsRequest: () => { throw appError({ kind: 'conflict', status: 409 }); },
    });
    await store.refreshDiagnostics();
    await store.diagnostics.decline();
    expect(bridge.callsOf('RespondDiagnosticsRequest')[0].args).toEqual(['r1', false]);
    expect(d()).toMatchObject({ dialog: null, phase: 'idle', errorKey: '' });

    const s2 = setup({
      GetDiagnosticsStatus: () => ({ enabled: true, request: request({ id: 'r9' }) }),
      RespondDiagnosticsRequest: () => { throw appError({ kind: 'server_error', status: 503 }); },
    });
    await s2.store.refreshDiagnostics();
    await s2.store.diagnostics.close();
    expect(s2.d()).toMatchObject({ phase: 'error', errorKey: 'diagnostics.unavailable' });
    s2.bridge.handlers.RespondDiagnosticsRequest = () => ({ enabled: true });
    await s2.store.diagnostics.retry();
    expect(s2.bridge.callsOf('RespondDiagnosticsRequest').map((c) => c.args)).toEqual([['r9', false], ['r9', false]]);
    expect(s2.d().dialog).toBeNull();
  });

  it('agreeing to a pending request answers first, collects while the window is ahead, and a gone request closes quietly', async () => {
    const { bridge, store, d } = setup({
      GetDiagnosticsStatus: () => ({ enabled: true, request: request() }),
      RespondDiagnosticsRequest: () => ({ enabled: true, request: request({ status: 'accepted', verboseUntil: iso(T0 + 60000) }) }),
    });
    await store.refreshDiagnostics();
    await store.diagnostics.confirm();
    expect(bridge.callsOf('RespondDiagnosticsRequest')[0].args).toEqual(['r1', true]);
    expect(d().phase).toBe('collecting');
    bridge.handlers.UploadDiagnostics = () => { throw appError({ kind: 'not_found', status: 404 }); };
    await store.diagnostics.confirm();
    expect(d()).toMatchObject({ dialog: null, phase: 'idle', errorKey: '' });
  });

  it('a request that stops counting closes the requested flow; disabled diagnostics close the dialog but not the feedback form', async () => {
    let st = { enabled: true, request: request() };
    const { store, d } = setup({ GetDiagnosticsStatus: () => st });
    await store.refreshDiagnostics();
    st = { enabled: true, request: request({ expiresAt: iso(T0 - 1) }) };
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ dialog: null, phase: 'idle' });
    store.diagnostics.openFeedback();
    st = { enabled: false };
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ dialog: 'feedback', enabled: false });
  });

  it('a status 501 disables the controller; a user upload failing with a code picks its text', async () => {
    const { bridge, store, d } = setup({ GetDiagnosticsStatus: () => ({ enabled: true }) });
    await store.refreshDiagnostics();
    store.diagnostics.open('error_page');
    expect(d()).toMatchObject({ dialog: 'diagnostics', phase: 'consent', trigger: 'error_page' });
    bridge.handlers.UploadDiagnostics = () => { throw new Error(`upload failed: ${JSON.stringify({ kind: 'rate_limited', status: 429, code: 'DIAGNOSTICS_RATE_LIMITED' })}`); };
    await store.diagnostics.confirm();
    expect(d()).toMatchObject({ phase: 'error', errorKey: 'diagnostics.dailyLimit' });
    bridge.handlers.GetDiagnosticsStatus = () => { throw appError({ kind: 'not_implemented', status: 501 }); };
    await store.refreshDiagnostics();
    expect(d()).toMatchObject({ enabled: false, dialog: null });
    store.diagnostics.open('user');
    expect(d().dialog).toBeNull();
  });

  it('a change of account or session generation resets everything and drops older answers', async () => {
    let release;
    const { store, d } = setup({ GetDiagnosticsStatus: () => new Promise((r) => { release = r; }) });
    const pending = store.refreshDiagnostics();
    store.set({ sessionState: { generation: 2 } });
    store.diagnostics.checkScope();
    release({ enabled: true, request: request() });
    await pending;
    expect(d()).toMatchObject({ enabled: false, dialog: null });
  });

  it.each([
    [{ status: 413 }, false, 'diagnostics.tooLarge'],
    [{ status: 413 }, true, 'feedback.tooLarge'],
    [{ status: 429 }, false, 'diagnostics.rateLimited'],
    [{ status: 503 }, false, 'diagnostics.unavailable'],
    [{ status: 401 }, false, 'diagnostics.loginRequired'],
    [{ kind: 'session_invalid' }, false, 'diagnostics.loginRequired'],
    [{ kind: 'login_required' }, false, 'diagnostics.loginRequired'],
    [{ kind: 'network' }, false, 'diagnostics.failed'],
  ])('failure %j (feedback %s) → %s', (fields, feedback, key) => {
    expect(diagnosticsFailureKey(errorRecord(fields), { feedback })).toBe(key);
  });
});

describe('feedback', () => {
  const record = (message) => ({ type: 'bug', subject: 'Slow', message, attachDiagnostics: false });
  const sized = (bytes) => {
    const base = feedbackBytes(record(''));
    return 'a'.repeat(bytes - base);
  };

  it('61,441 bytes of JSON are refused before any call; 61,440 are sent', async () => {
    const { bridge, store, d } = setup({ SubmitFeedback: () => ({ feedbackId: 'F-1' }) });
    store.diagnostics.openFeedback();
    expect(feedbackBytes(record(sized(61441)))).toBe(61441);
    await store.diagnostics.submitFeedback(record(sized(61441)));
    expect(d()).toMatchObject({ phase: 'error', errorKey: 'feedback.tooLarge' });
    expect(bridge.callsOf('SubmitFeedback')).toHaveLength(0);
    await store.diagnostics.retry();
    expect(d().phase).toBe('idle');
    await store.diagnostics.submitFeedback(record(sized(61440)));
    expect(bridge.callsOf('SubmitFeedback')).toHaveLength(1);
    expect(d()).toMatchObject({ phase: 'success', feedbackId: 'F-1' });
  });

  it('trims and cuts the fields, refuses blanks, attaches only while enabled, and keeps the id after a failed attachment', async () => {
    const { bridge, store, d } = setup({
      GetDiagnosticsStatus: () => ({ enabled: true }),
      SubmitFeedback: () => ({ feedbackId: 'F-2', attachmentError: 'archive failed' }),
      UploadDiagnostics: () => ({ code: 'K-1' }),
    });
    store.diagnostics.openFeedback();
    await store.diagnostics.submitFeedback({ type: 'bug', subject: '   ', message: 'x' });
    expect(d().errorKey).toBe('feedback.required');
    await store.diagnostics.submitFeedback({ type: 'bug', subject: 's', message: 'm', attachDiagnostics: true });
    expect(bridge.callsOf('SubmitFeedback')[0].args[0].attachDiagnostics).toBe(false);
    store.diagnostics.close();
    await store.refreshDiagnostics();
    store.diagnostics.openFeedback();
    await store.diagnostics.submitFeedback({ type: `  ${'q'.repeat(40)}`, subject: ` ${'s'.repeat(300)} `, message: '  hello  ', attachDiagnostics: true });
    const sent = bridge.callsOf('SubmitFeedback')[1].args[0];
    expect([sent.type.length, sent.subject.length, sent.message, sent.attachDiagnostics]).toEqual([30, 255, 'hello', true]);
    expect(d()).toMatchObject({ phase: 'error', errorKey: 'feedback.attachmentFailed', feedbackId: 'F-2' });
    await store.diagnostics.retry();
    expect(bridge.callsOf('UploadDiagnostics')[0].args).toEqual(['feedback', 'F-2', '']);
    expect(d().phase).toBe('success');
  });
});

describe('dedicated nodes', () => {
  const flags = { dedicatedNodesEnabled: true };
  const withFlags = (store, profile = { isPremium: true }) => store.set({ appConfig: { ...store.state.appConfig, flags: { ...store.state.appConfig.flags, ...flags } }, profile });

  it('a create that failed with a network error is retried with the same key; another region gets a new one', async () => {
    let fail = true;
    const { bridge, store } = setup({
      CreateDedicatedNode: (region, proto, key) => {
        if (fail) throw appError({ kind: 'network' });
        return { id: 'n1', status: 'creating', regionId: region, key };
      },
    });
    withFlags(store);
    await store.dedicated.create('tokyo', 'wireguard');
    await store.dedicated.create('tokyo', 'wireguard');
    const [a, b] = bridge.callsOf('CreateDedicatedNode').map((c) => c.args);
    expect(a[0]).toBe('tokyo');
    expect(a[1]).toBe('wireguard');
    expect(a[2]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(b[2]).toBe(a[2]);
    await store.dedicated.create('tokyo', 'vless');
    const c = bridge.callsOf('CreateDedicatedNode')[2].args;
    expect([c[1], c[2] === a[2]]).toEqual(['', false]);
    fail = false;
    await store.dedicated.create('tokyo', '');
    expect(bridge.callsOf('CreateDedicatedNode')[3].args[2]).toBe(c[2]);
    store.dedicated.stop();
  });

  it('a non-transient failure drops the key and shows its text', async () => {
    const { bridge, store } = setup({ CreateDedicatedNode: () => { throw appError({ kind: 'validation', code: 'DEDICATED_QUOTA_EXCEEDED' }); } });
    withFlags(store);
    await store.dedicated.create('tokyo', '');
    await store.dedicated.create('tokyo', '');
    const keys = bridge.callsOf('CreateDedicatedNode').map((c) => c.args[2]);
    expect(keys[0]).not.toBe(keys[1]);
    expect(store.state.dedicated.errorKey).toBe('dedicated.error.quota');
    expect(bridge.callsOf('GetDedicatedNodes').length).toBeGreaterThan(0);
  });

  it('watches a busy node every 5 s: ready shows the toast and reloads the list; a vanished rebuild re-creates it', async () => {
    vi.useFakeTimers();
    let node = { id: 'n1', status: 'creating', progressStep: 'deploying', regionId: 'tokyo' };
    const { bridge, store } = setup({
      GetDedicatedNodes: () => ({ enabled: true, nodes: [node] }),
      GetDedicatedNode: () => node,
      DeleteDedicatedNode: () => ({ ...node, status: 'deleting' }),
      CreateDedicatedNode: (region) => ({ id: 'n2', status: 'creating', regionId: region }),
    });
    withFlags(store);
    await store.dedicated.load();
    await vi.advanceTimersByTimeAsync(4999);
    expect(bridge.callsOf('GetDedicatedNode')).toHaveLength(0);
    node = { ...node, status: 'ready', progressStep: 'done', serverId: 'ded-1' };
    await vi.advanceTimersByTimeAsync(1);
    expect(bridge.callsOf('GetDedicatedNode')).toHaveLength(1);
    expect(store.state.toast.text).toBe('Your server is ready');
    expect(bridge.callsOf('LoadServersFrom').length).toBeGreaterThan(0);
    await vi.advanceTimersByTimeAsync(10000);
    expect(bridge.callsOf('GetDedicatedNode')).toHaveLength(1);

    await store.dedicated.remove(node, { rebuild: true });
    bridge.handlers.GetDedicatedNode = () => { throw appError({ kind: 'not_found', code: 'DEDICATED_NOT_FOUND' }); };
    await vi.advanceTimersByTimeAsync(5000);
    expect(bridge.callsOf('CreateDedicatedNode')[0].args[0]).toBe('tokyo');
    expect(store.state.dedicated.nodes.map((n) => n.id)).toEqual(['n2']);
    store.dedicated.stop();
  });

  it('the feature switched off on the server hides the panel', async () => {
    const { store } = setup({ GetDedicatedNodes: () => { throw appError({ kind: 'forbidden', reason: 'dedicated_feature_off' }); } });
    withFlags(store);
    await store.dedicated.load();
    expect(panelView(store.state.dedicated, true, T0)).toBe('hidden');
  });

  it.each([
    [{ enabled: false }, true, 'hidden'],
    [{ enabled: true, nodes: [{ status: 'ready' }] }, false, 'node'],
    [{ enabled: true, nodes: [{ status: 'failed' }], promoUntil: iso(T0 + 1000) }, true, 'create'],
    [{ enabled: true, promoUntil: iso(T0 - 1000) }, true, 'promoEnded'],
    [{ enabled: true }, false, 'intro'],
  ])('view of %j (premium %s) is %s', (d, premium, view) => {
    expect(panelView({ ...initialDedicated(), ...d }, premium, T0)).toBe(view);
  });

  it('marks grace and near expiry as ending soon; sorts failures into transient and not', () => {
    expect(endingSoon({ status: 'expired_grace' }, T0)).toBe(true);
    expect(endingSoon({ status: 'ready', expiresAt: iso(T0 + 2 * 86400000) }, T0)).toBe(true);
    expect(endingSoon({ status: 'ready', expiresAt: iso(T0 + 4 * 86400000) }, T0)).toBe(false);
    expect(['network', 'server_error', 'service_unavailable', 'rate_limited', 'cancelled', 'unknown'].every((kind) => transientFailure(errorRecord({ kind })))).toBe(true);
    expect(transientFailure(errorRecord({ kind: 'internal' }))).toBe(true);
    expect(transientFailure(errorRecord({ kind: 'internal', code: 'X' }))).toBe(false);
    expect(transientFailure(errorRecord({ kind: 'validation' }))).toBe(false);
    expect(dedicatedFailure(errorRecord({ kind: 'x', code: 'DEDICATED_IP_CHANGE_LIMIT' }))).toEqual({ key: 'dedicated.error.ipLimit', effect: 'ipLimit' });
    expect(dedicatedFailure(errorRecord({ kind: 'x', code: 'SOMETHING' })).key).toBe('dedicated.error.generic');
  });
});

describe('direct update', () => {
  it('installing while connected disconnects first; the quit event follows only an "installing" answer', async () => {
    const order = [];
    const { bridge, store } = setup({
      GetDirectUpdateStatus: () => ({ state: 'ready' }),
      StopTunnel: () => { order.push('stop'); return { status: 'disconnected' }; },
      InstallDirectUpdate: () => { order.push('install'); return { state: 'installing' }; },
    }, { connectionState: 'connected' });
    const u = store.directUpdate;
    const hide = u.show();
    await u.read();
    await u.install();
    expect(store.state.directUpdate.confirmDisconnect).toBe(true);
    expect(order).toEqual([]);
    await u.install({ confirmed: true });
    expect(order).toEqual(['stop', 'install']);
    expect(bridge.emitted).toEqual([{ name: 'app:update-install-quit', data: {} }]);
    hide();
  });

  it('an answer other than "installing", or a failure, shows its text and emits nothing', async () => {
    const { bridge, store } = setup({ InstallDirectUpdate: () => ({ state: 'failed', errorCode: 'hash_mismatch' }) });
    await store.directUpdate.install();
    expect(store.state.directUpdate.installError).toBe('directUpdate.errorVerify');
    bridge.handlers.InstallDirectUpdate = () => { throw appError({ kind: 'internal' }); };
    bridge.handlers.GetDirectUpdateStatus = () => ({ state: 'ready' });
    await store.directUpdate.install();
    expect(store.state.directUpdate.installError).toBe('directUpdate.errorLaunch');
    expect(bridge.emitted).toEqual([]);
  });

  it('a failed disconnect keeps the installer from starting', async () => {
    const { bridge, store } = setup({ StopTunnel: () => { throw appError({ kind: 'service_unavailable' }); } }, { connectionState: 'connected' });
    await store.directUpdate.install({ confirmed: true });
    expect(bridge.callsOf('InstallDirectUpdate')).toHaveLength(0);
    expect(bridge.emitted).toEqual([]);
  });

  it('polls every 400 ms while downloading and stops when ready; a failed start counts as a network failure', async () => {
    vi.useFakeTimers();
    let st = { state: 'downloading', receivedBytes: 50, totalBytes: 200 };
    const { bridge, store } = setup({ GetDirectUpdateStatus: () => st });
    const hide = store.directUpdate.show();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(800);
    expect(bridge.callsOf('GetDirectUpdateStatus')).toHaveLength(3);
    st = { state: 'ready' };
    await vi.advanceTimersByTimeAsync(400);
    await vi.advanceTimersByTimeAsync(2000);
    expect(bridge.callsOf('GetDirectUpdateStatus')).toHaveLength(4);
    hide();
    await store.directUpdate.start();
    expect(store.state.directUpdate.status).toEqual({ state: 'failed', errorCode: 'network' });
  });

  it.each([
    ['hash_mismatch', 'directUpdate.errorVerify'], ['size_mismatch', 'directUpdate.errorVerify'],
    ['host_not_allowed', 'directUpdate.errorSource'], ['invalid_package', 'directUpdate.errorSource'],
    ['launch_failed', 'directUpdate.errorLaunch'], ['storage', 'directUpdate.errorStorage'],
    ['cancelled', 'directUpdate.cancelled'], ['', 'directUpdate.errorNetwork'], ['weird', 'directUpdate.errorNetwork'],
  ])('error %s → %s', (code, key) => {
    expect(directUpdateErrorKey(code)).toBe(key);
  });

  it.each([
    [{ state: 'downloading', receivedBytes: 199, totalBytes: 200 }, 99],
    [{ state: 'downloading', receivedBytes: 50 }, 0],
    [{ state: 'verifying', receivedBytes: 0, totalBytes: 200 }, 100],
    [{ state: 'ready' }, 100],
    [{ state: 'installing' }, 100],
  ])('progress of %j is %i', (st, pct) => {
    expect(updateProgress(st)).toBe(pct);
  });
});
