import { useEffect, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { HelpLink } from './common.jsx';
import { Logo } from './icons.jsx';
import { localisedUpdateMessage } from './labels.js';
import { DirectUpdatePanel } from './Support.jsx';
import { toErrorRecord, errorText, helpArticle } from '../lib/errors.js';

export function ForcedUpdateGate() {
  const [state, store] = useStore();
  const t = useT();
  const update = state.appConfig.update ?? {};
  const message = localisedUpdateMessage(update, state.settings.language);
  const direct = update.directUpdate;
  return (
    <section className="gate forced-update">
      <Logo className="gate-logo" />
      <h1>{t('update.forcedTitle')}</h1>
      <p>{t('update.forcedBody', { current: update.currentVersion || state.appInfo?.version || '', latest: update.latestVersion || '' })}</p>
      {message ? <p className="backend-text">{message}</p> : null}
      {direct ? <DirectUpdatePanel /> : null}
      <div className="actions">
        {direct ? null : update.url ? (
          <button type="button" className="primary" onClick={() => store.openLink(update.url)}>{t('update.download')}</button>
        ) : null}
        <button type="button" onClick={() => store.recheckGate()}>{t('update.recheck')}</button>
        <HelpLink article={109} />
      </div>
    </section>
  );
}

export function MaintenanceGate() {
  const [state, store] = useStore();
  const t = useT();
  const message = state.appConfig.maintenance?.message;
  return (
    <section className="gate maintenance">
      <Logo className="gate-logo" />
      <h1>{t('maintenance.title')}</h1>
      <p>{t('maintenance.body')}</p>
      {message ? <p className="backend-text">{message}</p> : null}
      <div className="actions">
        <button type="button" className="primary" onClick={() => store.recheckGate()}>{t('common.retry')}</button>
        <HelpLink article={110} />
      </div>
    </section>
  );
}

const LOGIN_TEXTS = {
  email_login_required: ['session.emailLoginRequiredTitle', 'session.emailLoginRequiredBody', false],
  session_expired: ['session.loginRequiredTitle', 'session.expiredBody', true],
  payment_email_confirmed_elsewhere: ['session.loginRequiredTitle', 'session.paymentEmailConfirmedBody', false],
};

export function resendSeconds(resendAfter, nowMs) {
  const v = Number(resendAfter) || 0;
  if (v > 1e9) return Math.max(0, Math.ceil(v - nowMs / 1000));
  return Math.max(0, Math.ceil(v));
}

export function LoginForm({ initialEmail = '', onDone }) {
  const [, store] = useStore();
  const t = useT();
  const [email, setEmail] = useState(initialEmail);
  const [code, setCode] = useState('');
  const [sent, setSent] = useState(false);
  const [until, setUntil] = useState(0);
  const [now, setNow] = useState(Date.now());
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (until <= now) return undefined;
    const id = setTimeout(() => setNow(Date.now()), 1000);
    return () => clearTimeout(id);
  }, [until, now]);
  const left = Math.max(0, Math.ceil((until - now) / 1000));
  // One reading of the clock for both ends: a millisecond between two readings showed 61 s for 60.
  const holdResend = (seconds) => {
    const t0 = Date.now();
    setNow(t0);
    setUntil(t0 + seconds * 1000);
  };

  const send = async () => {
    setBusy(true);
    setMessage('');
    try {
      const r = await (sent ? store.api.ResendLoginCode(email.trim()) : store.api.RequestLoginCode(email.trim()));
      setSent(true);
      holdResend(resendSeconds(r?.resendAfter, Date.now()));
    } catch (e) {
      const rec = toErrorRecord(e);
      if (rec.kind === 'rate_limited') {
        holdResend(rec.retryAfter > 0 ? rec.retryAfter : 30);
        store.toastKey('toast.rateLimited', { seconds: rec.retryAfter > 0 ? rec.retryAfter : 30 }, 27);
      } else if (rec.kind === 'validation') {
        setMessage(t('login.failed'));
      } else {
        setMessage(errorText(rec, t));
      }
    } finally {
      setBusy(false);
    }
  };
  const verify = async () => {
    setBusy(true);
    setMessage('');
    try {
      await store.api.VerifyLoginCode(email.trim(), code.trim());
      if (onDone) await onDone();
    } catch (e) {
      const rec = toErrorRecord(e);
      if (rec.kind === 'otp_invalid') setMessage(t('login.invalidCode'));
      else if (rec.kind === 'rate_limited') {
        holdResend(rec.retryAfter > 0 ? rec.retryAfter : 30);
        store.toastKey('toast.rateLimited', { seconds: rec.retryAfter > 0 ? rec.retryAfter : 30 }, helpArticle(rec, 'login_code'));
      } else setMessage(errorText(rec, t) || t('login.failed'));
    } finally {
      setBusy(false);
    }
  };
  const hasCode = code.trim() !== '';
  let label;
  if (hasCode) label = t('login.verifyBind');
  else if (left > 0) label = t('login.resendIn', { seconds: left });
  else label = t(sent ? 'login.resend' : 'login.sendCode');
  return (
    <form className="login-form" onSubmit={(e) => { e.preventDefault(); if (hasCode) verify(); else send(); }}>
      <input type="email" value={email} placeholder={t('login.email')} onChange={(e) => setEmail(e.target.value)} dir="ltr" />
      <input type="text" inputMode="numeric" value={code} placeholder={t('login.code')} onChange={(e) => setCode(e.target.value)} dir="ltr" />
      <button type="submit" className="primary" disabled={busy || !email.trim() || (!hasCode && left > 0)}>{label}</button>
      {sent ? <div className="code-help"><span>{t('login.codeHelp')}</span><HelpLink article={27} /></div> : null}
      {message ? <p className="error">{message}</p> : null}
    </form>
  );
}

export function LoginScreen() {
  const [state, store] = useStore();
  const t = useT();
  const ss = state.sessionState;
  const [title, body, canContinue] = LOGIN_TEXTS[ss?.loginReason] ?? ['session.loginRequiredTitle', 'session.loginRequiredBody', true];
  return (
    <section className="gate login">
      <Logo className="gate-logo" />
      <h1>{t(title)}</h1>
      <p>{t(body)}</p>
      <HelpLink article={31} />
      <LoginForm initialEmail={ss?.lastEmail || ''} onDone={() => store.boot()} />
      {canContinue ? (
        <button type="button" onClick={() => store.continueAsGuest()}>{ss?.session?.userId ? t('session.continueSameAccount') : t('session.continueGuest')}</button>
      ) : null}
    </section>
  );
}
