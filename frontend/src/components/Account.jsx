import { useCallback, useEffect, useRef, useState } from 'react';
import { useStore, useT } from './hooks.js';
import { Dialog, CopyButton } from './common.jsx';
import { accountStatus, shortUserId } from '../lib/account.js';
import { arabicDays, formatAmount, formatDate } from '../lib/format.js';
import { routingStatusText } from '../i18n/index.js';
import { routingModes, shownRoutingMode, newRule, normaliseRules, OUTBOUNDS } from '../lib/routing.js';
import { DeviceList, AccountModals } from './AccountModals.jsx';
import { PlanCard, GuestCheckoutNotice } from './Commerce.jsx';
import { HELP_CENTRE_BASE, PRIVACY_URL, TERMS_URL } from '../lib/errors.js';

function Toggle({ label, checked, onChange, children, name }) {
  return (
    <label className="setting toggle" data-setting={name}>
      <span>{label}</span>
      <input type="checkbox" role="switch" checked={!!checked} onChange={onChange} />
      {children}
    </label>
  );
}

function Row({ label, value, onClick, name }) {
  return (
    <button type="button" className="setting row" data-setting={name} onClick={onClick}>
      <span>{label}</span>
      {value ? <span className="value">{value}</span> : null}
    </button>
  );
}

function TrafficCard() {
  const [state] = useStore();
  const t = useT();
  const lang = state.settings.language;
  const ts = state.trafficState;
  let line;
  if (state.profile?.hideQuota || ts?.quotaHidden) line = t('account.trafficHidden');
  else if (ts?.isUnlimited) line = t('account.trafficUnlimited');
  else {
    const live = state.connectionState === 'connected' || state.connectionState === 'connecting'
      ? (state.trafficStats.bytesSent || 0) + (state.trafficStats.bytesRecv || 0) : 0;
    const used = formatAmount((ts?.trafficUsed || 0) + live, lang);
    line = ts?.trafficLimit > 0 ? `${used} / ${formatAmount(ts.trafficLimit, lang)}` : `${used} · ${t('account.trafficSyncing')}`;
  }
  return (
    <div className="card traffic-card">
      <h3>{t('account.dataUsage')}</h3>
      <span className="traffic-line" dir="auto">{line}</span>
    </div>
  );
}

