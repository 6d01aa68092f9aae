// Every action is busy from the press to the answer: a second press sends nothing, the
// control says it is busy (keeping the focus), and a switch shows what the server confirmed.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, deferred, eventually, hasToast, setupAnswer, useBrowser, visible, withPage } from './harness.js';

useBrowser();

// Holds every answer to `key` until the test lets them go; the request is counted on arrival.
function hold(stub, key, answer = { json: {} }) {
  const gate = deferred();
  stub.set(key, async () => {
    await gate.promise;
    return answer;
  });
  return gate;
}

const busyOf = (page, selector) => page.locator(selector).first().getAttribute('aria-busy');

async function toastCount(page, message) {
  return page.evaluate((m) => window.__toastLog.filter((e) => e.text === m).length, message);
}

const NOTHING_INDEXED = { json: { repo_count: 0 } };
const STOPPABLE = { json: { autostart: { enabled: false, type: 'schtasks' }, pid: 7, status: 'running', version: '4.7.0' } };

describe('a double click sends one request', () => {
  const cases = [
    {
      name: 'Overview ADD & INDEX',
      setup: (stub) => stub.set('GET /api/health', NOTHING_INDEXED),
      ready: async (page) => page.fill('#ov-repo-draft', '/src/new'),
      control: '[data-action="ov-add"]',
      key: 'POST /api/repos',
      answer: { json: { repo_id: 'new', root: '/src/new' } },
      after: async (page) => {
        await hasToast(page, 'Repository added — indexing has started', 'success');
        assert.equal(await toastCount(page, 'Repository added — indexing has started'), 1);
      },
    },
    {
      name: 'Overview BROWSE…',
      setup: (stub) => stub.set('GET /api/health', NOTHING_INDEXED),
      control: '[data-action="ov-browse"]',
      key: 'POST /api/browse-folder',
      answer: { json: { path: '/picked' } },
      after: async (page) => eventually(async () => assert.equal(await page.inputValue('#ov-repo-draft'), '/picked')),
    },
    {
      name: 'Overview STOP',
      setup: (stub) => stub.set('GET /api/service', STOPPABLE),
      control: '[data-action="ov-stop"]',
      key: 'POST /api/service/stop',
      // STOP asks for the service first: the second press comes while that is out.
      holdFirst: 'GET /api/service',
      // Once the request is out, the card shows STOPPING… in place of STOP.
      replaced: true,
      after: async (page) => hasToast(page, 'Lumetra stopped', 'success'),
    },
    {
      name: 'Settings autostart switch',
      hash: '#setup',
      control: '#autostart-row',
      ready: async (page) => eventually(async () => assert.equal(await page.getAttribute('#autostart-switch', 'aria-checked'), 'true')),
      key: 'POST /api/service/disable',
      after: async (page) => hasToast(page, 'Autostart disabled', 'success'),
    },
    {
      name: 'Add dialog Browse',
      hash: '#repos',
      ready: async (page) => {
        await page.click('[data-action="show-add-modal"]');
        await visible(page, '#add-modal');
      },
      control: '#browse-btn',
      key: 'POST /api/browse-folder',
      answer: { json: { path: '/picked' } },
      after: async (page) => eventually(async () => assert.equal(await page.inputValue('#new-repo-path'), '/picked')),
    },
    {
      name: 'first-run BROWSE…',
      hash: '#first-run',
      ready: async (page) => page.click('#fr-stage-repos .fr-card-head'),
      control: '[data-fr="browse"]',
      key: 'POST /api/browse-folder',
      answer: { json: { path: '/picked' } },
      after: async (page) => eventually(async () => assert.equal(await page.locator('.fr-repo-path').count(), 1)),
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const stub = new ApiStub();
      if (c.setup) c.setup(stub);
      await withPage(stub, { hash: c.hash || '#overview' }, async (page) => {
        if (c.ready) await c.ready(page);
        await visible(page, c.control);
        // A watcher tick or refresh that asks meanwhile would count too: the clock is paused.
        const asked = c.holdFirst ? stub.count(c.holdFirst) : 0;
        const first = c.holdFirst ? hold(stub, c.holdFirst, stub.answers[c.holdFirst]) : null;
        const gate = hold(stub, c.key, c.answer);
        await page.dblclick(c.control);
        if (first) {
          await eventually(async () => assert.ok(stub.count(c.holdFirst) > asked));
          assert.equal(await busyOf(page, c.control), 'true');
          first.resolve();
        }
        await eventually(async () => assert.equal(stub.count(c.key), 1));
        if (c.replaced) {
          assert.equal(await busyOf(page, '.ov-status-actions .btn'), 'true');
        } else {
          assert.equal(await busyOf(page, c.control), 'true');
          await page.click(c.control, { force: true });
        }
        gate.resolve();
        await c.after(page);
        assert.equal(stub.count(c.key), 1);
      });
    });
  }
});

