// Page controller of the dashboard: request helper, frame (tabs, status, dialogs, toasts,
// keys), launch routing, timers, and the view models and actions of the Overview, Repos and
// Settings tabs. Every value that comes from the server or the user reaches the page through
// textContent or esc(), and text from outside through isolated() or isolatedText; buttons
// carry data-action names that one delegated listener reads.
'use strict';

const state = {
  service: null,
  health: null,
  _lastStatus: null,
  setup: null,
  readiness: null,
  overview: null,
  _overviewScope: 'all_time',
  repos: null,
  repoStatus: {},
  repoMenuMeta: {},
  setupOpenStep: null,
  setupOpenIdeRow: null,
  setupSkills: null,
  _userPickedTab: false,
  _hasNavigatedUser: false,
  _awaitingRuntimeRoute: false,
  _dashboardUnreachable: false,
  // Why no health answer is at hand: none (one is, or none was asked), `asking`, or the
  // failed request's error.
  _healthWait: null,
};

const TABS = ['overview', 'repos', 'setup'];
// Every screen the address can name: the three tabs and the first-run layer.
const SCREENS = [...TABS, 'first-run'];
const REFRESH_MS = 30000;
const SERVICE_WATCH_MS = 3000;
const TOAST_MS = 3500;
const ROUTE_STEP_MS = 2000;
const ROUTE_WAIT_MS = 90000;
const REMOVAL_REFRESH_MS = 3000;
const REPO_TOAST_MS = 2200;
const REPOS_CACHE_KEY = 'lumetra_repos_cache';
const DEFAULT_ENDPOINT = 'http://127.0.0.1:8585';
// How long a request may go unanswered before the dashboard counts as gone: beyond the
// slowest answer (a start answers once the runtime is healthy, up to a minute). The folder
// picker waits on the user, up to the dashboard's own ten minutes.
const REQUEST_LIMIT_MS = 120000;
const PICKER_LIMIT_MS = 660000;
let currentTab = 'overview';
// The service's state in the last answer of GET /api/service, from any request (null before
// the first), and what of it the screens show: the service, its autostart and its update.
let lastServiceRunning = null;
let lastServiceShown = null;

function serviceShown(service) {
  const s = service && typeof service === 'object' ? service : {};
  const u = s.update && typeof s.update === 'object' ? s.update : {};
  const version = (record) => (record && typeof record === 'object' ? record.version : null);
  return JSON.stringify([s.status === 'running', s.autostart && s.autostart.enabled, u.phase,
    version(u.active), version(u.pending), u.last_error]);
}

// Keeps a service answer of any request. What the screens show of it changed elsewhere when
// it differs from the last answer's: the first-run screen follows at once, and the caller
// refreshes the screen shown (true is given back).
function keepService(service) {
  const shown = serviceShown(service);
  const changed = lastServiceShown !== null && shown !== lastServiceShown;
  state.service = service;
  lastServiceRunning = !!service && service.status === 'running';
  lastServiceShown = shown;
  const autostart = service && service.autostart ? service.autostart.enabled : null;
  LumetraFirstRun.follow({ running: lastServiceRunning, ...(typeof autostart === 'boolean' ? { autostart } : {}) });
  return changed;
}

// ---------------------------------------------------------------------------------------
// Formatting helpers, defined here alone: overview.js and first-run.js call them too, once
// every script has loaded.

