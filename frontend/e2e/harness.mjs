// The end-to-end stack: the fake-backend program, `ormeld --pipe` on a private socket and
// koravi-testshell serving the built page over a loopback App, with headless Chromium (Debian's,
// driven by playwright-core) as the web view. Every run has its own temporary folder, socket
// and token; nothing leaves 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { request as httpsRequest } from 'node:https';
import { connect, createServer } from 'node:net';
import { mkdtempSync, rmSync, writeFileSync, mkdirSync, existsSync, readFileSync } from 'node:fs';
import { randomUUID } from 'node:crypto';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { OPERATION_IDS } from '../src/lib/bindings.gen.js';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = resolve(here, '..', '..');

// The build folder whose programs run: ORMEL_BUILD_DIR, else the one scripts/test builds.
export function buildDir() {
  return resolve(process.env.ORMEL_BUILD_DIR || join(repoRoot, 'build', 'asan'));
}

export function programs(dir = buildDir()) {
  const p = {
    fakeBackend: join(dir, 'tools', 'fakebackend', 'fake-backend'),
    ormeld: join(dir, 'cmd', 'ormeld', 'ormeld'),
    testShell: join(dir, 'tools', 'testshell', 'koravi-testshell'),
  };
  for (const [name, path] of Object.entries(p)) {
    if (!existsSync(path)) throw new Error(`${name} is not built: ${path} (build the C++ tree first, or set ORMEL_BUILD_DIR)`);
  }
  return p;
}

// The test installer the direct-update cases serve and start.
export const testInstaller = (dir = buildDir()) => join(dir, 'tools', 'testinstaller', 'ormel-testinstaller');

// The demo's helper, which writes geo files (`geofiles DIR [--full]`).
export function demoProgram(dir = buildDir()) {
  const path = join(dir, 'tools', 'demo', 'ormel-demo');
  if (!existsSync(path)) throw new Error(`ormel-demo is not built: ${path}`);
  return path;
}

// The geo files the asset host serves for a successful download: full files the demo's helper
// writes into a folder of their own, at the paths of the build's geo addresses. remove() deletes
// the folder.
export function servedGeoFiles() {
  const dir = mkdtempSync(join(tmpdir(), `koravi-e2e-geo-${process.pid}-`));
  execFileSync(demoProgram(), ['geofiles', dir, '--full']);
  const files = ['geoip.dat', 'geosite.dat'];
  const paths = { 'geoip.dat': new URL(buildSetting('ORMEL_GEOIP_URL')).pathname,
    'geosite.dat': new URL(buildSetting('ORMEL_GEOSITE_URL')).pathname };
  return {
    dir, files, paths,
    assets: files.map((f) => ({ method: 'GET', path: paths[f], body_file: join(dir, f) })),
    remove: () => rmSync(dir, { recursive: true, force: true }),
  };
}

// A text setting of the build (its CMake cache).
export function buildSetting(name, dir = buildDir()) {
  const m = new RegExp(`^${name}:STRING=(.*)$`, 'm').exec(readFileSync(join(dir, 'CMakeCache.txt'), 'utf8'));
  if (!m) throw new Error(`the build names no ${name}`);
  return m[1];
}

// The build's asset host, of the direct update and the geo files' default addresses.
export const assetHost = (dir = buildDir()) => buildSetting('ORMEL_UPDATE_ASSET_HOST', dir);

