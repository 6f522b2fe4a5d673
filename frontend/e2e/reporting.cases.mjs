// End-to-end cases of reporting and diagnostics over the HTTPS fake backend: the consent notice
// of a first start in a consent region, analytics switched on and off, feedback with the
// diagnostics attached, the backend's diagnostics request, and diagnostics the backend turned off.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  onPage, advanceUntil, appCall, backendControl, control, openTab, repoRoot, untilCalled,
} from './harness.mjs';
import { backendScript, reply } from './backend.mjs';

const SHOTS = process.env.ORMEL_SCREENSHOT_DIR || join(repoRoot, 'build', 'screenshots');
const BATCH = '/api/r/a/batch/';
const relay = { method: 'POST', path: BATCH, status: 200, body: {} };

const relayed = async (stack) => {
  const { requests } = await backendControl(stack, 'GET', '/control/requests');
  return requests.filter((r) => r.method === 'POST' && r.path === BATCH)
    .flatMap((r) => JSON.parse(r.body).batch ?? []);
};
const uploads = async (stack) => {
  const { requests } = await backendControl(stack, 'GET', '/control/requests');
  return requests.filter((r) => r.method === 'POST' && r.path === '/api/v1/client/diagnostics');
};
const shot = async (page, name) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, name), animations: 'disabled' });
};

const ANALYTICS = { feature_flags: { usage_analytics_enabled: true, crash_reports_enabled: false } };
const DIAGNOSTICS = { feature_flags: { diagnostics_upload_enabled: true } };

