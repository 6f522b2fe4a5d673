// What the plans modal may offer, how prices read, and which text a checkout failure shows.
import { normaliseLanguage } from '../i18n/index.js';
import { errorTextKey } from './errors.js';

// the address the backend gives device-bound accounts; the program uses the same domain
const GUEST_EMAIL_DOMAIN = '@koravi.local';
const DAY_MS = 86400000;

export function checkoutEnabled(flags) {
  return !!(flags?.stripeDirectAppCheckoutEnabled || flags?.cryptoPaymentEnabled);
}

// Without a profile yet, the session tells whether an e-mail is bound at all.
export function needsVerifiedEmail(profile, session) {
  if (!profile) return session?.isGuest !== false || !session?.hasEmail;
  const email = String(profile.email || '').trim().toLowerCase();
  if (profile.isGuest !== false || !email || email.endsWith(GUEST_EMAIL_DOMAIN)) return true;
  return profile.emailVerified !== true;
}

const isCardSubscriber = (p) => p?.stripeCardSubscriptionStatus === 'active' || p?.stripeCardSubscriptionStatus === 'past_due';
const isFixedAlipay = (p) => !!p?.isPremium && p?.premiumPaidStripeKind === 'alipay_fixed';
const isStoreSubscriber = (p) => !!p?.isPremium && p?.premiumAccessSource === 'paid' && p?.premiumPaidProvider === 'store';
export const hasCardSubscription = isCardSubscriber;
export const hasStoreSubscription = isStoreSubscriber;
export const hasFixedAlipayPremium = isFixedAlipay;

// kind, interval, count (null: any), recurring
const VARIANTS = {
  card_subscription: ['card', 'month', null, true],
  card_subscription_monthly: ['card', 'month', 1, true],
  card_subscription_quarterly: ['card', 'month', 3, true],
  card_subscription_annual: ['card', 'year', 1, true],
  alipay_30_day: ['alipay', 'one_time', null, false],
  card_lifetime: ['lifetime', 'one_time', null, false],
};

const positiveWhole = (v) => Number.isInteger(v) && v > 0;
const currencyCode = (v) => (typeof v === 'string' && /^[A-Za-z]{3}$/.test(v.trim()) ? v.trim().toUpperCase() : '');

function validOption(plan, o) {
  const variant = String(o?.variant ?? '').trim().toLowerCase();
  const rule = VARIANTS[variant];
  const listed = (plan?.checkoutVariants ?? []).map((v) => String(v).trim().toLowerCase());
  if (!rule || !listed.includes(variant)) return null;
  const currency = currencyCode(o.currency);
  const count = o.intervalCount === undefined || o.intervalCount === null || o.intervalCount === 0 ? 1 : o.intervalCount;
  if (!positiveWhole(o.unitAmount) || !currency || !positiveWhole(count)) return null;
  const [kind, interval, wantCount, recurring] = rule;
  if (String(o.interval ?? '').toLowerCase() !== interval) return null;
  if (wantCount !== null && count !== wantCount) return null;
  return { variant, kind, interval, intervalCount: count, recurring, unitAmount: o.unitAmount, currency };
}

export function checkoutOptions(plan, profile) {
  const seen = new Set();
  const out = [];
  for (const o of plan?.checkoutOptions ?? []) {
    const v = validOption(plan, o);
    if (!v || v.kind === 'lifetime' || seen.has(v.variant)) continue;
    if (isFixedAlipay(profile) && v.kind !== 'alipay') continue;
    seen.add(v.variant);
    out.push(v);
  }
  return out;
}

// The plans the modal lists (lifetime plans apart), each with its valid options.
export function purchasablePlans(plans, profile) {
  return (plans ?? [])
    .filter((p) => p && !p.isLifetime)
    .map((p) => ({ ...p, options: checkoutOptions(p, profile) }))
    .filter((p) => p.options.length > 0);
}

export function lifetimeOffer(plans, profile, flags) {
  if (!flags?.lifetimePlanEnabled || profile?.isLifetime) return null;
  for (const p of plans ?? []) {
    if (!p?.isLifetime) continue;
    const option = (p.checkoutOptions ?? []).map((o) => validOption(p, o)).find((o) => o?.kind === 'lifetime');
    if (option) return { ...p, option };
  }
  return null;
}

