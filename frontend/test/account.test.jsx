import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { appError } from './fakeBridge.js';
import { mountApp, unmountAll } from './mountApp.jsx';
import { setStorageScope } from '../src/lib/storage.js';

const LONG_ID = 'u_2f9c81d4e6a7b3c5d90';

async function mount({ handlers = {}, confirm = () => true, session = {} } = {}) {
  const confirmed = [];
  const { bridge, store, q, all } = await mountApp({
    CheckOrphanTunnel: () => ({ state: 'none' }),
    GetConnectionMode: () => ({ mode: 'auto', autoSelectAvailable: true }),
    RestoreSession: () => ({ isLoggedIn: true, isGuest: true, userId: LONG_ID, deviceId: 'd-1', hasEmail: false, ...session }),
    ...handlers,
  }, { tab: 'account', confirm: (text) => { confirmed.push(text); return confirm(text); } });
  const toggle = (name) => q(`[data-setting="${name}"] input`);
  return { bridge, store, q, all, toggle, confirmed };
}

beforeEach(() => { localStorage.clear(); setStorageScope('koravi'); });
afterEach(async () => {
  vi.useRealTimers();
  await unmountAll();
});

describe('account screen', () => {
  it('a guest sees the bind card and the support id shortened, copied whole, "Copied" for 1.5 s', async () => {
    const written = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { written.push(t); } } });
    const { q } = await mount();
    expect(q('.account-kind').textContent).toBe('Guest account');
    expect(q('.bind-card')).not.toBeNull();
    expect(q('.support-id code').textContent).toBe('u_2f9c81...3c5d90');
    vi.useFakeTimers();
    await act(async () => q('.support-id .copy').click());
    expect(written).toEqual([LONG_ID]);
    expect(q('.support-id .copy').textContent).toBe('Copied');
    await act(async () => vi.advanceTimersByTime(1499));
    expect(q('.support-id .copy').textContent).toBe('Copied');
    await act(async () => vi.advanceTimersByTime(1));
    expect(q('.support-id .copy').textContent).toBe('Copy');
    expect(q('.sign-out').textContent).toBe('Reset guest session');
    delete navigator.clipboard;
  });

  it('an 18-character id is shown whole', async () => {
    const { q } = await mount({ session: { userId: 'abcdefghij12345678' } });
    expect(q('.support-id code').textContent).toBe('abcdefghij12345678');
  });

  it('the kill switch while connected asks first; declining changes nothing', async () => {
    let answer = false;
    const { q, toggle, bridge, store, confirmed } = await mount({ confirm: () => answer });
    await act(async () => store.setConnectionState('connected'));
    await act(async () => toggle('killSwitch').click());
    expect(confirmed).toEqual(['The connection will be rebuilt to apply this. Continue?']);
    expect(bridge.callsOf('SaveDesktopSettings')).toEqual([]);
    expect(toggle('killSwitch').checked).toBe(false);
    expect(store.state.settings.killSwitchEnabled).toBe(false);
    answer = true;
    await act(async () => toggle('killSwitch').click());
    const [record] = bridge.callsOf('SaveDesktopSettings').at(-1).args;
    // the whole record, with LAN access following the kill switch while not chosen by the user
    expect(record).toEqual({ ...store.state.settings, killSwitchEnabled: true, allowLANEnabled: false });
    expect(Object.keys(record).sort()).toEqual(Object.keys(bridge.handlers.GetDesktopSettings()).sort());
    expect(toggle('killSwitch').checked).toBe(true);
    expect(q('[data-setting="allowLAN"] .warning')).toBeNull();
  });

  it('keep connected is listed only with its flag and marks the choice explicit', async () => {
    const plain = await mount();
    expect(plain.toggle('keepConnected')).toBeNull();
    await unmountAll();
    const { toggle, bridge } = await mount({
      handlers: { GetAppConfig: () => ({ flags: { present: true, keepConnectedEnabled: true }, update: { kind: 'none' }, maintenance: { active: false } }) },
    });
    await act(async () => toggle('keepConnected').click());
    expect(bridge.callsOf('SaveDesktopSettings').at(-1).args[0]).toMatchObject({ keepConnectedEnabled: false, keepConnectedExplicit: true });
  });

  it('a language change saves the whole record, reloads the list and closes the modal', async () => {
    const { q, bridge, store } = await mount();
    const loadsBefore = bridge.callsOf('LoadServersFrom').length;
    await act(async () => q('[data-setting="language"]').click());
    await act(async () => q('.language-modal [data-value="zh-Hans"]').click());
    const [record] = bridge.callsOf('SaveDesktopSettings').at(-1).args;
    expect(record.language).toBe('zh-Hans');
    expect(record.dnsOption).toBe('default');
    expect(bridge.callsOf('LoadServersFrom').length).toBe(loadsBefore + 1);
    expect(store.state.modal).toBeNull();
    expect(q('.account h1').textContent).toBe('账户');
  });

  it('a failed DNS save keeps the modal open and the old choice', async () => {
    const { q, store } = await mount({ handlers: { SaveDesktopSettings: () => { throw new Error('disk'); } } });
    await act(async () => q('[data-setting="dns"]').click());
    await act(async () => q('.dns-modal [data-value="google"]').click());
    expect(store.state.settings.dnsOption).toBe('default');
    expect(q('.dns-modal')).not.toBeNull();
    expect(store.state.toast.text).toContain('Something went wrong');
  });

  it('an e-mail account shows its profile, user id and the device failure; sign out and delete are offered', async () => {
    const { q, store } = await mount({
      session: { isGuest: false, hasEmail: true },
      handlers: { GetUserProfile: () => ({ id: 'p1', email: 'a@example.com', status: 'traffic_exceeded' }) },
    });
    expect(q('.account-kind').textContent).toBe('E-mail account');
    expect(q('.profile-card strong').textContent).toBe('a@example.com');
    expect(q('.profile-card .status').textContent).toBe('Data used up');
    expect(q('.user-id code').textContent).toBe('u_2f9c81...3c5d90');
    expect(q('.support-id')).toBeNull();
    expect(store.state.toast.text).toBe('Devices could not be loaded.');
    expect(q('.sign-out').textContent).toBe('Sign out');
    await act(async () => q('.delete-account').click());
    expect(q('[aria-labelledby="delete-modal-title"]')).not.toBeNull();
  });
});

