import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useSelect, useStore, useStoreOnly, useT } from './hooks.js';
import { Dialog, Flag, HelpLink } from './common.jsx';
import { allServers } from '../state/defaults.js';
import { countryName, formatLatency, latencyClass } from '../lib/format.js';
import { displayName, locationLine, sectionTitle, searchServerList, warmSearchIndex } from '../lib/servers.js';
import { DedicatedPanel } from './Dedicated.jsx';
import { Icon } from './icons.jsx';

export const SEARCH_DELAY_MS = 150;
export const FILTERS = ['all', 'pro', 'free', 'favorites', 'recent'];
const FILTER_KEYS = { all: 'servers.filterAll', pro: 'servers.filterPro', free: 'servers.filterFree', favorites: 'servers.filterFavorites', recent: 'servers.filterRecent' };

// Every row has the same height, so a list of thousands draws only the rows in view: the
// height of a row with its gap (styles.css keeps .server-row at ROW_HEIGHT - ROW_GAP).
export const ROW_HEIGHT = 62;
// search results carry the section badge on a line of its own
const BADGED_ROW_HEIGHT = 78;
const ROW_GAP = 4;
// Rows drawn beyond each edge of the view, and those drawn before the list is laid out.
const OVERSCAN = 6;
const UNMEASURED_ROWS = 12;

function tierBadge(server) {
  if (server.shared) return 'servers.sharedBadge';
  return server.tier === 'pro' ? 'servers.filterPro' : 'servers.filterFree';
}

// Memoised, and reading only its own marks from the state: with thousands of rows, a change
// elsewhere (a poll, a toast) renders none of them again.
const ServerRow = memo(function ServerRow({ server, badge, top }) {
  const store = useStoreOnly();
  const t = useT();
  const lang = useSelect((s) => s.settings.language);
  const locked = server.locked || server.access?.allowed === false;
  const selected = useSelect((s) => s.connectionMode === 'manual' && s.selectedServerId === server.id);
  const starred = useSelect((s) => s.favorites.includes(server.id));
  const tier = server.shared ? 'shared' : server.tier === 'pro' ? 'pro' : 'free';
  return (
    <li className="server-row" data-id={server.id} data-tier={tier} style={top === undefined ? undefined : { top }}>
      <button type="button" className="choose" onClick={() => store.chooseServer(server)}>
        <Flag code={server.countryCode || server.country} />
        <span className="server-text">
          <span className="name" dir="auto">{displayName(server)}</span>
          <span className="location">{locationLine(server, lang)}</span>
          {badge ? <span className="section-badge">{badge}</span> : null}
        </span>
        <span className="server-meta">
          <span className={`latency ${latencyClass(server.latency)}`} dir="ltr">{formatLatency(server.latency, lang)}</span>
          <span className={`tier tier-${tier}`}>{t(tierBadge(server))}</span>
        </span>
        {/* the mark's place is kept on every row, so a check never moves the columns beside it */}
        <span className="mark">
          {locked ? <span className="lock" role="img" aria-label={t('servers.locked')}><Icon name="lock" /></span> : null}
          {!locked && selected ? <span className="check" role="img" aria-label={t('servers.selected')}><Icon name="check" /></span> : null}
        </span>
      </button>
      {server.shared ? null : (
        <button
          type="button"
          className={`star ${starred ? 'on' : ''}`}
          aria-pressed={starred}
          aria-label={t(starred ? 'servers.unfavorite' : 'servers.favorite')}
          onClick={() => store.toggleFavorite(server)}
        >
          <Icon name="star" />
        </button>
      )}
    </li>
  );
});

function AutoRow() {
  const [state, store] = useStore();
  const t = useT();
  if (!state.autoSelectAvailable && !state.serverList.autoSelectAvailable) return null;
  const selected = state.connectionMode === 'auto';
  return (
    <button type="button" className={`auto-row ${selected ? 'selected' : ''}`} aria-pressed={selected} onClick={() => store.chooseAuto()}>
      <span className="row-icon"><Icon name="bolt" /></span>
      <span className="server-text">
        <span className="name">{t('auto.recommended')}</span>
        <span className="location">{t('auto.subtitle')}</span>
      </span>
      {selected ? <span className="check" role="img" aria-label={t('servers.selected')}><Icon name="check" /></span> : null}
    </button>
  );
}