function esc(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// Text from outside (the runtime, the dashboard, files and folders) must not change the order
// in which the user reads: its bidirectional formatting characters are written visibly, as
// \u{202e}, so that it cannot reorder itself, and it is shown in an isolate of its own, so
// that it cannot reorder the text around it.
const BIDI_FORMATTING = /[\u061C\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function shownText(value) {
  return String(value === undefined || value === null ? '' : value)
    .replace(BIDI_FORMATTING, (c) => `\\u{${c.codePointAt(0).toString(16)}}`);
}

// Markup of outside text: escaped, in its own isolate.
function isolated(value) {
  return `<bdi>${esc(shownText(value))}</bdi>`;
}

// A tagged template for texts that are set as nodes (toasts, dialog titles): the fixed parts
// as written, each value as outside text in its own isolate.
function isolatedText(parts, ...values) {
  const fragment = document.createDocumentFragment();
  parts.forEach((part, i) => {
    fragment.append(part);
    if (i < values.length) {
      const bdi = document.createElement('bdi');
      bdi.textContent = shownText(values[i]);
      fragment.append(bdi);
    }
  });
  return fragment;
}

// The browser locale's grouping, as Number's toLocaleString gives it, made once.
const NUMBER_FORMAT = new Intl.NumberFormat();

function fmtNum(value) {
  if (value === undefined || value === null || value === '') return '—';
  const n = Number(value);
  if (typeof value === 'boolean' || Number.isNaN(n)) return '—';
  return NUMBER_FORMAT.format(n);
}

function fmtCompact(value, decimals = 2) {
  const n = Number(value);
  if (value === null || value === undefined || !Number.isFinite(n)) return '0';
  const sign = n < 0 ? '-' : '';
  const abs = Math.abs(n);
  const steps = [[1e9, 'b'], [1e6, 'm'], [1e3, 'k']];
  let quotient = abs;
  let suffix = '';
  for (const [size, letter] of steps) {
    if (abs >= size) {
      quotient = abs / size;
      suffix = letter;
      break;
    }
  }
  const scale = 10 ** decimals;
  // The small epsilon keeps 1.23 from reading 1.22 where 1.23 * 100 is 122.99999…
  const truncated = Math.floor(quotient * scale + 1e-9) / scale;
  let text = truncated.toFixed(decimals);
  if (text.includes('.')) text = text.replace(/0+$/, '').replace(/\.$/, '');
  return `${sign}${text}${suffix}`;
}

function fmtCostUsd(amount) {
  let n = Number(amount);
  if (amount === null || amount === undefined || !Number.isFinite(n)) n = 0;
  const cents = Math.round(n * 100) / 100;
  const sign = cents < 0 ? '-' : '';
  const abs = Math.abs(cents);
  if (abs < 1000) {
    return `${sign}US$${abs.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
  }
  return `${sign}US$${fmtCompact(abs, 2)}`;
}

function formatUptime(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return hours > 0 ? `${hours}h ${minutes}m` : `${minutes}m`;
}

function endpointText(url) {
  return String(url || DEFAULT_ENDPOINT).replace(/^[a-z][a-z0-9+.-]*:\/\//i, '').replace(/\/mcp\/?$/, '');
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function plural(n, one, many) {
  return n === 1 ? one : many;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---------------------------------------------------------------------------------------
// Requests

// The error of an answer that failed: its message is the text for the user, its `code` the
// answer's stable code (`error`), by which the page tells failures apart.
function apiError(res, body) {
  let message = `${res.status} ${res.statusText}`.trim();
  let code = null;
  if (body && typeof body === 'object') {
    if (typeof body.error === 'string' && body.error) code = body.error;
    if (typeof body.message === 'string' && body.message) message = body.message;
    else if (body.error !== undefined && body.error !== null && body.error !== '') {
      message = typeof body.error === 'string' ? body.error : JSON.stringify(body.error);
    }
  }
  const error = new Error(message);
  error.status = res.status;
  error.code = code;
  return error;
}

// The codes of the answers that say the runtime is not running.
const NOT_RUNNING_CODES = ['lumetra_unreachable', 'not_running'];

function saysNotRunning(error) {
  return !!error && NOT_RUNNING_CODES.includes(error.code);
}

async function request(method, path, body, strict, limit = REQUEST_LIMIT_MS, withText = false) {
  const controller = new AbortController();
  const init = { method, headers: {}, signal: controller.signal };
  if (method === 'POST' || method === 'PUT') init.headers['Content-Type'] = 'application/json';
  if (body !== undefined) init.body = JSON.stringify(body);
  const timer = setTimeout(() => controller.abort(), limit);
  let res;
  let text;
  try {
    res = await fetch(path, init);
    text = await res.text();
  } catch (e) {
    // No answer at all, or none in time: the dashboard itself is gone, which says nothing
    // about the service.
    const error = controller.signal.aborted ? new Error(`The dashboard did not answer within ${limit / 1000} s`) : e;
    error.dashboardUnreachable = true;
    noteDashboardReached(false);
    throw error;
  } finally {
    clearTimeout(timer);
  }
  noteDashboardReached(true);
  let parsed;
  let isJson = true;
  try {
    parsed = JSON.parse(text);
  } catch (e) {
    isJson = false;
    if (res.ok && strict) throw new Error(`${path} did not answer JSON`);
  }
  if (!res.ok) throw apiError(res, isJson ? parsed : null);
  const value = isJson ? parsed : {};
  return withText ? { value, text, headers: res.headers } : value;
}

const api = {
  get: (path) => request('GET', path, undefined, true),
  // The parsed answer, its text as it came and its header fields.
  getWithText: (path) => request('GET', path, undefined, true, REQUEST_LIMIT_MS, true),
  post: (path, body) => request('POST', path, body, false),
  // The folder picker's request waits on the user's choice.
  pickFolder: () => request('POST', '/api/browse-folder', undefined, false, PICKER_LIMIT_MS),
  put: (path, body) => request('PUT', path, body, false),
  del: (path) => request('DELETE', path, undefined, false),
};

// ---------------------------------------------------------------------------------------
// Frame: toasts, dialogs, status, tabs

function toast(message, type = 'info') {
  const el = document.createElement('div');
  el.className = `toast toast-${type}`;
  // Each toast is a live region of its own, so that a screen reader reads it out.
  el.setAttribute('role', type === 'error' ? 'alert' : 'status');
  el.append(message);
  document.getElementById('toast-container').appendChild(el);
  setTimeout(() => el.remove(), TOAST_MS);
}

// ---------------------------------------------------------------------------------------
// Focus: kept across re-renders, held inside dialogs and given back when they close

const FOCUSABLE = 'button:not([disabled]), [href], input:not([disabled]), [tabindex]:not([tabindex="-1"])';
const FOCUS_KEY_ATTRS = ['data-action', 'data-fr', 'data-id', 'data-stage', 'data-tab', 'data-scope', 'data-choice', 'data-field', 'data-index', 'data-repo-row'];
// How many of the controls after the focused one are noted, to hand the focus on to.
const FOCUS_NEXT_KEYS = 12;

// A selector that finds a control (or the row or section that holds one) again once its
// markup has been built anew.
function focusKeyOf(el) {
  if (!el || el === document.body || !el.tagName) return null;
  if (el.id) return `#${CSS.escape(el.id)}`;
  const parts = FOCUS_KEY_ATTRS.filter((a) => el.hasAttribute(a)).map((a) => `[${a}="${CSS.escape(el.getAttribute(a))}"]`);
  return parts.length ? `${el.tagName.toLowerCase()}${parts.join('')}` : null;
}

function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((el) => el.getClientRects().length > 0);
}

function canFocus(el) {
  return !!el && el.isConnected && !el.disabled && !el.closest('[inert]') && el.getClientRects().length > 0;
}

function focusQuietly(el) {
  if (el) el.focus({ preventScroll: true });
}

// A control that is at work keeps the focus: it says it is busy and its presses are
// ignored, where `disabled` would drop the focus on the body. BUSY_MARKUP marks one that is
// built busy.
const BUSY_ATTRS = ['aria-disabled', 'aria-busy'];
const BUSY_MARKUP = BUSY_ATTRS.map((name) => `${name}="true"`).join(' ');

function setBusy(el, busy) {
  for (const name of BUSY_ATTRS) {
    if (busy) el.setAttribute(name, 'true');
    else el.removeAttribute(name);
  }
}

function isBusy(el) {
  return !!el && el.getAttribute('aria-disabled') === 'true';
}

// The controls whose action is still out, by the key that finds each again once its markup
// has been built anew, with how many of its actions are out: every re-render marks them busy
// again (holdFocus).
const busyKeys = new Map();

function markBusy(key, el, busy) {
  const found = key ? [...document.querySelectorAll(key)] : [];
  if (el.isConnected && !found.includes(el)) found.push(el);
  for (const control of found) setBusy(control, busy);
}

function markBusyControls(root) {
  for (const key of busyKeys.keys()) {
    for (const el of root.querySelectorAll(key)) setBusy(el, true);
  }
}

// The one rule for every action: a press on a busy control does nothing, and an action that
// answers later (a promise) keeps its control busy from the press to the answer, so that it
// is never sent twice. Gives back what the action gave.
function press(el, work) {
  if (!el || isBusy(el)) return undefined;
  const result = work();
  if (!result || typeof result.then !== 'function') return result;
  const key = focusKeyOf(el);
  if (key) busyKeys.set(key, (busyKeys.get(key) || 0) + 1);
  markBusy(key, el, true);
  return Promise.resolve(result).finally(() => {
    const left = key ? busyKeys.get(key) - 1 : 0;
    if (left > 0) {
      busyKeys.set(key, left);
      return;
    }
    if (key) busyKeys.delete(key);
    markBusy(key, el, false);
  });
}

// Where the focus goes when nothing of the place it was in is left: the first control of
// the first-run screen while that covers the frame, else the shown tab's own tab.
function focusHome() {
  if (LumetraFirstRun.isOpen()) return focusables(document.getElementById('first-run'))[0] || null;
  return document.getElementById(`tab-btn-${currentTab}`);
}

// Notes where `active` stands under `root` (an element or the document): its key, and for
// each row or section around it (innermost first) the key that finds it again, the
// control's position among the section's controls, and the keys of the controls after it.
function notePlace(root, active) {
  const places = [];
  for (let el = active.parentElement; el && el !== document; el = el.parentElement) {
    const key = el === root ? null : focusKeyOf(el);
    if (el === root || key) {
      const items = [...el.querySelectorAll(FOCUSABLE)];
      const at = items.indexOf(active);
      const next = items.slice(at + 1, at + 1 + FOCUS_NEXT_KEYS).map(focusKeyOf).filter(Boolean);
      places.push({ el, key, at: Math.max(0, at), next });
    }
    if (el === root) break;
  }
  return { root, key: focusKeyOf(active), places };
}

// Focuses the control a noted place names, when it still exists; else the next control of
// its row or section (one noted after it, else the one now where it stood); else home.
function refocus(place) {
  const { root, key } = place;
  const again = key ? root.querySelector(key) : null;
  if (canFocus(again)) return focusQuietly(again);
  for (const p of place.places) {
    const el = p.el.isConnected ? p.el : (p.key && root.querySelector(p.key));
    if (!el || !el.isConnected) continue;
    const items = focusables(el).filter(canFocus);
    if (!items.length) continue;
    const next = p.next.map((k) => el.querySelector(k)).find(canFocus);
    return focusQuietly(next || items[Math.min(p.at, items.length - 1)]);
  }
  return focusQuietly(focusHome());
}

// Notes the control under `root` that has the focus; the function it gives back, called once
// the markup under `root` has been replaced, moved or hidden, marks the controls at work busy
// again and focuses that control again (with the caret where it was in a text field) or the
// one that takes its place.
function holdFocus(root) {
  const active = document.activeElement;
  const held = !!active && active !== document.body && root.contains(active);
  if (!held) return () => markBusyControls(root);
  const place = notePlace(root, active);
  const caret = active.tagName === 'INPUT' ? [active.selectionStart, active.selectionEnd] : null;
  return () => {
    markBusyControls(root);
    const now = document.activeElement;
    // Kept, or given to another control meanwhile: nothing to do.
    if (now === active ? canFocus(active) : (now && now !== document.body)) return;
    refocus(place);
    const after = document.activeElement;
    if (caret && after && after.tagName === 'INPUT' && after.setSelectionRange) after.setSelectionRange(...caret);
  };
}

// Runs `paint`, which may replace the markup under `root`, keeping the focused control focused.
function keepFocus(root, paint) {
  const restore = holdFocus(root);
  paint();
  restore();
}

// Open dialogs, the last on top: each keeps the control that opened it.
const openDialogs = [];

function openDialog(el, { focus, onEscape } = {}) {
  const opener = document.activeElement;
  if (!openDialogs.some((d) => d.el === el)) {
    const place = opener && opener !== document.body ? notePlace(document, opener) : null;
    openDialogs.push({ el, opener, place, onEscape });
  }
  el.hidden = false;
  const box = el.querySelector('[role="dialog"]');
  if (box) box.setAttribute('aria-modal', 'true');
  focusQuietly(focus || focusables(el)[0]);
}

function closeDialog(el) {
  el.hidden = true;
  const at = openDialogs.findIndex((d) => d.el === el);
  if (at < 0) return;
  const [dialog] = openDialogs.splice(at, 1);
  if (!el.contains(document.activeElement) && document.activeElement !== document.body) return;
  if (canFocus(dialog.opener)) focusQuietly(dialog.opener);
  else if (dialog.place) refocus(dialog.place);
  else focusQuietly(focusHome());
}

function topDialog() {
  return openDialogs.length ? openDialogs[openDialogs.length - 1] : null;
}

// Tab and Shift+Tab go round the controls of the dialog on top, never to the page behind it.
function trapTab(event, dialog) {
  const items = focusables(dialog.el);
  if (!items.length) return;
  const at = items.indexOf(document.activeElement);
  let next = null;
  if (at < 0) next = event.shiftKey ? items[items.length - 1] : items[0];
  else if (event.shiftKey && at === 0) next = items[items.length - 1];
  else if (!event.shiftKey && at === items.length - 1) next = items[0];
  if (next) {
    event.preventDefault();
    focusQuietly(next);
  }
}

let confirmResolve = null;

function askConfirm(body, options = {}) {
  document.getElementById('confirm-title').textContent = options.title || 'Are you sure?';
  document.getElementById('confirm-text').textContent = body;
  document.getElementById('confirm-ok').textContent = options.okLabel || 'Remove';
  openDialog(document.getElementById('confirm-modal'), { onEscape: () => settleConfirm(false) });
  if (confirmResolve) confirmResolve(false);
  return new Promise((resolve) => {
    confirmResolve = resolve;
  });
}

function settleConfirm(answer) {
  closeDialog(document.getElementById('confirm-modal'));
  const resolve = confirmResolve;
  confirmResolve = null;
  if (resolve) resolve(answer);
}

function updateNavStatus(running) {
  const dot = document.getElementById('nav-status-dot');
  const text = document.getElementById('nav-status-text');
  if (state._dashboardUnreachable) {
    dot.className = 'dot dot-unknown';
    text.textContent = 'DASHBOARD UNREACHABLE';
    return;
  }
  dot.className = `dot ${running ? 'dot-on' : 'dot-off'}`;
  text.textContent = running ? 'RUNNING' : 'STOPPED';
}

// Every request tells whether the dashboard answered. Losing it shows at once, in place of a
// service state that it can no longer tell; the first answer after that refreshes what is
// shown, so the page comes back by itself.
function noteDashboardReached(reached) {
  if (state._dashboardUnreachable === !reached) return;
  state._dashboardUnreachable = !reached;
  if (state.overview) {
    state.overview.unreachable = !reached;
    renderOverview();
  }
  if (!reached) {
    updateNavStatus(false);
    return;
  }
  document.getElementById('nav-status-dot').className = 'dot dot-unknown';
  document.getElementById('nav-status-text').textContent = 'Connecting…';
  refreshShownTab();
}

function switchTab(id) {
  if (!TABS.includes(id)) return;
  currentTab = id;
  for (const tab of TABS) {
    const button = document.getElementById(`tab-btn-${tab}`);
    button.classList.toggle('active', tab === id);
    button.setAttribute('aria-selected', String(tab === id));
    document.getElementById(`tab-${tab}`).classList.toggle('active', tab === id);
  }
  if (id === 'setup') state.setupOpenStep = 'ides';
  refreshShownTab();
}

// The screen the address names, or null.
function screenInAddress() {
  const fragment = location.hash.replace(/^#/, '');
  return SCREENS.includes(fragment) ? fragment : null;
}

function shownScreen() {
  return LumetraFirstRun.isOpen() ? 'first-run' : currentTab;
}

// `history`: 'push' makes a step that Back undoes, 'replace' only writes the address down,
// 'keep' leaves it as it is.
function writeAddress(screen, history) {
  if (history === 'keep' || location.hash === `#${screen}`) return;
  if (history === 'push') window.history.pushState(null, '', `#${screen}`);
  else window.history.replaceState(null, '', `#${screen}`);
}

// The one way to change screens: every tab, link and button, the launch route, the first
// run's end and the address itself come through here. A choice of the user's is recorded,
// so that nothing decided on their behalf moves them again, and is a new history entry; the
// page's own choice only writes the address, so that a reload shows the same screen. The
// first run is shown from `setup` and `readiness` when they are given, else asked afresh.
let navigations = 0;
// The screen of the last change, which a first run still waiting for its answers is not yet
// shown as.
let headingTo = null;
function navigate(screen, { byUser = false, history = byUser ? 'push' : 'replace', setup, readiness } = {}) {
  if (!SCREENS.includes(screen)) return;
  if (screen !== shownScreen()) closeLayers();
  navigations += 1;
  headingTo = screen;
  if (byUser) state._userPickedTab = true;
  writeAddress(screen, history);
  if (screen === 'first-run') {
    if (setup === undefined) openFirstRun(navigations);
    else showFirstRun(setup, readiness);
    return;
  }
  // The layer goes while it may hold the focus: the focus goes on to the frame.
  keepFocus(document.getElementById('first-run'), () => {
    LumetraFirstRun.hide();
    switchTab(screen);
  });
}

// Load, reload, Back, Forward and a typed fragment: the address shows its screen, as the
// user's choice. A screen already shown is left as it is unless another is on its way (Back
// while the first run waits for its answers).
function followAddress() {
  const screen = screenInAddress();
  if (!screen || (screen === shownScreen() && (headingTo === null || screen === headingTo))) return;
  navigate(screen, { byUser: true, history: 'keep' });
}

// Loads the tab shown again: on its showing, each 30 s, when the page comes to the front,
// when the dashboard answers again and when the service changed elsewhere.
function refreshShownTab() {
  if (currentTab === 'overview') loadOverview();
  else if (currentTab === 'repos') loadRepos();
  else loadSetup();
}

// The dialogs and the row menu belong to the screen that opened them: a change of screen
// cancels them, as Escape does, so that none stays over the next screen or acts there.
function closeLayers() {
  if (repoMenuOpenId !== null) closeRepoMenu();
  while (openDialogs.length) {
    const dialog = topDialog();
    if (dialog.onEscape) dialog.onEscape();
    if (topDialog() === dialog) closeDialog(dialog.el);
  }
}

// ---------------------------------------------------------------------------------------
// Overview: the model

const DEFAULT_TOOLS = ['search_codebase', 'ask_lumetra', 'get_context'];

function barPct(value, other) {
  if (value <= 0) return 0;
  if (value >= other) return 100;
  return Math.round((value / other) * 100);
}

function scopedTools(status, scope) {
  if (!status) return [];
  if (scope === 'session') {
    const map = status.tool_usage_session;
    if (!map || typeof map !== 'object' || Array.isArray(map)) return [];
    return Object.keys(map).map((tool) => ({ tool, calls: count(map[tool]) }));
  }
  const list = Array.isArray(status.tool_usage) ? status.tool_usage : [];
  return list.filter((r) => r && typeof r === 'object').map((r) => ({ tool: String(r.tool ?? ''), calls: count(r.calls) }));
}

function toolRows(rows) {
  const sorted = rows.slice().sort((a, b) => b.calls - a.calls);
  const shortName = (name) => name.replace(/^lumetra_/, '');
  if (!sorted.some((r) => r.calls > 0)) {
    return DEFAULT_TOOLS.map((name) => ({ name, calls: fmtNum(0), pct: 0 }));
  }
  const largest = Math.max(1, sorted[0].calls);
  return sorted.slice(0, 5).map((r) => ({ name: shortName(r.tool), calls: fmtNum(r.calls), pct: Math.round((r.calls / largest) * 100) }));
}

function topRepoRows(status) {
  const list = status && Array.isArray(status.top_repos) ? status.top_repos.filter((r) => r && typeof r === 'object') : [];
  const sorted = list.map((r) => ({ id: String(r.repo_id ?? ''), calls: count(r.calls) })).sort((a, b) => b.calls - a.calls).slice(0, 5);
  const largest = Math.max(1, sorted.length ? sorted[0].calls : 1);
  return sorted.map((r, i) => {
    let name = r.id;
    if (name.startsWith('/')) name = name.slice(name.lastIndexOf('/') + 1) || r.id;
    return { rank: i + 1, name, calls: fmtNum(r.calls), pct: Math.round((r.calls / largest) * 100) };
  });
}

function timeSaved(ms) {
  const hours = ms / 3600000;
  if (hours >= 1000) return `${fmtCompact(hours, 1)} hrs`;
  if (hours >= 1) return `${hours.toFixed(1)} hrs`;
  return `${Math.round(ms / 60000)} mins`;
}

function savingsModel(health, scope) {
  const savings = (health && health.savings) || {};
  const allTime = savings.all_time || {};
  const scoped = (scope === 'session' ? savings.session : savings.all_time) || {};
  const tokensB = count(scoped.without_lumetra_tokens);
  const tokensP = count(scoped.lumetra_tokens);
  const callsB = count(scoped.without_lumetra_calls);
  const callsP = count(scoped.lumetra_calls);
  const compare = [
    {
      title: 'CONTEXT PER QUERY',
      bars: [
        { label: 'GREP + READ', pct: barPct(tokensB, tokensP), value: null, cyan: false },
        { label: 'LUMETRA', pct: barPct(tokensP, tokensB), value: null, cyan: true },
      ],
      summary: {
        value: tokensB > 0 && tokensP > 0 ? `${Math.round((tokensB / tokensP) * 100)}%` : '—',
        caption: 'RICHER CONTEXT',
      },
    },
    {
      title: 'CALLS PER QUERY',
      bars: [
        { label: 'GREP + READ', pct: barPct(callsB, callsP), value: fmtNum(callsB), cyan: false },
        { label: 'LUMETRA', pct: barPct(callsP, callsB), value: fmtNum(callsP), cyan: true },
      ],
      summary: null,
    },
  ];
  const figures = [
    { value: fmtCostUsd(allTime.cost_saved_usd), caption: 'COST SAVED' },
    { value: timeSaved(count(allTime.time_saved_ms)), caption: 'TIME SAVED' },
    { value: callsB > 0 ? `${Math.max(0, Math.round(((callsB - callsP) / callsB) * 100))}%` : '0%', caption: 'FEWER CALLS' },
    { value: tokensB > 0 && tokensP > 0 ? `${(tokensB / tokensP).toFixed(1)}×` : '—', caption: 'CONTEXT RICHNESS' },
  ];
  return { compare, figures };
}

function indexingModel(service, status) {
  const saysStopped = !!service && service.status !== 'running';
  if (!status || status.embeddings_partial !== true || saysStopped) return null;
  let eligible = 0;
  let embedded = 0;
  for (const row of Array.isArray(status.repos) ? status.repos : []) {
    const rs = (row && row.repo_status) || {};
    eligible += count(rs.embedding_eligible_chunk_count);
    embedded += count(rs.embedded_eligible_chunk_count);
  }
  return {
    label: `Vectorising: ${fmtNum(embedded)} / ${fmtNum(eligible)} chunks`,
    pct: eligible > 0 ? (embedded / eligible) * 100 : 0,
  };
}

function clientModels(setup) {
  const rows = setup && Array.isArray(setup.ides) ? setup.ides.filter((r) => r && !r.manual) : [];
  const clients = rows.map((r, i) => ({ name: String(r.label ?? ''), detected: !!r.installed, connected: !!r.urlOk, i }));
  const rank = (c) => (c.connected ? 0 : c.detected ? 1 : 2);
  clients.sort((a, b) => rank(a) - rank(b) || a.i - b.i);
  return clients.map(({ name, detected, connected }) => ({ name, detected, connected }));
}

// What the service answer's update state says of a release other than the one that runs: staged
// (RESTART, or START while stopped, activates it), under validation, rolled back with the
// failure's cause, or a failure alone; null when there is nothing to say.
function updateModel(service) {
  const update = service && service.update && typeof service.update === 'object' ? service.update : null;
  if (!update) return null;
  const version = (record) => (record && typeof record === 'object' && typeof record.version === 'string' ? record.version : null);
  const pending = version(update.pending);
  const failure = update.last_failure && typeof update.last_failure === 'object' ? update.last_failure : null;
  const lastError = typeof update.last_error === 'string' && update.last_error ? update.last_error : null;
  if (pending && update.phase === 'staged') return { kind: 'staged', release: pending };
  if (pending && (update.phase === 'restarting' || update.phase === 'validating')) return { kind: 'validating', release: pending };
  if (update.phase === 'rolled_back' && failure && typeof failure.version === 'string') {
    return { kind: 'rolled_back', release: failure.version, active: version(update.active) || 'none', cause: lastError || String(failure.message ?? '') };
  }
  return lastError ? { kind: 'failed', cause: lastError } : null;
}

function pickBool(...values) {
  for (const v of values) if (typeof v === 'boolean') return v;
  return null;
}

function buildOverviewState(service, health, status, setup) {
  const known = !!health;
  const h = health || {};
  const s = status || {};
  const running = !!service && service.status === 'running';
  const scope = state._overviewScope;
  const tools = scopedTools(status, scope);
  const clients = clientModels(setup);
  const { compare, figures } = savingsModel(health, scope);
  const uptimeMs = count(h.uptime_ms);
  const activeVersion = service && service.update && service.update.active && service.update.active.version;
  return {
    known,
    hasRepos: known && count(h.repo_count) > 0,
    starting: running && !health,
    everQueried: tools.some((t) => t.calls > 0),
    clientsConnected: clients.some((c) => c.connected),
    clientsKnown: !!setup,
    scope,
    indexing: indexingModel(service, status),
    update: updateModel(service),
    autostart: pickBool(service && service.autostart && service.autostart.enabled,
      state.readiness && state.readiness.autostart && state.readiness.autostart.enabled),
    service: {
      running,
      pid: service && service.pid !== undefined && service.pid !== null ? service.pid : null,
      version: activeVersion || (service && service.version) || null,
      uptime: uptimeMs ? formatUptime(Math.floor(uptimeMs / 1000)) : null,
      // None until the dashboard has named the address it serves on.
      endpoint: setup && setup.targetUrl ? endpointText(setup.targetUrl) : null,
    },
    codebase: {
      repos: fmtNum(count(h.repo_count)),
      chunks: fmtNum(h.chunk_count),
      relationships: fmtNum(s.edge_count),
      indexSize: s.ets_memory_kb === undefined || s.ets_memory_kb === null ? '0 MB' : `${fmtNum(Math.round(count(s.ets_memory_kb) / 1024))} MB`,
    },
    compare,
    savings: figures,
    tools: toolRows(tools),
    clients,
    health: {
      memory: s.ets_memory_mb === undefined || s.ets_memory_mb === null ? '0 MB' : `${fmtNum(s.ets_memory_mb)} MB`,
      pendingLinks: fmtNum(count(s.unresolved_edges)),
      fragmentation: s.db_freelist_ratio === undefined || s.db_freelist_ratio === null ? '0%' : `${Math.round(count(s.db_freelist_ratio) * 100)}%`,
      indexers: fmtNum(count(h.active_repo_count)),
    },
    topRepos: topRepoRows(status),
    servicePending: null,
    unreachable: false,
    waitCause: known ? null : waitCause(state._healthWait),
  };
}

// ---------------------------------------------------------------------------------------
// Overview: the cycle and its actions

let overviewRunning = false;
let overviewQueued = false;
// The kind of a service action whose request is still out; it outlives model rebuilds so
// that a refresh during a minute-long start does not offer START again.
let serviceInFlight = null;

function renderOverview() {
  LumetraOverview.render(state.overview);
}

async function loadOverview() {
  if (overviewRunning) {
    overviewQueued = true;
    return;
  }
  overviewRunning = true;
  try {
    do {
      overviewQueued = false;
      await loadOverviewCycle();
    } while (overviewQueued);
  } finally {
    overviewRunning = false;
  }
}

async function loadOverviewCycle() {
  let service = null;
  try {
    service = await api.get('/api/service');
    // Another screen shown (a cycle after a service action) follows what changed.
    if (keepService(service) && currentTab !== 'overview') refreshShownTab();
    updateNavStatus(lastServiceRunning);
  } catch (_) {
    updateNavStatus(false);
  }
  if (!state.overview) {
    state.overview = buildOverviewState(service, null, null, null);
    state.overview.servicePending = serviceInFlight;
    state.overview.unreachable = state._dashboardUnreachable;
    renderOverview();
  }
  // While the service says stopped, the dashboard's status answer is the document it stored
  // before the stop: a restart must not bring back figures from before it, so no status
  // answer is taken, and none is held for the next boot.
  const saysStopped = !!service && service.status !== 'running';
  if (saysStopped) {
    state.health = null;
    state._lastStatus = null;
  }
  const take = {
    health: (answer) => { state.health = answer; },
    status: (answer) => { if (!saysStopped) state._lastStatus = answer; },
    setup: (answer) => { state.setup = answer; },
  };
  // Each answer is drawn as it arrives: a slow runtime holds back only what it alone tells.
  if (!state.health) state._healthWait = 'asking';
  await Promise.all(Object.entries(take).map(async ([name, keep]) => {
    let answer = null;
    try {
      answer = await api.get(`/api/${name}`);
    } catch (e) {
      if (name === 'health') state._healthWait = e;
    }
    if (answer) keep(answer);
    if (name === 'health' && answer) state._healthWait = null;
    state.overview = buildOverviewState(service, state.health, state._lastStatus, state.setup);
    state.overview.servicePending = serviceInFlight;
    state.overview.unreachable = state._dashboardUnreachable;
    renderOverview();
  }));
}

// What the Overview waits for while it has no health answer, and why, from the answer it
// got: the request still out, or its failure by code, with the dashboard's own words.
const WAIT_CAUSES = {
  lumetra_starting: 'The service is starting.',
  lumetra_busy: 'The runtime is busy with earlier requests.',
  timed_out: 'The runtime is still working and did not answer in time.',
  lumetra_unreachable: 'The runtime is not answering.',
  not_running: 'The runtime is not answering.',
};

function waitCause(wait) {
  if (!wait) return null;
  if (wait === 'asking') {
    return { lead: 'Asked the runtime how it is; no answer yet. It answers slowly while it starts or indexes.', detail: '' };
  }
  if (wait.dashboardUnreachable) return { lead: 'The dashboard is unreachable.', detail: wait.message };
  return { lead: WAIT_CAUSES[wait.code] || 'The runtime’s answer was a failure.', detail: wait.message };
}

function reflectServiceState(running) {
  if (!state.overview) return;
  state.overview.service.running = running;
  state.overview.servicePending = null;
  renderOverview();
}

function markServicePending(kind) {
  if (!state.overview) return;
  state.overview.servicePending = kind;
  renderOverview();
}

function refreshAfterServiceAction() {
  setTimeout(loadOverview, 1000);
  setTimeout(loadOverview, 3000);
}

// Each service action: the pending state the card shows until it is answered, the state the
// service is in once it is, and what that answer says happened.
const SERVICE_ACTIONS = {
  start: { pending: 'starting', running: true, done: () => ['Lumetra started', 'success'] },
  'enable-and-start': { pending: 'starting', running: true, done: () => ['Autostart enabled. Lumetra started', 'success'] },
  restart: { pending: 'restarting', running: null, done: () => ['Lumetra restarted', 'success'] },
  stop: {
    pending: 'stopping',
    running: false,
    // Autostart starts Lumetra at logon, never after a stop.
    done: (service) => (service && service.autostart && service.autostart.enabled === true
      ? ['Lumetra stopped — autostart starts it again at your next logon', 'info']
      : ['Lumetra stopped', 'success']),
  },
  'disable-and-stop': { pending: 'stopping', running: false, done: () => ['Autostart disabled. Lumetra stopped.', 'success'] },
};

// What a start or restart answer says of the activation of a release that was staged, in the
// command line's words; null when it says nothing of one.
function activationSaid(answer) {
  const activation = answer && answer.activation;
  if (!activation || typeof activation !== 'object' || typeof activation.message !== 'string') return null;
  if (activation.outcome === 'committed') return [isolatedText`${activation.message}`, 'success'];
  return [isolatedText`⚠ ${activation.message}`, 'error'];
}

// Sends a service action from any screen and says what its answer tells happened; gives back
// the answer, or throws the failure.
async function sendServiceAction(action) {
  const answer = await api.post(`/api/service/${action}`);
  const [message, type] = activationSaid(answer) || SERVICE_ACTIONS[action].done(state.service);
  toast(message, type);
  return answer;
}

// Every service action of the Overview, from its buttons and from its dialogs: the card shows
// the action pending from the press to the answer, so nothing on it can be pressed again.
async function serviceAction(action) {
  const { pending, running } = SERVICE_ACTIONS[action];
  serviceInFlight = pending;
  markServicePending(pending);
  try {
    await sendServiceAction(action);
    serviceInFlight = null;
    // A restart stays pending until the next cycle shows what runs now.
    if (running !== null) reflectServiceState(running);
    refreshAfterServiceAction();
  } catch (e) {
    serviceInFlight = null;
    toast(isolatedText`Failed: ${e.message}`, 'error');
    markServicePending(null);
  }
}

async function confirmStart() {
  let service;
  try {
    service = await api.get('/api/service');
    keepService(service);
  } catch (_) {
    return serviceAction('start');
  }
  const autostart = service.autostart || {};
  if (autostart.enabled === false && autostart.type && autostart.type !== 'unknown') {
    openDialog(document.getElementById('start-modal'), { onEscape: () => startModal('cancel') });
    return undefined;
  }
  return serviceAction('start');
}

// The dialog's choice: its action goes through `serviceAction`, whose pending state takes the
// place of the closed dialog on the card.
const START_CHOICES = { 'start-only': 'start', 'enable-and-start': 'enable-and-start' };
const STOP_CHOICES = { 'stop-only': 'stop', 'disable-and-stop': 'disable-and-stop' };

function startModal(choice) {
  closeDialog(document.getElementById('start-modal'));
  return START_CHOICES[choice] ? serviceAction(START_CHOICES[choice]) : undefined;
}

async function confirmStop() {
  let service;
  try {
    service = await api.get('/api/service');
    keepService(service);
  } catch (_) {
    return serviceAction('stop');
  }
  if (service.autostart && service.autostart.enabled === true) {
    openDialog(document.getElementById('stop-modal'), { onEscape: () => stopModal('cancel') });
    return undefined;
  }
  return serviceAction('stop');
}

function stopModal(choice) {
  closeDialog(document.getElementById('stop-modal'));
  return STOP_CHOICES[choice] ? serviceAction(STOP_CHOICES[choice]) : undefined;
}

// Registers a folder. A folder that the dashboard finds registered already (409
// already_registered) is registered, as asked: it is said so, in the dashboard's words.
// Gives back what to say on success, or throws the failure.
async function addRepository(path, said) {
  try {
    const answer = await api.post('/api/repos', { path });
    const root = answer && typeof answer.root === 'string' && answer.root ? answer.root : path;
    return [said(root), 'success'];
  } catch (e) {
    if (e.code !== 'already_registered') throw e;
    return [isolatedText`${e.message}`, 'info'];
  }
}

function trimPath(text) {
  return String(text || '').trim().replace(/[/\\]+$/, '');
}

LumetraOverview.setScope = (scope) => {
  state._overviewScope = scope === 'session' ? 'session' : 'all_time';
  if (state.overview) loadOverview();
};

LumetraOverview.addRepo = async () => {
  const field = document.getElementById('ov-repo-draft');
  const path = trimPath(field ? field.value : '');
  if (!path) return;
  try {
    toast(...await addRepository(path, () => 'Repository added — indexing has started'));
    dropReposCache();
    if (field) field.value = '';
    loadOverview();
  } catch (e) {
    toast(isolatedText`Could not add repository: ${e.message}`, 'error');
  }
};

LumetraOverview.browseRepo = async () => {
  try {
    const answer = await api.pickFolder();
    if (!answer || typeof answer.path !== 'string' || !answer.path) return;
    const field = document.getElementById('ov-repo-draft');
    if (field) field.value = answer.path;
  } catch (e) {
    toast(isolatedText`Folder picker unavailable: ${e.message}`, 'error');
  }
};

LumetraOverview.connectClients = () => navigate('setup', { byUser: true });

// ---------------------------------------------------------------------------------------
// Repos: rows, status entries and rendering

const repoSort = { field: 'id', dir: 'asc' };
let reposRendered = false;
let removalTimer = null;
let repoMenuOpenId = null;
let removeRepoId = null;
let repoToastTimer = null;

function repoId(row) {
  const id = row.repo_id !== undefined && row.repo_id !== null ? row.repo_id : row.id;
  return id === undefined || id === null ? '' : String(id);
}

function repoRoot(row) {
  const root = row.root ?? row.path ?? row.local_path;
  return root === undefined || root === null ? '' : String(root);
}

function repoCompletion(row) {
  const pct = row.percent_complete ?? row.progress_pct ?? 100;
  return count(pct);
}

function repoChunks(row) {
  return count(row.total_chunks ?? row.chunk_count ?? 0);
}

function isRemoving(obj) {
  return !!obj && (obj.status === 'removing' || obj.st === 'removing');
}

function isArchived(row) {
  return row.lifecycle === 'archived';
}

function rebuildRepoStatus() {
  const status = state._lastStatus;
  if (!status || !Array.isArray(status.repos)) return;
  state.repoStatus = {};
  for (const entry of status.repos) {
    if (entry && entry.repo_id !== undefined && entry.repo_id !== null) {
      state.repoStatus[String(entry.repo_id)] = (entry.repo_status && typeof entry.repo_status === 'object') ? entry.repo_status : {};
    }
  }
}

// A date and time of the runtime's, in milliseconds since 1970 (NaN when it is none): the
// runtime keeps UTC, so one written without an offset is UTC too, never the browser's time.
const DATE_TIME_WITHOUT_OFFSET = /^\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/;

function runtimeTime(text) {
  if (typeof text !== 'string' || !text) return NaN;
  return Date.parse(DATE_TIME_WITHOUT_OFFSET.test(text) ? `${text.replace(' ', 'T')}Z` : text);
}

// The UTC date and how long ago by whole elapsed days; a time that is not in the past (a
// runtime's clock a little ahead of the browser's) is just now.
function timeAgoParts(updatedAt) {
  const t = runtimeTime(updatedAt);
  if (Number.isNaN(t)) return { date: 'Never', note: '' };
  const date = new Date(t).toISOString().slice(0, 10);
  const elapsed = Date.now() - t;
  const days = Math.floor(elapsed / 86400000);
  let note = `(${days} days ago)`;
  if (elapsed <= 0) note = '(just now)';
  else if (days === 0) note = '(today)';
  else if (days === 1) note = '(yesterday)';
  return { date, note };
}

function updatedTime(row) {
  const t = runtimeTime(row.updated_at);
  return Number.isNaN(t) ? 0 : t;
}

const PHASES = [['quick_pass', 'QP'], ['deep_dive_1', 'DD1'], ['deep_dive_2', 'DD2']];

// A phase that no status answer has told yet is drawn as unknown, never as 0%.
function phaseRow(phase, label) {
  const p = phase && typeof phase === 'object' ? phase : {};
  const st = p.st ?? p.status;
  if (st === undefined || st === null) {
    return `<div class="phase-row pending"><span class="phase-label">${label}</span>
    <span class="phase-bar"><span style="width:0%"></span></span><span class="phase-pct">—</span></div>`;
  }
  let pct = count(p.pct ?? p.progress_pct ?? 0);
  let cls = 'pending';
  if (st === 'complete') {
    pct = 100;
    cls = 'complete';
  } else if (st === 'running') {
    cls = 'running';
  }
  const shown = Math.round(Math.max(0, Math.min(100, pct)));
  return `<div class="phase-row ${cls}"><span class="phase-label">${label}</span>
    <span class="phase-bar"><span style="width:${shown}%"></span></span><span class="phase-pct">${shown}%</span></div>`;
}

function repoRowHtml(row) {
  const id = repoId(row);
  const root = repoRoot(row);
  const rs = state.repoStatus[id] || null;
  const removing = isRemoving(row) || isRemoving(rs);
  const archived = isArchived(row);
  const completion = repoCompletion(row);
  const complete = !archived && !removing && completion >= 100;
  const worktree = row.is_worktree === true || row.dirty_merged_worktree === true;
  const missing = row.root_exists === false;
  let badge = '<span class="phase-badge indexing">INDEXING</span>';
  if (removing) badge = '<span class="phase-badge removing">REMOVING</span>';
  else if (archived) badge = '<span class="phase-badge archived">ARCHIVED</span>';
  else if (complete) badge = '<span class="phase-badge complete">COMPLETE</span>';
  const phases = (rs && rs.phases) || {};
  const eligible = rs ? count(rs.embedding_eligible_chunk_count) : 0;
  const embedded = rs ? count(rs.embedded_eligible_chunk_count) : 0;
  const overall = Math.round(Math.max(0, Math.min(100, completion)));
  const when = timeAgoParts(row.updated_at);
  const label = `aria-label="Actions for ${esc(shownText(id))}"`;
  const menuButton = removing
    ? `<button class="repo-menu-btn" ${label} title="Removal in progress" disabled>⋮</button>`
    : `<button class="repo-menu-btn" ${label} aria-haspopup="menu" aria-expanded="false" data-action="repo-menu" data-id="${esc(id)}">⋮</button>`;
  return `<div class="repo-grid repo-row" role="row" data-repo-row="${esc(id)}">
    <div class="repo-cell-name" role="cell">
      <div class="repo-name-line"><span class="repo-name">${isolated(id)}</span>${worktree ? '<span class="badge badge-worktree">Worktree</span>' : ''}${missing ? '<span class="badge badge-missing">⚠ Missing</span>' : ''}</div>
      <div class="repo-root ${missing ? 'missing' : ''}"${root ? ` title="${esc(shownText(root))}" tabindex="0"` : ''}>${root ? isolated(root) : '—'}</div>
    </div>
    <div role="cell">${badge}</div>
    <div class="repo-progress" role="cell">
      <div class="overall-bar"><span style="width:${overall}%"></span></div>
      <div class="overall-label">${esc(fmtNum(repoChunks(row)))} chunks · ${overall}%</div>
      ${PHASES.map(([key, label]) => phaseRow(phases[key], label)).join('')}
      ${eligible > 0 ? `<div class="vector-line">${esc(fmtNum(embedded))} / ${esc(fmtNum(eligible))} chunks vectorised</div>` : ''}
    </div>
    <div class="repo-when" role="cell"><div>${esc(when.date)}</div>${when.note ? `<div class="repo-when-note">${esc(when.note)}</div>` : ''}</div>
    <div class="repo-actions" role="cell">${menuButton}</div>
  </div>`;
}

// The rows drawn from the held list and status answer, one element per row in list order,
// with what the search compares, and by id. A new list or status answer builds again only
// the rows whose data changed, in place, adds the new ones and drops the gone ones; a
// keystroke or a sort only hides, shows and moves them.
let repoViews = [];
let repoViewById = new Map();
let repoViewsSource = { list: null, status: null };
// The views in the sort order, kept until the rows or the sort change.
let sortedRepoViews = null;

function emptyReposElement() {
  const empty = document.createElement('div');
  empty.className = 'repos-empty';
  empty.id = 'repos-empty';
  empty.innerHTML = '<div class="repos-empty-title"></div><div class="repos-empty-text">Register local code directories to index into the knowledge graph.</div>';
  return empty;
}

// Whether two values parsed from JSON hold the same data (members in any order).
function sameJson(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((k) => Object.hasOwn(b, k) && sameJson(a[k], b[k]));
}

function updateRepoViews(body, list) {
  if (!document.getElementById('repos-empty')) {
    repoViewById = new Map();
    body.replaceChildren(emptyReposElement());
  }
  const views = [];
  const byId = new Map();
  let moved = list.length !== repoViews.length;
  list.forEach((row, i) => {
    const id = repoId(row);
    // A second row of the same id (which the runtime should never send) keeps a place of its own.
    const key = byId.has(id) ? `${id}\u0000${i}` : id;
    let view = repoViewById.get(key);
    const rs = state.repoStatus[id] || null;
    const updated = updatedTime(row);
    if (!view || view.i !== i || view.updated !== updated) moved = true;
    if (!view) {
      view = { key, el: null, old: null };
    } else if (!sameJson(view.row, row) || !sameJson(view.rs, rs)) {
      // A row not built yet keeps the element it replaces until it is.
      Object.assign(view, { el: null, old: view.el || view.old });
    }
    Object.assign(view, { row, rs, i, updated, id: id.toLowerCase(), root: repoRoot(row).toLowerCase() });
    byId.set(key, view);
    views.push(view);
  });
  for (const [key, view] of repoViewById) if (!byId.has(key)) (view.el || view.old)?.remove();
  repoViewById = byId;
  repoViews = views;
  if (moved) sortedRepoViews = null;
  repoViewsSource = { list: state.repos, status: state._lastStatus };
}

// Rows are built in sort order for at most ROW_BUILD_BUDGET_MS of one task, a few at a
// time, so that a long list paints its first screen at once and no task holds the page
// for long; the rest follow task by task.
const ROW_BUILD_BUDGET_MS = 8;
const ROWS_PER_STEP = 8;
let rowBuildTimer = null;

function buildRepoRows(body, query) {
  const started = performance.now();
  const pending = sortedViews().filter((v) => !v.el);
  let done = 0;
  while (done < pending.length && (done === 0 || performance.now() - started < ROW_BUILD_BUDGET_MS)) {
    const batch = pending.slice(done, done + ROWS_PER_STEP);
    buildRowBatch(batch, query);
    done += batch.length;
  }
  if (done < pending.length && rowBuildTimer === null) {
    rowBuildTimer = setTimeout(() => {
      rowBuildTimer = null;
      if (document.getElementById('repos-empty')) keepFocus(document.getElementById('tab-repos'), () => placeRepoRows(body));
    }, 0);
  }
  return done === pending.length;
}

// A row built again takes the place of the one it replaces; a new row is put in its place by
// the ordering that follows.
function buildRowBatch(batch, query) {
  const holder = document.createElement('template');
  holder.innerHTML = batch.map((v) => repoRowHtml(v.row)).join('');
  const fresh = [...holder.content.children];
  batch.forEach((v, k) => {
    v.el = fresh[k];
    v.el.hidden = !matchesQuery(v, query);
    if (v.old && v.old.isConnected) v.old.replaceWith(v.el);
    v.old = null;
  });
}

// Ids compare as people count: repo-2 before repo-10, case aside.
const ID_ORDER = new Intl.Collator('en', { numeric: true, sensitivity: 'base' });

function compareRepoViews(a, b) {
  let diff;
  if (repoSort.field === 'updated') diff = a.updated - b.updated;
  else diff = ID_ORDER.compare(a.id, b.id);
  return diff * (repoSort.dir === 'asc' ? 1 : -1) || a.i - b.i;
}

function sortedViews() {
  if (!sortedRepoViews) sortedRepoViews = [...repoViews].sort(compareRepoViews);
  return sortedRepoViews;
}

// The rows stand in blocks of ROWS_PER_BLOCK in the sort order, before the empty line. A block
// out of view is neither laid out nor painted, and the browser watches a block where it would
// watch each row: a refresh of a long list costs the blocks in view. A block is as tall as
// its shown rows while it is out of view, and hidden when it shows none.
const ROWS_PER_BLOCK = 50;
const ROW_HEIGHT_GUESS_PX = 130;

// Puts the built rows in the sort order, moving only those out of place.
function orderRepoViews(body) {
  const empty = document.getElementById('repos-empty');
  const blocks = [...body.children].filter((el) => el.classList.contains('repo-block'));
  const shown = [];
  let k = 0;
  for (const v of sortedViews()) {
    if (!v.el) continue;
    const b = Math.floor(k / ROWS_PER_BLOCK);
    if (!blocks[b]) {
      blocks[b] = document.createElement('div');
      blocks[b].className = 'repo-block';
      body.insertBefore(blocks[b], empty);
    }
    const at = blocks[b].children[k % ROWS_PER_BLOCK];
    if (at !== v.el) blocks[b].insertBefore(v.el, at || null);
    shown[b] = (shown[b] || 0) + (v.el.hidden ? 0 : 1);
    k += 1;
  }
  blocks.forEach((block, b) => {
    if (b * ROWS_PER_BLOCK >= k) {
      block.remove();
      return;
    }
    const height = `${(shown[b] || 0) * ROW_HEIGHT_GUESS_PX}px`;
    if (block.hidden !== !shown[b]) block.hidden = !shown[b];
    if (block.style.containIntrinsicHeight !== height) block.style.containIntrinsicHeight = height;
  });
}

function matchesQuery(view, query) {
  return !query || view.id.includes(query) || view.root.includes(query);
}

function searchQuery() {
  const typed = document.getElementById('repo-search').value.trim();
  return { typed, query: typed.toLowerCase() };
}

// Builds what is left to build (as much as one task allows), then puts the rows in order.
function placeRepoRows(body) {
  buildRepoRows(body, searchQuery().query);
  orderRepoViews(body);
}

function rebuildRepoMenuMeta(list) {
  state.repoMenuMeta = {};
  for (const row of list) {
    const id = repoId(row);
    const rs = state.repoStatus[id] || null;
    const eligible = rs ? count(rs.embedding_eligible_chunk_count) : 0;
    const embedded = rs ? count(rs.embedded_eligible_chunk_count) : 0;
    state.repoMenuMeta[id] = {
      name: id,
      archived: isArchived(row),
      removing: isRemoving(row) || isRemoving(rs),
      embeddingsPartial: eligible > 0 && embedded < eligible,
      chunks: repoChunks(row),
    };
  }
}

function renderReposFooter(matches) {
  document.getElementById('cleanup-btn').hidden = !matches.some((r) => {
    const meta = state.repoMenuMeta[repoId(r)];
    return ((r.is_worktree === true || r.dirty_merged_worktree === true) && !meta.archived && !meta.removing) || r.root_exists === false;
  });
  const n = matches.length;
  document.getElementById('repos-count').textContent = `${n} ${plural(n, 'REPOSITORY', 'REPOSITORIES')}`;
  const indexing = matches.filter((r) => {
    const meta = state.repoMenuMeta[repoId(r)];
    return !meta.archived && !meta.removing && repoCompletion(r) < 100;
  }).length;
  let line = indexing ? `${indexing} INDEXING · REST UP TO DATE` : 'ALL INDEXES UP TO DATE';
  if (reposStored) line = `AS OF ${storedTimeText(reposStored.at)}, ${storedCause(reposStored.because)}`;
  document.getElementById('repos-indexing').textContent = line;
}

// A list the dashboard answered from what it stored, because the runtime did not answer: when
// it was stored and the code of the failure (its answer's Lumetra-Stored-At and
// Lumetra-Stored-Because); null for a list the runtime gave.
let reposStored = null;

function storedMark(headers) {
  const at = Number(headers && headers.get('Lumetra-Stored-At'));
  return at > 0 ? { at, because: headers.get('Lumetra-Stored-Because') || '' } : null;
}

const STORED_TIME_FORMAT = new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' });

function storedTimeText(ms) {
  return STORED_TIME_FORMAT.format(new Date(ms)).toUpperCase();
}

function storedCause(code) {
  if (NOT_RUNNING_CODES.includes(code)) return 'LUMETRA IS STOPPED';
  if (code === 'lumetra_starting') return 'LUMETRA IS STARTING';
  return 'LUMETRA DID NOT ANSWER';
}

// The rows are built anew, hidden and moved, each of which drops the focus of a control in
// them: the focused control (or its neighbour) gets it back once the rows stand.
function renderRepos() {
  keepFocus(document.getElementById('tab-repos'), paintRepos);
}

function paintRepos() {
  const body = document.getElementById('repos-body');
  const list = Array.isArray(state.repos) ? state.repos.filter((r) => r && typeof r === 'object') : [];
  const stale = repoViewsSource.list !== state.repos || repoViewsSource.status !== state._lastStatus
    || !document.getElementById('repos-empty');
  if (stale) {
    rebuildRepoStatus();
    rebuildRepoMenuMeta(list);
    updateRepoViews(body, list);
  }
  const { typed, query } = searchQuery();
  const matches = [];
  for (const v of repoViews) {
    const match = matchesQuery(v, query);
    const el = v.el || v.old;
    if (el && el.hidden === match) el.hidden = !match;
    if (match) matches.push(v.row);
  }
  reposRendered = true;
  updateSortArrows();
  placeRepoRows(body);
  const empty = document.getElementById('repos-empty');
  empty.hidden = matches.length > 0;
  empty.firstChild.textContent = query ? `NO REPOSITORY MATCHES “${typed}”` : 'NOTHING INDEXED YET';
  renderReposFooter(matches);
}

function updateSortArrows() {
  for (const field of ['id', 'updated']) {
    const down = repoSort.field === field && repoSort.dir === 'desc';
    document.getElementById(`sort-arrow-${field}`).textContent = down ? '↓' : '↑';
    let sort = 'none';
    if (repoSort.field === field) sort = down ? 'descending' : 'ascending';
    document.getElementById(`sort-col-${field}`).setAttribute('aria-sort', sort);
  }
}

function sortRepos(field) {
  if (repoSort.field === field) repoSort.dir = repoSort.dir === 'asc' ? 'desc' : 'asc';
  else {
    repoSort.field = field;
    repoSort.dir = 'asc';
  }
  sortedRepoViews = null;
  renderRepos();
}

function showReposMessage(text) {
  const body = document.getElementById('repos-body');
  body.innerHTML = '<div class="repos-message"></div>';
  body.firstChild.append(text);
}

// ---------------------------------------------------------------------------------------
// Repos: loading and the removal follow

// Repos asks for the status whose phases it draws, beside the list: the rows are drawn again
// when it arrives. While the service says stopped, the answer is the one stored before the
// stop, and is not taken.
function loadRepoPhases() {
  api.get('/api/status').then((status) => {
    if (!status || lastServiceRunning === false) return;
    state._lastStatus = status;
    if (Array.isArray(state.repos) && currentTab === 'repos') renderRepos();
  }, () => {});
}

async function loadRepos() {
  loadRepoPhases();
  if (!reposRendered && !state.repos) {
    const cached = localStorage.getItem(REPOS_CACHE_KEY);
    let list = null;
    try {
      list = cached ? JSON.parse(cached) : null;
    } catch (_) {
      list = null;
    }
    if (Array.isArray(list)) {
      state.repos = list;
      renderRepos();
    } else {
      document.getElementById('repos-body').innerHTML = '<div class="loading"><span class="spinner"></span>Loading…</div>';
    }
  }
  try {
    const { value: list, text, headers } = await api.getWithText('/api/repos');
    reposStored = storedMark(headers);
    takeRepos(Array.isArray(list) ? list : []);
    keepReposCache(Array.isArray(list) ? text : '[]');
  } catch (e) {
    reportReposFailure(e);
  }
}

function takeRepos(list) {
  state.repos = list;
  renderRepos();
  followRemoval();
}

// The held list without the row of `id`: the dashboard no longer knows it.
function dropRepoRow(id) {
  const list = Array.isArray(state.repos) ? state.repos : [];
  state.repos = list.filter((r) => !(r && typeof r === 'object' && repoId(r) === id));
}

function reportReposFailure(e) {
  const message = String(e.message || '');
  // A dashboard or runtime that is not there says so once, on the table or the Overview;
  // every other failure (a busy or starting runtime, a tool failure) says its own reason.
  const absent = e.dashboardUnreachable || saysNotRunning(e);
  if (!state.repos) {
    let line = isolatedText`Could not load repositories: ${message}`;
    if (e.dashboardUnreachable) line = 'The dashboard isn’t answering, so your repositories can’t be listed. This page reconnects by itself.';
    else if (absent) line = 'Lumetra isn’t running, so your repositories can’t be listed. Start it from Overview.';
    showReposMessage(line);
  } else if (!absent) {
    toast(isolatedText`Repos refresh failed: ${message}`, 'error');
  }
}

// A removal's follow-up asks about each row being removed alone, one after another: a row
// the dashboard still lists is drawn as it is now, one it no longer knows is gone. Each
// answer goes into the list held when it arrives, so a full list that came meanwhile stays.
async function followRemovedRows() {
  const ids = (Array.isArray(state.repos) ? state.repos : []).filter((r) => r && isRemoving(r)).map(repoId);
  try {
    for (const id of new Set(ids)) {
      let row = null;
      try {
        row = await api.get(repoPath(id));
      } catch (e) {
        if (e.code !== 'repo_not_found') throw e;
      }
      const list = Array.isArray(state.repos) ? state.repos : [];
      if (row && typeof row === 'object') state.repos = list.map((r) => (r && typeof r === 'object' && repoId(r) === id ? row : r));
      else dropRepoRow(id);
    }
  } catch (e) {
    reportReposFailure(e);
    renderRepos();
    return;
  }
  takeRepos(state.repos);
}

// The list goes to browser storage a moment after the first answer of the page's life, then
// at most once a minute, and when the page is hidden or left: writing a long list takes a
// task of its own, too long to spend on every refresh. A list that did not change is not
// written again.
const REPOS_CACHE_INTERVAL_MS = 60000;
let reposCacheText = null; // what storage holds, as written by this page
let reposCacheNext = null; // the newest answer's text, not written yet
let reposCacheTimer = null;

// `textNow` is the list answer's own text, so nothing is written out again to compare.
function keepReposCache(textNow) {
  reposCacheNext = textNow === reposCacheText ? null : textNow;
  if (reposCacheNext !== null && reposCacheTimer === null) {
    reposCacheTimer = setTimeout(writeReposCache, reposCacheText === null ? 0 : REPOS_CACHE_INTERVAL_MS);
  }
}

function writeReposCache() {
  clearTimeout(reposCacheTimer);
  reposCacheTimer = null;
  if (reposCacheNext === null) return;
  reposCacheText = reposCacheNext;
  reposCacheNext = null;
  localStorage.setItem(REPOS_CACHE_KEY, reposCacheText);
}

function dropReposCache() {
  clearTimeout(reposCacheTimer);
  reposCacheTimer = null;
  reposCacheText = null;
  reposCacheNext = null;
  localStorage.removeItem(REPOS_CACHE_KEY);
}

document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'hidden') writeReposCache();
});
window.addEventListener('pagehide', writeReposCache);

