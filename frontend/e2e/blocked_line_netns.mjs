// The blocked-line prompt over the real service, run by the recovery package's namespace test
// (blocked_line_chromium_netns_test.cpp) in the client namespace it made: that test serves the
// service on ORMEL_SERVICE_PIPE and checks the bytes through the tunnel once the file
// ORMEL_SWITCH_HANDSHAKE exists. Here: the fake backend, koravi-testshell with the kill switch
// on, a manual connect to server A, A told to stall, the prompt, a tap, server B live. Times are
// on the real clock.
import assert from 'node:assert/strict';
import { closeSync, constants, existsSync, mkdirSync, openSync, readFileSync, writeFileSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { startStack, launchBrowser, openPage, untilBoot, advanceUntil, appCall } from './harness.mjs';
import { backendScript, reply } from './backend.mjs';
import { makeT } from '../src/i18n/index.js';

const en = makeT('en');
const env = (name) => {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: this case runs inside its namespace test`);
  return v;
};
const servicePipe = env('ORMEL_SERVICE_PIPE');
const handshake = env('ORMEL_SWITCH_HANDSHAKE');
const vlessControl = env('ORMEL_VLESS_CONTROL');
const [a, b] = env('ORMEL_VLESS_SERVERS').split(',').map((hp) => { const [host, port] = hp.split(':'); return { host, port: Number(port) }; });
const shots = process.env.ORMEL_SCREENSHOT_DIR || '/tmp';

// Two servers of one region and section: without a plan the section's other server is the
// switch's candidate.
const servers = ['A', 'B'].map((id) => ({ id, name: `Frankfurt ${id}`, country_code: 'DE', section: ['independent_nodes', 'Fast lines'], latency: 40 }));
const config = (id, { host, port }) => reply('GET', `client/config/${id}`, {
  id, name: `Frankfurt ${id}`, country_code: 'DE', city: 'Berlin', host, port, protocol: 'vless', status: 'online',
  config: {
    uuid: '6f1c0d4e-2b7a-4c61-9a3e-5d8f2e7b1c90', security: 'reality', sni: 'www.cdn-front.example',
    public_key: 'SlVga3aBjJeirbjDztnk7_oFEBsmMTxHUl1oc36JlJ8', short_id: 'a1b2c3d4',
  },
});
const backend = backendScript({
  config: { feature_flags: { keep_connected_enabled: true } },
  servers,
  more: [
    config('A', a), config('B', b),
    reply('POST', 'client/connect', { connection_id: 'conn-1', status: 'connected' }),
    reply('POST', 'client/connect', { connection_id: 'conn-2', status: 'connected' }),
    reply('POST', 'client/disconnect', { message: 'ok' }),
    reply('POST', 'client/activity', {}),
    reply('POST', 'client/node-observations', {}),
  ],
});
// The kill switch on, keep-connected on, and no LAN access: the far page's private address
// goes through the tunnel.
const settings = { killSwitchEnabled: true, keepConnectedEnabled: true, allowLANEnabled: false, allowLANExplicit: true };

const current = async (page) => (await appCall(page, 'GetCurrentConnection')).value?.nodeId ?? '';
async function untilNode(page, id, limitMs) {
  const end = Date.now() + limitMs;
  while ((await current(page)) !== id) {
    if (Date.now() > end) throw new Error(`server ${id} is not live: ${await current(page)}`);
    await page.clock.runFor(500);
    await new Promise((r) => setTimeout(r, 100));
  }
}
const tellServer = (line) => {
  const fd = openSync(vlessControl, constants.O_WRONLY | constants.O_NONBLOCK);
  try { writeSync(fd, `${line}\n`); } finally { closeSync(fd); }
};

const stack = await startStack({ backend, servicePipe, settings });
const browser = await launchBrowser();
let failed = false;
try {
  const { page, errors } = await openPage(browser, stack);
  await untilBoot(page, 'ready');
  const connected = await appCall(page, 'ConnectNode', ['A']);
  assert.equal(connected.ok, true, JSON.stringify(connected));
  await untilNode(page, 'A', 30000);

  tellServer('stall');
  const stalled = Date.now();
  await advanceUntil(page, () => !!document.querySelector('.blocked-line'), { limitMs: 180000, what: 'the blocked-line prompt' });
  const prompted = Date.now();
  console.log(`stall to the prompt on the page: ${prompted - stalled} ms`);
  assert.equal((await page.locator('.blocked-line span').textContent()), en('connection.blockedLine'));
  mkdirSync(shots, { recursive: true });
  await page.screenshot({ path: join(shots, 'blocked-line-prompt.png') });

  await page.locator('.blocked-line button', { hasText: en('connection.blockedSwitch') }).click();
  const tapped = Date.now();
  await untilNode(page, 'B', 60000);
  console.log(`tap to connected on the second server: ${Date.now() - tapped} ms`);
  await advanceUntil(page, () => !document.querySelector('.blocked-line') && !!document.querySelector('.status-bar .dot.on'),
    { what: 'the prompt gone and the line on' });
  await page.screenshot({ path: join(shots, 'blocked-line-switched.png') });

  // The namespace test fetches its page through the tunnel now.
  writeFileSync(handshake, 'B');
  const end = Date.now() + 60000;
  while (!existsSync(`${handshake}.result`) && Date.now() < end) await new Promise((r) => setTimeout(r, 100));
  assert.equal(existsSync(`${handshake}.result`) ? readFileSync(`${handshake}.result`, 'utf8') : 'no check', 'ok');
  assert.deepEqual(errors, []);
  await appCall(page, 'StopTunnel', ['user']);
} catch (e) {
  failed = true;
  console.error(e);
  console.error(stack.shell?.tail());
} finally {
  await browser.close();
  await stack.stop().catch((e) => { failed = true; console.error(e); });
}
process.exit(failed ? 1 : 0);