describe('switches show what the server confirmed', () => {
  it('the first run\'s autostart switch pressed twice turns it off once', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#first-run' }, async (page) => {
      await page.click('#fr-stage-server .fr-card-head');
      await visible(page, '#fr-autostart-switch');
      const gate = hold(stub, 'POST /api/service/disable');
      await page.dblclick('#fr-autostart-switch');
      await eventually(async () => assert.equal(stub.count('POST /api/service/disable'), 1));
      assert.equal(await page.getAttribute('#fr-autostart-switch', 'aria-checked'), 'true');
      assert.equal(await busyOf(page, '[data-fr="toggle-autostart"]'), 'true');
      gate.resolve();
      await eventually(async () => assert.equal(await page.getAttribute('#fr-autostart-switch', 'aria-checked'), 'false'));
      assert.equal(stub.count('POST /api/service/enable'), 0);
      assert.equal(await busyOf(page, '[data-fr="toggle-autostart"]'), null);
    });
  });

  it('a refused first-run autostart change leaves the switch as it was', async () => {
    const stub = new ApiStub();
    stub.set('POST /api/service/disable', { status: 500, json: { error: 'autostart_failed', message: 'The logon task could not be removed.' } });
    await withPage(stub, { hash: '#first-run' }, async (page) => {
      await page.click('#fr-stage-server .fr-card-head');
      await page.click('#fr-autostart-switch');
      await hasToast(page, 'Could not change autostart: The logon task could not be removed.', 'error');
      assert.equal(await page.getAttribute('#fr-autostart-switch', 'aria-checked'), 'true');
    });
  });
});

describe('row actions against a slow runtime', () => {
  const ARCHIVED = [{ repo_id: 'alpha', root: '/home/u/alpha', lifecycle: 'archived' }];
  const cases = [
    { item: 'Re-index', key: 'POST /api/repos/alpha/reindex', toast: 'RE-INDEXING ALPHA' },
    { item: 'Archive', key: 'PUT /api/repos/alpha/archive', toast: 'ALPHA ARCHIVED — INDEX KEPT' },
    { item: 'Restore', key: 'PUT /api/repos/alpha/restore', toast: 'ALPHA RESTORED', rows: ARCHIVED },
    { item: 'Resume embeddings', key: 'POST /api/repos/alpha/embed', toast: 'EMBEDDING BACKFILL STARTED FOR ALPHA' },
  ];
  for (const c of cases) {
    it(`${c.item} marks its row busy until the answer, and cannot be sent again`, async () => {
      const stub = new ApiStub();
      if (c.rows) stub.set('GET /api/repos', { json: c.rows });
      await withPage(stub, { hash: '#repos' }, async (page) => {
        const button = '[data-action="repo-menu"][data-id="alpha"]';
        await visible(page, button);
        await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
        const gate = hold(stub, c.key);
        await page.click(button);
        await page.click(`#repo-menu .repo-menu-item:has-text("${c.item}")`);
        await eventually(async () => assert.equal(stub.count(c.key), 1));
        assert.equal(await busyOf(page, button), 'true');
        await page.click(button, { force: true });
        await visible(page, '#repo-menu', false);
        gate.resolve();
        await eventually(async () => assert.equal((await page.textContent('#repo-toast')).trim(), c.toast));
        await eventually(async () => assert.equal(await busyOf(page, button), null));
        assert.equal(stub.count(c.key), 1);
      });
    });
  }
});

describe('Settings rows', () => {
  it('an editor Install pressed twice configures once', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/setup', { json: setupAnswer({ ides: [{ id: 'cursor', label: 'Cursor', installed: true, hasLumetra: false, urlOk: false, configPath: '/c.json', preview: '{}' }] }) });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      const control = '[data-action="ide-install"][data-id="cursor"]';
      await visible(page, control);
      const gate = hold(stub, 'POST /api/setup/ides/cursor');
      await page.dblclick(control);
      await eventually(async () => assert.equal(stub.count('POST /api/setup/ides/cursor'), 1));
      gate.resolve();
      await hasToast(page, 'Configured cursor ✓', 'success');
      assert.equal(stub.count('POST /api/setup/ides/cursor'), 1);
    });
  });
});