function followRemoval() {
  if (removalTimer) clearTimeout(removalTimer);
  removalTimer = null;
  const list = Array.isArray(state.repos) ? state.repos : [];
  if (!list.some(isRemoving)) return;
  removalTimer = setTimeout(() => {
    removalTimer = null;
    if (document.hidden || currentTab !== 'repos') return;
    followRemovedRows();
  }, REMOVAL_REFRESH_MS);
}

// ---------------------------------------------------------------------------------------
// Repos: the row menu and the row actions

function menuItem(action, label, sub, danger) {
  return `<button class="repo-menu-item ${danger ? 'danger' : ''}" data-action="${action}" role="menuitem" tabindex="-1">
    <span class="repo-menu-label">${label}</span><span class="repo-menu-sub">${sub}</span></button>`;
}

function toggleRepoMenu(id, button) {
  if (repoMenuOpenId !== null && repoMenuOpenId === id) {
    closeRepoMenu();
    return;
  }
  const meta = state.repoMenuMeta[id];
  if (!meta || meta.removing) return;
  const menu = document.getElementById('repo-menu');
  let items = menuItem('repo-reindex', 'Re-index', 'Rebuild the index from scratch, file by file');
  items += meta.archived
    ? menuItem('repo-restore', 'Restore', 'Resume watching for changes')
    : menuItem('repo-archive', 'Archive', 'Stop watching for changes, keep the index');
  if (meta.embeddingsPartial && !meta.archived) {
    items += menuItem('repo-embed', 'Resume embeddings', 'Continue the deep-dive embedding pass');
  }
  items += '<div class="repo-menu-sep"></div>';
  items += menuItem('repo-remove', 'Remove repository…', 'Deletes the index. Files on disk are untouched.', true);
  menu.innerHTML = items;
  repoMenuOpenId = id;
  document.getElementById('repo-menu-backdrop').hidden = false;
  menu.hidden = false;
  const rect = button.getBoundingClientRect();
  const height = menu.offsetHeight;
  const below = window.innerHeight - rect.bottom - 6;
  const above = rect.top - 6 - height > 0;
  const top = height > below && above ? rect.top - 6 - height : rect.bottom + 6;
  menu.style.top = `${top}px`;
  menu.style.left = `${rect.right - menu.offsetWidth}px`;
  button.setAttribute('aria-expanded', 'true');
  focusQuietly(menu.querySelector('[role="menuitem"]'));
}

