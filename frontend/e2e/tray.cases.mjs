// End-to-end cases of the test shell's headless tray over the real programs: the tray's quit
// while a tunnel is up, and its upgrade item.
import assert from 'node:assert/strict';
import { onPage, advanceUntil, control, serviceCall, startMockTunnel } from './harness.mjs';
import { backendScript } from './backend.mjs';

// The events the page sent to the program from now on ({name, data}), each listed once the
// shell answered it, which it does after the program's listeners ran.
function watchEmits(page) {
  const seen = [];
  page.on('requestfinished', (r) => {
    if (r.method() === 'POST' && new URL(r.url()).pathname === '/__koravi/emit') seen.push(r.postDataJSON());
  });
  return seen;
}

// Clicks a tray item once the tray has its menu (the controller builds it after the start).
async function clickTray(stack, label) {
  const end = Date.now() + 30000;
  for (;;) {
    const tray = await control(stack, 'POST', '/control/tray', {});
    if (tray.menu?.length) break;
    if (Date.now() > end) throw new Error('the tray has no menu');
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal((await control(stack, 'POST', '/control/tray-click', { label })).clicked, true, label);
}

async function untilWall(what, pred, limitMs = 30000) {
  const end = Date.now() + limitMs;
  while (!(await pred())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const untilQuitDialog = (page) => advanceUntil(page, () => !!document.querySelector('.quit-dialog'), { what: 'the quit dialog' });

export default {
  async 'a tray quit while a tunnel is up asks: Escape cancels, "keep" quits and leaves it connected'({ browser }) {
    // The tunnel comes up after the boot: the boot's orphan check stops one it finds without a
    // connection of the program's own.
    await onPage(browser, { backend: backendScript(), tray: true }, async ({ stack, page }) => {
      const emits = watchEmits(page);
      await startMockTunnel(stack);
      await advanceUntil(page, () => !!document.querySelector('.status-bar .dot.on'), { what: 'the connected state' });

      await clickTray(stack, 'Quit Koravi VPN');
      await untilQuitDialog(page);
      await advanceUntil(page, () => document.activeElement?.dataset.choice === 'keep', { what: '"keep" focused' });
      const choices = await page.locator('.quit-dialog [data-choice]').evaluateAll((els) => els.map((e) => e.dataset.choice));
      assert.deepEqual(choices, ['keep', 'disconnect', 'cancel']);

      await page.keyboard.press('Escape');
      await advanceUntil(page, () => !document.querySelector('.quit-dialog'), { what: 'the dialog to close' });
      await untilWall('the "cancel" answer', async () => emits.some((e) => e.name === 'app:quit-choice'));
      assert.deepEqual(emits.filter((e) => e.name === 'app:quit-choice').map((e) => e.data), ['cancel']);
      // Cancelled: the program runs on and the tunnel is untouched.
      assert.equal(stack.shell.proc.exitCode, null);
      assert.equal((await serviceCall(stack, 'GetStatus')).status, 'connected');

      // The test shell runs a tray click on its control thread, not behind the page's events on
      // the interface thread as a real tray does, so on a loaded machine the program can meet this
      // quit before it has the "cancel" above: it sends the waiting question again, the "cancel"
      // then ends it, and the "keep" below answers nothing. The next quit asks anew.
      let exited = null;
      for (let round = 0; round < 2 && !exited; round++) {
        await clickTray(stack, 'Quit Koravi VPN');
        await untilQuitDialog(page);
        await page.locator('.quit-dialog [data-choice="keep"]').click();
        exited = await Promise.race([stack.shell.exited, new Promise((r) => setTimeout(() => r(null), 20000))]);
      }
      assert.ok(exited, 'the program did not quit after "keep"');
      const { code } = exited;
      assert.equal(code, 0);
      assert.equal((await serviceCall(stack, 'GetStatus')).status, 'connected');
    });
  },

  async '"Upgrade" in the tray opens the plans modal'({ browser }) {
    await onPage(browser, { backend: backendScript(), tray: true }, async ({ stack, page }) => {
      assert.equal(await page.locator('.plans-modal').count(), 0);
      await clickTray(stack, 'Upgrade');
      await advanceUntil(page, () => !!document.querySelector('.plans-modal'), { what: 'the plans modal' });
    });
  },
};
