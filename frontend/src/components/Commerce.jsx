import { useCallback, useEffect } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog, HelpLink } from './common.jsx';
import { copyText } from '../lib/clipboard.js';
import { formatDate, formatPeriod } from '../lib/format.js';
import {
  planCard, guestNotice, purchasablePlans, lifetimeOffer, selectedPlan, cryptoOptions, acceptedCurrencies,
  formatPrice, formatCryptoPrice, periodText, localisedText, safeTermsURL, annualEquivalent, checkoutEnabled,
  hasFixedAlipayPremium,
} from '../lib/plans.js';

const SUPPORT_EMAIL = 'support@koravi.app';
const GUEST_PURCHASE_ARTICLE = 86;

function Message({ message }) {
  const [, store] = useStore();
  const t = useT();
  if (!message) return null;
  const exists = message.key === 'guestCheckout.purchaseExists';
  return (
    <div className="plans-message" role="status">
      <p>
        {message.text ?? t(message.key, message.vars)}
        {message.help ? <HelpLink article={message.help} /> : null}
      </p>
      {exists ? (
        <div className="actions">
          <button type="button" onClick={() => store.set({ modal: { name: 'login', thenPlans: true } })}>{t('guestCheckout.bindOther')}</button>
          <span dir="ltr">{t('guestCheckout.contactSupport', { email: SUPPORT_EMAIL })}</span>
          <HelpLink article={GUEST_PURCHASE_ARTICLE} />
        </div>
      ) : null}
    </div>
  );
}

export function GuestCheckoutNotice({ accountScreen = false }) {
  const [state, store] = useStore();
  const t = useT();
  const notice = guestNotice(state.profile, state.appConfig.flags, { accountScreen });
  if (!notice) return null;
  const bind = () => store.set({ modal: { name: 'login', thenPlans: false } });
  return (
    <div className="card guest-checkout" data-notice={notice.key}>
      <p>{t(notice.key, { email: notice.email })}</p>
      <div className="actions">
        {notice.key === 'guestCheckout.bound' && notice.confirm ? <button type="button" onClick={bind}>{t('guestCheckout.confirmEmail')}</button> : null}
        {notice.key === 'guestCheckout.emailTaken' ? (
          <>
            <button type="button" onClick={bind}>{t('guestCheckout.bindOther')}</button>
            <button type="button" onClick={bind}>{t('guestCheckout.signInOwner')}</button>
          </>
        ) : null}
        {notice.key === 'guestCheckout.emailMissing' ? <button type="button" onClick={bind}>{t('guestCheckout.bindEmail')}</button> : null}
      </div>
    </div>
  );
}

export function PlanCard() {
  const [state, store] = useStore();
  const t = useT();
  const flags = state.appConfig.flags;
  const card = planCard(state.profile, state.session, flags, { lifetimeOffered: flags.lifetimePlanEnabled && !state.profile?.isLifetime });
  const lang = state.settings.language;
  const portalOpening = state.commerce.portalOpening;
  const openPlans = () => store.set({ modal: { name: 'plans' } });
  return (
    <div className="card plan-card">
      <h3>{t(card.title)}</h3>
      {card.detail ? <p className="plan-detail">{card.detail.date ? t(card.detail.key, { date: formatDate(card.detail.date, lang) }) : t(card.detail.key)}</p> : null}
      {card.extras.map((x) => <p key={x.key} className="plan-extra warning">{t(x.key, x.vars)}</p>)}
      <div className="actions">
        {card.button === 'portal' ? (
          <button type="button" className="portal" disabled={portalOpening} onClick={() => store.commerce.openPortal()}>
            {t(portalOpening ? 'subscription.openingCheckout' : 'account.manageSubscription')}
          </button>
        ) : null}
        {card.button === 'refresh' ? <button type="button" onClick={openPlans}>{t('subscription.refreshStatus')}</button> : null}
        {card.button === 'extend' || card.button === 'upgrade' ? (
          <button type="button" className="primary" onClick={() => store.openPaywall('default')}>{t(card.button === 'extend' ? 'account.extendPro' : 'account.upgradePro')}</button>
        ) : null}
        {card.lifetimeEntry ? <button type="button" onClick={openPlans}>{t('lifetime.accountEntry')}</button> : null}
      </div>
    </div>
  );
}

// An abandoned checkout reported by the program stays told until the account is paid premium.
function abandonedMessage(state) {
  const paid = state.profile?.isPremium && state.profile?.premiumAccessSource === 'paid';
  return state.checkout?.abandoned && !paid ? { key: 'subscription.notCompleted' } : null;
}

