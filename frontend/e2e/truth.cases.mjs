// The window's words against the state, over the real programs: while a connect probes its
// tunnel, while the recovery ladder searches, and when the device network drops. A watch in the
// page checks every change of the document, so a contradiction that lasts one render between
// two polls fails the case as well as one that stays.
import assert from 'node:assert/strict';
import { onPage, advanceUntil, appCall, control, openServers, serviceCall, texts } from './harness.mjs';
import { backendScript } from './backend.mjs';
import { connectReplies } from './connect.cases.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');
const SETTINGS = { keepConnectedEnabled: false, keepConnectedExplicit: true };

const setProbe = async (stack, result) => assert.equal((await control(stack, 'POST', '/control/probe', { result })).ok, true);
const serviceStatus = async (stack) => (await serviceCall(stack, 'GetStatus')).status;
const untilHeading = (page, key, limitMs) => advanceUntil(page, (want) => document.querySelector('.status-heading')?.textContent === want,
  { arg: en(key), what: `the heading "${en(key)}"`, limitMs });

// Installs the watch: on every change of the document, the status bar says "Connected" only
// beside "Protected"; "Protected", the running timer and the green dot never stand beside the
// paused notice; during a ladder's search the power button, when it can be pressed, reads
// "Disconnect", which is what it does.
async function watchWords(page) {
  const words = {
    connected: en('status.connected'),
    protected: en('connection.protected'),
    connect: en('home.connect'),
    ladder: [en('recoveryLadder.switching'), en('recoveryLadder.searching'), en('connection.recovering')],
  };
  await page.evaluate((w) => {
    window.__contradictions = [];
    const check = () => {
      const text = (sel) => document.querySelector(sel)?.textContent ?? '';
      const heading = text('.status-heading');
      const bar = text('.status-bar .status-text');
      const power = text('button.power span');
      const seen = (what) => {
        const line = `${what} (heading "${heading}", bar "${bar}", button "${power}")`;
        if (window.__contradictions.at(-1) !== line) window.__contradictions.push(line);
      };
      if (!document.querySelector('.home')) return;
      if (bar === w.connected && heading !== w.protected) seen('the status bar says connected');
      if (document.querySelector('.status-bar .dot.on') && heading !== w.protected) seen('the green dot');
      if (document.querySelector('.network-notice[data-code="V2"]')) {
        if (heading === w.protected) seen('"Protected" beside the paused notice');
        if (document.querySelector('.elapsed')) seen('the timer beside the paused notice');
        if (document.querySelector('.power-ring[data-state="connected"]')) seen('the green ring beside the paused notice');
      }
      const enabled = !document.querySelector('button.power')?.disabled;
      if ((w.ladder.includes(heading) || document.querySelector('.ladder-s3')) && enabled && power === w.connect) seen('"Connect" on a button that disconnects');
    };
    new MutationObserver(check).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    check();
  }, words);
}
const contradictions = (page) => page.evaluate(() => window.__contradictions);

const stopTunnel = (body) => async (ctx) => {
  try {
    await body(ctx);
  } finally {
    await serviceCall(ctx.stack, 'StopTunnel', { reason: 'user' }).catch(() => {});
  }
};

