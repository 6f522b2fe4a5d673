import { describe, it, expect } from 'vitest';
import {
  checkoutOptions, purchasablePlans, lifetimeOffer, selectedPlan, cryptoOptions, acceptedCurrencies, formatPrice,
  formatCryptoPrice, localisedText, safeTermsURL, checkoutFailure, cryptoFailure, planCard, guestNotice,
  needsVerifiedEmail, annualEquivalent,
} from '../src/lib/plans.js';
import { errorRecord } from '../src/lib/errors.js';

const strip = (s) => s.replace(/[\u2066\u2069\u00a0\u202f]/g, ' ').trim();
const opt = (variant, unitAmount, currency, interval, intervalCount) => ({ variant, unitAmount, currency, interval, intervalCount });
const plan = (id, options, variants = options.map((o) => o.variant), extra = {}) => ({ id, name: id, checkoutVariants: variants, checkoutOptions: options, ...extra });

describe('card and Alipay options', () => {
  it.each([
    ['quarterly with count 3', opt('card_subscription_quarterly', 2999, 'usd', 'month', 3), true],
    ['quarterly with count 1 is hidden', opt('card_subscription_quarterly', 2999, 'USD', 'month', 1), false],
    ['monthly with the count missing counts as 1', opt('card_subscription_monthly', 999, 'USD', 'month', undefined), true],
    ['monthly with count 2', opt('card_subscription_monthly', 999, 'USD', 'month', 2), false],
    ['annual on a month interval', opt('card_subscription_annual', 9999, 'USD', 'month', 1), false],
    ['plain subscription, any count', opt('card_subscription', 999, 'USD', 'month', 6), true],
    ['alipay one time', opt('alipay_30_day', 3000, 'CNY', 'one_time', 0), true],
    ['zero amount', opt('card_subscription_monthly', 0, 'USD', 'month', 1), false],
    ['fractional amount', opt('card_subscription_monthly', 9.99, 'USD', 'month', 1), false],
    ['two-letter currency', opt('card_subscription_monthly', 999, 'US', 'month', 1), false],
    ['fractional count', opt('card_subscription', 999, 'USD', 'month', 1.5), false],
    ['unknown variant', opt('card_weekly', 999, 'USD', 'week', 1), false],
  ])('%s', (_, o, shown) => {
    expect(checkoutOptions(plan('p', [o]), null)).toHaveLength(shown ? 1 : 0);
  });

  it('drops options not listed in the plan, duplicates, and plans left without options', () => {
    const p = plan('p', [opt('card_subscription_monthly', 999, 'USD', 'month', 1), opt('card_subscription_monthly', 899, 'USD', 'month', 1), opt('alipay_30_day', 3000, 'CNY', 'one_time')], ['card_subscription_monthly']);
    expect(checkoutOptions(p, null).map((o) => o.unitAmount)).toEqual([999]);
    const empty = plan('q', [opt('card_subscription_quarterly', 2999, 'USD', 'month', 1)]);
    expect(purchasablePlans([p, empty], null).map((x) => x.id)).toEqual(['p']);
  });

  it('a fixed Alipay premium sees only Alipay options', () => {
    const p = plan('p', [opt('card_subscription_monthly', 999, 'USD', 'month', 1), opt('alipay_30_day', 3000, 'CNY', 'one_time')]);
    expect(checkoutOptions(p, { isPremium: true, premiumPaidStripeKind: 'alipay_fixed' }).map((o) => o.variant)).toEqual(['alipay_30_day']);
  });

  it('selection keeps the chosen plan, else the preselected, the popular, the first', () => {
    const plans = [{ id: 'a' }, { id: 'b', popular: true }, { id: 'c', preselected: true }];
    expect(selectedPlan(plans, 'a').id).toBe('a');
    expect(selectedPlan(plans, 'gone').id).toBe('c');
    expect(selectedPlan(plans.slice(0, 2), '').id).toBe('b');
    expect(selectedPlan(plans.slice(0, 1), '').id).toBe('a');
    expect(selectedPlan([], 'a')).toBeNull();
  });
});

describe('prices', () => {
  it('999 in a currency without minor units reads 999; in US dollars 9.99', () => {
    expect(strip(formatPrice(999, 'JPY', 'en'))).toBe('¥999');
    expect(strip(formatPrice(999, 'USD', 'en'))).toBe('$9.99');
    expect(formatPrice(999, 'USD', 'ar')).toMatch(/^\u2066.*\u2069$/);
    expect(strip(formatPrice(999, 'USD', 'zh-Hans'))).toContain('9.99');
    expect(formatPrice(999, 'USD', 'fa')).toMatch(/[۰-۹]/);
    expect(formatCryptoPrice(999, 'USD')).toBe('US$9.99');
    expect(formatCryptoPrice(999, 'JPY')).toBe('JPY 999');
    expect(formatCryptoPrice(123456, 'EUR')).toBe('EUR 1,234.56');
  });
});