// The menu button of a row, found again in case the rows were built anew meanwhile.
function repoMenuButton(id) {
  return document.querySelector(`#repos-body [data-action="repo-menu"][data-id="${CSS.escape(id)}"]`);
}

// Closes the menu; with `returnFocus` the focus goes back to the row's menu button (not
// after a scroll, which would bring the button back into view).
function closeRepoMenu(returnFocus = false) {
  const id = repoMenuOpenId;
  repoMenuOpenId = null;
  const menu = document.getElementById('repo-menu');
  const hadFocus = menu.contains(document.activeElement);
  menu.hidden = true;
  document.getElementById('repo-menu-backdrop').hidden = true;
  const button = id === null ? null : repoMenuButton(id);
  if (button) button.setAttribute('aria-expanded', 'false');
  if (button && (returnFocus || hadFocus)) focusQuietly(button);
}

// Arrow keys, Home and End move through the open menu; Escape and Tab close it.
function onRepoMenuKey(event) {
  const items = [...document.querySelectorAll('#repo-menu [role="menuitem"]')];
  const at = items.indexOf(document.activeElement);
  const moves = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 };
  if (event.key in moves) {
    event.preventDefault();
    focusQuietly(items[(moves[event.key] + items.length) % items.length]);
  } else if (event.key === 'Escape' || event.key === 'Tab') {
    event.preventDefault();
    closeRepoMenu(true);
  }
}

