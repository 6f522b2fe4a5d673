import { useStore, useT } from './hooks.js';
import { HelpLink } from './common.jsx';

// Connect notices and the paused notice live in the home screen; the others at the top.
export function isHomeNotice(n) {
  return !!n && (n.fromConnect || n.code === 'V2') && n.code !== 'N2';
}

export function NetworkNotice({ slot }) {
  const [state, store] = useStore();
  const t = useT();
  const n = state.networkNotice;
  if (!n) return null;
  const home = isHomeNotice(n);
  if ((slot === 'home') !== home) return null;
  return (
    <div className={`notice network-notice notice-${slot}`} role="alert" data-code={n.code}>
      <strong>{t(`network.${n.code}.title`)}</strong>
      <span>{t(`network.${n.code}.body`)}</span>
      <div className="actions">
        {n.code !== 'V2' ? <button type="button" onClick={() => store.retryNetworkNotice()}>{t('networkNotice.retry')}</button> : null}
        {n.authRequired ? <button type="button" onClick={() => store.api.OpenNetworkLogin().catch((e) => store.toastError(e))}>{t('networkNotice.signIn')}</button> : null}
        {n.code === 'T1' ? <button type="button" onClick={() => store.api.OpenDateTimeSettings().catch((e) => store.toastError(e))}>{t('networkNotice.dateTime')}</button> : null}
        <HelpLink article={store.noticeHelp(n.code)} />
        {slot === 'top' ? <button type="button" className="close" aria-label={t('networkNotice.close')} onClick={() => store.dismissNetworkNotice()}>×</button> : null}
      </div>
    </div>
  );
}

export function OrphanNotice() {
  const [state, store] = useStore();
  const t = useT();
  if (!state.orphanNotice) return null;
  if (state.orphanNotice === 'cleaned') {
    return (
      <div className="notice orphan-notice" data-state="cleaned">
        <span>{t('tunnel.orphanCleaned')}</span>
        <button type="button" onClick={() => store.pressPower()}>{t('tunnel.reconnect')}</button>
      </div>
    );
  }
  return (
    <div className="notice orphan-notice" data-state="failed">
      <span>{t('tunnel.disconnectFailed')}</span>
      <button type="button" onClick={() => store.checkOrphan('retry')}>{t('common.retry')}</button>
    </div>
  );
}

export function ServiceNotice() {
  const [state, store] = useStore();
  const t = useT();
  if (!state.serviceNotice) return null;
  return (
    <div className="notice service-notice" role="alert">
      <strong>{t('serviceRepair.title')}</strong>
      <span>{t('serviceRepair.body')}</span>
      <div className="actions">
        <button type="button" className="primary" onClick={() => store.repairService()}>{t('serviceRepair.repair')}</button>
        <button type="button" onClick={() => store.exportLogs()}>{t('serviceRepair.exportLogs')}</button>
        <HelpLink article={59} />
        <button type="button" onClick={() => store.dismissServiceNotice()}>{t('common.dismiss')}</button>
      </div>
    </div>
  );
}
