// The real window under Xvfb once the page has booted: koravi-testshell --shell=gtk (the
// desktop program's start-up over the GTK window) on the fake backend and ormeld --pipe,
// saved as a PNG.   npm run screenshot [-- <file.png> [language]]   (default /tmp/koravi-home.png, "en")
import { resolve } from 'node:path';
import { startStack, callLog, control } from './harness.mjs';
import { backendScript } from './backend.mjs';

const out = resolve(process.argv[2] || '/tmp/koravi-home.png');
const language = process.argv[3] || 'en';
const stack = await startStack({ backend: backendScript(), gtk: true, settings: { language } });
let failed = false;
try {
  // The last call of a boot that reached "ready"; the wall clock runs here (the orphan check's
  // retries take about 9 s).
  const end = Date.now() + 60000;
  for (;;) {
    const log = await callLog(stack);
    if (log.some((c) => c.name === 'GetConnectionMode')) break;
    if (Date.now() > end) throw new Error(`the page did not boot: ${log.map((c) => c.name).join(', ')}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  // The flag style sheet comes 1.5 s after the first paint.
  await new Promise((r) => setTimeout(r, 2500));
  const shot = await control(stack, 'POST', '/control/screenshot', { path: out });
  if (!shot.ok) throw new Error(`screenshot: ${shot.error}`);
  await control(stack, 'POST', '/control/quit');
  const timer = setTimeout(() => {}, 30000);
  await stack.shell.exited;
  clearTimeout(timer);
  console.log(out);
} catch (e) {
  failed = true;
  console.error(e.stack ?? e);
} finally {
  // The window's program ends by its quit; xvfb-run passes its code on.
  await stack.stop().catch((e) => { failed = true; console.error(String(e)); });
}
process.exit(failed ? 1 : 0);
