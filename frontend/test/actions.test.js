import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { AppStore } from '../src/state/store.js';
import { installFakeBridge, appError } from './fakeBridge.js';
import { setStorageScope } from '../src/lib/storage.js';

const BUILT = {
  CheckOrphanTunnel: () => ({ state: 'none' }),
  GetConnectionMode: () => ({ mode: 'manual', nodeId: 'jp-1', autoSelectAvailable: true }),
  GetUserProfile: () => ({ id: 'p1' }),
  GetRoutingPreferences: () => ({ mode: 'global', template: 'builtin.smart-routing', rules: [] }),
};

async function ready(handlers = {}, confirm = () => true) {
  const bridge = installFakeBridge({ handlers: { ...BUILT, ...handlers } });
  const store = new AppStore({ location: { hash: '' }, confirm });
  await store.boot();
  expect(store.state.bootState).toBe('ready');
  return { bridge, store };
}

beforeEach(() => { vi.useFakeTimers(); localStorage.clear(); setStorageScope('koravi'); });
afterEach(() => vi.useRealTimers());

describe('settings', () => {
  it('switching the kill switch flips LAN access unless it was set explicitly', async () => {
    const { bridge, store } = await ready();
    await store.saveSettings({ ...store.state.settings, killSwitchEnabled: true });
    expect(bridge.callsOf('SaveDesktopSettings')[0].args[0]).toMatchObject({ killSwitchEnabled: true, allowLANEnabled: false });
    expect(store.state.toast.text).toBe('Settings saved');
    await store.saveSettings({ ...store.state.settings, killSwitchEnabled: false, allowLANExplicit: true, allowLANEnabled: false });
    expect(bridge.callsOf('SaveDesktopSettings')[1].args[0]).toMatchObject({ killSwitchEnabled: false, allowLANEnabled: false });
  });

  it('asks before rebuilding a live connection; declining changes nothing', async () => {
    const confirm = vi.fn(() => false);
    const { bridge, store } = await ready({ GetConnectionState: () => 'connected' }, confirm);
    const before = store.state.settings;
    expect(await store.saveSettings({ ...before, killSwitchEnabled: true })).toBe(false);
    expect(confirm).toHaveBeenCalledWith('The connection will be rebuilt to apply this. Continue?');
    expect(bridge.names()).not.toContain('SaveDesktopSettings');
    expect(store.state.settings).toBe(before);
  });

  it('tells a live connection what a change means', async () => {
    const { store } = await ready({ GetConnectionState: () => 'connected' });
    await store.saveSettings({ ...store.state.settings, dnsOption: 'cloudflare' });
    expect(store.state.toast.text).toBe('Saved. Reconnect to apply.');
    await store.saveSettings({ ...store.state.settings, allowLANEnabled: false, allowLANExplicit: true });
    expect(store.state.toast.text).toBe('Settings applied to the connection');
  });

  it('a failed save brings the previous settings back and says why', async () => {
    const { store } = await ready({ SaveDesktopSettings: () => { throw appError({ kind: 'network', networkCode: 'N1' }); } });
    const before = store.state.settings;
    await store.saveSettings({ ...before, notificationsEnabled: false });
    expect(store.state.settings).toBe(before);
    expect(store.state.toast.text).toBe('Settings could not be saved: Check your Wi-Fi or cable and try again.');
  });

  it('a new language answers in that language and reloads the list', async () => {
    const { bridge, store } = await ready();
    const loads = bridge.callsOf('LoadServersFrom').length;
    await store.saveSettings({ ...store.state.settings, language: 'tr' });
    expect(store.state.toast.text).toBe('Ayarlar kaydedildi');
    expect(bridge.callsOf('LoadServersFrom')).toHaveLength(loads + 1);
  });
});

describe('routing saves', () => {
  it('the last of several saves wins and a read started before it is dropped', async () => {
    const answers = [];
    const { bridge, store } = await ready({
      SaveRoutingPreferences: (p) => new Promise((r) => answers.push(() => r({ ...p, pendingReason: p.mode === 'rules' ? 'commit_failed' : '' }))),
    });
    let readAnswer;
    bridge.handlers.GetRoutingPreferences = () => new Promise((r) => { readAnswer = r; });
    const read = store.loadRouting();
    const done = store.saveRouting({ mode: 'direct', rules: [] });
    store.saveRouting({ mode: 'global', rules: [] });
    store.saveRouting({ mode: 'rules', rules: [] });
    readAnswer({ mode: 'stale' });
    await read;
    expect(store.state.routing.mode).not.toBe('stale');
    answers.shift()();
    await vi.advanceTimersByTimeAsync(0);
    answers.shift()();
    await done;
    expect(bridge.callsOf('SaveRoutingPreferences').map((c) => c.args[0].mode)).toEqual(['direct', 'rules']);
    expect(store.state.routing.mode).toBe('rules');
    expect(store.state.toast.text).toBe('Could not apply');
  });
});

