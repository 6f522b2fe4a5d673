import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { SERVER_LIST, appError } from './fakeBridge.js';
import { makeT } from '../src/i18n/index.js';
import { mountApp, unmountAll } from './mountApp.jsx';
import { setStorageScope } from '../src/lib/storage.js';

const BUILT = {
  CheckOrphanTunnel: () => ({ state: 'none' }),
  GetConnectionMode: () => ({ mode: 'manual', nodeId: 'jp-1', autoSelectAvailable: true }),
  GetUserProfile: () => ({ id: 'p1' }),
};

let container;
async function mount(handlers = {}) {
  const view = await mountApp({ ...BUILT, ...handlers });
  container = view.container;
  return { ...view, text: () => container.textContent };
}

beforeEach(() => { localStorage.clear(); setStorageScope('koravi'); });
afterEach(async () => {
  await unmountAll();
  document.documentElement.dir = '';
});

describe('screens', () => {
  it('a boot ends on the home screen with the server, its flag and the version', async () => {
    const { q, store } = await mount();
    expect(store.state.bootState).toBe('ready');
    expect(q('.app').dataset.boot).toBe('ready');
    expect(q('.power').textContent).toBe('Connect');
    expect(q('.status-heading').textContent).toBe('Not protected');
    expect(q('.server-card .fi.fi-jp')).not.toBeNull();
    expect(q('.server-card').textContent).toContain('Tokyo 1');
    expect(q('.server-card .location').textContent).toBe('Japan');
    expect(q('.status-bar .version').textContent).toBe('v1.4.0 · test');
    expect(q('.status-bar').textContent).toContain('Not connected');
    expect(q('.kill-switch-bar')).toBeNull();
    expect([...container.querySelectorAll('.tabs button')].every((b) => !b.disabled)).toBe(true);
  });

  // Each state as the store can hold it mid-way (a poll not yet back): every part of the screen
  // says the same, and the button's label is what pressing it does.
  it.each([
    ['connecting with the tunnel up for its probe', { uiState: 'connecting', connectionState: 'connected' },
      { heading: 'Connecting…', bar: 'Connecting…', power: 'Disconnect', ring: 'connecting', dotOn: false, timer: false, press: 'StopTunnel' }],
    ['a ladder searching with the tunnel down', { connectionState: 'disconnected', recovery: { recovering: true, ladder: { level: 'S3' } } },
      { heading: 'Searching for a working server', bar: 'Searching for a working server', power: 'Disconnect', ring: 'recovering', dotOn: false, timer: false, press: 'StopTunnel' }],
    ['paused by the network before the state poll', { connectionState: 'connected', connectedSince: Date.now() - 5000, networkCode: 'V2' },
      { heading: 'Not protected', bar: 'Not connected', power: 'Disconnect', ring: 'paused', dotOn: false, timer: false, press: 'StopTunnel' }],
    ['connected', { connectionState: 'connected', connectedSince: Date.now() - 5000 },
      { heading: 'Protected', bar: 'Connected', power: 'Disconnect', ring: 'connected', dotOn: true, timer: true, press: 'StopTunnel' }],
    ['disconnected', { connectionState: 'disconnected' },
      { heading: 'Not protected', bar: 'Not connected', power: 'Connect', ring: 'disconnected', dotOn: false, timer: false, press: 'ConnectNode' }],
  ])('%s: heading, bar, button, ring and timer agree', async (_, patch, want) => {
    const calls = [];
    const record = (name) => (...args) => { calls.push(name); return name === 'StopTunnel' ? { status: 'disconnected' } : { status: 'connected', nodeId: 'jp-1' }; };
    const { q, store } = await mount({ StopTunnel: record('StopTunnel'), ConnectNode: record('ConnectNode') });
    await act(async () => store.set(patch));
    const en = makeT('en');
    expect(q('.status-heading').textContent).toBe(want.heading.startsWith('Searching') ? en('recoveryLadder.searching') : want.heading);
    expect(q('.status-bar .status-text').textContent).toBe(want.bar.startsWith('Searching') ? en('recoveryLadder.searching') : want.bar);
    expect(q('.power').textContent).toBe(want.power);
    expect(q('.power-ring').dataset.state).toBe(want.ring);
    expect(!!q('.status-bar .dot.on')).toBe(want.dotOn);
    expect(!!q('.elapsed')).toBe(want.timer);
    await act(async () => q('.power').click());
    expect(calls).toEqual([want.press]);
  });

  it('the home card says the server\'s city with its country', async () => {
    const withCity = structuredClone(SERVER_LIST);
    withCity.sections[0].servers[0].city = 'Tokyo';
    const { q } = await mount({ GetCachedServers: () => withCity, LoadServersFrom: () => withCity });
    expect(q('.server-card .location').textContent).toBe('Tokyo, Japan');
  });

  it('renders backend texts as text and opens only a checked update address', async () => {
    const msg = '<img src=x onerror="alert(1)"> please update';
    const { q, bridge, store } = await mount({
      GetAppConfig: () => ({ flags: {}, update: { kind: 'forced', currentVersion: '1.4.0', latestVersion: '2.0.0', message: msg, url: 'file:///C:/Windows/System32/cmd.exe' }, maintenance: { active: false } }),
    });
    expect(store.state.bootState).toBe('forcedUpdate');
    expect(q('.forced-update').textContent).toContain('Version 1.4.0 is no longer supported. Please update to 2.0.0.');
    expect(q('.backend-text').textContent).toBe(msg);
    expect(q('.forced-update img[src="x"]')).toBeNull();
    const download = [...container.querySelectorAll('.forced-update button')].find((b) => b.textContent === 'Download update');
    await act(async () => { download.click(); });
    expect(bridge.opened).toEqual([]);
    expect(store.state.toast.text).toBe('This link cannot be opened.');
    await act(async () => {
      store.set({ appConfig: { ...store.state.appConfig, update: { ...store.state.appConfig.update, url: 'https://koravi.app/download' } } });
    });
    await act(async () => { download.click(); });
    expect(bridge.opened).toEqual(['https://koravi.app/download']);
    expect([...container.querySelectorAll('.tabs button')].every((b) => b.disabled)).toBe(true);
  });

  it('picks the update message of the language or a shorter prefix, else English', async () => {
    const { q, store } = await mount({
      GetAppConfig: () => ({ flags: {}, update: { kind: 'forced', message: 'plain', messageI18n: { EN: 'english', zh: '中文' } }, maintenance: { active: false } }),
    });
    expect(q('.backend-text').textContent).toBe('english');
    await act(async () => store.set({ settings: { ...store.state.settings, language: 'zh-Hans' } }));
    expect(q('.backend-text').textContent).toBe('中文');
    await act(async () => store.set({ settings: { ...store.state.settings, language: 'tr' } }));
    expect(q('.backend-text').textContent).toBe('english');
  });

  it('the quit dialog focuses "keep", answers by button or Escape, and is right to left in Persian', async () => {
    const { q, bridge, store } = await mount();
    store.start();
    await act(async () => bridge.fire('app:quit-confirm', { message: 'یک اتصال فعال است', disconnect: 'قطع', keep: 'نگه‌داشتن', cancel: 'لغو', language: 'fa' }));
    const dialog = q('.quit-dialog');
    expect(dialog.getAttribute('dir')).toBe('rtl');
    expect(dialog.querySelector('h2').textContent).toBe('Koravi VPN');
    expect([...dialog.querySelectorAll('button')].map((b) => b.dataset.choice)).toEqual(['keep', 'disconnect', 'cancel']);
    expect(document.activeElement.dataset.choice).toBe('keep');
    expect(q('.page').hasAttribute('inert')).toBe(true);
    await act(async () => dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(q('.quit-dialog')).toBeNull();
    await act(async () => bridge.fire('app:quit-confirm', { message: 'm', disconnect: 'Disconnect', keep: 'Keep', cancel: 'Cancel', language: 'en' }));
    expect(q('.quit-dialog').getAttribute('dir')).toBe('ltr');
    await act(async () => q('[data-choice="disconnect"]').click());
    expect(bridge.emitted).toEqual([{ name: 'app:quit-choice', data: 'cancel' }, { name: 'app:quit-choice', data: 'disconnect' }]);
    store.stop();
  });

  it('Persian turns the document right to left', async () => {
    const { q } = await mount({ GetDesktopSettings: () => ({ language: 'fa' }) });
    expect(document.documentElement.dir).toBe('rtl');
    expect(document.documentElement.lang).toBe('fa');
    expect(q('.power').textContent).toBe('اتصال');
  });

  it('the sign-in gate is in the user\'s language and direction from its first paint', async () => {
    const { q, store } = await mount({
      GetDesktopSettings: () => ({ language: 'fa' }),
      RestoreSession: () => ({ isLoggedIn: false }),
      EnsureSession: () => { throw appError({ kind: 'login_required', message: 'login' }); },
      GetSessionState: () => ({ phase: 'login_required', loginReason: 'session_expired' }),
    });
    expect(store.state.bootState).toBe('loginRequired');
    expect(document.documentElement.dir).toBe('rtl');
    expect(q('.gate.login h1').textContent).toBe(store.t('session.loginRequiredTitle'));
    expect(store.t('session.loginRequiredTitle')).not.toBe(makeT('en')('session.loginRequiredTitle'));
  });

  it('shows the kill-switch bar while the kill switch blocks, also on a gate', async () => {
    const { q, store } = await mount();
    await act(async () => store.set({ recovery: { killSwitchBlocking: true }, serviceUnavailable: true }));
    const bar = q('.kill-switch-bar');
    expect(bar.textContent).toContain('Kill switch is blocking the internet');
    expect([...bar.querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Restore internet', 'Reconnect', 'Recover network access']);
    await act(async () => store.set({ bootState: 'maintenance' }));
    expect(q('.maintenance')).not.toBeNull();
    expect([...q('.kill-switch-bar').querySelectorAll('button')].map((b) => b.textContent)).toEqual(['Restore internet', 'Recover network access']);
  });

  it('a failed boot offers retry and the log folder', async () => {
    const { q, bridge } = await mount({
      GetCachedServers: () => ({ sections: [] }),
      LoadServersFrom: () => { throw new Error(JSON.stringify({ kind: 'session_repair_failed' })); },
    });
    expect(q('.startup.failed').textContent).toContain('Your session could not be restored.');
    const [retry, logs] = q('.startup.failed').querySelectorAll('.actions button');
    await act(async () => logs.click());
    expect(bridge.names()).toContain('RevealDebugLogs');
    await act(async () => { retry.click(); });
    expect(bridge.names()).toContain('RetrySessionRepair');
  });
});

describe('binding an e-mail', () => {
  it('the guest card opens the login form; a verified code reloads the account', async () => {
    const { q, bridge, store } = await mount({
      RequestLoginCode: () => ({ resendAfter: 30 }),
      VerifyLoginCode: () => ({ isLoggedIn: true, hasEmail: true }),
      GetSessionState: () => ({ phase: 'ready', session: { isLoggedIn: true, hasEmail: true } }),
      GetDevices: () => ({ devices: [{ id: 'd1', name: 'This PC' }, { id: 'd2', name: 'Old' }], deviceCount: 2, deviceLimit: 3 }),
    });
    await act(async () => q('.email-card button').click());
    const form = q('.login-form');
    const [email, code] = form.querySelectorAll('input');
    const type = async (el, v) => act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await type(email, 'a@example.com');
    await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(bridge.callsOf('RequestLoginCode')[0].args).toEqual(['a@example.com']);
    expect(form.querySelector('button[type="submit"]').textContent).toMatch(/^Resend in \d+ s$/);
    await type(code, '123456');
    expect(form.querySelector('button[type="submit"]').textContent).toBe('Verify');
    await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(bridge.callsOf('VerifyLoginCode')[0].args).toEqual(['a@example.com', '123456']);
    expect(q('.login-form')).toBeNull();
    expect(store.state.toast.text).toBe('E-mail bound');
    // the reload holds the devices as the account screen's own load does: with their count
    expect(store.state.devices).toEqual({ devices: [{ id: 'd1', name: 'This PC' }, { id: 'd2', name: 'Old' }], count: 2, limit: 3 });
  });
  it('the countdown starts at the answer\'s seconds even when the clock moves between readings', async () => {
    const { q } = await mount({ RequestLoginCode: () => ({ resendAfter: 60 }) });
    await act(async () => q('.email-card button').click());
    const form = q('.login-form');
    const email = form.querySelector('input');
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(email, 'a@example.com');
      email.dispatchEvent(new Event('input', { bubbles: true }));
    });
    // Every reading of the clock is a millisecond later than the one before.
    let t = Date.now();
    const now = vi.spyOn(Date, 'now').mockImplementation(() => ++t);
    try {
      await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
      expect(form.querySelector('button[type="submit"]').textContent).toBe('Resend in 60 s');
    } finally {
      now.mockRestore();
    }
  });
});

describe('notices', () => {
  it('the orphan notice offers a reconnect; a failed clean-up offers a new check', async () => {
    const { q, bridge, store } = await mount();
    await act(async () => store.set({ orphanNotice: 'cleaned' }));
    expect(q('.orphan-notice').textContent).toContain('A connection left from an earlier run was closed.');
    expect(q('.orphan-notice button').textContent).toBe('Reconnect');
    await act(async () => store.set({ orphanNotice: 'failed' }));
    await act(async () => q('.orphan-notice button').click());
    expect(bridge.callsOf('CheckOrphanTunnel').at(-1).args).toEqual(['retry']);
  });

  it('a connect notice shows in the home screen, others at the top with a close button', async () => {
    const { q, store } = await mount();
    await act(async () => store.set({ networkNotice: { code: 'N4', fromConnect: true, authRequired: false } }));
    expect(q('.home .network-notice').dataset.code).toBe('N4');
    expect(q('.network-notice .close')).toBeNull();
    await act(async () => store.set({ networkNotice: { code: 'N3', fromConnect: false, authRequired: false } }));
    expect(q('.home .network-notice')).toBeNull();
    await act(async () => q('.notice-top .close').click());
    expect(store.state.networkNotice).toBeNull();
  });

  it('the sign-in notice opens the sign-in page; the date and time one the settings', async () => {
    const { q, bridge, store } = await mount({ OpenNetworkLogin: () => null, OpenDateTimeSettings: () => null });
    const button = (label) => [...document.querySelectorAll('.network-notice button')].find((b) => b.textContent === label);
    await act(async () => store.set({ networkNotice: { code: 'N2', fromConnect: false, authRequired: true } }));
    expect(q('.notice-top.network-notice').dataset.code).toBe('N2');
    expect(button('Open date and time settings')).toBeUndefined();
    await act(async () => button('Open sign-in page').click());
    expect(bridge.callsOf('OpenNetworkLogin')).toHaveLength(1);
    await act(async () => store.set({ networkNotice: { code: 'T1', fromConnect: false, authRequired: false } }));
    expect(button('Open sign-in page')).toBeUndefined();
    await act(async () => button('Open date and time settings').click());
    expect(bridge.callsOf('OpenDateTimeSettings')).toHaveLength(1);
  });
});
