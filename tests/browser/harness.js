// Test harness of the dashboard page: serves src/dashboard/ui from a small static server on
// 127.0.0.1 (port 0), drives Debian's chromium through playwright-core, and answers every
// /api/ request from a stub whose answers each test sets.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');
export const uiRoot = path.join(repoRoot, 'src', 'dashboard', 'ui');

const MEDIA_TYPES = {
  html: 'text/html', js: 'text/javascript', css: 'text/css', ico: 'image/x-icon',
  svg: 'image/svg+xml', png: 'image/png', woff2: 'font/woff2',
};

// The static server answers like the dashboard does for UI files: the file for a known
// path, index.html for every other one. /api/ never reaches it (the page's routes stub it);
// one that does is answered 599 so that a missing stub shows in the test.
function startStaticServer() {
  const server = http.createServer((req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    if (urlPath.startsWith('api/')) {
      res.writeHead(599, { 'Content-Type': 'text/plain' });
      res.end(`unstubbed ${req.method} /${urlPath}`);
      return;
    }
    let file = path.join(uiRoot, urlPath || 'index.html');
    if (!file.startsWith(uiRoot) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      file = path.join(uiRoot, 'index.html');
    }
    const ext = path.extname(file).slice(1).toLowerCase();
    res.writeHead(200, { 'Content-Type': MEDIA_TYPES[ext] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-default-apps', '--disable-extensions',
];

// playwright-core launches chromium with a fresh --user-data-dir in the system's temp
// folder and removes it when the browser closes.
export function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: CHROMIUM_ARGS });
}

// ---------------------------------------------------------------------------------------
// Default answers: a healthy machine with one connected editor and two repositories.

export function defaultAnswers() {
  return {
    'GET /api/service': { json: { autostart: { enabled: true, label: 'lumetra-mcp', type: 'schtasks' }, pid: 4242, status: 'running', update: { active: { version: '2.3.1' } }, version: '4.7.0' } },
    'GET /api/health': { json: { repo_count: 2, chunk_count: 12000, uptime_ms: 7500000, active_repo_count: 1, savings: { all_time: { without_lumetra_tokens: 400000, lumetra_tokens: 100000, without_lumetra_calls: 50, lumetra_calls: 10, time_saved_ms: 45000000, cost_saved_usd: 12.5 }, session: { without_lumetra_tokens: 1000, lumetra_tokens: 500, without_lumetra_calls: 4, lumetra_calls: 2 } } } },
    'GET /api/status': { json: { tool_usage: [{ tool: 'lumetra_search_codebase', calls: 40 }, { tool: 'lumetra_ask_lumetra', calls: 10 }], tool_usage_session: { get_context: 3 }, embeddings_partial: false, repos: [{ repo_id: 'alpha', repo_status: { phases: { quick_pass: { st: 'complete' }, deep_dive_1: { st: 'running', pct: 40 }, deep_dive_2: { st: 'queued' } }, embedding_eligible_chunk_count: 100, embedded_eligible_chunk_count: 50 } }], edge_count: 3400, ets_memory_kb: 20480, ets_memory_mb: 20, unresolved_edges: 7, db_freelist_ratio: 0.031, top_repos: [{ repo_id: '/home/u/alpha', calls: 30 }, { repo_id: 'beta', calls: 15 }] } },
    'GET /api/setup': { json: setupAnswer() },
    'GET /api/setup/skills': { json: { skills: [{ id: 'claude', label: 'Claude Code', path: '/home/u/.claude/skills/lumetra-mcp', toolDetected: true, installed: false }] } },
    'GET /api/readiness': { json: { autostart: { enabled: true, label: 'lumetra-mcp', type: 'schtasks' }, clients: { connected: 0, detected: 0, names: [] }, repos: { known: true, registered: 2 }, route: 'overview', service: { running: true } } },
    'GET /api/repos': { json: [{ repo_id: 'alpha', root: '/home/u/alpha', percent_complete: 60, updated_at: '2026-12-14T10:00:00Z', total_chunks: 8000 }, { repo_id: 'beta', root: '/home/u/beta', updated_at: '2026-12-01T10:00:00Z', total_chunks: 4000 }] },
  };
}

export function ideRow(over = {}) {
  return { configPath: '/home/u/.cursor/mcp.json', configuredUrl: 'http://127.0.0.1:8585', hasLumetra: true, id: 'cursor', installed: true, instructions: null, label: 'Cursor', manual: false, preview: '"lumetra": {\n  "url": "http://127.0.0.1:8585"\n}', type: 'json', urlOk: true, ...over };
}

export function setupAnswer(over = {}) {
  return {
    agentRules: [{ configured: false, id: 'agents-md', label: 'AGENTS.md', path: '/home/u/AGENTS.md', toolDetected: true }],
    autostart: { enabled: true, label: 'lumetra-mcp', type: 'schtasks' },
    ides: [ideRow()],
    service: { running: false },
    targetUrl: 'http://127.0.0.1:8585',
    ...over,
  };
}

// ---------------------------------------------------------------------------------------
// The API stub of one page

export class ApiStub {
  constructor() {
    this.answers = defaultAnswers();
    this.requests = [];
    this.waiters = [];
    // While set, every request fails as against a dashboard whose process has ended.
    this.down = false;
  }

  // `answer` is {json, status} or {body, status, contentType}, a function of the request
  // returning one of those (or a promise of one), or 'abort' for a connection failure.
  set(key, answer) {
    this.answers[key] = answer;
  }

  count(key) {
    return this.requests.filter((r) => r.key === key).length;
  }

  of(key) {
    return this.requests.filter((r) => r.key === key);
  }

  async handle(route) {
    const req = route.request();
    const url = new URL(req.url());
    const key = `${req.method()} ${url.pathname}`;
    const entry = { key, method: req.method(), path: url.pathname, search: url.search, body: req.postData(), headers: req.headers() };
    this.requests.push(entry);
    let answer = this.down ? 'abort' : this.answers[key];
    if (answer === undefined) answer = { status: 200, json: { ok: true } };
    if (typeof answer === 'function') answer = await answer(entry);
    if (answer === 'abort') {
      await route.abort('connectionrefused').catch(() => {});
      return;
    }
    const status = answer.status || 200;
    const body = answer.json !== undefined ? JSON.stringify(answer.json) : (answer.body ?? '');
    const contentType = answer.json !== undefined ? 'application/json' : (answer.contentType || 'text/plain');
    await route.fulfill({ status, body, contentType }).catch(() => {});
  }
}

// A promise with its resolver outside, to hold an answer until the test lets it go.
export function deferred() {
  let resolve;
  const promise = new Promise((r) => { resolve = r; });
  return { promise, resolve };
}

// ---------------------------------------------------------------------------------------
// Suite setup: one server and one browser per test file, one context per page.

let server = null;
let browser = null;

export function useBrowser() {
  before(async () => {
    server = await startStaticServer();
    browser = await launchBrowser();
  });
  after(async () => {
    if (browser) await browser.close();
    if (server) await server.close();
  });
}

// Keeps every toast ever shown in window.__toastLog, so that a check never races the
// toast's own removal.
export function logToasts(page) {
  return page.addInitScript(() => {
    window.__toastLog = [];
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver((records) => {
        for (const r of records) {
          for (const n of r.addedNodes) window.__toastLog.push({ text: n.textContent, cls: n.className });
        }
      }).observe(document.getElementById('toast-container'), { childList: true });
    });
  });
}