// A certificate authority made for one run and a certificate it signs for host, with the
// openssl program: {ca, cert, key} file paths in dir.
function testCertificates(dir, host) {
  const f = (n) => join(dir, n);
  const run = (...args) => execFileSync('openssl', args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-keyout', f('ca-key.pem'), '-out', f('ca.pem'), '-days', '2', '-subj', '/CN=Ormel e2e CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', ...ec, '-keyout', f('asset-key.pem'), '-out', f('asset.csr'), '-subj', `/CN=${host}`);
  const san = /^[0-9.]+$/.test(host) ? `IP:${host}` : `DNS:${host}`;
  writeFileSync(f('asset.ext'), `subjectAltName=${san}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n`);
  run('x509', '-req', '-in', f('asset.csr'), '-CA', f('ca.pem'), '-CAkey', f('ca-key.pem'), '-CAcreateserial',
    '-out', f('asset.pem'), '-days', '2', '-extfile', f('asset.ext'));
  return { ca: f('ca.pem'), cert: f('asset.pem'), key: f('asset-key.pem') };
}

export const CHROMIUM = process.env.ORMEL_CHROMIUM || '/usr/bin/chromium';

const NAMES = new Map(Object.entries(OPERATION_IDS).map(([name, id]) => [id, name]));
export const operationName = (id) => NAMES.get(id) ?? `#${id}`;

const childEnv = (extra = {}) => ({ ...process.env, ...extra });

// A child whose first line on the given stream (or the first that satisfies want) it waits for.
class Child {
  // cleanEnd: whether an end after SIGTERM is the program's normal one (code 0 by default).
  constructor(name, argv, { env, stream = 'stdout', want = () => true, timeoutMs = 30000, cleanEnd } = {}) {
    this.name = name;
    this.cleanEnd = cleanEnd ?? (({ code }) => code === 0);
    this.log = [];
    this.proc = spawn(argv[0], argv.slice(1), { env: childEnv(env), stdio: ['pipe', 'pipe', 'pipe'] });
    this.exited = new Promise((res) => this.proc.on('exit', (code, signal) => res({ code, signal })));
    this.ready = new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error(`${name} did not start in ${timeoutMs} ms:\n${this.tail()}`)), timeoutMs);
      const lines = [];
      for (const s of ['stdout', 'stderr']) {
        createInterface({ input: this.proc[s] }).on('line', (line) => {
          this.log.push(`${s}: ${line}`);
          if (this.log.length > 200) this.log.shift();
          if (s === stream && want(line)) {
            lines.push(line);
            clearTimeout(timer);
            res(line);
          }
        });
      }
      this.exited.then(({ code, signal }) => {
        clearTimeout(timer);
        rej(new Error(`${name} ended before it was ready (code ${code}, signal ${signal}):\n${this.tail()}`));
      });
    });
    this.ready.catch(() => {});
  }
  tail() {
    return this.log.slice(-30).join('\n');
  }
  async stop() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
    const r = await this.exited;
    clearTimeout(timer);
    return r;
  }
}

// A relay between the program and the service's pipe that keeps every request line the program
// sends ({id, method, params, answer()}, in order, in requests; answer() is the service's response
// line once it came); close() stops it.
async function pipeRecorder(listenPath, servicePath) {
  const requests = [];
  const lines = (onLine) => {
    let buf = '';
    return (d) => {
      buf += d.toString('utf8');
      for (let nl = buf.indexOf('\n'); nl >= 0; nl = buf.indexOf('\n')) {
        try { onLine(JSON.parse(buf.slice(0, nl))); } catch { /* not a JSON line: passed on all the same */ }
        buf = buf.slice(nl + 1);
      }
    };
  };
  const conns = new Set();
  const server = createServer((client) => {
    const upstream = connect(servicePath);
    conns.add(client).add(upstream);
    // Answers come in the order of this connection's requests.
    const waiting = [];
    const request = lines((r) => {
      const rec = { id: r.id, method: r.method, params: r.params ?? null, response: undefined, answer: () => rec.response };
      requests.push(rec);
      waiting.push(rec);
    });
    const response = lines((r) => { const rec = waiting.shift(); if (rec) rec.response = r; });
    client.on('data', (d) => { request(d); upstream.write(d); });
    upstream.on('data', (d) => { response(d); client.write(d); });
    for (const [a, b] of [[client, upstream], [upstream, client]]) {
      a.on('end', () => b.end());
      a.on('error', () => b.destroy());
      a.on('close', () => { conns.delete(a); b.destroy(); });
    }
  });
  await new Promise((res, rej) => { server.once('error', rej); server.listen(listenPath, res); });
  return {
    requests,
    close: () => new Promise((res) => { for (const c of conns) c.destroy(); server.close(() => res()); }),
  };
}

