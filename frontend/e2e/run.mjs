// The end-to-end cases, in sequence on one headless Chromium: each case gets its own fake
// backend, service and test shell. `npm run e2e [name...]` runs all cases or the named ones.
import { execFileSync } from 'node:child_process';
import assert from 'node:assert/strict';
import {
  onPage, launchBrowser, untilBoot, advanceUntil, callLog, control, programs, count, texts, openServers,
} from './harness.mjs';
import { backendScript, SERVERS } from './backend.mjs';
import screenCases from './screens.cases.mjs';
import trayCases from './tray.cases.mjs';
import connectCases from './connect.cases.mjs';
import failureCases from './failures.cases.mjs';
import killSwitchCases from './killswitch.cases.mjs';
import visualCases from './visual.cases.mjs';
import updateCases from './update.cases.mjs';
import commerceCases from './commerce.cases.mjs';
import autoSelectCases from './autoselect.cases.mjs';
import accountCases from './account.cases.mjs';
import networkCases from './network.cases.mjs';
import truthCases from './truth.cases.mjs';
import reportingCases from './reporting.cases.mjs';

const BOOT_ORDER = [
  'GetAppInfo', 'GetDesktopSettings', 'GetReportingPreferences', 'RestoreSession', 'CheckOrphanTunnel',
  'ConfirmTunnelPath', 'GetAppConfig', 'EnsureSession', 'ReconcileConnection', ['GetConnectionState', 'GetRoutingPreferences'],
  'GetTrafficState', 'GetUserProfile', 'GetCachedUserProfile', 'GetCachedServers', 'LoadServersFrom', 'GetSessionState',
  'GetConnectionMode',
];

// The first calls of a boot in the order given (an array: those calls in any order, all before
// the next item); other calls may come between. Returns the log position after the last one.
function assertOrder(log, order, from = 0) {
  let at = from;
  for (const item of order) {
    const group = Array.isArray(item) ? item : [item];
    let last = at;
    for (const name of group) {
      const i = log.findIndex((c, k) => k >= at && c.name === name);
      assert.ok(i >= 0, `${name} was not called after position ${at}: ${log.slice(at).map((c) => c.name).join(', ')}`);
      last = Math.max(last, i + 1);
    }
    at = last;
  }
  return at;
}