export default {
  async 'reporting: a first start in a consent region asks first and sends nothing; acknowledging with analytics on delivers the install and a cold open'({ browser }) {
    const backend = [...backendScript({ config: ANALYTICS }), relay];
    await onPage(browser, { backend, tls: true, reporting: 'fresh', lang: 'de_DE.UTF-8' }, async ({ stack, page }) => {
      await advanceUntil(page, () => !!document.querySelector('.consent-dialog'), { what: 'the consent notice' });
      const prefs = (await appCall(page, 'GetReportingPreferences')).value;
      assert.equal(prefs.needs_consent, true);
      assert.equal(prefs.usage_analytics, false);
      await shot(page, 'reporting-consent.png');
      await control(stack, 'POST', '/control/analytics-flush', {});
      assert.deepEqual(await relayed(stack), []);

      await page.locator('.consent-dialog [data-setting="usage_analytics"] input').click();
      await untilCalled(stack, 'SetReportingPreferences', 1, true);
      await page.locator('.consent-dialog .actions button.primary').click();
      await untilCalled(stack, 'AcknowledgeReportingConsent', 1, true);
      await advanceUntil(page, () => !document.querySelector('.consent-dialog'), { what: 'the notice closed' });
      await control(stack, 'POST', '/control/analytics-flush', {});
      const events = await relayed(stack);
      const names = events.map((e) => e.event);
      assert.ok(names.includes('app_install'), names.join(','));
      const opens = events.filter((e) => e.event === 'app_open');
      assert.equal(opens.length, 1, names.join(','));
      assert.equal(opens[0].properties.cold, true);
    });
  },

  async 'reporting: a first start outside the consent regions is opted in; switching analytics off on the account screen empties the queue'({ browser }) {
    const backend = [...backendScript({ config: ANALYTICS }), { ...relay, status: 503 }];
    await onPage(browser, { backend, tls: true, reporting: 'fresh', lang: 'en_US.UTF-8' }, async ({ stack, page }) => {
      const prefs = (await appCall(page, 'GetReportingPreferences')).value;
      assert.equal(prefs.needs_consent, false);
      assert.equal(prefs.usage_analytics, true);
      // The relay is down: the events wait in the queue.
      await control(stack, 'POST', '/control/analytics-flush', {}).catch(() => {});
      const queued = () => JSON.parse(readFileSync(join(stack.data, 'reporting', 'reporting.json'), 'utf8')).queue ?? [];
      assert.ok(queued().length > 0);
      if (await page.locator('.consent-dialog').count()) await page.locator('.consent-dialog .actions button.primary').click();
      await openTab(page, 'account');
      const toggle = page.locator('.account [data-group="reporting"] [data-setting="usage_analytics"] input');
      assert.equal(await toggle.isChecked(), true);
      await toggle.click();
      await untilCalled(stack, 'SetReportingPreferences', 1, true);
      await advanceUntil(page, () => !document.querySelector('.account [data-group="reporting"] [data-setting="usage_analytics"] input').checked,
        { what: 'analytics off' });
      assert.deepEqual(queued(), []);
      await shot(page, 'reporting-off.png');
    });
  },

  async 'diagnostics: feedback with the logs reaches the backend, then one upload of trigger feedback with its id; the dialog shows the code'({ browser }) {
    const backend = backendScript({
      config: DIAGNOSTICS,
      more: [
        reply('POST', 'user/feedback', { message: 'thanks', feedback_id: 'fb-e2e' }, 201),
        reply('POST', 'client/diagnostics', { code: 'DX-E2E-7', expires_at: '2099-01-01T00:00:00Z' }),
      ],
    });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      await openTab(page, 'account');
      await page.locator('.account [data-setting="feedback"]').click();
      const form = page.locator('.feedback-dialog form');
      await form.locator('input[name="subject"]').fill('Slow at night');
      await form.locator('textarea[name="message"]').fill('The tunnel is slow after 22:00.');
      await advanceUntil(page, () => !!document.querySelector('.feedback-dialog input[name="attach"]'), { what: 'the attach box' });
      assert.equal(await form.locator('input[name="attach"]').isChecked(), true);
      await form.locator('button[type="submit"]').click();
      await untilCalled(stack, 'SubmitFeedback', 1, true);
      await advanceUntil(page, () => !!document.querySelector('.feedback-dialog .result-code input'), { what: 'the code' });
      assert.equal(await page.locator('.feedback-dialog .result-code input').inputValue(), 'DX-E2E-7');
      const { requests } = await backendControl(stack, 'GET', '/control/requests');
      const fb = requests.filter((r) => r.path === '/api/v1/user/feedback');
      assert.equal(fb.length, 1);
      assert.equal(JSON.parse(fb[0].body).subject, 'Slow at night');
      const up = await uploads(stack);
      assert.equal(up.length, 1);
      assert.match(up[0].body, /name="trigger"\r\n\r\nfeedback\r\n/);
      assert.match(up[0].body, /name="feedback_id"\r\n\r\nfb-e2e\r\n/);
      await shot(page, 'diagnostics-feedback.png');
    });
  },

  async 'diagnostics: the backend request is accepted and its requested upload closes it; a 501 shows the disabled state'({ browser }) {
    const request = { id: 'dr-e2e', status: 'pending', expires_at: '2099-01-01T00:00:00Z' };
    const backend = backendScript({
      config: { ...DIAGNOSTICS, diagnostics_request: request },
      more: [
        reply('POST', 'client/diagnostics/requests/dr-e2e/accept', { ...request, status: 'accepted' }),
        reply('POST', 'client/diagnostics', { code: 'DX-REQ-1', expires_at: '2099-01-01T00:00:00Z' }),
      ],
    });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      const st = (await appCall(page, 'GetDiagnosticsStatus')).value;
      assert.equal(st.request.id, 'dr-e2e');
      await advanceUntil(page, () => !!document.querySelector('.diagnostics-dialog .agree'), { what: 'the request dialog' });
      await shot(page, 'diagnostics-request.png');
      await page.locator('.diagnostics-dialog .agree').click();
      await untilCalled(stack, 'RespondDiagnosticsRequest', 1, true);
      await untilCalled(stack, 'UploadDiagnostics', 1, true);
      const up = await uploads(stack);
      assert.equal(up.length, 1);
      assert.match(up[0].body, /name="trigger"\r\n\r\nrequested\r\n/);
      assert.match(up[0].body, /name="request_id"\r\n\r\ndr-e2e\r\n/);
      const after = (await appCall(page, 'GetDiagnosticsStatus')).value;
      assert.equal(after.request, undefined);
      await page.locator('.diagnostics-dialog .close').click();

      // The backend turns uploads off: the next upload's 501 hides the entry.
      await backendControl(stack, 'POST', '/control/script', [
        reply('POST', 'client/diagnostics', { error: 'disabled' }, 501),
      ]);
      await openTab(page, 'account');
      await advanceUntil(page, () => !!document.querySelector('.account [data-setting="diagnostics"]'), { what: 'the entry' });
      await page.locator('.account [data-setting="diagnostics"]').click();
      await page.locator('.diagnostics-dialog .agree').click();
      await untilCalled(stack, 'UploadDiagnostics', 2);
      await advanceUntil(page, () => !document.querySelector('.account [data-setting="diagnostics"]'), { what: 'the entry gone' });
      assert.equal((await appCall(page, 'GetDiagnosticsStatus')).value.enabled, false);
      await page.locator('.diagnostics-dialog .close').click();
      await advanceUntil(page, () => !document.querySelector('.diagnostics-dialog'), { what: 'the dialog closed' });
      await page.locator('.account [data-setting="feedback"]').scrollIntoViewIfNeeded();
      await shot(page, 'diagnostics-disabled.png');
    });
  },
};
