// End-to-end cases of the account pages over the HTTPS fake backend: the devices of an e-mail
// account with a rename and the current one kept, the in-app messages read one by one and all
// at once, a redeemed promo code, the referral programme's bind and claim, and the dedicated
// panel from its regions to a deleted node.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  onPage, advanceUntil, appCall, backendRequests, openServers, openTab, repoRoot, texts, untilCalled,
} from './harness.mjs';
import { backendScript, reply } from './backend.mjs';
import { signIn } from './commerce.cases.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');
const SHOTS = process.env.ORMEL_SCREENSHOT_DIR || join(repoRoot, 'build', 'screenshots');
const EMAIL = 'pages@example.com';
const user = { id: 'u-pages', email: EMAIL, is_guest: false, email_verified: true };

const shot = async (page, name) => {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`), animations: 'disabled' });
};
const toastIs = (page, want, what) => advanceUntil(page, (w) => document.querySelector('.toast-text')?.textContent === w,
  { arg: want, what });

export default {
  async 'account pages: devices with a rename and the current one kept; messages read one by one and all at once'({ browser }) {
    const backend = backendScript({
      more: [
        reply('POST', 'auth/request-code', { message: 'sent', resend_after: 60 }),
        reply('POST', 'auth/verify-code', { token: 'user-pages', user, device: { id: 'dev-this' } }),
        reply('GET', 'user/profile', { user }),
        reply('GET', 'client/traffic-state', { is_unlimited: true, state_version: 1 }),
        // No entry says which is this device: the session's server id does.
        reply('GET', 'client/devices', {
          devices: [
            { id: 'dev-this', name: 'This PC', platform: 'windows', os_version: '11' },
            { id: 'dev-old', name: 'Old laptop', platform: 'windows' },
          ],
          device_limit: 3,
        }),
        reply('PUT', 'client/devices/dev-old', { id: 'dev-old', name: 'Work laptop', platform: 'windows' }),
        reply('DELETE', 'client/devices/dev-old', {}),
        reply('GET', 'client/messages', {
          items: [
            { id: 'm1', title: 'Welcome aboard', body: 'Thanks for joining.', is_read: false },
            { id: 'm2', title: 'Old news', is_read: true },
            { id: 'm3', title: 'Spring sale' },
          ],
          unread_count: 2,
        }),
        reply('GET', 'client/messages/m1', { id: 'm1', title: 'Welcome aboard', body: 'Thanks for joining.' }),
        reply('POST', 'client/messages/m1/read', { message: 'ok', unread_count: 1 }),
        reply('POST', 'client/messages/read-all', { message: 'ok' }),
      ],
    });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      await signIn(page, EMAIL);
      await advanceUntil(page, () => document.querySelectorAll('.account .devices li.device').length === 2, { what: 'the devices' });
      assert.deepEqual(await texts(page, '.account .devices li.device .label'), ['This PC', 'Old laptop']);
      assert.equal((await texts(page, '.account .devices .count'))[0], en('devices.count', { count: 2, limit: 3 }));
      assert.equal(await page.locator('.account li.device[data-id="dev-this"] .current').count(), 1);
      assert.equal(await page.locator('.account li.device[data-id="dev-this"] .remove').isDisabled(), true);

      // The current device is refused by the program too, before any request.
      const refused = await appCall(page, 'RemoveDevice', [' dev-this ']);
      assert.equal(refused.ok, false);
      assert.equal(refused.error.message, 'cannot remove current device');
      const blank = await appCall(page, 'RemoveDevice', ['  ']);
      assert.equal(blank.error.kind, 'validation');
      assert.equal(blank.error.message, 'device id is required');
      assert.equal((await backendRequests(stack, 'DELETE', 'client/devices/dev-this')).length, 0);

      const old = page.locator('.account li.device[data-id="dev-old"]');
      await old.locator('.rename-start').click();
      await old.locator('.rename input').fill('  Work laptop ');
      await old.locator('.rename button[type="submit"]').click();
      await toastIs(page, en('devices.renamed'), 'the rename');
      assert.equal((await old.locator('.label').textContent()), 'Work laptop');
      const put = await backendRequests(stack, 'PUT', 'client/devices/dev-old');
      assert.equal(put.length, 1);
      assert.deepEqual(JSON.parse(put[0].body), { name: 'Work laptop' });
      await shot(page, 'account-devices');

      await old.locator('.remove').click();
      await toastIs(page, en('devices.removed'), 'the removal');
      assert.deepEqual(await texts(page, '.account .devices li.device .label'), ['This PC']);
      assert.equal((await backendRequests(stack, 'DELETE', 'client/devices/dev-old')).length, 1);

      // Messages: the foreground refresh learns the unread count; the list shows what is read.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await untilCalled(stack, 'OnForeground', 1, true);
      const row = page.locator('.setting.row[data-setting="notifications"]');
      await advanceUntil(page, (want) => document.querySelector('.setting.row[data-setting="notifications"] .value')?.textContent === want,
        { arg: en('notifications.unread', { count: 2 }), what: 'the unread count' });
      await row.click();
      await advanceUntil(page, () => document.querySelectorAll('.notifications-modal li.notification').length === 3, { what: 'the messages' });
      assert.deepEqual(await page.locator('.notifications-modal li.notification').evaluateAll((els) => els.map((e) => `${e.dataset.id} ${e.className}`)),
        ['m1 notification unread', 'm2 notification read', 'm3 notification unread']);
      await shot(page, 'account-messages');

      await page.locator('.notifications-modal li.notification[data-id="m1"] .open').click();
      await advanceUntil(page, () => !!document.querySelector('.notifications-modal article.message'), { what: 'the opened message' });
      assert.equal((await texts(page, '.notifications-modal article.message .backend-text'))[0], 'Thanks for joining.');
      await untilCalled(stack, 'MarkNotificationRead', 1, true);
      await page.locator('.notifications-modal article.message button').first().click();
      await advanceUntil(page, (want) => document.querySelector('.notifications-modal div.unread span')?.textContent === want,
        { arg: en('notifications.unread', { count: 1 }), what: 'one unread left' });
      assert.equal(await page.locator('.notifications-modal li.notification[data-id="m1"]').getAttribute('class'), 'notification read');

      await page.locator('.notifications-modal div.unread button').click();
      await advanceUntil(page, () => !document.querySelector('.notifications-modal div.unread')
        && [...document.querySelectorAll('.notifications-modal li.notification')].every((e) => e.classList.contains('read')),
      { what: 'all read' });
      assert.equal((await backendRequests(stack, 'POST', 'client/messages/read-all')).length, 1);
      // The second message was read already: opening the first marked only that one.
      assert.equal((await backendRequests(stack, 'POST', 'client/messages/m2/read')).length, 0);
      await shot(page, 'account-messages-read');
    });
  },

  async 'account pages: a redeemed code shows its plan and expiry; a referral code bound and a milestone claimed'({ browser }) {
    const status = (over) => ({
      referral_code: 'ME123', referral_link: ' https://koravi.example/r/ME123 ', completed_referral_count: 1,
      can_bind_referral: true, milestones: [{ count: 1, reward_days: 7, claimable: true }, { count: 5, reward_days: 30 }],
      total_earned_days: 0, ...over,
    });
    const backend = backendScript({
      config: { feature_flags: { referral_enabled: true } },
      more: [
        reply('GET', 'user/profile', { user: { id: 'g-e2e', is_guest: true } }),
        reply('GET', 'client/traffic-state', { is_unlimited: true, state_version: 1 }),
        reply('POST', 'client/promo/redeem', {
          promo: { plan_name: 'Pro Trial', duration_days: 30, effective_ends_at: '2099-02-01T00:00:00Z' },
        }),
        reply('GET', 'client/referral/status', status({})),
        reply('POST', 'client/referral/bind', status({ can_bind_referral: false, has_bound_referral: true })),
        reply('POST', 'client/referral/claim', status({
          can_bind_referral: false, has_bound_referral: true, total_earned_days: 7,
          milestones: [{ count: 1, reward_days: 7, status: 'claimed', claimable: false }, { count: 5, reward_days: 30 }],
        })),
      ],
    });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      await openTab(page, 'account');
      await page.locator('.setting.row[data-setting="redeem"]').click();
      await page.locator('.redeem-modal input').fill('  SPRING-2099 ');
      await page.locator('.redeem-modal button[type="submit"]').click();
      await toastIs(page, en('redeem.successPlanUntil', { plan: 'Pro Trial', date: 'February 1, 2099' }), 'the redeemed plan');
      const redeemed = await backendRequests(stack, 'POST', 'client/promo/redeem');
      assert.equal(redeemed.length, 1);
      assert.deepEqual(JSON.parse(redeemed[0].body), { code: 'SPRING-2099' });
      await shot(page, 'account-redeemed');

      await page.locator('.setting.row[data-setting="referral"]').click();
      await advanceUntil(page, () => !!document.querySelector('.referral-modal .referral-code'), { what: 'the referral status' });
      assert.equal((await texts(page, '.referral-modal .referral-link code'))[0], 'https://koravi.example/r/ME123');
      await page.locator('.referral-modal form.bind input').fill(' FRIEND7 ');
      await page.locator('.referral-modal form.bind button[type="submit"]').click();
      await advanceUntil(page, () => !document.querySelector('.referral-modal form.bind'), { what: 'the bound referral' });
      assert.deepEqual(JSON.parse((await backendRequests(stack, 'POST', 'client/referral/bind'))[0].body), { referral_code: 'FRIEND7' });

      await page.locator('.referral-modal .milestones li[data-count="1"] button').click();
      await advanceUntil(page, () => !!document.querySelector('.referral-modal .milestones li[data-count="1"] .claimed'), { what: 'the claimed milestone' });
      assert.deepEqual(JSON.parse((await backendRequests(stack, 'POST', 'client/referral/claim'))[0].body), { milestone_count: 1 });
      await shot(page, 'account-referral');
    });
  },

  async 'dedicated: the panel lists regions, creates a node with the same key on a retry, replaces its IP, deletes it'({ browser }) {
    const node = (over) => ({
      id: 'dn-1', status: 'ready', progress_step: 'done', region_id: 'fra', protocol: 'vless', ip_changes_remaining: 2,
      traffic_quota_bytes: 1e12, traffic_used_bytes: 0, expires_at: '2099-06-01T00:00:00Z', ...over,
    });
    const paidGuest = {
      user: { id: 'g-e2e', is_guest: true, plan_name: 'Pro', plan_expires_at: '2099-01-01T00:00:00Z' },
      premium_access_source: 'paid', premium_paid_provider: 'stripe', premium_paid_stripe_kind: 'card_subscription',
    };
    const backend = backendScript({
      config: { feature_flags: { dedicated_nodes_enabled: true } },
      more: [
        reply('GET', 'user/profile', paidGuest),
        reply('GET', 'client/traffic-state', { is_unlimited: true, state_version: 1 }),
        reply('GET', 'client/dedicated-nodes', { nodes: [{ id: '  ' }], promo_until: '2099-01-01T00:00:00Z' }),
        reply('GET', 'client/dedicated-nodes/regions', {
          regions: [
            { region_id: ' fra ', name: 'Frankfurt', country_code: 'de', available: true, recommended: true },
            { region_id: 'lon', country_code: 'uk', available: true },
            { region_id: 'tyo', name: 'Tokyo', country_code: 'JP', available: false },
          ],
          protocols: ['VLESS'], max_per_user: 1, ip_change_limit: 3,
        }),
        // The first creation fails on the way; the retry goes through.
        reply('POST', 'client/dedicated-nodes', { error: 'busy' }, 503),
        reply('POST', 'client/dedicated-nodes', { node: node({}) }),
        reply('POST', 'client/dedicated-nodes/dn-1/replace-ip', { node: node({ status: 'replacing', progress_step: 'deploying' }) }),
        reply('GET', 'client/dedicated-nodes/dn-1', { node: node({ ip_changes_remaining: 1 }) }),
        reply('DELETE', 'client/dedicated-nodes/dn-1', { node: node({ status: 'deleted' }) }),
      ],
    });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      page.on('dialog', (d) => d.accept());
      await openServers(page);
      await advanceUntil(page, () => document.querySelector('.dedicated-panel')?.dataset.view === 'create', { what: 'the create form' });
      await advanceUntil(page, () => document.querySelectorAll('.dedicated-create select[name="region"] option').length === 4, { what: 'the regions' });
      assert.deepEqual(await page.locator('.dedicated-create select[name="region"] option').evaluateAll((els) => els.map((e) => `${e.value}:${e.textContent}:${e.disabled}`)),
        [`:${en('dedicated.chooseRegion')}:false`, 'fra:Frankfurt:false', 'lon:LON:false', 'tyo:Tokyo:true']);
      await page.locator('.dedicated-create select[name="region"]').selectOption('fra');
      await shot(page, 'dedicated-regions');

      await page.locator('.dedicated-create button.create').click();
      await untilCalled(stack, 'CreateDedicatedNode', 1, false);
      await advanceUntil(page, () => !!document.querySelector('.dedicated-panel .error'), { what: 'the failed creation' });
      await page.locator('.dedicated-create button.create').click();
      await untilCalled(stack, 'CreateDedicatedNode', 1, true);
      await advanceUntil(page, () => !!document.querySelector('.dedicated-node[data-node="dn-1"]'), { what: 'the new node' });
      const created = (await backendRequests(stack, 'POST', 'client/dedicated-nodes')).map((r) => JSON.parse(r.body));
      assert.equal(created.length, 2);
      assert.equal(created[0].region_id, 'fra');
      assert.match(created[0].idempotency_key, /^[0-9a-f-]{36}$/);
      assert.equal(created[1].idempotency_key, created[0].idempotency_key);
      assert.equal(created[1].protocol, undefined);
      await shot(page, 'dedicated-node');

      // The address change: replacing, then ready again with one change fewer.
      await page.locator('.dedicated-node[data-node="dn-1"] button.replace').click();
      await untilCalled(stack, 'ReplaceDedicatedNodeIP', 1, true);
      await advanceUntil(page, () => document.querySelector('.dedicated-node[data-node="dn-1"]')?.dataset.status === 'ready'
        && !!document.querySelector('.dedicated-node[data-node="dn-1"] small:not(:empty)'), { what: 'the node ready again', stepMs: 1000 });
      await toastIs(page, en('dedicated.ipChangedToast'), 'the changed address');
      assert.equal((await backendRequests(stack, 'POST', 'client/dedicated-nodes/dn-1/replace-ip')).length, 1);
      assert.ok((await texts(page, '.dedicated-node[data-node="dn-1"] small')).includes(en('dedicated.ipsLeft', { count: 1 })));

      await page.locator('.dedicated-node[data-node="dn-1"] button.delete').click();
      await untilCalled(stack, 'DeleteDedicatedNode', 1, true);
      await advanceUntil(page, () => !document.querySelector('.dedicated-node'), { what: 'the node gone' });
      await toastIs(page, en('dedicated.deletedToast'), 'the deletion');
      assert.equal((await backendRequests(stack, 'DELETE', 'client/dedicated-nodes/dn-1')).length, 1);
      await shot(page, 'dedicated-deleted');

      // A node id of blanks never reaches the backend.
      const blank = await appCall(page, 'GetDedicatedNode', ['   ']);
      assert.equal(blank.error.code, 'DEDICATED_INVALID_REQUEST');
    });
  },
};