export function selectedPlan(plans, chosenId) {
  if (!plans.length) return null;
  return plans.find((p) => p.id === chosenId) ?? plans.find((p) => p.preselected) ?? plans.find((p) => p.popular) ?? plans[0];
}

// Crypto options across the plans; `lifetimeOnly` when the modal offers nothing but the lifetime plan.
export function cryptoOptions(plans, profile, { lifetimeOnly = false, unavailable = new Set() } = {}) {
  const seen = new Set();
  const out = [];
  for (const plan of plans ?? []) {
    for (const o of plan?.cryptoOptions ?? []) {
      const variant = String(o?.variant ?? '').trim().toLowerCase();
      const planId = String(o?.planId ?? '').trim();
      const currency = currencyCode(o?.currency);
      const lifetime = variant === 'crypto_lifetime' && !!o.isLifetime;
      if (!variant || !planId || !positiveWhole(o.unitAmount) || !currency) continue;
      if (!(Number.isInteger(o.durationDays) && o.durationDays > 0) && !lifetime) continue;
      const key = `${planId}\u0000${variant}`;
      if (seen.has(key)) continue;
      seen.add(key);
      if (lifetime ? profile?.isLifetime : isCardSubscriber(profile) || lifetimeOnly) continue;
      const below = unavailable.has(key);
      out.push({
        ...o, key, variant, planId, currency, isLifetime: lifetime,
        available: o.available === true && !below,
        unavailableReason: below ? 'below_minimum' : String(o.unavailableReason ?? ''),
      });
    }
  }
  return out;
}

// Chinese writes the network in full-width brackets; the other languages in their own.
const COIN_NAMES = { usdttrc20: 'USDT (TRC20)', btc: 'BTC' };
const CHINESE_COIN_NAMES = { usdttrc20: 'USDT（TRC20）' };
export function acceptedCurrencies(options, language) {
  const l = normaliseLanguage(language);
  const coins = [];
  for (const o of options) {
    for (const c of o.acceptedCurrencies ?? []) {
      const code = String(c).toLowerCase();
      const name = (l === 'zh-Hans' ? CHINESE_COIN_NAMES[code] : undefined) ?? COIN_NAMES[code] ?? c;
      if (!coins.includes(name)) coins.push(name);
    }
  }
  const sep = l === 'zh-Hans' ? '、' : l === 'ar' || l === 'fa' ? '، ' : ', ';
  return coins.join(sep);
}

export function minorDigits(currency) {
  try {
    return new Intl.NumberFormat('en-US', { style: 'currency', currency }).resolvedOptions().maximumFractionDigits;
  } catch {
    return 2;
  }
}

const PRICE_LOCALES = { 'zh-Hans': 'zh-CN', fa: 'fa' };
const LTR_ISOLATE = (text) => `\u2066${text}\u2069`;

export function formatPrice(unitAmount, currency, language) {
  const digits = minorDigits(currency);
  const value = unitAmount / 10 ** digits;
  const locale = PRICE_LOCALES[normaliseLanguage(language)] ?? 'en-US';
  let text;
  try {
    text = new Intl.NumberFormat(locale, { style: 'currency', currency }).format(value);
  } catch {
    text = `${currency} ${value.toFixed(digits)}`;
  }
  return LTR_ISOLATE(text);
}

export function formatCryptoPrice(unitAmount, currency) {
  const digits = minorDigits(currency);
  const amount = new Intl.NumberFormat('en-US', { minimumFractionDigits: digits, maximumFractionDigits: digits }).format(unitAmount / 10 ** digits);
  return currency === 'USD' ? `US$${amount}` : `${currency} ${amount}`;
}

export function periodText(option, t) {
  if (option.kind === 'alipay') return t('subscription.perDays', { count: 30 });
  if (option.interval === 'year') return t('subscription.perYear');
  if (option.intervalCount > 1) return t('subscription.perMonths', { count: option.intervalCount });
  return t('subscription.perMonth');
}