describe('routing panel', () => {
  const prefs = (fields) => ({ GetRoutingPreferences: () => ({ mode: 'rules', selectedTemplateId: 'bypass-cn', userRules: [], ...fields }) });

  it('a stored "rules" mode with routing off shows only the global mode', async () => {
    const { q, all } = await mount({ handlers: { ...prefs({ routingEnabled: false, templateFallbackReason: 'routing_disabled' }) } });
    expect(q('[data-setting="routing"] .value').textContent).toBe('Global');
    await act(async () => q('[data-setting="routing"]').click());
    expect(all('.routing-modal .modes button').map((b) => b.dataset.mode)).toEqual(['global']);
    expect(q('.routing-modal [data-mode="global"]').getAttribute('aria-checked')).toBe('true');
    expect(q('.routing-modal .user-rules')).toBeNull();
    expect(q('.routing-modal .fallback').textContent).toBe('Routing is turned off');
  });

  it('adds a domain rule with the "domain:" prefix and keeps a "geosite:" value as it is', async () => {
    const saved = [];
    const { q, all } = await mount({
      handlers: {
        ...prefs({ routingEnabled: true, userRules: [{ type: 'port', port: '53', network: 'icmp', outboundTag: '' }] }),
        SaveRoutingPreferences: (p) => { saved.push(p); return { ...p, routingEnabled: true }; },
      },
    });
    await act(async () => q('[data-setting="routing"]').click());
    expect(all('.routing-modal .modes button').map((b) => b.dataset.mode)).toEqual(['global', 'rules', 'direct']);
    const form = q('.add-rule');
    const input = form.querySelector('input');
    const type = async (v) => act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, v);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await type('example.com');
    await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    await type('geosite:netflix');
    await act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(saved).toHaveLength(2);
    expect(saved[0]).toEqual({
      mode: 'rules',
      selectedTemplateId: 'bypass-cn',
      userRules: [
        { type: 'port', port: '53', outboundTag: 'proxy' },
        { type: 'domain', domain: ['domain:example.com'], outboundTag: 'proxy' },
      ],
    });
    expect(saved[1].userRules.at(-1)).toEqual({ type: 'domain', domain: ['geosite:netflix'], outboundTag: 'proxy' });
    expect(all('.routing-modal .rule')).toHaveLength(3);
  });

  it('a routing panel without the program\'s answer stays usable', async () => {
    const { q, all } = await mount();
    await act(async () => q('[data-setting="routing"]').click());
    expect(all('.routing-modal .modes button').map((b) => b.dataset.mode)).toEqual(['global']);
    expect(q('.routing-modal .applied').textContent).toBe('Not known yet');
  });

  it('what the program applied is said once, with its template', async () => {
    const { q } = await mount({
      handlers: {
        ...prefs({ routingEnabled: true, applied: { mode: 'rules', templateId: 'bypass-cn' } }),
        GetRoutingTemplates: () => [{ id: 'bypass-cn', displayName: 'Bypass mainland China', name: 'bypass' }],
      },
    });
    await act(async () => q('[data-setting="routing"]').click());
    expect(q('.routing-modal .applied').textContent).toBe('Applied: Rules · Bypass mainland China');
  });

  const TEMPLATES = [
    { id: 'builtin.smart-routing', name: 'smart' },
    { id: 'bypass-cn', displayName: 'Bypass mainland China', name: 'bypass', description: 'Direct for local sites' },
    { id: 'old-tpl', name: 'Old', displayHidden: true },
    { id: 'cached-hidden', name: 'Cached', displayHidden: true, displayFromCache: true },
  ];

  it('lists visible templates and geo status; a hidden selected template is replaced once by "bypass-cn"', async () => {
    const saved = [];
    const { q, all, store, bridge } = await mount({
      handlers: {
        ...prefs({ routingEnabled: true, selectedTemplateId: 'old-tpl' }),
        SaveRoutingPreferences: (p) => { saved.push(p); return { ...p, routingEnabled: true }; },
        GetRoutingTemplates: () => TEMPLATES,
        GetGeoAssetStatus: () => ({ directory: 'C:/geo', ready: false, files: [{ name: 'geoip.dat', ready: true }, { name: 'geosite.dat', ready: false }] }),
        UpdateGeoAssets: () => ({ directory: 'C:/geo', ready: true, files: [] }),
      },
    });
    await act(async () => q('[data-setting="routing"]').click());
    expect(all('.routing-modal .template').map((b) => b.querySelector('strong').textContent)).toEqual([
      store.t('routing.localName'), 'Bypass mainland China',
    ]);
    expect(saved.map((p) => p.selectedTemplateId)).toEqual(['bypass-cn']);
    expect(store.state.toast.text).toBe('Your template is no longer offered; another one was chosen.');
    expect(q('.routing-modal [data-id="bypass-cn"]').getAttribute('aria-pressed')).toBe('true');
    expect(q('.geo-status').textContent).toBe('Missing: geosite.dat');
    await act(async () => q('.geo-assets button').click());
    expect(bridge.callsOf('UpdateGeoAssets')).toHaveLength(1);
    expect(q('.geo-status').textContent).toBe('Geo databases ready');
    await act(async () => q('.routing-modal [data-id="builtin.smart-routing"]').click());
    expect(saved.map((p) => p.selectedTemplateId)).toEqual(['bypass-cn', 'builtin.smart-routing']);
  });

  it('a hidden template shown from the cache is kept, and failed loads leave the panel usable', async () => {
    const saved = [];
    const { q } = await mount({
      handlers: {
        ...prefs({ routingEnabled: true, selectedTemplateId: 'cached-hidden' }),
        SaveRoutingPreferences: (p) => { saved.push(p); return p; },
        GetRoutingTemplates: () => { throw new Error('offline'); },
        GetGeoAssetStatus: () => { throw new Error('pipe'); },
      },
    });
    await act(async () => q('[data-setting="routing"]').click());
    expect(saved).toEqual([]);
    expect(q('.templates').textContent).toContain('Routing could not be loaded.');
    expect(q('.add-rule')).not.toBeNull();
  });
});

