// The diagnostics dialog, the feedback form and the direct-update panel.
import { useCallback, useEffect, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog } from './common.jsx';
import { copyText } from '../lib/clipboard.js';
import { FEEDBACK_MESSAGE_MAX, FEEDBACK_TYPES } from '../state/diagnostics.js';
import { directUpdateErrorKey, updateProgress } from '../state/directUpdate.js';

const TYPE_KEYS = { bug: 'feedback.typeBug', feature: 'feedback.typeFeature', question: 'feedback.typeQuestion', other: 'feedback.typeOther' };

function shortTime(value, language) {
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  const locale = language === 'zh-Hans' ? 'zh-CN' : language === 'system' ? 'en' : language;
  try {
    return new Intl.DateTimeFormat(locale, { dateStyle: 'medium', timeStyle: 'short' }).format(d);
  } catch {
    return d.toISOString();
  }
}

function ResultCode({ code }) {
  const t = useT();
  const [, store] = useStore();
  if (!code) return null;
  return (
    <div className="result-code">
      <input readOnly value={code} dir="ltr" onFocus={(e) => e.target.select()} />
      <button type="button" onClick={async () => { if (await copyText(code)) store.toastKey('diagnostics.codeCopied'); }}>{t('diagnostics.copyCode')}</button>
    </div>
  );
}

function ErrorView() {
  const [state, store] = useStore();
  const t = useT();
  const d = state.diagnostics;
  return (
    <div className="diagnostics-error">
      <p className="error" role="alert">{t(d.errorKey || 'diagnostics.failed')}</p>
      {d.feedbackId ? <p>{t('feedback.id', { id: d.feedbackId })}</p> : null}
      {d.errorKey !== 'feedback.required' && d.errorKey !== 'feedback.tooLarge' ? (
        <button type="button" className="retry" onClick={() => store.diagnostics.retry()}>{t('common.retry')}</button>
      ) : null}
    </div>
  );
}

export function DiagnosticsDialog() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.diagnostics.close(), [store]);
  const d = state.diagnostics;
  if (d.dialog !== 'diagnostics') return null;
  const lang = state.settings.language;
  const req = d.request;
  const requested = d.trigger === 'requested' && !!req;
  const verbose = req?.verboseUntil ? shortTime(req.verboseUntil, lang) : '';
  return (
    <Dialog title={t('diagnostics.title')} onEscape={close} labelledBy="diagnostics-title" className="diagnostics-dialog">
      <div data-phase={d.phase}>
        {d.phase === 'consent' ? (
          <>
            {requested ? <p>{t('diagnostics.requested')}</p> : null}
            <p>{t('diagnostics.consent')}</p>
            {verbose ? <p>{t('diagnostics.verboseConsent', { time: verbose })}</p> : null}
            <div className="actions">
              <button type="button" className="primary agree" data-autofocus onClick={() => store.diagnostics.confirm()}>{t('diagnostics.agree')}</button>
              {requested ? <button type="button" className="decline" onClick={() => store.diagnostics.decline()}>{t('diagnostics.decline')}</button> : null}
            </div>
          </>
        ) : null}
        {d.phase === 'collecting' ? (
          <>
            <p>{t('diagnostics.collecting', { time: verbose })}</p>
            <button type="button" className="primary upload-now" onClick={() => store.diagnostics.confirm()}>{t('diagnostics.uploadNow')}</button>
          </>
        ) : null}
        {d.phase === 'uploading' ? <p>{t('diagnostics.uploading')}</p> : null}
        {d.phase === 'success' ? (
          <>
            <p>{t('diagnostics.success', { code: d.result?.code ?? '' })}</p>
            <ResultCode code={d.result?.code} />
          </>
        ) : null}
        {d.phase === 'error' ? <ErrorView /> : null}
      </div>
      <div className="actions">
        <button type="button" className="close" disabled={d.phase === 'uploading'} onClick={close}>{t('common.close')}</button>
      </div>
    </Dialog>
  );
}

