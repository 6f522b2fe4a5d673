// End-to-end cases of the server list, the account screen, its settings and the login form,
// over the real programs. Operations the program does not offer yet answer "not_implemented";
// where a screen needs one, the case proves that answer and that the screen stays usable.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  onPage, untilBoot, advanceUntil, callLog, count, texts, openTab, openServers, appCall, watchCalls,
  serviceCall, startMockTunnel, untilCalled, programs, demoProgram, assetControl, servedGeoFiles,
} from './harness.mjs';
import { backendScript, reply, SERVERS, SHARED_SERVER } from './backend.mjs';
import { makeT, routingStatusText } from '../src/i18n/index.js';

const en = makeT('en');
const FAVORITES_KEY = 'koravi.dev.favoriteServers';

const rowIds = (page) => page.locator('.server-body .server-row').evaluateAll((els) => els.map((e) => e.dataset.id));
// Every toast text the page shows from now on, however briefly, in window.__e2eToasts.
async function watchToasts(page) {
  await page.evaluate(() => {
    window.__e2eToasts = [];
    let last = '';
    new MutationObserver(() => {
      const text = document.querySelector('.toast .toast-text')?.textContent ?? '';
      if (text && text !== last) window.__e2eToasts.push(text);
      last = text;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

async function untilToast(page, text) {
  await advanceUntil(page, (want) => window.__e2eToasts.includes(want), { arg: text, what: `the toast "${text}"` })
    .catch(async (e) => { throw new Error(`${e.message}; toasts: ${JSON.stringify(await page.evaluate(() => window.__e2eToasts))}`); });
}

// Puts the query into the emptied box at once, so that the search runs on it without waiting;
// typed: a key at a time, as a user types, so that it runs once typing has stopped for its delay
// on the page's clock (want must then differ from what every shorter query shows). Waits until
// the shown rows are the wanted ones.
async function search(page, query, want, { typed = false } = {}) {
  const box = page.locator('input.search');
  await box.fill('');
  if (typed) await box.pressSequentially(query);
  else await box.fill(query);
  await advanceUntil(page, ([q, ids]) => {
    const shown = [...document.querySelectorAll('.server-body .server-row')].map((e) => e.dataset.id);
    return document.querySelector('input.search').value === q && JSON.stringify(shown) === JSON.stringify(ids);
  }, { arg: [query, want], what: `the results ${JSON.stringify(want)} for "${query}"` });
}

// A page booted to "ready" on its own stack whose toasts are watched from the start.
const onReadyPage = (browser, options, body) => onPage(browser, options, async (ctx) => {
  await watchToasts(ctx.page);
  await body(ctx);
});

async function openSetting(page, name, modal) {
  await openTab(page, 'account');
  await page.locator(`.account [data-setting="${name}"]`).click();
  await advanceUntil(page, (sel) => !!document.querySelector(sel), { arg: modal, what: modal });
}

export default {
  async 'search: a letter swapped or changed, pinyin initials; three letters never fuzzy'({ browser }) {
    await onReadyPage(browser, { backend: backendScript() }, async ({ stack, page }) => {
      await openServers(page);
      // Two neighbouring letters swapped, and one letter changed, in cities of four or more.
      await search(page, 'frankfrut', ['de-1']);
      assert.deepEqual(await texts(page, '.server-body .server-row .section-badge'), [en('servers.sectionVip')]);
      await search(page, 'amsterdan', ['nl-1']);
      // The initials of 东京, the Tokyo line's localised city, and its whole pinyin.
      await search(page, 'dj', ['jp-1']);
      await search(page, 'dongjing', ['jp-1']);
      // The country code, and one letter off "ams" in a query of three: no fuzzy match.
      await search(page, 'nl', ['nl-1']);
      await search(page, 'amz', [], { typed: true });
      assert.equal((await texts(page, '.server-body .empty-state strong'))[0], en('servers.emptySearchTitle'));
      // An emptied box shows the sections again.
      await page.locator('input.search').fill('');
      await advanceUntil(page, () => document.querySelectorAll('.server-section').length === 2, { what: 'the sections' });
      assert.equal(count(await callLog(stack), 'TrackFeatureUse'), 1);
    });
  },

  async 'a star survives a reload under the channel\'s key; a free shared line has none'({ browser }) {
    const servers = [...SERVERS, SHARED_SERVER];
    const config = { feature_flags: { free_shared_nodes_enabled: true } };
    await onReadyPage(browser, { backend: backendScript({ servers, config }) }, async ({ page }) => {
      await openServers(page);
      const star = (id) => page.locator(`.server-row[data-id="${id}"] .star`);
      assert.equal(await page.locator(`.server-row[data-id="${SHARED_SERVER.id}"]`).count(), 1);
      assert.equal(await star(SHARED_SERVER.id).count(), 0);
      assert.equal((await texts(page, `.server-row[data-id="${SHARED_SERVER.id}"] .tier`))[0], en('servers.sharedBadge'));
      for (const s of SERVERS) assert.equal(await star(s.id).getAttribute('aria-pressed'), 'false', s.id);

      await star('nl-1').click();
      await star('de-1').click();
      await star('nl-1').click();
      assert.equal(await page.evaluate((k) => localStorage.getItem(k), FAVORITES_KEY), '["de-1"]');

      await page.reload();
      await untilBoot(page, 'ready');
      await openServers(page);
      assert.equal(await star('de-1').getAttribute('aria-pressed'), 'true');
      assert.equal(await star('nl-1').getAttribute('aria-pressed'), 'false');
      await page.locator('.filters [data-filter="favorites"]').click();
      await advanceUntil(page, () => [...document.querySelectorAll('.server-body .server-row')].map((e) => e.dataset.id).join() === 'de-1',
        { what: 'the favourites tab' });
      // Only under the program's storage scope, never the page's default one.
      assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.endsWith('favoriteServers'))), [FAVORITES_KEY]);
    });
  },

  async 'kill switch and LAN access while the mock tunnel is connected: declining the confirmation changes nothing'({ browser }) {
    await onReadyPage(browser, { backend: backendScript() }, async ({ stack, page }) => {
      await startMockTunnel(stack);
      // The page learns it from its state poll: the program reads the service's status.
      await advanceUntil(page, () => !!document.querySelector('.status-bar .dot.on'), { what: 'the connected state' });
      assert.equal((await texts(page, '.status-bar .status-text'))[0], en('status.connected'));
      await openTab(page, 'account');
      const toggle = page.locator('[data-setting="killSwitch"] input');
      assert.equal(await toggle.isChecked(), false);
      const before = await appCall(page, 'GetDesktopSettings');
      assert.equal(before.ok, true);

      const asked = [];
      page.once('dialog', (d) => { asked.push([d.type(), d.message()]); d.dismiss(); });
      await toggle.click();
      assert.deepEqual(asked, [['confirm', en('settings.rebuildConfirm')]]);
      // LAN access asks the same.
      const lan = page.locator('[data-setting="allowLAN"] input');
      const lanBefore = await lan.isChecked();
      page.once('dialog', (d) => { asked.push([d.type(), d.message()]); d.dismiss(); });
      await lan.click();
      assert.deepEqual(asked, [['confirm', en('settings.rebuildConfirm')], ['confirm', en('settings.rebuildConfirm')]]);
      assert.equal(await toggle.isChecked(), false);
      assert.equal(await lan.isChecked(), lanBefore);
      assert.equal(count(await callLog(stack), 'SaveDesktopSettings'), 0);
      assert.deepEqual(await appCall(page, 'GetDesktopSettings'), before);
      assert.equal((await serviceCall(stack, 'GetStatus')).status, 'connected');

      // Accepting saves the record with the switch on; the program keeps it.
      page.once('dialog', (d) => { asked.push([d.type(), d.message()]); d.accept(); });
      await toggle.click();
      await untilToast(page, en('toast.settingsApplied'));
      assert.equal(await toggle.isChecked(), true);
      assert.equal(asked.length, 3);
      const log = await callLog(stack);
      assert.equal(count(log, 'SaveDesktopSettings', true), 1);
      const after = await appCall(page, 'GetDesktopSettings');
      assert.equal(after.value.killSwitchEnabled, true);
      await serviceCall(stack, 'StopTunnel', { reason: 'user' });
    });
  },

  async 'a language change saves the whole settings record and reloads the list'({ browser }) {
    const settings = { language: 'en', dnsOption: 'cloudflare', preferredProtocol: 'stealth', launchAtLoginEnabled: false };
    await onReadyPage(browser, { backend: backendScript(), settings }, async ({ stack, page }) => {
      const before = (await appCall(page, 'GetDesktopSettings')).value;
      assert.equal(before.dnsOption, 'cloudflare');
      const loads = count(await callLog(stack), 'LoadServersFrom', true);
      await openSetting(page, 'language', '.language-modal');
      const calls = watchCalls(page);
      await page.locator('.language-modal [data-value="zh-Hans"]').click();
      await advanceUntil(page, () => !document.querySelector('.language-modal') && document.documentElement.lang === 'zh-Hans',
        { what: 'the modal closed in Chinese' });
      const sent = calls.filter((c) => c.name === 'SaveDesktopSettings');
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0].args, [{ ...before, language: 'zh-Hans' }]);
      // The program stored the same record.
      assert.deepEqual((await appCall(page, 'GetDesktopSettings')).value, { ...before, language: 'zh-Hans' });
      const file = JSON.parse(readFileSync(join(stack.root, 'data', 'desktop-settings.json'), 'utf8'));
      assert.equal(file.language, 'zh-Hans');
      assert.equal(file.dnsOption, 'cloudflare');

      await untilCalled(stack, 'LoadServersFrom', loads + 1, true);
      const zh = makeT('zh-Hans');
      await openServers(page);
      assert.deepEqual(await texts(page, '.server-section h3'), [zh('dedicated.title'), zh('servers.sectionVip')]);
    });
  },

  // The panel lists templates and the geo databases in the rules mode; the program stores the
  // choice and refuses a mode it does not know.
  async 'routing panel: the modes, a stored rules mode, and the templates and geo status the program answers'({ browser }) {
    const config = { feature_flags: { routing_enabled: true } };
    await onReadyPage(browser, { backend: backendScript({ config }) }, async ({ stack, page }) => {
      await openSetting(page, 'routing', '.routing-modal');
      const modes = page.locator('.routing-modal .modes [role="radio"]');
      const checked = () => modes.evaluateAll((els) => els.filter((e) => e.getAttribute('aria-checked') === 'true').map((e) => e.dataset.mode));
      assert.deepEqual(await modes.evaluateAll((els) => els.map((e) => e.dataset.mode)), ['global', 'rules', 'direct']);
      assert.deepEqual(await checked(), ['global']);
      // No tunnel: nothing is applied, and nothing waits.
      assert.equal(await page.locator('.routing-modal .applied').textContent(), routingStatusText('en', 'unknown'));
      assert.equal(await page.locator('.routing-modal .pending').count(), 0);

      await modes.nth(1).click();
      await untilToast(page, en('toast.routingSaved'));
      assert.deepEqual(await checked(), ['rules']);
      await advanceUntil(page, () => document.querySelectorAll('.routing-modal .templates .template').length === 2,
        { what: 'the templates of the rules mode' });
      assert.equal(await page.locator('.routing-modal .geo-assets').count(), 1);
      const file = JSON.parse(readFileSync(join(stack.root, 'data', 'routing-preferences.json'), 'utf8'));
      assert.deepEqual(file, { mode: 'rules', selectedTemplateId: 'bypass-cn', userRules: null });

      const log = await callLog(stack);
      assert.equal(count(log, 'GetRoutingPreferences', false), 0);
      assert.equal(count(log, 'SaveRoutingPreferences', true), 1);
      assert.equal(count(log, 'GetRoutingTemplates', true), 1);
      const refused = await appCall(page, 'SaveRoutingPreferences', [{ mode: 'Rules', selectedTemplateId: 'bypass-cn', userRules: [] }]);
      assert.deepEqual([refused.error.kind, refused.error.message], ['validation', 'invalid routing mode']);
      const read = await appCall(page, 'GetRoutingPreferences');
      assert.equal(read.value.mode, 'rules');
      assert.equal(read.value.routingEnabled, true);
      const templates = await appCall(page, 'GetRoutingTemplates');
      assert.deepEqual(templates.value.map((x) => [x.id, !!x.displayHidden]), [['bypass-cn', false], ['builtin.smart-routing', false]]);
      const geo = await appCall(page, 'GetGeoAssetStatus');
      assert.equal(geo.value.ready, false);
      assert.deepEqual(geo.value.files.map((f) => [f.name, f.ready]), [['geoip.dat', false], ['geosite.dat', false]]);

      // The panel stays usable: it closes, and opens again on the stored mode.
      await page.locator('.routing-modal .actions button').click();
      assert.equal(await page.locator('.routing-modal').count(), 0);
      await openSetting(page, 'routing', '.routing-modal');
      assert.deepEqual(await checked(), ['rules']);
    });
  },

  // Download in the rules mode fetches both geo files from the build's asset host (a loopback
  // host with the run's CA, which the service's test mode dials): the panel turns ready, and
  // the files beside the service, in the run's own program folder, are the ones served.
  async 'routing panel: the geo files download from the asset host, and the panel shows them ready'({ browser }) {
    const geoFiles = servedGeoFiles();
    const { files, paths, assets, dir: served } = geoFiles;
    try {
      const buildGeo = () => files.map((f) => {
        const p = join(dirname(programs().ormeld), f);
        return existsSync(p) ? [f, statSync(p).mtimeMs] : [f, null];
      });
      const buildBefore = buildGeo();
      const config = { feature_flags: { routing_enabled: true } };
      // Old files that are too small to be ready: the download replaces them.
      const before = (stack) => execFileSync(demoProgram(), ['geofiles', stack.programDir]);
      await onReadyPage(browser, { backend: backendScript({ config }), assets, before }, async ({ stack, page }) => {
        const old = files.map((f) => readFileSync(join(stack.programDir, f)));
        await openSetting(page, 'routing', '.routing-modal');
        await page.locator('.routing-modal .modes [role="radio"]').nth(1).click();
        await untilToast(page, en('toast.routingSaved'));
        const status = () => texts(page, '.geo-assets .geo-status').then((t) => t[0]);
        const button = page.locator('.geo-assets button');
        await advanceUntil(page, () => !!document.querySelector('.geo-assets button'), { what: 'the geo box' });
        assert.equal(await status(), en('routing.geoMissing', { files: 'geoip.dat / geosite.dat' }));
        assert.equal(await button.textContent(), en('routing.geoDownload'));

        const pressed = Date.now();
        await button.click();
        await advanceUntil(page, (want) => document.querySelector('.geo-assets .geo-status')?.textContent === want,
          { arg: en('routing.geoReady'), what: 'the ready geo files' });
        assert.equal(await button.textContent(), en('routing.geoUpdate'));
        assert.equal(await button.isEnabled(), true);
        assert.equal(await page.locator('.geo-assets .geo-failed').count(), 0);

        // The new files are the served ones, each at its place with a new date; nothing else is
        // left in the folder, and the build's own folder is untouched.
        const geo = await appCall(page, 'GetGeoAssetStatus');
        assert.equal(geo.value.ready, true);
        assert.equal(geo.value.directory, stack.programDir);
        assert.equal(geo.value.error, undefined);
        for (const [i, f] of files.entries()) {
          const got = readFileSync(join(stack.programDir, f));
          assert.ok(got.equals(readFileSync(join(served, f))), `${f} is not the served file`);
          assert.ok(!got.equals(old[i]), `${f} was not replaced`);
          const st = geo.value.files[i];
          assert.deepEqual([st.name, st.path, st.exists, st.ready, st.sizeBytes], [f, join(stack.programDir, f), true, true, got.length]);
          // RFC 3339 in whole seconds: at most a second before the press.
          assert.ok(Date.parse(st.updatedAt) >= Math.floor(pressed / 1000) * 1000 - 1000, `${f} updated at ${st.updatedAt}`);
        }
        assert.deepEqual(readdirSync(stack.programDir).sort(), files);
        assert.deepEqual(buildGeo(), buildBefore);
        const fetched = async () => (await assetControl(stack, 'GET', '/control/requests')).requests
          .map((r) => `${r.method} ${r.path}`);
        assert.deepEqual(await fetched(), files.map((f) => `GET ${paths[f]}`));
        const log = await callLog(stack);
        assert.deepEqual([count(log, 'UpdateGeoAssets', true), count(log, 'UpdateGeoAssets', false)], [1, 0]);

        // Update, pressed again, fetches both anew and stays ready.
        await button.click();
        await untilCalled(stack, 'UpdateGeoAssets', 2, true);
        await advanceUntil(page, (want) => document.querySelector('.geo-assets button')?.textContent === want,
          { arg: en('routing.geoUpdate'), what: 'the update button again' });
        assert.equal(await status(), en('routing.geoReady'));
        assert.equal((await fetched()).length, 4);
        // Escape still closes the panel.
        await page.keyboard.press('Escape');
        await advanceUntil(page, () => !document.querySelector('.routing-modal'), { what: 'the closed panel' });
      });
    } finally {
      geoFiles.remove();
    }
  },

  // The mock engine cannot swap its routing in place: the service's answer is what the panel
  // shows as the reason the tunnel does not run the new choice yet.
  async 'routing panel on a connected tunnel: a new mode goes to the service, and its refusal shows as pending'({ browser }) {
    const config = { feature_flags: { routing_enabled: true } };
    await onReadyPage(browser, { backend: backendScript({ config }) }, async ({ stack, page }) => {
      const started = await startMockTunnel(stack);
      await advanceUntil(page, () => !!document.querySelector('.status-bar .dot.on'), { what: 'the connected state' });
      await openSetting(page, 'routing', '.routing-modal');
      const modes = page.locator('.routing-modal .modes [role="radio"]');
      await modes.nth(2).click();
      await untilToast(page, routingStatusText('en', 'pending'));
      await advanceUntil(page, () => !!document.querySelector('.routing-modal .pending'), { what: 'the pending line' });
      assert.equal(await page.locator('.routing-modal .pending').textContent(), routingStatusText('en', 'pending'));
      assert.equal(await modes.nth(2).getAttribute('aria-checked'), 'true');

      const read = await appCall(page, 'GetRoutingPreferences');
      assert.equal(read.value.mode, 'direct');
      assert.equal(read.value.pendingReason, 'non_destructive_update_unavailable');
      assert.equal(read.value.applied, undefined);
      // The tunnel was not torn down for it.
      const status = await serviceCall(stack, 'GetStatus');
      assert.equal(status.status, 'connected');
      assert.equal(status.attempt_id, started.attempt_id);
      if (process.env.ORMEL_E2E_SHOTS) await page.screenshot({ path: join(process.env.ORMEL_E2E_SHOTS, 'routing-pending.png') });
      await serviceCall(stack, 'StopTunnel', { reason: 'user' });
    });
  },

  async 'e-mail code: sent with its countdown, a wrong code is "invalid code", the right one binds'({ browser }) {
    const email = 'user@example.com';
    const more = [
      reply('POST', 'auth/request-code', { message: 'sent', resend_after: 60 }),
      reply('POST', 'auth/verify-code', { error: 'invalid code' }, 401),
      reply('POST', 'auth/verify-code', {
        token: 'user-e2e', user: { id: 'u-e2e', email, is_guest: false, email_verified: true }, device: { id: 'dev-e2e' },
      }),
    ];
    await onReadyPage(browser, { backend: backendScript({ more }) }, async ({ stack, page }) => {
      await openTab(page, 'account');
      await page.locator('.bind-card button').click();
      const form = page.locator('.login-form');
      const button = form.locator('button[type="submit"]');
      await form.locator('input[type="email"]').fill(email);
      assert.equal(await button.textContent(), en('login.sendCode'));
      await button.click();
      await advanceUntil(page, () => !!document.querySelector('.login-form .code-help'), { what: 'the sent code' });
      // The answer's 60 s, not the 30 s without one; the countdown runs on the page's clock.
      const secondsLeft = () => page.evaluate(() => {
        const m = /^Resend in (\d+) s$/.exec(document.querySelector('.login-form button[type="submit"]').textContent);
        return m ? Number(m[1]) : -1;
      });
      const first = await secondsLeft();
      assert.ok(first > 30 && first <= 60, `${first} s left`);
      assert.equal(await button.isDisabled(), true);
      await page.clock.runFor(10000);
      await advanceUntil(page, (n) => {
        const m = /^Resend in (\d+) s$/.exec(document.querySelector('.login-form button[type="submit"]').textContent);
        return !!m && Number(m[1]) <= n - 10;
      }, { arg: first, what: 'the countdown ten seconds on' });

      await form.locator('input[inputmode="numeric"]').fill('000000');
      assert.equal(await button.textContent(), en('login.verifyBind'));
      await button.click();
      await advanceUntil(page, () => !!document.querySelector('.login-form .error'), { what: 'the verify answer' });
      assert.equal(await form.locator('.error').textContent(), en('login.invalidCode'));
      // The session is still the guest's.
      assert.equal((await appCall(page, 'GetSessionState')).value.session.hasEmail, false);

      await form.locator('input[inputmode="numeric"]').fill('123456');
      await button.click();
      await advanceUntil(page, () => !document.querySelector('.login-form'), { what: 'the form closed' });
      await untilToast(page, en('toast.emailBound'));
      const log = await callLog(stack);
      assert.equal(count(log, 'RequestLoginCode', true), 1);
      assert.equal(count(log, 'ResendLoginCode'), 0);
      assert.equal(count(log, 'VerifyLoginCode', false), 1);
      assert.equal(count(log, 'VerifyLoginCode', true), 1);
      const session = (await appCall(page, 'GetSessionState')).value.session;
      assert.equal(session.hasEmail, true);
    });
  },

  async 'choosing a server stores the manual mode; the list stays usable'({ browser }) {
    await onReadyPage(browser, { backend: backendScript() }, async ({ stack, page }) => {
      await openServers(page);
      const before = count(await callLog(stack), 'SetConnectionMode', true);
      await page.locator('.server-row[data-id="nl-1"] .choose').click();
      await advanceUntil(page, () => !document.querySelector('section.servers'), { what: 'the home screen' });
      assert.equal(count(await callLog(stack), 'SetConnectionMode', true), before + 1);
      assert.deepEqual((await appCall(page, 'GetConnectionMode')).value, { mode: 'manual', nodeId: 'nl-1', autoSelectAvailable: false });
      // A mode the program does not know is refused and changes nothing.
      const bad = await appCall(page, 'SetConnectionMode', ['fastest', 'nl-1']);
      assert.equal(bad.ok, false);
      assert.equal((await appCall(page, 'GetConnectionMode')).value.nodeId, 'nl-1');
      // The list marks the choice and still answers the user.
      await openServers(page);
      assert.deepEqual(await page.locator('.server-row:has(.check)').evaluateAll((els) => els.map((e) => e.dataset.id)), ['nl-1']);
      await page.locator('.server-row[data-id="nl-1"] .star').click();
      assert.equal(await page.locator('.server-row[data-id="nl-1"] .star').getAttribute('aria-pressed'), 'true');
      await search(page, 'tokyo', ['jp-1']);
      await openTab(page, 'home');
      assert.equal(await page.locator('section.servers').count(), 0);
      assert.equal(await page.locator('.toast').count(), 0, `a toast: ${await texts(page, '.toast')}`);
    });
  },
};
