import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { defaultHandlers, SERVER_LIST } from './fakeBridge.js';
import { mountApp, unmountAll } from './mountApp.jsx';
import { setStorageScope } from '../src/lib/storage.js';

async function mount({ handlers = {}, flags = {}, config = {}, tab = 'account', profile = null } = {}) {
  const view = await mountApp({
    CheckOrphanTunnel: () => ({ state: 'none' }),
    GetConnectionMode: () => ({ mode: 'auto', autoSelectAvailable: true }),
    RestoreSession: () => ({ isLoggedIn: true, isGuest: false, userId: 'u-1', deviceId: 'd-1', hasEmail: true }),
    GetAppConfig: () => ({ ...defaultHandlers().GetAppConfig(), flags: { present: true, ...flags }, ...config }),
    ...handlers,
  });
  const { store } = view;
  if (profile) await act(async () => store.set({ profile }));
  if (store.state.bootState === 'ready') await act(async () => store.setTab(tab));
  return view;
}

beforeEach(() => { localStorage.clear(); setStorageScope('koravi'); });
afterEach(async () => {
  vi.useRealTimers();
  await unmountAll();
});

describe('feedback and diagnostics on the account screen', () => {
  it('the feedback form sends its record; a "not available" answer shows the failure and the form stays usable', async () => {
    const { bridge, q, all, click, type } = await mount();
    expect(q('[data-setting="diagnostics"]')).toBeNull();
    await click(q('[data-setting="feedback"]'));
    expect(q('.feedback-dialog')).not.toBeNull();
    expect(q('.feedback-dialog [name="attach"]')).toBeNull();
    await type(q('.feedback-dialog [name="subject"]'), '  Slow at night ');
    await type(q('.feedback-dialog [name="message"]'), 'Tokyo drops <b>often</b>');
    await click(q('.feedback-dialog [type="submit"]'));
    expect(bridge.callsOf('SubmitFeedback')[0].args[0]).toEqual({ type: 'bug', subject: 'Slow at night', message: 'Tokyo drops <b>often</b>', attachDiagnostics: false });
    expect(q('.feedback-dialog .error').textContent).toBe('The upload failed.');
    expect(all('.feedback-dialog [type="submit"]')).toHaveLength(1);
    await click(q('.feedback-dialog .close'));
    expect(q('.feedback-dialog')).toBeNull();
  });

  it('with diagnostics enabled the row opens consent; agreeing uploads and shows the code in a read-only field', async () => {
    const { bridge, store, q, click } = await mount({ handlers: {
      GetDiagnosticsStatus: () => ({ enabled: true }),
      UploadDiagnostics: () => ({ code: 'ABC-123', expiresAt: '' }),
    } });
    await act(async () => store.refreshDiagnostics());
    await click(q('[data-setting="diagnostics"]'));
    expect(q('.diagnostics-dialog [data-phase="consent"]')).not.toBeNull();
    expect(q('.diagnostics-dialog .decline')).toBeNull();
    await click(q('.diagnostics-dialog .agree'));
    expect(bridge.callsOf('UploadDiagnostics')[0].args).toEqual(['user', '', '']);
    expect(q('.diagnostics-dialog .result-code input').value).toBe('ABC-123');
    expect(q('.diagnostics-dialog .result-code input').readOnly).toBe(true);
  });

  it('"diagnostics:open" from the tray opens the dialog only while diagnostics are enabled', async () => {
    const { bridge, store, q } = await mount();
    await act(async () => { store.start(); });
    await act(async () => { bridge.fire('diagnostics:open'); });
    expect(q('.diagnostics-dialog')).toBeNull();
    bridge.handlers.GetDiagnosticsStatus = () => ({ enabled: true });
    await act(async () => store.refreshDiagnostics());
    await act(async () => { bridge.fire('diagnostics:open'); });
    store.stop();
    expect(q('.diagnostics-dialog')).not.toBeNull();
  });
});

