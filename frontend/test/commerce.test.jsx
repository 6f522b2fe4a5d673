import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { appError, defaultHandlers } from './fakeBridge.js';
import { mountApp, unmountAll } from './mountApp.jsx';
import { setStorageScope } from '../src/lib/storage.js';

const FLAGS = { stripeDirectAppCheckoutEnabled: true, cryptoPaymentEnabled: true, lifetimePlanEnabled: true, stripeCustomerPortalEnabled: true };
const PLANS = [
  { id: 'monthly', name: 'Monthly', nameI18n: { 'zh-Hans': '月度' }, checkoutVariants: ['card_subscription_monthly', 'card_subscription_quarterly'], popular: true,
    checkoutOptions: [{ variant: 'card_subscription_monthly', unitAmount: 999, currency: 'USD', interval: 'month', intervalCount: 1 },
      { variant: 'card_subscription_quarterly', unitAmount: 2499, currency: 'USD', interval: 'month', intervalCount: 1 }],
    cryptoOptions: [{ variant: 'crypto_30', planId: 'monthly', durationDays: 30, unitAmount: 999, currency: 'USD', available: true, acceptedCurrencies: ['usdttrc20'] }] },
  { id: 'yen', name: 'Yen', checkoutVariants: ['card_subscription_annual'], checkoutOptions: [{ variant: 'card_subscription_annual', unitAmount: 999, currency: 'JPY', interval: 'year', intervalCount: 1 }] },
  { id: 'life', name: 'Lifetime', isLifetime: true, deviceLimit: 5, termsUrl: 'https://user@koravi.app/terms', checkoutVariants: ['card_lifetime'],
    checkoutOptions: [{ variant: 'card_lifetime', unitAmount: 19900, currency: 'USD', interval: 'one_time' }],
    cryptoOptions: [{ variant: 'crypto_lifetime', planId: 'life', durationDays: 0, unitAmount: 19900, currency: 'USD', available: true, isLifetime: true }] },
];
const VERIFIED = { id: 'u-1', isGuest: false, email: 'a@example.com', emailVerified: true, isPremium: false };

async function mount({ handlers = {}, flags = FLAGS, profile = VERIFIED } = {}) {
  const view = await mountApp({
    CheckOrphanTunnel: () => ({ state: 'none' }),
    GetConnectionMode: () => ({ mode: 'auto', autoSelectAvailable: true }),
    RestoreSession: () => ({ isLoggedIn: true, isGuest: false, userId: 'u-1', deviceId: 'd-1', hasEmail: true }),
    GetAppConfig: () => ({ ...defaultHandlers().GetAppConfig(), flags: { present: true, ...flags } }),
    GetUserProfile: () => profile,
    GetCachedUserProfile: () => profile,
    RefreshEntitlements: () => profile,
    GetSubscriptionPlans: () => PLANS,
    ...handlers,
  });
  await act(async () => view.store.set({ profile }));
  return view;
}

const text = (el) => el.textContent.replace(/[\u2066\u2069]/g, '');

beforeEach(() => { localStorage.clear(); setStorageScope('koravi'); });
afterEach(async () => {
  vi.useRealTimers();
  await unmountAll();
});

