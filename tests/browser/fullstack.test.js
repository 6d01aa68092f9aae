// Full-stack runs: the built lumetra-mcp serves the dashboard from its own embedded files and
// answers the page from its service, which runs the stand-in runtime published on a local
// release channel, with a private HOME. Nothing is stubbed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, hasToast, launchBrowser, logToasts, textIs } from './harness.js';

const bin = process.env.LUMETRA_MCP_BIN;
const standinBin = process.env.LUMETRA_STANDIN_BIN;
const hostBin = process.env.LUMETRA_RELEASE_HOST_BIN;
const signBin = process.env.LUMETRA_SIGN_MANIFEST_BIN;
const skip = !bin || !standinBin || !hostBin || !signBin
  ? 'LUMETRA_MCP_BIN, LUMETRA_STANDIN_BIN, LUMETRA_RELEASE_HOST_BIN and LUMETRA_SIGN_MANIFEST_BIN are not set'
  : false;

// A port from the tests' port source (tests/support/free_port.py): outside the ephemeral
// range, free, and reserved for as long as this process runs, by a holder that watches it.
function freePort() {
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

// A child whose output is kept for the failure message, killed when the suite ends.
function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  return child;
}

// Serves `root`/site on a free port and publishes the stand-in there as release `version`,
// signed with the build's development key, as scripts/local_channel.sh does; the channel's URL.
async function publishStandin(root, version, children) {
  const site = path.join(root, 'site', 'lumetra-mcp');
  fs.mkdirSync(path.join(site, 'base', version), { recursive: true });
  fs.mkdirSync(path.join(site, 'manifests', version), { recursive: true });
  const host = start(hostBin, [path.join(root, 'site')], process.env);
  children.push(host);
  const port = await new Promise((resolve, reject) => {
    let out = '';
    host.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n');
      if (line.length > 1) resolve(Number.parseInt(line[0], 10));
    });
    host.once('exit', () => reject(new Error(`the release host ended: ${host.output}`)));
  });
  const channel = `http://127.0.0.1:${port}/lumetra-mcp`;
  const runtime = path.join(site, 'base', version, 'lumetra_mcp');
  fs.copyFileSync(standinBin, runtime);
  fs.chmodSync(runtime, 0o755);
  execFileSync(signBin, ['--out', site, '--release', version, '--base-url', channel,
    '--runtime', runtime], { timeout: 60000 });
  for (const name of ['manifest.json', 'manifest.sig']) {
    fs.copyFileSync(path.join(site, name), path.join(site, 'manifests', version, name));
  }
  return channel;
}

async function answers(url) {
  await eventually(async () => {
    const res = await fetch(url);
    assert.equal(res.status, 200);
  }, { timeout: 20000, interval: 50 });
}

