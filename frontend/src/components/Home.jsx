import { useEffect, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { Flag, HelpLink } from './common.jsx';
import { Icon } from './icons.jsx';
import { NetworkNotice, OrphanNotice, ServiceNotice } from './Notices.jsx';
import { statusHeading, powerLabel, progressText, subtitleKey, ipCardTitle, viewState, dangerLevel } from './labels.js';
import { formatElapsed, protocolLabel, countryName, formatLatency, latencyClass } from '../lib/format.js';
import { serverName } from '../state/store.js';
import { locationLine } from '../lib/servers.js';

function useNow(active) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!active) return undefined;
    const id = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(id);
  }, [active]);
  return now;
}

export function StartupStatus() {
  const [state, store] = useStore();
  const t = useT();
  const ss = state.sessionState;
  if (state.bootState === 'booting') {
    return (
      <section className="startup" aria-busy="true">
        <p>{ss?.phase === 'rebuilding' ? t('session.repairingBody', { count: ss.failures ?? 0 }) : t('common.loading')}</p>
      </section>
    );
  }
  const repair = ss?.phase === 'error';
  return (
    <section className="startup failed" role="alert">
      {repair ? (
        <>
          <h2>{t('session.repairFailedTitle')}</h2>
          <p>{t('session.repairFailedBody')}</p>
          <HelpLink article={31} />
        </>
      ) : (
        <p>{t(state.bootError?.key || 'toast.bootstrapFailed')}</p>
      )}
      <div className="actions">
        <button type="button" className="primary" onClick={() => store.retryBootFromFailed()}>{t('common.retry')}</button>
        <button type="button" onClick={() => store.revealLogs()}>{t('startup.openLogs')}</button>
      </div>
    </section>
  );
}

