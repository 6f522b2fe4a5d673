// The window as a person sees it: every screen and dialog in each language, one boot per
// language over the real programs, each saved as a PNG (build/screenshots/<language>/, or
// ORMEL_SCREENSHOT_DIR) and measured in Chromium: a text that overflows its box, or a
// control that lies outside the window where no scrolling brings it in, fails the case.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  onPage, advanceUntil, openTab, repoRoot, texts, assetControl, servedGeoFiles,
} from './harness.mjs';
import { backendScript, reply, server } from './backend.mjs';
import { makeT, TABLES } from '../src/i18n/index.js';

const SHOT_DIR = process.env.ORMEL_SCREENSHOT_DIR || join(repoRoot, 'build', 'screenshots');

// Texts cut with an ellipsis on purpose: names and values that can be of any length.
export const ELLIPSIS_ALLOWED = [
  '.server-text .name', '.server-text .location', '.route-pill-text', '.server-card strong', '.server-card .location',
  '.setting .value', '.status-bar .status-text', '.tier', '.section-badge',
].join(', ');

// 2,000 servers in 40 countries and four sections, with long names and cities among them; the
// fast lines are Pro lines, as the backend marks them.
const COUNTRIES = ['DE', 'NL', 'JP', 'US', 'GB', 'FR', 'SG', 'CA', 'TR', 'AE', 'SE', 'CH', 'IT', 'ES', 'PL', 'FI', 'NO', 'AU', 'KR', 'HK',
  'IN', 'BR', 'MX', 'ZA', 'AT', 'BE', 'DK', 'IE', 'PT', 'CZ', 'RO', 'HU', 'GR', 'IL', 'TW', 'NZ', 'AR', 'CL', 'XX', 'ZZ'];
const SECTIONS = [['dedicated_nodes', 'Private lines'], ['independent_nodes', 'Fast lines'], ['streaming', 'Streaming'], ['gaming', 'Gaming']];
export const MANY_SERVERS = Array.from({ length: 2000 }, (_, i) => ({
  id: `s-${i}`,
  name: i % 97 === 0 ? `Extraordinarily Long Server Name Number ${i}` : `Line ${i}`,
  country_code: COUNTRIES[i % COUNTRIES.length],
  section: SECTIONS[i % SECTIONS.length],
  latency: (i * 37) % 400,
  ...(i % SECTIONS.length === 1 ? { category: 'independent_pro' } : {}),
  ...(i % 5 === 0 ? { location: { city: i % 97 === 0 ? 'Llanfairpwllgwyngyll-on-the-Sea' : 'Metro City' } } : {}),
}));

// Run in the page: whether the server lists hold at least n rows (a windowed list draws only
// those in view, and says how many it holds).
const listsAtLeast = (n) => [...document.querySelectorAll('.server-body .server-rows')]
  .reduce((sum, ul) => sum + Number(ul.dataset.count || 0), 0) >= n;

// The page's store, reached through the React root as the page holds it; a case sets state
// through it where a real program would take too long to get there (a connect half done).
async function exposeStore(page) {
  await page.evaluate(() => {
    const root = document.getElementById('root');
    let fiber = root[Object.keys(root).find((k) => k.startsWith('__reactContainer$'))];
    while (fiber && typeof fiber.memoizedProps?.value?.subscribe !== 'function') fiber = fiber.child;
    if (!fiber) throw new Error('no store under the React root');
    window.__e2eStore = fiber.memoizedProps.value;
  });
}

const setState = (page, patch) => page.evaluate((p) => window.__e2eStore.set(p), patch);
const patchState = (page, fn, arg) => page.evaluate(([src, a]) => {
  const s = window.__e2eStore;
  // eslint-disable-next-line no-new-func
  s.set(new Function('state', 'arg', `return (${src})(state, arg);`)(s.state, a));
}, [fn.toString(), arg]);

