// Translation lookup: tables, fallbacks, placeholders and Persian digits.
import mainA from './main-account-to-country.js';
import mainB from './main-debug-to-protocol.js';
import mainC from './main-redeem-to-update.js';
import { serviceRepair, connection, reporting, ladder, recoveryLadder, welcome } from './serviceRepair-connection-reporting-ladder-welcome.js';
import { dedicated, lifetime, crypto } from './dedicated-lifetime-crypto.js';
import { guestCheckout, directUpdate, diagnostics } from './guestCheckout-directUpdate-diagnostics-feedback.js';
import { networkTable, routingStatusTable } from './network-routingStatus.js';

export const LANGUAGES = ['zh-Hans', 'en', 'ar', 'fa', 'tr'];
const COLUMNS = ['en', 'zh-Hans', 'ar', 'fa', 'tr'];

function build(rows) {
  const table = Object.fromEntries(LANGUAGES.map((l) => [l, {}]));
  for (const row of rows) {
    COLUMNS.forEach((lang, i) => {
      const v = row[i + 1];
      if (v !== undefined) table[lang][row[0]] = v;
    });
  }
  return table;
}

// Search order; `en` says whether a key missing in the language falls back to English here.
export const TABLES = [
  { name: 'serviceRepair', table: build(serviceRepair), en: false },
  { name: 'connection', table: build(connection), en: false },
  { name: 'reporting', table: build(reporting), en: false },
  { name: 'ladder', table: build(ladder), en: false },
  { name: 'recoveryLadder', table: build(recoveryLadder), en: true },
  { name: 'dedicated', table: build(dedicated), en: true },
  { name: 'welcome', table: build(welcome), en: false },
  { name: 'lifetime', table: build(lifetime), en: true },
  { name: 'crypto', table: build(crypto), en: true },
  { name: 'guestCheckout', table: build(guestCheckout), en: true },
  { name: 'directUpdate', table: build(directUpdate), en: true },
  { name: 'diagnostics', table: build(diagnostics), en: false },
  { name: 'main', table: build([...mainA, ...mainB, ...mainC]), en: true },
];

export function normaliseLanguage(lang) {
  switch (lang) {
    case 'zh':
    case 'zh-CN':
    case 'zh-Hans':
      return 'zh-Hans';
    case 'ar':
    case 'fa':
    case 'tr':
    case 'en':
      return lang;
    default:
      return 'en';
  }
}

const PERSIAN_DIGITS = '۰۱۲۳۴۵۶۷۸۹';
export function toPersianDigits(text) {
  return String(text).replace(/[0-9]/g, (d) => PERSIAN_DIGITS[d]);
}

function isNumeric(v) {
  return typeof v === 'number' || (typeof v === 'string' && /^-?\d+(\.\d+)?$/.test(v));
}

function localiseVars(vars, lang) {
  if (!vars || lang !== 'fa') return vars || {};
  const out = {};
  for (const [k, v] of Object.entries(vars)) {
    out[k] = isNumeric(v) ? toPersianDigits(String(v)) : v;
  }
  return out;
}

function fill(template, vars) {
  return template.replace(/\{(\w+)\}/g, (_, name) => {
    const v = vars[name];
    return v === undefined || v === null ? '' : String(v);
  });
}

function lookup(key, lang) {
  for (const { name, table, en } of TABLES) {
    if (key in table[lang]) return table[lang][key];
    if (name === 'main') {
      if (key in table.en) return table.en[key];
      if (key in table['zh-Hans']) return table['zh-Hans'][key];
      return undefined;
    }
    if (en && key in table.en) return table.en[key];
  }
  return undefined;
}

const NETWORK_KEY = /^network\.(N1|N2|N3|N4|T1|S2|V2|A1)\.(title|body)$/;

export function translate(language, key, vars) {
  const lang = normaliseLanguage(language === 'system' ? 'en' : language);
  const v = localiseVars(vars, lang);
  const net = NETWORK_KEY.exec(key);
  if (net) return networkTable[lang][net[1]][net[2]];
  const value = lookup(key, lang);
  if (value === undefined) return key;
  if (typeof value === 'function') return String(value(v));
  return fill(value, v);
}

export function routingStatusText(language, status) {
  const lang = normaliseLanguage(language);
  return routingStatusTable[lang][status] ?? routingStatusTable.en[status] ?? status;
}

export function makeT(language) {
  return (key, vars) => translate(language, key, vars);
}
