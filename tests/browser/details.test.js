// Details of the frame and the Repos table: whole paths on hover and focus, ids in the
// order people count, no address before the dashboard named one, one health question at
// launch with the cause of its wait, and requests that give up.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, deferred, eventually, textIs, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const never = () => new Promise(() => {});
const LONG = `/home/u/${'very-long-folder-name/'.repeat(14)}repo`;

describe('Repos table', () => {
  it('shows a long folder path whole on hover and on focus', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [{ repo_id: 'deep', root: LONG, total_chunks: 1 }] });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      const root = page.locator('[data-repo-row="deep"] .repo-root');
      await visible(page, '[data-repo-row="deep"] .repo-root');
      const cut = () => root.evaluate((el) => el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1);
      assert.equal(await cut(), true, 'the path is cut at rest');
      assert.equal(await root.getAttribute('title'), LONG);
      await root.hover();
      await eventually(async () => assert.equal(await cut(), false, 'whole on hover'));
      await page.mouse.move(0, 0);
      await eventually(async () => assert.equal(await cut(), true));
      await root.focus();
      await eventually(async () => assert.equal(await cut(), false, 'whole on focus'));
    });
  });

  it('sorts ids as people count', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: ['repo-10', 'repo-2', 'Repo-1', 'repo-1b'].map((repo_id) => ({ repo_id, root: `/src/${repo_id}` })) });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      const ids = () => page.locator('.repo-row:not([hidden]) .repo-name').allTextContents();
      await eventually(async () => assert.deepEqual(await ids(), ['Repo-1', 'repo-1b', 'repo-2', 'repo-10']));
      await page.click('[data-action="sort-repos"][data-field="id"]');
      await eventually(async () => assert.deepEqual(await ids(), ['repo-10', 'repo-2', 'repo-1b', 'Repo-1']));
    });
  });
});

describe('the launch', () => {
  it('shows no address on the status card before the dashboard names one', async () => {
    const stub = new ApiStub();
    const setup = deferred();
    const answer = stub.answers['GET /api/setup'];
    answer.json.targetUrl = 'http://127.0.0.1:9191/mcp';
    stub.set('GET /api/setup', async () => { await setup.promise; return answer; });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-status-name', 'Running');
      await eventually(async () => assert.equal(stub.count('GET /api/health'), 1));
      await textIs(page, '#ov-codebase .ov-metric .ov-value', '2');
      assert.ok(!(await page.textContent('#ov-status-meta')).includes('127.0.0.1'), await page.textContent('#ov-status-meta'));
      setup.resolve();
      await eventually(async () => assert.ok((await page.textContent('#ov-status-meta')).includes('127.0.0.1:9191')));
    });
  });

  it('asks for the runtime\'s health once', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-codebase .ov-metric .ov-value', '2');
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await page.waitForFunction(() => !overviewRunning && state._hasNavigatedUser);
      assert.equal(stub.count('GET /api/health'), 1);
    });
  });
});

// Answers of the health question that the real dashboard gives only under load or at boot.
const WAITS = [
  { name: 'no answer yet', health: never, line: 'Waiting for the runtime to finish starting…', cause: 'Asked the runtime how it is; no answer yet. It answers slowly while it starts or indexes.' },
  { name: 'a starting service', health: { status: 503, json: { error: 'lumetra_starting', message: 'Lumetra is starting, so it could not report its health yet. Try again in a moment.' } }, line: 'Waiting for the runtime to finish starting…', cause: 'The service is starting. Lumetra is starting, so it could not report its health yet. Try again in a moment.' },
  { name: 'a busy runtime', health: { status: 503, json: { error: 'lumetra_busy', message: 'Lumetra is busy with earlier requests, so it could not report its health now. Try again in a moment.' } }, line: 'Waiting for the runtime to finish starting…', cause: 'The runtime is busy with earlier requests. Lumetra is busy with earlier requests, so it could not report its health now. Try again in a moment.' },
  { name: 'a slow runtime', health: { status: 504, json: { error: 'timed_out', message: 'Lumetra is still working and did not answer in time.' } }, line: 'Waiting for the runtime to finish starting…', cause: 'The runtime is still working and did not answer in time. Lumetra is still working and did not answer in time.' },
  { name: 'a runtime that does not answer', health: { status: 503, json: { error: 'lumetra_unreachable', message: 'Lumetra is not running <b>now</b>' } }, line: 'Waiting for the runtime to finish starting…', cause: 'The runtime is not answering. Lumetra is not running <b>now</b>' },
  { name: 'an unreachable dashboard', down: true, line: 'Waiting for the dashboard to answer…', cause: /^The dashboard is unreachable\. \S/ },
];

describe('the launch wait', () => {
  for (const w of WAITS) {
    it(`says what it waits for and why: ${w.name}`, async () => {
      const stub = new ApiStub();
      if (w.health) stub.set('GET /api/health', w.health);
      stub.down = !!w.down;
      await withPage(stub, { hash: '#overview' }, async (page) => {
        await textIs(page, '#ov-savings .ov-message', w.line);
        await eventually(async () => {
          const cause = (await page.textContent('#ov-wait-cause')).trim();
          if (w.cause instanceof RegExp) assert.match(cause, w.cause);
          else assert.equal(cause, w.cause);
        });
        assert.equal(await page.locator('#ov-wait-cause b').count(), 0, 'the dashboard\'s words are text');
        assert.equal(stub.count('GET /api/health'), 1);
      });
    });
  }

  it('ends with the answer', async () => {
    const stub = new ApiStub();
    const health = deferred();
    stub.set('GET /api/health', async () => { await health.promise; return { json: { repo_count: 3, chunk_count: 10 } }; });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await visible(page, '#ov-wait-cause');
      health.resolve();
      await textIs(page, '#ov-codebase .ov-metric .ov-value', '3');
      assert.equal(await page.locator('#ov-wait-cause').count(), 0);
    });
  });
});

describe('a request that never answers', () => {
  it('is given up, and the dashboard shows as unreachable', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await visible(page, '.repo-row');
      await page.waitForFunction(() => state._hasNavigatedUser);
      for (const key of Object.keys(stub.answers)) stub.set(key, never);
      await page.evaluate(() => { loadRepos(); });
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 2));
      await page.clock.runFor(60000);
      await textIs(page, '#nav-status-text', 'RUNNING');
      await page.clock.runFor(61000);
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      assert.equal(await page.locator('.repo-row').count(), 2);
    });
  });
});
