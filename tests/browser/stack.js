// The whole system for browser tests, on this machine alone: a local release channel that
// serves the stand-in runtime as signed releases, the built lumetra-mcp with a private home,
// configuration and data folder in a temporary folder (and a `systemctl` of its own first on
// PATH, so that autostart never reaches the real session), the service that its `start`
// launches, and `dashboard serve`. Nothing is stubbed. Every command is bounded, and what a
// stack started ends with it.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import * as harness from './harness.js';

const BINS = {
  lumetra: process.env.LUMETRA_MCP_BIN,
  standin: process.env.LUMETRA_STANDIN_BIN,
  releaseHost: process.env.LUMETRA_RELEASE_HOST_BIN,
  signManifest: process.env.LUMETRA_SIGN_MANIFEST_BIN,
};

// Why the tests of a stack cannot run here, or false.
export const skipStack = Object.values(BINS).every(Boolean)
  ? false
  : 'LUMETRA_MCP_BIN, LUMETRA_STANDIN_BIN, LUMETRA_RELEASE_HOST_BIN and LUMETRA_SIGN_MANIFEST_BIN are not all set';

// One generous bound for whatever a command or the service waits on, on a loaded machine.
export const GENEROUS_MS = 90000;

// The harness's waits with that one deadline: everything a stack's page shows rests on the
// service and the dashboard, which a loaded machine slows down.
const generous = (options) => ({ timeout: GENEROUS_MS, ...options });
export const eventually = (check, options) => harness.eventually(check, generous(options));
export const textIs = (page, selector, expected) => harness.textIs(page, selector, expected, generous());
export const visible = (page, selector, want = true) => harness.visible(page, selector, want, generous());
export const hasToast = (page, message, type) => harness.hasToast(page, message, type, generous());