export function Home() {
  const [state, store] = useStore();
  const t = useT();
  // Every part of the screen reads this one state, so that none lags another.
  const s = viewState(state);
  const danger = dangerLevel(state);
  const connected = s === 'connected';
  const now = useNow(connected || !!state.progress);
  const lang = state.settings.language;
  const recovering = !!state.recovery?.recovering;
  const ladder = state.recovery?.ladder;
  const level = ladder?.level ?? ladder;
  const auto = state.connectionMode === 'auto';
  const server = store.findServer(state.currentConnection?.nodeId && connected ? state.currentConnection.nodeId : state.selectedServerId);
  const started = state.progress?.startedAt ? Date.parse(state.progress.startedAt) : NaN;
  const elapsedAuto = Number.isFinite(started) ? Math.max(0, (now - started) / 1000) : 0;
  const prog = progressText(state.progress, elapsedAuto);
  const isGuest = !!state.session?.isGuest;
  const free = !state.profile?.isPremium;
  const [privacyOpen, setPrivacyOpen] = useState(false);

  let pill;
  if (auto) {
    if (s === 'connecting') pill = t('auto.selecting');
    else if (connected) pill = `${t('auto.label')}${server ? ` · ${serverName(server)}` : ''}`;
    else pill = t('auto.label');
  } else {
    pill = server ? serverName(server) : t('home.chooseRoute');
  }

  const subtitle = () => {
    if (connected) return <span className="detail">{protocolLabel(server?.protocol || state.currentConnection?.protocol)}</span>;
    if (s === 'disconnecting') return <span className="detail">{t('connection.disconnectingDetail')}</span>;
    return (
      <button type="button" className="link subtitle" onClick={() => store.pressPower()}>
        {prog ? t(prog.key, prog.vars) : t(subtitleKey(state))}
      </button>
    );
  };

  const country = server ? countryName(server.countryCode || server.country, lang) : null;

  return (
    <section className="home">
      <ServiceNotice />
      <div className="power-ring" data-state={s} data-danger={danger}>
        <button
          type="button"
          className={`power ${connected ? 'on' : ''} ${danger === 'busy' ? 'busy' : ''}`}
          data-state={s}
          disabled={store.powerDisabled()}
          onClick={() => store.pressPower()}
          aria-label={t(powerLabel(state))}
        >
          <Icon name="power" />
          <span>{t(powerLabel(state))}</span>
        </button>
      </div>
      <h1 className="status-heading" data-danger={danger}>{t(statusHeading(state))}</h1>
      <div className="status-detail">{subtitle()}</div>

      {connected && state.connectedSince ? (
        <div className="elapsed" dir="ltr">{formatElapsed((now - state.connectedSince) / 1000, lang)}</div>
      ) : null}
      {state.recovery?.failed && !connected ? (
        <div className="recovery-failed">
          <span>{t('connection.recoveryFailed')}</span>
          <button type="button" onClick={() => store.pressPower()}>{t('connection.reconnect')}</button>
        </div>
      ) : null}
      {level === 'S3' && s === 'recovering' ? (
        <div className="ladder-s3">
          <span>{ladder?.nextRetrySeconds > 0 ? t('recoveryLadder.nextRetry', { seconds: ladder.nextRetrySeconds }) : t('recoveryLadder.searching')}</span>
          <button type="button" onClick={() => store.retryLadderNow()}>{t('recoveryLadder.retryNow')}</button>
          <button type="button" onClick={() => store.setTab('servers')}>{t('recoveryLadder.chooseOther')}</button>
          <button type="button" onClick={() => store.disconnect()}>{t('home.disconnect')}</button>
          {state.autoSelectAvailable && !auto ? <button type="button" onClick={() => store.enableAutoAndConnect()}>{t('recoveryLadder.enableAuto')}</button> : null}
        </div>
      ) : null}
      {state.recovery?.blockedSwitchPrompt ? (
        <div className="blocked-line">
          <span>{t('connection.blockedLine')}</span>
          <button type="button" onClick={() => store.disconnect()}>{t('home.disconnect')}</button>
          <button type="button" onClick={() => store.connect({ blockedSwitch: true })}>{t('connection.blockedSwitch')}</button>
          <small>{t('connection.blockedSwitchNote')}</small>
        </div>
      ) : null}
      {free && state.progress?.autoSelect && state.progress.pool === 'free_shared' && (elapsedAuto >= 30 || state.progress.softNotice) ? (
        <button type="button" className="vip-entry" onClick={() => store.openPaywall('default')}>{t('ladder.vipEntry')}</button>
      ) : null}
      {state.recovery?.stabilityHintVisible && connected && !recovering ? (
        <button type="button" className="stability-hint" onClick={() => store.markStabilityHint()}>{t('connection.stabilityHint')}</button>
      ) : null}

      <button type="button" className="route-pill" onClick={() => store.setTab('servers')}>
        {auto ? <Icon name="bolt" /> : null}
        <span className="route-pill-text">{pill}</span>
        <Icon name="chevron" className="flip" />
      </button>

      <NetworkNotice slot="home" />
      <OrphanNotice />

      <button
        type="button"
        className="card ip-card"
        data-danger={state.recovery?.killSwitchBlocking && !connected ? 'exposed' : danger}
        onClick={() => (s === 'disconnected' || s === 'failed' ? store.setTab('servers') : undefined)}
      >
        <Icon name={danger === 'exposed' ? 'shieldAlert' : 'shield'} />
        <span className="card-text">
          <strong>{t(ipCardTitle(state))}</strong>
          <span>{connected ? t('home.encrypted') : danger === 'busy' ? '- - -' : t('status.disconnected')}</span>
        </span>
      </button>

      {server ? (
        <div className="card server-card">
          <Flag code={country?.code} />
          <div>
            <strong>{serverName(server)}</strong>
            <span className="location">{locationLine(server, lang)}</span>
          </div>
          <span className="server-meta">
            <span className={`latency ${latencyClass(server.latency)}`} dir="ltr">{formatLatency(server.latency, lang)}</span>
            <span className="badge">{server.shared ? t('servers.sharedBadge') : protocolLabel(server.protocol)}</span>
          </span>
        </div>
      ) : (
        <div className="card server-card empty">
          <strong>{t('home.chooseRouteTitle')}</strong>
          <span>{t('home.chooseRouteBody')}</span>
        </div>
      )}

      {isGuest ? (
        <div className="card email-card">
          <strong>{t('account.bindEmail')}</strong>
          <span>{t('home.bindEmailBody')}</span>
          <ul>
            <li>{t('home.syncDevices')}</li>
            <li>{t('home.recoverAccess')}</li>
          </ul>
          <button type="button" onClick={() => store.set({ modal: { name: 'login' } })}>{t('account.bind')}</button>
        </div>
      ) : null}

      <div className="card privacy-card">
        <button type="button" className="link" aria-expanded={privacyOpen} onClick={() => setPrivacyOpen(!privacyOpen)}>{t('home.privacyFirst')}</button>
        {privacyOpen ? (
          <ul>
            <li>{t('home.trustBrowse')}</li>
            <li>{t('home.trustEmail')}</li>
            <li>{t('home.trustPurchase')}</li>
          </ul>
        ) : null}
      </div>
    </section>
  );
}