function showRepoToast(message) {
  const el = document.getElementById('repo-toast');
  el.replaceChildren(message);
  el.hidden = false;
  if (repoToastTimer) clearTimeout(repoToastTimer);
  repoToastTimer = setTimeout(() => {
    repoToastTimer = null;
    el.hidden = true;
  }, REPO_TOAST_MS);
}

function repoPath(id, suffix) {
  return `/api/repos/${encodeURIComponent(id)}${suffix || ''}`;
}

// Each row action: its request, and what its answer says happened (a Repos toast, and for a
// removal that goes on, a note of the dashboard's).
const REPO_ACTIONS = {
  'repo-reindex': { send: (id) => api.post(repoPath(id, '/reindex')), said: (id) => isolatedText`RE-INDEXING ${id.toUpperCase()}` },
  'repo-archive': { send: (id) => api.put(repoPath(id, '/archive')), said: (id) => isolatedText`${id.toUpperCase()} ARCHIVED — INDEX KEPT` },
  'repo-restore': { send: (id) => api.put(repoPath(id, '/restore')), said: (id) => isolatedText`${id.toUpperCase()} RESTORED` },
  'repo-embed': { send: (id) => api.post(repoPath(id, '/embed')), said: (id) => isolatedText`EMBEDDING BACKFILL STARTED FOR ${id.toUpperCase()}` },
  'repo-remove': {
    send: (id) => api.del(repoPath(id)),
    said: (id, answer) => {
      if (!answer || answer.status !== 'removing') return isolatedText`${id.toUpperCase()} REMOVED`;
      if (typeof answer.message === 'string' && answer.message) toast(answer.message, 'info');
      return isolatedText`${id.toUpperCase()} REMOVING — CONTINUES IN BACKGROUND`;
    },
  },
};