// Run in the page: what is laid out wrongly, as texts.
export function layoutProblems(allowed) {
  const W = window.innerWidth;
  const H = window.innerHeight;
  const out = [];
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${cls} "${(el.textContent || el.value || el.placeholder || '').trim().slice(0, 40)}"`;
  };
  const scroller = (el) => {
    for (let p = el.parentElement; p; p = p.parentElement) {
      const o = getComputedStyle(p).overflowY;
      if ((o === 'auto' || o === 'scroll') && p.scrollHeight > p.clientHeight) return p;
    }
    return null;
  };
  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('svg')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden' || cs.display === 'contents') continue;
    if (el.matches('button, input, select, textarea, a[href]')) {
      if (r.left < -0.5 || r.right > W + 0.5) out.push(`${name(el)} lies outside the window (x ${Math.round(r.left)}..${Math.round(r.right)})`);
      else if ((r.top < -0.5 || r.bottom > H + 0.5) && !scroller(el)) out.push(`${name(el)} lies outside the window (y ${Math.round(r.top)}..${Math.round(r.bottom)})`);
    }
    if (cs.display === 'inline' || el.matches('input, select, textarea, option, progress')) continue;
    const scrollX = cs.overflowX === 'auto' || cs.overflowX === 'scroll';
    const scrollY = cs.overflowY === 'auto' || cs.overflowY === 'scroll';
    if (!scrollX && el.scrollWidth > el.clientWidth + 1) {
      if (!(cs.textOverflow === 'ellipsis' && el.matches(allowed))) out.push(`${name(el)} overflows its box across (${el.scrollWidth} > ${el.clientWidth})`);
    }
    if (!scrollY && el.scrollHeight > el.clientHeight + 1 && el.clientHeight > 0) {
      out.push(`${name(el)} overflows its box down (${el.scrollHeight} > ${el.clientHeight})`);
    }
  }
  // Clipped: a control that a box which does not scroll cuts off.
  for (const el of document.body.querySelectorAll('button, input, select, textarea, a[href]')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 || r.height === 0) continue;
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const scrolls = ((cs.overflowY === 'auto' || cs.overflowY === 'scroll') && p.scrollHeight > p.clientHeight)
        || ((cs.overflowX === 'auto' || cs.overflowX === 'scroll') && p.scrollWidth > p.clientWidth);
      if (scrolls) break;
      const b = p.getBoundingClientRect();
      if (r.left < b.left - 1 || r.right > b.right + 1 || r.top < b.top - 1 || r.bottom > b.bottom + 1) {
        out.push(`${name(el)} is clipped by ${name(p)}`);
        break;
      }
    }
  }
  // Overlapping controls: of those a person can reach (the topmost at their centre), none may
  // cover part of another.
  // The part of a box that shows: cut by every box around it that clips.
  const shown = (el) => {
    const r = el.getBoundingClientRect();
    let [l, t, rt, b] = [r.left, r.top, r.right, r.bottom];
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      const cs = getComputedStyle(p);
      if (cs.overflowX === 'visible' && cs.overflowY === 'visible') continue;
      const c = p.getBoundingClientRect();
      [l, t, rt, b] = [Math.max(l, c.left), Math.max(t, c.top), Math.min(rt, c.right), Math.min(b, c.bottom)];
    }
    return { left: l, top: t, right: rt, bottom: b, width: rt - l, height: b - t };
  };
  const reachable = [...document.body.querySelectorAll('button, input, select, textarea, a[href]')].filter((el) => {
    const r = shown(el);
    if (r.width < 1 || r.height < 1 || el.closest('[inert]')) return false;
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x > W || y > H) return false;
    const top = document.elementFromPoint(x, y);
    return !!top && (top === el || el.contains(top));
  });
  for (let i = 0; i < reachable.length; i++) {
    for (let j = i + 1; j < reachable.length; j++) {
      const a = reachable[i];
      const b = reachable[j];
      if (a.contains(b) || b.contains(a)) continue;
      const ra = shown(a);
      const rb = shown(b);
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w > 1 && h > 1) out.push(`${name(a)} overlaps ${name(b)}`);
    }
  }
  // A name cut short although its row has room: the cut text takes less than 40% of the row.
  for (const el of document.body.querySelectorAll(allowed)) {
    if (el.scrollWidth <= el.clientWidth + 1 || getComputedStyle(el).textOverflow !== 'ellipsis') continue;
    const row = el.closest('.server-row, .card, .route-pill, .setting, .quick-connect, .auto-row, .recent-row, .status-bar, .filters');
    if (row && el.clientWidth < 0.4 * row.clientWidth) out.push(`${name(el)} is cut to ${el.clientWidth} px in a row of ${row.clientWidth} px`);
  }
  // A server's name on a right-to-left page stands at its row's right, where its place begins.
  if (document.documentElement.dir === 'rtl') {
    for (const el of document.body.querySelectorAll('.server-text .name')) {
      if (el.scrollWidth > el.clientWidth + 1) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      const text = range.getBoundingClientRect();
      if (text.width > 0 && el.getBoundingClientRect().right - text.right > 2) out.push(`${name(el)} stands at the left of its row`);
    }
  }
  return [...new Set(out)];
}

// Run in the page: the English texts on screen where the language has its own (english: the
// English texts of the tables whose translation differs).
export function englishTexts(english) {
  const set = new Set(english);
  const out = [];
  for (const el of document.body.querySelectorAll('*')) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
    for (const text of [own, el.getAttribute('placeholder'), el.getAttribute('aria-label'), el.getAttribute('title')]) {
      if (text && set.has(text.trim())) out.push(`English text "${text.trim()}" in ${el.tagName.toLowerCase()}`);
    }
  }
  return [...new Set(out)];
}

// The English texts of the tables that the language translates: what must not show in it.
export function englishOf(lang) {
  if (lang === 'en') return [];
  const out = new Set();
  // texts of the groups kept in English there (the debug group), which may equal others
  const kept = new Set();
  for (const { table } of TABLES) {
    for (const [key, en] of Object.entries(table.en)) {
      const own = table[lang][key];
      if (typeof en !== 'string') continue;
      if (own === undefined) kept.add(en.trim());
      if (typeof own !== 'string' || own === en || /\{\w+\}/.test(en) || !/[A-Za-z]{3}/.test(en)) continue;
      out.add(en.trim());
    }
  }
  return [...out].filter((text) => !kept.has(text));
}

// Saves the window and fails on what is laid out wrongly; scrolled: the screen's end too.
async function shot(page, lang, screen, { scrolled = false } = {}) {
  const dir = join(SHOT_DIR, lang);
  mkdirSync(dir, { recursive: true });
  // No pointer over a control: a hover would colour it in the picture.
  await page.mouse.move(0, 0);
  const problems = await page.evaluate(layoutProblems, ELLIPSIS_ALLOWED);
  problems.push(...(await page.evaluate(englishTexts, englishOf(lang))));
  await page.screenshot({ path: join(dir, `${screen}.png`), animations: 'disabled' });
  if (scrolled) {
    // The screen's scroller: the page's main part, or the server list below its pinned search.
    const scroll = async (end) => {
      await page.evaluate((e) => { for (const el of document.querySelectorAll('main, .server-body')) el.scrollTop = e ? el.scrollHeight : 0; }, end);
      // the scroll event, and the rows it draws, come with the next frames of the page's clock
      await page.clock.runFor(100);
    };
    await scroll(true);
    const end = await page.evaluate(layoutProblems, ELLIPSIS_ALLOWED);
    problems.push(...end.map((p) => `end: ${p}`));
    await page.screenshot({ path: join(dir, `${screen}-end.png`), animations: 'disabled' });
    await scroll(false);
  }
  return problems.map((p) => `${screen}: ${p}`);
}

// Lets the calls the page has under way come back, on the wall clock, so that their answers
// do not land on a state a case sets next.
async function settle(page) {
  await new Promise((r) => setTimeout(r, 1500));
  await page.evaluate(() => 0);
}

const escape = async (page, sel) => {
  await page.keyboard.press('Escape');
  await advanceUntil(page, (s) => !document.querySelector(s), { arg: sel, what: `${sel} to close` });
};

async function openSetting(page, name, sel) {
  await page.locator(`.account [data-setting="${name}"]`).click();
  await advanceUntil(page, (s) => !!document.querySelector(s), { arg: sel, what: sel });
}

const twelveRules = Array.from({ length: 12 }, (_, i) => ({
  type: 'field',
  outboundTag: ['proxy', 'direct', 'block'][i % 3],
  ...(i % 3 === 0 ? { domain: [`domain:service-${i}.example.com`] } : i % 3 === 1 ? { ip: [`10.${i}.0.0/16`] } : { port: `${8000 + i}` }),
}));

// The quit question as the program words it for each language.
export const QUIT_TEXTS = {
  en: { message: 'Keep the VPN connected after quitting?', disconnect: 'Disconnect and quit', keep: 'Keep connected and quit', cancel: 'Cancel' },
  'zh-Hans': { message: '退出后是否保持 VPN 连接？', disconnect: '断开并退出', keep: '保持连接并退出', cancel: '取消' },
  tr: { message: 'Çıkarken VPN bağlantısı korunsun mu?', disconnect: 'Bağlantıyı kes ve çık', keep: 'Bağlantıyı koru ve çık', cancel: 'İptal' },
  ar: { message: 'هل تريد إبقاء اتصال VPN بعد الخروج؟', disconnect: 'قطع الاتصال والخروج', keep: 'إبقاء الاتصال والخروج', cancel: 'إلغاء' },
  fa: { message: 'پس از خروج، اتصال VPN حفظ شود؟', disconnect: 'قطع اتصال و خروج', keep: 'حفظ اتصال و خروج', cancel: 'لغو' },
};

async function everyScreen(browser, lang) {
  // The first list has the three servers; a refresh brings the 2,000.
  // The program fetches the list twice while it starts: the three come for both, the 2,000
  // for the next request.
  const three = backendScript().find((r) => r.path === '/api/v1/client/servers');
  const backend = backendScript({ more: [three, reply('GET', 'client/servers', { servers: MANY_SERVERS.map(server) })] });
  const problems = [];
  // A boot of its own limit: on a loaded machine the start-up can take longer than the usual.
  // The asset host serves nothing at first: the geo files' download fails on loopback, not at a
  // lookup; later it serves them.
  const geoFiles = servedGeoFiles();
  try {
    await onPage(browser, { backend, settings: { language: lang }, boot: 'booting', assets: [] }, async ({ stack, page }) => {
      await advanceUntil(page, () => document.querySelector('.app')?.dataset.boot === 'ready', { what: 'the boot', limitMs: 150000 });
      await screens(stack, page, lang, problems, geoFiles);
    });
  } finally {
    geoFiles.remove();
  }
  writeFileSync(join(SHOT_DIR, lang, 'problems.txt'), problems.join('\n'));
  assert.deepEqual(problems, [], `layout problems in "${lang}" (screenshots in ${join(SHOT_DIR, lang)})`);
}

async function screens(stack, page, lang, problems, geoFiles) {
  const t = makeT(lang);
  {
    await exposeStore(page);
    const see = async (screen, opts) => problems.push(...(await shot(page, lang, screen, opts)));

    // Servers: the three of the first list.
    await openTab(page, 'servers');
    await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row').length === 3, { what: 'the three servers' });
    await page.clock.runFor(2000);
    await advanceUntil(page, () => getComputedStyle(document.querySelector('.fi.fi-de')).backgroundImage.includes('url('), { what: 'the flag images' });
    await see('servers-3');

    // Home in each state the button shows; the page's clock stands still meanwhile, so no
    // poll answers over it. uiState is the press's own lock, held only while a connect or a
    // disconnect runs (it disables the button): at rest it is null, as the page leaves it.
    await openTab(page, 'home');
    await settle(page);
    const connected = {
      connectionState: 'connected', uiState: null, connectedSince: Date.now() - 9296000, progress: null,
      currentConnection: { nodeId: 'de-1', protocol: 'vless', connectionId: 'e2e' }, connectionMode: 'manual', selectedServerId: 'de-1',
    };
    await setState(page, connected);
    await see('home-connected');
    await setState(page, { connectionState: 'connecting', uiState: 'connecting', progress: { phase: 'connecting', nodeName: 'Frankfurt 1', startedAt: new Date().toISOString() } });
    await see('home-connecting');
    await setState(page, { connectionState: 'disconnecting', uiState: 'disconnecting', progress: null });
    await see('home-disconnecting');
    await setState(page, { connectionState: 'failed', uiState: null });
    await see('home-failed');
    await setState(page, { connectionState: 'disconnected', uiState: null, connectedSince: null, currentConnection: null });
    await see('home-disconnected', { scrolled: true });
    await patchState(page, (s) => ({ recovery: { ...(s.recovery ?? {}), killSwitchBlocking: true } }));
    await see('home-kill-switch-blocking');
    await patchState(page, (s) => ({ recovery: { ...(s.recovery ?? {}), killSwitchBlocking: false } }));
    await setState(page, { connectionState: 'disconnected', uiState: null });

    // Servers: 2,000 after a refresh (or a background one before it).
    await openTab(page, 'servers');
    for (let i = 0; i < 4 && !(await page.evaluate(listsAtLeast, 2000)); i++) {
      await page.locator('.toolbar .refresh').click();
      await advanceUntil(page, () => !document.querySelector('.toolbar .refresh').disabled, { what: 'the refresh', limitMs: 60000 });
    }
    await advanceUntil(page, listsAtLeast, { arg: 2000, what: 'the 2,000 servers' });
    await see('servers-2000', { scrolled: true });
    // The Pro tab of the long list is a list, not a blank page.
    await page.locator('.filters [data-filter="pro"]').click();
    await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row[data-tier="pro"]').length > 0, { what: 'the Pro rows' });
    assert.equal(await page.locator('.server-body .server-row:not([data-tier="pro"])').count(), 0);
    await see('servers-pro', { scrolled: true });
    await page.locator('.filters [data-filter="all"]').click();
    // A search whose results carry the section badge beside the tier.
    await page.locator('input.search').fill('extraordinarily');
    await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row .section-badge').length > 0, { what: 'the search results' });
    await see('servers-search');
    await page.locator('input.search').fill('');
    await page.clock.runFor(500);
    await page.locator('.filters [data-filter="recent"]').click();
    await see('servers-recent');
    await page.locator('.filters [data-filter="all"]').click();
    // A pick far down the list opens the home screen at its top, the power button in view.
    await page.evaluate(() => { const b = document.querySelector('.server-body'); b.scrollTop = b.scrollHeight; });
    await page.clock.runFor(100);
    await page.locator('.server-body .server-row .choose').last().click();
    await advanceUntil(page, () => !!document.querySelector('.home'), { what: 'the home screen' });
    const power = await page.locator('button.power').boundingBox();
    assert.ok(power && power.y >= 0 && power.y + power.height <= 716, `the power button lies at ${JSON.stringify(power)}`);
    await see('home-after-far-pick');

    // Account and its settings.
    await openTab(page, 'account');
    await advanceUntil(page, () => !!document.querySelector('.account'), { what: 'the account screen' });
    await see('account', { scrolled: true });
    for (const [setting, sel] of [['dns', '.dns-modal'], ['protocol', '.protocol-modal'], ['language', '.language-modal'],
      ['redeem', '.redeem-modal'], ['debug', '.debug-modal'], ['notifications', '.notifications-modal'], ['feedback', '.feedback-dialog']]) {
      await openSetting(page, setting, sel);
      await page.clock.runFor(1000);
      await see(`settings-${setting}`);
      await escape(page, sel);
    }
    await patchState(page, (s, rules) => ({ routing: { ...s.routing, routingEnabled: true, mode: 'rules', userRules: rules, rules } }), twelveRules);
    await openSetting(page, 'routing', '.routing-modal');
    await page.clock.runFor(1000);
    assert.equal(await page.locator('.routing-modal .rule').count(), 12);
    await see('settings-routing-12-rules');
    await page.evaluate(() => { const d = document.querySelector('.routing-modal'); d.scrollTop = d.scrollHeight; });
    await see('settings-routing-12-rules-end');
    await escape(page, '.routing-modal');
    // The geo files' download, which fails here (the host has no files): the box keeps its layout, and
    // Escape still closes the panel although the pressed button lost the focus meanwhile.
    await openSetting(page, 'routing', '.routing-modal');
    await page.locator('.geo-assets button').click();
    await advanceUntil(page, () => !!document.querySelector('.geo-assets .geo-failed'), { what: 'the failed download', limitMs: 60000 });
    await page.evaluate(() => document.querySelector('.geo-assets').scrollIntoView());
    await see('settings-routing-geo-failed');
    // Then the host serves the files: the box in its success state after the next press.
    await assetControl(stack, 'POST', '/control/script', geoFiles.assets);
    await page.locator('.geo-assets button').click();
    await advanceUntil(page, (want) => document.querySelector('.geo-assets .geo-status')?.textContent === want,
      { arg: t('routing.geoReady'), what: 'the ready geo files', limitMs: 60000 });
    assert.equal(await page.locator('.geo-assets .geo-failed').count(), 0);
    await page.evaluate(() => document.querySelector('.geo-assets').scrollIntoView());
    await see('settings-routing-geo-ready');
    await escape(page, '.routing-modal');

    // Plans, diagnostics and the other dialogs.
    await setState(page, { modal: { name: 'plans' } });
    await advanceUntil(page, () => !!document.querySelector('.plans-modal'), { what: 'the plans' });
    await page.clock.runFor(1000);
    await see('plans');
    await escape(page, '.plans-modal');
    await page.evaluate(() => { window.__e2eStore.diagnostics.patch({ enabled: true }); window.__e2eStore.diagnostics.open('user'); });
    await advanceUntil(page, () => !!document.querySelector('.diagnostics-dialog'), { what: 'the diagnostics dialog' });
    await see('diagnostics');
    await page.evaluate(() => window.__e2eStore.diagnostics.close());
    for (const [screen, patch, sel] of [
      ['dialog-connect-failed', { connectFailure: { serverId: 'de-1', triedNodes: 3 } }, '[aria-labelledby="connect-failed-title"]'],
      ['dialog-upgrade', { upgradeDialog: true }, '[aria-labelledby="upgrade-title"]'],
      ['dialog-auto-select', { autoSelectPrompt: true }, '[aria-labelledby="auto-prompt-title"]'],
      ['dialog-fair-use', { fairUseDialog: true }, '[aria-labelledby="fair-use-title"]'],
      ['dialog-welcome-gift', { welcomeGift: { days: 7, expiresAt: '2027-01-10T00:00:00Z' } }, '.welcome-gift'],
      ['dialog-consent', { consentDialog: true }, '.consent-dialog'],
    ]) {
      await setState(page, patch);
      await advanceUntil(page, (s) => !!document.querySelector(s), { arg: sel, what: sel });
      await see(screen);
      await setState(page, Object.fromEntries(Object.keys(patch).map((k) => [k, typeof patch[k] === 'boolean' ? false : null])));
    }

    // The gates, then back to the ready window.
    const config = await page.evaluate(() => window.__e2eStore.state.appConfig);
    for (const [screen, patch] of [
      ['gate-forced-update', { bootState: 'forcedUpdate', appConfig: { ...config, update: { kind: 'forced', currentVersion: '1.0.0', latestVersion: '9.9.9', url: 'https://example.com/download' } } }],
      ['gate-forced-update-direct', { bootState: 'forcedUpdate', appConfig: { ...config, update: { kind: 'forced', currentVersion: '1.0.0', latestVersion: '9.9.9', url: 'https://example.com/download', directUpdate: true } } }],
      ['gate-maintenance', { bootState: 'maintenance', appConfig: { ...config, maintenance: { active: true, message: 'Back at 10:00 UTC.' } } }],
      ['gate-login', { bootState: 'loginRequired', sessionState: { loginReason: 'session_expired', lastEmail: 'someone@example.com' } }],
      ['gate-boot-failed', { bootState: 'failed', bootError: { key: 'toast.bootstrapFailed' } }],
      ['gate-booting', { bootState: 'booting' }],
    ]) {
      await setState(page, patch);
      await see(screen);
    }
    await setState(page, { bootState: 'ready', appConfig: config });

    // The quit dialog in the program's own texts (those the tray sends).
    await page.evaluate(([texts, language]) => window.__e2eStore.showQuitDialog({ ...texts, language }), [QUIT_TEXTS[lang], lang]);
    await advanceUntil(page, () => !!document.querySelector('.quit-dialog'), { what: 'the quit dialog' });
    await see('quit-dialog');
    assert.equal(await page.locator('.quit-dialog').getAttribute('dir'), lang === 'ar' || lang === 'fa' ? 'rtl' : 'ltr');
    await escape(page, '.quit-dialog');
    assert.equal((await texts(page, 'nav.tabs button[aria-current="page"]'))[0], t('nav.account'));
  }
}

export default {
  async 'every screen and dialog in "en", measured and saved'({ browser }) { await everyScreen(browser, 'en'); },
  async 'every screen and dialog in "zh-Hans", measured and saved'({ browser }) { await everyScreen(browser, 'zh-Hans'); },
  async 'every screen and dialog in "ar", measured and saved'({ browser }) { await everyScreen(browser, 'ar'); },
  async 'every screen and dialog in "fa", measured and saved'({ browser }) { await everyScreen(browser, 'fa'); },
  async 'every screen and dialog in "tr", measured and saved'({ browser }) { await everyScreen(browser, 'tr'); },
};