export function Account() {
  const [state, store] = useStore();
  const t = useT();
  const s = state.settings;
  const session = state.session;
  const email = !!session?.hasEmail;
  const flags = state.appConfig.flags;
  const userId = session?.userId || state.profile?.userId || '';
  useEffect(() => {
    if (email) store.loadDevices();
  }, [email, store]);

  const save = (patch) => store.saveSettings({ ...s, ...patch });
  const routing = state.routing;
  const routingEnabled = routing.routingEnabled ?? flags.routingEnabled;
  const open = (name) => store.set({ modal: { name } });

  return (
    <section className="account">
      <h1>{t('account.title')}</h1>
      <p className="account-kind">{t(email ? 'account.bound' : 'account.guest')}</p>

      <GuestCheckoutNotice accountScreen />
      {email ? (
        <div className="card profile-card">
          <strong dir="auto">{state.profile?.email || session?.email || userId || 'Unavailable'}</strong>
          <span className="status">{accountStatus(state.profile?.status, t)}</span>
          <span className="synced">{t('account.synced')}</span>
          <button type="button" className="link" onClick={() => open('password')}>{t('account.changePassword')}</button>
        </div>
      ) : (
        <>
          <div className="card bind-card">
            <h3>{t('account.bindEmail')}</h3>
            <p>{t('account.bindEmailBody')}</p>
            <button type="button" className="primary" onClick={() => open('login')}>{t('account.bind')}</button>
          </div>
          <div className="card support-id">
            <h3>{t('account.supportId')}</h3>
            <code dir="ltr" title={userId}>{shortUserId(userId)}</code>
            {userId ? <CopyButton text={userId} /> : null}
          </div>
        </>
      )}

      <PlanCard />
      <TrafficCard />

      <div className="group" data-group="privacy">
        <h2>{t('account.privacySecurity')}</h2>
        <Toggle name="killSwitch" label={t('account.killSwitch')} checked={s.killSwitchEnabled} onChange={() => save({ killSwitchEnabled: !s.killSwitchEnabled })} />
        <Toggle name="allowLAN" label={t('settings.allowLAN')} checked={s.allowLANEnabled} onChange={() => save({ allowLANEnabled: !s.allowLANEnabled, allowLANExplicit: true })}>
          {s.killSwitchEnabled && s.allowLANEnabled ? <small className="warning">{t('settings.allowLANWarning')}</small> : null}
        </Toggle>
        <Row name="dns" label={t('settings.dns')} value={dnsLabel(s.dnsOption, t)} onClick={() => open('dns')} />
        <Row
          name="routing"
          label={t('settings.routing')}
          value={routing.pendingReason ? routingStatusText(s.language, 'pending') : t(`routing.mode${cap(shownRoutingMode(routing.mode, routingEnabled))}`)}
          onClick={() => open('routing')}
        />
      </div>

      <div className="group" data-group="reporting">
        <h2>{t('reporting.title')}</h2>
        <ReportingSwitches />
      </div>

      <div className="group" data-group="connection">
        <h2>{t('account.connection')}</h2>
        {flags.keepConnectedEnabled ? (
          <Toggle name="keepConnected" label={t('settings.keepConnected')} checked={s.keepConnectedEnabled} onChange={() => save({ keepConnectedEnabled: !s.keepConnectedEnabled, keepConnectedExplicit: true })} />
        ) : null}
        <Toggle name="autoReconnect" label={t('settings.autoReconnect')} checked={s.autoReconnectEnabled} onChange={() => save({ autoReconnectEnabled: !s.autoReconnectEnabled })} />
        <Row name="protocol" label={t('settings.protocol')} value={protocolName(s.preferredProtocol, t)} onClick={() => open('protocol')} />
      </div>

      <div className="group" data-group="general">
        <h2>{t('account.general')}</h2>
        {email && userId ? (
          <div className="setting user-id">
            <span>{t('account.userId')}</span>
            <code dir="ltr">{shortUserId(userId)}</code>
            <CopyButton text={userId} />
          </div>
        ) : null}
        <Row name="redeem" label={t('settings.redeem')} onClick={() => open('redeem')} />
        {flags.referralEnabled ? <Row name="referral" label={t('referral.title')} onClick={() => open('referral')} /> : null}
        <Row
          name="notifications"
          label={t('notifications.settingLabel')}
          value={state.unreadCount > 0 ? t('notifications.unread', { count: state.unreadCount }) : ''}
          onClick={() => open('notifications')}
        />
        <Toggle name="launchAtLogin" label={t('settings.launchAtLogin')} checked={s.launchAtLoginEnabled} onChange={() => save({ launchAtLoginEnabled: !s.launchAtLoginEnabled })} />
        <Row name="language" label={t('settings.language')} value={languageName(s.language, t)} onClick={() => open('language')} />
      </div>

      <div className="group" data-group="support">
        <h2>{t('account.support')}</h2>
        <Row name="help" label={t('account.helpCenter')} onClick={() => store.openLink(HELP_CENTRE_BASE)} />
        <Row name="debug" label={t('account.debugLogs')} onClick={() => open('debug')} />
        {state.diagnostics.enabled ? <Row name="diagnostics" label={t('diagnostics.entry')} onClick={() => store.diagnostics.open('user')} /> : null}
        <Row name="feedback" label={t('feedback.title')} onClick={() => store.diagnostics.openFeedback()} />
        <Row name="terms" label={t('account.terms')} onClick={() => store.openLink(TERMS_URL)} />
        <Row name="privacy" label={t('account.privacy')} onClick={() => store.openLink(PRIVACY_URL)} />
      </div>

      {email ? <div className="group" data-group="devices"><DeviceList /></div> : null}

      <div className="group danger" data-group="danger">
        <button type="button" className="sign-out" onClick={() => store.signOut()}>{t(email ? 'account.signOut' : 'account.clearSession')}</button>
        {email ? <button type="button" className="delete-account" onClick={() => open('delete')}>{t('account.deleteAccount')}</button> : null}
      </div>
    </section>
  );
}

export function ReportingSwitches() {
  const [state, store] = useStore();
  const t = useT();
  const p = state.reportingPrefs ?? {};
  return (
    <div className="reporting">
      <Toggle name="usage_analytics" label={t('reporting.usageAnalytics')} checked={p.usage_analytics} onChange={() => store.toggleReporting('usage_analytics')}>
        <small>{t('reporting.usageAnalyticsBody')}</small>
      </Toggle>
      <Toggle name="crash_reports" label={t('reporting.crashReports')} checked={p.crash_reports} onChange={() => store.toggleReporting('crash_reports')}>
        <small>{t('reporting.crashReportsBody')}</small>
      </Toggle>
      <p>{t('reporting.excluded')}</p>
      <p>{t('reporting.processors')}</p>
      <p>{t('reporting.controls')}</p>
      <button type="button" className="link" onClick={() => store.openLink(PRIVACY_URL)}>{t('reporting.privacyPage')}</button>
    </div>
  );
}