function QuickConnectRow() {
  const [state, store] = useStore();
  const t = useT();
  const id = state.serverList.quickConnect?.nodeId;
  const server = id ? store.findServer(id) : null;
  if (!server) return null;
  return (
    <button type="button" className="quick-connect" onClick={() => store.chooseServer(server)}>
      <Flag code={server.countryCode || server.country} />
      <span className="server-text">
        <span className="name">{t('servers.quickConnect')}</span>
        <span className="location">{t('servers.bestLocation')} · {displayName(server)}</span>
      </span>
      <span className={`latency ${latencyClass(server.latency)}`} dir="ltr">{formatLatency(server.latency, state.settings.language)}</span>
    </button>
  );
}

// The range of rows of a list that lie in its scroller's view, followed as it scrolls or
// resizes. Before the list is laid out (or where nothing is, as in a hidden page) the first
// rows are drawn. The first render draws none: its layout effect measures before the first paint,
// so a list below the view never builds rows only to drop them.
function useVisibleRange(ref, count, pitch) {
  const [range, setRange] = useState([0, 0]);
  const measure = useRef(null);
  measure.current = () => {
    const list = ref.current;
    const scroller = list?.closest('.server-body');
    if (!list || !scroller) return;
    const view = scroller.clientHeight;
    let first = 0;
    let last = Math.min(count, UNMEASURED_ROWS);
    if (view > 0) {
      // the list's top within the scroller's content (the scroller is its offset parent)
      const from = scroller.scrollTop - list.offsetTop;
      first = Math.min(count, Math.max(0, Math.floor(from / pitch) - OVERSCAN));
      last = Math.max(first, Math.min(count, Math.ceil((from + view) / pitch) + OVERSCAN));
    }
    setRange((r) => (r[0] === first && r[1] === last ? r : [first, last]));
  };
  // After every render: what lies above the list (a section, a filter's rows) may have moved it.
  useLayoutEffect(() => measure.current());
  useLayoutEffect(() => {
    const scroller = ref.current?.closest('.server-body');
    if (!scroller) return undefined;
    // Browsers send scroll events once a frame at most, so each is measured at once.
    const onChange = () => measure.current();
    scroller.addEventListener('scroll', onChange, { passive: true });
    const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(onChange) : null;
    resize?.observe(scroller);
    return () => {
      scroller.removeEventListener('scroll', onChange);
      resize?.disconnect();
    };
  }, [ref]);
  return range;
}

// A list of server rows of which only those in view are drawn; the list keeps the height of all
// of them, so the scroll bar and the sections below stay where they belong.
function Rows({ servers, badges }) {
  const ref = useRef(null);
  const pitch = badges ? BADGED_ROW_HEIGHT : ROW_HEIGHT;
  const [first, last] = useVisibleRange(ref, servers.length, pitch);
  const rows = [];
  for (let i = first; i < last && i < servers.length; i++) {
    const s = servers[i];
    rows.push(<ServerRow key={s.id} server={s} badge={badges?.[i]} top={i * pitch} />);
  }
  return (
    <ul ref={ref} className={`server-rows windowed ${badges ? 'badged' : ''}`} data-count={servers.length} style={{ height: Math.max(0, servers.length * pitch - ROW_GAP) }}>
      {rows}
    </ul>
  );
}

function Empty({ title, body, children }) {
  return (
    <div className="empty-state">
      <strong>{title}</strong>
      {body ? <p>{body}</p> : null}
      {children}
    </div>
  );
}