const LEADS = {
  stability_hint: ['subscription.stabilityBenefit'],
  trafficExhausted: ['subscription.contextTrafficExhausted', 61],
  promoExpired: ['subscription.contextPromoExpired'],
  onboarding: ['subscription.contextOnboarding'],
};

function PlanRow({ plan, selected, onSelect, lang }) {
  const t = useT();
  const option = plan.options[0];
  const name = localisedText(plan.nameI18n, plan.name, lang) || formatPeriod(plan.durationDays, lang);
  const description = localisedText(plan.descriptionI18n, plan.description, lang);
  return (
    <label className={`plan-row ${selected ? 'selected' : ''}`} data-plan={plan.id}>
      <input type="radio" name="plan" checked={selected} onChange={onSelect} />
      <span className="plan-name" dir="auto">{name}</span>
      {description ? <small className="plan-description" dir="auto">{description}</small> : null}
      <span className="plan-price">{formatPrice(option.unitAmount, option.currency, lang)} {periodText(option, t)}</span>
      {option.recurring ? <small>{t('subscription.recurring')}</small> : null}
      {plan.popular ? <span className="badge">{t('subscription.popular')}</span> : null}
    </label>
  );
}

function LifetimeCard({ offer, lang, disabled }) {
  const [, store] = useStore();
  const t = useT();
  const terms = safeTermsURL(offer.termsUrl);
  const annual = annualEquivalent(offer.option, offer.annualEquivalentYears, lang);
  return (
    <div className="card lifetime-card">
      <h3 dir="auto">{localisedText(offer.nameI18n, offer.name, lang) || t('lifetime.title')}</h3>
      <p>{t('lifetime.oneTime')}</p>
      {offer.deviceLimit > 0 ? <p>{t('lifetime.devices', { count: offer.deviceLimit })}</p> : null}
      {annual ? <p>{t('lifetime.annualEquivalent', annual)}</p> : null}
      {terms ? <button type="button" className="link terms" onClick={() => store.openLink(terms)}>{t('account.terms')}</button> : null}
      <p className="plan-price">{t('lifetime.price', { price: formatPrice(offer.option.unitAmount, offer.option.currency, lang) })}</p>
      <button type="button" className="primary buy-lifetime" disabled={disabled} onClick={() => store.commerce.buyLifetime(offer.id)}>{t('subscription.buy')}</button>
    </div>
  );
}

function CryptoGroup({ options, lang, disabled }) {
  const [state, store] = useStore();
  const t = useT();
  const c = state.commerce;
  // A paid invoice makes the account premium, which lists no more options: its word stays.
  if (!options.length) {
    return c.invoice?.finished && c.invoiceMessage ? <div className="crypto-group"><Message message={c.invoiceMessage} /></div> : null;
  }
  const coins = acceptedCurrencies(options, lang);
  const invoice = c.invoice;
  return (
    <div className="crypto-group">
      <h3>{t('crypto.title')}</h3>
      {coins ? <p>{t('crypto.accepted', { coins })}</p> : null}
      {options.map((o) => {
        const title = o.isLifetime ? t('lifetime.cryptoRow') : o.durationDays === 365 ? t('crypto.rowYear') : t('crypto.rowTitle', { days: o.durationDays });
        return (
          <button type="button" key={o.key} className="crypto-row" data-variant={o.variant} disabled={disabled || !o.available} onClick={() => store.commerce.startCrypto(o)}>
            <span>{title}</span>
            <small>{t(o.isLifetime ? 'lifetime.oneTime' : 'crypto.rowDetail')}</small>
            <span className="plan-price" dir="ltr">{formatCryptoPrice(o.unitAmount, o.currency)}</span>
            {!o.available ? <small className="unavailable">{store.commerce.unavailableText(o, t)}</small> : null}
          </button>
        );
      })}
      <Message message={c.invoiceMessage} />
      {invoice?.browserOpenFailed && invoice.payUrl && !invoice.finished ? (
        <button type="button" className="copy-pay-link" onClick={async () => { if (await copyText(invoice.payUrl)) store.toastKey('crypto.linkCopied'); }}>{t('crypto.copyLink')}</button>
      ) : null}
      {invoice?.finished ? <button type="button" onClick={() => store.commerce.dismissInvoice()}>{t('common.close')}</button> : null}
    </div>
  );
}