describe('power button', () => {
  it('connects the quick-connect server when nothing is chosen, else asks for a server', async () => {
    const { bridge, store } = await ready({
      GetConnectionMode: () => ({ mode: 'manual', nodeId: '', autoSelectAvailable: false }),
      ConnectNode: (id) => ({ status: 'connected', nodeId: id }),
    });
    store.set({ selectedServerId: '' });
    store.pressPower();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf('ConnectNode')[0].args).toEqual(['jp-1']);
    expect(store.state.connectionState).toBe('connected');

    const b = await ready({ GetConnectionMode: () => ({ mode: 'manual', nodeId: '' }), GetCachedServers: () => ({ sections: [], quickConnect: {} }), LoadServersFrom: () => ({ sections: [{ servers: [{ id: 'x' }] }], quickConnect: {} }) });
    b.store.set({ selectedServerId: '' });
    b.store.pressPower();
    expect(b.store.state.toast.text).toBe('Choose a server first.');
    expect(b.store.state.tab).toBe('servers');
  });

  it('uses automatic selection in the automatic mode and reports a switched server', async () => {
    const { bridge, store } = await ready({
      GetConnectionMode: () => ({ mode: 'auto', autoSelectAvailable: true }),
      ConnectAuto: () => ({ status: 'connected', nodeId: 'de-1' }),
    });
    store.pressPower();
    await vi.advanceTimersByTimeAsync(0);
    expect(bridge.callsOf('ConnectAuto')[0].args).toEqual(['list']);
    expect(store.state.selectedServerId).toBe('de-1');
    expect(store.state.currentConnection).toMatchObject({ nodeId: 'de-1', autoSelect: true });

    const b = await ready({ ConnectNode: () => ({ status: 'connected', nodeId: 'de-1', switched: true }) });
    await b.store.connect({ serverId: 'jp-1' });
    expect(b.store.state.toast.text).toBe('Connected through Frankfurt 1 instead');
    expect(localStorage.getItem('koravi.test.lastSelectedServerId')).toBe('de-1');
  });
});

describe('sign-out and deletion', () => {
  it('sign-out forgets the account data and the stored server', async () => {
    const { store } = await ready({ Logout: () => ({ isLoggedIn: false }) });
    localStorage.setItem('koravi.test.lastSelectedServerId', 'jp-1');
    localStorage.setItem('koravi.test.cachedServerList', '[]');
    store.commerce.patch({ plans: [{ id: 'p' }], invoice: { invoiceId: 'i1' } });
    store.dedicated.patch({ enabled: true, nodes: [{ id: 'n1', status: 'ready' }] });
    await store.signOut();
    expect(store.state.bootState).toBe('loginRequired');
    expect(store.state.profile).toBeNull();
    expect([store.state.commerce.plans, store.state.commerce.invoice, store.state.dedicated.nodes]).toEqual([[], null, []]);
    expect(store.state.serverList.sections).toEqual([]);
    expect(localStorage.getItem('koravi.test.lastSelectedServerId')).toBeNull();
    expect(localStorage.getItem('koravi.test.cachedServerList')).toBeNull();
  });

  it('deleting the account boots again when the answer is signed in', async () => {
    const { bridge, store } = await ready({ DeleteAccount: () => ({ isLoggedIn: true, isGuest: true }) });
    const boots = bridge.callsOf('GetAppInfo').length;
    await store.deleteAccount();
    expect(bridge.names()).toContain('GetGroupedServers');
    expect(bridge.callsOf('GetAppInfo')).toHaveLength(boots + 1);
  });
});

describe('focus', () => {
  it('checks the orphan tunnel with "foreground" and applies a later forced update', async () => {
    const { bridge, store } = await ready({
      OnForeground: () => ({ appConfig: { flags: {}, update: { kind: 'forced' }, maintenance: { active: false } }, unreadKnown: true, unreadCount: 3 }),
    });
    await store.onFocus('focus');
    expect(bridge.callsOf('CheckOrphanTunnel').at(-1).args).toEqual(['foreground']);
    expect(store.state.bootState).toBe('forcedUpdate');
  });

  it('runs one check at a time and once more for a request during a run', async () => {
    let release;
    const { bridge, store } = await ready({ TakeDeepLinks: () => new Promise((r) => { release = r; }) });
    const first = store.onFocus('checkout:return');
    store.onFocus('checkout:return');
    store.onFocus('checkout:return');
    release([]);
    await vi.advanceTimersByTimeAsync(0);
    release([]);
    await first;
    expect(bridge.callsOf('TakeDeepLinks')).toHaveLength(2);
    expect(bridge.callsOf('OnForeground')).toHaveLength(2);
  });
});

describe('welcome gift and reporting consent', () => {
  const gift = { campaignId: 'wg-1', days: 7 };
  const config = () => ({ flags: { welcomeGiftEnabled: true }, update: { kind: 'none' }, maintenance: { active: false } });

  it('shows a new gift once, records and acknowledges it', async () => {
    const { bridge, store } = await ready({ GetAppConfig: config, GetUserProfile: () => ({ id: 'p1', welcomeGift: gift }), AckWelcomeGift: () => null });
    expect(store.state.welcomeGift).toEqual(gift);
    expect(JSON.parse(localStorage.getItem('koravi.test.welcomeGiftShown.p1'))).toEqual(['wg-1']);
    store.checkWelcomeGift();
    expect(bridge.callsOf('AckWelcomeGift').map((c) => c.args)).toEqual([['wg-1']]);
    expect(store.state.consentDialog).toBe(false);
  });

  it('a gift shown before is only acknowledged', async () => {
    localStorage.setItem('koravi.test.welcomeGiftShown.p1', '["wg-1"]');
    const { bridge, store } = await ready({ GetAppConfig: config, GetUserProfile: () => ({ id: 'p1', welcomeGift: gift }) });
    expect(store.state.welcomeGift).toBeNull();
    expect(bridge.callsOf('AckWelcomeGift')).toHaveLength(1);
  });

  it.each([
    [{ needs_consent: true }, true],
    [{ consent_version: 0 }, true],
    [{ consent_version: 1 }, false],
    [null, false],
  ])('reporting preferences %j ask for consent: %s', async (prefs, shown) => {
    const { store } = await ready({ GetReportingPreferences: () => prefs });
    expect(store.state.consentDialog).toBe(shown);
  });
});
