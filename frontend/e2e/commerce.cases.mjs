// End-to-end cases of the plans, the card checkout and the customer portal over the HTTPS fake
// backend: the plans modal lists the backend's plans, buying opens the session's address, the
// return link waits for the payment, the portal opens for a card subscriber, and a failing
// profile at boot shows the stored one.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import {
  onPage, advanceUntil, appCall, backendControl, backendRequests, callLog, control, count, openTab, repoRoot, texts,
  untilCalled,
} from './harness.mjs';
import { backendScript, reply } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';

const en = makeT('en');
const SHOTS = process.env.ORMEL_SCREENSHOT_DIR || join(repoRoot, 'build', 'screenshots');
const EMAIL = 'buyer@example.com';
const SESSION_URL = 'https://pay.example.com/c/pay/cs_e2e_1';
const PORTAL_URL = 'https://billing.example.com/p/session_e2e';

const FLAGS = {
  stripe_direct_app_checkout_enabled: true, stripe_customer_portal_enabled: true, crypto_payment_enabled: true,
};
const PLANS = {
  plans: [
    {
      id: 'pro-monthly', name: 'Pro Monthly', is_active: true, duration_days: 30, popular: true, currency: 'usd',
      stripe_checkout_variants: ['card_subscription_monthly', 'alipay_30_day'],
      stripe_checkout_options: [
        { checkout_variant: 'card_subscription_monthly', unit_amount: 999, currency: 'usd', billing_interval: 'month', interval_count: 1 },
        { checkout_variant: 'alipay_30_day', unit_amount: 6800, currency: 'cny', billing_interval: 'one_time', interval_count: 1 },
      ],
      crypto_options: [
        { crypto_variant: 'crypto_30', duration_days: 30, unit_amount: 1000, currency: 'usd', available: true, accepted_currencies: ['btc', 'usdttrc20'] },
      ],
    },
    {
      id: 'pro-annual', name: 'Pro Annual', is_active: true, duration_days: 365, currency: 'usd',
      stripe_checkout_variants: ['card_subscription_annual'],
      stripe_checkout_options: [
        { checkout_variant: 'card_subscription_annual', unit_amount: 5999, currency: 'usd', billing_interval: 'year', interval_count: 1 },
      ],
    },
    { id: 'retired', name: 'Retired', is_active: false, stripe_checkout_variants: ['card_subscription_monthly'] },
  ],
};
const user = { id: 'u-e2e', email: EMAIL, is_guest: false, email_verified: true };
const FREE = { user };
const PAID = {
  user: { ...user, plan_name: 'Pro Monthly', plan_expires_at: '2099-01-01T00:00:00Z' },
  premium_access_source: 'paid', premium_paid_provider: 'stripe', premium_paid_stripe_kind: 'card_subscription',
  stripe_card_subscription_status: 'active',
};

// The backend of an e-mail account that may buy: its sign-in, a free profile, the plans, and the
// purchase replies given.
function shopBackend(purchase) {
  return backendScript({
    config: { feature_flags: FLAGS },
    more: [
      reply('POST', 'auth/request-code', { message: 'sent', resend_after: 60 }),
      reply('POST', 'auth/verify-code', { token: 'user-e2e', user, device: { id: 'dev-e2e' } }),
      reply('GET', 'user/profile', FREE),
      reply('GET', 'client/plans?include_lifetime=1', PLANS),
      reply('GET', 'client/traffic-state', { is_unlimited: true, state_version: 1 }),
      ...purchase,
    ],
  });
}

// Signs in by e-mail code from the account screen, as a user does (the backend's sign-in replies
// for the address given).
export async function signIn(page, email = EMAIL) {
  await openTab(page, 'account');
  await page.locator('.bind-card button').click();
  const form = page.locator('.login-form');
  await form.locator('input[type="email"]').fill(email);
  await form.locator('button[type="submit"]').click();
  await advanceUntil(page, () => !!document.querySelector('.login-form .code-help'), { what: 'the sent code' });
  await form.locator('input[inputmode="numeric"]').fill('123456');
  await form.locator('button[type="submit"]').click();
  await advanceUntil(page, () => !document.querySelector('.login-form'), { what: 'the form closed' });
  await advanceUntil(page, () => !!document.querySelector('.account .profile-card'), { what: 'the e-mail account' });
}

// The answers of the program to the page's calls of one operation, as they arrive.
function watchAnswers(page, name) {
  const seen = [];
  page.on('response', async (r) => {
    const req = r.request();
    if (req.method() !== 'POST' || new URL(req.url()).pathname !== '/__koravi/call') return;
    if (req.postDataJSON().id !== OPERATION_IDS[name]) return;
    const m = await r.json().catch(() => null);
    if (m?.ok) seen.push(JSON.parse(m.value));
  });
  return seen;
}