// Sends a row's action. A repository the dashboard no longer knows (another tab or the
// command line removed it) is gone already: its row goes, and `{ gone: true }` is given back.
async function sendRepoAction(name, id) {
  try {
    return { answer: await REPO_ACTIONS[name].send(id) };
  } catch (e) {
    if (e.code !== 'repo_not_found') throw e;
    dropRepoRow(id);
    return { gone: true };
  }
}

// A row's action, from the answer to the list that shows what it did, so that the row's
// menu offers nothing that the row no longer is.
async function runRepoAction(name, id) {
  let sent;
  try {
    sent = await sendRepoAction(name, id);
  } catch (e) {
    toast(isolatedText`Failed: ${e.message}`, 'error');
    return;
  }
  if (sent.gone) {
    showRepoToast(isolatedText`${id.toUpperCase()} WAS ALREADY REMOVED`);
    takeRepos(state.repos);
    return;
  }
  showRepoToast(REPO_ACTIONS[name].said(id, sent.answer));
  await loadRepos();
}

function openRemoveRepoModal(id) {
  const meta = state.repoMenuMeta[id] || { name: id, chunks: 0 };
  removeRepoId = id;
  document.getElementById('repo-remove-title').replaceChildren(isolatedText`Remove ${meta.name}?`);
  document.getElementById('repo-remove-text').textContent = `Lumetra deletes this repository's index (${fmtNum(meta.chunks)} chunks) and stops answering questions about it. Your files on disk are not touched. You can add it back later — it will need a full re-index.`;
  openDialog(document.getElementById('repo-remove-modal'), { focus: document.getElementById('repo-remove-cancel'), onEscape: cancelRemoveRepo });
}

function cancelRemoveRepo() {
  removeRepoId = null;
  closeDialog(document.getElementById('repo-remove-modal'));
}

function confirmRemoveRepo() {
  const id = removeRepoId;
  cancelRemoveRepo();
  if (id === null) return undefined;
  return press(repoMenuButton(id), () => runRepoAction('repo-remove', id));
}

// A row's action keeps the row's menu button busy until its row shows what it did, so that
// the menu of that row cannot be opened again meanwhile.
function runRepoMenuAction(action) {
  const id = repoMenuOpenId;
  closeRepoMenu(true);
  if (id === null) return;
  if (action === 'repo-remove') openRemoveRepoModal(id);
  else if (REPO_ACTIONS[action]) press(repoMenuButton(id), () => runRepoAction(action, id));
}

async function cleanupWorktrees() {
  const list = Array.isArray(state.repos) ? state.repos.filter((r) => r && typeof r === 'object') : [];
  const stale = list.filter((r) => r.is_worktree === true && (r.lifecycle || 'active') !== 'archived');
  const missing = list.filter((r) => r.root_exists === false);
  if (!stale.length && !missing.length) {
    toast('Nothing to clean up', 'info');
    return;
  }
  const parts = [];
  if (stale.length) parts.push(`archive ${stale.length} stale worktree(s)`);
  if (missing.length) parts.push(`remove ${missing.length} missing-path registration(s)`);
  if (!(await askConfirm(`This will ${parts.join(' and ')}. Continue?`))) return;
  const button = document.getElementById('cleanup-btn');
  button.textContent = 'Cleaning...';
  try {
    for (const row of stale) await sendRepoAction('repo-archive', repoId(row));
    for (const row of missing) await sendRepoAction('repo-remove', repoId(row));
    const done = [];
    if (stale.length) done.push(`${stale.length} worktree(s) archived`);
    if (missing.length) done.push(`${missing.length} stale registration(s) removed`);
    toast(done.join(', '), 'success');
    loadRepos();
  } catch (e) {
    toast(isolatedText`Cleanup failed: ${e.message}`, 'error');
  } finally {
    button.textContent = 'Cleanup Worktrees';
  }
}

// ---------------------------------------------------------------------------------------
// Repos: the add-repository dialog

function showAddModal() {
  openDialog(document.getElementById('add-modal'), { focus: document.getElementById('new-repo-path'), onEscape: hideAddModal });
}

function hideAddModal() {
  closeDialog(document.getElementById('add-modal'));
  document.getElementById('new-repo-path').value = '';
}

async function browseFolder() {
  const button = document.getElementById('browse-btn');
  button.textContent = '⏳ Opening…';
  try {
    const answer = await api.pickFolder();
    if (answer && typeof answer.path === 'string' && answer.path) {
      const field = document.getElementById('new-repo-path');
      field.value = answer.path;
      field.focus();
    }
  } catch (e) {
    toast(isolatedText`Browse failed: ${e.message}`, 'error');
  } finally {
    button.textContent = '📁 Browse';
  }
}

