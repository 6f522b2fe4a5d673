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

// One index per server object and language: a new list from the program builds anew.
const indexCache = new WeakMap();
export function searchIndexOf(server, title, language) {
  let byLang = indexCache.get(server);
  if (!byLang) indexCache.set(server, (byLang = new Map()));
  const k = `${language}\u0000${title}`;
  let idx = byLang.get(k);
  if (!idx) byLang.set(k, (idx = buildIndex(serverSearchTexts(server, title))));
  return idx;
}

// tier: '' for every server, "pro" or "free" for the tab's half.
export function searchServerList(list, query, language, tier = '') {
  const entries = [];
  for (const section of list?.sections ?? []) {
    const title = sectionTitle(section, language);
    for (const server of section?.servers ?? []) {
      if (tier === 'pro' && server.tier !== 'pro') continue;
      if (tier === 'free' && server.tier === 'pro') continue;
      entries.push({ server, section: title, index: searchIndexOf(server, title, language) });
    }
  }
  return searchEntries(entries, query);
}