describe('plans modal', () => {
  it('"tray:upgrade" opens it: valid rows only, prices by minor units, lifetime without an unsafe terms link', async () => {
    const { bridge, store, q, all } = await mount();
    await act(async () => { store.start(); });
    await act(async () => { bridge.fire('tray:upgrade'); });
    store.stop();
    expect(q('.plans-modal')).not.toBeNull();
    expect(bridge.callsOf('GetSubscriptionPlans')).toHaveLength(1);
    expect(all('.plan-row').map((r) => r.dataset.plan)).toEqual(['monthly', 'yen']);
    expect(all('.plan-options .buy').map((b) => b.dataset.variant)).toEqual(['card_subscription_monthly']);
    expect(text(q('[data-plan="monthly"] .plan-price'))).toBe('$9.99 / month');
    expect(text(q('[data-plan="yen"] .plan-price'))).toBe('¥999 / year');
    expect(q('.lifetime-card')).not.toBeNull();
    expect(q('.lifetime-card .terms')).toBeNull();
    expect(all('.crypto-row').map((r) => r.dataset.variant)).toEqual(['crypto_30', 'crypto_lifetime']);
    expect(q('.crypto-group').textContent).toContain('Accepted: USDT (TRC20)');
  });

  it('a checkout opens pending with the check button; a processing status shows its text with help 75', async () => {
    const { bridge, store, q, click } = await mount({ handlers: {
      StartDirectCheckout: (id, variant) => ({ sessionId: 's', url: 'https://pay.example/s', status: 'open', idempotencyKey: 'k1', planId: id, variant, browserOpenFailed: true }),
      GetCheckoutStatus: () => ({ state: 'processing' }),
    } });
    await act(async () => store.openPaywall('default'));
    await click(q('.plan-options .buy'));
    expect(bridge.callsOf('StartDirectCheckout')[0].args).toEqual(['monthly', 'card_subscription_monthly']);
    expect(q('.plans-message').textContent).toBe('The browser could not be opened.');
    expect(q('.checkout-url').value).toBe('https://pay.example/s');
    expect(store.state.checkout.idempotencyKey).toBe('k1');
    await click(q('.check-now'));
    expect(q('.plans-message').textContent).toContain('being processed');
    expect(q('.plans-message .link')).not.toBeNull();
  });

  it('"not available" answers leave the modal open and usable', async () => {
    const { bridge, store, q, all, click } = await mount({ handlers: { GetSubscriptionPlans: undefined } });
    delete bridge.handlers.GetSubscriptionPlans;
    await act(async () => store.openPaywall('default'));
    expect(q('.load-failed').textContent).toContain('Plans could not be loaded.');
    bridge.handlers.GetSubscriptionPlans = () => PLANS;
    await click(q('.load-failed button'));
    expect(all('.plan-row')).toHaveLength(2);
    await click(q('.plan-options .buy'));
    expect(q('.plans-message').textContent).toBe('This is not available yet.');
    expect(q('.plan-options')).toBeNull();
    await click(q('.crypto-row'));
    expect(q('.crypto-group')).toBeNull();
    await click(q('.refresh-status'));
    expect(q('.plans-modal')).not.toBeNull();
  });

  it('a plan row reads its name in the current language', async () => {
    const { store, q } = await mount();
    await act(async () => store.saveSettings({ ...store.state.settings, language: 'zh-Hans' }));
    await act(async () => store.openPaywall('default'));
    expect(q('[data-plan="monthly"] .plan-name').textContent).toBe('月度');
    expect(q('[data-plan="yen"] .plan-name').textContent).toBe('Yen');
  });

  it('a lifetime purchase over an active card subscription asks first', async () => {
    const profile = { ...VERIFIED, stripeCardSubscriptionStatus: 'active' };
    const { bridge, store, q, click } = await mount({ profile, handlers: { StartDirectCheckout: () => ({ status: 'open' }) } });
    await act(async () => store.openPaywall('default'));
    await click(q('.buy-lifetime'));
    expect(bridge.callsOf('StartDirectCheckout')).toHaveLength(0);
    expect(q('.lifetime-prompt').textContent).toContain('active card subscription');
    await click(q('.lifetime-prompt .primary'));
    expect(bridge.callsOf('StartDirectCheckout')[0].args).toEqual(['life', 'card_lifetime']);
  });
});