export default {
  async 'the status bar says "Connected" only once the probe passed'({ browser }) {
    await onPage(browser, { backend: backendScript({ more: connectReplies(1) }), settings: SETTINGS }, stopTunnel(async ({ stack, page }) => {
      await watchWords(page);
      await setProbe(stack, 'hold');
      await page.locator('button.power').click();
      await advanceUntil(page, (want) => document.querySelector('.status-detail')?.textContent === want,
        { arg: en('progress.probing'), what: 'the probing phase' });
      assert.equal(await serviceStatus(stack), 'connected', 'the tunnel is up while its probe runs');
      assert.deepEqual(await texts(page, '.status-bar .status-text'), [en('connection.connecting')]);
      assert.equal(await page.locator('.status-bar .dot.on').count(), 0);
      assert.deepEqual(await texts(page, 'button.power span'), [en('home.disconnect')]);

      await setProbe(stack, 'pass');
      await untilHeading(page, 'connection.protected');
      await advanceUntil(page, () => !!document.querySelector('.status-bar .dot.on'), { what: 'the green dot' });
      assert.deepEqual(await texts(page, '.status-bar .status-text'), [en('status.connected')]);
      assert.deepEqual(await contradictions(page), []);
    }));
  },

  async 'while the ladder searches the button reads "Disconnect", and pressing it ends the search'({ browser }) {
    await onPage(browser, { backend: backendScript({ more: connectReplies(2) }), settings: SETTINGS }, stopTunnel(async ({ stack, page }) => {
      // A manual pick: the ladder follows a manual connect whose probe fails.
      await openServers(page);
      await page.locator('.server-row[data-id="nl-1"] .choose').click();
      await advanceUntil(page, () => !!document.querySelector('.home'), { what: 'the home screen' });
      await watchWords(page);
      await setProbe(stack, 'fail');
      await page.locator('button.power').click();
      await advanceUntil(page, () => !!document.querySelector('.ladder-s3'), { what: 'the ladder searching on', limitMs: 60000 });
      assert.equal((await appCall(page, 'GetRecoveryStatus')).value.recovering, true);
      assert.equal(await serviceStatus(stack), 'disconnected');
      assert.deepEqual(await texts(page, 'button.power span'), [en('home.disconnect')]);
      assert.deepEqual(await texts(page, '.status-heading'), [en('recoveryLadder.searching')]);
      assert.notEqual((await texts(page, '.status-bar .status-text'))[0], en('status.connected'));

      // The label is the action: the search ends and nothing connects.
      await page.locator('button.power').click();
      await advanceUntil(page, () => !document.querySelector('.ladder-s3'), { what: 'the search to end' });
      await untilHeading(page, 'connection.unprotected');
      assert.equal((await appCall(page, 'GetRecoveryStatus')).value.recovering, false);
      assert.deepEqual(await texts(page, 'button.power span'), [en('home.connect')]);
      assert.equal(await serviceStatus(stack), 'disconnected');
      assert.deepEqual(await contradictions(page), []);
    }));
  },

  async 'when the network drops, heading, ring, timer, notice and bars turn together'({ browser }) {
    await onPage(browser, { backend: backendScript({ more: connectReplies(2) }), settings: SETTINGS }, stopTunnel(async ({ stack, page }) => {
      await setProbe(stack, 'pass');
      await page.locator('button.power').click();
      await untilHeading(page, 'connection.protected');
      await advanceUntil(page, () => !!document.querySelector('.elapsed') && !!document.querySelector('.status-bar .dot.on'),
        { what: 'the timer and the green dot' });
      await watchWords(page);

      assert.equal((await control(stack, 'POST', '/control/network', { adapter: 'none', internet: true })).ok, true);
      await advanceUntil(page, () => !!document.querySelector('.network-notice[data-code="V2"]'), { what: 'the paused notice' });
      const now = await page.evaluate(() => ({
        heading: document.querySelector('.status-heading')?.textContent,
        ring: document.querySelector('.power-ring')?.dataset.state,
        timer: !!document.querySelector('.elapsed'),
        bar: document.querySelector('.status-bar .status-text')?.textContent,
        power: document.querySelector('button.power span')?.textContent,
      }));
      assert.deepEqual(now, {
        heading: en('connection.unprotected'), ring: 'paused', timer: false, bar: en('status.disconnected'), power: en('home.disconnect'),
      });
      assert.deepEqual(await contradictions(page), []);

      // Back on the network, the program connects the same server again, and the words follow.
      assert.equal((await control(stack, 'POST', '/control/network', { adapter: 'wifi', internet: true })).ok, true);
      await advanceUntil(page, () => !document.querySelector('.network-notice'), { what: 'the paused notice to go', limitMs: 60000 });
      await untilHeading(page, 'connection.protected', 60000);
      assert.deepEqual(await contradictions(page), []);
    }));
  },
};
