// End-to-end cases of failures that must never leave the window empty: a server cache that
// does not fit and a server list the backend fails to give, and a screen that throws while
// it renders.
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { onPage, advanceUntil, callLog, count, texts, openTab, untilCalled } from './harness.mjs';
import { backendScript, reply, SERVERS, server } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');

// The program's cache record around a list whose one section has a good row, a null row and
// a row whose id is a number.
function badCache() {
  const good = { id: 'de-1', name: 'Frankfurt 1', country: 'DE', category: 'independent_free', shared: false, access: { allowed: true } };
  return {
    schema: 1, channel: 'dev', product: 'ormel', userId: 'g-e2e', savedAt: '2026-01-01T00:00:00Z',
    list: { sections: [{ key: 'independent_nodes', title: 'Fast lines', servers: [good, null, { ...good, id: 7 }] }] },
  };
}

// What the window shows: some text and at least one control, never an empty page.
async function assertNotBlank(page) {
  const shown = await page.evaluate(() => ({
    text: document.querySelector('main')?.innerText.trim() ?? '',
    buttons: document.querySelectorAll('main button').length,
  }));
  assert.ok(shown.text && shown.buttons > 0, `an empty window: ${JSON.stringify(shown)}`);
}

// The servers tab after a list that could not be had: the failure and its retry, not the
// endless "Loading servers…".
async function assertListFailed(page) {
  await advanceUntil(page, () => !!document.querySelector('.server-body .empty-state button'), { what: 'the failed list' });
  assert.notEqual((await texts(page, '.server-body .empty-state strong'))[0], en('servers.emptyLoadingTitle'));
  assert.deepEqual(await texts(page, '.server-body .empty-state button'), [en('common.retry')]);
  await assertNotBlank(page);
}

// Presses the list's retry and waits until the program has answered the nth list request.
async function retryList(stack, page, n) {
  await page.locator('.server-body .empty-state button').click();
  await untilCalled(stack, 'LoadServersFrom', n);
  await page.clock.runFor(500);
}

export default {
  async 'a cache with a null and a wrong-typed row, then failed lists: the failed state with its retry, never an empty window'({ browser }) {
    const list = { servers: SERVERS.map(server) };
    // A 500, a body that is not JSON, a list with a wrong-typed row, then a good list.
    const wrongRow = { servers: [...SERVERS.map(server), { ...server(SERVERS[0]), id: 42, name: ['not', 'a', 'name'] }] };
    const backend = backendScript({
      servers: [],
      more: [
        reply('GET', 'client/servers', 'not json at all <html>'),
        reply('GET', 'client/servers', wrongRow),
        reply('GET', 'client/servers', list),
      ],
    });
    const at = backend.findIndex((r) => r.path === '/api/v1/client/servers');
    backend[at] = reply('GET', 'client/servers', { error: 'boom' }, 500);
    const before = (stack) => writeFileSync(join(stack.root, 'data', 'servers-cache.json'), JSON.stringify(badCache()));
    await onPage(browser, { backend, before }, async ({ stack, page }) => {
      // The cache did not fit, so the program had no list to fall back on: a window with the
      // servers' failure and its retry.
      assert.equal(count(await callLog(stack), 'LoadServersFrom', false), 1);
      await openTab(page, 'servers');
      await assertListFailed(page);
      // A body that is not JSON ends the same way.
      await retryList(stack, page, 2);
      await assertListFailed(page);
      // A list with a wrong-typed row: failed, or the rows that fit; never an empty window.
      await retryList(stack, page, 3);
      await assertNotBlank(page);
      if (!(await page.locator('.server-body .server-row').count())) await retryList(stack, page, 4);
      await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row').length >= 3, { what: 'the servers' });
    });
  },

  async 'a failed refresh of an empty list shows the failure with a retry, not a load that never ends'({ browser }) {
    // The list comes back empty at boot; the refresh then fails.
    const backend = backendScript({ servers: [], more: [reply('GET', 'client/servers', { error: 'boom' }, 500)] });
    await onPage(browser, { backend }, async ({ page }) => {
      await openTab(page, 'servers');
      await advanceUntil(page, () => !!document.querySelector('.server-body .empty-state'), { what: 'the empty list' });
      await page.locator('.toolbar .refresh').click();
      await advanceUntil(page, (title) => document.querySelector('.server-body .empty-state strong')?.textContent !== title
        && !!document.querySelector('.server-body .empty-state button'), { arg: en('servers.emptyLoadingTitle'), what: 'the failed state' });
      const shown = await texts(page, '.server-body .empty-state strong');
      assert.notEqual(shown[0], en('servers.emptyLoadingTitle'));
      assert.deepEqual(await texts(page, '.server-body .empty-state button'), [en('common.retry')]);
    });
  },

  async 'a screen that throws while rendering shows the failure screen; its retry renders the screen again'({ browser }) {
    await onPage(browser, { backend: backendScript() }, async ({ page }) => {
      await openTab(page, 'servers');
      await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row').length === 3, { what: 'the servers' });
      // A row whose name is an object cannot be rendered.
      const good = await page.evaluate(() => {
        const root = document.getElementById('root');
        let fiber = root[Object.keys(root).find((k) => k.startsWith('__reactContainer$'))];
        while (fiber && typeof fiber.memoizedProps?.value?.subscribe !== 'function') fiber = fiber.child;
        const store = fiber.memoizedProps.value;
        window.__e2eStore = store;
        const list = store.state.serverList;
        const broken = structuredClone(list);
        broken.sections[0].servers[0].shortName = { not: 'text' };
        store.set({ serverList: broken });
        return list;
      });
      await advanceUntil(page, () => !!document.querySelector('.screen-failed'), { what: 'the failure screen' });
      assert.deepEqual(await texts(page, '.screen-failed strong'), [en('error.generic')]);
      // The tabs and the status bar stay; the window is not empty.
      assert.equal(await page.locator('nav.tabs button').count(), 3);
      await assertNotBlank(page);
      await page.evaluate((list) => window.__e2eStore.set({ serverList: list }), good);
      await page.locator('.screen-failed button').click();
      await advanceUntil(page, () => document.querySelectorAll('.server-body .server-row').length === 3, { what: 'the servers again' });
    });
  },
};