describe('paywall entry', () => {
  it('a user with an unverified e-mail goes to the e-mail login first, then to the plans', async () => {
    const profile = { ...VERIFIED, emailVerified: false };
    const { store, q } = await mount({ profile, handlers: { VerifyLoginCode: () => ({ isLoggedIn: true }), GetUserProfile: () => VERIFIED } });
    await act(async () => store.openPaywall('trafficExhausted'));
    expect(q('.plans-modal')).toBeNull();
    expect(store.state.modal).toEqual({ name: 'login', thenPlans: true });
    await act(async () => store.set({ modal: { name: 'plans' }, profile: VERIFIED }));
    expect(q('.plans-modal .lead').textContent).toContain('You have used all your free data.');
  });

  it('an abandoned checkout from the program reads "not completed" until the account is paid premium', async () => {
    const { store, q } = await mount();
    await act(async () => store.set({ checkout: { state: 'idle', abandoned: true } }));
    await act(async () => store.openPaywall('default'));
    expect(q('.plans-message').textContent).toBe('The payment was not completed.');
    await act(async () => store.set({ profile: { ...VERIFIED, isPremium: true, premiumAccessSource: 'paid' } }));
    expect(q('.plans-message')).toBeNull();
  });
});

describe('checkout confirmation on focus', () => {
  it('a pending checkout read as `state` is awaited; confirmed shows the toast, dismisses it and clears the phase', async () => {
    const { bridge, store, q, click } = await mount({ handlers: {
      TakeDeepLinks: () => [],
      GetCheckoutStatus: () => ({ state: 'pending', startedAt: '2026-01-01T00:00:00Z', attempts: 0 }),
      AwaitCheckoutConfirmation: () => ({ state: 'confirmed', attempts: 1 }),
      DismissCheckout: () => null,
      OnForeground: () => null,
      StartDirectCheckout: () => ({ sessionId: 's', url: 'https://pay.example/s', idempotencyKey: 'k' }),
    } });
    await act(async () => store.openPaywall('default'));
    await click(q('.plan-options .buy'));
    expect(q('.check-now')).not.toBeNull();
    await act(async () => store.onFocus('focus'));
    expect(bridge.callsOf('AwaitCheckoutConfirmation')).toHaveLength(1);
    expect(bridge.callsOf('DismissCheckout')).toHaveLength(1);
    expect(store.state.toast.text).toBe(store.t('toast.checkoutConfirmed'));
    expect(q('.check-now')).toBeNull();
  });

  it('an abandoned answer of the wait is kept so the modal can tell it', async () => {
    const { store } = await mount({ handlers: { AwaitCheckoutConfirmation: () => ({ state: 'idle', abandoned: true }) } });
    await act(async () => store.awaitConfirmation());
    expect(store.state.checkout).toEqual({ state: 'idle', abandoned: true });
  });
});

