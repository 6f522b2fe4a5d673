// The plans modal's own state: plan loading, checkouts, the customer portal and crypto invoices.
import { toErrorRecord, errorText } from '../lib/errors.js';
import {
  checkoutEnabled, needsVerifiedEmail, hasCardSubscription, hasStoreSubscription, hasFixedAlipayPremium,
  checkoutFailure, cryptoFailure, formatCryptoPrice,
} from '../lib/plans.js';
import { formatDate } from '../lib/format.js';

export const INVOICE_REFRESH_MS = [3000, 8000];

export function initialCommerce() {
  return {
    loading: false,
    loaded: false,
    loadFailed: false,
    plans: [],
    chosenId: '',
    phase: 'idle',
    message: null,
    browserFailedUrl: '',
    hideCard: false,
    hideCrypto: false,
    unavailable: new Set(),
    portalOpening: false,
    lifetimePrompt: null,
    invoice: null,
    invoiceMessage: null,
  };
}

// The program names the field `state`; `status` is read too for records the page made itself.
export const checkoutState = (c) => c?.state ?? c?.status ?? '';

export class Commerce {
  constructor(store) {
    this.store = store;
    this.loadRun = null;
    this.invoiceTimers = [];
    this.invoiceWatch = 0;
  }

  get c() {
    return this.store.state.commerce;
  }
  patch(p) {
    this.store.set({ commerce: { ...this.c, ...p } });
  }
  say(key, vars) {
    this.patch({ message: key ? { key, vars } : null });
  }

  // The phase the modal shows: the modal's own, else the program's checkout status.
  phase() {
    const co = this.store.state.checkout;
    if (co?.checking) return 'checking';
    const st = checkoutState(co);
    if (st === 'pending') return 'opened';
    if (st === 'processing' || st === 'confirmed') return st;
    return this.c.phase;
  }

  shouldLoadPlans() {
    const { profile, appConfig } = this.store.state;
    const flags = appConfig.flags;
    const lifetime = flags.lifetimePlanEnabled && !profile?.isLifetime;
    return checkoutEnabled(flags) && (!profile?.isPremium || hasFixedAlipayPremium(profile) || lifetime);
  }

  opened() {
    this.patch({ phase: 'idle', message: null, browserFailedUrl: '', lifetimePrompt: null });
    if (this.shouldLoadPlans()) this.loadPlans();
  }

  loadPlans() {
    if (this.loadRun) return this.loadRun;
    this.patch({ loading: true });
    this.loadRun = this.store.api.GetSubscriptionPlans()
      .then((plans) => this.patch({ plans, loaded: true, loadFailed: false }))
      .catch(() => this.patch({ loadFailed: true }))
      .finally(() => {
        this.loadRun = null;
        this.patch({ loading: false });
      });
    return this.loadRun;
  }

  choose(id) {
    this.patch({ chosenId: id });
  }

  mustVerifyFirst() {
    const { profile, session } = this.store.state;
    return needsVerifiedEmail(profile, session);
  }

  toEmailLogin() {
    this.store.set({ modal: { name: 'login', thenPlans: true } });
  }

  async applyEffects(effects, rec) {
    const s = this.store;
    for (const e of effects) {
      if (e === 'refreshProfile') s.refreshEntitlements().catch(() => {});
      else if (e === 'reloadPlans') this.loadPlans();
      else if (e === 'refreshConfig') s.api.RefreshAppConfig().then((cfg) => s.applyAppConfig(cfg)).catch(() => {});
      else if (e === 'processing') this.patch({ phase: 'processing' });
      else if (e === 'emailLogin') this.toEmailLogin();
      else if (e === 'hideCard') this.patch({ hideCard: true });
      else if (e === 'hideCrypto') this.patch({ hideCrypto: true });
      else if (e === 'belowMinimum' && rec.key) this.patch({ unavailable: new Set([...this.c.unavailable, rec.key]) });
    }
  }

  busy() {
    const p = this.phase();
    return p === 'checking' || p === 'confirmed';
  }

  async startCheckout(planId, variant) {
    if (this.busy()) return;
    this.patch({ message: { key: 'subscription.openingCheckout' }, browserFailedUrl: '' });
    try {
      const r = await this.store.api.StartDirectCheckout(planId, variant);
      this.store.set({ checkout: { ...(r ?? {}), state: 'pending', planId, variant } });
      if (r?.browserOpenFailed) this.patch({ message: { key: 'subscription.browserFailed' }, browserFailedUrl: String(r.url ?? '') });
      else this.say('subscription.checkoutOpened');
    } catch (e) {
      const rec = toErrorRecord(e);
      const f = checkoutFailure(rec, this.store.state.appConfig.flags);
      this.patch({ message: f.key ? { key: f.key } : { text: errorText(rec, this.store.t) } });
      await this.applyEffects(f.effects, rec);
    }
  }

  // A lifetime purchase over an existing subscription asks first; `run` buys once confirmed.
  withLifetimePrompt(run) {
    const p = this.store.state.profile;
    const kind = hasCardSubscription(p) ? 'card' : hasStoreSubscription(p) ? 'store' : '';
    if (!kind) return run();
    this.patch({ lifetimePrompt: { kind, run } });
    return Promise.resolve();
  }
  answerLifetimePrompt(go) {
    const prompt = this.c.lifetimePrompt;
    this.patch({ lifetimePrompt: null });
    return go && prompt ? prompt.run() : Promise.resolve();
  }

