// Layout direction and the number, date, amount and period formats of each language.
import { normaliseLanguage, toPersianDigits, translate } from '../i18n/index.js';

export function direction(language) {
  const l = normaliseLanguage(language);
  return l === 'ar' || l === 'fa' ? 'rtl' : 'ltr';
}

export function documentLanguage(language) {
  return !language || language === 'system' ? 'en' : language;
}

const DATE_LOCALES = {
  'zh-Hans': 'zh-CN-u-ca-gregory',
  en: 'en-u-ca-gregory',
  ar: 'ar-u-ca-gregory-nu-latn',
  tr: 'tr-u-ca-gregory-nu-latn',
  fa: 'fa-u-ca-gregory-nu-arabext',
};

export function formatDate(value, language) {
  const d = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(d.getTime())) return '';
  return new Intl.DateTimeFormat(DATE_LOCALES[normaliseLanguage(language)], { dateStyle: 'long' }).format(d);
}

const digits = (text, l) => (l === 'fa' ? toPersianDigits(text) : text);

const AMOUNT_UNITS = {
  ar: { B: 'بايت', KB: 'كيلوبايت', MB: 'ميغابايت', GB: 'غيغابايت' },
  fa: { B: 'بایت', KB: 'کیلوبایت', MB: 'مگابایت', GB: 'گیگابایت' },
};

// Data amounts of a plan or quota: megabytes below 1,000,000,000 bytes, else gigabytes.
export function formatAmount(bytes, language) {
  const l = normaliseLanguage(language);
  const b = Math.max(0, Number(bytes) || 0);
  const [value, unit] = b < 1e9 ? [(b / 1e6).toFixed(1), 'MB'] : [(b / 1e9).toFixed(2), 'GB'];
  const name = AMOUNT_UNITS[l]?.[unit] ?? unit;
  return `${digits(value, l)} ${name}`;
}

// Live traffic counters and file sizes; units and digits in the page's language, as amounts are.
export function formatBytes(bytes, language) {
  const l = normaliseLanguage(language);
  const b = Math.max(0, Number(bytes) || 0);
  let value;
  let unit;
  if (b < 1e3) [value, unit] = [String(Math.floor(b)), 'B'];
  else if (b < 1e6) [value, unit] = [(b / 1e3).toFixed(1), 'KB'];
  else if (b < 1e9) [value, unit] = [(b / 1e6).toFixed(1), 'MB'];
  else [value, unit] = [(b / 1e9).toFixed(2), 'GB'];
  return `${digits(value, l)} ${AMOUNT_UNITS[l]?.[unit] ?? unit}`;
}

export function formatElapsed(seconds, language) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const pad = (n) => String(n).padStart(2, '0');
  const text = `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
  return digits(text, normaliseLanguage(language));
}

// Colour band of a latency: good, fair, slow, or none when unmeasured. The program sends it as
// text ("42ms"), so the leading number is read.
export function latencyClass(latency) {
  const v = parseFloat(String(latency ?? ''));
  if (!(v > 0)) return 'latency-none';
  return v < 100 ? 'latency-good' : v < 250 ? 'latency-fair' : 'latency-slow';
}

export function formatLatency(latency, language) {
  if (!latency) return '--';
  const l = normaliseLanguage(language);
  if (l !== 'fa') return String(latency);
  const m = /^(\d+)\s*ms$/i.exec(String(latency).trim());
  return m ? `${toPersianDigits(m[1])} میلی‌ثانیه` : toPersianDigits(String(latency));
}

const PERIOD_UNITS = {
  ar: { year: 'سنة', month: 'شهر', week: 'أسبوع', day: 'يوم' },
  fa: { year: 'سال', month: 'ماه', week: 'هفته', day: 'روز' },
  tr: { year: 'yıl', month: 'ay', week: 'hafta', day: 'gün' },
  'zh-Hans': { year: '年', month: '个月', week: '周', day: '天' },
};

// Arabic plural forms of a day count: dual, few (3–10) and many (11 and up).
export function arabicDays(n) {
  if (n === 1) return 'يوم واحد';
  if (n === 2) return 'يومان';
  if (n >= 3 && n <= 10) return `${n} أيام`;
  return `${n} يومًا`;
}

export function periodParts(days) {
  const d = Math.max(0, Math.floor(Number(days) || 0));
  if (d >= 365 && d % 365 === 0) return { n: d / 365, unit: 'year' };
  if (d >= 28 && d % 30 === 0) return { n: d / 30, unit: 'month' };
  if (d >= 28 && d < 30) return { n: 1, unit: 'month' };
  if (d >= 7 && d % 7 === 0) return { n: d / 7, unit: 'week' };
  return { n: d, unit: 'day' };
}

export function formatPeriod(days, language) {
  const l = normaliseLanguage(language);
  const { n, unit } = periodParts(days);
  if (l === 'ar' && unit === 'day') return arabicDays(n);
  if (l === 'en') return `${n} ${unit}${n === 1 ? '' : 's'}`;
  if (l === 'zh-Hans') return `${n}${PERIOD_UNITS[l][unit]}`;
  return `${digits(String(n), l)} ${PERIOD_UNITS[l][unit]}`;
}

export function normaliseCountryCode(raw) {
  const text = String(raw ?? '').trim();
  if (!text) return '';
  if (/^uk$/i.test(text) || /^united kingdom$/i.test(text)) return 'GB';
  if (/^united states$/i.test(text)) return 'US';
  return text.slice(0, 2).toUpperCase();
}

export function countryName(raw, language) {
  const code = normaliseCountryCode(raw);
  if (!/^[A-Z]{2}$/.test(code) || code === 'XX') return { code: '', name: translate(language, 'country.unknown'), known: false };
  const key = `country.${code}`;
  const fromTable = translate(language, key);
  if (fromTable !== key) return { code, name: fromTable, known: true };
  try {
    const l = normaliseLanguage(language);
    const name = new Intl.DisplayNames([l === 'zh-Hans' ? 'zh-CN' : l], { type: 'region' }).of(code);
    if (name && name !== code) return { code, name, known: true };
  } catch {
    // fall through to the unknown text
  }
  return { code: '', name: translate(language, 'country.unknown'), known: false };
}

export function protocolLabel(protocol) {
  const p = String(protocol ?? '').toLowerCase();
  if (p.includes('wireguard')) return 'WireGuard';
  if (p.includes('hysteria')) return 'Hysteria2';
  return 'Koravi Stealth';
}
