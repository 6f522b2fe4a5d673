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

// \u0001 is the index's own separator of words
const SEPARATORS = /[·\-_#\s\u0001]+/gu;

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
  // Every word between separators that no query word holds, so that an exact word, a word's
  // start and a part of a word are each one scan of one string.
  return { words: list, text: `${WORD_SEP}${list.join(WORD_SEP)}${WORD_SEP}`, chars: null, initials: [...initials] };
}

const WORD_SEP = '\u0001';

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

// q: a query word as queryWords gives it; exact and start are q between separators and after one.
function wordRank(index, q, exact, start) {
  const text = index.text;
  const from = text.indexOf(start);
  if (from >= 0) return text.includes(exact, from) ? 0 : 1;
  if (index.initials.some((s) => s.startsWith(q))) return 2;
  if (text.includes(q)) return 3;
  const chars = [...q];
  if (chars.length < 4) return NO_MATCH;
  const n = chars.length;
  // the characters of the words are split only for the few servers a fuzzy match reaches
  index.chars ??= index.words.map((w) => [...w]);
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
  return rankWords(index, prepare(queryWords));
}

function prepare(words) {
  return words.map((q) => ({ q, exact: `${WORD_SEP}${q}${WORD_SEP}`, start: `${WORD_SEP}${q}` }));
}

function rankWords(index, prepared) {
  let worst = 0;
  for (const { q, exact, start } of prepared) {
    const r = wordRank(index, q, exact, start);
    if (r === NO_MATCH) return NO_MATCH;
    if (r > worst) worst = r;
  }
  return worst;
}

export function queryWords(query) {
  const text = normaliseSearchText(query);
  return text ? text.split(' ') : [];
}

// entries: [{ server, index, ... }]; the entries that match, best rank first and in the entries'
// order within a rank, with their ranks beside them. Gathered by rank rather than sorted: a
// query that matches every server of a long list costs one pass.
export function searchEntries(entries, query) {
  const words = queryWords(query);
  if (!words.length) return { entries: [], ranks: [] };
  const prepared = prepare(words);
  const byRank = [[], [], [], [], []];
  for (const entry of entries) {
    const rank = rankWords(entry.index, prepared);
    if (rank !== NO_MATCH) byRank[rank].push(entry);
  }
  const found = byRank.flat();
  const ranks = [];
  byRank.forEach((group, rank) => { for (let i = 0; i < group.length; i++) ranks.push(rank); });
  return { entries: found, ranks };
}
