// End-to-end cases of the kill switch and the missing service: the network recovery of the
// no-service bar through the test shell's fake elevation, and a kill switch switched on during a
// connection as the service receives it.
import assert from 'node:assert/strict';
import { onPage, advanceUntil, callLog, control, count, texts, openTab, programs, startMockTunnel, serviceCall, appCall, untilCalled } from './harness.mjs';
import { backendScript } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');

export default {
  async 'no service: the bar\'s recovery action gives the network back through the elevated recovery'({ browser }) {
    await onPage(browser, { backend: backendScript(), service: false }, async ({ stack, page }) => {
      await advanceUntil(page, (label) => [...document.querySelectorAll('.kill-switch-bar button')].some((b) => b.textContent === label),
        { arg: en('connection.recoverNetwork'), what: 'the recovery action' });
      assert.deepEqual((await control(stack, 'POST', '/control/elevations', {})).starts, []);
      await page.locator('.kill-switch-bar button', { hasText: en('connection.recoverNetwork') }).click();
      const deadline = Date.now() + 30000;
      while (count(await callLog(stack), 'RecoverNetworkAccess') === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      const log = await callLog(stack);
      assert.equal(count(log, 'RecoverNetworkAccess', true), 1, JSON.stringify(log.filter((c) => c.name === 'RecoverNetworkAccess')));
      // The disconnect could not reach the service, so the service program was started elevated.
      assert.deepEqual((await control(stack, 'POST', '/control/elevations', {})).starts, [[programs().ormeld, '--recover-network-access']]);
      assert.equal(await page.locator('.toast').count(), 0, `a toast: ${await texts(page, '.toast')}`);
    });
  },

  async 'the kill switch switched on while connected reaches the service as UpdateTunnelPolicy and ApplyKillSwitch'({ browser }) {
    await onPage(browser, { backend: backendScript(), recordPipe: true }, async ({ stack, page }) => {
      await startMockTunnel(stack);
      await advanceUntil(page, () => !!document.querySelector('.status-bar .dot.on'), { what: 'the connected state' });
      await openTab(page, 'account');
      const toggle = page.locator('[data-setting="killSwitch"] input');
      assert.equal(await toggle.isChecked(), false);
      page.once('dialog', (d) => d.accept());
      await toggle.click();
      await advanceUntil(page, () => document.querySelector('[data-setting="killSwitch"] input')?.checked === true,
        { what: 'the switch on' });
      // The switch shows at once; the save goes on: the service's answer to the policy update ends it.
      const answered = () => stack.pipeRequests.some((r) => r.method === 'UpdateTunnelPolicy' && r.answer());
      for (const end = Date.now() + 30000; !answered() && Date.now() < end;) await new Promise((r) => setTimeout(r, 50));
      await untilCalled(stack, 'SaveDesktopSettings', 1, true);
      const policy = stack.pipeRequests.filter((r) => r.method === 'UpdateTunnelPolicy');
      assert.equal(policy.length, 1, JSON.stringify(stack.pipeRequests.map((r) => r.method)));
      assert.equal(policy[0].params.killSwitch, true);
      assert.equal(policy[0].answer()?.ok, true, JSON.stringify(policy[0].answer()));

      // The next read of the settings hands the connected policy over once.
      assert.equal((await appCall(page, 'GetDesktopSettings')).ok, true);
      assert.equal((await appCall(page, 'GetDesktopSettings')).ok, true);
      const applied = stack.pipeRequests.filter((r) => r.method === 'ApplyKillSwitch' && r.params?.enabled === true);
      assert.equal(applied.length, 1, JSON.stringify(stack.pipeRequests.filter((r) => r.method === 'ApplyKillSwitch')));
      assert.equal(applied[0].params.mode, 'connected');
      assert.equal(applied[0].params.allowLAN, false);
      assert.ok(applied[0].params.bypassHosts.includes('127.0.0.1'), JSON.stringify(applied[0].params));
      assert.deepEqual(applied[0].answer()?.result, { enabled: true, mode: 'connected' }, JSON.stringify(applied[0].answer()));
      await serviceCall(stack, 'StopTunnel', { reason: 'user' });
    });
  },
};