// The run's certificates for the backend on HTTPS, for 127.0.0.1, in a folder of their own.
function makeCertificates(dir) {
  const d = join(dir, 'backend-tls');
  mkdirSync(d);
  return testCertificates(d, '127.0.0.1');
}

// Starts the three programs. backend: the fake backend's script (an array of replies);
// service: false leaves the pipe without a server; settings: the desktop settings record the
// data folder starts with; gtk: the real window on a private X server (Xvfb) in place of the
// loopback shell; tray: the test shell's headless tray, so that quits ask first; assets: the
// script of the direct update's asset host, a second fake backend on HTTPS with a certificate
// for the build's asset host name, which the program's direct update and the service's geo-file
// downloads reach through their dial hooks; recordPipe:
// the program reaches the service through a relay whose requests are stack.pipeRequests; tls: the
// backend on HTTPS with a certificate of the run's own CA, which the App trusts.
// A reporting file whose consent notice was acknowledged with both choices off: the cases that
// are not about reporting see neither the notice nor any analytics.
function acknowledgedReporting(data) {
  const dir = join(data, 'reporting');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(join(dir, 'reporting.json'), JSON.stringify({
    install_id: randomUUID(), sentry_install_id: randomUUID(), installed_at: new Date().toISOString(),
    preferences: { usage_analytics: false, crash_reports: false, consent_version: 1, needs_consent: false },
  }), { mode: 0o600 });
}