export function FeedbackDialog() {
  const [state, store] = useStore();
  const t = useT();
  const d = state.diagnostics;
  const [form, setForm] = useState({ type: 'bug', subject: '', message: '', attachDiagnostics: true });
  const close = useCallback(() => store.diagnostics.close(), [store]);
  const open = d.dialog === 'feedback';
  useEffect(() => {
    if (open) setForm({ type: 'bug', subject: '', message: '', attachDiagnostics: true });
  }, [open]);
  if (!open) return null;
  const sent = !!d.feedbackId;
  const set = (patch) => setForm((f) => ({ ...f, ...patch }));
  return (
    <Dialog title={t('feedback.title')} onEscape={close} labelledBy="feedback-title" className="feedback-dialog">
      {!sent ? (
        <form onSubmit={(e) => { e.preventDefault(); store.diagnostics.submitFeedback(form); }}>
          <label className="field">
            <span>{t('feedback.category')}</span>
            <select name="type" value={form.type} onChange={(e) => set({ type: e.target.value })}>
              {FEEDBACK_TYPES.map((ty) => <option key={ty} value={ty}>{t(TYPE_KEYS[ty])}</option>)}
            </select>
          </label>
          <label className="field">
            <span>{t('feedback.subject')}</span>
            <input name="subject" maxLength={255} value={form.subject} onChange={(e) => set({ subject: e.target.value })} dir="auto" />
          </label>
          <label className="field">
            <span>{t('feedback.message')}</span>
            <textarea name="message" maxLength={FEEDBACK_MESSAGE_MAX} value={form.message} onChange={(e) => set({ message: e.target.value })} dir="auto" />
          </label>
          {d.enabled ? (
            <label className="switch-row">
              <span>{t('feedback.includeLogs')}</span>
              <input type="checkbox" className="switch" name="attach" checked={form.attachDiagnostics} onChange={() => set({ attachDiagnostics: !form.attachDiagnostics })} />
            </label>
          ) : null}
          <button type="submit" className="primary" disabled={d.phase === 'uploading'}>{t(d.phase === 'uploading' ? 'feedback.sending' : 'feedback.send')}</button>
        </form>
      ) : null}
      {d.phase === 'success' ? (
        <>
          <p>{t('feedback.success')}</p>
          <p className="identifier">{t('feedback.id', { id: d.feedbackId })}</p>
          {/* the code of the logs sent with it, under the words that say what it is */}
          {d.result?.code ? <p className="identifier">{t('diagnostics.success', { code: '' }).trim()}</p> : null}
          <ResultCode code={d.result?.code} />
        </>
      ) : null}
      {d.phase === 'uploading' && sent ? <p>{t('diagnostics.uploading')}</p> : null}
      {d.phase === 'error' ? <ErrorView /> : null}
      <div className="actions">
        <button type="button" className="close" disabled={d.phase === 'uploading'} onClick={close}>{t('common.close')}</button>
      </div>
    </Dialog>
  );
}

export function DirectUpdatePanel({ compact = false }) {
  const [state, store] = useStore();
  const t = useT();
  const u = state.directUpdate;
  useEffect(() => store.directUpdate.show(), [store]);
  const st = u.status ?? { state: 'idle' };
  const website = state.appConfig.update?.url;
  const running = st.state === 'downloading' || st.state === 'verifying';
  const failed = st.state === 'failed' || st.state === 'cancelled';
  const progress = updateProgress(st);
  const du = store.directUpdate;
  return (
    <div className={`direct-update ${compact ? 'compact' : ''}`} data-state={st.state}>
      {!compact ? <h3>{t('directUpdate.title')}</h3> : null}
      {st.state === 'idle' ? <button type="button" className="primary start" onClick={() => du.start()}>{t('directUpdate.start')}</button> : null}
      {running || st.state === 'ready' || st.state === 'installing' ? (
        <progress max={100} value={progress} aria-label={t('directUpdate.title')} />
      ) : null}
      {st.state === 'downloading' ? <p>{t('directUpdate.downloading', { percent: progress })}</p> : null}
      {st.state === 'verifying' ? <p>{t('directUpdate.verifying')}</p> : null}
      {running ? <button type="button" className="cancel" onClick={() => du.cancel()}>{t('directUpdate.cancel')}</button> : null}
      {st.state === 'ready' && !u.confirmDisconnect ? (
        <>
          <p>{t('directUpdate.ready')}</p>
          <button type="button" className="primary install" disabled={u.installing} onClick={() => du.install()}>{t('directUpdate.install')}</button>
        </>
      ) : null}
      {st.state === 'ready' && u.confirmDisconnect ? (
        <div className="disconnect-warning" role="alertdialog">
          <p>{t('directUpdate.disconnectWarning')}</p>
          <button type="button" className="primary disconnect-install" onClick={() => du.install({ confirmed: true })}>{t('directUpdate.disconnectAndInstall')}</button>
          <button type="button" className="cancel" onClick={() => du.cancel()}>{t('directUpdate.cancel')}</button>
        </div>
      ) : null}
      {failed || u.installError ? (
        <>
          <p className="error" role="alert">{t(u.installError || directUpdateErrorKey(st.errorCode))}</p>
          {failed || u.installError ? <button type="button" className="retry" onClick={() => du.start()}>{t('directUpdate.retry')}</button> : null}
        </>
      ) : null}
      {website ? <button type="button" className="link website" onClick={() => store.openLink(website)}>{t('directUpdate.website')}</button> : null}
    </div>
  );
}