// Asked once; Escape does not dismiss it, the choice has to be confirmed.
export function ConsentDialog() {
  const [state, store] = useStore();
  const t = useT();
  if (!state.consentDialog) return null;
  return (
    <Dialog title={t('reporting.title')} labelledBy="consent-title" className="consent-dialog">
      <ReportingSwitches />
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => store.acknowledgeConsent()}>{t('reporting.continue')}</button>
      </div>
    </Dialog>
  );
}

export function WelcomeGiftDialog() {
  const [state, store] = useStore();
  const t = useT();
  const dismiss = useCallback(() => store.closeWelcomeGift(), [store]);
  const gift = state.welcomeGift;
  if (!gift) return null;
  const lang = state.settings.language;
  const date = gift.expiresAt ? formatDate(gift.expiresAt, lang) : '';
  return (
    <Dialog title={t('welcome.title', { days: gift.days, daysWords: lang === 'ar' ? arabicDays(Number(gift.days)) : '' })} onEscape={dismiss} labelledBy="welcome-title" className="welcome-gift">
      {date ? <p className="expires">{t('welcome.expires', { date })}</p> : null}
      <ul className="benefits">
        <li>{t('welcome.benefitSpeed')}</li>
        <li>{t('welcome.benefitRegions')}</li>
        <li>{t('welcome.benefitNoAds')}</li>
      </ul>
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => store.closeWelcomeGift({ start: true })}>{t('welcome.start')}</button>
        <button type="button" onClick={dismiss}>{t('welcome.dismiss')}</button>
      </div>
      <small>{t('welcome.finePrint')}</small>
    </Dialog>
  );
}

const cap = (w) => w[0].toUpperCase() + w.slice(1);

const DNS_OPTIONS = ['default', 'cloudflare', 'google'];
function dnsLabel(option, t) {
  if (option === 'cloudflare') return 'Cloudflare';
  if (option === 'google') return 'Google DNS';
  return t('dns.default');
}
const PROTOCOLS = ['auto', 'stealth', 'fast', 'turbo'];
function protocolName(p, t) {
  switch (p) {
    case 'stealth': return 'Koravi Stealth';
    case 'fast': return 'Koravi Fast';
    case 'turbo': return 'Koravi Turbo';
    default: return t('protocol.auto');
  }
}
const LANGUAGE_CHOICES = ['system', 'zh-Hans', 'en', 'ar', 'fa', 'tr'];
const LANGUAGE_KEYS = { system: 'language.system', 'zh-Hans': 'language.zhHans', en: 'language.en', ar: 'language.ar', fa: 'language.fa', tr: 'language.tr' };
function languageName(l, t) {
  return t(LANGUAGE_KEYS[l] ?? 'language.en');
}

function ChoiceModal({ name, title, options, label, current, field }) {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  if (state.modal?.name !== name) return null;
  const choose = async (value) => {
    if (await store.saveSettings({ ...state.settings, [field]: value })) store.closeModal();
  };
  return (
    <Dialog title={t(title)} onEscape={close} labelledBy={`${name}-modal-title`} className={`${name}-modal`}>
      <ul className="choices">
        {options.map((o) => (
          <li key={o}>
            <button type="button" data-value={o} aria-pressed={current(state.settings) === o} onClick={() => choose(o)}>{label(o, t)}</button>
          </li>
        ))}
      </ul>
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}

export function SettingsModals() {
  return (
    <>
      <ChoiceModal name="dns" title="modal.dns" options={DNS_OPTIONS} label={dnsLabel} current={(s) => s.dnsOption} field="dnsOption" />
      <ChoiceModal name="protocol" title="modal.protocol" options={PROTOCOLS} label={protocolName} current={(s) => s.preferredProtocol} field="preferredProtocol" />
      <ChoiceModal name="language" title="modal.language" options={LANGUAGE_CHOICES} label={languageName} current={(s) => s.language} field="language" />
      <RoutingModal />
      <DeleteModal />
      <AccountModals />
    </>
  );
}

function DeleteModal() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  if (state.modal?.name !== 'delete') return null;
  return (
    <Dialog title={t('delete.title')} onEscape={close} labelledBy="delete-modal-title">
      <p>{t('delete.body')}</p>
      <div className="actions">
        <button type="button" className="danger" onClick={async () => { store.closeModal(); await store.deleteAccount(); }}>{t('delete.confirm')}</button>
        <button type="button" data-autofocus onClick={close}>{t('common.cancel')}</button>
      </div>
    </Dialog>
  );
}