async function submitAddRepo() {
  const path = document.getElementById('new-repo-path').value.trim();
  if (!path) {
    toast('Enter a path', 'error');
    return;
  }
  try {
    toast(...await addRepository(path, (root) => isolatedText`Registered ${root}`));
    hideAddModal();
    loadRepos();
  } catch (e) {
    toast(e.message, 'error');
  }
}

// ---------------------------------------------------------------------------------------
// Settings

let setupIdesTab = 'mcp';

function isConnected(row) {
  return !!row && !!row.hasLumetra && !!row.urlOk;
}

// The rows of a skill list answer; the first-run screen reads the same answer.
function skillRowsOf(answer) {
  if (Array.isArray(answer)) return answer;
  return answer && Array.isArray(answer.skills) ? answer.skills : [];
}

function autoIdeRows(setup) {
  return setup && Array.isArray(setup.ides) ? setup.ides.filter((r) => r && !r.manual) : [];
}

function idesSkillsSummary(setup) {
  const rows = autoIdeRows(setup);
  if (!rows.length) return 'None detected';
  let text = `${rows.filter(isConnected).length} OF ${rows.length} CONNECTED`;
  if (state.setupSkills !== null) {
    text += state.setupSkills.some((r) => r && r.installed) ? ' · SKILL INSTALLED' : ' · SKILL NOT INSTALLED';
  }
  return text;
}

function setupDone(setup) {
  const rules = setup && Array.isArray(setup.agentRules) ? setup.agentRules : [];
  return autoIdeRows(setup).some(isConnected) || rules.some((r) => r && r.configured);
}

function autostartSupported(setup) {
  const type = setup && setup.autostart && setup.autostart.type;
  return !!type && type !== 'unknown';
}

function renderAutostartSetting(setup) {
  const row = document.getElementById('autostart-row');
  const supported = autostartSupported(setup);
  const enabled = supported && setup.autostart.enabled === true;
  row.classList.toggle('unsupported', !supported);
  const toggle = document.getElementById('autostart-switch');
  toggle.classList.toggle('on', enabled);
  toggle.setAttribute('aria-checked', String(enabled));
  toggle.setAttribute('aria-disabled', String(!supported));
  let hint = 'You’ll start Lumetra yourself from this app before your IDE can query anything.';
  if (!supported) hint = 'Autostart is not available on this platform.';
  else if (enabled) hint = 'Lumetra will start automatically when you log in to your computer.';
  document.getElementById('autostart-hint').textContent = hint;
}

function ideRowHtml(row, targetUrl) {
  const id = String(row.id ?? '');
  const connected = isConnected(row);
  const open = state.setupOpenIdeRow === id;
  const wrongUrl = row.hasLumetra && typeof row.configuredUrl === 'string' && row.configuredUrl && !row.urlOk;
  const unreadable = typeof row.readError === 'string';
  let pathHtml = isolated(row.configPath ?? '');
  if (unreadable) pathHtml = isolated(row.readError);
  else if (wrongUrl) pathHtml = `Wrong URL: ${isolated(row.configuredUrl)} → ${isolated(targetUrl)}`;
  const button = connected
    ? `<button class="btn btn-danger btn-sm" data-action="ide-remove" data-id="${esc(id)}">Remove</button>`
    : `<button class="btn btn-primary btn-sm" data-action="ide-install" data-id="${esc(id)}">Install</button>`;
  return `<div class="setup-row ${connected ? 'connected' : ''} ${open ? 'open' : ''}" data-action="ide-row" data-id="${esc(id)}">
      <div class="setup-row-main">
        <div class="setup-row-text"><div class="setup-row-label">${isolated(row.label)}</div>
          <div class="setup-row-path ${wrongUrl || unreadable ? 'wrong' : ''}">${pathHtml}</div></div>
        <span class="setup-state ${connected ? 'on' : ''}">${connected ? 'CONNECTED' : 'NOT CONNECTED'}</span>
        <button class="setup-config-toggle" data-action="ide-row" data-id="${esc(id)}" aria-expanded="${open}">${open ? 'HIDE' : 'CONFIG'}</button>
        ${button}
      </div>
      ${open ? `<pre class="setup-preview">${isolated(row.preview)}</pre>` : ''}
    </div>`;
}

function renderIdeList(setup) {
  const list = document.getElementById('setup-ide-list');
  const rows = autoIdeRows(setup);
  const targetUrl = String((setup && setup.targetUrl) || '');
  if (!rows.length) {
    list.innerHTML = '<div class="empty">No auto-configurable IDEs detected on this machine.</div>';
  } else {
    list.innerHTML = `<div class="setup-group"><span>Detected on this machine</span><span>${rows.filter(isConnected).length} / ${rows.length}</span></div>`
      + rows.map((row) => ideRowHtml(row, targetUrl)).join('');
  }
  const manual = setup && Array.isArray(setup.ides) ? setup.ides.filter((r) => r && r.manual) : [];
  const box = document.getElementById('setup-manual');
  box.hidden = !manual.length;
  box.innerHTML = manual.length
    ? `<div class="manual-title">Manual setup</div>${manual.map((r) => `<div class="manual-row"><strong>${isolated(r.label)}</strong>
        <pre>${(Array.isArray(r.instructions) ? r.instructions : []).map(isolated).join('\n')}</pre></div>`).join('')}`
    : '';
}

function targetRowHtml(row, on, kind) {
  const id = String(row.id ?? '');
  const button = on
    ? `<button class="btn btn-danger btn-sm" data-action="${kind}-remove" data-id="${esc(id)}">Remove</button>`
    : `<button class="btn btn-primary btn-sm" data-action="${kind}-install" data-id="${esc(id)}">Install</button>`;
  return `<div class="setup-row ${on ? 'tinted' : ''}"><div class="setup-row-main">
      <div class="setup-row-text"><div class="setup-row-label">${isolated(row.label)}
        <span class="detect-badge ${row.toolDetected ? 'on' : ''}">${row.toolDetected ? 'DETECTED' : 'NOT DETECTED'}</span></div>
        <div class="setup-row-path ${typeof row.readError === 'string' ? 'wrong' : ''}">${isolated(row.readError ?? row.path)}</div></div>
      ${button}</div></div>`;
}

function renderSkillList() {
  const list = document.getElementById('setup-skill-list');
  if (state.setupSkills === null) return;
  list.innerHTML = state.setupSkills.length
    ? state.setupSkills.filter((r) => r && typeof r === 'object').map((r) => targetRowHtml(r, !!r.installed, 'skill')).join('')
    : '<div class="empty">No skill targets found.</div>';
}

function renderRuleList(setup) {
  const rules = setup && Array.isArray(setup.agentRules) ? setup.agentRules.filter((r) => r && typeof r === 'object') : [];
  document.getElementById('setup-rule-list').innerHTML = rules.length
    ? rules.map((r) => targetRowHtml(r, !!r.configured, 'rule')).join('')
    : '<div class="empty">No agent rule targets found.</div>';
}

function renderSetupSummary() {
  const summary = document.getElementById('setup-ides-summary');
  summary.textContent = idesSkillsSummary(state.setup);
  summary.classList.toggle('done', setupDone(state.setup));
}

function renderSetupOpenState() {
  const open = state.setupOpenStep === 'ides';
  document.getElementById('setup-ides-body').hidden = !open;
  document.getElementById('setup-ides-chips').hidden = open;
  document.getElementById('setup-step-ides').classList.toggle('open', open);
  document.getElementById('setup-ides-chevron').textContent = open ? '▾' : '▸';
  document.querySelector('#setup-step-ides .setup-step-head').setAttribute('aria-expanded', String(open));
}

function renderSetupAccordion(setup) {
  state.setup = setup;
  keepFocus(document.getElementById('tab-setup'), () => {
    renderSetupSummary();
    renderAutostartSetting(setup);
    renderIdeList(setup);
    renderSkillList();
    renderRuleList(setup);
    document.getElementById('setup-ides-chips').innerHTML = autoIdeRows(setup)
      .map((r) => `<span class="chip ${isConnected(r) ? 'connected' : ''}"><span class="chip-dot"></span>${isolated(r.label)}</span>`).join('');
    renderSetupOpenState();
  });
}

async function loadSetup() {
  try {
    const setup = await api.get('/api/setup');
    if (state.setupSkills === null) {
      try {
        state.setupSkills = skillRowsOf(await api.get('/api/setup/skills'));
      } catch (_) {
        state.setupSkills = [];
      }
    }
    renderSetupAccordion(setup);
    applyLaunchRoute(setup, state.readiness);
  } catch (e) {
    // A dashboard that is gone says so in the header; the first answer loads Settings again.
    if (!e.dashboardUnreachable) toast(isolatedText`Setup status failed: ${e.message}`, 'error');
  }
}

function toggleSetupStep() {
  state.setupOpenStep = state.setupOpenStep === 'ides' ? null : 'ides';
  renderSetupOpenState();
}

function toggleIdeRow(id) {
  state.setupOpenIdeRow = state.setupOpenIdeRow === id ? null : id;
  keepFocus(document.getElementById('setup-ide-list'), () => renderIdeList(state.setup));
}

function switchIdesTab(tab) {
  if (state.setupOpenIdeRow !== null) {
    state.setupOpenIdeRow = null;
    keepFocus(document.getElementById('setup-ide-list'), () => renderIdeList(state.setup));
  }
  setupIdesTab = tab;
  for (const el of document.querySelectorAll('.subtab')) {
    el.classList.toggle('selected', el.dataset.tab === tab);
    el.setAttribute('aria-selected', String(el.dataset.tab === tab));
  }
  for (const name of ['mcp', 'skills', 'rules']) document.getElementById(`ides-panel-${name}`).hidden = name !== tab;
  if (tab === 'skills') loadSetupSkills();
}

async function loadSetupSkills() {
  const list = document.getElementById('setup-skill-list');
  const restore = holdFocus(list);
  list.innerHTML = '<div class="loading"><span class="spinner"></span>Loading…</div>';
  try {
    state.setupSkills = skillRowsOf(await api.get('/api/setup/skills'));
    renderSetupSummary();
    renderSkillList();
  } catch (e) {
    list.innerHTML = '<div class="empty"></div>';
    list.firstChild.replaceChildren(isolatedText`Failed to load skills: ${e.message}`);
  }
  restore();
}

async function toggleAutostartSetting() {
  const setup = state.setup;
  if (!autostartSupported(setup)) return;
  const on = setup.autostart.enabled === true;
  try {
    await api.post(on ? '/api/service/disable' : '/api/service/enable');
    toast(on ? 'Autostart disabled' : 'Autostart enabled', 'success');
    await loadSetup();
  } catch (e) {
    toast(isolatedText`Could not change autostart: ${e.message}`, 'error');
  }
}

// One row per setup button: its request, its confirmation, its toasts and what it reloads.
const SETUP_ACTIONS = {
  'ide-install': { method: 'post', base: '/api/setup/ides/', ok: (id) => `Configured ${id} ✓`, fail: 'Configure failed', reload: loadSetup },
  'ide-remove': {
    method: 'del', base: '/api/setup/ides/', ok: (id) => `${id} MCP config removed`, fail: 'Remove failed', reload: loadSetup,
    confirm: (id) => [`Remove Lumetra MCP from ${id}? This will edit the IDE config file.`, { title: 'Remove MCP config?', okLabel: 'Remove' }],
  },
  'skill-install': { method: 'post', base: '/api/setup/skills/', ok: () => 'Skill installed ✓', fail: 'Install failed', reload: loadSetupSkills },
  'skill-remove': { method: 'del', base: '/api/setup/skills/', ok: () => 'Skill removed', fail: 'Remove failed', reload: loadSetupSkills },
  'rule-install': { method: 'post', base: '/api/setup/agent-rules/', ok: () => 'Agent rules applied ✓', fail: 'Agent rules failed', reload: loadSetup },
  'rule-remove': {
    method: 'del', base: '/api/setup/agent-rules/', ok: () => 'Agent rules removed', fail: 'Remove failed', reload: loadSetup,
    confirm: () => ['Remove the Lumetra MCP-first policy from this rule file?', { title: 'Remove agent rule?', okLabel: 'Remove' }],
  },
};