// reporting: "acknowledged" (the notice answered, both choices off) or "fresh" (a first start);
// lang: the test shell's LANG, which decides the region of a first start's consent rule;
// servicePipe: the pipe of a service the caller runs (no ormeld is started).
export async function startStack({ backend = [], service = true, servicePipe = null, settings = null, gtk = false, tray = false, assets = null, recordPipe = false, tls = false, reporting = 'acknowledged', lang = 'en_US.UTF-8' } = {}) {
  const bin = programs();
  const root = mkdtempSync(join(tmpdir(), `koravi-e2e-${process.pid}-`));
  const children = [];
  const stack = {
    root,
    children,
    // Stops the programs, last started first; fails when one ended badly (a sanitizer's
    // report included), after all are stopped.
    async stop() {
      if (stack.recorder) await stack.recorder.close();
      const bad = [];
      for (const c of [...children].reverse()) {
        const { code, signal } = await c.stop();
        if (!c.cleanEnd({ code, signal, log: c.log })) bad.push(`${c.name} ended with code ${code}, signal ${signal}:\n${c.tail()}`);
      }
      children.length = 0;
      rmSync(root, { recursive: true, force: true });
      if (bad.length) throw new Error(bad.join('\n'));
    },
  };
  try {
    const script = join(root, 'backend.json');
    writeFileSync(script, JSON.stringify(backend));
    const certs = tls ? makeCertificates(root) : null;
    stack.caPEM = certs ? readFileSync(certs.ca, 'utf8') : '';
    const tlsArgs = certs ? ['--tls-cert', certs.cert, '--tls-key', certs.key] : [];
    const fb = new Child('fake-backend', [bin.fakeBackend, '--script', script, ...tlsArgs]);
    children.push(fb);
    stack.backendURL = await fb.ready;

    let assetArgs = [];
    if (assets) {
      const certs = testCertificates(root, assetHost());
      const assetScript = join(root, 'assets.json');
      writeFileSync(assetScript, JSON.stringify(assets));
      const ah = new Child('asset-host', [bin.fakeBackend, '--script', assetScript, '--tls-cert', certs.cert, '--tls-key', certs.key]);
      children.push(ah);
      stack.assetURL = await ah.ready;
      stack.assetCAPEM = readFileSync(certs.ca, 'utf8');
      assetArgs = [`--asset-dial=127.0.0.1:${new URL(stack.assetURL).port}`, `--asset-ca=${certs.ca}`];
    }

    const pipe = servicePipe ?? join(root, 'ormel.sock');
    stack.pipe = pipe;
    if (service && !servicePipe) {
      mkdirSync(join(root, 'programdata'));
      // The service's own folder, where its geo files lie: the run's, never the build's.
      stack.programDir = join(root, 'program');
      mkdirSync(stack.programDir);
      const want = `ormeld listening on ${pipe}`;
      const svc = new Child('ormeld', [bin.ormeld, '--pipe', '--pipe-name', pipe, ...assetArgs], {
        env: { ORMEL_PROGRAMDATA_DIR: join(root, 'programdata'), ORMEL_PROGRAM_DIR: stack.programDir },
        stream: 'stderr',
        want: (l) => l === want,
      });
      children.push(svc);
      await svc.ready;
    }

    let programPipe = pipe;
    if (recordPipe) {
      programPipe = join(root, 'ormel-relay.sock');
      stack.recorder = await pipeRecorder(programPipe, pipe);
      stack.pipeRequests = stack.recorder.requests;
    }

    const data = join(root, 'data');
    stack.data = data;
    mkdirSync(data);
    if (settings) writeFileSync(join(data, 'desktop-settings.json'), JSON.stringify(settings));
    if (reporting === 'acknowledged') acknowledgedReporting(data);
    const argv = [
      bin.testShell, `--backend=${stack.backendURL}`, `--pipe=${programPipe}`, `--data-dir=${data}`,
      `--runtime-dir=${join(root, 'run')}`, '--channel=dev', `--service-program=${bin.ormeld}`, ...assetArgs,
    ];
    if (tray) argv.push('--tray');
    if (certs) argv.push(`--ca=${certs.ca}`);
    const display = gtk
      ? {
          argv: ['/usr/bin/xvfb-run', '-a', '-s', '-screen 0 480x800x24', '/usr/bin/dbus-run-session', '--', ...argv, '--shell=gtk'],
          // GTK, fontconfig and the JavaScript engine keep their caches to the end of the
          // process: no leak report for the window's program.
          env: { WEBKIT_DISABLE_COMPOSITING_MODE: '1', LIBGL_ALWAYS_SOFTWARE: '1', ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1' },
        }
      : { argv, env: {} };
    display.env = { ...display.env, LANG: lang, LC_ALL: '', LC_MESSAGES: '' };
    const shell = new Child('koravi-testshell', display.argv, { env: display.env, want: (l) => l.startsWith('{'), timeoutMs: 90000 });
    children.push(shell);
    const ready = JSON.parse(await shell.ready);
    stack.origin = ready.url;
    stack.token = ready.token;
    stack.shell = shell;
    return stack;
  } catch (e) {
    await stack.stop().catch(() => {});
    throw e;
  }
}

export async function control(stack, method, path, body) {
  const r = await fetch(`${stack.origin}${path}`, {
    method,
    headers: { 'X-Koravi-Token': stack.token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status}`);
  return r.json();
}

// A control of the fake backend (tools/fakebackend/main.cpp), over HTTPS with the run's CA when
// the stack has one: GET /control/requests, POST /control/script.
export function backendControl(stack, method, path, body) {
  return hostControl(new URL(path, stack.backendURL), { ca: stack.caPEM }, method, path, body);
}

// The same control of the asset host, whose certificate names the build's asset host.
export function assetControl(stack, method, path, body) {
  return hostControl(new URL(path, stack.assetURL), { ca: stack.assetCAPEM, servername: assetHost() }, method, path, body);
}

function hostControl(url, tls, method, path, body) {
  if (url.protocol === 'http:') {
    return fetch(url, { method, body: body === undefined ? undefined : JSON.stringify(body) }).then((r) => r.json());
  }
  return new Promise((resolveCall, rejectCall) => {
    const req = httpsRequest(url, { method, ...tls }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => {
        if (res.statusCode !== 200) rejectCall(new Error(`${method} ${path}: ${res.statusCode} ${text}`));
        else resolveCall(JSON.parse(text));
      });
    });
    req.on('error', rejectCall);
    req.end(body === undefined ? undefined : JSON.stringify(body));
  });
}

// The requests the fake backend received for the method and the path below its base path.
export async function backendRequests(stack, method, path) {
  const { requests } = await backendControl(stack, 'GET', '/control/requests');
  return requests.filter((r) => r.method === method && r.path === `/api/v1/${path}`);
}

// One request to the service over its pipe, as the desktop program sends it (a JSON line, one
// line back); resolves to the response's result, rejects with its error.
export function serviceCall(stack, method, params, { timeoutMs = 15000 } = {}) {
  return new Promise((resolveCall, rejectCall) => {
    const sock = connect(stack.pipe);
    sock.setEncoding('utf8');
    let buf = '';
    const timer = setTimeout(() => { sock.destroy(); rejectCall(new Error(`${method}: no answer in ${timeoutMs} ms`)); }, timeoutMs);
    const done = (fn, v) => { clearTimeout(timer); sock.destroy(); fn(v); };
    sock.on('error', (e) => done(rejectCall, e));
    sock.on('connect', () => {
      const req = { id: `e2e-${method}`, method };
      if (params !== undefined) req.params = params;
      sock.write(`${JSON.stringify(req)}\n`);
    });
    sock.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl < 0) return;
      const r = JSON.parse(buf.slice(0, nl));
      if (r.ok) done(resolveCall, r.result ?? null);
      else done(rejectCall, new Error(`${method}: ${r.error?.code}: ${r.error?.message}`));
    });
  });
}

// Starts a tunnel on the service's mock runtime, outside the desktop program, and waits until
// the service reports it connected. The document has a routing section, as every document the
// program builds does: a policy update rewrites its LAN rules.
export async function startMockTunnel(stack, { nodeId = 'de-1' } = {}) {
  const config = {
    routing: { rules: [] },
    outbounds: [{ tag: 'proxy', settings: { vnext: [{ address: '127.0.0.1', port: 443 }] } }],
  };
  await serviceCall(stack, 'StartTunnel', { configJson: JSON.stringify(config), nodeId, connectionId: 'e2e-conn' });
  const end = Date.now() + 15000;
  for (;;) {
    const status = await serviceCall(stack, 'GetStatus');
    if (status?.status === 'connected') return status;
    if (Date.now() > end) throw new Error(`the mock tunnel did not connect: ${JSON.stringify(status)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// The program's call log: [{name, ok}] in the order the calls began.
export async function callLog(stack) {
  const { calls } = await control(stack, 'GET', '/control/calls');
  return calls.map((c) => ({ name: operationName(c.id), ok: c.ok }));
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

// A new page on the stack, on Playwright's clock from before the page's first script, so that
// the page's own waits pass when the case moves the clock, not with the wall clock.
export async function openPage(browser, stack) {
  const context = await browser.newContext({ viewport: { width: 416, height: 716 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  trackCalls(page);
  await page.clock.install();
  await page.goto(`${stack.origin}/?token=${stack.token}`);
  return { page, context, errors };
}

// The page's bridge calls in flight, each with its place in the order they began. The browser
// holds six connections to the shell, one of them the event poll: a clock that runs on while the
// program is still answering the polls of the last step queues the next step's polls behind
// them, and the boot's own calls wait behind both.
const calls = new WeakMap();
function trackCalls(page) {
  const state = { began: 0, pending: new Map() };
  calls.set(page, state);
  const isCall = (r) => r.method() === 'POST' && new URL(r.url()).pathname === '/__koravi/call';
  page.on('request', (r) => { if (isCall(r)) state.pending.set(r, state.began++); });
  page.on('requestfinished', (r) => state.pending.delete(r));
  page.on('requestfailed', (r) => state.pending.delete(r));
}

// Waits (at most limitMs of wall time) until the page's calls that began at or after `since`
// are answered; one that runs longer (a connect waiting on its probe) is not waited for.
async function callsAnswered(page, since, limitMs = 2000) {
  const state = calls.get(page);
  if (!state) return;
  const end = Date.now() + limitMs;
  const waiting = () => [...state.pending.values()].some((n) => n >= since);
  while (waiting() && Date.now() < end) await new Promise((r) => setTimeout(r, 5));
}

// Moves the page's clock in steps until pred (run in the page) holds: a wait that the page
// registers after a step is met by the next one, taken once the program has answered the calls
// of this one. Fails after limitMs of wall time.
export async function advanceUntil(page, pred, { arg, stepMs = 500, limitMs = 45000, what = 'condition' } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    if (await page.evaluate(pred, arg)) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    const since = calls.get(page)?.began ?? 0;
    await page.clock.runFor(stepMs);
    await new Promise((r) => setTimeout(r, 20));
    await callsAnswered(page, since);
  }
}

// An App operation called from the page through the shell's bridge, as the page calls it:
// {ok: true, value} or {ok: false, error} (an AppError's object when the text is one).
export function appCall(page, name, args = []) {
  const id = OPERATION_IDS[name];
  if (id === undefined) throw new Error(`no operation ${name}`);
  return page.evaluate(async ([opId, opArgs]) => {
    try {
      return { ok: true, value: await window.__koraviBridge.call(opId, opArgs) };
    } catch (e) {
      const text = String(e?.message ?? e);
      try { return { ok: false, error: JSON.parse(text) }; } catch { return { ok: false, error: text }; }
    }
  }, [id, args]);
}

// The page's calls from now on with their arguments, as the bridge posts them to the shell:
// a list that fills as the page calls ({name, args}).
export function watchCalls(page) {
  const seen = [];
  page.on('request', (r) => {
    if (r.method() !== 'POST' || new URL(r.url()).pathname !== '/__koravi/call') return;
    const body = r.postDataJSON();
    seen.push({ name: operationName(body.id), args: JSON.parse(body.args) });
  });
  return seen;
}

// Waits (on the wall clock: the program's answers do not wait on the page's) until the call
// log has n calls of name (with that outcome when ok is given).
export async function untilCalled(stack, name, n, ok, { limitMs = 30000 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const log = await callLog(stack);
    if (count(log, name, ok) >= n) return log;
    if (Date.now() > end) throw new Error(`${name} was called ${count(log, name, ok)} times, not ${n}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

export const count = (log, name, ok) => log.filter((c) => c.name === name && (ok === undefined || c.ok === ok)).length;
export const texts = (page, sel) => page.locator(sel).allTextContents();

// The bottom tabs: "home", "servers", "account".
export async function openTab(page, tab) {
  await page.locator('nav.tabs button').nth(['home', 'servers', 'account'].indexOf(tab)).click();
}

export async function openServers(page) {
  await openTab(page, 'servers');
  await advanceUntil(page, () => document.querySelectorAll('.server-section').length > 0, { what: 'the server sections' });
}

export const bootState = (page) => page.evaluate(() => document.querySelector('.app')?.dataset.boot ?? '');

export async function untilBoot(page, state) {
  await advanceUntil(page, (s) => document.querySelector('.app')?.dataset.boot === s, {
    arg: state,
    what: `boot state "${state}"`,
  });
}

// Runs body({stack, page}) over a page on its own stack, booted to `boot`; `before(stack)` runs
// before the page opens. The case fails on a page error; the page and the stack end either way
// (a page left open keeps its renderer and its polls running through every later case).
export async function onPage(browser, { boot = 'ready', before, ...stackOptions }, body) {
  const stack = await startStack(stackOptions);
  let context;
  try {
    if (before) await before(stack);
    const opened = await openPage(browser, stack);
    context = opened.context;
    await untilBoot(opened.page, boot);
    await body({ stack, page: opened.page });
    assert.deepEqual(opened.errors, []);
  } finally {
    if (context) await context.close();
    await stack.stop();
  }
}