function RecentList() {
  const [state, store] = useStore();
  const t = useT();
  const lang = state.settings.language;
  const list = state.recentServers;
  useEffect(() => {
    if (list.length) store.trackFeatureOnce('recent_list');
  }, [list.length, store]);
  if (!list.length) return <Empty title={t('servers.emptyRecent')} />;
  return (
    <div className="recent">
      <div className="recent-header">
        <h3>{t('servers.recent')}</h3>
        <button type="button" className="link" onClick={() => store.clearRecentServers()}>{t('servers.clearRecent')}</button>
      </div>
      <ul className="server-rows">
        {list.map((r) => {
          const country = countryName(r.countryCode, lang).name;
          const location = r.offline ? t('servers.offline') : locationLine(r, lang);
          return (
          <li key={r.key} className="recent-row" data-key={r.key}>
            <button type="button" onClick={() => store.chooseRecent(r)}>
              <Flag code={r.countryCode} />
              <span className="server-text">
                <span className="name">
                  {r.shared ? `${t('servers.freeCountry')} · ${country}` : r.shortName || r.name}
                </span>
                {/* a shared row's name already carries its country */}
                {r.shared && location === country ? null : <span className="location">{location}</span>}
              </span>
              {r.connected ? <span className="connected">{t('servers.recentConnected')}</span> : null}
              {r.locked ? <span className="lock" role="img" aria-label={t('servers.locked')}><Icon name="lock" /></span> : null}
            </button>
          </li>
          );
        })}
      </ul>
    </div>
  );
}

function ListBody({ filter }) {
  const [state] = useStore();
  const t = useT();
  const lang = state.settings.language;
  const list = state.serverList;
  const dedicatedPanel = !!state.appConfig.flags.dedicatedNodesEnabled;
  // with the panel on, the user's own servers are reached through it rather than as a section
  const sections = useMemo(
    () => (list.sections ?? []).filter((s) => s?.servers?.length && !(dedicatedPanel && s.key === 'dedicated_nodes')),
    [list.sections, dedicatedPanel],
  );
  const favorites = state.favorites;
  const favs = useMemo(
    () => (filter === 'favorites' ? allServers(list).filter((s) => !s.shared && favorites.includes(s.id)) : []),
    [filter, list, favorites],
  );
  if (filter === 'recent') return <RecentList />;
  if (filter === 'favorites') {
    return favs.length ? <Rows servers={favs} /> : <Empty title={t('servers.emptyFavorites')} />;
  }
  return <SectionList sections={sections} filter={filter} lang={lang} />;
}

// The sections of the list as the filter keeps them; filtering runs only when the list or the
// filter changes, not at every poll.
function SectionList({ sections, filter, lang }) {
  const t = useT();
  const shown = useMemo(() => {
    const byTier = (s) => (filter === 'pro' ? s.tier === 'pro' : filter === 'free' ? s.tier !== 'pro' : true);
    return sections.map((section) => ({ section, servers: filter === 'all' ? section.servers : section.servers.filter(byTier) }))
      .filter((x) => x.servers.length);
  }, [sections, filter]);
  return (
    <>
      {filter === 'all' ? <><DedicatedPanel /><AutoRow /><QuickConnectRow /></> : null}
      {shown.map(({ section, servers }) => (
        <section key={section.key || section.title} className="server-section" data-key={section.key}>
          <h3>{sectionTitle(section, lang)}</h3>
          <Rows servers={servers} />
        </section>
      ))}
      {!shown.length && filter !== 'all' ? <Empty title={t('servers.emptySearchTitle')} /> : null}
    </>
  );
}

function WholeListEmpty() {
  const [state, store] = useStore();
  const t = useT();
  const list = state.serverList;
  const code = state.networkCode;
  if (list.refreshFailed) {
    return (
      <Empty title={code ? t(`network.${code}.title`) : t('error.generic')} body={code ? t(`network.${code}.body`) : null}>
        <button type="button" onClick={() => store.reloadServerList('retry')}>{t('common.retry')}</button>
      </Empty>
    );
  }
  if (list.emptyConfirmed) {
    return (
      <Empty title={t('servers.emptyTitle')}>
        <button type="button" onClick={() => store.reloadServerList('pull_refresh')}>{t('servers.refresh')}</button>
      </Empty>
    );
  }
  return (
    <Empty title={t('servers.emptyLoadingTitle')} body={t('servers.emptyLoadingBody')}>
      <HelpLink article={51} />
    </Empty>
  );
}

