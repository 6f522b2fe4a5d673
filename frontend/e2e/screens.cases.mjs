// End-to-end cases of the server list, the account screen, its settings and the login form,
// over the real programs. Operations the program does not offer yet answer "not_implemented";
// where a screen needs one, the case proves that answer and that the screen stays usable.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  startStack, openPage, untilBoot, advanceUntil, callLog, count, texts, openTab, openServers, appCall, watchCalls,
  serviceCall, startMockTunnel, untilCalled,
} from './harness.mjs';
import { backendScript, reply, SERVERS, SHARED_SERVER } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');
const FAVORITES_KEY = 'koravi.dev.favoriteServers';

const rowIds = (page) => page.locator('.server-body .server-row').evaluateAll((els) => els.map((e) => e.dataset.id));
const toastText = (page) => page.evaluate(() => document.querySelector('.toast .toast-text')?.textContent ?? '');

async function untilToast(page, text) {
  await advanceUntil(page, (want) => document.querySelector('.toast .toast-text')?.textContent === want,
    { arg: text, what: `the toast "${text}"` });
}

// Types the query as a user does, a key at a time: the search runs once typing has stopped for
// its delay on the page's clock; the case waits until the shown rows are the wanted ones.
async function search(page, query, want) {
  const box = page.locator('input.search');
  await box.fill('');
  await box.pressSequentially(query);
  await advanceUntil(page, ([q, ids]) => {
    const shown = [...document.querySelectorAll('.server-body .server-row')].map((e) => e.dataset.id);
    return document.querySelector('input.search').value === q && JSON.stringify(shown) === JSON.stringify(ids);
  }, { arg: [query, want], what: `the results ${JSON.stringify(want)} for "${query}"` });
}

async function bootReady(browser, options) {
  const stack = await startStack(options);
  try {
    const opened = await openPage(browser, stack);
    await untilBoot(opened.page, 'ready');
    return { stack, ...opened };
  } catch (e) {
    await stack.stop().catch(() => {});
    throw e;
  }
}

async function openSetting(page, name, modal) {
  await openTab(page, 'account');
  await page.locator(`.account [data-setting="${name}"]`).click();
  await advanceUntil(page, (sel) => !!document.querySelector(sel), { arg: modal, what: modal });
}

export default {
  async 'search: a letter swapped or changed, pinyin initials; three letters never fuzzy'({ browser }) {
    const { stack, page, errors } = await bootReady(browser, { backend: backendScript() });
    try {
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
      await search(page, 'amz', []);
      assert.equal((await texts(page, '.server-body .empty-state strong'))[0], en('servers.emptySearchTitle'));
      // An emptied box shows the sections again.
      await page.locator('input.search').fill('');
      await advanceUntil(page, () => document.querySelectorAll('.server-section').length === 2, { what: 'the sections' });
      assert.equal(count(await callLog(stack), 'TrackFeatureUse'), 1);
      assert.deepEqual(errors, []);
    } finally {
      await stack.stop();
    }
  },

  async 'a star survives a reload under the channel\'s key; a free shared line has none'({ browser }) {
    const servers = [...SERVERS, SHARED_SERVER];
    const config = { feature_flags: { free_shared_nodes_enabled: true } };
    const { stack, page, errors } = await bootReady(browser, { backend: backendScript({ servers, config }) });
    try {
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
      // Nothing else was stored under the program's storage scope for the star.
      assert.deepEqual(await page.evaluate(() => Object.keys(localStorage).filter((k) => k.endsWith('favoriteServers'))), [FAVORITES_KEY]);
      assert.deepEqual(errors, []);
    } finally {
      await stack.stop();
    }
  },

  async 'the kill switch while the mock tunnel is connected: declining the confirmation changes nothing'({ browser }) {
    const { stack, page, errors } = await bootReady(browser, { backend: backendScript() });
    try {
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
      await advanceUntil(page, () => true);
      assert.deepEqual(asked, [['confirm', en('settings.rebuildConfirm')]]);
      assert.equal(await toggle.isChecked(), false);
      assert.equal(count(await callLog(stack), 'SaveDesktopSettings'), 0);
      assert.deepEqual(await appCall(page, 'GetDesktopSettings'), before);
      assert.equal((await serviceCall(stack, 'GetStatus')).status, 'connected');

      // Accepting saves the record with the switch on; the program keeps it.
      page.once('dialog', (d) => { asked.push([d.type(), d.message()]); d.accept(); });
      await toggle.click();
      await advanceUntil(page, () => document.querySelector('[data-setting="killSwitch"] input').checked
        && !!document.querySelector('.toast'), { what: 'the saved switch' });
      assert.equal(asked.length, 2);
      const log = await callLog(stack);
      assert.equal(count(log, 'SaveDesktopSettings', true), 1);
      const after = await appCall(page, 'GetDesktopSettings');
      assert.equal(after.value.killSwitchEnabled, true);
      await serviceCall(stack, 'StopTunnel', { reason: 'user' });
      assert.deepEqual(errors, []);
    } finally {
      await stack.stop();
    }
  },

  async 'a language change saves the whole settings record and reloads the list'({ browser }) {
    const settings = { language: 'en', dnsOption: 'cloudflare', preferredProtocol: 'stealth', launchAtLoginEnabled: false };
    const { stack, page, errors } = await bootReady(browser, { backend: backendScript(), settings });
    try {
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
      assert.deepEqual(errors, []);
    } finally {
      await stack.stop();
    }
  },
};