// A text map by language tag; the current language, then its Chinese script or primary subtag, then English.
export function localisedText(map, plain, language) {
  if (map && typeof map === 'object') {
    const byKey = new Map(Object.entries(map).map(([k, v]) => [k.toLowerCase(), v]));
    const lang = String(language === 'system' ? 'en' : language || 'en').replace(/_/g, '-').toLowerCase();
    const primary = lang.split('-')[0];
    const second = primary === 'zh' ? (/hant|tw|hk|mo/.test(lang) ? 'zh-hant' : 'zh-hans') : primary;
    for (const tag of [lang, second, 'en']) {
      const v = byKey.get(tag);
      if (typeof v === 'string' && v.trim()) return v;
    }
  }
  return typeof plain === 'string' ? plain : '';
}

export function safeTermsURL(raw) {
  if (typeof raw !== 'string' || !raw.trim()) return '';
  let u;
  try {
    u = new URL(raw.trim());
  } catch {
    return '';
  }
  return u.protocol === 'https:' && !u.username && !u.password && !/^[^/]*\/\/[^/]*@/.test(raw.trim()) ? u.href : '';
}

const isDecimal = (v) => typeof v === 'string' && /^\d+(\.\d+)?$/.test(v.trim()) && Number(v) > 0;
export function annualEquivalent(option, years, language) {
  if (!isDecimal(years)) return null;
  return { price: formatPrice(Math.round(option.unitAmount / Number(years)), option.currency, language), years: years.trim() };
}

// ---- failures ----
const VERIFIED_ACCOUNT = /verified persistent account/i;
const UNSUPPORTED_VARIANT = /unsupported .*variant|variant .*(not supported|unsupported)/i;
const isNetwork = (rec) => rec.kind === 'network' || !!rec.networkCode;

export function lifetimeFailure(rec) {
  if (rec.code === 'LIFETIME_ALREADY_ACTIVE') return { key: 'lifetime.alreadyActive', effects: ['refreshProfile'] };
  if (rec.code === 'LIFETIME_SOLD_OUT') return { key: 'lifetime.soldOut', effects: ['reloadPlans'] };
  if (rec.status === 400 && (UNSUPPORTED_VARIANT.test(rec.message) || UNSUPPORTED_VARIANT.test(rec.error))) {
    return { key: 'lifetime.unavailable', effects: ['refreshConfig', 'reloadPlans'] };
  }
  return null;
}

const PROCESSING_CODES = ['STRIPE_PAYMENT_RETRY_MISMATCH', 'STRIPE_PAYMENT_ALREADY_FINALIZED', 'STRIPE_CHECKOUT_STATE_ERROR'];

// { key, effects } for a failed card or Alipay checkout; key null means "the error's own text".
export function checkoutFailure(rec, flags) {
  const lifetime = lifetimeFailure(rec);
  if (lifetime) return lifetime;
  if (rec.code === 'GUEST_DIRECT_PURCHASE_NOT_MERGEABLE') {
    return { key: rec.reason === 'checkout_open' ? 'guestCheckout.checkoutOpen' : 'guestCheckout.purchaseExists', effects: [] };
  }
  if (rec.kind === 'stripe') {
    if (rec.code === 'STRIPE_SUBSCRIPTION_EXISTS') return { key: 'subscription.existing', effects: ['refreshProfile'] };
    if (rec.code === 'STRIPE_PAYMENT_TYPE_OVERLAP') return { key: 'subscription.overlap', effects: [] };
    if (rec.code === 'STRIPE_CHECKOUT_IN_PROGRESS') return { key: 'subscription.inProgress', effects: [] };
    if (PROCESSING_CODES.includes(rec.code)) return { key: 'subscription.processingLater', effects: ['processing', 'refreshProfile'] };
    return { key: 'subscription.checkoutFailed', effects: [] };
  }
  if (flags?.stripeGuestCheckoutEnabled && rec.kind === 'rate_limited') return { key: 'guestCheckout.rateLimited', effects: [] };
  if (flags?.stripeGuestCheckoutEnabled && isNetwork(rec)) return { key: 'guestCheckout.networkUnavailable', effects: [] };
  if (rec.kind === 'forbidden' && VERIFIED_ACCOUNT.test(rec.message)) return { key: 'subscription.needEmail', effects: ['emailLogin'] };
  if (rec.kind === 'not_implemented') return { key: 'subscription.checkoutUnavailable', effects: ['hideCard'] };
  if (rec.kind === 'validation') return { key: 'subscription.loadFailed', effects: ['reloadPlans'] };
  const own = errorTextKey(rec);
  if (!own.network && own.key === 'error.generic') return { key: 'subscription.checkoutFailed', effects: [] };
  return { key: null, effects: [] };
}