const RULE_TYPES = [['domain', 'routing.ruleDomain'], ['ip', 'routing.ruleIP'], ['port', 'routing.rulePort']];
const OUTBOUND_KEYS = { proxy: 'routing.outboundProxy', direct: 'routing.outboundDirect', block: 'routing.outboundBlock' };
const NETWORK_CHOICES = [['', 'routing.networkAll'], ['tcp', 'routing.networkTcp'], ['udp', 'routing.networkUdp']];

function appliedText(applied, templates, t, lang) {
  if (!applied) return routingStatusText(lang, 'unknown');
  const mode = t(`routing.mode${cap(shownRoutingMode(applied.mode, true))}`);
  const id = applied.templateId || applied.selectedTemplateId;
  if (applied.mode === 'rules' && id) {
    const tpl = (Array.isArray(templates) ? templates : []).find((x) => x.id === id) ?? { id };
    // The template text already opens with the word "Applied".
    return t('routing.appliedTemplate', { mode, template: templateTexts(tpl, t).name });
  }
  return `${routingStatusText(lang, 'actual')}: ${mode}`;
}

function ruleText(rule) {
  return [...(rule.domain ?? []), ...(rule.ip ?? []), rule.port].filter(Boolean).join(', ') || rule.network || '';
}

function RoutingModal() {
  const [state] = useStore();
  return state.modal?.name === 'routing' ? <RoutingPanel /> : null;
}

export const LOCAL_TEMPLATE = 'builtin.smart-routing';
export function templateTexts(tpl, t) {
  if (tpl.id === LOCAL_TEMPLATE) return { name: t('routing.localName'), description: t('routing.localDescription') };
  return { name: tpl.displayName || tpl.name || tpl.id, description: tpl.displayDescription || tpl.description || '' };
}

function GeoAssets() {
  const [, store] = useStore();
  const t = useT();
  const [geo, setGeo] = useState(null);
  const [updating, setUpdating] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    store.api.GetGeoAssetStatus().then((g) => { if (live) setGeo(g ?? { files: [] }); }).catch(() => { if (live) setGeo({ files: [], error: 'unavailable' }); });
    return () => { live = false; };
  }, [store]);
  const update = async () => {
    setUpdating(true);
    setFailed(false);
    try {
      setGeo(await store.api.UpdateGeoAssets());
    } catch {
      setFailed(true);
    } finally {
      setUpdating(false);
    }
  };
  let status;
  if (!geo) status = t('routing.geoChecking');
  else if (geo.ready) status = t('routing.geoReady');
  else {
    const missing = (geo.files ?? []).filter((f) => !f.ready).map((f) => f.name).filter(Boolean);
    status = missing.length ? t('routing.geoMissing', { files: missing.join(' / ') }) : t('routing.geoFailed');
  }
  return (
    <div className="geo-assets">
      <h3>{t('routing.geoAssets')}</h3>
      <span className="geo-status">{status}</span>
      {geo ? (
        <button type="button" disabled={updating} onClick={update}>
          {t(updating ? 'routing.geoUpdating' : geo.ready ? 'routing.geoUpdate' : 'routing.geoDownload')}
        </button>
      ) : null}
      {failed ? <small className="geo-failed">{t('routing.geoFailed')}</small> : null}
    </div>
  );
}