export function ServerList() {
  const [state, store] = useStore();
  const t = useT();
  const lang = state.settings.language;
  const [filter, setFilter] = useState('all');
  const [text, setText] = useState('');
  const [query, setQuery] = useState('');
  const [refreshing, setRefreshing] = useState(false);
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);

  const apply = useCallback((value) => {
    setQuery(value);
    if (value.trim()) store.trackFeatureOnce('server_search');
  }, [store]);
  const onType = (e) => {
    const value = e.target.value;
    const wasEmpty = !text;
    setText(value);
    clearTimeout(timer.current);
    if (wasEmpty) apply(value);
    else timer.current = setTimeout(() => apply(value), SEARCH_DELAY_MS);
  };

  const refresh = async () => {
    setRefreshing(true);
    try {
      await store.reloadServerList('pull_refresh');
    } finally {
      setRefreshing(false);
    }
  };

  const list = state.serverList;
  const hasServers = useMemo(() => (list.sections ?? []).some((s) => s?.servers?.length > 0), [list.sections]);
  const searching = query.trim() !== '';
  const tier = filter === 'pro' || filter === 'free' ? filter : '';
  useEffect(() => warmSearchIndex(list, lang), [list, lang]);
  const hits = useMemo(() => (searching ? searchServerList(list, query, lang, tier) : null), [searching, list, query, lang, tier]);

  let body;
  if (searching) {
    body = (
      <>
        <AutoRow />
        {hits.servers.length
          ? <Rows servers={hits.servers} badges={hits.sections} />
          : <Empty title={t('servers.emptySearchTitle')} body={t('servers.emptySearchBody')} />}
      </>
    );
  } else if (!hasServers && filter !== 'recent') {
    body = <WholeListEmpty />;
  } else {
    body = <ListBody filter={filter} />;
  }

  return (
    <section className="servers">
      <div className="toolbar">
        <div className="search-box">
          <Icon name="search" />
          <input type="search" className="search" value={text} placeholder={t('servers.search')} aria-label={t('servers.search')} onChange={onType} />
        </div>
        <button type="button" className={`refresh ${refreshing ? 'spinning' : ''}`} disabled={refreshing} onClick={refresh} title={t(refreshing ? 'servers.refreshing' : 'servers.refresh')}>
          <Icon name="refresh" />
          <span className="refresh-text">{t(refreshing ? 'servers.refreshing' : 'servers.refresh')}</span>
        </button>
      </div>
      <div className="list-status">
        {list.refreshFailed && hasServers ? (
          <span className="update-failed">
            {t('servers.updateFailed')}
            <button type="button" className="link" onClick={refresh}>{t('common.retry')}</button>
          </span>
        ) : null}
        {list.stale ? <span className="stale">{t('servers.stale')}</span> : null}
      </div>
      <div className="filters" role="tablist">
        {FILTERS.map((f) => (
          <button key={f} type="button" role="tab" aria-selected={filter === f} data-filter={f} onClick={() => setFilter(f)}>
            {t(FILTER_KEYS[f])}
          </button>
        ))}
      </div>
      <div className="server-body">{body}</div>
    </section>
  );
}

export function UpgradeDialog() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.set({ upgradeDialog: false }), [store]);
  if (!state.upgradeDialog) return null;
  return (
    <Dialog title={t('servers.upgradeTitle')} onEscape={close} labelledBy="upgrade-title">
      <p>{t('servers.upgradeBody')}</p>
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => { close(); store.openPaywall('default'); }}>{t('servers.upgradeAction')}</button>
        <button type="button" onClick={close}>{t('common.ok')}</button>
      </div>
      <HelpLink article={49} />
    </Dialog>
  );
}

export function SharedOnlyDialog() {
  const [state, store] = useStore();
  const t = useT();
  const close = useCallback(() => store.set({ sharedOnlyDialog: null }), [store]);
  const server = state.sharedOnlyDialog;
  if (!server) return null;
  return (
    <Dialog title={t('servers.sharedOnlyTitle')} onEscape={close} labelledBy="shared-only-title">
      <p>{t('servers.sharedOnlyBody')}</p>
      <div className="actions">
        <button type="button" className="primary" data-autofocus onClick={() => { close(); store.openPaywall('trafficExhausted'); }}>{t('servers.upgradeAction')}</button>
        <button type="button" onClick={() => store.chooseServer(server, { sharedConfirmed: true })}>{t('servers.continueFree')}</button>
      </div>
    </Dialog>
  );
}
