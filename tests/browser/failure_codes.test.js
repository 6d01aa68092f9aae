// Failures are read by the answer's code (`error`) and shown with its text for the user
// (`message`): a busy runtime is not a stopped one, and every failure says its reason.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, hasToast, setupAnswer, textIs, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const failure = (status, error, message) => ({ status, json: { error, message } });
const BUSY = failure(503, 'lumetra_busy', 'Lumetra is busy with earlier requests, so it could not list repositories now. Try again in a moment.');
const NOT_RUNNING = failure(503, 'not_running', 'Lumetra is not running, so it could not list repositories.');
const STARTING = failure(503, 'starting', 'Lumetra is still starting; your repositories show once it has loaded its index.');
const NOT_RUNNING_LINE = 'Lumetra isn’t running, so your repositories can’t be listed. Start it from Overview.';

describe('the Repos list reads its failure by code', () => {
  const cases = [
    { name: 'a busy runtime', answer: BUSY, line: `Could not load repositories: ${BUSY.json.message}`, toast: `Repos refresh failed: ${BUSY.json.message}` },
    { name: 'a starting runtime', answer: STARTING, line: `Could not load repositories: ${STARTING.json.message}`, toast: `Repos refresh failed: ${STARTING.json.message}` },
    { name: 'a stopped runtime', answer: NOT_RUNNING, line: NOT_RUNNING_LINE, toast: null },
  ];
  for (const c of cases) {
    it(`${c.name}: the line without a list`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', c.answer);
      await withPage(stub, { hash: '#repos' }, async (page) => {
        await textIs(page, '#repos-body .repos-message', c.line);
      });
    });
    it(`${c.name}: ${c.toast ? 'a toast' : 'no toast'} with a list held`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: '#repos' }, async (page) => {
        await visible(page, '.repo-row');
        stub.set('GET /api/repos', c.answer);
        const asked = stub.count('GET /api/repos');
        await page.evaluate(() => loadRepos());
        if (c.toast) await hasToast(page, c.toast, 'error');
        else assert.ok(stub.count('GET /api/repos') > asked);
        assert.equal(await page.locator('.repo-row').count(), 2);
        const errors = await page.evaluate(() => window.__toastLog.filter((e) => e.cls.includes('toast-error')).length);
        assert.equal(errors, c.toast ? 1 : 0);
      });
    });
  }
});

describe('every action failure shows the answer\'s message', () => {
  const cases = [
    {
      name: 'the add dialog\'s Browse',
      hash: '#repos',
      ready: async (page) => page.click('[data-action="show-add-modal"]'),
      control: '#browse-btn',
      key: 'POST /api/browse-folder',
      answer: failure(500, 'picker_failed', 'The folder dialog could not be shown: no display.'),
      toast: 'Browse failed: The folder dialog could not be shown: no display.',
    },
    {
      name: 'the Overview\'s BROWSE… while another picker is open',
      setup: (stub) => stub.set('GET /api/health', { json: { repo_count: 0 } }),
      control: '[data-action="ov-browse"]',
      key: 'POST /api/browse-folder',
      answer: failure(409, 'picker_busy', 'A folder picker is already open on this machine.'),
      toast: 'Folder picker unavailable: A folder picker is already open on this machine.',
    },
    {
      name: 'an editor Install',
      hash: '#setup',
      setup: (stub) => stub.set('GET /api/setup', { json: setupAnswer({ ides: [{ id: 'cursor', label: 'Cursor', installed: true, hasLumetra: false, urlOk: false, configPath: '/c.json', preview: '{}' }] }) }),
      control: '[data-action="ide-install"][data-id="cursor"]',
      key: 'POST /api/setup/ides/cursor',
      answer: failure(500, 'config_unwritable', 'Could not write /c.json: permission denied.'),
      toast: 'Configure failed: Could not write /c.json: permission denied.',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const stub = new ApiStub();
      if (c.setup) c.setup(stub);
      stub.set(c.key, c.answer);
      await withPage(stub, { hash: c.hash || '#overview' }, async (page) => {
        if (c.ready) await c.ready(page);
        await visible(page, c.control);
        await page.click(c.control);
        await hasToast(page, c.toast, 'error');
      });
    });
  }
});
