// The page's application object: its state, the plumbing every part uses (subscribers, toasts),
// and the composition of its parts: boot, polls, connection, account flows and choices, each
// in a module of its own, beside the controllers with state of their own (commerce,
// diagnostics, dedicated servers, direct update). The program does the real work; every
// answer is checked, nothing is assumed to succeed.
import defaultApi from '../lib/api.js';
import { onEvent } from '../lib/bridge.js';
import { toErrorRecord, errorText, helpArticle } from '../lib/errors.js';
import { makeT } from '../i18n/index.js';
import { Commerce, initialCommerce } from './commerce.js';
import { Diagnostics, initialDiagnostics } from './diagnostics.js';
import { Dedicated, initialDedicated } from './dedicated.js';
import { DirectUpdate, initialDirectUpdate } from './directUpdate.js';
import { DEFAULT_FLAGS, DEFAULT_SETTINGS, EMPTY_SERVER_LIST, DEFAULT_ROUTING, tabFromHash } from './defaults.js';
import { TOAST_MS, TOAST_HELP_MS } from './storeHelpers.js';
import { Boot } from './boot.js';
import { Polls } from './polls.js';
import { Connection } from './connection.js';
import { AccountFlows } from './accountFlows.js';
import { Choices } from './choices.js';

export { TOAST_MS, TOAST_HELP_MS, serverName } from './storeHelpers.js';

function initialState(hash) {
  return {
    bootState: 'booting',
    bootError: null,
    tab: tabFromHash(hash),
    appInfo: null,
    appConfig: { flags: { ...DEFAULT_FLAGS }, update: { kind: 'none' }, maintenance: { active: false } },
    session: null,
    sessionState: null,
    connectionState: 'disconnected',
    uiState: null,
    progress: null,
    recovery: null,
    currentConnection: null,
    connectionMode: 'auto',
    autoSelectAvailable: false,
    selectedServerId: '',
    serverList: EMPTY_SERVER_LIST,
    settings: { ...DEFAULT_SETTINGS },
    routing: { ...DEFAULT_ROUTING },
    profile: null,
    trafficState: null,
    trafficStats: { bytesSent: 0, bytesRecv: 0 },
    reportingPrefs: null,
    devices: { devices: [], limit: 1 },
    unreadCount: 0,
    checkout: null,
    modal: null,
    paywallContext: null,
    serviceUnavailable: false,
    serviceNotice: false,
    networkNotice: null,
    orphanNotice: null,
    toast: null,
    autoSelectPrompt: false,
    connectFailure: null,
    fairUseDialog: false,
    quitDialog: null,
    connectedSince: null,
    welcomeGift: null,
    consentDialog: false,
    networkCode: '',
    busy: false,
    recentServers: [],
    favorites: [],
    upgradeDialog: false,
    sharedOnlyDialog: null,
    commerce: initialCommerce(),
    diagnostics: initialDiagnostics(),
    dedicated: initialDedicated(),
    directUpdate: initialDirectUpdate(),
  };
}

