// Loads the fixture page from a running koravi-testshell in headless Chromium (Debian's, by
// path): the page calls the program through the bridge and receives one program event.
//   node fixture.mjs <origin> <token>     (run from frontend/, where playwright-core is installed)
import { createRequire } from 'node:module';

const require = createRequire(`${process.cwd()}/package.json`);
const { chromium } = require('playwright-core');

const [origin, token] = process.argv.slice(2);
const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
});
try {
  const page = await browser.newPage();
  await page.goto(`${origin}/?token=${token}`);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '…', null, { timeout: 15000 });
  const version = await text(page, 'version');
  if (version === 'no bridge' || version.startsWith('failed')) throw new Error(`call failed: ${version}`);
  await page.waitForFunction(() => document.getElementById('refused').textContent === 'validation', null, {
    timeout: 15000,
  });
  const r = await fetch(`${origin}/control/focus`, { method: 'POST', headers: { 'X-Koravi-Token': token } });
  if (!r.ok) throw new Error(`focus: ${r.status}`);
  await page.waitForFunction(() => document.getElementById('events').textContent === '1', null, { timeout: 15000 });
  console.log(`fixture ok: version ${version}`);
} finally {
  await browser.close();
}
