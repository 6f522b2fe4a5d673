// End-to-end cases of automatic selection over the backend's plan, through the page: the
// test shell's App with its connection core and recovery, `ormeld --pipe` and the fake backend
// with a plan over the listed servers. The test shell answers the tunnel probe as POST
// /control/probe says.
import assert from 'node:assert/strict';
import { onPage, advanceUntil, appCall, backendControl, callLog, control, count, openServers, serviceCall, texts } from './harness.mjs';
import { backendScript, reply, server, SERVERS } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');

// The plan over the given candidates (no pre-probe).
function autoPlan(candidates) {
  return {
    schema_version: 1, pool: 'independent', total_budget_ms: 60000, soft_notice_ms: 8000, per_attempt_timeout_ms: 20000,
    min_remaining_to_start_ms: 1000, parallel_probe: { count: 2, timeout_ms: 1500 },
    candidates,
  };
}

const serverConfig = (s) => reply('GET', `client/config/${s.id}`, {
  id: s.id, name: s.name, country_code: s.country_code, host: '127.0.0.1', port: 443, protocol: 'vless', status: 'online',
  config: {
    uuid: '6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90', security: 'reality', sni: 'www.cdn-front.example',
    public_key: 'SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8', short_id: 'a1b2c3d4',
  },
});

// The listed servers with a plan of the two fast lines, the flag on, each server's settings
// and enough connect reports.
function autoBackend() {
  const plan = autoPlan([
    { node_id: 'de-1', server_id: 'de-1', country_code: 'DE', display_name: 'Auto Frankfurt' },
    { node_id: 'jp-1', server_id: 'jp-1', country_code: 'JP', display_name: 'Auto Tokyo' },
  ]);
  const configs = SERVERS.map(serverConfig);
  const connects = Array.from({ length: 6 }, (_, i) => reply('POST', 'client/connect', { connection_id: `conn-${i + 1}`, status: 'connected' }));
  const script = backendScript({
    config: { feature_flags: { auto_select_enabled: true } },
    more: [...configs, ...connects, reply('POST', 'client/disconnect', { message: 'ok' }), reply('POST', 'client/activity', {})],
});
  return script.map((r) => (r.path === '/api/v1/client/servers' ? { ...r, body: { servers: SERVERS.map(server), auto_select: plan } } : r));
}

const setProbe = async (stack, result) => assert.equal((await control(stack, 'POST', '/control/probe', { result })).ok, true);
const untilHeading = (page, key) => advanceUntil(page, (want) => document.querySelector('.status-heading')?.textContent === want,
  { arg: en(key), what: `the heading "${en(key)}"`, limitMs: 60000 });

const downOnFailure = (body) => async (ctx) => {
  try {
    await body(ctx);
  } finally {
    await serviceCall(ctx.stack, 'StopTunnel', { reason: 'user' }).catch(() => {});
  }
};

export default {
  async 'the list\'s automatic selection connects through the plan'({ browser }) {
    await onPage(browser, { backend: autoBackend() }, downOnFailure(async ({ stack, page }) => {
      await openServers(page);
      await advanceUntil(page, () => !!document.querySelector('.auto-row'), { what: 'the automatic row' });
      await page.locator('.auto-row').click();
      await advanceUntil(page, () => !document.querySelector('section.servers'), { what: 'the home screen' });
      assert.deepEqual((await appCall(page, 'GetConnectionMode')).value, { mode: 'auto', autoSelectAvailable: true });

      await setProbe(stack, 'pass');
      await page.locator('button.power').click();
      await untilHeading(page, 'connection.protected');
      const log = await callLog(stack);
      assert.equal(count(log, 'ConnectAuto', true), 1);
      assert.equal(count(log, 'ConnectNode'), 0);
      const current = (await appCall(page, 'GetCurrentConnection')).value;
      assert.deepEqual([current.nodeId, current.autoSelect, current.autoPool, current.name], ['de-1', true, 'independent', 'Auto Frankfurt']);
      assert.equal((await serviceCall(stack, 'GetStatus')).status, 'connected');
    }));
  },

  async 'two failed manual connects raise the prompt, and its accept connects in mode "auto"'({ browser }) {
    await onPage(browser, { backend: autoBackend() }, downOnFailure(async ({ stack, page }) => {
      await openServers(page);
      await page.locator('.server-row[data-id="nl-1"] .choose').click();
      await advanceUntil(page, () => !document.querySelector('section.servers'), { what: 'the home screen' });
      await setProbe(stack, 'fail');

      // The first failure leaves the ladder searching on, without the failure dialog; ending the
      // search is the user's disconnect, which keeps the count of failures.
      await page.locator('button.power').click();
      await advanceUntil(page, () => !!document.querySelector('.ladder-s3'), { what: 'the ladder searching on', limitMs: 60000 });
      assert.equal(await page.locator('.dialog').count(), 0);
      assert.equal((await appCall(page, 'GetConnectProgress')).value.promptAutoSelect, false);
      await page.locator('.ladder-s3 button', { hasText: en('home.disconnect') }).click();
      await advanceUntil(page, () => !document.querySelector('.ladder-s3'), { what: 'the search to end' });
      await untilHeading(page, 'connection.unprotected');

      // The second raises the prompt beside the new search.
      await page.locator('button.power').click();
      await advanceUntil(page, () => !!document.querySelector('.dialog[aria-labelledby="auto-prompt-title"]'),
        { what: 'the auto-select prompt', limitMs: 60000 });
      assert.equal((await texts(page, '#auto-prompt-title'))[0], en('auto.promptTitle'));
      await page.screenshot({ path: process.env.ORMEL_E2E_SHOTS ? `${process.env.ORMEL_E2E_SHOTS}/auto-prompt.png` : `${stack.root}/auto-prompt.png` });
      assert.equal(count(await callLog(stack), 'ConnectNode', false), 2);

      // The ladder's S2 ran the plan's pool after each failure, and lines that failed stay out of
      // automatic selection for ten minutes: by now the backend's plan names a line this device
      // has not seen fail, which the accept's fresh server list brings.
      const fresh = { id: 'fr-1', name: 'Paris 1', country_code: 'FR', section: ['independent_nodes', 'Fast lines'], latency: 38 };
      const plan = autoPlan([{ node_id: 'fr-1', server_id: 'fr-1', country_code: 'FR', display_name: 'Auto Paris' }]);
      await backendControl(stack, 'POST', '/control/script', [
        reply('GET', 'client/servers', { servers: [...SERVERS, fresh].map(server), auto_select: plan }),
        serverConfig(fresh),
      ]);
      await setProbe(stack, 'pass');
      await page.locator('.dialog[aria-labelledby="auto-prompt-title"] button.primary').click();
      await untilHeading(page, 'connection.protected');
      const log = await callLog(stack);
      assert.equal(count(log, 'RespondAutoSelectPrompt', true), 1);
      assert.deepEqual((await appCall(page, 'GetConnectionMode')).value, { mode: 'auto', autoSelectAvailable: true });
      const current = (await appCall(page, 'GetCurrentConnection')).value;
      assert.equal(current.autoPool, 'independent');
      assert.equal((await appCall(page, 'GetConnectProgress')).value.promptAutoSelect, false);
    }));
  },
};