function RoutingPanel() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.closeModal(), [store]);
  const [form, setForm] = useState({ type: 'domain', value: '', outboundTag: 'proxy', network: '' });
  const [templates, setTemplates] = useState(null);
  const replaced = useRef(false);
  useEffect(() => {
    let live = true;
    store.api.GetRoutingTemplates().then((l) => { if (live) setTemplates(l); }).catch(() => { if (live) setTemplates('failed'); });
    return () => { live = false; };
  }, [store]);
  const lang = state.settings.language;
  const routing = state.routing;
  const enabled = routing.routingEnabled ?? state.appConfig.flags.routingEnabled;
  const mode = shownRoutingMode(routing.mode, enabled);
  const stored = routing.userRules ?? routing.rules;
  const rules = Array.isArray(stored) ? stored : [];
  const template = routing.selectedTemplateId ?? routing.template ?? '';
  const saveWith = (patch) => {
    const next = { mode, selectedTemplateId: template, userRules: rules, ...patch };
    return store.saveRouting({ ...next, userRules: normaliseRules(next.userRules) });
  };
  const add = (e) => {
    e.preventDefault();
    if (!form.value.trim()) return;
    saveWith({ userRules: [...rules, newRule(form)] });
    setForm({ ...form, value: '' });
  };
  const visible = Array.isArray(templates) ? templates.filter((tpl) => !tpl.displayHidden) : [];
  useEffect(() => {
    if (replaced.current || !Array.isArray(templates) || mode !== 'rules') return;
    const current = templates.find((tpl) => tpl.id === template);
    if (!current?.displayHidden || current.displayFromCache) return;
    if (!templates.some((tpl) => tpl.id === 'bypass-cn' && !tpl.displayHidden)) return;
    replaced.current = true;
    // after the save's own notice, and only when the program took the new template
    saveWith({ selectedTemplateId: 'bypass-cn' }).then(() => {
      if (store.state.routing.selectedTemplateId === 'bypass-cn') store.toastKey('routing.hiddenFallback');
    });
  });
  let fallback = null;
  if (routing.templateFallbackReason) fallback = routingStatusText(lang, routing.templateFallbackReason === 'routing_disabled' ? 'disabled' : 'fallback');
  return (
    <Dialog title={t('modal.routing')} onEscape={close} labelledBy="routing-modal-title" className="routing-modal">
      <p className="applied">
        {appliedText(routing.applied, templates, t, lang)}
      </p>
      {routing.pendingReason ? <p className="pending">{routingStatusText(lang, 'pending')}</p> : null}
      {fallback ? <p className="fallback">{fallback}</p> : null}
      <div className="modes" role="radiogroup" aria-label={t('routing.mode')}>
        {routingModes(enabled).map((m) => (
          <button key={m} type="button" role="radio" data-mode={m} aria-checked={mode === m} onClick={() => saveWith({ mode: m })}>
            {t(`routing.mode${cap(m)}`)}
          </button>
        ))}
      </div>
      {mode === 'rules' ? <GeoAssets /> : null}
      {mode === 'rules' ? (
        <div className="templates">
          <h3>{t('routing.templates')}</h3>
          {templates === null ? <p>{t('common.loading')}</p> : null}
          {templates === 'failed' ? <p>{t('routing.loadFailed')}</p> : null}
          {Array.isArray(templates) && !visible.length ? <p>{t('routing.noTemplates')}</p> : null}
          <ul>
            {visible.map((tpl) => {
              const { name, description } = templateTexts(tpl, t);
              return (
                <li key={tpl.id}>
                  <button type="button" className="template" data-id={tpl.id} aria-pressed={tpl.id === template} onClick={() => saveWith({ selectedTemplateId: tpl.id })}>
                    <strong dir="auto">{name}</strong>
                    {description ? <small dir="auto">{description}</small> : null}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      ) : null}
      {mode === 'rules' ? (
        <div className="user-rules">
          <h3>{t('routing.userRules')}</h3>
          {rules.length ? (
            <ul>
              {rules.map((r, i) => (
                <li key={i} className="rule">
                  <span dir="ltr">{ruleText(r)}</span>
                  <span>{t(OUTBOUND_KEYS[r.outboundTag] ?? 'routing.outboundProxy')}</span>
                  <button type="button" onClick={() => saveWith({ userRules: rules.filter((_, j) => j !== i) })}>{t('routing.removeRule')}</button>
                </li>
              ))}
            </ul>
          ) : <p>{t('routing.noRules')}</p>}
          <form className="add-rule" onSubmit={add}>
            <select aria-label={t('routing.ruleType')} value={form.type} onChange={(e) => setForm({ ...form, type: e.target.value })}>
              {RULE_TYPES.map(([v, k]) => <option key={v} value={v}>{t(k)}</option>)}
            </select>
            <input aria-label={t('routing.ruleValue')} value={form.value} onChange={(e) => setForm({ ...form, value: e.target.value })} dir="ltr" />
            <select aria-label={t('routing.ruleOutbound')} value={form.outboundTag} onChange={(e) => setForm({ ...form, outboundTag: e.target.value })}>
              {OUTBOUNDS.map((o) => <option key={o} value={o}>{t(OUTBOUND_KEYS[o])}</option>)}
            </select>
            <select aria-label="network" value={form.network} onChange={(e) => setForm({ ...form, network: e.target.value })}>
              {NETWORK_CHOICES.map(([v, k]) => <option key={v} value={v}>{t(k)}</option>)}
            </select>
            <button type="submit">{t('routing.addRule')}</button>
          </form>
        </div>
      ) : null}
      <div className="actions"><button type="button" onClick={close}>{t('common.close')}</button></div>
    </Dialog>
  );
}
