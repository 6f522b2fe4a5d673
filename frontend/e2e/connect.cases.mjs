// End-to-end cases of connecting and disconnecting from the window over the real programs: the
// test shell's App with its connection core, `ormeld --pipe` (the mock tunnel) and the fake
// backend. The mock tunnel has no proxy to probe through, so the test shell answers the tunnel
// probe as POST /control/probe says (pass, fail, or held in the "probing" phase).
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { onPage, advanceUntil, appCall, callLog, control, count, openServers, serviceCall, startMockTunnel, texts } from './harness.mjs';
import { backendScript, reply, SERVERS } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');

// Each server's connection settings (a VLESS server on the loopback address), the connect
// report (connection ids "conn-<n>" in turn) and the disconnect report.
function connectReplies(connections) {
  const configs = SERVERS.map((s) => reply('GET', `client/config/${s.id}`, {
    id: s.id, name: s.name, country_code: s.country_code, host: '127.0.0.1', port: 443, protocol: 'vless', status: 'online',
    config: {
      uuid: '6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90', security: 'reality', sni: 'www.cdn-front.example',
      public_key: 'SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8', short_id: 'a1b2c3d4',
    },
  }));
  const connects = Array.from({ length: connections }, (_, i) => reply('POST', 'client/connect', { connection_id: `conn-${i + 1}`, status: 'connected' }));
  return [...configs, ...connects, reply('POST', 'client/disconnect', { message: 'ok' })];
}

const setProbe = async (stack, result) => assert.equal((await control(stack, 'POST', '/control/probe', { result })).ok, true);
const serviceStatus = async (stack) => (await serviceCall(stack, 'GetStatus')).status;
const heading = async (page) => (await texts(page, '.status-heading'))[0];
const untilHeading = (page, key) => advanceUntil(page, (want) => document.querySelector('.status-heading')?.textContent === want,
  { arg: en(key), what: `the heading "${en(key)}"` });