// Opens the page with a fresh context. Options: hash, viewport, clockTime (the page clock
// is installed before the page loads and paused there, so that no page timer fires unless
// the test moves the clock; clock: false leaves real timers), before (a function run with
// the page before navigation), pageApi (inject a fake desktop page API).
async function openPage(stub, options) {
  const context = await browser.newContext({
    viewport: options.viewport || { width: 1180, height: 820 },
    locale: 'en-US',
    timezoneId: 'UTC',
    reducedMotion: 'reduce',
  });
  const page = await context.newPage();
  page.dialogs = [];
  page.on('dialog', (dialog) => {
    page.dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  page.errors = [];
  page.on('pageerror', (err) => page.errors.push(String(err)));
  await context.route('**/api/**', (route) => stub.handle(route));
  await logToasts(page);
  if (options.clock !== false) {
    const at = (options.clockTime || new Date('2026-12-15T12:00:00Z')).getTime();
    await page.clock.install({ time: at - 60000 });
    await page.clock.pauseAt(at);
  }
  if (options.pageApi) {
    await page.addInitScript(() => {
      const listeners = {};
      window.__LUMETRA__ = {
        event: {
          listen: (name, handler) => {
            (listeners[name] = listeners[name] || []).push(handler);
            return Promise.resolve(() => {});
          },
        },
      };
      window.__emitPageEvent = (name, payload) => (listeners[name] || []).forEach((h) => h({ event: name, payload }));
    });
  }
  if (options.before) await options.before(page);
  await page.goto(`${server.url}/${options.hash || ''}`);
  return page;
}

// Runs `use` with a page opened as openPage describes (options may be left out), and closes
// the page and its context however `use` ends; gives back what `use` gives.
export async function withPage(stub, options, use) {
  if (typeof options === 'function') [options, use] = [{}, options];
  const page = await openPage(stub, options);
  try {
    return await use(page);
  } finally {
    await page.context().close();
  }
}

// ---------------------------------------------------------------------------------------
// Waiting on conditions (never on fixed sleeps)

export async function eventually(check, { timeout = 15000, interval = 20 } = {}) {
  const deadline = Date.now() + timeout;
  let lastError;
  for (;;) {
    try {
      return await check();
    } catch (err) {
      lastError = err;
    }
    if (Date.now() > deadline) throw lastError;
    await new Promise((r) => setTimeout(r, interval));
  }
}

export async function text(page, selector) {
  return (await page.locator(selector).first().textContent({ timeout: 2000 })) ?? '';
}

export async function textIs(page, selector, expected, options) {
  await eventually(async () => assert.equal((await text(page, selector)).trim(), expected), options);
}

export async function textHas(page, selector, expected) {
  await eventually(async () => assert.ok((await text(page, selector)).includes(expected), `${selector}: ${await text(page, selector)} lacks ${expected}`));
}

export async function visible(page, selector, want = true, options = undefined) {
  await eventually(async () => assert.equal(await page.locator(selector).first().isVisible(), want, `${selector} visible should be ${want}`), options);
}

export async function hasToast(page, message, type, options) {
  await eventually(async () => {
    const found = await page.evaluate(([m, t]) => window.__toastLog
      .some((e) => e.text === m && (!t || e.cls.split(' ').includes(`toast-${t}`))), [message, type]);
    assert.ok(found, `toast "${message}" (${type}) not in ${JSON.stringify(await page.evaluate(() => window.__toastLog))}`);
  }, options);
}

export async function activeTab(page) {
  return page.evaluate(() => document.querySelector('.tab.active').dataset.tab);
}

export async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}