describe('the dashboard against the stand-in runtime', { skip }, () => {
  let root;
  let home;
  let env;
  let dashboard;
  let browser;
  let url;
  let runtimePort;
  const children = [];

  before(async () => {
    root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumetra-fullstack-'));
    home = path.join(root, 'home');
    fs.mkdirSync(path.join(home, '.cursor'), { recursive: true });
    fs.mkdirSync(path.join(root, 'alpha'));
    const faults = path.join(root, 'faults.json');
    fs.writeFileSync(faults, JSON.stringify({
      repos: [{ repo_id: 'alpha', root: path.join(root, 'alpha') }],
    }));
    runtimePort = await freePort();
    const version = execFileSync(bin, ['--version'], { encoding: 'utf8', timeout: 30000 })
      .trim().split(' ').pop();
    env = {
      PATH: process.env.PATH,
      HOME: home,
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local', 'share'),
      LUMETRA_MCP_INSTALL_DIR: path.join(root, 'install'),
      LUMETRA_MCP_BASE_URL: await publishStandin(root, version, children),
      LUMETRA_MCP_ALLOW_INSECURE_UPDATES: '1',
      LUMETRA_MCP_AUTO_UPDATE: '0',
      LUMETRA_PORT: String(runtimePort),
      LUMETRA_STANDIN_FAULTS: faults,
    };
    // This install's service, which the dashboard finds as the command line does. Its output
    // goes to a file: the detached service must hold no pipe of this process.
    const startLog = path.join(root, 'start.log');
    const log = fs.openSync(startLog, 'w');
    try {
      execFileSync(bin, ['start'], { env, timeout: 120000, stdio: ['ignore', log, log] });
    } catch (err) {
      throw new Error(`start failed: ${fs.readFileSync(startLog, 'utf8')}`, { cause: err });
    } finally {
      fs.closeSync(log);
    }
    await answers(`http://127.0.0.1:${runtimePort}/healthz`);
    const port = await freePort();
    dashboard = start(bin, ['dashboard', 'serve', '--port', String(port)], env);
    children.push(dashboard);
    url = `http://127.0.0.1:${port}`;
    await answers(`${url}/api/dashboard/identity`);
    browser = await launchBrowser();
  });

  after(async () => {
    if (browser) await browser.close();
    if (env) {
      try {
        execFileSync(bin, ['stop'], { env, timeout: 60000, stdio: 'ignore' });
      } catch (err) {
        console.error(`stop failed: ${err}`);
      }
    }
    for (const child of children) child.kill('SIGKILL');
    if (root) fs.rmSync(root, { recursive: true, force: true });
  });

  async function open(hash = '') {
    const context = await browser.newContext({ viewport: { width: 1180, height: 820 } });
    const page = await context.newPage();
    page.errors = [];
    page.on('pageerror', (err) => page.errors.push(String(err)));
    await logToasts(page);
    await page.goto(`${url}/${hash}`);
    page.done = async () => {
      assert.deepEqual(page.errors, [], `page errors; dashboard said: ${dashboard.output}`);
      await context.close();
    };
    return page;
  }

  it('opens on Overview with the running runtime and its repository', async () => {
    const page = await open();
    await textIs(page, '#ov-status-name', 'Running');
    await textIs(page, '#ov-codebase .ov-value', '1');
    await page.done();
  });

  it('lists and registers repositories through the runtime', async () => {
    const page = await open('#repos');
    await eventually(async () => assert.deepEqual(
      await page.locator('.repo-row .repo-name').allTextContents(), ['alpha']));
    const beta = path.join(root, 'beta');
    fs.mkdirSync(beta);
    await page.click('[data-action="show-add-modal"]');
    await page.fill('#new-repo-path', beta);
    await page.click('#register-btn');
    await hasToast(page, `Registered ${beta}`, 'success');
    await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 2));
    await page.done();
  });

  it('answers one repository through the runtime', async () => {
    const page = await open('#repos');
    const answers = await page.evaluate(() => Promise.all(['alpha', 'no such'].map((id) => fetch(`/api/repos/${encodeURIComponent(id)}`)
      .then(async (res) => [res.status, await res.json()]))));
    assert.equal(answers[0][0], 200);
    assert.equal(answers[0][1].repo_id, 'alpha');
    assert.deepEqual(answers[1], [404, { error: 'repo_not_found', message: 'No repository named “no such” is registered.' }]);
    await page.done();
  });

  it('connects an editor found in the private HOME to the runtime port', async () => {
    const page = await open('#setup');
    const install = page.locator('.setup-row[data-id="cursor"] [data-action="ide-install"]');
    await install.first().click();
    await hasToast(page, 'Configured cursor ✓', 'success');
    const written = JSON.parse(fs.readFileSync(path.join(home, '.cursor', 'mcp.json'), 'utf8'));
    assert.equal(written.mcpServers.lumetra.url, `http://127.0.0.1:${runtimePort}`);
    await page.done();
  });

  it('answers a foreign Host with 403 and a cross-site request with 403', async () => {
    const foreign = await request('GET', '/api/status', { Host: 'example.com' });
    assert.equal(foreign.status, 403);
    assert.equal(JSON.parse(foreign.body).error, 'forbidden_host');
    const crossSite = await request('POST', '/api/service/stop', { Origin: 'http://evil.example' });
    assert.equal(crossSite.status, 403);
    assert.equal(JSON.parse(crossSite.body).error, 'forbidden_origin');
  });

  it('installs the first run\'s skill only for the tools on this machine', async () => {
    const page = await open('#first-run');
    await textIs(page, '#fr-stage-clients .fr-badge', '1 SELECTED');
    await page.click('[data-fr="confirm-clients"]');
    await textIs(page, '.fr-subtitle', 'Last one — which code should Lumetra index?');
    assert.ok(fs.existsSync(path.join(home, '.cursor', 'skills', 'lumetra-mcp', 'SKILL.md')));
    // The folders of absent agents, which discovery would take for installed tools.
    for (const folder of ['.gemini', '.factory', '.openclaw', '.config/zed', '.codex', '.cline', '.claude', '.roo', '.agents', '.codeium']) {
      assert.equal(fs.existsSync(path.join(home, folder)), false, folder);
    }
    const setup = await (await fetch(`${url}/api/setup`)).json();
    assert.deepEqual(setup.ides.map((row) => row.id), ['cursor']);
    await page.done();
  });

  // fetch() sets Host itself; node's http client sends the headers it is given.
  function request(method, target, headers) {
    return new Promise((resolve, reject) => {
      const req = http.request(`${url}${target}`, { method, headers }, (res) => {
        let body = '';
        res.on('data', (d) => { body += d; });
        res.on('end', () => resolve({ status: res.statusCode, body }));
      });
      req.on('error', reject);
      req.end();
    });
  }
});