describe('referral modal', () => {
  const status = {
    referralCode: 'KOR-7', referralLink: 'https://koravi.app/r/KOR-7', completedReferralCount: 2, pendingReferralCount: 1,
    canBindReferral: true, hasBoundReferral: false, milestones: [{ count: 1, rewardDays: 7, status: 'claimed' }, { count: 3, rewardDays: 30, claimable: true }],
  };

  it('shows code, link, counts and milestones; a claim refreshes the entitlements; a bound code hides the form', async () => {
    const written = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t) => { written.push(t); } } });
    const { bridge, q, all, click, type } = await mount({ flags: { referralEnabled: true }, handlers: {
      GetReferralStatus: () => status,
      ClaimReferralMilestone: (n) => ({ ...status, milestones: status.milestones.map((m) => (m.count === n ? { ...m, claimable: false, status: 'claimed' } : m)) }),
      BindReferralCode: () => ({ ...status, hasBoundReferral: true }),
      TrackFeatureUse: () => null,
    } });
    await click(q('[data-setting="referral"]'));
    expect(q('.referral-code code').textContent).toBe('KOR-7');
    expect(q('.referral-modal .counts').textContent).toBe('Invited: 3 · Rewarded: 2');
    expect(all('.milestones li').map((li) => li.textContent)).toEqual(['1 · 1 weekClaimed', '3 · 1 monthClaim']);
    await click(q('.referral-link .copy'));
    expect(written).toEqual(['https://koravi.app/r/KOR-7']);
    expect(bridge.callsOf('TrackFeatureUse').map((c) => c.args)).toContainEqual(['share']);
    const before = bridge.callsOf('RefreshEntitlements').length;
    await click(q('[data-count="3"] button'));
    expect(bridge.callsOf('ClaimReferralMilestone')[0].args).toEqual([3]);
    expect(bridge.callsOf('RefreshEntitlements').length).toBe(before + 1);
    expect(q('[data-count="3"] button')).toBeNull();
    await type(q('.referral-modal .bind input'), ' FRIEND1 ');
    await click(q('.referral-modal .bind button'));
    expect(bridge.callsOf('BindReferralCode')[0].args).toEqual(['FRIEND1']);
    expect(q('.referral-modal .bind')).toBeNull();
  });

  it('is not offered without the flag, and "not available" shows its text', async () => {
    const off = await mount();
    expect(off.q('[data-setting="referral"]')).toBeNull();
    await unmountAll();
    const { q, click } = await mount({ flags: { referralEnabled: true } });
    await click(q('[data-setting="referral"]'));
    expect(q('.referral-modal .error').textContent).toBe('Referrals are not available right now.');
  });
});

describe('plan card and guest notice on the account screen', () => {
  it('a guest with a taken checkout e-mail sees the notice; a not-available paywall still opens the plans modal', async () => {
    const profile = { id: 'u-1', isGuest: true, isPremium: false, directCheckoutEmailBindStatus: 'email_taken' };
    const { q, click } = await mount({ profile, flags: { stripeDirectAppCheckoutEnabled: true, stripeGuestCheckoutEnabled: true },
      handlers: { RestoreSession: () => ({ isLoggedIn: true, isGuest: true, userId: 'u-1', hasEmail: false }) } });
    expect(q('.guest-checkout').dataset.notice).toBe('guestCheckout.emailTaken');
    expect(q('.plan-card h3').textContent).toBe('Upgrade to Pro');
    await click(q('.plan-card .primary'));
    expect(q('.login-form')).not.toBeNull();
  });
});

