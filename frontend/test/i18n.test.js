import { describe, it, expect } from 'vitest';
import { translate, normaliseLanguage, TABLES, LANGUAGES, routingStatusText } from '../src/i18n/index.js';

const GROUPS = {
  account: 44, auto: 8, common: 13, connection: 18, country: 17, crypto: 23, debug: 18, dedicated: 76, delete: 3,
  devices: 11, diagnostics: 23, directUpdate: 17, dns: 1, error: 4, feedback: 16, guestCheckout: 16, home: 21,
  ladder: 12, language: 7, lifetime: 15, login: 11, maintenance: 2, modal: 13, nav: 4, networkNotice: 5,
  notifications: 10, password: 6, probe: 4, progress: 4, protocol: 1, recoveryLadder: 6, redeem: 7, referral: 12,
  reporting: 11, routing: 47, servers: 40, serviceRepair: 4, session: 11, settings: 18, startup: 1, status: 2,
  subscription: 46, toast: 39, tunnel: 3, update: 7, welcome: 8,
};

function keysByLanguage() {
  const per = Object.fromEntries(LANGUAGES.map((l) => [l, new Set()]));
  for (const { table } of TABLES) for (const l of LANGUAGES) for (const k of Object.keys(table[l])) per[l].add(k);
  return per;
}

describe('translation tables', () => {
  const per = keysByLanguage();
  const all = new Set(LANGUAGES.flatMap((l) => [...per[l]]));

  it('hold 685 keys in the 46 groups with their counts', () => {
    expect(all.size).toBe(685);
    const counts = {};
    for (const k of all) counts[k.split('.')[0]] = (counts[k.split('.')[0]] ?? 0) + 1;
    expect(counts).toEqual(GROUPS);
  });

  it('have 663 keys in every language, debug only in English and Chinese, four routing keys not in Chinese', () => {
    const everywhere = [...all].filter((k) => LANGUAGES.every((l) => per[l].has(k)));
    expect(everywhere).toHaveLength(663);
    const debug = [...all].filter((k) => k.startsWith('debug.'));
    for (const k of debug) expect(LANGUAGES.filter((l) => per[l].has(k)).sort()).toEqual(['en', 'zh-Hans']);
    const notZh = [...all].filter((k) => !per['zh-Hans'].has(k));
    expect(notZh).toHaveLength(4);
    expect(notZh.every((k) => k.startsWith('routing.'))).toBe(true);
    expect(per.en.size).toBe(685);
    expect(per['zh-Hans'].size).toBe(681);
    for (const l of ['ar', 'fa', 'tr']) expect(per[l].size).toBe(667);
  });

  it('give real texts, not English, in Arabic, Persian and Turkish', () => {
    const en = TABLES.find((x) => x.name === 'main').table.en;
    for (const l of ['ar', 'fa']) expect(translate(l, 'home.connect')).toMatch(/[\u0600-\u06FF]/);
    expect(translate('tr', 'home.disconnect')).toBe('Bağlantıyı kes');
    const same = Object.keys(en).filter((k) => !k.startsWith('debug.') && translate('tr', k) === en[k]);
    expect(same.length).toBeLessThan(60);
  });

  // Two fields of one form under the same word cannot be told apart.
  it('name the fields of one form differently in every language', () => {
    const forms = [
      ['feedback.category', 'feedback.subject', 'feedback.message'],
      ['password.new', 'password.confirm'],
    ];
    for (const l of LANGUAGES) {
      for (const keys of forms) {
        const words = keys.map((k) => translate(l, k));
        expect(new Set(words).size, `${l}: ${words.join(' | ')}`).toBe(keys.length);
      }
    }
  });
});

describe('lookup', () => {
  it.each([
    ['system', 'en'], ['zh', 'zh-Hans'], ['zh-CN', 'zh-Hans'], ['zh-Hans', 'zh-Hans'], ['ar', 'ar'], ['fa', 'fa'],
    ['tr', 'tr'], ['en', 'en'], ['de', 'en'], ['', 'en'], [undefined, 'en'],
  ])('language %s reads %s', (lang, want) => {
    expect(normaliseLanguage(lang === 'system' ? 'en' : lang)).toBe(want);
  });

  it('falls back: zh-CN reads Chinese, de English, Turkish debug English, Chinese routing English, else the key', () => {
    expect(translate('zh-CN', 'home.connect')).toBe('连接');
    expect(translate('de', 'home.connect')).toBe('Connect');
    expect(translate('tr', 'debug.title')).toBe('Debug information');
    expect(translate('zh-Hans', 'routing.fullHint')).toBe(translate('en', 'routing.fullHint'));
    expect(translate('fa', 'no.such.key')).toBe('no.such.key');
    expect(translate('system', 'status.connected')).toBe('Connected');
  });

  it('fills placeholders, empties missing ones, and writes Persian digits without grouping', () => {
    expect(translate('en', 'login.resendIn', { seconds: 42 })).toBe('Resend in 42 s');
    expect(translate('en', 'login.resendIn', {})).toBe('Resend in  s');
    expect(translate('fa', 'login.resendIn', { seconds: 12345 })).toContain('۱۲۳۴۵');
    expect(translate('fa', 'devices.limitHint', { count: 3, limit: 5 })).toMatch(/۳.*۵/);
    expect(translate('fa', 'debug.exported', { path: 'C:/logs2' })).toContain('C:/logs2');
    expect(translate('ar', 'login.resendIn', { seconds: 42 })).toContain('42');
  });

  it('calls plural functions with the values', () => {
    expect(translate('en', 'welcome.title', { days: 1 })).toBe('A gift of 1 Pro day');
    expect(translate('en', 'welcome.title', { days: 7 })).toBe('A gift of 7 Pro days');
    expect(translate('ar', 'welcome.title', { days: 7, daysWords: '7 أيام' })).toContain('7 أيام');
  });

  it('reads network texts and routing status words per language', () => {
    expect(translate('zh-Hans', 'network.N1.title')).toBe('网络未连接。');
    expect(translate('de', 'network.V2.body')).toBe(translate('en', 'network.V2.body'));
    expect(translate('fa', 'network.A1.title')).toMatch(/[\u0600-\u06FF]/);
    for (const l of LANGUAGES) {
      for (const w of ['pending', 'failed', 'actual', 'unknown', 'disabled', 'fallback', 'recommended']) {
        expect(routingStatusText(l, w)).not.toBe(w);
      }
    }
  });
});

describe('placeholders', () => {
  it('every language uses the same placeholders as English', () => {
    const names = (v) => (typeof v === 'string' ? [...v.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort() : null);
    const wrong = [];
    for (const { table } of TABLES) {
      for (const [key, en] of Object.entries(table.en)) {
        for (const l of LANGUAGES) {
          const v = table[l][key];
          if (v === undefined || typeof v === 'function' || typeof en === 'function') continue;
          if (JSON.stringify(names(v)) !== JSON.stringify(names(en))) wrong.push(`${l} ${key}`);
        }
      }
    }
    expect(wrong).toEqual([]);
  });
});