  buyLifetime(planId) {
    if (this.busy()) return Promise.resolve();
    return this.withLifetimePrompt(() => this.startCheckout(planId, 'card_lifetime'));
  }

  async openPortal() {
    if (this.c.portalOpening) return;
    this.patch({ portalOpening: true });
    try {
      await this.store.api.OpenCustomerPortal();
    } catch {
      this.store.toastKey('subscription.portalFailed');
    } finally {
      this.patch({ portalOpening: false });
    }
  }

  async checkNow() {
    try {
      const st = await this.store.api.GetCheckoutStatus();
      if (st) this.store.set({ checkout: st });
      const state = checkoutState(st);
      if (state === 'confirmed') {
        this.patch({ phase: 'confirmed', message: { key: 'subscription.confirmed' } });
        this.store.refreshEntitlements().catch(() => {});
      } else if (state === 'processing') {
        this.patch({ phase: 'processing', message: { key: 'subscription.processingLater', help: 75 } });
      } else if (st?.abandoned) {
        this.store.set({ checkout: null });
        this.patch({ phase: 'idle', message: { key: 'subscription.notCompleted' } });
      } else {
        this.say('subscription.refreshPending');
      }
    } catch {
      this.say('subscription.refreshPending');
    }
  }

  async refreshStatus() {
    const profile = await this.store.api.RefreshEntitlements().catch(() => null);
    if (!profile) {
      this.say('subscription.refreshFailed');
      return;
    }
    this.store.set({ profile });
    const paid = profile.isPremium && profile.premiumAccessSource === 'paid';
    this.say(paid ? 'subscription.refreshSuccess' : 'subscription.refreshPending');
  }

  // ---- crypto ----
  async startCrypto(option) {
    if (!option?.available) return;
    if (this.mustVerifyFirst()) {
      this.toEmailLogin();
      return;
    }
    const run = async () => {
      try {
        const r = await this.store.api.StartCryptoCheckout(option.planId, option.variant);
        this.invoiceWatch++;
        this.patch({
          invoice: { ...(r ?? {}), payUrl: String(r?.payUrl ?? '') },
          invoiceMessage: { key: r?.browserOpenFailed ? 'crypto.browserFailed' : 'crypto.opened' },
        });
      } catch (e) {
        const rec = toErrorRecord(e);
        const f = cryptoFailure(rec);
        if (f.key) this.patch({ invoiceMessage: { key: f.key } });
        await this.applyEffects(f.effects, { ...rec, key: option.key });
      }
    };
    if (option.isLifetime) return this.withLifetimePrompt(run);
    return run();
  }

  // Each focus refreshes the open invoice now and again after 3 s and 8 s; a later focus starts over.
  onFocus() {
    if (!this.c.invoice || this.c.invoice.finished) return;
    this.stopInvoiceTimers();
    const watch = this.invoiceWatch;
    this.refreshInvoice(true, watch);
    this.invoiceTimers = INVOICE_REFRESH_MS.map((ms) => setTimeout(() => this.refreshInvoice(false, watch), ms));
  }

  stopInvoiceTimers() {
    for (const id of this.invoiceTimers) clearTimeout(id);
    this.invoiceTimers = [];
  }

  endWatch(patch) {
    this.stopInvoiceTimers();
    this.invoiceWatch++;
    this.patch({ invoice: this.c.invoice ? { ...this.c.invoice, finished: true } : null, ...patch });
  }

  async refreshInvoice(immediate, watch) {
    let st;
    try {
      st = await this.store.api.RefreshCryptoCheckout();
    } catch {
      return;
    }
    if (watch !== this.invoiceWatch) return;
    switch (st?.state) {
      case 'idle':
        this.endWatch({});
        break;
      case 'pending':
      case 'detected':
        if (immediate) this.patch({ invoiceMessage: { key: `crypto.${st.state}` } });
        break;
      case 'paid': {
        const expiry = st.premiumExpiresAt || st.grantEnd;
        const date = expiry ? formatDate(expiry, this.store.state.settings.language) : '';
        this.endWatch({ invoiceMessage: date ? { key: 'crypto.paid', vars: { date } } : { key: 'crypto.paidNoDate' } });
        if (st.profile) this.store.set({ profile: st.profile });
        this.store.refreshEntitlements().catch(() => {});
        break;
      }
      case 'underpaid':
      case 'expired':
      case 'refunded':
        this.endWatch({ invoiceMessage: { key: `crypto.${st.state}` } });
        break;
      default:
        break;
    }
  }

  async dismissInvoice() {
    if (!this.c.invoice?.finished) return;
    try {
      await this.store.api.DismissCryptoCheckout();
      this.patch({ invoice: null, invoiceMessage: null });
    } catch (e) {
      this.store.toastError(e);
    }
  }

  // Whether a crypto row reads "below the minimum" with its minimum in dollars.
  unavailableText(option, t) {
    if (option.unavailableReason === 'below_minimum') {
      const min = Number(option.minUsd);
      return t('crypto.belowMinimum', { min: min > 0 ? formatCryptoPrice(Math.round(min * 100), 'USD') : '' });
    }
    return t('crypto.unavailable');
  }

  reset() {
    this.stopInvoiceTimers();
    this.invoiceWatch++;
    this.store.set({ commerce: initialCommerce() });
  }
}
