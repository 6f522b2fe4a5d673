// The built page: its script and style-sheet sizes (raw and gzip), the time from the
// navigation to "ready" through koravi-testshell (fake backend, ormeld --pipe, headless
// Chromium), and, for 11, 2,000 and 5,000 servers, the time to "ready" and the main thread's
// busy time of opening the servers tab, of the first keystroke in its search and of 10 s idle on
// it. Not part of the test run.
//   node bench/page.bench.mjs [runs [sizes]] ORMEL_BUILD_DIR names the build (build/asan by default;
//                                           a Release tree gives the figures worth quoting)
// The clock is the real one: the figure includes the orphan check's three retry waits of 3 s
// (the check answers "not available" until the tunnel operations exist), shown apart. The first
// load is a cold start (no session, no cached list); the later ones load in a fresh browser
// context on the same data folder.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { buildDir, startStack, launchBrowser, openTab } from '../e2e/harness.mjs';
import { backendScript } from '../e2e/backend.mjs';

// runs: the page loads to time (0 leaves them out); sizes: the lists, comma-separated.
const runs = process.argv[2] === '0' ? 0 : Math.max(2, Number(process.argv[2]) || 6);
const sizes = (process.argv[3] || '11,2000,5000').split(',').map(Number).filter((n) => n > 0);
const kb = (n) => `${(n / 1024).toFixed(1)} KiB`;

const dist = join(buildDir(), 'frontend', 'dist');
const assets = join(dist, 'assets');
console.log(`built page (${dist})`);
let svgs = 0;
let svgBytes = 0;
for (const f of readdirSync(assets).sort()) {
  const body = readFileSync(join(assets, f));
  if (f.endsWith('.svg')) {
    svgs++;
    svgBytes += body.length;
    continue;
  }
  if (!/\.(js|css)$/.test(f)) continue;
  console.log(`  ${f.padEnd(32)} ${kb(body.length).padStart(11)}  gzip ${kb(gzipSync(body).length).padStart(10)}`);
}
console.log(`  ${`${svgs} flag images`.padEnd(32)} ${kb(svgBytes).padStart(11)}`);

const ORPHAN_WAITS_MS = 3 * 3000;

// Wall time from the navigation to the boot screen's first paint and to "ready", on the real clock.
async function loadToReady(browser, stack) {
  const context = await browser.newContext({ viewport: { width: 416, height: 716 } });
  const page = await context.newPage();
  const t0 = performance.now();
  await page.goto(`${stack.origin}/?token=${stack.token}`, { waitUntil: 'commit' });
  await page.waitForSelector('.app[data-boot]', { timeout: 30000 });
  const paint = performance.now() - t0;
  await page.waitForSelector('.app[data-boot="ready"]', { timeout: 60000 });
  const ready = performance.now() - t0;
  await context.close();
  return { paint, ready };
}

const show = (label, runs) => {
  const pick = (k) => runs.map((r) => r[k]).sort((a, b) => a - b);
  const median = (xs) => xs[Math.floor(xs.length / 2)];
  const paint = pick('paint');
  const ready = pick('ready');
  console.log(`${label}: first paint ${median(paint).toFixed(0)} ms; ready ${median(ready).toFixed(0)} ms `
    + `(${(median(ready) - ORPHAN_WAITS_MS).toFixed(0)} ms without the orphan check's ${ORPHAN_WAITS_MS} ms of retry waits)`
    + (runs.length > 1 ? `, median of ${runs.length}, ready ${ready[0].toFixed(0)}–${ready.at(-1).toFixed(0)} ms` : ''));
};

// n servers over a few countries and two sections, as a large backend list would be.
function manyServers(n) {
  const countries = ['DE', 'NL', 'JP', 'US', 'GB', 'SG', 'FR', 'TR'];
  return Array.from({ length: n }, (_, i) => ({
    id: `n-${i}`, name: `Node ${i}`, country_code: countries[i % countries.length],
    section: i % 2 ? ['independent_nodes', 'Fast lines'] : ['dedicated_nodes', 'Private lines'], latency: 20 + (i % 200),
  }));
}

// The main thread's busy time (script, style, layout, paint) of a person's steps on an n-server
// list: opening the servers tab from home, the first keystroke in its search box (which searches
// at once), and 10 s idle on the tab; and the wall time from the navigation to "ready".
async function serversFigures(browser, n, idleMs = 10000) {
  const stack = await startStack({ backend: backendScript({ servers: manyServers(n) }) });
  const context = await browser.newContext({ viewport: { width: 416, height: 716 } });
  try {
    const page = await context.newPage();
    const t0 = performance.now();
    await page.goto(`${stack.origin}/?token=${stack.token}`, { waitUntil: 'commit' });
    await page.waitForSelector('.app[data-boot="ready"]', { timeout: 120000 });
    const ready = performance.now() - t0;
    // the boot loaded the whole list before "ready"; the page is left to settle first
    await page.waitForTimeout(3000);
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
    // A step done inside the page, measured to two frames after it (its render, style, layout
    // and paint done): no polling of the driver's runs on the page's thread meanwhile.
    const measure = async (step) => {
      const before = await busy();
      await page.evaluate(step);
      return (await busy()) - before;
    };
    const open = await measure(async () => {
      document.querySelector('nav.tabs button[data-tab="servers"]').click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
    });
    // Home and back: the second opening, with the page's first-time costs (its flag images and
    // style sheet, its fonts) paid.
    await page.evaluate(() => document.querySelector('nav.tabs button[data-tab="home"]').click());
    await page.waitForTimeout(1000);
    const again = await measure(async () => {
      document.querySelector('nav.tabs button[data-tab="servers"]').click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
    });
    const listed = await page.evaluate(() => [...document.querySelectorAll('.server-rows')].reduce((s, ul) => s + Number(ul.dataset.count || 0), 0));
    const drawn = await page.evaluate(() => document.querySelectorAll('.server-row').length);
    // The first keystroke: the box was empty, so the search runs at once.
    const keystroke = await measure(async () => {
      const box = document.querySelector('input.search');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, 'n');
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
    });
    await page.locator('input.search').fill('');
    await page.waitForTimeout(1000);
    const before = await busy();
    await page.waitForTimeout(idleMs);
    const idle = (await busy()) - before;
    return { ready, open, again, keystroke, idle, listed, drawn };
  } finally {
    await context.close();
    await stack.stop();
  }
}

const stack = await startStack({ backend: backendScript() });
const browser = await launchBrowser();
try {
  if (runs) {
    show('cold start', [await loadToReady(browser, stack)]);
    const warm = [];
    for (let i = 1; i < runs; i++) warm.push(await loadToReady(browser, stack));
    show('warm start', warm);
  }
  await stack.stop();
  const ms = (x) => `${(x * 1000).toFixed(0)} ms`;
  for (const n of sizes) {
    const r = await serversFigures(browser, n);
    console.log(`${String(n).padStart(5)} servers (${r.listed} listed, ${r.drawn} rows drawn): ready ${r.ready.toFixed(0)} ms; `
      + `main-thread time: servers tab open ${ms(r.open)} (again ${ms(r.again)}), first keystroke ${ms(r.keystroke)}, 10 s idle on the tab ${ms(r.idle)}`);
  }
} finally {
  await browser.close();
  await stack.stop();
}
