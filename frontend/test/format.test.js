import { describe, it, expect } from 'vitest';
import {
  direction, documentLanguage, formatDate, formatAmount, formatBytes, formatElapsed, formatLatency, latencyClass,
  formatPeriod, periodParts, countryName, normaliseCountryCode, protocolLabel, arabicDays,
} from '../src/lib/format.js';

describe('direction and document language', () => {
  it.each([['ar', 'rtl'], ['fa', 'rtl'], ['en', 'ltr'], ['zh-Hans', 'ltr'], ['tr', 'ltr'], ['system', 'ltr']])('%s → %s', (l, d) => {
    expect(direction(l)).toBe(d);
  });
  it('shows "system" as en', () => {
    expect(documentLanguage('system')).toBe('en');
    expect(documentLanguage('fa')).toBe('fa');
  });
});

describe('formats', () => {
  const day = new Date(Date.UTC(2026, 2, 5, 12));
  it('writes long Gregorian dates, Latin digits except in Persian', () => {
    expect(formatDate(day, 'en')).toBe('March 5, 2026');
    expect(formatDate(day, 'zh-Hans')).toBe('2026年3月5日');
    expect(formatDate(day, 'ar')).toMatch(/2026/);
    expect(formatDate(day, 'tr')).toMatch(/5 Mart 2026/);
    expect(formatDate(day, 'fa')).toMatch(/۲۰۲۶/);
    expect(formatDate(day, 'fa')).not.toMatch(/[0-9]/);
    expect(formatDate('not a date', 'en')).toBe('');
  });

  it.each([
    [999_999_999, 'en', '1000.0 MB'],
    [1_000_000_000, 'en', '1.00 GB'],
    [2_500_000, 'tr', '2.5 MB'],
    [2_500_000, 'ar', '2.5 ميغابايت'],
    [3_000_000_000, 'fa', '۳.۰۰ گیگابایت'],
  ])('amount %d in %s is %s', (b, l, want) => {
    expect(formatAmount(b, l)).toBe(want);
  });

  it.each([[999, '999 B'], [1000, '1.0 KB'], [1_500_000, '1.5 MB'], [1_234_000_000, '1.23 GB'], [-5, '0 B']])('counter %d is %s', (b, want) => {
    expect(formatBytes(b, 'en')).toBe(want);
  });

  it.each([[1_500_000, 'ar', '1.5 ميغابايت'], [1_500_000, 'fa', '۱.۵ مگابایت'], [999, 'fa', '۹۹۹ بایت'], [2000, 'ar', '2.0 كيلوبايت'], [1_500_000, 'tr', '1.5 MB']])(
    'counter %d in %s is %s', (b, l, want) => {
      expect(formatBytes(b, l)).toBe(want);
    },
  );

  it('writes elapsed time and latency', () => {
    expect(formatElapsed(3723, 'en')).toBe('01:02:03');
    expect(formatElapsed(3723, 'fa')).toBe('۰۱:۰۲:۰۳');
    expect(formatLatency('42ms', 'en')).toBe('42ms');
    expect(formatLatency('42ms', 'fa')).toBe('۴۲ میلی‌ثانیه');
    expect(formatLatency('', 'en')).toBe('--');
  });

  // the program sends the latency as text with its unit
  it.each([['42ms', 'latency-good'], ['180ms', 'latency-fair'], ['399 ms', 'latency-slow'], [42, 'latency-good'], ['', 'latency-none'], [undefined, 'latency-none'], ['ms', 'latency-none']])(
    'latency %j is coloured %s', (latency, cls) => {
      expect(latencyClass(latency)).toBe(cls);
    },
  );

  it.each([
    [365, 'year', 1], [730, 'year', 2], [30, 'month', 1], [28, 'month', 1], [90, 'month', 3],
    [14, 'week', 2], [7, 'week', 1], [10, 'day', 10], [1, 'day', 1], [366, 'day', 366],
  ])('%d days is %s × %d', (d, unit, n) => {
    expect(periodParts(d)).toEqual({ n, unit });
  });

  it('names periods per language', () => {
    expect(formatPeriod(1, 'en')).toBe('1 day');
    expect(formatPeriod(30, 'en')).toBe('1 month');
    expect(formatPeriod(14, 'en')).toBe('2 weeks');
    expect(formatPeriod(365, 'zh-Hans')).toBe('1年');
    expect(formatPeriod(60, 'zh-Hans')).toBe('2个月');
    expect(formatPeriod(7, 'tr')).toBe('1 hafta');
    expect(formatPeriod(30, 'fa')).toBe('۱ ماه');
    expect(formatPeriod(3, 'ar')).toBe('3 أيام');
    expect(formatPeriod(2, 'ar')).toBe('يومان');
    expect(arabicDays(15)).toBe('15 يومًا');
    expect(arabicDays(1)).toBe('يوم واحد');
  });

  it('names countries from the table, else the system names, else unknown', () => {
    expect(normaliseCountryCode('UK')).toBe('GB');
    expect(normaliseCountryCode('United States')).toBe('US');
    expect(normaliseCountryCode('United Kingdom')).toBe('GB');
    expect(normaliseCountryCode('japan')).toBe('JA');
    expect(countryName('jp', 'zh-Hans')).toEqual({ code: 'JP', name: '日本', known: true });
    expect(countryName('UK', 'en').name).toBe('United Kingdom');
    expect(countryName('BR', 'en')).toMatchObject({ code: 'BR', name: 'Brazil', known: true });
    expect(countryName('XX', 'en')).toMatchObject({ code: '', known: false, name: 'Unknown location' });
    expect(countryName('', 'tr').name).toBe('Bilinmeyen konum');
  });

  it.each([['wireguard', 'WireGuard'], ['WireGuard-udp', 'WireGuard'], ['hysteria2', 'Hysteria2'], ['vless', 'Koravi Stealth'], [undefined, 'Koravi Stealth']])('protocol %s → %s', (p, want) => {
    expect(protocolLabel(p)).toBe(want);
  });
});