describe('lifetime plan', () => {
  const lifetime = plan('life', [opt('card_lifetime', 19900, 'USD', 'one_time')], ['card_lifetime'], { isLifetime: true, deviceLimit: 5 });
  it('is offered with the flag on, to users not yet lifetime, with a valid one-time option', () => {
    expect(lifetimeOffer([lifetime], {}, { lifetimePlanEnabled: true })?.option.unitAmount).toBe(19900);
    expect(lifetimeOffer([lifetime], {}, { lifetimePlanEnabled: false })).toBeNull();
    expect(lifetimeOffer([lifetime], { isLifetime: true }, { lifetimePlanEnabled: true })).toBeNull();
    const monthly = plan('life', [opt('card_lifetime', 19900, 'USD', 'month', 1)], ['card_lifetime'], { isLifetime: true });
    expect(lifetimeOffer([monthly], {}, { lifetimePlanEnabled: true })).toBeNull();
    expect(purchasablePlans([lifetime], {})).toEqual([]);
  });

  it.each([
    ['https://koravi.app/lifetime-terms', 'https://koravi.app/lifetime-terms'],
    ['HTTPS://koravi.app/t', 'https://koravi.app/t'],
    ['http://koravi.app/t', ''],
    ['https://user:pw@koravi.app/t', ''],
    ['https://user@koravi.app/t', ''],
    ['javascript:alert(1)', ''],
    ['file:///C:/terms.html', ''],
    ['', ''],
    [undefined, ''],
  ])('terms link %s → %s', (raw, url) => {
    expect(safeTermsURL(raw)).toBe(url);
  });

  it('shows the annual equivalent only for a decimal number of years', () => {
    expect(strip(annualEquivalent({ unitAmount: 20000, currency: 'USD' }, '2.5', 'en').price)).toBe('$80.00');
    expect(annualEquivalent({ unitAmount: 20000, currency: 'USD' }, 'about 3', 'en')).toBeNull();
    expect(annualEquivalent({ unitAmount: 20000, currency: 'USD' }, undefined, 'en')).toBeNull();
  });
});

describe('crypto options', () => {
  const co = (variant, extra = {}) => ({ variant, planId: 'p1', durationDays: 30, unitAmount: 999, currency: 'USD', available: true, ...extra });
  const plans = [{ id: 'p1', cryptoOptions: [
    co('crypto_30'), co('crypto_30'), co('crypto_365', { durationDays: 365 }),
    co('crypto_0', { durationDays: 0 }), co('crypto_lifetime', { durationDays: 0, isLifetime: true }),
    co('crypto_nocur', { currency: 'usdt' }), co('', {}), co('crypto_noplan', { planId: '' }),
  ] }];
  const variants = (profile, o) => cryptoOptions(plans, profile, o).map((x) => x.variant);

  it('keeps valid ones once; durationDays 0 only for the lifetime option', () => {
    expect(variants({})).toEqual(['crypto_30', 'crypto_365', 'crypto_lifetime']);
  });

  it.each([
    ['an active card subscription sees only the lifetime option', { stripeCardSubscriptionStatus: 'active' }, {}, ['crypto_lifetime']],
    ['a past-due card subscription too', { stripeCardSubscriptionStatus: 'past_due' }, {}, ['crypto_lifetime']],
    ['a lifetime user never sees the lifetime option', { isLifetime: true }, {}, ['crypto_30', 'crypto_365']],
    ['only lifetime offered', {}, { lifetimeOnly: true }, ['crypto_lifetime']],
  ])('%s', (_, profile, o, want) => {
    expect(variants(profile, o)).toEqual(want);
  });

  it('an option refused below the minimum becomes unavailable', () => {
    const [first] = cryptoOptions(plans, {}, { unavailable: new Set(['p1\u0000crypto_30']) });
    expect(first).toMatchObject({ available: false, unavailableReason: 'below_minimum' });
  });

  it('lists accepted coins by their names, joined per language', () => {
    const os = [{ acceptedCurrencies: ['usdttrc20', 'btc'] }, { acceptedCurrencies: ['btc', 'eth'] }];
    expect(acceptedCurrencies(os, 'en')).toBe('USDT (TRC20), BTC, eth');
    expect(acceptedCurrencies(os, 'zh-Hans')).toBe('USDT（TRC20）、BTC、eth');
    expect(acceptedCurrencies(os, 'fa')).toBe('USDT (TRC20)، BTC، eth');
  });
});