// A port from the tests' port source (tests/support/free_port.py): outside the ephemeral
// range, free, and reserved for as long as this process runs, by a holder that watches it.
export function freePort() {
  const script = fileURLToPath(new URL('../support/free_port.py', import.meta.url));
  return new Promise((resolve, reject) => {
    const holder = spawn('python3', [script, '--while-pid', String(process.pid)],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    holder.unref();
    let out = '';
    holder.once('error', reject);
    holder.stdout.on('data', (d) => { out += d; });
    holder.stdout.on('end', () => {
      const port = Number.parseInt(out, 10);
      if (Number.isInteger(port)) resolve(port); else reject(new Error(`no port: ${out}`));
    });
  });
}

// Runs a program to its end within `timeout` ms (then it is killed): its exit code and output.
export function run(program, args, { env, timeout = GENEROUS_MS } = {}) {
  return new Promise((resolve) => {
    execFile(program, args, { env, timeout, killSignal: 'SIGKILL', maxBuffer: 16 << 20 }, (error, out, err) => {
      resolve({ code: error ? (error.code ?? error.signal) : 0, out: String(out), err: String(err) });
    });
  });
}

// A long-running child whose output is kept for failure messages.
function startChild(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

// The first line a child writes on its standard output, within the bound.
function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} wrote nothing: ${child.output}`)), GENEROUS_MS);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) {
        clearTimeout(timer);
        resolve(out.slice(0, out.indexOf('\n')));
      }
    });
    child.once('exit', () => reject(new Error(`${what} ended: ${child.output}`)));
  });
}

async function answers(url) {
  await eventually(async () => {
    const res = await fetch(url);
    assert.equal(res.status, 200);
  }, { interval: 50 });
}

// A `systemctl` that does on disk what the real one does for `--user enable` and `disable`.
function fakeSystemctl(bin, units) {
  const script = path.join(bin, 'systemctl');
  fs.writeFileSync(script, `#!/bin/sh
d='${units}'
case "$2" in
enable) mkdir -p "$d/default.target.wants" && ln -sf "$d/$3" "$d/default.target.wants/$3" ;;
disable) rm -f "$d/default.target.wants/$3" ;;
esac
`, { mode: 0o700 });
}

// The environment of everything the stack runs: the caller's, without its own LUMETRA_*,
// APPDATA, USERPROFILE and XDG_* settings, with the private folders and the channel.
function privateEnv(root, extra) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!/^(LUMETRA_|XDG_|APPDATA$|USERPROFILE$|DBUS_SESSION_BUS_ADDRESS$)/.test(name)) env[name] = value;
  }
  return {
    ...env,
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'config'),
    XDG_DATA_HOME: path.join(root, 'data'),
    PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
    LUMETRA_MCP_ALLOW_INSECURE_UPDATES: '1',
    LUMETRA_MCP_AUTO_UPDATE: '0',
    LUMETRA_STANDIN_FAULTS: path.join(root, 'faults.json'),
    LUMETRA_STANDIN_EVENTS: path.join(root, 'events.jsonl'),
    NO_COLOR: '1',
    ...extra,
  };
}

let stackBrowser = null;

// One browser for the stack tests of a test file: launched before them, closed after them.
export function useStackBrowser() {
  before(async () => {
    if (!skipStack) stackBrowser = await harness.launchBrowser();
  });
  after(async () => {
    if (stackBrowser) await stackBrowser.close();
  });
}

// Runs `use` with a fresh stack, closed however `use` ends.
export async function withStack(options, use) {
  const stack = await Stack.open(options);
  try {
    await use(stack);
  } finally {
    await stack.close();
  }
}

export class Stack {
  // A stack whose channel serves `release` and whose runtime starts with `faults`; the service
  // is started, and the dashboard serves on a port of its own.
  static async open({ faults = {}, release = '1.0.0' } = {}) {
    const stack = new Stack(fs.mkdtempSync(path.join(os.tmpdir(), 'lumetra-stack-')));
    try {
      await stack.#begin(faults, release);
    } catch (e) {
      await stack.close();
      throw e;
    }
    return stack;
  }

  constructor(root) {
    this.root = root;
    this.children = [];
    this.contexts = [];
  }

  async #begin(faults, release) {
    for (const folder of ['home', 'config/systemd/user', 'data', 'bin', 'site/lumetra-mcp', 'projects']) {
      fs.mkdirSync(path.join(this.root, folder), { recursive: true });
    }
    fakeSystemctl(path.join(this.root, 'bin'), path.join(this.root, 'config', 'systemd', 'user'));
    this.writeFaults(faults);
    const host = startChild(BINS.releaseHost, [path.join(this.root, 'site')], process.env);
    this.children.push(host);
    this.channel = `http://127.0.0.1:${Number.parseInt(await firstLine(host, 'the release host'), 10)}/lumetra-mcp`;
    this.servicePort = await freePort();
    this.env = privateEnv(this.root, { LUMETRA_MCP_BASE_URL: this.channel, LUMETRA_PORT: String(this.servicePort) });
    this.installDir = path.join(this.root, 'home', '.lumetra-mcp');
    await this.publish(release, 1);
    await this.cli(['start']);
    const port = await freePort();
    this.dashboard = startChild(BINS.lumetra, ['dashboard', 'serve', '--port', String(port)], this.env);
    this.children.push(this.dashboard);
    this.url = `http://127.0.0.1:${port}`;
    await answers(`${this.url}/api/dashboard/identity`);
  }

  // A folder of the private projects folder, made when missing.
  project(name) {
    const folder = path.join(this.root, 'projects', name);
    fs.mkdirSync(folder, { recursive: true });
    return fs.realpathSync(folder);
  }

  // The runtime's faults from its next start on (see tests/support/standin_runtime.hpp).
  writeFaults(faults) {
    fs.writeFileSync(path.join(this.root, 'faults.json'), JSON.stringify(faults));
  }

  // The stand-in runtime's events of `kind` so far (see tests/support/standin_runtime.hpp).
  events(kind) {
    const file = path.join(this.root, 'events.jsonl');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)
      .map((line) => { try { return JSON.parse(line); } catch (_) { return null; } })
      .filter((event) => event && event.event === kind);
  }

  // How many times the runtime was asked `action` of `tool`.
  toolCalls(action, tool = 'lumetra_manage_repos') {
    return this.events('request').filter((e) => e.tool === tool && e.action === action).length;
  }

  // Publishes the stand-in as release `version`, the channel's latest, with sequence `sequence`.
  async publish(version, sequence) {
    const channel = path.join(this.root, 'site', 'lumetra-mcp');
    const base = path.join(channel, 'base', version);
    const manifests = path.join(channel, 'manifests', version);
    fs.mkdirSync(base, { recursive: true });
    fs.mkdirSync(manifests, { recursive: true });
    const runtime = path.join(base, 'lumetra_mcp');
    // Bytes of its own per version, as every release has.
    fs.writeFileSync(runtime, Buffer.concat([fs.readFileSync(BINS.standin), Buffer.from(`\nlumetra stand-in runtime ${version}\n`)]), { mode: 0o755 });
    const signed = await run(BINS.signManifest, ['--out', channel, '--release', version, '--base-url', this.channel,
      '--runtime', runtime, '--sequence', String(sequence)]);
    assert.equal(signed.code, 0, signed.err);
    for (const name of ['manifest.json', 'manifest.sig']) fs.copyFileSync(path.join(channel, name), path.join(manifests, name));
  }

  // Runs `lumetra-mcp args...` as the user beside the page would; fails on a non-zero exit
  // unless `check` is false.
  async cli(args, { check = true } = {}) {
    const done = await run(BINS.lumetra, args, { env: this.env });
    if (check) assert.equal(done.code, 0, `lumetra-mcp ${args.join(' ')}: ${done.out}${done.err}`);
    return done;
  }

  // A new browser context on the dashboard (one per tab group: its pages share storage), in
  // the browser of this test file (useStackBrowser).
  async context(options = {}) {
    const context = await stackBrowser.newContext({ viewport: { width: 1180, height: 820 }, ...options });
    // Clicks, loads and reads wait as long as the waits above.
    context.setDefaultTimeout(GENEROUS_MS);
    this.contexts.push(context);
    return context;
  }

  // A page of `context` on the dashboard at `hash`, keeping every toast and page error.
  async open(context, hash = '') {
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(String(err)));
    await harness.logToasts(page);
    await page.goto(`${this.url}/${hash}`);
    return page;
  }

  // What the dashboard wrote, for failure messages.
  get log() {
    return this.dashboard ? this.dashboard.output : '';
  }

  async close() {
    for (const context of this.contexts) await context.close().catch(() => {});
    if (this.env) await run(BINS.lumetra, ['stop'], { env: this.env, timeout: 30000 });
    // A service that did not stop ends by the pid it recorded, when that is still ours.
    const pid = Number.parseInt(readOr(path.join(this.installDir || '', 'lumetra.pid'), ''), 10);
    if (Number.isInteger(pid) && readOr(`/proc/${pid}/comm`, '').trim() === 'lumetra-mcp') {
      try { process.kill(pid, 'SIGKILL'); } catch (_) { /* gone meanwhile */ }
    }
    for (const child of this.children) child.kill('SIGKILL');
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

function readOr(file, fallback) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch (_) {
    return fallback;
  }
}
