// Search over a list of 2,000 servers, one run per keystroke of a typed query.
import { bench, describe } from 'vitest';
import { searchServerList } from '../src/lib/servers.js';

const CITIES = [
  ['Tokyo', '东京', 'JP'], ['Osaka', '大阪', 'JP'], ['New York', '纽约', 'US'], ['Los Angeles', '洛杉矶', 'US'],
  ['London', '伦敦', 'GB'], ['Frankfurt', '法兰克福', 'DE'], ['Singapore', '新加坡', 'SG'], ['Hong Kong', '香港', 'HK'],
  ['Seoul', '首尔', 'KR'], ['Taipei', '台北', 'TW'], ['Istanbul', '伊斯坦布尔', 'TR'], ['Sydney', '悉尼', 'AU'],
];

function list(n) {
  const servers = [];
  for (let i = 0; i < n; i++) {
    const [city, zh, cc] = CITIES[i % CITIES.length];
    servers.push({ id: `s-${i}`, name: `${city} ${String(i).padStart(4, '0')}`, shortName: `${cc}-${i}`, city, cityLocalized: zh, primaryText: `${zh} 专线`, countryCode: cc, tier: i % 3 ? 'pro' : 'free', index: i });
  }
  return { sections: [{ key: 'independent_nodes', servers: servers.slice(0, n / 2) }, { key: 'free_shared_nodes', servers: servers.slice(n / 2) }] };
}

const LIST = list(2000);
const keystrokes = (q) => [...q].map((_, i) => q.slice(0, i + 1));
searchServerList(LIST, 'warm', 'en'); // the first search builds the indexes

describe('search over 2,000 servers', () => {
  for (const query of ['tokio', 'xg', 'new york 0001']) {
    const steps = keystrokes(query);
    bench(`"${query}", per keystroke`, () => {
      for (const q of steps) searchServerList(LIST, q, 'en');
    });
  }
  bench('first search, indexes built', () => {
    searchServerList(list(2000), 'tokio', 'en');
  });
});
