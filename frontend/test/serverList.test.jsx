import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest';
import { act } from 'react';
import { appError } from './fakeBridge.js';
import { mountApp, unmountAll, typeInto } from './mountApp.jsx';
import { setStorageScope } from '../src/lib/storage.js';

// Counts renders of whatever shows a server's location line (a row renders it once).
const rowRenders = vi.hoisted(() => ({ count: 0 }));
vi.mock('../src/lib/servers.js', async (original) => {
  const real = await original();
  return { ...real, locationLine: (...a) => { rowRenders.count++; return real.locationLine(...a); } };
});

const row = (id, fields) => ({ id, name: id, protocol: 'vless', tier: 'pro', shared: false, access: { allowed: true }, ...fields });
const LIST = {
  connectionMode: 'auto',
  autoSelectAvailable: true,
  sections: [
    { key: 'independent_nodes', title: 'Pro', hasUnlocked: true, servers: [
      row('jp-1', { name: 'Tokyo 01', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP', latency: '42ms' }),
      row('us-1', { name: 'New York 01', city: 'New York', countryCode: 'US' }),
      row('de-1', { name: 'Frankfurt 01', city: 'Frankfurt', countryCode: 'DE', locked: true, lockedReason: 'fair_use' }),
      row('gb-1', { name: 'London 01', city: 'London', countryCode: 'GB', access: { allowed: false, reason: 'locked' } }),
      row('tr-1', { name: 'Istanbul 01', city: 'Istanbul', countryCode: 'TR', tier: 'free' }),
    ] },
    { key: 'free_shared_nodes', title: 'Free', hasUnlocked: true, servers: [
      row('sg-free', { name: 'Singapore', countryCode: 'SG', tier: 'free', shared: true, category: 'free_shared', access: { allowed: true, upgradePrompt: true } }),
    ] },
  ],
  networkAccess: { present: true, allowed: true, independentNodesAllowed: true, sharedNodesAllowed: true, upgradePromptRequired: false },
  quickConnect: { nodeId: 'jp-1', useAutoConnect: false },
};

const BUILT = {
  CheckOrphanTunnel: () => ({ state: 'none' }),
  GetConnectionMode: () => ({ mode: 'auto', autoSelectAvailable: true }),
  SetConnectionMode: () => null,
  GetUserProfile: () => ({ id: 'p1' }),
  GetRecentServers: () => [],
  ClearRecentServers: () => null,
  TrackFeatureUse: () => null,
};

async function mount(handlers = {}, list = LIST) {
  const { bridge, store, q, all } = await mountApp({ ...BUILT, GetCachedServers: () => list, LoadServersFrom: () => list, ...handlers }, { tab: 'servers' });
  const rowIds = () => all('.server-body .server-row').map((r) => r.dataset.id);
  const filter = async (f) => act(async () => q(`.filters [data-filter="${f}"]`).click());
  const choose = async (id) => act(async () => q(`.server-row[data-id="${id}"] .choose`).click());
  return { bridge, store, q, all, rowIds, filter, choose };
}

const unmount = unmountAll;
const type = typeInto;

beforeEach(() => { localStorage.clear(); setStorageScope('koravi'); });
afterEach(async () => {
  vi.useRealTimers();
  await unmountAll();
});

describe('server list: rendering', () => {
  const many = (n) => ({
    ...LIST,
    sections: [{ key: 'independent_nodes', title: 'Pro', hasUnlocked: true,
      servers: Array.from({ length: n }, (_, i) => row(`n-${i}`, { name: `Node ${i}`, city: 'Tokyo', countryCode: 'JP' })) }],
  });

  it('idle polls with the same answers render nothing; a star renders its own row, not the list', async () => {
    let commits = 0;
    const list = many(300);
    const { store, q, all } = await mountApp(
      { ...BUILT, GetCachedServers: () => list, LoadServersFrom: () => list, GetConnectionState: () => 'disconnected',
        GetRecoveryStatus: () => ({}), GetTrafficStats: () => ({ bytesSent: 0, bytesRecv: 0 }),
        GetConnectProgress: () => ({ phase: 'idle' }), ToggleFavorite: () => null },
      { tab: 'servers', onRender: () => { commits++; } },
    );
    // the list holds all 300; unlaid-out (jsdom), it draws only its first rows
    expect(q('.server-rows').dataset.count).toBe('300');
    expect(all('.server-row').length).toBeLessThan(40);
    // the first answers of each poll may differ from the boot's defaults
    await act(async () => { for (const p of ['pollState', 'pollFast', 'pollNetwork', 'pollTrafficStats']) await store[p](); });
    commits = 0;
    for (let i = 0; i < 10; i++) {
      await act(async () => { for (const p of ['pollState', 'pollFast', 'pollNetwork', 'pollTrafficStats']) await store[p](); });
    }
    expect(commits).toBe(0);

    // A change elsewhere renders the page, not its rows (each row's render reads its location
    // line once).
    rowRenders.count = 0;
    await act(async () => store.toastKey('toast.emailBound'));
    expect(commits).toBeGreaterThan(0);
    expect(rowRenders.count).toBeLessThan(3);
    // A star renders the starred row alone.
    rowRenders.count = 0;
    await act(async () => store.set({ favorites: [...store.state.favorites, 'n-5'] }));
    expect(q('.server-row[data-id="n-5"] .star').getAttribute('aria-pressed')).toBe('true');
    expect(rowRenders.count).toBeLessThan(3);
  }, 30000);
});

describe('server list: windowed rows', () => {
  // jsdom lays nothing out: the scroller's height, its scroll and the lists' places are given.
  function layOut(q, all, { view, scrollTop }) {
    const body = q('.server-body');
    Object.defineProperty(body, 'clientHeight', { configurable: true, get: () => view });
    Object.defineProperty(body, 'scrollTop', { configurable: true, writable: true, value: scrollTop });
    let top = 0;
    for (const ul of all('.server-rows')) {
      const at = top + 30;
      Object.defineProperty(ul, 'offsetTop', { configurable: true, get: () => at });
      top = at + Number(ul.dataset.count) * 62;
    }
    return body;
  }

  it('draws the rows in view of 5,000, each at its place, and follows the scroll', async () => {
    const servers = Array.from({ length: 5000 }, (_, i) => row(`n-${i}`, { name: `Node ${i}`, countryCode: 'JP' }));
    const list = { ...LIST, sections: [{ key: 'independent_nodes', title: 'Pro', hasUnlocked: true, servers }] };
    const { q, all } = await mount({}, list);
    expect(q('.server-rows').dataset.count).toBe('5000');
    expect(q('.server-rows').style.height).toBe(`${5000 * 62 - 4}px`);
    const body = layOut(q, all, { view: 600, scrollTop: 30 + 1000 * 62 });
    await act(async () => body.dispatchEvent(new Event('scroll')));
    const drawn = all('.server-row');
    const ids = drawn.map((r) => Number(r.dataset.id.slice(2)));
    expect(ids[0]).toBe(1000 - 6);
    expect(ids.at(-1)).toBeLessThan(1000 + 10 + 6 + 1);
    expect(drawn.length).toBeLessThan(30);
    expect(drawn[6].style.top).toBe(`${1000 * 62}px`);
    // to the end
    body.scrollTop = 30 + 5000 * 62 - 600;
    await act(async () => body.dispatchEvent(new Event('scroll')));
    expect(all('.server-row').at(-1).dataset.id).toBe('n-4999');
  });

  it('renders only the rows in view when the tab opens: none of a section below it, none to be dropped', async () => {
    // laid out from the start: each list 30 px below the end of the one before it, in a 600 px view
    const proto = HTMLElement.prototype;
    const offsetTop = Object.getOwnPropertyDescriptor(proto, 'offsetTop');
    const clientHeight = Object.getOwnPropertyDescriptor(Element.prototype, 'clientHeight');
    Object.defineProperty(proto, 'offsetTop', { configurable: true, get() {
      let top = 0;
      for (const ul of document.querySelectorAll('.server-rows')) {
        const at = top + 30;
        if (ul === this) return at;
        top = at + Number(ul.dataset.count) * 62;
      }
      return 0;
    } });
    Object.defineProperty(Element.prototype, 'clientHeight', { configurable: true, get() { return this.classList.contains('server-body') ? 600 : 0; } });
    try {
      const servers = (from) => Array.from({ length: 2500 }, (_, i) => row(`${from}-${i}`, { name: `Node ${i}`, countryCode: 'JP' }));
      const list = { ...LIST, sections: [
        { key: 'independent_nodes', title: 'Pro', hasUnlocked: true, servers: servers('a') },
        { key: 'free_shared_nodes', title: 'Free', servers: servers('b') },
      ] };
      rowRenders.count = 0;
      const { all } = await mount({}, list);
      await act(async () => {});
      expect(all('.server-rows').map((ul) => ul.dataset.count)).toEqual(['2500', '2500']);
      const drawn = all('.server-row').map((r) => r.dataset.id);
      expect(drawn[0]).toBe('a-0');
      expect(drawn.length).toBeLessThan(20);
      expect(drawn.filter((id) => id.startsWith('b-'))).toEqual([]);
      // each row drawn was rendered once, and none was rendered only to be dropped
      expect(rowRenders.count).toBe(drawn.length);
    } finally {
      Object.defineProperty(proto, 'offsetTop', offsetTop);
      Object.defineProperty(Element.prototype, 'clientHeight', clientHeight);
    }
  });

});

describe('server list: search', () => {
  it('searches at once from an empty box, then 150 ms after typing stops', async () => {
    const { q, rowIds, bridge } = await mount();
    vi.useFakeTimers();
    const box = q('input.search');
    await type(box, 'new');
    expect(rowIds()).toEqual(['us-1']);
    await type(box, 'newx');
    await type(box, 'tokio');
    expect(rowIds()).toEqual(['us-1']);
    await act(async () => vi.advanceTimersByTime(149));
    expect(rowIds()).toEqual(['us-1']);
    await act(async () => vi.advanceTimersByTime(1));
    expect(rowIds()).toEqual(['jp-1']);
    expect(q('.server-row .section-badge').textContent).toBe('Pro servers');
    // the automatic row stays while searching
    expect(q('.auto-row')).not.toBeNull();
    expect(bridge.callsOf('TrackFeatureUse').map((c) => c.args)).toEqual([['server_search']]);
  });

  it('finds pinyin initials and a country code; an unmatched query shows the empty search', async () => {
    const { q, rowIds } = await mount();
    vi.useFakeTimers();
    const box = q('input.search');
    await type(box, 'dj');
    expect(rowIds()).toEqual(['jp-1']);
    await type(box, 'gb');
    await act(async () => vi.advanceTimersByTime(150));
    expect(rowIds()).toEqual(['gb-1']);
    await type(box, 'zzzz');
    await act(async () => vi.advanceTimersByTime(150));
    expect(rowIds()).toEqual([]);
    expect(q('.empty-state').textContent).toContain('No matching servers');
  });

  it('the free tab restricts the search by tier', async () => {
    const { q, rowIds, filter } = await mount();
    await filter('free');
    await type(q('input.search'), 'istanbul');
    expect(rowIds()).toEqual(['tr-1']);
    await filter('pro');
    expect(rowIds()).toEqual([]);
  });
});

describe('server list: tabs, rows and favourites', () => {
  it('lists the tabs in order and shows the automatic, quick-connect and section rows on "all"', async () => {
    const { q, all, rowIds, filter } = await mount();
    expect(all('.filters button').map((b) => b.dataset.filter)).toEqual(['all', 'pro', 'free', 'favorites', 'recent']);
    expect(q('.auto-row').textContent).toContain('Automatic (recommended)');
    expect(q('.quick-connect').textContent).toContain('Tokyo 01');
    expect(all('.server-section h3').map((h) => h.textContent)).toEqual(['Pro servers', 'Free servers']);
    const tokyo = q('.server-row[data-id="jp-1"]');
    expect(tokyo.querySelector('.location').textContent).toBe('Tokyo, Japan');
    expect(tokyo.querySelector('.latency').textContent).toBe('42ms');
    expect(tokyo.querySelector('.tier').textContent).toBe('Pro');
    expect(q('.server-row[data-id="de-1"] .lock')).not.toBeNull();
    expect(q('.server-row[data-id="gb-1"] .lock')).not.toBeNull();
    expect(q('.server-row[data-id="sg-free"] .tier').textContent).toBe('Shared');
    await filter('pro');
    expect(rowIds()).toEqual(['jp-1', 'us-1', 'de-1', 'gb-1']);
    await filter('free');
    expect(rowIds()).toEqual(['tr-1', 'sg-free']);
    expect(q('.auto-row')).toBeNull();
  });

  it('a star survives a new page under the storage scope; a shared server has none', async () => {
    const first = await mount();
    await first.filter('favorites');
    expect(first.q('.empty-state').textContent).toContain('No favourites yet');
    await first.filter('all');
    expect(first.q('.server-row[data-id="sg-free"] .star')).toBeNull();
    await act(async () => first.q('.server-row[data-id="us-1"] .star').click());
    expect(first.q('.server-row[data-id="us-1"] .star').getAttribute('aria-pressed')).toBe('true');
    expect(JSON.parse(localStorage.getItem('koravi.test.favoriteServers'))).toEqual(['us-1']);
    // a stored shared id is still never listed
    localStorage.setItem('koravi.test.favoriteServers', JSON.stringify(['us-1', 'sg-free']));
    await unmount();

    const second = await mount();
    await second.filter('favorites');
    expect(second.rowIds()).toEqual(['us-1']);
    await act(async () => second.q('.server-row[data-id="us-1"] .star').click());
    expect(second.rowIds()).toEqual([]);
    expect(JSON.parse(localStorage.getItem('koravi.test.favoriteServers'))).toEqual(['sg-free']);
  });
});

describe('server list: choosing', () => {
  it('a server becomes the manual choice, is stored as last server and opens home', async () => {
    const { store, bridge, choose } = await mount();
    await choose('us-1');
    expect(bridge.callsOf('SetConnectionMode').at(-1).args).toEqual(['manual', 'us-1']);
    expect(store.state.tab).toBe('home');
    expect(store.state.connectionMode).toBe('manual');
    expect(store.state.selectedServerId).toBe('us-1');
    expect(localStorage.getItem('koravi.test.lastSelectedServerId')).toBe('us-1');
  });

  it('a shared server asks once per page run and is never stored as last server', async () => {
    const { store, bridge, q, choose } = await mount();
    localStorage.setItem('koravi.test.lastSelectedServerId', 'us-1');
    await choose('sg-free');
    expect(q('[aria-labelledby="shared-only-title"]').textContent).toContain('Continue with free');
    expect(bridge.callsOf('SetConnectionMode').filter((c) => c.args[0] === 'manual')).toEqual([]);
    const buttons = [...q('[aria-labelledby="shared-only-title"]').querySelectorAll('button')];
    await act(async () => buttons.find((b) => b.textContent === 'Continue with free').click());
    expect(q('[aria-labelledby="shared-only-title"]')).toBeNull();
    expect(bridge.callsOf('SetConnectionMode').at(-1).args).toEqual(['manual', 'sg-free']);
    expect(store.state.selectedServerId).toBe('sg-free');
    expect(localStorage.getItem('koravi.test.lastSelectedServerId')).toBeNull();
    await act(async () => store.setTab('servers'));
    await choose('sg-free');
    expect(q('[aria-labelledby="shared-only-title"]')).toBeNull();
    expect(store.state.tab).toBe('home');
  });

  it('the shared-only dialog offers the paywall for used-up traffic', async () => {
    const { store, q, choose } = await mount();
    await choose('sg-free');
    await act(async () => q('[aria-labelledby="shared-only-title"] button.primary').click());
    expect(store.state.modal).toEqual({ name: 'plans' });
    expect(store.state.paywallContext).toBe('trafficExhausted');
  });

  it.each([
    ['de-1', 'fair-use-title'],
    ['gb-1', 'upgrade-title'],
  ])('a locked server %s opens %s and changes nothing', async (id, dialog) => {
    const { store, bridge, q, choose } = await mount();
    await choose(id);
    expect(q(`[aria-labelledby="${dialog}"]`)).not.toBeNull();
    expect(bridge.callsOf('SetConnectionMode').filter((c) => c.args[0] === 'manual')).toEqual([]);
    expect(store.state.tab).toBe('servers');
  });

  it('a refused mode change shows the failure and keeps the list usable', async () => {
    const { store, q, choose, filter } = await mount({
      SetConnectionMode: () => { throw appError({ kind: 'not_implemented', message: 'SetConnectionMode is not available yet' }); },
    });
    const before = store.state.selectedServerId;
    await choose('us-1');
    expect(store.state.toast.text).toBeTruthy();
    expect(store.state.tab).toBe('servers');
    expect(store.state.selectedServerId).toBe(before);
    expect(localStorage.getItem('koravi.test.lastSelectedServerId')).toBeNull();
    await filter('pro');
    expect(q('.server-row[data-id="us-1"]')).not.toBeNull();
  });

  it('the automatic row sets the mode "auto" and goes home', async () => {
    const { store, bridge, q } = await mount();
    await act(async () => q('.auto-row').click());
    expect(bridge.callsOf('SetConnectionMode').at(-1).args).toEqual(['auto', '']);
    expect(store.state.tab).toBe('home');
  });
});

const RECENT = [
  { key: 'node:jp-1', nodeId: 'jp-1', name: 'Tokyo 01', shortName: 'JP-1', city: 'Tokyo', countryCode: 'JP', category: 'independent_pro', connected: true, locked: false, offline: false },
  { key: 'country:SG', nodeId: '', name: 'SG', countryCode: 'SG', category: 'free_shared', shared: true, locked: false, offline: false },
  { key: 'node:old', nodeId: 'old', name: 'Old one', countryCode: 'FR', locked: false, offline: true },
  { key: 'node:gb-1', nodeId: 'gb-1', name: 'London 01', city: 'London', countryCode: 'GB', locked: true, offline: false },
];

describe('server list: recent servers', () => {
  it('loads at once, shows each kind of row and sends the usage mark once', async () => {
    const { bridge, q, all, filter } = await mount({ GetRecentServers: () => RECENT });
    expect(bridge.callsOf('GetRecentServers').length).toBeGreaterThan(0);
    await filter('recent');
    const rows = all('.recent-row');
    expect(rows.map((r) => r.querySelector('.name').textContent)).toEqual(['JP-1', 'Free · Singapore', 'Old one', 'London 01']);
    expect(rows[0].querySelector('.connected').textContent).toBe('Connected');
    expect(rows[0].querySelector('.location').textContent).toBe('Tokyo, Japan');
    // the free row's name already says its country: no second line saying it again
    expect(rows[1].querySelector('.location')).toBeNull();
    expect(rows[2].querySelector('.location').textContent).toBe('Offline');
    expect(rows[3].querySelector('.lock')).not.toBeNull();
    expect(q('.recent-header h3').textContent).toBe('Recent servers');
    expect(bridge.callsOf('TrackFeatureUse').map((c) => c.args)).toEqual([['recent_list']]);
  });

  it('a locked online row opens the paywall; another connects it on the home tab', async () => {
    const { store, bridge, all, filter } = await mount({ GetRecentServers: () => RECENT });
    await filter('recent');
    await act(async () => all('.recent-row button')[3].click());
    expect(store.state.modal).toEqual({ name: 'plans' });
    expect(bridge.callsOf('ConnectRecentServer')).toEqual([]);
    await act(async () => store.set({ modal: null }));
    await act(async () => all('.recent-row button')[1].click());
    expect(store.state.tab).toBe('home');
    expect(bridge.callsOf('ConnectRecentServer')[0].args).toEqual(['country:SG']);
  });

  it('clearing empties the list; a failed clear keeps it', async () => {
    let fail = true;
    const { bridge, q, all, filter, store } = await mount({
      GetRecentServers: () => (fail ? RECENT : []),
      ClearRecentServers: () => { if (fail) throw appError({ kind: 'internal', message: 'disk full' }); return null; },
    });
    await filter('recent');
    await act(async () => q('.recent-header button').click());
    expect(all('.recent-row')).toHaveLength(4);
    expect(store.state.toast).not.toBeNull();
    fail = false;
    await act(async () => q('.recent-header button').click());
    expect(bridge.callsOf('ClearRecentServers')).toHaveLength(2);
    expect(q('.empty-state').textContent).toContain('No recent servers');
  });

  it('a return shows the last answer at once and drops an answer older than the newest request', async () => {
    const pending = [];
    const { store, all, filter } = await mount({ GetRecentServers: () => RECENT });
    await filter('recent');
    expect(all('.recent-row')).toHaveLength(4);
    store.api = { ...store.api, GetRecentServers: () => new Promise((r) => pending.push(r)) };
    await act(async () => store.setTab('home'));
    await act(async () => store.setTab('servers'));
    await filter('recent');
    expect(all('.recent-row')).toHaveLength(4); // from memory while the new request runs
    const late = store.loadRecentServers();
    await act(async () => { pending[0]([RECENT[0]]); });
    expect(all('.recent-row')).toHaveLength(4); // the older answer is dropped
    await act(async () => { pending[1]([RECENT[1]]); await late; });
    expect(all('.recent-row')).toHaveLength(1);
  });
});

describe('server list: toolbar and empty states', () => {
  it('refresh forces a reload with "pull_refresh"; a failed refresh with servers offers retry; stale is marked', async () => {
    const { bridge, q, store } = await mount();
    await act(async () => q('.toolbar .refresh').click());
    expect(bridge.callsOf('LoadServersFrom').at(-1).args).toEqual([true, false, 'pull_refresh']);
    await act(async () => store.set({ serverList: { ...LIST, refreshFailed: true, stale: true } }));
    expect(q('.update-failed').textContent).toContain('could not be updated');
    expect(q('.stale')).not.toBeNull();
    expect(q('.server-row[data-id="jp-1"]')).not.toBeNull();
  });

  it.each([
    ['a server error', () => Promise.reject(appError({ kind: 'server', message: 'HTTP 500' }))],
    ['an answer that is not a list', () => 'not a list'],
  ])('an empty list whose refresh fails (%s) ends failed with a retry, not loading for good', async (_, answer) => {
    const empty = { ...LIST, sections: [] };
    let reload = () => empty;
    const { q, all, bridge } = await mount({ LoadServersFrom: () => reload() }, empty);
    expect(q('.empty-state strong').textContent).toContain('Loading servers');
    reload = answer;
    await act(async () => q('.toolbar .refresh').click());
    expect(q('.empty-state strong').textContent).toContain('Something went wrong');
    // Its retry asks again; a list then shows its servers.
    reload = () => LIST;
    await act(async () => q('.empty-state button').click());
    expect(bridge.callsOf('LoadServersFrom').at(-1).args).toEqual([true, false, 'retry']);
    expect(all('.server-row').length).toBeGreaterThan(0);
  });

  it('a row that cannot be rendered shows the failure screen with a retry; the tabs stay', async () => {
    const { q, all, store } = await mount();
    const spy = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = structuredClone(LIST);
    broken.sections[0].servers[0].name = { not: 'text' };
    await act(async () => store.set({ serverList: broken }));
    expect(q('.screen-failed strong').textContent).toBe('Something went wrong. Please try again.');
    expect(all('nav.tabs button')).toHaveLength(3);
    await act(async () => store.set({ serverList: LIST }));
    await act(async () => q('.screen-failed button').click());
    expect(q('.screen-failed')).toBeNull();
    expect(all('.server-row').length).toBeGreaterThan(0);
    spy.mockRestore();
  });

  it.each([
    [{}, 'Loading servers'],
    [{ refreshFailed: true }, 'Something went wrong'],
    [{ emptyConfirmed: true }, 'No servers available'],
  ])('an empty list %o shows %s', async (flags, title) => {
    const empty = { ...LIST, sections: [], ...flags };
    const { q } = await mount({}, empty);
    expect(q('.empty-state strong').textContent).toContain(title);
  });
});

describe('the flag images of a list, loaded while idle', () => {
  it('loads each styled flag once, from the url its style gives, and one styled later with a later list', async () => {
    const { preloadFlags } = await import('../src/components/common.jsx');
    const loaded = [];
    vi.stubGlobal('Image', class { set src(url) { loaded.push(url); } decode() { return Promise.resolve(); } });
    const sheet = document.createElement('style');
    sheet.textContent = `.fi-nl { background-image: url("data:image/svg+xml,%3csvg id='nl'%3e%3c/svg%3e") } .fi-se { background-image: url(/assets/se-1.svg) }`;
    document.head.append(sheet);
    try {
      preloadFlags(['NL', 'nl', 'SE', 'XX', '', null, 'FI']);
      // a data url keeps the quotes inside it
      expect(loaded).toHaveLength(2);
      expect(loaded[0]).toBe("data:image/svg+xml,%3csvg id='nl'%3e%3c/svg%3e");
      expect(loaded[1]).toMatch(/\/assets\/se-1\.svg$/);
      sheet.textContent += ' .fi-fi { background-image: url(/assets/fi-2.svg) }';
      preloadFlags(['NL', 'FI']);
      expect(loaded).toHaveLength(3);
      expect(loaded[2]).toContain('/assets/fi-2.svg');
      expect(document.querySelectorAll('.fi')).toHaveLength(0);
    } finally {
      sheet.remove();
      vi.unstubAllGlobals();
    }
  });
});
