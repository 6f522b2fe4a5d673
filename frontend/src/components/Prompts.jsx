import { useCallback } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog, HelpLink } from './common.jsx';

export function AutoSelectPrompt() {
  const [state, store] = useStore();
  const t = useT();
  const decline = useCallback(() => store.declineAutoSelect(), [store]);
  if (!state.autoSelectPrompt) return null;
  return (
    <Dialog title={t('auto.promptTitle')} onEscape={decline} labelledBy="auto-prompt-title">
      <p>{t('auto.promptBody')}</p>
      <HelpLink article={44} />
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => store.connect({ promptAccepted: true })}>{t('auto.accept')}</button>
        {!state.profile?.isPremium ? <button type="button" onClick={() => { store.set({ autoSelectPrompt: false }); store.openPaywall('default'); }}>{t('ladder.upgradeVip')}</button> : null}
        <button type="button" onClick={decline}>{t('common.cancel')}</button>
      </div>
    </Dialog>
  );
}

export function ConnectFailureAlert() {
  const [state, store] = useStore();
  const t = useT();
  const f = state.connectFailure;
  const close = useCallback(() => store.set({ connectFailure: null }), [store]);
  if (!f) return null;
  let text;
  if (f.otherVpn) text = t('probe.otherVpn');
  else if (f.auto) text = t(f.pool === 'free_shared' ? 'ladder.failedFree' : 'ladder.failedGeneric');
  else text = t('probe.title', { count: f.triedNodes });
  const chooseOther = () => { close(); store.setTab('servers'); };
  return (
    <Dialog title={t('connection.failed')} onEscape={close} labelledBy="connect-failed-title">
      <p>{text}</p>
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => { close(); store.connect(f.auto ? { auto: true } : { serverId: f.serverId }); }}>{t('probe.retry')}</button>
        {!f.auto ? <button type="button" onClick={chooseOther}>{t('probe.chooseOther')}</button> : null}
        {f.auto && f.pool !== 'free_shared' ? <button type="button" onClick={chooseOther}>{t('auto.choose')}</button> : null}
        {state.diagnostics.enabled ? <button type="button" onClick={() => { close(); store.diagnostics.open('error_page'); }}>{t('diagnostics.send')}</button> : null}
        <button type="button" onClick={close}>{t('common.cancel')}</button>
      </div>
      <HelpLink article={44} />
    </Dialog>
  );
}

export function FairUseDialog() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.set({ fairUseDialog: false }), [store]);
  if (!state.fairUseDialog) return null;
  return (
    <Dialog title={t('ladder.fairUseTitle')} onEscape={close} labelledBy="fair-use-title">
      <p>{t('ladder.fairUseBody')}</p>
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => { close(); store.openPaywall('default'); }}>{t('ladder.fairUseUpgrade')}</button>
        <button type="button" onClick={() => store.fairUseUseFree()}>{t('ladder.fairUseUseFree')}</button>
      </div>
    </Dialog>
  );
}
