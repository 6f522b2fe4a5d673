import { useStore, useT } from './hooks.js';
import { viewState, statusBarText, dangerLevel } from './labels.js';

export function KillSwitchBar() {
  const [state, store] = useStore();
  const t = useT();
  const blocking = !!state.recovery?.killSwitchBlocking;
  const shown = blocking || state.serviceUnavailable || viewState(state) !== 'disconnected';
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
  const danger = dangerLevel(state);
  return (
    <footer className="status-bar">
      <span className="version" dir="ltr">{version}</span>
      <span className={`dot ${danger === 'safe' ? 'on' : ''}`} data-danger={danger} aria-hidden="true" />
      <span className="status-text">{t(statusBarText(state))}</span>
    </footer>
  );
}