describe('dedicated-node panel', () => {
  const list = {
    ...SERVER_LIST,
    sections: [...SERVER_LIST.sections, { key: 'dedicated_nodes', title: 'Mine', servers: [{ id: 'ded-1', name: 'My <i>server</i>', countryCode: 'JP', tier: 'pro', access: { allowed: true } }] }],
  };

  it('lists the node with its actions and hides the dedicated section; region names render as text', async () => {
    const { q, all } = await mount({
      tab: 'servers',
      flags: { dedicatedNodesEnabled: true },
      profile: { isPremium: true },
      handlers: {
        GetCachedServers: () => list, LoadServersFrom: () => list, GetGroupedServers: () => list,
        GetDedicatedNodes: () => ({ enabled: true, nodes: [{ id: 'n1', status: 'ready', regionId: '<b>tokyo</b>', serverId: 'ded-1', ipChangesRemaining: 2 }] }),
      },
    });
    expect(q('.dedicated-panel').dataset.view).toBe('node');
    expect(q('.dedicated-node .region').textContent).toBe('<b>tokyo</b>');
    expect(q('.dedicated-node b')).toBeNull();
    expect(all('.dedicated-node .actions button').map((b) => b.className)).toEqual(['primary connect', 'replace', 'rebuild', 'delete']);
    expect(q('[data-key="dedicated_nodes"]')).toBeNull();
  });

  it('stays out of the way when the program answers "not available"', async () => {
    const { q, all } = await mount({ tab: 'servers', flags: { dedicatedNodesEnabled: true } });
    expect(q('.dedicated-panel')).toBeNull();
    expect(all('.server-row, [data-key]').length).toBeGreaterThan(0);
  });
});

describe('direct-update panel on the forced-update screen', () => {
  it('a "not available" start shows the network text and a retry', async () => {
    const { bridge, q, click } = await mount({ config: { update: { kind: 'forced', currentVersion: '1.4.0', latestVersion: '1.5.0', directUpdate: true, url: 'https://koravi.app/download' } } });
    expect(q('.forced-update .direct-update').dataset.state).toBe('idle');
    await click(q('.direct-update .start'));
    expect(bridge.callsOf('StartDirectUpdate')).toHaveLength(1);
    expect(q('.direct-update .error').textContent).toBe('The download failed. Check your network.');
    expect(q('.direct-update .retry')).not.toBeNull();
    await click(q('.direct-update .website'));
    expect(bridge.opened).toEqual(['https://koravi.app/download']);
  });
});

describe('dedicated create form', () => {
  it('a premium user in the offer picks a region and a protocol; unavailable regions cannot be picked', async () => {
    const { bridge, q, all, click } = await mount({
      tab: 'servers',
      flags: { dedicatedNodesEnabled: true },
      profile: { isPremium: true },
      handlers: {
        GetDedicatedNodes: () => ({ enabled: true, promoUntil: '2099-01-01T00:00:00Z', nodes: [] }),
        GetDedicatedRegions: () => ({ regions: [{ regionId: 'tyo', name: 'Tokyo', countryCode: 'JP', available: true }, { regionId: 'sin', name: 'Singapore', countryCode: 'SG', available: false }], protocols: ['vless', 'wireguard'] }),
        CreateDedicatedNode: (region, proto) => ({ id: 'n1', status: 'creating', progressStep: 'allocating', regionId: region, protocol: proto || 'vless' }),
      },
    });
    expect(q('.dedicated-panel').dataset.view).toBe('create');
    expect(all('.dedicated-create [name="region"] option').map((o) => [o.value, o.disabled])).toEqual([['', false], ['tyo', false], ['sin', true]]);
    const pick = async (sel, value) => act(async () => {
      const el = q(sel);
      el.value = value;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await pick('.dedicated-create [name="region"]', 'tyo');
    await pick('.dedicated-create [name="protocol"]', 'wireguard');
    await click(q('.dedicated-create .create'));
    expect(bridge.callsOf('CreateDedicatedNode')[0].args.slice(0, 2)).toEqual(['tyo', 'wireguard']);
    expect(q('.dedicated-panel').dataset.view).toBe('node');
    expect(q('.dedicated-node .progress-steps').dataset.step).toBe('allocating');
  });
});