// Equal plain data (what the program's answers are made of): the same value, or arrays and
// plain objects whose members are equal. Anything else counts as changed unless it is the same.
export function sameData(a, b) {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameData(a[i], b[i])) return false;
    return true;
  }
  const plain = (o) => { const p = Object.getPrototypeOf(o); return p === Object.prototype || p === null; };
  if (Array.isArray(b) || !plain(a) || !plain(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  for (const k of keys) if (!Object.hasOwn(b, k) || !sameData(a[k], b[k])) return false;
  return true;
}

export class AppStore {
  constructor({ api = defaultApi, now = () => Date.now(), location = globalThis.location, confirm } = {}) {
    this.api = api;
    this.now = now;
    this.location = location;
    this.confirmBox = confirm ?? ((text) => (typeof window !== 'undefined' && window.confirm ? window.confirm(text) : false));
    this.state = initialState(location?.hash ?? '');
    this.listeners = new Set();
    this.timers = [];
    this.offs = [];
    this.bootId = 0;
    this.runId = 0;
    this.autoReconnect = false;
    this.disconnecting = false;
    this.toastTimer = null;
    this.noticeShownAt = new Map();
    this.noticeRetry = null;
    this.nextAutoRetryAt = 0;
    this.noticeRetryRunning = false;
    this.pausedShown = false;
    this.signInShown = false;
    this.usedCachedData = false;
    this.configError = false;
    this.trafficExceededSeen = false;
    this.dropPendingNetwork = false;
    this.orphanChecked = false;
    this.repairRunning = false;
    this.repairConnect = null;
    this.focusRunning = false;
    this.focusAgain = false;
    this.confirmationRunning = false;
    this.welcomeAcked = new Set();
    this.welcomeShownRun = new Set();
    this.routingSaveSeq = 0;
    this.recentCache = new Map();
    this.featuresTracked = new Set();
    this.sharedOnlyShown = false;
    this.commerce = new Commerce(this);
    this.diagnostics = new Diagnostics(this);
    this.dedicated = new Dedicated(this);
    this.directUpdate = new DirectUpdate(this);
  }

  // ---- state plumbing ----
  subscribe(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  // Only what really changed: a poll that brings the same answer again leaves the state (and
  // every value in it) as it was, so nothing renders again.
  set(patch) {
    let next = null;
    for (const key of Object.keys(patch)) {
      if (sameData(this.state[key], patch[key])) continue;
      next ??= { ...this.state };
      next[key] = patch[key];
    }
    if (!next) return;
    this.state = next;
    for (const fn of this.listeners) fn(this.state);
  }
  get t() {
    return makeT(this.state.settings.language);
  }

  // ---- life ----
  start() {
    this.offs.push(onEvent('checkout:foreground', () => this.onFocus('checkout:foreground')));
    this.offs.push(onEvent('checkout:return', () => this.onFocus('checkout:return')));
    this.offs.push(onEvent('app:quit-confirm', (data) => this.showQuitDialog(data)));
    this.offs.push(onEvent('tray:upgrade', () => this.openPaywall('default')));
    this.offs.push(onEvent('tray:recent-server', (data) => this.onTrayRecentServer(data)));
    this.every(1000, () => this.pollNetwork());
    this.every(1000, () => this.pollTrafficStats());
    this.every(500, () => this.pollFast());
    this.every(2500, () => this.pollState());
    this.every(30000, () => this.refreshDiagnostics());
    this.every(3000, () => (this.state.tab === 'servers' ? this.loadRecentServers() : Promise.resolve()));
    this.offs.push(onEvent('diagnostics:open', () => this.diagnostics.open('user')));
    this.boot();
  }
  stop() {
    for (const t of this.timers) clearInterval(t);
    this.timers = [];
    for (const off of this.offs) off();
    this.offs = [];
    clearTimeout(this.toastTimer);
    this.commerce.stopInvoiceTimers();
    this.dedicated.stop();
    this.directUpdate.stop();
  }
  every(ms, fn) {
    this.timers.push(setInterval(() => { fn().catch(() => {}); }, ms));
  }

  // ---- toast ----
  showToast(text, help = null) {
    clearTimeout(this.toastTimer);
    const toast = { text, help, id: (this.state.toast?.id ?? 0) + 1 };
    this.set({ toast });
    this.toastTimer = setTimeout(() => {
      if (this.state.toast?.id === toast.id) this.set({ toast: null });
    }, help ? TOAST_HELP_MS : TOAST_MS);
  }
  toastKey(key, vars, help = null) {
    this.showToast(this.t(key, vars), help);
  }
  toastError(e, context = '') {
    const rec = toErrorRecord(e);
    this.showToast(errorText(rec, this.t), helpArticle(rec, context));
  }
}

// The behaviour lives in modules of methods, all put on the one prototype, so that each
// method reaches the whole state and every other method through `this`.
for (const part of [Boot, Polls, Connection, AccountFlows, Choices]) {
  for (const name of Object.getOwnPropertyNames(part.prototype)) {
    if (name === 'constructor') continue;
    if (Object.hasOwn(AppStore.prototype, name)) throw new Error(`${name} is defined twice`);
    Object.defineProperty(AppStore.prototype, name, Object.getOwnPropertyDescriptor(part.prototype, name));
  }
}