async function untilWall(what, pred, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Clicks a tray item once the tray has its menu (the controller builds it after the start).
async function clickTray(stack, label) {
  await untilWall(`the tray item "${label}"`, async () => {
    const tray = await control(stack, 'POST', '/control/tray', {});
    return JSON.stringify(tray.menu ?? []).includes(`"${label}"`);
  });
  assert.equal((await control(stack, 'POST', '/control/tray-click', { label })).clicked, true, label);
}

// A case that fails with the tunnel up would have the tray's quit ask the page at the stack's
// end and be killed, hiding its own failure: the tunnel goes down first.
const downOnFailure = (body) => async (ctx) => {
  try {
    await body(ctx);
  } catch (e) {
    await serviceCall(ctx.stack, 'StopTunnel', { reason: 'user' }).catch(() => {});
    throw e;
  }
};

export default {
  // One boot for the whole path: the pick, a connect through its phases, the window's
  // disconnect, a connect whose probe fails, the tray's disconnect, and its quit that disconnects.
  async 'pick a server, connect through its phases, disconnect; a failed probe; the tray disconnects, and its quit too'({ browser }) {
    const backend = backendScript({ more: connectReplies(3) });
    await onPage(browser, { backend, tray: true }, downOnFailure(async ({ stack, page }) => {
      // The pick is stored as the manual mode and shown on the home screen.
      await openServers(page);
      await page.locator('.server-row[data-id="nl-1"] .choose').click();
      await advanceUntil(page, () => !document.querySelector('section.servers'), { what: 'the home screen' });
      assert.deepEqual((await appCall(page, 'GetConnectionMode')).value, { mode: 'manual', nodeId: 'nl-1', autoSelectAvailable: false });
      assert.equal((await texts(page, '.route-pill'))[0], 'Amsterdam 1');
      assert.equal(await heading(page), en('connection.unprotected'));

      // Connect, with the probe held: the page shows the run's phases up to the probe.
      await setProbe(stack, 'hold');
      await page.locator('button.power').click();
      await advanceUntil(page, (want) => document.querySelector('.status-detail')?.textContent === want,
        { arg: en('progress.probing'), what: 'the probing phase' });
      assert.equal(await heading(page), en('connection.connecting'));
      assert.equal((await appCall(page, 'GetConnectProgress')).value.phase, 'probing');
      assert.equal(await serviceStatus(stack), 'connected', 'the tunnel is up while its probe runs');
      assert.equal(count(await callLog(stack), 'ConnectNode', true), 0);

      await setProbe(stack, 'pass');
      await untilHeading(page, 'connection.protected');
      assert.equal(await page.locator('button.power.on').count(), 1);
      assert.equal((await texts(page, '.status-detail'))[0], 'Koravi Stealth');
      const current = (await appCall(page, 'GetCurrentConnection')).value;
      assert.equal(current.nodeId, 'nl-1');
      assert.equal((await appCall(page, 'GetConnectProgress')).value.phase, 'idle');
      let log = await callLog(stack);
      assert.equal(count(log, 'ConnectNode', true), 1);
      // The live record: the node and the backend's connection id, reported after the probe.
      const live = JSON.parse(readFileSync(join(stack.root, 'data', 'active-connection.json'), 'utf8'));
      assert.deepEqual([live.nodeId, live.connectionId], ['nl-1', 'conn-1']);

      // The window's disconnect.
      await page.locator('button.power').click();
      await untilHeading(page, 'connection.unprotected');
      assert.equal(await serviceStatus(stack), 'disconnected');
      assert.equal(count(await callLog(stack), 'StopTunnel', true), 1);
      assert.equal(existsSync(join(stack.root, 'data', 'active-connection.json')), false);

      // A probe that fails: the run tries the pick (the recovery ladder offers only servers of
      // its section in its country, and it has none), the tunnel goes down, and the ladder
      // searches on at S3: the page shows the search with its next try and "Retry now".
      await setProbe(stack, 'fail');
      await page.locator('button.power').click();
      await advanceUntil(page, () => !!document.querySelector('.ladder-s3'),
        { what: 'the ladder searching on', limitMs: 60000 });
      assert.equal(await page.locator('.dialog').count(), 0);
      assert.ok((await texts(page, '.ladder-s3 button')).includes(en('recoveryLadder.retryNow')));
      const recovery = (await appCall(page, 'GetRecoveryStatus')).value;
      assert.equal(recovery.recovering, true);
      assert.equal(recovery.ladder.level, 'S3');
      assert.equal(await serviceStatus(stack), 'disconnected');
      log = await callLog(stack);
      assert.equal(count(log, 'ConnectNode', false), 1);
      const failed = await appCall(page, 'GetConnectProgress');
      assert.equal(failed.value.phase, 'failed');
      // The search's "Disconnect" ends it.
      await page.locator('.ladder-s3 button', { hasText: en('home.disconnect') }).click();
      await advanceUntil(page, () => !document.querySelector('.ladder-s3'), { what: 'the search to end' });

      // Connected again, and the tray's "Disconnect" ends it; the page follows.
      await setProbe(stack, 'pass');
      await page.locator('button.power').click();
      await untilHeading(page, 'connection.protected');
      await clickTray(stack, 'Disconnect');
      await untilWall('the service to disconnect', async () => (await serviceStatus(stack)) === 'disconnected');
      await untilHeading(page, 'connection.unprotected');
      assert.equal(await page.locator('button.power.on').count(), 0);

      // Connected once more, the tray's quit with "disconnect": the tunnel goes down and the
      // program ends. (As in the tray's own cases, a quit the program meets before the page's
      // answer to the last one is asked again.)
      await page.locator('button.power').click();
      await untilHeading(page, 'connection.protected');
      let exited = null;
      for (let round = 0; round < 2 && !exited; round++) {
        await clickTray(stack, 'Quit Koravi VPN');
        await advanceUntil(page, () => !!document.querySelector('.quit-dialog'), { what: 'the quit dialog' });
        await page.locator('.quit-dialog [data-choice="disconnect"]').click();
        exited = await Promise.race([stack.shell.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
      }
      assert.ok(exited, 'the program did not quit after "disconnect"');
      assert.equal(exited.code, 0);
      assert.equal(await serviceStatus(stack), 'disconnected');
    }));
  },

  // A tunnel started over the pipe before the program, with no connection of the program's own
  // recorded, is an orphan: the boot's check stops it, and the window shows no connection.
  async 'the boot\'s orphan check cleans a tunnel started over the pipe before the boot'({ browser }) {
    await onPage(browser, { backend: backendScript(), before: (stack) => startMockTunnel(stack) }, downOnFailure(async ({ stack, page }) => {
      const log = await callLog(stack);
      assert.ok(count(log, 'CheckOrphanTunnel', true) >= 1, 'no CheckOrphanTunnel answered');
      assert.equal(count(log, 'CheckOrphanTunnel', false), 0, 'CheckOrphanTunnel failed');
      await untilWall('the service to stop the orphaned tunnel', async () => (await serviceStatus(stack)) === 'disconnected');
      await untilHeading(page, 'connection.unprotected');
      assert.equal(await page.locator('.status-bar .dot.on').count(), 0);
    }));
  },
};