export function cryptoFailure(rec) {
  const lifetime = lifetimeFailure(rec);
  if (lifetime) return lifetime;
  if (rec.code === 'CRYPTO_PAYMENT_OVERLAP') return { key: 'crypto.overlap', effects: [] };
  if (rec.code === 'CRYPTO_AMOUNT_BELOW_MINIMUM') return { key: null, effects: ['belowMinimum', 'reloadPlans'] };
  if (rec.status === 501 || rec.kind === 'not_implemented') return { key: null, effects: ['hideCrypto'] };
  if (rec.status === 403 && VERIFIED_ACCOUNT.test(rec.message)) return { key: 'crypto.needLogin', effects: ['emailLogin'] };
  if (rec.status === 429 || rec.kind === 'rate_limited') return { key: 'crypto.rateLimited', effects: [] };
  if (isNetwork(rec)) return { key: 'crypto.network', effects: [] };
  return { key: 'crypto.unavailable', effects: [] };
}

// ---- the plan card ----
export function planCard(profile, session, flags, { lifetimeOffered = false, now = Date.now() } = {}) {
  const p = profile ?? {};
  const card = { title: 'account.upgradePro', detail: null, extras: [], button: null, lifetimeEntry: false };
  if (p.isLifetime) {
    return { ...card, title: 'account.lifetimeMember', detail: { key: 'account.lifetimeDetail' } };
  }
  if (p.isPremium) {
    card.title = p.premiumAccessSource === 'promo' ? 'account.premiumPromo' : 'account.premiumPaid';
    card.detail = p.premiumExpiresAt ? { key: 'account.premiumExpiry', date: p.premiumExpiresAt } : { key: 'subscription.activeBody' };
  } else {
    card.detail = { key: checkoutEnabled(flags) ? 'account.subscriptionHelp' : 'subscription.checkoutUnavailable' };
  }
  if (p.stripeCardSubscriptionStatus === 'past_due') card.extras.push({ key: 'subscription.renewalFailed' });
  if (isFixedAlipay(p) && p.premiumExpiresAt) {
    const left = Date.parse(p.premiumExpiresAt) - now;
    if (Number.isFinite(left) && left <= 3 * DAY_MS) card.extras.push({ key: 'account.expiringSoon', vars: { days: Math.max(1, Math.ceil(left / DAY_MS)) } });
  }
  const paidByCard = p.isPremium && p.premiumAccessSource === 'paid' && p.premiumPaidProvider === 'stripe' && p.premiumPaidStripeKind === 'card_subscription';
  const emailAccount = !!session?.hasEmail && p.isGuest === false;
  if (flags?.stripeCustomerPortalEnabled && emailAccount && p.emailVerified === true && (p.stripeCardSubscriptionStatus === 'past_due' || paidByCard)) {
    card.button = 'portal';
  } else if (paidByCard) {
    card.button = 'refresh';
  } else {
    card.button = p.isPremium ? 'extend' : 'upgrade';
  }
  card.lifetimeEntry = !!p.isPremium && lifetimeOffered;
  return card;
}

// Which guest-checkout notice the profile needs, if any.
export function guestNotice(profile, flags, { accountScreen = false } = {}) {
  if (!profile?.isGuest || !flags?.stripeDirectAppCheckoutEnabled || !flags?.stripeGuestCheckoutEnabled) return null;
  const status = profile.directCheckoutEmailBindStatus;
  if (status === 'bound' && !accountScreen) return { key: 'guestCheckout.bound', email: profile.email || '', confirm: profile.emailVerified !== true };
  if (status === 'email_taken') return { key: 'guestCheckout.emailTaken' };
  if (status === 'email_missing') return { key: 'guestCheckout.emailMissing' };
  return null;
}