async function runSetupAction(name, id) {
  const action = SETUP_ACTIONS[name];
  if (action.confirm && !(await askConfirm(...action.confirm(id)))) return;
  try {
    await api[action.method](`${action.base}${encodeURIComponent(id)}`);
    toast(action.ok(id), 'success');
    await action.reload();
  } catch (e) {
    toast(isolatedText`${action.fail}: ${e.message}`, 'error');
  }
}

// ---------------------------------------------------------------------------------------
// First run: showing it and the folder drop of the desktop window

// The page API that the desktop window injects, and the names of its file-drop events.
const PAGE_API_NAME = '__LUMETRA__';
const DROP_EVENTS = { enter: 'lumetra://drag-enter', leave: 'lumetra://drag-leave', drop: 'lumetra://drag-drop' };

function showFirstRun(setup, readiness) {
  const clients = autoIdeRows(setup).map((r) => ({ id: String(r.id ?? ''), label: String(r.label ?? ''), detected: !!r.installed }));
  const running = readiness && readiness.service
    ? readiness.service.running === true
    : !!state.service && state.service.status === 'running';
  LumetraFirstRun.show({
    clients,
    running,
    autostart: !!(readiness && readiness.autostart && readiness.autostart.enabled === true),
    endpoint: endpointText(setup && setup.targetUrl),
  });
}

// `navigation` is the change of screens that asked for it: a later one (Back before the
// answers came) wins, and the first run is not shown over it.
async function openFirstRun(navigation) {
  const [setup, readiness] = await Promise.all([
    api.get('/api/setup').catch(() => state.setup),
    LumetraReadiness.load(),
  ]);
  if (navigation !== navigations) return;
  showFirstRun(setup, readiness);
}

function looksLikeFile(path) {
  return /\.[A-Za-z0-9]{1,8}$/.test(String(path));
}

function dropPaths(event) {
  const payload = event && event.payload;
  return payload && Array.isArray(payload.paths) ? payload.paths.map(String) : null;
}

async function handleFolderDrop(event) {
  if (!LumetraFirstRun.isOpen()) return;
  LumetraFirstRun.setDrop(null);
  const paths = dropPaths(event) || [];
  const folders = [];
  let files = 0;
  for (const path of paths) {
    try {
      const info = await api.get(`/api/path-info?path=${encodeURIComponent(path)}`);
      if (info && info.directory === true) folders.push(typeof info.path === 'string' && info.path ? info.path : path);
      else files += 1;
    } catch (_) {
      folders.push(path);
    }
  }
  if (!folders.length) {
    toast('Lumetra indexes folders — drop a repository folder instead', 'error');
    return;
  }
  LumetraFirstRun.addDroppedPaths(folders);
  if (files) toast(`Ignored ${files} ${plural(files, 'file', 'files')} dropped alongside`, 'info');
}

function wireFirstRunDragDrop() {
  const pageApi = window[PAGE_API_NAME];
  if (!pageApi || !pageApi.event || typeof pageApi.event.listen !== 'function') return;
  pageApi.event.listen(DROP_EVENTS.enter, (event) => {
    const paths = dropPaths(event);
    if (!LumetraFirstRun.isOpen() || !paths) return;
    LumetraFirstRun.setDrop(paths.every(looksLikeFile) ? 'reject' : 'accept');
  });
  pageApi.event.listen(DROP_EVENTS.leave, () => LumetraFirstRun.setDrop(null));
  pageApi.event.listen(DROP_EVENTS.drop, handleFolderDrop);
}

// ---------------------------------------------------------------------------------------
// Launch routing

function configuredClientCount(setup) {
  const ides = autoIdeRows(setup).filter(isConnected).length;
  const rules = setup && Array.isArray(setup.agentRules) ? setup.agentRules.filter((r) => r && r.configured).length : 0;
  return ides + rules;
}

function applyLaunchRoute(setup, readiness) {
  const named = screenInAddress();
  if (named === 'first-run') {
    navigate('first-run', { setup, readiness });
    state._hasNavigatedUser = true;
    return;
  }
  if (state._hasNavigatedUser || state._userPickedTab) return;
  if (named) {
    routeTo(named);
    state._hasNavigatedUser = true;
    return;
  }
  if (readiness && readiness.route) {
    // While the runtime has not answered, the route is a first guess: it is not written
    // down, so that a reload asks again.
    const waiting = !!readiness.repos && readiness.repos.known === false;
    const screen = readiness.route === 'first-run' ? 'first-run' : LumetraReadiness.tabForRoute(readiness.route);
    if (screen) routeTo(screen, { setup, readiness, history: waiting ? 'keep' : 'replace' });
    if (waiting) {
      routeWhenRuntimeAnswers(setup);
      return;
    }
    state._hasNavigatedUser = true;
    return;
  }
  routeTo(configuredClientCount(setup) > 0 ? 'overview' : 'setup');
  state._hasNavigatedUser = true;
}

// The launch has begun loading the Overview before the route was known: a route to it only
// keeps it shown, once.
let overviewLoadedAtLaunch = false;

function routeTo(screen, options = {}) {
  const loaded = overviewLoadedAtLaunch;
  overviewLoadedAtLaunch = false;
  if (loaded && screen === 'overview' && shownScreen() === 'overview') writeAddress(screen, options.history || 'replace');
  else navigate(screen, options);
}

async function routeWhenRuntimeAnswers(setup) {
  if (state._awaitingRuntimeRoute) return;
  state._awaitingRuntimeRoute = true;
  state._userPickedTab = false;
  const deadline = Date.now() + ROUTE_WAIT_MS;
  try {
    while (Date.now() < deadline) {
      await sleep(ROUTE_STEP_MS);
      if (state._hasNavigatedUser || state._userPickedTab) return;
      const readiness = await LumetraReadiness.load();
      if (!readiness || !readiness.repos || readiness.repos.known !== true) continue;
      state.readiness = readiness;
      applyLaunchRoute(setup, readiness);
      return;
    }
  } finally {
    state._awaitingRuntimeRoute = false;
  }
}

// ---------------------------------------------------------------------------------------
// Timers

async function watchService() {
  if (document.hidden) return;
  let service;
  try {
    service = await api.get('/api/service');
  } catch (_) {
    return;
  }
  const changed = keepService(service);
  updateNavStatus(lastServiceRunning);
  if (!changed) return;
  // The service, its autostart or its update changed behind the page's back: the screen shown
  // rests on them, so it is refreshed at once, as after a page action.
  if (!lastServiceRunning && state.overview && state.overview.service.running) reflectServiceState(false);
  refreshShownTab();
}

function startTimers() {
  setInterval(() => {
    if (!document.hidden) refreshShownTab();
  }, REFRESH_MS);
  setInterval(watchService, SERVICE_WATCH_MS);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) refreshShownTab();
  });
}

// ---------------------------------------------------------------------------------------
// Clicks and keys: one delegated listener reads each button's data-action

const CLICK_ACTIONS = {
  tab: (el, event) => {
    event.preventDefault();
    navigate(el.dataset.tab, { byUser: true });
  },
  'ov-stop': () => confirmStop(),
  'ov-restart': () => serviceAction('restart'),
  'ov-start': () => confirmStart(),
  'ov-browse': () => LumetraOverview.browseRepo(),
  'ov-add': () => LumetraOverview.addRepo(),
  'ov-connect': () => LumetraOverview.connectClients(),
  'ov-settings': () => navigate('setup', { byUser: true }),
  'ov-repos': () => navigate('repos', { byUser: true }),
  'ov-scope': (el) => LumetraOverview.setScope(el.dataset.scope),
  'start-modal': (el) => startModal(el.dataset.choice),
  'stop-modal': (el) => stopModal(el.dataset.choice),
  'sort-repos': (el) => sortRepos(el.dataset.field),
  'repo-menu': (el, event) => {
    event.stopPropagation();
    toggleRepoMenu(el.dataset.id, el);
  },
  'close-repo-menu': () => closeRepoMenu(),
  'repo-reindex': (el) => {
    runRepoMenuAction(el.dataset.action);
  },
  'repo-archive': (el) => {
    runRepoMenuAction(el.dataset.action);
  },
  'repo-restore': (el) => {
    runRepoMenuAction(el.dataset.action);
  },
  'repo-embed': (el) => {
    runRepoMenuAction(el.dataset.action);
  },
  'repo-remove': (el) => {
    runRepoMenuAction(el.dataset.action);
  },
  'remove-backdrop': (el, event) => {
    if (event.target === el) cancelRemoveRepo();
  },
  'cancel-remove-repo': () => cancelRemoveRepo(),
  'confirm-remove-repo': () => confirmRemoveRepo(),
  'cleanup-worktrees': () => cleanupWorktrees(),
  'show-add-modal': () => showAddModal(),
  'hide-add-modal': () => hideAddModal(),
  'add-modal-backdrop': (el, event) => {
    if (event.target === el) hideAddModal();
  },
  'browse-folder': () => browseFolder(),
  'submit-add-repo': () => submitAddRepo(),
  'toggle-autostart-setting': () => toggleAutostartSetting(),
  'toggle-setup-step': () => toggleSetupStep(),
  'ide-row': (el, event) => {
    // Reading or selecting the preview text leaves it open.
    if (!event.target.closest('.setup-preview')) toggleIdeRow(el.dataset.id);
  },
  'ides-tab': (el) => switchIdesTab(el.dataset.tab),
};
for (const name of Object.keys(SETUP_ACTIONS)) {
  CLICK_ACTIONS[name] = (el) => runSetupAction(name, el.dataset.id);
}

function onClick(event) {
  const el = event.target.closest('[data-action]');
  if (!el || el.disabled) return;
  const handler = CLICK_ACTIONS[el.dataset.action];
  if (handler) press(el, () => handler(el, event));
}

function onKeyDown(event) {
  if (repoMenuOpenId !== null) {
    onRepoMenuKey(event);
    return;
  }
  const dialog = topDialog();
  if (event.key === 'Tab' && dialog) {
    trapTab(event, dialog);
    return;
  }
  if (event.key === 'Escape') {
    if (dialog && dialog.onEscape) dialog.onEscape();
    else hideAddModal();
    return;
  }
  if (event.key !== 'Enter') return;
  if (!document.getElementById('add-modal').hidden) {
    // Enter on one of the dialog's buttons presses that button.
    if (event.target && event.target.tagName === 'BUTTON') return;
    event.preventDefault();
    press(document.getElementById('register-btn'), submitAddRepo);
  } else if (event.target && event.target.id === 'ov-repo-draft') {
    event.preventDefault();
    press(document.querySelector('[data-action="ov-add"]'), LumetraOverview.addRepo);
  }
}

function hookFrame() {
  document.addEventListener('click', onClick);
  document.addEventListener('keydown', onKeyDown);
  document.getElementById('repo-search').addEventListener('input', renderRepos);
  document.getElementById('confirm-cancel').addEventListener('click', () => settleConfirm(false));
  document.getElementById('confirm-ok').addEventListener('click', () => settleConfirm(true));
  // The row menu is positioned against its button, so any scroll or focus loss closes it.
  document.addEventListener('scroll', () => {
    if (repoMenuOpenId !== null) closeRepoMenu();
  }, true);
  window.addEventListener('blur', () => {
    if (repoMenuOpenId !== null) closeRepoMenu();
  });
  window.addEventListener('hashchange', followAddress);
}

// Whether the page opens on the Overview whatever readiness says: no fragment names
// another screen.
function opensOnOverview() {
  const named = screenInAddress();
  return !named || named === 'overview';
}

async function launch() {
  hookFrame();
  // The Overview, shown until the route is decided, draws at once and fills in as its answers
  // arrive; only the choice of screen waits for readiness. Its cycle asks for the service and
  // the runtime's health, which the dashboard asks the runtime one question at a time, so
  // nothing else asks them meanwhile.
  if (opensOnOverview()) {
    overviewLoadedAtLaunch = true;
    loadOverview();
  } else {
    api.get('/api/service').then((service) => {
      keepService(service);
      updateNavStatus(lastServiceRunning);
    }).catch(() => updateNavStatus(false));
  }
  const [setup, readiness] = await Promise.all([
    api.get('/api/setup').catch(() => null),
    LumetraReadiness.load(),
  ]);
  state.readiness = readiness;
  wireFirstRunDragDrop();
  startTimers();
  applyLaunchRoute(setup, readiness);
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', launch);
else launch();