const opened = async (stack) => (await control(stack, 'POST', '/control/opened', {})).urls;

export default {
  async 'commerce: plans by card and crypto, the opened session with its key, the return link confirmed on the second poll, the portal'({ browser }) {
    const backend = shopBackend([
      reply('POST', 'client/purchase/stripe/direct-session', { session_id: 'cs_e2e_1', url: SESSION_URL, status: 'open' }),
      reply('POST', 'client/purchase/stripe/portal-session', { url: PORTAL_URL }),
    ]);
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      assert.ok(stack.backendURL.startsWith('https://'), stack.backendURL);
      await signIn(page);
      await page.locator('.plan-card button.primary').click();
      await advanceUntil(page, () => document.querySelectorAll('.plans-modal .plan-row').length === 2, { what: 'the plans' });
      assert.deepEqual(await page.locator('.plans-modal .plan-row').evaluateAll((els) => els.map((e) => e.dataset.plan)),
        ['pro-monthly', 'pro-annual']);
      assert.deepEqual(await page.locator('.plans-modal .plan-options .buy').evaluateAll((els) => els.map((e) => e.dataset.variant)),
        ['card_subscription_monthly', 'alipay_30_day']);
      assert.deepEqual(await page.locator('.plans-modal .crypto-row').evaluateAll((els) => els.map((e) => e.dataset.variant)), ['crypto_30']);
      const plansReq = await backendRequests(stack, 'GET', 'client/plans');
      assert.equal(plansReq.length, 1);
      assert.equal(plansReq[0].query, 'include_lifetime=1');
      mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: join(SHOTS, 'commerce-plans.png'), animations: 'disabled' });

      // Buying opens the session's address in the browser, sent with the key the page holds.
      await page.locator('.plans-modal .buy[data-variant="card_subscription_monthly"]').click();
      await untilCalled(stack, 'StartDirectCheckout', 1, true);
      await advanceUntil(page, () => !!document.querySelector('.plans-modal .check-now'), { what: 'the opened checkout' });
      assert.deepEqual(await opened(stack), [SESSION_URL]);
      const sent = await backendRequests(stack, 'POST', 'client/purchase/stripe/direct-session');
      assert.equal(sent.length, 1);
      assert.deepEqual(JSON.parse(sent[0].body), { plan_id: 'pro-monthly', checkout_variant: 'card_subscription_monthly' });
      const status = (await appCall(page, 'GetCheckoutStatus')).value;
      assert.equal(status.state, 'pending');
      assert.match(status.idempotencyKey, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      assert.equal(sent[0].headers['Idempotency-Key'], status.idempotencyKey);
      await page.screenshot({ path: join(SHOTS, 'commerce-opened.png'), animations: 'disabled' });

      // The payment lands: the profile turns paid from the next request on, which is the wait's
      // second poll; the return link comes as a second start of the program.
      const waits = watchAnswers(page, 'AwaitCheckoutConfirmation');
      await backendControl(stack, 'POST', '/control/script', [
        reply('GET', 'user/profile', FREE), reply('GET', 'user/profile', PAID),
      ]);
      await control(stack, 'POST', '/control/second-start', { args: ['koravi://checkout/return?result=success'] });
      await untilCalled(stack, 'AwaitCheckoutConfirmation', 1);
      await advanceUntil(page, () => document.querySelector('.plans-modal .buy')?.disabled === true, { what: 'the page waiting' });
      await untilCalled(stack, 'AwaitCheckoutConfirmation', 1, true);
      await advanceUntil(page, (want) => document.querySelector('.toast-text')?.textContent === want,
        { arg: en('toast.checkoutConfirmed'), what: 'the confirmation toast' });
      assert.equal(waits.length, 1);
      assert.equal(waits[0].state, 'confirmed');
      assert.equal(waits[0].attempts, 2);
      assert.equal(waits[0].premiumAccessSource, 'paid');
      await page.screenshot({ path: join(SHOTS, 'commerce-confirmed.png'), animations: 'disabled' });

      // A card subscriber: the account's plan card offers the portal, which opens its address.
      await page.locator('.plans-modal .actions button').last().click();
      await advanceUntil(page, (want) => document.querySelector('.plan-card h3')?.textContent === want,
        { arg: en('account.premiumPaid'), what: 'the paid plan card' });
      await page.locator('.plan-card button.portal').click();
      await untilCalled(stack, 'OpenCustomerPortal', 1, true);
      assert.deepEqual(await opened(stack), [SESSION_URL, PORTAL_URL]);
      await page.screenshot({ path: join(SHOTS, 'commerce-portal.png'), animations: 'disabled' });
    });
  },

  async 'commerce: a crypto option opens its pay address; refreshes show it detected, then paid with the new profile'({ browser }) {
    const PAY_URL = 'https://crypto.example.com/invoice/inv-e2e';
    const invoice = (status) => ({ invoice_id: 'inv-e2e', status, grant_end: '2099-01-01T00:00:00Z' });
    const backend = shopBackend([
      reply('POST', 'client/purchase/crypto/invoice', { invoice_id: 'inv-e2e', pay_url: PAY_URL, status: 'pending' }),
      reply('GET', 'client/purchase/crypto/invoice/inv-e2e', invoice('detected')),
    ]);
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      await signIn(page);
      await page.locator('.plan-card button.primary').click();
      await advanceUntil(page, () => !!document.querySelector('.plans-modal .crypto-row'), { what: 'the crypto option' });
      await page.locator('.plans-modal .crypto-row[data-variant="crypto_30"]').click();
      await untilCalled(stack, 'StartCryptoCheckout', 1, true);
      assert.deepEqual(await opened(stack), [PAY_URL]);
      const sent = await backendRequests(stack, 'POST', 'client/purchase/crypto/invoice');
      assert.equal(sent.length, 1);
      assert.deepEqual(JSON.parse(sent[0].body), { plan_id: 'pro-monthly', crypto_variant: 'crypto_30' });
      assert.match(sent[0].headers['Idempotency-Key'], /^[0-9a-f-]{36}$/);

      // Back in the window: detected at once; paid at the refresh 3 s later, with the new profile.
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await advanceUntil(page, (want) => document.querySelector('.crypto-group .plans-message')?.textContent.includes(want),
        { arg: en('crypto.detected'), what: 'the detected invoice', stepMs: 100 });
      await backendControl(stack, 'POST', '/control/script', [
        reply('GET', 'client/purchase/crypto/invoice/inv-e2e', invoice('Paid')), reply('GET', 'user/profile', PAID),
      ]);
      // Paid: the page takes the new profile, and the modal turns to the premium account's.
      await advanceUntil(page, (want) => document.querySelector('.plans-modal h2, .plans-modal [id="plans-title"]')?.textContent === want,
        { arg: en('subscription.activeTitle'), what: 'the paid account in the modal' });
      assert.equal((await texts(page, '.crypto-group .plans-message p'))[0], en('crypto.paid', { date: 'January 1, 2099' }));
      assert.equal(count(await callLog(stack), 'RefreshCryptoCheckout', true), 2);
      await page.screenshot({ path: join(SHOTS, 'commerce-crypto-paid.png'), animations: 'disabled' });
      // The invoice is forgotten once paid.
      assert.deepEqual((await appCall(page, 'RefreshCryptoCheckout')).value, { state: 'idle' });
      await page.locator('.plans-modal .actions button').last().click();
      await advanceUntil(page, (want) => document.querySelector('.plan-card h3')?.textContent === want,
        { arg: en('account.premiumPaid'), what: 'the paid plan card' });
    });
  },

  async 'commerce: a failing profile at the next boot shows the stored one'({ browser }) {
    const paidGuest = { ...PAID, user: { ...PAID.user, is_guest: true, email: '' } };
    const backend = backendScript({ more: [reply('GET', 'user/profile', paidGuest)] });
    await onPage(browser, { backend, tls: true }, async ({ stack, page }) => {
      await openTab(page, 'account');
      await advanceUntil(page, (want) => document.querySelector('.plan-card h3')?.textContent === want,
        { arg: en('account.premiumPaid'), what: 'the paid plan' });
      // The next boot of the page over the same program: the backend fails the profile.
      await backendControl(stack, 'POST', '/control/script', [reply('GET', 'user/profile', { error: 'boom' }, 500)]);
      const failedBefore = count(await callLog(stack), 'GetUserProfile', false);
      await page.reload();
      await advanceUntil(page, () => document.querySelector('.app')?.dataset.boot === 'ready', { what: 'the second boot' });
      const log = await callLog(stack);
      assert.equal(count(log, 'GetUserProfile', false), failedBefore + 1);
      assert.equal(count(log, 'GetCachedUserProfile', true), 1);
      await openTab(page, 'account');
      await advanceUntil(page, (want) => document.querySelector('.plan-card h3')?.textContent === want,
        { arg: en('account.premiumPaid'), what: 'the stored paid plan' });
      assert.match((await texts(page, '.plan-card .plan-detail'))[0], /2099/);
      await page.screenshot({ path: join(SHOTS, 'commerce-cached-profile.png'), animations: 'disabled' });
    });
  },
};