describe('customer portal and invoice watch', () => {
  it('a second click on the portal while it opens does nothing', async () => {
    let release;
    const profile = { ...VERIFIED, isPremium: true, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription' };
    const { bridge, store, q, click } = await mount({ profile, handlers: { OpenCustomerPortal: () => new Promise((r) => { release = r; }) } });
    await act(async () => store.setTab('account'));
    const portal = q('.plan-card .portal');
    expect(portal.textContent).toBe('Manage subscription');
    await click(portal);
    expect(q('.plan-card .portal').textContent).toBe('Opening checkout…');
    await act(async () => store.commerce.openPortal());
    expect(bridge.callsOf('OpenCustomerPortal')).toHaveLength(1);
    await act(async () => release({ url: 'https://portal.example/' }));
    expect(q('.plan-card .portal').textContent).toBe('Manage subscription');
    await click(q('.plan-card .portal'));
    expect(bridge.callsOf('OpenCustomerPortal')).toHaveLength(2);
  });

  it('each of four focuses refreshes the invoice at once and restarts the 3 s and 8 s refreshes', async () => {
    const { bridge, store } = await mount({ handlers: {
      StartCryptoCheckout: () => ({ invoiceId: 'i1', payUrl: 'https://pay.example/i1', status: 'pending' }),
      RefreshCryptoCheckout: () => ({ state: 'pending' }),
    } });
    vi.useFakeTimers();
    const option = { key: 'monthly\u0000crypto_30', planId: 'monthly', variant: 'crypto_30', available: true };
    await act(async () => store.commerce.startCrypto(option));
    expect(bridge.callsOf('StartCryptoCheckout')[0].args).toEqual(['monthly', 'crypto_30']);
    const refreshes = () => bridge.callsOf('RefreshCryptoCheckout').length;
    for (let i = 0; i < 4; i++) {
      await act(async () => { store.commerce.onFocus(); });
      await act(async () => { await vi.advanceTimersByTimeAsync(1000); });
    }
    expect(refreshes()).toBe(4);
    await act(async () => { await vi.advanceTimersByTimeAsync(1999); });
    expect(refreshes()).toBe(4);
    await act(async () => { await vi.advanceTimersByTimeAsync(1); });
    expect(refreshes()).toBe(5);
    await act(async () => { await vi.advanceTimersByTimeAsync(5000); });
    expect(refreshes()).toBe(6);
    await act(async () => { await vi.advanceTimersByTimeAsync(20000); });
    expect(refreshes()).toBe(6);
    expect(store.state.commerce.invoiceMessage.key).toBe('crypto.pending');
  });

  it('a paid invoice ends the watch with its date and refreshes the profile', async () => {
    const { bridge, store } = await mount({ handlers: {
      StartCryptoCheckout: () => ({ invoiceId: 'i1', payUrl: 'https://pay.example/i1' }),
      RefreshCryptoCheckout: () => ({ state: 'paid', premiumExpiresAt: '2027-01-16T00:00:00Z' }),
    } });
    await act(async () => store.commerce.startCrypto({ key: 'k', planId: 'monthly', variant: 'crypto_30', available: true }));
    const before = bridge.callsOf('RefreshEntitlements').length;
    await act(async () => { store.commerce.onFocus(); });
    expect(store.state.commerce.invoiceMessage).toEqual({ key: 'crypto.paid', vars: { date: 'January 16, 2027' } });
    expect(store.state.commerce.invoice.finished).toBe(true);
    expect(bridge.callsOf('RefreshEntitlements').length).toBe(before + 1);
    await act(async () => { store.commerce.onFocus(); });
    expect(bridge.callsOf('RefreshCryptoCheckout')).toHaveLength(1);
  });

  it('a refunded invoice ends the watch with its own text, as an expired one does', async () => {
    for (const state of ['refunded', 'expired']) {
      const { bridge, store } = await mount({ handlers: {
        StartCryptoCheckout: () => ({ invoiceId: 'i1', payUrl: 'https://pay.example/i1' }),
        RefreshCryptoCheckout: () => ({ state, invoiceId: 'i1' }),
      } });
      await act(async () => store.commerce.startCrypto({ key: 'k', planId: 'monthly', variant: 'crypto_30', available: true }));
      await act(async () => { store.commerce.onFocus(); });
      expect(store.state.commerce.invoiceMessage).toEqual({ key: `crypto.${state}` });
      expect(store.state.commerce.invoice.finished).toBe(true);
      expect(store.t(`crypto.${state}`)).not.toBe(`crypto.${state}`);
      await act(async () => { store.commerce.onFocus(); });
      expect(bridge.callsOf('RefreshCryptoCheckout')).toHaveLength(1);
    }
  });

  it('an amount below the minimum marks the option unavailable with the dollar minimum and reloads the plans', async () => {
    const plans = [{ ...PLANS[0], cryptoOptions: [{ ...PLANS[0].cryptoOptions[0], minUsd: 5 }] }];
    const { bridge, store, q, click } = await mount({ handlers: {
      GetSubscriptionPlans: () => plans,
      StartCryptoCheckout: () => { throw appError({ kind: 'validation', code: 'CRYPTO_AMOUNT_BELOW_MINIMUM' }); },
    } });
    await act(async () => store.openPaywall('default'));
    await click(q('.crypto-row'));
    expect(q('.crypto-row').disabled).toBe(true);
    expect(q('.crypto-row .unavailable').textContent).toBe('Below the minimum of US$5.00');
    expect(bridge.callsOf('GetSubscriptionPlans')).toHaveLength(2);
  });
});
