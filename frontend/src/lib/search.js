// Server search: a word index per server and ranked matching of the query's words.
import { PLACES_BY_LENGTH } from './places.js';
import { countryName, normaliseCountryCode } from './format.js';

const COUNTRY_ALIASES = {
  JP: ['Japan', 'Japón', '日本'],
  US: ['United States', 'USA', 'America', '美国'],
  HK: ['Hong Kong', '香港', '中国香港特别行政区'],
  GB: ['United Kingdom', 'UK', 'Britain', '英国'],
  KR: ['South Korea', 'Korea', '韩国'],
  TW: ['Taiwan', '台湾'],
  MO: ['Macao', 'Macau', '澳门'],
  CN: ['China', '中国'],
  SG: ['Singapore', '新加坡'],
};

const SEPARATORS = /[·\-_#\s]+/gu;

export function normaliseSearchText(text) {
  return String(text ?? '')
    .normalize('NFKD')
    .replace(/\p{Mn}/gu, '')
    .normalize('NFC')
    .toLowerCase()
    .replace(SEPARATORS, ' ')
    .trim();
}

// Candidates by their first character, longest first.
const PLACES_BY_FIRST = new Map();
for (const p of PLACES_BY_LENGTH) {
  if (!PLACES_BY_FIRST.has(p.name[0])) PLACES_BY_FIRST.set(p.name[0], []);
  PLACES_BY_FIRST.get(p.name[0]).push(p);
}
const HAN = /\p{Script=Han}/u;

function addPlaces(text, words, initials) {
  if (!HAN.test(text)) return;
  let i = 0;
  while (i < text.length) {
    const hit = PLACES_BY_FIRST.get(text[i])?.find((p) => text.startsWith(p.name, i));
    if (hit) {
      words.add(hit.word);
      initials.add(hit.initials);
      i += hit.name.length;
    } else {
      i++;
    }
  }
}

// texts: every text the server is known by; empty ones are skipped.
export function buildIndex(texts) {
  const words = new Set();
  const initials = new Set();
  for (const raw of texts) {
    const text = normaliseSearchText(raw);
    if (!text) continue;
    words.add(text);
    for (const part of text.split(' ')) words.add(part);
    addPlaces(text, words, initials);
  }
  const list = [...words];
  return { words: list, chars: list.map((w) => [...w]), initials: [...initials] };
}

export function serverSearchTexts(server, sectionTitle) {
  const code = normaliseCountryCode(server.countryCode || server.country);
  const texts = [
    server.name, server.shortName, server.fullName, server.primaryText, server.city, server.cityLocalized,
    server.country, sectionTitle,
  ];
  if (code) {
    texts.push(code);
    const en = countryName(code, 'en');
    const zh = countryName(code, 'zh-Hans');
    if (en.known) texts.push(en.name);
    if (zh.known) texts.push(zh.name);
    texts.push(...(COUNTRY_ALIASES[code] ?? []));
  }
  if (server.index !== undefined && server.index !== null && server.index !== '') texts.push(String(server.index));
  return texts;
}

function sameFrom(a, i, b, j) {
  if (a.length - i !== b.length - j) return false;
  for (; i < a.length; i++, j++) if (a[i] !== b[j]) return false;
  return true;
}

// At most one insertion, deletion, substitution or swap of two neighbouring characters apart;
// a and b are strings or arrays of characters.
export function withinOneEdit(a, b) {
  const la = a.length;
  const lb = b.length;
  if (Math.abs(la - lb) > 1) return false;
  let i = 0;
  while (i < la && i < lb && a[i] === b[i]) i++;
  if (la === lb) {
    if (i === la || sameFrom(a, i + 1, b, i + 1)) return true;
    return a[i] === b[i + 1] && a[i + 1] === b[i] && sameFrom(a, i + 2, b, i + 2);
  }
  return la > lb ? sameFrom(a, i + 1, b, i) : sameFrom(a, i, b, i + 1);
}

export const NO_MATCH = -1;

function wordRank(index, q) {
  let best = NO_MATCH;
  const better = (r) => { if (best === NO_MATCH || r < best) best = r; };
  for (const w of index.words) {
    if (w === q) return 0;
    if (w.startsWith(q)) better(1);
    else if (w.includes(q)) better(3);
  }
  if (best === 1) return 1;
  if (index.initials.some((s) => s.startsWith(q))) return 2;
  if (best === 3) return 3;
  const chars = [...q];
  if (chars.length < 4) return NO_MATCH;
  const n = chars.length;
  for (const wc of index.chars) {
    for (const len of [n - 1, n, n + 1]) {
      if (wc.length < len) continue;
      if (withinOneEdit(wc.slice(0, len), chars)) return 4;
    }
  }
  return NO_MATCH;
}

// The worst rank of the query's words, or NO_MATCH when one of them matches nothing.
export function rankIndex(index, queryWords) {
  let worst = 0;
  for (const q of queryWords) {
    const r = wordRank(index, q);
    if (r === NO_MATCH) return NO_MATCH;
    if (r > worst) worst = r;
  }
  return worst;
}

export function queryWords(query) {
  const text = normaliseSearchText(query);
  return text ? text.split(' ') : [];
}

// entries: [{ server, index, ... }]; each hit is { entry, rank }, in the entries' order within a rank.
export function searchEntries(entries, query) {
  const words = queryWords(query);
  if (!words.length) return [];
  const hits = [];
  for (const entry of entries) {
    const rank = rankIndex(entry.index, words);
    if (rank !== NO_MATCH) hits.push({ entry, rank });
  }
  return hits.sort((a, b) => a.rank - b.rank);
}