describe('reporting', () => {
  it('a switch sends both values with the touched one flipped and reloads; a failure says so', async () => {
    let prefs = { usage_analytics: true, crash_reports: false, consent_version: 1, needs_consent: false };
    let fail = false;
    const { toggle, bridge, store } = await mount({
      handlers: {
        GetReportingPreferences: () => prefs,
        SetReportingPreferences: (usage, crash) => {
          if (fail) throw new Error('offline');
          prefs = { ...prefs, usage_analytics: usage, crash_reports: crash };
          return null;
        },
      },
    });
    expect(toggle('usage_analytics').checked).toBe(true);
    await act(async () => toggle('crash_reports').click());
    expect(bridge.callsOf('SetReportingPreferences').at(-1).args).toEqual([true, true]);
    expect(toggle('crash_reports').checked).toBe(true);
    fail = true;
    await act(async () => toggle('usage_analytics').click());
    expect(bridge.callsOf('SetReportingPreferences').at(-1).args).toEqual([false, true]);
    expect(store.state.toast.text).toBe('Your choice could not be saved.');
    expect(toggle('usage_analytics').checked).toBe(true);
  });

  it('the consent dialog makes the page inert, ignores Escape and closes after the acknowledgement', async () => {
    let prefs = { usage_analytics: false, crash_reports: false, consent_version: 0, needs_consent: true };
    const { q, bridge } = await mount({
      handlers: {
        GetReportingPreferences: () => prefs,
        AcknowledgeReportingConsent: () => { prefs = { ...prefs, needs_consent: false, consent_version: 1 }; return null; },
      },
    });
    const dialog = q('.consent-dialog');
    expect(dialog).not.toBeNull();
    expect(q('.page').hasAttribute('inert')).toBe(true);
    expect(dialog.contains(document.activeElement)).toBe(true);
    await act(async () => dialog.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(q('.consent-dialog')).not.toBeNull();
    await act(async () => dialog.querySelector('button.primary').click());
    expect(bridge.callsOf('AcknowledgeReportingConsent')).toHaveLength(1);
    expect(q('.consent-dialog')).toBeNull();
    expect(q('.page').hasAttribute('inert')).toBe(false);
  });
});

const typeInto = async (el, v) => act(async () => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
});
const submit = async (form) => act(async () => form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
const EMAIL = { isGuest: false, hasEmail: true };

describe('devices, password and redeem', () => {
  it('lists the devices of an e-mail account; rename and removal update the list and the count', async () => {
    const { q, all, bridge, store } = await mount({
      session: EMAIL,
      handlers: {
        GetDevices: () => ({ devices: [
          { id: 'd1', model: 'ThinkPad', osVersion: 'Windows 11', platform: 'windows', isCurrent: true },
          { id: 'd2', status: 'inactive' },
        ], deviceCount: 2, deviceLimit: 3 }),
        RenameDevice: (id, name) => ({ id, name }),
        RemoveDevice: () => null,
      },
    });
    expect(all('.devices .device .label').map((l) => l.textContent)).toEqual(['ThinkPad · Windows 11 · windows', 'inactive']);
    expect(q('.devices .count').textContent).toBe('2 of 3 devices');
    await act(async () => q('.device[data-id="d2"] .rename-start').click());
    await typeInto(q('.device[data-id="d2"] .rename input'), ' Office PC ');
    await submit(q('.device[data-id="d2"] .rename'));
    expect(bridge.callsOf('RenameDevice')[0].args).toEqual(['d2', 'Office PC']);
    expect(q('.device[data-id="d2"] .label').textContent).toBe('Office PC');
    await act(async () => q('.device[data-id="d1"] .remove').click());
    expect(all('.devices .device')).toHaveLength(1);
    expect(q('.devices .count').textContent).toBe('1 of 3 devices');
    expect(store.state.toast.text).toBe('Device removed');
  });

  it('the password modal refuses different values before any call and reports a failure', async () => {
    let fail = true;
    const { q, bridge, store } = await mount({
      session: EMAIL,
      handlers: { ChangePassword: () => { if (fail) throw new Error('x'); return null; } },
    });
    await act(async () => q('.profile-card button').click());
    const [a, b] = q('.password-modal').querySelectorAll('input');
    await typeInto(a, 'secret-1');
    await typeInto(b, 'secret-2');
    await submit(q('.password-modal form'));
    expect(q('.password-modal .error').textContent).toBe('The passwords do not match.');
    expect(bridge.callsOf('ChangePassword')).toEqual([]);
    await typeInto(b, 'secret-1');
    await submit(q('.password-modal form'));
    expect(q('.password-modal .error').textContent).toBe('Could not change the password.');
    fail = false;
    await submit(q('.password-modal form'));
    expect(bridge.callsOf('ChangePassword').at(-1).args).toEqual(['secret-1']);
    expect(q('.password-modal')).toBeNull();
    expect(store.state.toast.text).toBe('Password changed');
  });

  it('redeem: a blank code is refused, a rate limit blocks the button for its time, success names the plan', async () => {
    let limited = true;
    const { q, bridge, store } = await mount({
      handlers: {
        RedeemCode: () => { if (limited) throw appError({ kind: 'rate_limited', retryAfter: 5, message: 'slow down' }); return { planName: 'Pro' }; },
        RefreshEntitlements: () => ({ id: 'p1' }),
      },
    });
    await act(async () => q('[data-setting="redeem"]').click());
    const form = q('.redeem-modal form');
    await submit(form);
    expect(q('.redeem-modal .error').textContent).toBe('Please enter a code.');
    expect(bridge.callsOf('RedeemCode')).toEqual([]);
    vi.useFakeTimers();
    await typeInto(form.querySelector('input'), ' GIFT-1 ');
    await submit(form);
    expect(bridge.callsOf('RedeemCode')[0].args).toEqual(['GIFT-1']);
    expect(form.querySelector('button').disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(5000));
    expect(form.querySelector('button').disabled).toBe(false);
    limited = false;
    await submit(form);
    expect(bridge.callsOf('RefreshEntitlements')).toHaveLength(1);
    expect(store.state.toast.text).toBe('Redeemed: Pro');
    expect(q('.redeem-modal')).toBeNull();
  });

  it('redeem without a plan name says the servers follow when the refresh failed', async () => {
    const { q, store } = await mount({ handlers: { RedeemCode: () => ({ message: 'ok' }) } });
    await act(async () => q('[data-setting="redeem"]').click());
    await typeInto(q('.redeem-modal input'), 'X');
    await submit(q('.redeem-modal form'));
    expect(store.state.toast.text).toBe('Code redeemed. Servers will update shortly.');
  });
});

describe('welcome gift', () => {
  const GIFT = {
    GetAppConfig: () => ({ flags: { present: true, welcomeGiftEnabled: true }, update: { kind: 'none' }, maintenance: { active: false } }),
    GetUserProfile: () => ({ id: 'p1', welcomeGift: { campaignId: 'c1', days: 7, expiresAt: '2027-01-10T12:00:00Z' } }),
    GetReportingPreferences: () => ({ usage_analytics: false, crash_reports: false, consent_version: 0, needs_consent: true }),
    AckWelcomeGift: () => null,
    SetConnectionMode: () => null,
  };

  it('shows days, expiry and benefits before the consent; Escape dismisses and the consent follows', async () => {
    const { q, bridge } = await mount({ handlers: GIFT });
    const gift = q('.welcome-gift');
    expect(gift.querySelector('h2').textContent).toBe('A gift of 7 Pro days');
    expect(gift.querySelector('.expires').textContent).toBe('Valid until January 10, 2027');
    expect(gift.querySelectorAll('.benefits li')).toHaveLength(3);
    expect(gift.contains(document.activeElement)).toBe(true);
    expect(q('.consent-dialog')).toBeNull();
    expect(bridge.callsOf('AckWelcomeGift').map((c) => c.args)).toEqual([['c1']]);
    await act(async () => gift.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(q('.welcome-gift')).toBeNull();
    expect(q('.consent-dialog')).not.toBeNull();
  });

  it('the main button goes home and connects automatically when it can', async () => {
    const { q, bridge, store } = await mount({ handlers: GIFT });
    expect(store.state.tab).toBe('account');
    await act(async () => q('.welcome-gift button.primary').click());
    expect(store.state.tab).toBe('home');
    expect(bridge.callsOf('SetConnectionMode').at(-1).args).toEqual(['auto', '']);
    expect(bridge.callsOf('ConnectAuto')).toHaveLength(1);
  });
});

describe('debug logs', () => {
  it('shows the program\'s debug record and exports, reveals and clears the logs', async () => {
    let files = 3;
    const { q, bridge, store } = await mount({
      handlers: {
        GetDebugInfo: () => ({ connectionState: 'disconnected', killSwitchState: 'off', dataDir: 'C:/data', logDirectory: 'C:/data/logs', logFileCount: files, logTotalSizeBytes: files ? 2048 : 0, pendingDisconnectCount: 1, proxyCoreVersion: '' }),
        ClearDebugLogs: () => { files = 0; return null; },
      },
    });
    await act(async () => q('[data-setting="debug"]').click());
    const row = (k) => q(`.debug-modal [data-key="${k}"] dd`).textContent;
    expect(row('debug.connection')).toBe('disconnected');
    expect(row('debug.files')).toBe('3 · 2.0 KB');
    expect(row('debug.pendingReports')).toBe('1');
    expect(row('debug.proxyCoreVersion')).toBe('-');
    const button = (text) => [...q('.debug-modal').querySelectorAll('button')].find((b) => b.textContent === text);
    await act(async () => button('Export logs').click());
    expect(store.state.toast.text).toBe('Logs exported to C:/logs/koravi-debug-logs.txt');
    await act(async () => button('Open log folder').click());
    expect(bridge.callsOf('RevealDebugLogs')).toHaveLength(1);
    await act(async () => button('Clear logs').click());
    expect(store.state.toast.text).toBe('Logs cleared');
    expect(row('debug.files')).toBe('0 · 0 B');
  });
});

describe('notifications', () => {
  it('pages, opens and marks a message read, marks all read and deletes; the unread count follows', async () => {
    const pages = {
      '': { messages: [{ id: 'm1', title: 'Welcome', read: false }, { id: 'm2', title: 'Update', read: false }], nextCursor: 'c2', unreadCount: 3 },
      c2: { messages: [{ id: 'm3', title: 'Older', read: false }], nextCursor: '', unreadCount: 3 },
    };
    const { q, all, bridge, store } = await mount({
      handlers: {
        GetNotifications: (c) => pages[c],
        GetNotification: (id) => ({ id, title: 'Welcome', body: '<b>hi</b>' }),
        MarkNotificationRead: () => ({ unreadCount: 2 }),
        MarkAllNotificationsRead: () => ({ unreadCount: 0 }),
        DeleteNotification: () => null,
      },
    });
    await act(async () => q('[data-setting="notifications"]').click());
    expect(all('.notification')).toHaveLength(2);
    expect(q('[data-setting="notifications"] .value').textContent).toBe('3 unread');
    await act(async () => q('.notifications-modal .more').click());
    expect(bridge.callsOf('GetNotifications').map((c) => c.args)).toEqual([[''], ['c2']]);
    expect(all('.notification')).toHaveLength(3);
    expect(q('.notifications-modal .more')).toBeNull();
    await act(async () => q('.notification[data-id="m1"] .open').click());
    expect(q('.message .backend-text').textContent).toBe('<b>hi</b>');
    expect(q('.message b')).toBeNull();
    expect(store.state.unreadCount).toBe(2);
    await act(async () => [...q('.message').querySelectorAll('button')][0].click());
    expect(q('.notification[data-id="m1"]').className).toBe('notification read');
    await act(async () => q('.notification[data-id="m2"] .delete').click());
    expect(store.state.unreadCount).toBe(1);
    expect(all('.notification')).toHaveLength(2);
    await act(async () => q('.notifications-modal .unread button').click());
    expect(store.state.unreadCount).toBe(0);
    expect(all('.notification.unread')).toHaveLength(0);
  });

  it('a failed load says so and the modal still closes', async () => {
    const { q, store } = await mount();
    await act(async () => q('[data-setting="notifications"]').click());
    expect(q('.notifications-modal .error').textContent).toBe('Could not load messages');
    await act(async () => [...q('.notifications-modal .actions').querySelectorAll('button')][0].click());
    expect(store.state.modal).toBeNull();
  });
});
