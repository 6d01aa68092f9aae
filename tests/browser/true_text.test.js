// The page says only what it knows: the Overview draws while readiness is slow, Repos draws
// the phases it asked for, the first run counts what it configured, and Settings comes back
// with the dashboard.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, hasToast, ideRow, setupAnswer, textHas, textIs, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const never = () => new Promise(() => {});

describe('the Overview while readiness is slow', () => {
  it('shows its loading state at once and draws each answer as it arrives', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/readiness', never);
    stub.set('GET /api/status', never);
    await withPage(stub, async (page) => {
      await textIs(page, '#ov-status-name', 'Running');
      // The health answer is drawn though the status answer never comes.
      await textIs(page, '#ov-codebase .ov-metric .ov-value', '2');
      assert.equal(await page.locator('#first-run').isVisible(), false);
    });
  });
});

describe('Repos phases', () => {
  const phases = { quick_pass: { st: 'complete' }, deep_dive_1: { st: 'complete' }, deep_dive_2: { st: 'complete' } };
  const status = { repos: [{ repo_id: 'done', repo_status: { phases } }], tool_usage: [] };
  const rows = [
    { repo_id: 'done', root: '/src/done', percent_complete: 100, total_chunks: 10 },
    { repo_id: 'unlisted', root: '/src/unlisted', percent_complete: 100, total_chunks: 10 },
  ];
  const pcts = (page, id) => page.locator(`[data-repo-row="${id}"] .phase-pct`).allTextContents();

  for (const hash of ['#repos', '#setup']) {
    it(`opened first (from ${hash}) shows the phases of the status it asked for, and never 0% for one not known`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', { json: rows });
      stub.set('GET /api/status', { json: status });
      await withPage(stub, { hash }, async (page) => {
        if (hash !== '#repos') {
          await visible(page, '#autostart-switch');
          await page.click('#tab-btn-repos');
        }
        await eventually(async () => assert.deepEqual(await pcts(page, 'done'), ['100%', '100%', '100%']));
        assert.deepEqual(await pcts(page, 'unlisted'), ['—', '—', '—']);
      });
    });
  }
});

describe('the first run', () => {
  it('counts the tools it configured, not those selected', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/setup', { json: setupAnswer({ ides: [ideRow({ hasLumetra: false, urlOk: false }), ideRow({ id: 'windsurf', label: 'Windsurf', hasLumetra: false, urlOk: false })] }) });
    stub.set('POST /api/setup/ides/windsurf', { status: 500, json: { error: 'config not writable' } });
    await withPage(stub, { hash: '#first-run' }, async (page) => {
      await textIs(page, '#fr-stage-clients .fr-badge', '2 SELECTED');
      await page.click('[data-fr="confirm-clients"]');
      await textIs(page, '#fr-stage-clients .fr-card-title', 'Tools connected');
      await textIs(page, '#fr-stage-clients .fr-badge', '1 CONNECTED');
    });
  });
});

describe('Settings and a lost dashboard', () => {
  it('opened while the dashboard is unreachable fills in once it answers again', async () => {
    const stub = new ApiStub();
    stub.down = true;
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      await textIs(page, '#setup-ides-summary', 'Detecting…');
      stub.down = false;
      await page.clock.runFor(3000);
      await textHas(page, '#setup-ides-summary', '1 OF 1 CONNECTED');
    });
  });
});

describe('texts say what the answer said', () => {
  const failing = { status: 500, json: { error: 'config_unwritable', message: 'Could not write the config.' } };
  const cases = [
    { name: 'with no editor on the machine', ides: [] },
    { name: 'when every selected editor failed', ides: [ideRow({ hasLumetra: false, urlOk: false })], fail: 'POST /api/setup/ides/cursor' },
  ];
  for (const c of cases) {
    it(`the first run connects nothing ${c.name}, and says so`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/setup', { json: setupAnswer({ ides: c.ides }) });
      if (c.fail) stub.set(c.fail, failing);
      await withPage(stub, { hash: '#first-run' }, async (page) => {
        await page.click('[data-fr="confirm-clients"]');
        await visible(page, '#fr-stage-repos .fr-card-body');
        await textIs(page, '#fr-stage-clients .fr-card-title', 'No tools connected');
        await textIs(page, '#fr-stage-clients .fr-badge', '0 CONNECTED');
        assert.equal((await page.textContent('#fr-stage-clients .fr-mark')).trim(), '2');
      });
    });
  }

  const added = [
    { name: 'a new folder', answer: { repo_id: 'x', result: 'registered', root: '/real/x' }, overview: ['Repository added — indexing has started', 'success'], dialog: ['Registered /real/x', 'success'] },
    // The dashboard's answer for a folder registered before: 409, the folder registered as asked.
    { name: 'a folder already registered', status: 409, answer: { error: 'already_registered', message: '/real/x is already registered.' }, overview: ['/real/x is already registered.', 'info'], dialog: ['/real/x is already registered.', 'info'] },
    // Another folder of the same name is registered: this one was not.
    { name: 'a folder named as a registered one', status: 409, answer: { error: 'name_taken', message: '/real/x was not added: another folder named “x” is registered.' }, overview: ['Could not add repository: /real/x was not added: another folder named “x” is registered.', 'error'], dialog: ['/real/x was not added: another folder named “x” is registered.', 'error'] },
  ];
  for (const a of added) {
    it(`adding ${a.name} says what the dashboard answered, on the Overview and in the add dialog`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/health', { json: { repo_count: 0 } });
      stub.set('POST /api/repos', { status: a.status || 201, json: a.answer });
      await withPage(stub, { hash: '#overview' }, async (page) => {
        await page.fill('#ov-repo-draft', '/typed/x/');
        await page.click('[data-action="ov-add"]');
        await hasToast(page, ...a.overview);
        await page.click('#tab-btn-repos');
        await page.click('[data-action="show-add-modal"]');
        await page.fill('#new-repo-path', '/typed/x/');
        await page.click('#register-btn');
        await hasToast(page, ...a.dialog);
      });
    });
  }

  it('the header keeps the service\'s state across a Settings load', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await textHas(page, '#setup-ides-summary', '1 OF 1 CONNECTED');
      await eventually(async () => assert.equal(stub.count('GET /api/setup/skills'), 1));
      await page.click('#tab-btn-setup');
      await eventually(async () => assert.ok(stub.count('GET /api/setup') >= 3));
      await textIs(page, '#nav-status-text', 'RUNNING');
    });
  });
});
