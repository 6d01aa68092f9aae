// The frame: the request helper and its errors, the header status, tabs, the confirmation
// dialog and the keys.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, activeTab, deferred, eventually, withPage, textIs, useBrowser, visible } from './harness.js';

useBrowser();

describe('request helper', () => {
  it('turns failures into the server’s explanation, else the status line', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/t/message', { status: 404, json: { error: 'repo_not_found', message: 'Unknown repo_id: x' } });
    stub.set('GET /api/t/error', { status: 400, json: { error: 'path_required' } });
    stub.set('GET /api/t/neither', { status: 500, json: { detail: 1 } });
    stub.set('GET /api/t/html', { status: 503, body: '<h1>down</h1>', contentType: 'text/html' });
    stub.set('GET /api/t/refused', 'abort');
    stub.set('GET /api/t/notjson', { status: 200, body: 'plain' });
    stub.set('POST /api/t/notjson', { status: 200, body: 'plain' });
    stub.set('DELETE /api/t/empty', { status: 202, body: '' });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      const got = await page.evaluate(async () => {
        const outcome = (p) => p.then((v) => ({ ok: v }), (e) => ({ message: e.message, status: e.status }));
        return {
          message: await outcome(api.get('/api/t/message')),
          error: await outcome(api.get('/api/t/error')),
          neither: await outcome(api.get('/api/t/neither')),
          html: await outcome(api.get('/api/t/html')),
          refused: await outcome(api.get('/api/t/refused')),
          getNotJson: (await outcome(api.get('/api/t/notjson'))).ok === undefined,
          postNotJson: await outcome(api.post('/api/t/notjson')),
          del: await outcome(api.del('/api/t/empty')),
          put: await outcome(api.put('/api/t/put', { a: 1 })),
        };
      });
      assert.deepEqual(got.message, { message: 'Unknown repo_id: x', status: 404 });
      assert.deepEqual(got.error, { message: 'path_required', status: 400 });
      assert.deepEqual(got.neither, { message: '500 Internal Server Error', status: 500 });
      assert.deepEqual(got.html, { message: '503 Service Unavailable', status: 503 });
      assert.equal(got.refused.status, undefined);
      assert.match(got.refused.message, /fetch/i);
      assert.equal(got.getNotJson, true);
      assert.deepEqual(got.postNotJson, { ok: {} });
      assert.deepEqual(got.del, { ok: {} });
      assert.deepEqual(got.put, { ok: { ok: true } });
      const put = stub.of('PUT /api/t/put')[0];
      assert.equal(put.body, '{"a":1}');
      assert.equal(put.headers['content-type'], 'application/json');
      const post = stub.of('POST /api/t/notjson')[0];
      assert.equal(post.body, null);
      assert.equal(post.headers['content-type'], 'application/json');
    });
  });
});

describe('frame', () => {
  it('shows Connecting… until the first service answer, then the state', async () => {
    const stub = new ApiStub();
    const held = deferred();
    stub.set('GET /api/service', async () => { await held.promise; return { json: { status: 'running' } }; });
    await withPage(stub, { hash: '#repos', clock: true }, async (page) => {
      await textIs(page, '#nav-status-text', 'Connecting…');
      assert.equal(await page.locator('#nav-status-dot.dot-unknown').count(), 1);
      held.resolve();
      await textIs(page, '#nav-status-text', 'RUNNING');
      assert.equal(await page.locator('#nav-status-dot.dot-on').count(), 1);
    });
  });

  it('says so when the dashboard cannot be reached at all', async () => {
    const stub = new ApiStub();
    for (const key of Object.keys(stub.answers)) stub.set(key, 'abort');
    await withPage(stub, async (page) => {
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      await eventually(async () => assert.equal(await activeTab(page), 'setup'));
    });
  });

  it('switches only to the three tabs and loads each one when shown', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await page.evaluate(() => switchTab('nowhere'));
      assert.equal(await activeTab(page), 'overview');
      await page.click('#tab-btn-repos');
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 1));
      assert.equal(await page.locator('#tab-repos.active').count(), 1);
      await page.click('#tab-btn-repos');
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 2));
      // Repos asks for the status it draws too: the Overview's load is told by its health request.
      const health = stub.count('GET /api/health');
      await page.click('#tab-btn-overview');
      await eventually(async () => assert.equal(stub.count('GET /api/health'), health + 1));
      assert.equal(await page.evaluate(() => state._userPickedTab), true);
    });
  });

  it('askConfirm resolves by its buttons with its defaults and options', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#setup' }, async (page) => {
      // The launch's move to the screen of the address closes what the screen before held.
      await eventually(async () => assert.equal(await activeTab(page), 'setup'));
      const first = page.evaluate(() => askConfirm('Body text'));
      await visible(page, '#confirm-modal');
      await textIs(page, '#confirm-title', 'Are you sure?');
      await textIs(page, '#confirm-ok', 'Remove');
      await textIs(page, '#confirm-text', 'Body text');
      await page.click('#confirm-ok');
      assert.equal(await first, true);
      await visible(page, '#confirm-modal', false);
      const second = page.evaluate(() => askConfirm('Other', { title: 'Really?', okLabel: 'Go' }));
      await textIs(page, '#confirm-title', 'Really?');
      await textIs(page, '#confirm-ok', 'Go');
      await page.click('#confirm-cancel');
      assert.equal(await second, false);
    });
  });
});
