// The page says only what it knows: the Overview draws while readiness is slow, Repos draws
// the phases it asked for, the first run counts what it configured, and Settings comes back
// with the dashboard.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, ideRow, setupAnswer, textHas, textIs, useBrowser, visible, withPage } from './harness.js';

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
