import { useStore, useT } from './hooks.js';
import { ladderLabel } from './labels.js';

export function KillSwitchBar() {
  const [state, store] = useStore();
  const t = useT();
  const blocking = !!state.recovery?.killSwitchBlocking;
  const shown = blocking || state.serviceUnavailable || state.connectionState !== 'disconnected';
  if (!shown) return null;
  return (
    <div className={`kill-switch-bar ${blocking ? 'blocking' : ''}`}>
      {blocking ? <span>{t('connection.killSwitchBlocking')}</span> : null}
      <div className="actions">
        {blocking ? (
          <>
            <button type="button" onClick={() => store.disconnect()}>{t('connection.restoreInternet')}</button>
            {state.bootState === 'ready' ? <button type="button" onClick={() => store.pressPower()}>{t('connection.reconnect')}</button> : null}
          </>
        ) : (
          <button type="button" onClick={() => store.disconnect()}>{t('connection.disconnectVPN')}</button>
        )}
        {state.serviceUnavailable ? <button type="button" onClick={() => store.recoverNetworkAccess()}>{t('connection.recoverNetwork')}</button> : null}
      </div>
    </div>
  );
}

export function StatusBar() {
  const [state] = useStore();
  const t = useT();
  const info = state.appInfo;
  const version = info?.version ? `v${info.version}${info.channel && info.channel !== 'release' ? ` · ${info.channel}` : ''}` : '';
  const recovering = !!state.recovery?.recovering;
  const connected = state.connectionState === 'connected';
  return (
    <footer className="status-bar">
      <span className="version" dir="ltr">{version}</span>
      <span className={`dot ${connected ? 'on' : ''} ${recovering ? 'recovering' : ''}`} aria-hidden="true" />
      <span className="status-text">{recovering ? t(ladderLabel(state.recovery)) : t(connected ? 'status.connected' : 'status.disconnected')}</span>
    </footer>
  );
}