const cases = {
  async 'boot order, ready with sections and flags, version in the status bar'({ browser }) {
    await onPage(browser, { backend: backendScript() }, async ({ stack, page }) => {
      const log = await callLog(stack);
      assertOrder(log, BOOT_ORDER);
      // The orphan check answers at its first try, before the configuration.
      const config = log.findIndex((c) => c.name === 'GetAppConfig');
      assert.equal(log.slice(0, config).filter((c) => c.name === 'CheckOrphanTunnel').length, 1);
      for (const name of ['GetAppInfo', 'RestoreSession', 'GetAppConfig', 'EnsureSession', 'LoadServersFrom']) {
        assert.equal(count(log, name, false), 0, `${name} failed`);
      }
      assert.equal(count(log, 'StartTunnel'), 0);

      const version = execFileSync(programs().ormeld, ['--version'], { encoding: 'utf8' }).split(' ')[1];
      assert.equal((await texts(page, '.status-bar .version'))[0], `v${version} · dev`);

      await openServers(page);
      const keys = await page.locator('.server-section').evaluateAll((els) => els.map((e) => e.dataset.key));
      // In the order the program ranks its sections, whatever the backend's order.
      assert.deepEqual(keys, ['dedicated_nodes', 'independent_nodes']);
      for (const title of await texts(page, '.server-section h3')) assert.ok(title.trim(), 'a section without a title');
      for (const s of SERVERS) {
        assert.equal(await page.locator(`.server-section .fi.fi-${s.country_code.toLowerCase()}`).count(), 1, s.id);
      }
      // The flag style sheet comes after the first paint; then a flag has its image.
      await advanceUntil(page, () => getComputedStyle(document.querySelector('.fi.fi-de')).backgroundImage.includes('url('),
        { what: 'the flag images' });
    });
  },

  async 'a forced update stops the boot at its gate'({ browser }) {
    const config = { min_app_version: '999.0.0', latest_app_version: '999.0.0', update_url: 'https://example.com/download' };
    await onPage(browser, { backend: backendScript({ config }), boot: 'forcedUpdate' }, async ({ stack, page }) => {
      assert.equal(await page.locator('.gate.forced-update').count(), 1);
      assert.match((await texts(page, '.gate.forced-update p'))[0], /999\.0\.0/);
      const log = await callLog(stack);
      assert.equal(count(log, 'GetAppConfig', true), 1);
      for (const name of ['EnsureSession', 'LoadServersFrom', 'GetUserProfile']) assert.equal(count(log, name), 0, name);
    });
  },

  async 'no service socket: the service state, not a network toast'({ browser }) {
    await onPage(browser, { backend: backendScript(), service: false }, async ({ stack, page }) => {
      // The state poll finds no service: the bar offers the network recovery.
      await advanceUntil(page, () => document.querySelectorAll('.kill-switch-bar button').length === 2,
        { what: 'the kill-switch bar with the recovery action' });
      const log = await callLog(stack);
      // With recovery in the program, the state poll reads the recovery status.
      assert.ok(count(log, 'GetRecoveryStatus', true) >= 2);
      assert.equal(count(log, 'GetConnectionState', true), 0);
      assert.equal(await page.locator('.toast').count(), 0, `a toast: ${await texts(page, '.toast')}`);
      assert.equal(await page.locator('.network-notice').count(), 0);
    });
  },

  async 'a render-process failure reloads the page, which boots again'({ browser }) {
    await onPage(browser, { backend: backendScript() }, async ({ stack, page }) => {
      await page.evaluate(() => { window.__beforeFailure = true; });
      const loaded = page.waitForEvent('load');
      assert.equal((await control(stack, 'POST', '/control/process-failed', { kind: 1 })).ok, true);
      await loaded;
      assert.equal(await page.evaluate(() => window.__beforeFailure), undefined);
      await untilBoot(page, 'ready');
      const log = await callLog(stack);
      assert.equal(count(log, 'GetAppInfo', true), 2);
      assert.equal(count(log, 'LoadServersFrom', true), 2);
      assert.equal((await control(stack, 'GET', '/control/window')).reloads, 1);
    });
  },

  async '"fa": right to left with Persian digits'({ browser }) {
    await onPage(browser, { backend: backendScript(), settings: { language: 'fa' } }, async ({ stack, page }) => {
      assert.deepEqual(await page.evaluate(() => [document.documentElement.dir, document.documentElement.lang]), ['rtl', 'fa']);
      await openServers(page);
      const latencies = await texts(page, '.server-section .latency');
      assert.equal(latencies.length, SERVERS.length);
      assert.ok(latencies.includes('۴۲ میلی‌ثانیه'), latencies.join(' | '));
      for (const l of latencies) assert.doesNotMatch(l, /[0-9]/);
    });
  },

  ...screenCases,
  ...trayCases,
  ...connectCases,
  ...failureCases,
  ...updateCases,
  ...killSwitchCases,
  ...visualCases,
  ...commerceCases,
  ...autoSelectCases,
  ...accountCases,
  ...networkCases,
  ...truthCases,
  ...reportingCases,
};

const wanted = process.argv.slice(2);
const chosen = Object.keys(cases).filter((name) => !wanted.length || wanted.some((w) => name.includes(w)));
if (!chosen.length) {
  console.error(`no case matches ${wanted.join(', ')}`);
  process.exit(2);
}
programs();
const CASE_LIMIT_MS = 240000;
const browser = await launchBrowser();
let failed = 0;
const t0 = Date.now();
try {
  for (const name of chosen) {
    const t = Date.now();
    try {
      // A case that hangs (a browser call that never returns) fails instead of holding the run.
      let timer;
      const limit = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`the case took longer than ${CASE_LIMIT_MS} ms`)), CASE_LIMIT_MS);
      });
      try {
        await Promise.race([cases[name]({ browser }), limit]);
      } finally {
        clearTimeout(timer);
      }
      console.log(`ok    ${name} (${Date.now() - t} ms)`);
    } catch (e) {
      failed++;
      console.log(`FAIL  ${name} (${Date.now() - t} ms)\n${e.stack ?? e}`);
    }
  }
} finally {
  await Promise.race([browser.close(), new Promise((r) => setTimeout(r, 30000))]);
}
console.log(`${chosen.length - failed} of ${chosen.length} end-to-end cases passed in ${Date.now() - t0} ms`);
process.exit(failed ? 1 : 0);