export function PlansModal() {
  const [state, store] = useStore();
  const t = useT();
  const open = state.modal?.name === 'plans';
  const close = useCallback(() => store.closeModal(), [store]);
  useEffect(() => {
    if (open) store.commerce.opened();
  }, [open, store]);
  if (!open) return null;
  const c = state.commerce;
  const commerce = store.commerce;
  const flags = state.appConfig.flags;
  const profile = state.profile;
  const lang = state.settings.language;
  const premium = !!profile?.isPremium;
  const plans = c.hideCard || !flags.stripeDirectAppCheckoutEnabled ? [] : purchasablePlans(c.plans, profile);
  const showPlans = !premium || hasFixedAlipayPremium(profile);
  const listed = showPlans ? plans : [];
  const chosen = selectedPlan(listed, c.chosenId);
  const lifetime = flags.stripeDirectAppCheckoutEnabled && !c.hideCard ? lifetimeOffer(c.plans, profile, flags) : null;
  const crypto = flags.cryptoPaymentEnabled && !c.hideCrypto
    ? cryptoOptions(c.plans, profile, { lifetimeOnly: !listed.length && !!lifetime && premium, unavailable: c.unavailable })
    : [];
  const phase = commerce.phase();
  const disabled = commerce.busy();
  const [leadKey, leadHelp] = premium ? [] : LEADS[state.paywallContext] ?? [checkoutEnabled(flags) ? 'subscription.body' : 'subscription.contextOnboarding'];
  const nothing = c.loaded && !listed.length && !lifetime && !crypto.length;
  return (
    <Dialog title={t(premium ? 'subscription.activeTitle' : 'subscription.title')} onEscape={close} labelledBy="plans-title" className="plans-modal">
      {premium ? <p>{t('subscription.activeBody')}</p> : <p className="lead">{t(leadKey)}{leadHelp ? <HelpLink article={leadHelp} /> : null}</p>}
      {c.loading ? <p className="loading">{t('common.loading')}</p> : null}
      {c.loadFailed ? (
        <div className="load-failed">
          <p>{t('subscription.loadFailed')}</p>
          <button type="button" onClick={() => commerce.loadPlans()}>{t('common.retry')}</button>
        </div>
      ) : null}
      {nothing && !c.loadFailed ? <p className="empty">{t('subscription.emptyTitle')}</p> : null}
      {listed.length ? (
        <div className="plan-list" role="radiogroup">
          {listed.map((p) => <PlanRow key={p.id} plan={p} lang={lang} selected={p.id === chosen?.id} onSelect={() => commerce.choose(p.id)} />)}
          {chosen ? (
            <div className="plan-options">
              {chosen.options.map((o) => (
                <button type="button" key={o.variant} className="primary buy" data-variant={o.variant} disabled={disabled} onClick={() => commerce.startCheckout(chosen.id, o.variant)}>
                  {t(o.kind === 'alipay' ? 'subscription.alipay' : 'subscription.card')} · {formatPrice(o.unitAmount, o.currency, lang)} {periodText(o, t)}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      ) : null}
      {lifetime ? <LifetimeCard offer={lifetime} lang={lang} disabled={disabled} /> : null}
      <CryptoGroup options={crypto} lang={lang} disabled={disabled} />
      <GuestCheckoutNotice />
      <Message message={c.message ?? abandonedMessage(state)} />
      {c.browserFailedUrl ? <input className="checkout-url" readOnly value={c.browserFailedUrl} dir="ltr" onFocus={(e) => e.target.select()} /> : null}
      <div className="actions">
        {phase === 'opened' || phase === 'processing' ? (
          <button type="button" className="check-now" onClick={() => commerce.checkNow()}>{t('subscription.checkNow')}</button>
        ) : (
          <button type="button" className="refresh-status" onClick={() => commerce.refreshStatus()}>{t('subscription.refreshStatus')}</button>
        )}
        <button type="button" onClick={close}>{t('common.close')}</button>
      </div>
      {c.lifetimePrompt ? (
        <div className="lifetime-prompt" role="alertdialog">
          <p>{t(c.lifetimePrompt.kind === 'card' ? 'lifetime.cardPrompt' : 'lifetime.storePrompt')}</p>
          <button type="button" className="primary" onClick={() => commerce.answerLifetimePrompt(true)}>{t('lifetime.continue')}</button>
          <button type="button" onClick={() => commerce.answerLifetimePrompt(false)}>{t('lifetime.cancel')}</button>
        </div>
      ) : null}
    </Dialog>
  );
}
