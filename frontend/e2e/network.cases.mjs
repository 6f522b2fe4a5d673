// End-to-end cases of the device network watch over the real programs: the test shell's fake
// operating-system network (POST /control/network), `ormeld --pipe` and the fake backend.
// Keep-connected is off, so a network loss pauses the connection and its return connects the
// same server again.
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { onPage, advanceUntil, appCall, backendControl, callLog, control, count, repoRoot, serviceCall, texts } from './harness.mjs';
import { backendScript, reply } from './backend.mjs';
import { connectReplies } from './connect.cases.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');
const SHOTS = process.env.ORMEL_SCREENSHOT_DIR || join(repoRoot, 'build', 'screenshots');
const SETTINGS = { keepConnectedEnabled: false, keepConnectedExplicit: true };

const setNetwork = async (stack, adapter, internet = true) =>
  assert.equal((await control(stack, 'POST', '/control/network', { adapter, internet })).ok, true);
// The status once it reads the code: the source reuses a reading for 250 ms.
async function untilStatus(page, code) {
  const end = Date.now() + 10000;
  for (;;) {
    const st = (await appCall(page, 'GetNetworkStatus')).value;
    if (st.code === code) return st;
    if (Date.now() > end) throw new Error(`the network status stayed ${JSON.stringify(st)}, not "${code}"`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
const serviceStatus = async (stack) => (await serviceCall(stack, 'GetStatus')).status;
const untilHeading = (page, key) => advanceUntil(page, (want) => document.querySelector('.status-heading')?.textContent === want,
  { arg: en(key), what: `the heading "${en(key)}"` });

export default {
  async 'Wi-Fi off while connected shows "VPN paused"; back on, the same server is connected again'({ browser }) {
    const backend = backendScript({ more: connectReplies(2) });
    await onPage(browser, { backend, settings: SETTINGS }, async ({ stack, page }) => {
      try {
        await page.locator('button.power').click();
        await untilHeading(page, 'connection.protected');
        const first = (await appCall(page, 'GetCurrentConnection')).value.nodeId;
        const connects = (log) => ['ConnectNode', 'ReconnectNode', 'ConnectAuto'].reduce((n, name) => n + count(log, name), 0);
        const before = connects(await callLog(stack));

        await setNetwork(stack, 'none');
        await advanceUntil(page, () => document.querySelector('.network-notice')?.dataset.code === 'V2',
          { what: 'the paused notice' });
        assert.equal((await texts(page, '.network-notice strong'))[0], en('network.V2.title'));
        assert.equal((await appCall(page, 'GetNetworkStatus')).value.code, 'V2');
        assert.equal(await serviceStatus(stack), 'disconnected');
        await untilHeading(page, 'connection.unprotected');
        assert.equal(await page.locator('.network-notice[data-code="V2"]').count(), 1);
        await page.screenshot({ path: join(SHOTS, 'network-paused.png'), animations: 'disabled' });

        await setNetwork(stack, 'wifi');
        await advanceUntil(page, () => !document.querySelector('.network-notice'), { what: 'the paused notice to go', limitMs: 60000 });
        await untilHeading(page, 'connection.protected');
        assert.equal(await serviceStatus(stack), 'connected');
        assert.equal((await appCall(page, 'GetCurrentConnection')).value.nodeId, first);
        assert.equal((await appCall(page, 'GetNetworkStatus')).value.code, '');
        // The reconnect is the program's own, not the page's.
        assert.equal(connects(await callLog(stack)), before);
        await page.screenshot({ path: join(SHOTS, 'network-reconnected.png'), animations: 'disabled' });
      } finally {
        await serviceCall(stack, 'StopTunnel', { reason: 'user' }).catch(() => {});
      }
    });
  },

  async 'a network without internet offers the sign-in, which opens the connectivity page'({ browser }) {
    await onPage(browser, { backend: backendScript(), settings: SETTINGS }, async ({ stack, page }) => {
      // A network that intercepts web traffic: the backend does not answer through it either.
      await backendControl(stack, 'POST', '/control/script', [reply('GET', 'ping', { error: 'intercepted' }, 503)]);
      await setNetwork(stack, 'wifi', false);
      const st = await untilStatus(page, 'N2');
      assert.deepEqual([st.code, st.authRequired, st.available], ['N2', true, false]);
      await advanceUntil(page, () => document.querySelector('.network-notice')?.dataset.code === 'N2',
        { what: 'the sign-in notice' });
      assert.equal((await texts(page, '.network-notice strong'))[0], en('network.N2.title'));
      assert.equal(await page.locator('.notice-top.network-notice').count(), 1);
      await page.screenshot({ path: join(SHOTS, 'network-sign-in.png'), animations: 'disabled' });
      await page.locator('.network-notice button', { hasText: en('networkNotice.signIn') }).click();
      const end = Date.now() + 10000;
      let opened;
      while ((opened = (await control(stack, 'POST', '/control/opened', {})).urls).length === 0 && Date.now() < end) {
        await new Promise((r) => setTimeout(r, 50));
      }
      assert.deepEqual(opened, ['http://www.msftconnecttest.com/connecttest.txt']);
      // The poll keeps the notice while the network stays without internet.
      await page.clock.runFor(3000);
      assert.equal(await page.locator('.network-notice[data-code="N2"]').count(), 1);

      // Signed in: the backend answers and the internet is there; the validated network ends it.
      await backendControl(stack, 'POST', '/control/script', [reply('GET', 'ping', {})]);
      await setNetwork(stack, 'wifi');
      assert.equal((await untilStatus(page, '')).available, true);
      await advanceUntil(page, () => !document.querySelector('.network-notice'), { what: 'the sign-in notice to go' });

      await setNetwork(stack, 'none');
      assert.equal((await untilStatus(page, 'N1')).available, false);
      const dateTime = await appCall(page, 'OpenDateTimeSettings');
      assert.equal(dateTime.ok, false);
      assert.match(JSON.stringify(dateTime.error), /date and time settings unavailable/);
      await setNetwork(stack, 'wifi');
      assert.equal((await untilStatus(page, '')).available, true);
    });
  },
};
