// Repos rows are updated in place by id: a list or status answer touches only the rows whose
// data changed, and a removal's follow-up asks about the row being removed alone.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, hasToast, useBrowser, withPage } from './harness.js';

useBrowser();

const rows = (over = {}) => ['a', 'b', 'c', 'd'].map((id) => ({ repo_id: id, root: `/src/${id}`, percent_complete: 100, total_chunks: 10, ...(over[id] || {}) }));

// Marks every row element, then tells which ones are still the marked elements.
const mark = (page) => page.evaluate(() => {
  for (const el of document.querySelectorAll('.repo-row')) el.__mark = el.dataset.repoRow;
});
const kept = (page) => page.evaluate(() => [...document.querySelectorAll('.repo-row')].filter((el) => el.__mark === el.dataset.repoRow).map((el) => el.dataset.repoRow));
const shown = (page) => page.locator('.repo-row .repo-name').allTextContents();

describe('rows in place', () => {
  it('a list answer rebuilds only the changed rows, adds the new and drops the gone', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: rows() });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'b', 'c', 'd']));
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await mark(page);
      const list = rows({ b: { percent_complete: 50 } }).filter((r) => r.repo_id !== 'c');
      list.push({ repo_id: 'e', root: '/src/e' });
      stub.set('GET /api/repos', { json: list });
      await page.evaluate(() => loadRepos());
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'b', 'd', 'e']));
      assert.deepEqual(await kept(page), ['a', 'd']);
      assert.equal((await page.textContent('[data-repo-row="b"] .overall-label')).trim(), '10 chunks · 50%');
    });
  });

  it('a status answer rebuilds only the rows whose status entry changed', async () => {
    const stub = new ApiStub();
    const status = (pct) => ({ json: { repos: ['a', 'b'].map((id) => ({ repo_id: id, repo_status: { phases: { quick_pass: { st: 'running', pct: id === 'b' ? pct : 10 } } } })) } });
    stub.set('GET /api/repos', { json: rows() });
    stub.set('GET /api/status', status(20));
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await eventually(async () => assert.equal((await page.textContent('[data-repo-row="b"] .phase-pct')).trim(), '20%'));
      await mark(page);
      stub.set('GET /api/status', status(30));
      await page.evaluate(() => loadRepos());
      await eventually(async () => assert.equal((await page.textContent('[data-repo-row="b"] .phase-pct')).trim(), '30%'));
      assert.deepEqual(await kept(page), ['a', 'c', 'd']);
    });
  });

  it('a removal\'s follow-up asks about that row alone and touches only it', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: rows({ b: { status: 'removing' }, c: { status: 'removing' } }) });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'b', 'c', 'd']));
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await page.waitForFunction(() => removalTimer !== null);
      await mark(page);
      // b is still being removed, with fewer chunks left; c is gone.
      stub.set('GET /api/repos/b', { json: { repo_id: 'b', root: '/src/b', percent_complete: 100, total_chunks: 4, status: 'removing' } });
      stub.set('GET /api/repos/c', { status: 404, json: { error: 'repo_not_found', message: 'No repository named “c” is registered.' } });
      await page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'b', 'd']));
      assert.deepEqual(await kept(page), ['a', 'd']);
      assert.equal((await page.textContent('[data-repo-row="b"] .overall-label')).trim(), '4 chunks · 100%');
      assert.deepEqual([stub.count('GET /api/repos'), stub.count('GET /api/repos/b'), stub.count('GET /api/repos/c'), stub.count('GET /api/status')], [1, 1, 1, 1]);
      // b is still being removed: followed again, about b alone.
      await page.waitForFunction(() => removalTimer !== null);
      stub.set('GET /api/repos/b', { status: 404, json: { error: 'repo_not_found', message: 'No repository named “b” is registered.' } });
      await page.clock.runFor(3000);
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'd']));
      assert.deepEqual([stub.count('GET /api/repos'), stub.count('GET /api/repos/b'), stub.count('GET /api/repos/c')], [1, 2, 1]);
      assert.deepEqual(await kept(page), ['a', 'd']);
    });
  });

  it('a follow-up that fails keeps the rows and says why', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: rows({ c: { status: 'removing' } }) });
    stub.set('GET /api/repos/c', { status: 503, json: { error: 'lumetra_busy', message: 'Lumetra is busy with earlier requests, so it could not look up the repository now. Try again in a moment.' } });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await eventually(async () => assert.deepEqual(await shown(page), ['a', 'b', 'c', 'd']));
      await page.waitForFunction(() => removalTimer !== null);
      await page.clock.runFor(3000);
      await hasToast(page, 'Repos refresh failed: Lumetra is busy with earlier requests, so it could not look up the repository now. Try again in a moment.', 'error');
      assert.deepEqual(await shown(page), ['a', 'b', 'c', 'd']);
      assert.equal(await page.evaluate(() => removalTimer), null);
    });
  });
});
