import { useCallback, useEffect, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog, CopyButton } from './common.jsx';
import { deviceLabel } from '../lib/account.js';
import { formatBytes, formatPeriod } from '../lib/format.js';

function setValue(set) {
  return (e) => set(e.target.value);
}

function DeviceItem({ device }) {
  const [, store] = useStore();
  const t = useT();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState('');
  const save = async (e) => {
    e.preventDefault();
    if (await store.renameDevice(device.id, name)) setEditing(false);
  };
  return (
    <li className="device" data-id={device.id}>
      {/* the name with its mark above the same actions, whichever the device */}
      <span className="device-name">
        <span className="label" dir="auto">{device.name || deviceLabel(device)}</span>
        {device.isCurrent || device.current ? <span className="current">{t('devices.current')}</span> : null}
      </span>
      {editing ? (
        <form className="rename" onSubmit={save}>
          <input value={name} onChange={setValue(setName)} aria-label={t('devices.rename')} dir="auto" />
          <button type="submit" disabled={!name.trim()}>{t('devices.rename')}</button>
        </form>
      ) : (
        <button type="button" className="rename-start" onClick={() => { setName(device.name || ''); setEditing(true); }}>{t('devices.rename')}</button>
      )}
      <button type="button" className="remove" disabled={device.canRemove === false} onClick={() => store.removeDevice(device.id)}>{t('devices.remove')}</button>
    </li>
  );
}

export function DeviceList() {
  const [state] = useStore();
  const t = useT();
  const { devices, count, limit } = state.devices;
  return (
    <div className="devices">
      <h2>{t('devices.title')}</h2>
      {limit > 0 ? <small className="count">{t('devices.count', { count: count ?? devices.length, limit })}</small> : null}
      {devices.length ? <ul>{devices.map((d) => <DeviceItem key={d.id} device={d} />)}</ul> : <p>{t('devices.empty')}</p>}
    </div>
  );
}

function DevicesModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  useEffect(() => { store.loadDevices(); }, [store]);
  const d = state.devices;
  return (
    <Dialog title={t('modal.devices')} onEscape={close} labelledBy="devices-modal-title" className="devices-modal">
      {state.modal?.limitHint ? <p className="limit-hint">{t('devices.limitHint', { count: d.count ?? d.devices.length, limit: d.limit })}</p> : null}
      <DeviceList />
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

function PasswordModal() {
  const [, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [first, setFirst] = useState('');
  const [second, setSecond] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    if (first !== second) {
      setMessage(t('password.mismatch'));
      return;
    }
    setBusy(true);
    setMessage('');
    try {
      await store.api.ChangePassword(first);
      store.toastKey('password.updated');
      store.closeModal();
    } catch {
      setMessage(t('password.updateFailed'));
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={t('modal.password')} onEscape={close} labelledBy="password-modal-title" className="password-modal">
      <form onSubmit={submit}>
        <input type="password" autoComplete="new-password" value={first} onChange={setValue(setFirst)} placeholder={t('password.new')} aria-label={t('password.new')} />
        <input type="password" autoComplete="new-password" value={second} onChange={setValue(setSecond)} placeholder={t('password.confirm')} aria-label={t('password.confirm')} />
        <button type="submit" className="primary" disabled={busy || !first.trim()}>{t('password.submit')}</button>
        {message ? <p className="error">{message}</p> : null}
      </form>
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

function RedeemModal() {
  const [, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [code, setCode] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  const [blockedUntil, setBlockedUntil] = useState(0);
  const [, tick] = useState(0);
  const blocked = blockedUntil > Date.now();
  useEffect(() => {
    if (!blocked) return undefined;
    const id = setTimeout(() => tick((n) => n + 1), blockedUntil - Date.now());
    return () => clearTimeout(id);
  }, [blocked, blockedUntil]);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setMessage('');
    const r = await store.redeemCode(code);
    setBusy(false);
    if (r.result === 'empty') setMessage(t('redeem.empty'));
    else if (r.result === 'failed') setMessage(t('redeem.failed'));
    else if (r.result === 'limited') setBlockedUntil(Date.now() + r.seconds * 1000);
    else store.closeModal();
  };
  return (
    <Dialog title={t('modal.redeem')} onEscape={close} labelledBy="redeem-modal-title" className="redeem-modal">
      <form onSubmit={submit}>
        <input value={code} onChange={setValue(setCode)} placeholder={t('redeem.placeholder')} aria-label={t('redeem.placeholder')} dir="ltr" />
        <button type="submit" className="primary" disabled={busy || blocked}>{t('redeem.submit')}</button>
        {message ? <p className="error">{message}</p> : null}
      </form>
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

function DebugModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [info, setInfo] = useState(null);
  const [failed, setFailed] = useState(false);
  const load = useCallback(() => {
    store.api.GetDebugInfo().then((i) => { setInfo(i ?? {}); setFailed(false); }).catch(() => setFailed(true));
  }, [store]);
  useEffect(() => { load(); }, [load]);
  const clear = async () => {
    try {
      await store.api.ClearDebugLogs();
      store.toastKey('debug.cleared');
    } catch (e) {
      store.toastError(e);
    }
    load();
  };
  const lang = state.settings.language;
  const rows = info ? [
    ['debug.connection', info.connectionState],
    ['debug.killSwitch', info.killSwitchState],
    ['debug.routing', info.routingPath],
    ['debug.session', info.sessionPath],
    ['debug.settings', info.settingsPath],
    ['debug.dataDir', info.dataDir],
    ['debug.logDir', info.logDirectory],
    ['debug.files', `${info.logFileCount ?? 0} · ${formatBytes(info.logTotalSizeBytes, lang)}`],
    ['debug.pendingReports', String(info.pendingDisconnectCount ?? 0)],
    ['debug.proxyCoreVersion', info.proxyCoreVersion || '-'],
  ] : [];
  return (
    <Dialog title={t('modal.debug')} onEscape={close} labelledBy="debug-modal-title" className="debug-modal">
      {failed ? <p className="error">{t('debug.loadFailed')}</p> : null}
      {!info && !failed ? <p className="loading">{t('common.loading')}</p> : null}
      <dl>
        {rows.map(([k, v]) => (
          <div key={k} className="debug-row" data-key={k}>
            <dt>{t(k)}</dt>
            <dd dir="ltr">{v || '-'}</dd>
          </div>
        ))}
      </dl>
      <div className="actions">
        <button type="button" onClick={() => store.exportLogs()}>{t('debug.export')}</button>
        <button type="button" onClick={() => store.revealLogs()}>{t('debug.reveal')}</button>
        <button type="button" onClick={clear}>{t('debug.clear')}</button>
        <button type="button" onClick={close}>{t('common.close')}</button>
      </div>
    </Dialog>
  );
}

const unreadOf = (r, fallback) => (typeof r?.unreadCount === 'number' ? r.unreadCount : fallback);

function NotificationsModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [messages, setMessages] = useState([]);
  const [cursor, setCursor] = useState('');
  const [failed, setFailed] = useState(false);
  const [open, setOpen] = useState(null);
  const follow = (r) => store.set({ unreadCount: unreadOf(r, store.state.unreadCount) });
  const load = useCallback(async (from = '') => {
    try {
      const r = await store.api.GetNotifications(from);
      const page = (Array.isArray(r?.messages) ? r.messages : []).map((m) => ({ ...m, read: !!(m.read ?? m.isRead) }));
      setMessages((old) => (from ? [...old, ...page] : page));
      setCursor(r?.nextCursor || '');
      setFailed(false);
      store.set({ unreadCount: unreadOf(r, store.state.unreadCount) });
    } catch {
      setFailed(true);
    }
  }, [store]);
  useEffect(() => { load(''); }, [load]);
  const markRead = (id) => setMessages((old) => old.map((m) => (m.id === id ? { ...m, read: true } : m)));
  const show = async (m) => {
    try {
      setOpen((await store.api.GetNotification(m.id)) ?? m);
    } catch (e) {
      store.toastError(e);
      return;
    }
    if (!m.read) {
      const r = await store.api.MarkNotificationRead(m.id).catch(() => null);
      if (r) { follow(r); markRead(m.id); }
    }
  };
  const readAll = async () => {
    try {
      follow(await store.api.MarkAllNotificationsRead());
      setMessages((old) => old.map((m) => ({ ...m, read: true })));
    } catch (e) {
      store.toastError(e);
    }
  };
  const remove = async (m) => {
    try {
      await store.api.DeleteNotification(m.id);
    } catch (e) {
      store.toastError(e);
      return;
    }
    setMessages((old) => old.filter((x) => x.id !== m.id));
    if (!m.read) store.set({ unreadCount: Math.max(0, store.state.unreadCount - 1) });
    if (open?.id === m.id) setOpen(null);
    store.toastKey('notifications.deleted');
  };
  return (
    <Dialog title={t('modal.notifications')} onEscape={close} labelledBy="notifications-modal-title" className="notifications-modal">
      {open ? (
        <article className="message">
          <h3 dir="auto">{open.title}</h3>
          <p className="backend-text" dir="auto">{open.body ?? open.content ?? open.message ?? ''}</p>
          <button type="button" onClick={() => setOpen(null)}>{t('notifications.back')}</button>
          <button type="button" onClick={() => remove(open)}>{t('notifications.delete')}</button>
        </article>
      ) : (
        <>
          {state.unreadCount > 0 ? (
            <div className="unread">
              <span>{t('notifications.unread', { count: state.unreadCount })}</span>
              <button type="button" className="link" onClick={readAll}>{t('notifications.markAllRead')}</button>
            </div>
          ) : null}
          {failed ? <p className="error">{t('notifications.loadFailed')}</p> : null}
          {!failed && !messages.length ? <p>{t('notifications.empty')}</p> : null}
          <ul>
            {messages.map((m) => (
              <li key={m.id} className={`notification ${m.read ? 'read' : 'unread'}`} data-id={m.id}>
                <button type="button" className="open" onClick={() => show(m)}><span dir="auto">{m.title}</span></button>
                <button type="button" className="delete" onClick={() => remove(m)}>{t('notifications.delete')}</button>
              </li>
            ))}
          </ul>
          {cursor ? <button type="button" className="more" onClick={() => load(cursor)}>{t('notifications.loadMore')}</button> : null}
        </>
      )}
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

function ReferralModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [status, setStatus] = useState(null);
  const [failed, setFailed] = useState(false);
  const [code, setCode] = useState('');
  const [message, setMessage] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let live = true;
    store.api.GetReferralStatus().then((r) => { if (live) setStatus(r ?? {}); }).catch(() => { if (live) setFailed(true); });
    return () => { live = false; };
  }, [store]);
  const lang = state.settings.language;
  const claim = async (count) => {
    setBusy(true);
    try {
      setStatus((await store.api.ClaimReferralMilestone(count)) ?? status);
      store.refreshEntitlements().catch(() => {});
    } catch (e) {
      store.toastError(e);
    } finally {
      setBusy(false);
    }
  };
  const bind = async (e) => {
    e.preventDefault();
    const value = code.trim();
    if (!value) return;
    setBusy(true);
    setMessage('');
    try {
      setStatus((await store.api.BindReferralCode(value)) ?? status);
      setCode('');
    } catch {
      setMessage(t('referral.bindFailed'));
    } finally {
      setBusy(false);
    }
  };
  const s = status ?? {};
  const completed = Number(s.completedReferralCount) || 0;
  const pending = Number(s.pendingReferralCount) || 0;
  return (
    <Dialog title={t('referral.title')} onEscape={close} labelledBy="referral-modal-title" className="referral-modal">
      {failed ? <p className="error">{t('referral.unavailable')}</p> : null}
      {status ? (
        <>
          {s.referralCode ? (
            <div className="referral-code">
              <span>{t('referral.code')}</span>
              <code dir="ltr">{s.referralCode}</code>
              <CopyButton text={s.referralCode} />
            </div>
          ) : null}
          {s.referralLink ? (
            <div className="referral-link">
              <span>{t('referral.link')}</span>
              <code dir="ltr">{s.referralLink}</code>
              <CopyButton text={s.referralLink} onCopied={() => store.api.TrackFeatureUse('share').catch(() => {})} />
            </div>
          ) : null}
          <p className="counts">{t('referral.invited', { count: completed + pending })} · {t('referral.rewarded', { count: completed })}</p>
          {Array.isArray(s.milestones) && s.milestones.length ? (
            <>
              <h3>{t('referral.milestones')}</h3>
              <ul className="milestones">
                {s.milestones.map((m) => (
                  <li key={m.count} data-count={m.count}>
                    <span>{m.count} · {formatPeriod(m.rewardDays, lang)}</span>
                    {m.claimable ? <button type="button" disabled={busy} onClick={() => claim(m.count)}>{t('referral.claim')}</button> : null}
                    {!m.claimable && m.status === 'claimed' ? <span className="claimed">{t('referral.claimed')}</span> : null}
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {s.canBindReferral && !s.hasBoundReferral ? (
            <form className="bind" onSubmit={bind}>
              <h3>{t('referral.bindTitle')}</h3>
              <input value={code} onChange={setValue(setCode)} aria-label={t('referral.bindTitle')} dir="ltr" />
              <button type="submit" disabled={busy || !code.trim()}>{t('referral.bind')}</button>
              {message ? <p className="error">{message}</p> : null}
            </form>
          ) : null}
        </>
      ) : null}
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

export function AccountModals() {
  const [state] = useStore();
  switch (state.modal?.name) {
    case 'devices': return <DevicesModal />;
    case 'password': return <PasswordModal />;
    case 'redeem': return <RedeemModal />;
    case 'debug': return <DebugModal />;
    case 'notifications': return <NotificationsModal />;
    case 'referral': return <ReferralModal />;
    default: return null;
  }
}
