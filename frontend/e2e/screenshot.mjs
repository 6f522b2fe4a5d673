// The real window under Xvfb: koravi-testshell --shell=gtk (the desktop program's start-up over
// the GTK window) on the fake backend and ormeld --pipe, walked through its main screens in each
// language by scripts the test shell runs in the window's page. Each screen is saved as
// <folder>/<language>/window-<screen>.png (the whole X screen) and measured as the visual cases
// measure Chromium's; the problems are listed in window-problems.txt beside them and fail the run.
//   npm run screenshot [-- <folder> [language...]]   (default build/screenshots of the checkout; en and ar)
import { mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { startStack, callLog, control, repoRoot, servedGeoFiles, startMockTunnel } from './harness.mjs';
import { backendScript, reply, server } from './backend.mjs';
import { ELLIPSIS_ALLOWED, layoutProblems, englishTexts, englishOf, QUIT_TEXTS, MANY_SERVERS } from './visual.cases.mjs';
import { makeT } from '../src/i18n/index.js';

const folder = resolve(process.argv[2] || join(repoRoot, 'build', 'screenshots'));
const languages = process.argv.length > 3 ? process.argv.slice(3) : ['en', 'ar'];

// Defined before every script: the page has no automation of its own, so clicks, keys and waits
// are the page's own events and timers (on the wall clock).
const PRELUDE = `
const $ = (s) => document.querySelector(s);
const until = async (what, f, ms = 30000) => {
  for (const end = Date.now() + ms; !f(); await new Promise((r) => setTimeout(r, 100))) {
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
  }
};
const click = (s, i = 0) => {
  const el = document.querySelectorAll(s)[i];
  if (!el) throw new Error('nothing to click at ' + s);
  el.click();
};
const tab = (n) => click('nav.tabs button', ['home', 'servers', 'account'].indexOf(n));
const escape = (gone) => {
  (document.activeElement || document.body).dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  return until(gone + ' to close', () => !$(gone));
};
const setting = (name, modal) => { click('.account [data-setting="' + name + '"]'); return until(modal, () => !!$(modal)); };
const pause = (ms) => new Promise((r) => setTimeout(r, ms));
const store = () => {
  const root = document.getElementById('root');
  let fiber = root[Object.keys(root).find((k) => k.startsWith('__reactContainer$'))];
  while (fiber && typeof fiber.memoizedProps?.value?.subscribe !== 'function') fiber = fiber.child;
  if (!fiber) throw new Error('no store under the React root');
  return fiber.memoizedProps.value;
};
`;

async function inPage(stack, body) {
  const r = await control(stack, 'POST', '/control/eval', { script: `${PRELUDE}\n${body}` });
  if (!r.ok) throw new Error(r.error);
  return r.value;
}

// Whether the lists hold the long list's rows (a windowed list says how many it holds).
const LIST_AT_LEAST_2000 = "([...document.querySelectorAll('.server-body .server-rows')]"
  + ".reduce((sum, ul) => sum + Number(ul.dataset.count || 0), 0) >= 2000)";

// The screens in order: each script brings its screen up (and waits for it); `after` leaves it.
function walk(lang) {
  const t = makeT(lang);
  return [
    ['home', "await until('the ready page', () => $('.app')?.dataset.boot === 'ready', 60000); await pause(2500);"],
    ['servers', "tab('servers'); await until('the servers', () => !!$('.server-body .server-row'));"
      + " await until('the flag images', () => getComputedStyle($('.fi.fi-de')).backgroundImage.includes('url('));"],
    // A query typed as a key would put it: through the box's own value setter, then its input event.
    ['servers-search', `const box = $('input.search');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, 'frank');
      box.dispatchEvent(new Event('input', { bubbles: true }));
      await until('the search results', () => [...document.querySelectorAll('.server-body .server-row')].map((r) => r.textContent).join().includes('Frankfurt')
        && document.querySelectorAll('.server-body .server-row').length < 3);`,
    `const box = $('input.search');
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, '');
      box.dispatchEvent(new Event('input', { bubbles: true }));`],
    // The long list after a refresh, scrolled into its middle: the list's own scroll bar.
    ['servers-2000', `for (let i = 0; i < 4 && !${LIST_AT_LEAST_2000}; i++) {
        click('.toolbar .refresh');
        await pause(300);
        await until('the refresh', () => !$('.toolbar .refresh').disabled, 60000);
      }
      await until('the 2,000 servers', () => ${LIST_AT_LEAST_2000});
      const body = $('.server-body');
      body.scrollTop = body.scrollHeight / 2;
      await pause(500);`, "$('.server-body').scrollTop = 0;"],
    ['account', "tab('account'); await until('the account screen', () => !!$('.account'));"],
    ['account-end', "$('main').scrollTop = $('main').scrollHeight; await pause(300);", "$('main').scrollTop = 0;"],
    ['settings-language', "await setting('language', '.language-modal'); await pause(500);", "await escape('.language-modal');"],
    ['settings-dns', "await setting('dns', '.dns-modal'); await pause(500);", "await escape('.dns-modal');"],
    ['settings-protocol', "await setting('protocol', '.protocol-modal'); await pause(500);", "await escape('.protocol-modal');"],
    ['settings-notifications', "await setting('notifications', '.notifications-modal'); await pause(500);",
      "await escape('.notifications-modal');"],
    ['settings-redeem', "await setting('redeem', '.redeem-modal'); await pause(500);", "await escape('.redeem-modal');"],
    ['settings-feedback', "await setting('feedback', '.feedback-dialog'); await pause(500);", "await escape('.feedback-dialog');"],
    ['settings-routing', "await setting('routing', '.routing-modal'); await pause(500);"],
    // The rules mode, saved through the service, shows the geo box: missing, then downloaded.
    ['settings-routing-geo-missing', "click('.routing-modal .modes [role=\"radio\"]', 1);"
      + " await until('the geo box', () => !!$('.geo-assets button')); $('.geo-assets').scrollIntoView(); await pause(300);"],
    ['settings-routing-geo-ready', `click('.geo-assets button');
      await until('the ready geo files', () => $('.geo-assets .geo-status')?.textContent === ${JSON.stringify(t('routing.geoReady'))}, 60000);
      $('.geo-assets').scrollIntoView(); await pause(300);`, "await escape('.routing-modal');"],
    ['plans', "store().set({ modal: { name: 'plans' } }); await until('the plans', () => !!$('.plans-modal')); await pause(1000);",
      "await escape('.plans-modal');"],
    ['dialog-connect-failed', `store().set({ connectFailure: { serverId: 'de-1', triedNodes: 3 } });
      await until('the dialog', () => !!$('[aria-labelledby="connect-failed-title"]'));`, "store().set({ connectFailure: null });"],
    ['quit-dialog', `store().showQuitDialog(${JSON.stringify({ ...QUIT_TEXTS[lang], language: lang })});
      await until('the quit dialog', () => !!$('.quit-dialog'));`, "await escape('.quit-dialog');"],
  ];
}

async function measure(stack, lang) {
  return [
    ...(await inPage(stack, `return (${layoutProblems})(${JSON.stringify(ELLIPSIS_ALLOWED)});`)),
    ...(await inPage(stack, `return (${englishTexts})(${JSON.stringify(englishOf(lang))});`)),
  ];
}

async function oneLanguage(lang) {
  const dir = join(folder, lang);
  mkdirSync(dir, { recursive: true });
  const geoFiles = servedGeoFiles();
  const config = { feature_flags: { routing_enabled: true } };
  // The program fetches the list twice while it starts: the three come for both, the 2,000 for
  // a refresh.
  const three = backendScript().find((r) => r.path === '/api/v1/client/servers');
  const backend = backendScript({ config, more: [three, reply('GET', 'client/servers', { servers: MANY_SERVERS.map(server) })] });
  const stack = await startStack({ backend, gtk: true, settings: { language: lang }, assets: geoFiles.assets });
  const problems = [];
  const saved = [];
  const see = async (screen) => {
    const path = join(dir, `window-${screen}.png`);
    problems.push(...(await measure(stack, lang)).map((p) => `${screen}: ${p}`));
    const shot = await control(stack, 'POST', '/control/screenshot', { path });
    if (!shot.ok) throw new Error(`screenshot: ${shot.error}`);
    saved.push(path);
  };
  try {
    // The page answers scripts once the bridge carried its first calls.
    const end = Date.now() + 60000;
    while (!(await callLog(stack)).some((c) => c.name === 'GetConnectionMode')) {
      if (Date.now() > end) throw new Error('the page did not boot');
      await new Promise((r) => setTimeout(r, 250));
    }
    for (const [screen, bring, after] of walk(lang)) {
      await inPage(stack, bring);
      await see(screen);
      if (after) await inPage(stack, after);
    }
    // Connected for real: the service's mock tunnel, which the program then reports.
    await inPage(stack, "tab('home');");
    await startMockTunnel(stack);
    await inPage(stack, "await until('the connected state', () => !!$('.status-bar .dot.on')); await pause(500);");
    await see('home-connected');
    await control(stack, 'POST', '/control/quit');
    const timer = setTimeout(() => {}, 30000);
    await stack.shell.exited;
    clearTimeout(timer);
  } finally {
    // The window's program ends by its quit; xvfb-run passes its code on.
    await stack.stop();
    geoFiles.remove();
    writeFileSync(join(dir, 'window-problems.txt'), problems.join('\n'));
  }
  for (const p of saved) console.log(p);
  return problems.map((p) => `${lang} ${p}`);
}

let failed = false;
for (const lang of languages) {
  try {
    const problems = await oneLanguage(lang);
    if (problems.length) {
      failed = true;
      console.error(problems.join('\n'));
    }
  } catch (e) {
    failed = true;
    console.error(`${lang}: ${e.stack ?? e}`);
  }
}
process.exit(failed ? 1 : 0);
