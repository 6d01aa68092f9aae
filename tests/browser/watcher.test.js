// The 3-second service watcher: a service that stops or starts behind the page's back
// refreshes the whole Overview at once.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, defaultAnswers, eventually, text, textIs, useBrowser, withPage } from './harness.js';

useBrowser();

const STOPPED_SERVICE = { json: { autostart: { enabled: false, label: 'lumetra-mcp', type: 'schtasks' }, pid: null, status: 'stopped', update: null, version: '4.7.0' } };
const UNREACHABLE = { status: 503, json: { error: 'lumetra_unreachable', message: 'Lumetra is not running' } };

// The figures of the Overview that only a whole refresh changes.
async function figures(page) {
  return {
    codebase: await page.locator('#ov-codebase .ov-value').allTextContents(),
    toolsNote: (await page.locator('#ov-tools .ov-note').textContent()).trim(),
    reposBanner: await page.locator('#ov-banner-repos').count(),
    statusBar: (await page.locator('#ov-statusbar-right').textContent()).trim(),
  };
}

const RUNNING_FIGURES = { codebase: ['2', '12,000', '3,400', '20 MB'], toolsNote: 'WHICH LUMETRA TOOLS YOUR AGENTS CALL', reposBanner: 0, statusBar: '2 REPOS · 1 CLIENTS CONNECTED' };
const STOPPED_FIGURES = { codebase: ['—', '—', '—', '—'], toolsNote: 'WAITING ON THE RUNTIME', reposBanner: 0, statusBar: 'REPOS UNKNOWN · 1 CLIENTS CONNECTED' };

describe('service watcher', () => {
  const cases = [
    {
      name: 'running → stopped drops the figures at once',
      before: {},
      after: { 'GET /api/service': STOPPED_SERVICE, 'GET /api/health': UNREACHABLE },
      card: 'Stopped',
      shown: STOPPED_FIGURES,
    },
    {
      name: 'running → stopped with nothing indexed drops the ADD & INDEX banner at once',
      before: { 'GET /api/health': { json: { repo_count: 0 } } },
      banner: 1,
      after: { 'GET /api/service': STOPPED_SERVICE, 'GET /api/health': UNREACHABLE },
      card: 'Stopped',
      shown: STOPPED_FIGURES,
    },
    {
      name: 'stopped → running brings the figures at once',
      before: { 'GET /api/service': STOPPED_SERVICE, 'GET /api/health': UNREACHABLE },
      after: { 'GET /api/service': defaultAnswers()['GET /api/service'], 'GET /api/health': defaultAnswers()['GET /api/health'] },
      card: 'Running',
      shown: RUNNING_FIGURES,
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const stub = new ApiStub();
      for (const [key, answer] of Object.entries(c.before)) stub.set(key, answer);
      await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
        await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
        await page.waitForFunction(() => state.overview && state.overview.known !== undefined && !overviewRunning);
        if (c.banner !== undefined) assert.equal((await figures(page)).reposBanner, c.banner);
        for (const [key, answer] of Object.entries(c.after)) stub.set(key, answer);
        // One watcher tick, far from the 30-second refresh.
        await page.clock.runFor(3000);
        await textIs(page, '#ov-status-name', c.card);
        await eventually(async () => assert.deepEqual(await figures(page), c.shown));
      });
    });
  }
});

describe('a dashboard that cannot be reached', () => {
  it('is not a stopped service: no START, the figures kept, and it recovers by itself', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await textIs(page, '#ov-codebase .ov-value', '2');
      stub.down = true;
      await page.clock.runFor(3000);
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      await textIs(page, '#ov-status-name', 'Dashboard unreachable');
      // The 30-second refresh fails as well and says the same.
      await page.clock.runFor(30000);
      await eventually(async () => assert.equal(await page.evaluate(() => overviewRunning), false));
      await textIs(page, '#ov-status-name', 'Dashboard unreachable');
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      await textIs(page, '#ov-statusbar-left', 'DASHBOARD UNREACHABLE');
      assert.equal(await page.locator('.ov-status-actions button').count(), 0);
      assert.equal(await text(page, '#ov-codebase .ov-value'), '2');
      stub.down = false;
      await page.clock.runFor(3000);
      await textIs(page, '#nav-status-text', 'RUNNING');
      await textIs(page, '#ov-status-name', 'Running');
      await textIs(page, '.ov-status-actions button:last-child', 'RESTART');
    });
  });

  it('is not a stopped runtime on the Repos tab, and the list comes back by itself', async () => {
    const stub = new ApiStub();
    stub.down = true;
    await withPage(stub, { hash: '#repos', clock: true }, async (page) => {
      await textIs(page, '#repos-body .repos-message', 'The dashboard isn’t answering, so your repositories can’t be listed. This page reconnects by itself.');
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      stub.down = false;
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 2));
      await textIs(page, '#nav-status-text', 'RUNNING');
    });
  });
});
