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

// The entries of one list, language and tier are built once: a new list from the program builds anew.
const entryCache = new WeakMap();
function entriesOf(list, language, tier) {
  let byKey = entryCache.get(list);
  if (!byKey) entryCache.set(list, (byKey = new Map()));
  const k = `${language}|${tier}`;
  let entries = byKey.get(k);
  if (entries) return entries;
  entries = [];
  for (const section of list?.sections ?? []) {
    const title = sectionTitle(section, language);
    for (const server of section?.servers ?? []) {
      if (tier === 'pro' && server.tier !== 'pro') continue;
      if (tier === 'free' && server.tier === 'pro') continue;
      entries.push({ server, section: title, index: buildIndex(serverSearchTexts(server, title)) });
    }
  }
  byKey.set(k, entries);
  return entries;
}

// tier: '' for every server, "pro" or "free" for the tab's half. Hits: { server, section, rank }.
export function searchServerList(list, query, language, tier = '') {
  if (!list || typeof list !== 'object') return [];
  return searchEntries(entriesOf(list, language, tier), query)
    .map(({ entry, rank }) => ({ server: entry.server, section: entry.section, rank }));
}
