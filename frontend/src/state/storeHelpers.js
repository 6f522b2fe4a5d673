// Timings and small helpers that the store's modules share.
import { allServers } from './defaults.js';

export const TOAST_MS = 2400;
export const TOAST_HELP_MS = 12000;
export const STOP_WAIT_MS = 5000;
export const ORPHAN_RETRY_MS = 3000;
export const ORPHAN_RETRIES = 3;
export const NOTICE_REPEAT_MS = 10000;
export const AUTO_RETRY_MS = 30000;

// A list with no servers left after a failure is shown as failed, with its retry.
export const failedUnlessFilled = (list) => (allServers(list).length ? list : { ...list, refreshFailed: true });

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
export const TIMEOUT = Symbol('timeout');
export function within(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((r) => { timer = setTimeout(() => r(TIMEOUT), ms); }),
  ]).finally(() => clearTimeout(timer));
}

export function serverName(s) {
  return s ? s.shortName || s.name || s.fullName || s.id || '' : '';
}
