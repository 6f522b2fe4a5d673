// How a server is named, located and titled on the list, and its cached search index.
import { normaliseLanguage, translate } from '../i18n/index.js';
import { countryName } from './format.js';
import { buildIndex, serverSearchTexts, searchEntries } from './search.js';

export function displayName(s) {
  return s ? s.shortName || s.name || s.fullName || s.id || '' : '';
}

const HAN = /\p{Script=Han}/u;
const ARABIC = /\p{Script=Arabic}/u;
const LATIN_OR_COMMON = /^[\p{Script=Latin}\p{Script=Common}\p{Script=Inherited}]*$/u;

// Han text only in Chinese and Arabic script only in Arabic and Persian; Latin everywhere.
export function readableIn(text, language) {
  const t = String(text ?? '');
  if (!t) return false;
  const l = normaliseLanguage(language);
  if (HAN.test(t)) return l === 'zh-Hans';
  if (ARABIC.test(t)) return l === 'ar' || l === 'fa';
  return LATIN_OR_COMMON.test(t);
}

export function locationSeparator(language) {
  const l = normaliseLanguage(language);
  if (l === 'zh-Hans') return '，';
  if (l === 'ar' || l === 'fa') return '، ';
  return ', ';
}

export function locationLine(s, language) {
  if (!s) return '';
  const country = countryName(s.countryCode || s.country, language).name;
  if (s.shared) return readableIn(s.primaryText, language) ? s.primaryText : country;
  let place = '';
  if (readableIn(s.cityLocalized, language)) place = s.cityLocalized;
  else if (readableIn(s.primaryText, language) && s.primaryText !== s.name) place = s.primaryText;
  else place = s.city || '';
  const parts = [];
  for (const p of [place, country]) if (p && !parts.includes(p)) parts.push(p);
  return parts.join(locationSeparator(language));
}

const SECTION_KEYS = {
  free_shared_nodes: 'servers.sectionFree',
  independent_nodes: 'servers.sectionVip',
  dedicated_nodes: 'dedicated.title',
};

export function sectionTitle(section, language) {
  const key = SECTION_KEYS[section?.key];
  if (key) return translate(language, key);
  return section?.title || translate(language, 'servers.sectionLegacy');
}

// The entries of one list and language are built once (a new list from the program builds
// anew), in slices that warmSearchIndex runs while the page is idle, so that the first
// keystroke finds them ready; a search before the last slice builds the rest itself. The "pro"
// and "free" tabs filter the same entries. They are kept by the list's sections: a copy of the
// list with another mark (a refresh that failed) has the same servers.
const entryCache = new WeakMap();
const NO_SECTIONS = [];
function builder(list, language) {
  const key = Array.isArray(list?.sections) ? list.sections : NO_SECTIONS;
  let byLanguage = entryCache.get(key);
  if (!byLanguage) entryCache.set(key, (byLanguage = new Map()));
  let b = byLanguage.get(language);
  if (!b) {
    const pending = [];
    for (const section of list?.sections ?? []) {
      const title = sectionTitle(section, language);
      for (const server of section?.servers ?? []) pending.push([server, title]);
    }
    b = { pending, next: 0, entries: [], byTier: new Map() };
    byLanguage.set(language, b);
  }
  return b;
}

// Builds up to count entries; whether all are built.
function buildSome(b, count) {
  const end = Math.min(b.pending.length, b.next + count);
  for (; b.next < end; b.next++) {
    const [server, title] = b.pending[b.next];
    b.entries.push({ server, section: title, index: buildIndex(serverSearchTexts(server, title)) });
  }
  return b.next >= b.pending.length;
}

function entriesOf(list, language, tier) {
  const b = builder(list, language);
  buildSome(b, Infinity);
  if (!tier) return b.entries;
  let entries = b.byTier.get(tier);
  if (!entries) {
    entries = b.entries.filter((e) => (tier === 'pro' ? e.server.tier === 'pro' : e.server.tier !== 'pro'));
    b.byTier.set(tier, entries);
  }
  return entries;
}

// Whether every search entry of the list in the language is built.
export function searchIndexReady(list, language) {
  const b = builder(list, language);
  return b.next >= b.pending.length;
}

// Builds the list's search entries in slices of about 10 ms while the page is idle. Returns a
// function that stops it.
const WARM_SLICE = 200;
export function warmSearchIndex(list, language) {
  if (!list || typeof list !== 'object') return () => {};
  const b = builder(list, language);
  const idle = typeof requestIdleCallback === 'function' ? requestIdleCallback : (fn) => setTimeout(fn, 0);
  const cancel = typeof cancelIdleCallback === 'function' ? cancelIdleCallback : clearTimeout;
  let handle = null;
  const step = () => {
    handle = buildSome(b, WARM_SLICE) ? null : idle(step);
  };
  handle = idle(step);
  return () => { if (handle !== null) cancel(handle); };
}

// tier: '' for every server, "pro" or "free" for the tab's half. The hits, best first, as three
// arrays of the same length: their servers, their sections' titles and their ranks.
export function searchServerList(list, query, language, tier = '') {
  if (!list || typeof list !== 'object') return { servers: [], sections: [], ranks: [] };
  const { entries, ranks } = searchEntries(entriesOf(list, language, tier), query);
  return { servers: entries.map((e) => e.server), sections: entries.map((e) => e.section), ranks };
}
