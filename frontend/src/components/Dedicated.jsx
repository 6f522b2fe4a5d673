import { useEffect, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { formatDate, countryName } from '../lib/format.js';
import { panelView, endingSoon, BUSY_STATUSES, PROGRESS_STEPS } from '../state/dedicated.js';

const STATUS_KEYS = {
  creating: 'dedicated.statusProvisioning',
  checking: 'dedicated.statusProvisioning',
  ready: 'dedicated.statusReady',
  failed: 'dedicated.statusFailed',
  deleting: 'dedicated.statusDeleting',
  replacing: 'dedicated.statusReplacing',
};

function NodeCard({ node }) {
  const [state, store] = useStore();
  const t = useT();
  const dd = store.dedicated;
  const lang = state.settings.language;
  const busy = BUSY_STATUSES.includes(node.status);
  const step = Math.max(0, PROGRESS_STEPS.indexOf(node.progressStep));
  return (
    <div className="card dedicated-node" data-node={node.id} data-status={node.status}>
      <strong>{t(STATUS_KEYS[node.status] ?? 'dedicated.statusUnknown')}</strong>
      <span className="region" dir="auto">{(state.dedicated.regions ?? []).find((r) => r.regionId === node.regionId)?.name || node.regionId}</span>
      {busy ? (
        <>
          <ol className="progress-steps" data-step={node.progressStep || ''}>
            {PROGRESS_STEPS.map((s, i) => <li key={s} className={i <= step ? 'done' : ''} aria-current={i === step ? 'step' : undefined} />)}
          </ol>
          <small>{t('dedicated.setupHint')}</small>
        </>
      ) : null}
      {node.expiresAt ? <small>{t('dedicated.expires', { date: formatDate(node.expiresAt, lang) })}</small> : null}
      {endingSoon(node, store.now()) ? <span className="badge warning">{t('dedicated.endingSoon')}</span> : null}
      {node.status === 'ready' && node.ipChangesRemaining > 0 ? <small>{t('dedicated.ipsLeft', { count: node.ipChangesRemaining })}</small> : null}
      <div className="actions">
        {dd.canConnect(node) ? <button type="button" className="primary connect" onClick={() => dd.connect(node)}>{t('dedicated.connect')}</button> : null}
        {dd.canReplace(node) ? <button type="button" className="replace" onClick={() => dd.replaceIp(node)}>{t('dedicated.replaceIp')}</button> : null}
        {dd.canRemove(node) ? (
          <>
            <button type="button" className="rebuild" onClick={() => dd.remove(node, { rebuild: true })}>{t('dedicated.rebuild')}</button>
            <button type="button" className="delete" onClick={() => { if (store.confirmBox(t('dedicated.deleteConfirm'))) dd.remove(node); }}>{t('dedicated.delete')}</button>
          </>
        ) : null}
      </div>
    </div>
  );
}

function CreateForm() {
  const [state, store] = useStore();
  const t = useT();
  const d = state.dedicated;
  const [region, setRegion] = useState('');
  const [protocol, setProtocol] = useState('');
  useEffect(() => {
    if (d.regions === null) store.dedicated.loadRegions();
  }, [d.regions, store]);
  const regions = d.regions ?? [];
  const lang = state.settings.language;
  return (
    <div className="card dedicated-create">
      <h3>{t('dedicated.createTitle')}</h3>
      <p>{t('dedicated.createBody')}</p>
      {d.regionsFailed ? <p className="error">{t('dedicated.regionsFailed')}</p> : null}
      {d.regions && !regions.length ? <p>{t('dedicated.noRegions')}</p> : null}
      {regions.length ? (
        <>
          <select name="region" className="wide" value={region} onChange={(e) => setRegion(e.target.value)} aria-label={t('dedicated.region')}>
            <option value="">{t('dedicated.chooseRegion')}</option>
            {regions.map((r) => (
              <option key={r.regionId} value={r.regionId} disabled={r.available === false}>{r.name || countryName(r.countryCode, lang).name || r.regionId}</option>
            ))}
          </select>
          {d.protocols.includes('wireguard') ? (
            <select name="protocol" className="wide" value={protocol} onChange={(e) => setProtocol(e.target.value)} aria-label={t('dedicated.protocol')}>
              <option value="">{t('dedicated.protocolStealth')}</option>
              <option value="wireguard">{t('dedicated.protocolWireguard')}</option>
            </select>
          ) : null}
          <button type="button" className="primary create" disabled={!region || d.creating} onClick={() => store.dedicated.create(region, protocol)}>
            {t(d.creating ? 'dedicated.creating' : 'dedicated.create')}
          </button>
        </>
      ) : null}
    </div>
  );
}

// Shown on the "all" tab when the configuration turns dedicated servers on.
export function DedicatedPanel() {
  const [state, store] = useStore();
  const t = useT();
  const flag = !!state.appConfig.flags.dedicatedNodesEnabled;
  useEffect(() => {
    if (flag) store.dedicated.load();
  }, [flag, store]);
  if (!flag) return null;
  const d = state.dedicated;
  const view = panelView(d, !!state.profile?.isPremium, store.now());
  if (view === 'hidden') return null;
  const lang = state.settings.language;
  return (
    <section className="dedicated-panel" data-view={view}>
      <h2>{t('dedicated.title')}</h2>
      <p>{t('dedicated.subtitle')}</p>
      {d.errorKey ? <p className="error" role="alert">{t(d.errorKey)}</p> : null}
      {d.loadFailed ? (
        <p className="load-failed">
          {t('dedicated.loadFailed')}
          <button type="button" className="link" onClick={() => store.dedicated.load()}>{t('dedicated.refresh')}</button>
        </p>
      ) : null}
      {d.nodes.map((n) => (view === 'node' || n.status === 'failed' ? <NodeCard key={n.id} node={n} /> : null))}
      {view === 'intro' ? (
        <div className="dedicated-intro">
          <h3>{t('dedicated.upgradeTitle')}</h3>
          <p>{t('dedicated.upgradeBody')}</p>
          <button type="button" className="primary" onClick={() => store.openPaywall('default')}>{t('dedicated.upgrade')}</button>
        </div>
      ) : null}
      {view === 'create' ? (
        <>
          {d.promoUntil ? <p>{t('dedicated.promoEnds', { date: formatDate(d.promoUntil, lang) })}</p> : null}
          <CreateForm />
        </>
      ) : null}
      {view === 'promoEnded' ? <p>{t('dedicated.error.promoEnded')}</p> : null}
    </section>
  );
}
