import { describe, it, expect } from 'vitest';
import { normaliseSearchText, withinOneEdit, buildIndex, rankIndex, queryWords, NO_MATCH } from '../src/lib/search.js';
import { CHINESE_PLACES } from '../src/lib/places.js';
import { displayName, locationLine, sectionTitle, searchServerList } from '../src/lib/servers.js';

const srv = (id, fields) => ({ id, name: id, tier: 'pro', shared: false, access: { allowed: true }, ...fields });

const LIST = {
  sections: [
    { key: 'independent_nodes', title: 'x', servers: [
      srv('tokyo-1', { name: 'Tokyo 01', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP', index: 7 }),
      srv('osaka-1', { name: 'Osaka 01', city: 'Osaka', countryCode: 'JP' }),
      srv('nyc-1', { name: 'New York 01', city: 'New York', countryCode: 'US' }),
      srv('lax-1', { name: 'Los Angeles', city: 'Los Angeles', countryCode: 'US' }),
      srv('hk-1', { name: 'HK Premium', primaryText: '香港 高速', countryCode: 'HK' }),
      srv('ru-1', { name: 'Moscow', city: 'Moscow', countryCode: 'RU' }),
      srv('au-1', { name: 'Sydney', city: 'Sydney', countryCode: 'AU', tier: 'free' }),
    ] },
    { key: 'free_shared_nodes', title: 'shared', servers: [
      srv('sg-free', { name: 'Singapore', countryCode: 'SG', shared: true, tier: 'free', category: 'free_shared' }),
    ] },
  ],
};

const ids = (query, tier = '') => searchServerList(LIST, query, 'en', tier).servers.map((s) => s.id);
const rankOf = (query, id) => {
  const hits = searchServerList(LIST, query, 'en');
  const i = hits.servers.findIndex((s) => s.id === id);
  return i < 0 ? undefined : hits.ranks[i];
};

describe('search normalisation', () => {
  it.each([
    ['  Zürich—Nord ', 'zurich—nord'],
    ['São·Paulo__#1', 'sao paulo 1'],
    ['ＴＯＫＹＯ　０１', 'tokyo 01'],
    ['Hong-Kong   -  02', 'hong kong 02'],
    ['서울', '서울'],
    ['', ''],
    [null, ''],
  ])('%s → %s', (input, out) => {
    expect(normaliseSearchText(input)).toBe(out);
  });

  it('splits a query at blanks after normalising', () => {
    expect(queryWords('  New-York  01 ')).toEqual(['new', 'york', '01']);
    expect(queryWords(' # ')).toEqual([]);
  });
});

describe('one edit apart', () => {
  it.each([
    ['tokyo', 'tokyo', true],
    ['tokyo', 'tokio', true], // substitution
    ['tokyo', 'otkyo', true], // swap
    ['tokyo', 'tkoyo', true],
    ['tokyo', 'toky', true], // deletion
    ['tokyo', 'tokyoo', true], // insertion
    ['tokyo', 'otkoy', false], // two swaps
    ['tokyo', 'tokxx', false],
    ['tokyo', 'tok', false],
    ['abcd', 'acbd', true],
    ['abcd', 'acdb', false],
  ])('%s / %s → %s', (a, b, ok) => {
    expect(withinOneEdit(a, b)).toBe(ok);
    expect(withinOneEdit([...b], [...a])).toBe(ok);
  });
});

describe('the place table', () => {
  it('holds 130 distinct names with pinyin of letters only', () => {
    expect(CHINESE_PLACES).toHaveLength(130);
    expect(new Set(CHINESE_PLACES.map(([n]) => n)).size).toBe(130);
    for (const [, py] of CHINESE_PLACES) expect(py).toMatch(/^[a-z]+( [a-z]+)*$/);
  });

  it('adds pinyin and initials per occurrence, longest name first', () => {
    const idx = buildIndex(['中国香港特别行政区', '东京 专线']);
    expect(idx.words).toEqual(expect.arrayContaining(['zhongguoxianggang', 'dongjing', 'zhuanxian']));
    expect(idx.words).not.toContain('zhongguo');
    expect(idx.initials).toEqual(expect.arrayContaining(['zgxg', 'dj', 'zx']));
  });
});

describe('search ranking', () => {
  it.each([
    // query, expected ids in order
    ['tokyo', ['tokyo-1']],
    ['tokio', ['tokyo-1']], // substitution in a city of five letters
    ['tkoyo', ['tokyo-1']], // swap of neighbours
    ['osaak', ['osaka-1']],
    ['jp', ['tokyo-1', 'osaka-1']], // country code, list order kept
    ['japon', ['tokyo-1', 'osaka-1']], // alias, accent removed from "Japón"
    ['日本', ['tokyo-1', 'osaka-1']],
    ['dj', ['tokyo-1']], // initials of 东京
    ['dongjing', ['tokyo-1']],
    ['xg', ['hk-1']], // initials of 香港
    ['gaosu', ['hk-1']],
    ['new york', ['nyc-1']],
    ['york new', ['nyc-1']],
    ['new paris', []],
    ['7', ['tokyo-1']], // index number
    ['pro servers', ['tokyo-1', 'osaka-1', 'nyc-1', 'lax-1', 'hk-1', 'ru-1', 'au-1']],
    ['free servers singapore', ['sg-free']],
  ])('%s', (query, expected) => {
    expect(ids(query)).toEqual(expected);
  });

  it('never uses the edit rule below four characters', () => {
    expect(ids('tko')).toEqual([]);
    expect(ids('nwe')).toEqual([]);
    expect(ids('tkyo')).toEqual(['tokyo-1']); // four characters: a deletion
  });

  it('ranks equality, prefix, initials, containment, then one edit', () => {
    expect(rankOf('tokyo', 'tokyo-1')).toBe(0);
    expect(rankOf('tok', 'tokyo-1')).toBe(1);
    expect(rankOf('dj', 'tokyo-1')).toBe(2);
    expect(rankOf('oky', 'tokyo-1')).toBe(3);
    expect(rankOf('tokio', 'tokyo-1')).toBe(4);
    // the worst word decides
    expect(rankOf('tokyo oky', 'tokyo-1')).toBe(3);
  });

  it("puts the country code's own servers before those that only contain it", () => {
    const hits = ids('us');
    expect(hits.slice(0, 2)).toEqual(['nyc-1', 'lax-1']);
    expect(hits).toContain('ru-1'); // "russia" contains "us"
    expect(hits.indexOf('ru-1')).toBeGreaterThan(1);
  });

  it('restricts by tier for the pro and free tabs', () => {
    expect(ids('sydney', 'pro')).toEqual([]);
    expect(ids('sydney', 'free')).toEqual(['au-1']);
    expect(ids('jp', 'free')).toEqual([]);
  });

  it('an empty query finds nothing and an unmatched word drops the server', () => {
    expect(ids('   ')).toEqual([]);
    expect(rankIndex(buildIndex(['Tokyo']), ['tokyo', 'zzzz'])).toBe(NO_MATCH);
  });
});

describe('display name, location and section title', () => {
  it.each([
    [{ id: 'a', shortName: 'JP-1', name: 'Tokyo 1', fullName: 'F' }, 'JP-1'],
    [{ id: 'a', name: 'Tokyo 1', fullName: 'F' }, 'Tokyo 1'],
    [{ id: 'a', fullName: 'F' }, 'F'],
    [{ id: 'a' }, 'a'],
  ])('display name of %o', (s, name) => {
    expect(displayName(s)).toBe(name);
  });

  it.each([
    // server, language, line
    [{ name: 'Tokyo 01', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP' }, 'en', 'Tokyo, Japan'],
    [{ name: 'Tokyo 01', city: 'Tokyo', cityLocalized: '东京', countryCode: 'JP' }, 'zh-Hans', '东京，日本'],
    [{ name: 'Dubai', city: 'Dubai', cityLocalized: 'دبي', countryCode: 'AE' }, 'ar', 'دبي، الإمارات العربية المتحدة'],
    [{ name: 'Dubai', city: 'Dubai', cityLocalized: 'دبي', countryCode: 'AE' }, 'tr', 'Dubai, Birleşik Arap Emirlikleri'],
    [{ name: 'HK 1', primaryText: 'Kowloon', countryCode: 'HK' }, 'en', 'Kowloon, Hong Kong'],
    [{ name: 'Kowloon', primaryText: 'Kowloon', city: 'KLN', countryCode: 'HK' }, 'en', 'KLN, Hong Kong'],
    [{ name: 'Singapore', city: 'Singapore', countryCode: 'SG' }, 'en', 'Singapore'], // shown once
    [{ name: 'x', countryCode: 'XX' }, 'en', 'Unknown location'],
    [{ name: 'Free', shared: true, primaryText: '免费 日本', countryCode: 'JP' }, 'en', 'Japan'],
    [{ name: 'Free', shared: true, primaryText: '免费 日本', countryCode: 'JP' }, 'zh-Hans', '免费 日本'],
  ])('location of %o in %s', (s, lang, line) => {
    expect(locationLine(s, lang)).toBe(line);
  });

  it.each([
    [{ key: 'free_shared_nodes', title: 'a' }, 'Free servers'],
    [{ key: 'independent_nodes', title: 'a' }, 'Pro servers'],
    [{ key: 'dedicated_nodes', title: 'a' }, 'Dedicated servers'],
    [{ key: 'gaming', title: 'Gaming' }, 'Gaming'],
    [{ key: 'other' }, 'Servers'],
  ])('section %o', (section, title) => {
    expect(sectionTitle(section, 'en')).toBe(title);
  });
});
