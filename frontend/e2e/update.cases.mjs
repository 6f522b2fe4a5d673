// End-to-end case of the direct update: the forced-update gate's panel downloads the test
// installer from the HTTPS asset host, the program starts it and ends for the update.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { onPage, advanceUntil, serviceCall, assetHost, testInstaller } from './harness.mjs';
import { backendScript } from './backend.mjs';

async function untilWall(what, pred, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const panelState = (page) => page.evaluate(() => document.querySelector('.gate .direct-update')?.dataset.state ?? '');

export default {
  async 'a forced update with a direct download: the gate downloads, starts the installer and the program ends for it'({ browser }) {
    const installer = readFileSync(testInstaller());
    const version = '999.0.0';
    const config = {
      app_versions: {
        windows: {
          latest_version: version, min_supported_version: version, update_url: 'https://koravi.example/get',
          direct_download: {
            version, url: `https://${assetHost()}/win/KoraviVPN-Setup.exe`,
            sha256: createHash('sha256').update(installer).digest('hex'), size_bytes: installer.length,
          },
        },
      },
    };
    const assets = [{ method: 'GET', path: '/win/KoraviVPN-Setup.exe', body_file: testInstaller() }];
    await onPage(browser, { backend: backendScript({ config }), assets, tray: true, boot: 'forcedUpdate' }, async ({ stack, page }) => {
      const before = await serviceCall(stack, 'GetStatus');
      assert.equal(await page.locator('.gate.forced-update .direct-update').count(), 1);
      await page.locator('.gate .direct-update button.start').click();
      // The start's answer shows at once; the page's next poll (on its clock) shows the end.
      await untilWall('the downloading state', async () => (await panelState(page)) === 'downloading');
      assert.equal(await page.locator('.gate .direct-update progress').count(), 1);
      await advanceUntil(page, () => document.querySelector('.gate .direct-update')?.dataset.state === 'ready',
        { what: 'the ready state' });
      assert.equal(await page.locator('.gate .direct-update progress').getAttribute('value'), '100');

      await page.locator('.gate .direct-update button.install').click();
      const exited = await Promise.race([stack.shell.exited, new Promise((r) => setTimeout(() => r(null), 30000))]);
      assert.ok(exited, 'the program did not end for the update');
      assert.equal(exited.code, 0);

      const updates = join(stack.data, 'updates');
      const record = join(updates, 'installer-record.jsonl');
      await untilWall('the installer record', async () => existsSync(record) && readFileSync(record, 'utf8').includes('\n'));
      const started = JSON.parse(readFileSync(record, 'utf8').trim());
      assert.deepEqual(started.args, []);
      assert.equal(started.argv0, join(updates, `KoraviVPN-Setup-${version}.exe`));

      const exits = readFileSync(join(stack.data, 'logs', 'diagnostics.jsonl'), 'utf8').trim().split('\n')
        .map((l) => JSON.parse(l)).filter((r) => r.event === 'app_exit');
      assert.deepEqual(exits.map((r) => [r.fields.reason, r.fields.site]), [['update_install', 'direct_update']]);
      const updateRecords = readFileSync(join(stack.data, 'logs', 'diagnostics.jsonl'), 'utf8').trim().split('\n')
        .map((l) => JSON.parse(l)).filter((r) => r.event === 'direct_update').map((r) => [r.fields.action, r.fields.state]);
      assert.deepEqual(updateRecords, [['start', 'downloading'], ['install', 'installing']]);
      // The quit for the update leaves the tunnel as it was.
      assert.equal((await serviceCall(stack, 'GetStatus')).status, before.status);
    });
  },
};