describe('localised plan texts', () => {
  const map = { en: 'Monthly', 'zh-Hans': '月度', 'ZH-HANT': '月度（繁）', tr: '  ', ar: 'شهري' };
  it.each([
    ['zh-Hans', '月度'], ['zh-TW', '月度（繁）'], ['zh_HK', '月度（繁）'], ['zh-CN', '月度'], ['ar-EG', 'شهري'],
    ['tr', 'Monthly'], ['fa', 'Monthly'], ['system', 'Monthly'],
  ])('%s → %s', (lang, text) => {
    expect(localisedText(map, 'plain', lang)).toBe(text);
  });
  it('falls back to the plain text', () => {
    expect(localisedText({ de: 'Monatlich' }, 'plain', 'fa')).toBe('plain');
    expect(localisedText(null, 'plain', 'en')).toBe('plain');
  });
});

describe('checkout failures', () => {
  const rec = (fields) => errorRecord(fields);
  const guest = { stripeGuestCheckoutEnabled: true };
  it.each([
    [{ kind: 'stripe', code: 'STRIPE_SUBSCRIPTION_EXISTS' }, {}, 'subscription.existing', ['refreshProfile']],
    [{ kind: 'stripe', code: 'STRIPE_PAYMENT_TYPE_OVERLAP' }, {}, 'subscription.overlap', []],
    [{ kind: 'stripe', code: 'STRIPE_CHECKOUT_IN_PROGRESS' }, {}, 'subscription.inProgress', []],
    [{ kind: 'stripe', code: 'STRIPE_PAYMENT_ALREADY_FINALIZED' }, {}, 'subscription.processingLater', ['processing', 'refreshProfile']],
    [{ kind: 'stripe', code: 'STRIPE_OTHER' }, {}, 'subscription.checkoutFailed', []],
    [{ kind: 'rate_limited' }, guest, 'guestCheckout.rateLimited', []],
    [{ kind: 'network' }, guest, 'guestCheckout.networkUnavailable', []],
    [{ kind: 'unknown', networkCode: 'N2' }, guest, 'guestCheckout.networkUnavailable', []],
    [{ kind: 'forbidden', message: 'a verified persistent account is required' }, {}, 'subscription.needEmail', ['emailLogin']],
    [{ kind: 'not_implemented' }, {}, 'subscription.checkoutUnavailable', ['hideCard']],
    [{ kind: 'validation' }, {}, 'subscription.loadFailed', ['reloadPlans']],
    [{ kind: 'unknown' }, {}, 'subscription.checkoutFailed', []],
    [{ kind: 'network' }, {}, null, []],
    [{ kind: 'stripe', code: 'LIFETIME_ALREADY_ACTIVE' }, {}, 'lifetime.alreadyActive', ['refreshProfile']],
    [{ kind: 'stripe', code: 'LIFETIME_SOLD_OUT' }, {}, 'lifetime.soldOut', ['reloadPlans']],
    [{ kind: 'validation', status: 400, message: 'unsupported checkout variant "card_lifetime"' }, {}, 'lifetime.unavailable', ['refreshConfig', 'reloadPlans']],
    [{ kind: 'forbidden', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE', reason: 'checkout_open' }, {}, 'guestCheckout.checkoutOpen', []],
    [{ kind: 'forbidden', code: 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE' }, {}, 'guestCheckout.purchaseExists', []],
  ])('%j', (fields, flags, key, effects) => {
    expect(checkoutFailure(rec(fields), flags)).toEqual({ key, effects });
  });

  it.each([
    [{ kind: 'validation', code: 'CRYPTO_PAYMENT_OVERLAP' }, 'crypto.overlap', []],
    [{ kind: 'validation', code: 'CRYPTO_AMOUNT_BELOW_MINIMUM' }, null, ['belowMinimum', 'reloadPlans']],
    [{ kind: 'server_error', status: 501 }, null, ['hideCrypto']],
    [{ kind: 'not_implemented' }, null, ['hideCrypto']],
    [{ kind: 'forbidden', status: 403, message: 'verified persistent account required' }, 'crypto.needLogin', ['emailLogin']],
    [{ kind: 'server_error', status: 429 }, 'crypto.rateLimited', []],
    [{ kind: 'network' }, 'crypto.network', []],
    [{ kind: 'server_error' }, 'crypto.unavailable', []],
    [{ kind: 'validation', code: 'LIFETIME_SOLD_OUT' }, 'lifetime.soldOut', ['reloadPlans']],
  ])('crypto %j', (fields, key, effects) => {
    expect(cryptoFailure(rec(fields))).toEqual({ key, effects });
  });
});

describe('plan card', () => {
  const email = { hasEmail: true };
  const flags = { stripeDirectAppCheckoutEnabled: true, stripeCustomerPortalEnabled: true };
  const card = (p, f = flags, session = email, now = Date.parse('2026-12-16T12:00:00Z')) => planCard(p, session, f, { now, lifetimeOffered: true });
  const paidCard = { isPremium: true, isGuest: false, emailVerified: true, premiumAccessSource: 'paid', premiumPaidProvider: 'stripe', premiumPaidStripeKind: 'card_subscription', premiumExpiresAt: '2027-01-16T00:00:00Z' };

  it.each([
    ['lifetime', { isLifetime: true, isPremium: true }, 'account.lifetimeMember', 'account.lifetimeDetail', null],
    ['paid card subscriber with the portal', paidCard, 'account.premiumPaid', 'account.premiumExpiry', 'portal'],
    ['paid card subscriber, portal off', paidCard, 'account.premiumPaid', 'account.premiumExpiry', 'refresh', { stripeDirectAppCheckoutEnabled: true }],
    ['promo premium without expiry', { isPremium: true, premiumAccessSource: 'promo' }, 'account.premiumPromo', 'subscription.activeBody', 'extend'],
    ['free user with checkout', { isPremium: false }, 'account.upgradePro', 'account.subscriptionHelp', 'upgrade'],
    ['free user without checkout', { isPremium: false }, 'account.upgradePro', 'subscription.checkoutUnavailable', 'upgrade', {}],
    ['past due, not premium any more', { isPremium: false, isGuest: false, emailVerified: true, stripeCardSubscriptionStatus: 'past_due' }, 'account.upgradePro', 'account.subscriptionHelp', 'portal'],
    ['unverified e-mail gets no portal', { ...paidCard, emailVerified: false }, 'account.premiumPaid', 'account.premiumExpiry', 'refresh'],
  ])('%s', (_, p, title, detail, button, f = flags) => {
    const c = card(p, f);
    expect([c.title, c.detail.key, c.button]).toEqual([title, detail, button]);
  });

  it('adds the renewal warning and the Alipay days left (at least 1); the lifetime entry for premium', () => {
    expect(card({ isPremium: false, stripeCardSubscriptionStatus: 'past_due' }).extras).toEqual([{ key: 'subscription.renewalFailed' }]);
    const alipay = { isPremium: true, premiumPaidStripeKind: 'alipay_fixed', premiumAccessSource: 'paid', premiumExpiresAt: '2026-12-18T00:00:00Z' };
    expect(card(alipay).extras).toEqual([{ key: 'account.expiringSoon', vars: { days: 2 } }]);
    expect(card({ ...alipay, premiumExpiresAt: '2026-12-16T12:30:00Z' }).extras[0].vars.days).toBe(1);
    expect(card({ ...alipay, premiumExpiresAt: '2026-12-25T00:00:00Z' }).extras).toEqual([]);
    expect(card(alipay).lifetimeEntry).toBe(true);
    expect(card({ isPremium: false }).lifetimeEntry).toBe(false);
  });
});

describe('verified e-mail and guest notices', () => {
  it.each([
    [{ isGuest: true }, true],
    [{ isGuest: false, email: 'a@b.c', emailVerified: false }, true],
    [{ isGuest: false, email: '', emailVerified: true }, true],
    [{ isGuest: false, email: 'x@KORAVI.local', emailVerified: true }, true],
    [{ isGuest: false, email: 'a@b.c', emailVerified: true }, false],
  ])('%j needs a verified e-mail: %s', (profile, want) => {
    expect(needsVerifiedEmail(profile, null)).toBe(want);
  });

  it('before the profile arrives, the session decides', () => {
    expect(needsVerifiedEmail(null, { isGuest: false, hasEmail: true })).toBe(false);
    expect(needsVerifiedEmail(null, { isGuest: true, hasEmail: false })).toBe(true);
    expect(needsVerifiedEmail(null, null)).toBe(true);
  });

  it('shows the notice by bind status; the account screen only for taken and missing', () => {
    const flags = { stripeDirectAppCheckoutEnabled: true, stripeGuestCheckoutEnabled: true };
    const p = (status, extra) => ({ isGuest: true, directCheckoutEmailBindStatus: status, ...extra });
    expect(guestNotice(p('bound', { email: 'a@b.c' }), flags)).toEqual({ key: 'guestCheckout.bound', email: 'a@b.c', confirm: true });
    expect(guestNotice(p('bound'), flags, { accountScreen: true })).toBeNull();
    expect(guestNotice(p('email_taken'), flags, { accountScreen: true })?.key).toBe('guestCheckout.emailTaken');
    expect(guestNotice(p('email_missing'), flags)?.key).toBe('guestCheckout.emailMissing');
    expect(guestNotice(p('email_missing'), { stripeDirectAppCheckoutEnabled: true })).toBeNull();
    expect(guestNotice({ ...p('email_missing'), isGuest: false }, flags)).toBeNull();
  });
});
