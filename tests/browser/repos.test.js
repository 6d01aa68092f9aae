// The Repos tab: the cached first paint, failures, search and sort, badges and progress,
// the row menu and its actions, removal and its follow, the cleanup and the add dialog.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiStub, eventually, hasToast, withPage, setHidden, text, textIs, useBrowser, visible, deferred,
} from './harness.js';

useBrowser();

const ROWS = [
  { repo_id: 'Beta', root: '/src/beta', updated_at: '2026-12-14T23:00:00Z', total_chunks: 10 },
  { repo_id: 'alpha', root: '/src/alpha', percent_complete: 40, updated_at: '2026-12-10T12:00:00Z', chunk_count: 1234 },
  { id: 'gamma', path: '/src/gamma-tree', progress_pct: 100 },
];

const REPOS_TAB = { hash: '#repos', clockTime: new Date('2026-12-15T01:00:00Z') };

// The rows shown: a search hides the rows that do not match.
const ids = (page) => page.locator('.repo-row:not([hidden]) .repo-name').allTextContents();

describe('repos list', () => {
  it('shows the cached list at once, then the fresh one, and writes the cache', async () => {
    const stub = new ApiStub();
    const fresh = deferred();
    stub.set('GET /api/repos', async () => { await fresh.promise; return { json: ROWS }; });
    const seedCache = (p) => p.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('lumetra_repos_cache', JSON.stringify([{ repo_id: 'cached-one', root: '/c' }]));
        sessionStorage.setItem('seeded', '1');
      }
    });
    await withPage(stub, { ...REPOS_TAB, before: seedCache }, async (page) => {
      await eventually(async () => assert.deepEqual(await ids(page), ['cached-one']));
      fresh.resolve();
      await eventually(async () => assert.deepEqual(await ids(page), ['alpha', 'Beta', 'gamma']));
      // Written a moment after the first answer, in a task of its own; a later list at most
      // once a minute.
      const cached = async () => JSON.parse(await page.evaluate(() => localStorage.getItem('lumetra_repos_cache')));
      await page.clock.runFor(10);
      assert.deepEqual(await cached(), ROWS);
      const later = [ROWS[0]];
      stub.set('GET /api/repos', { json: later });
      await page.evaluate(() => loadRepos());
      await eventually(async () => assert.deepEqual(await ids(page), [later[0].repo_id]));
      await page.clock.runFor(30000);
      assert.deepEqual(await cached(), ROWS);
      await page.clock.runFor(30000);
      assert.deepEqual(await cached(), later);
      // And when the page is hidden, at once.
      const last = [ROWS[1]];
      stub.set('GET /api/repos', { json: last });
      await page.evaluate(() => loadRepos());
      await eventually(async () => assert.deepEqual(await ids(page), [last[0].repo_id]));
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { value: 'hidden', configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      assert.deepEqual(await cached(), last);
    });
  });

  it('shows Loading… without a cache', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', () => new Promise(() => {}));
    await withPage(stub, REPOS_TAB, async (page) => {
      await textIs(page, '#repos-body .loading', 'Loading…');
      assert.equal(await page.locator('#repos-body .spinner').count(), 1);
    });
  });

  const failures = [
    { name: 'a stopped runtime', answer: { status: 503, json: { error: 'lumetra_unreachable', message: 'Lumetra is not running, so it could not list your repositories.' } }, line: 'Lumetra isn’t running, so your repositories can’t be listed. Start it from Overview.', toastWithList: null },
    { name: 'a refused connection', answer: 'abort', line: 'The dashboard isn’t answering, so your repositories can’t be listed. This page reconnects by itself.', toastWithList: null },
    { name: 'a tool failure', answer: { status: 500, json: { error: 'tool_failed', message: 'Lumetra could not list your repositories: boom' } }, line: 'Could not load repositories: Lumetra could not list your repositories: boom', toastWithList: 'Repos refresh failed: Lumetra could not list your repositories: boom' },
  ];
  for (const f of failures) {
    it(`a failed list after ${f.name}: a line without a list, the list kept with one`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', f.answer);
      await withPage(stub, REPOS_TAB, async (page) => {
        await textIs(page, '#repos-body .repos-message', f.line);
        assert.equal(await page.locator('.toast').count(), 0);
        stub.set('GET /api/repos', { json: ROWS });
        await page.evaluate(() => loadRepos());
        await eventually(async () => assert.equal((await ids(page)).length, 3));
        stub.set('GET /api/repos', f.answer);
        // A refused connection that ends refreshes the shown tab once more, so the
        // count only grows.
        const lists = stub.count('GET /api/repos');
        await page.evaluate(() => loadRepos());
        await eventually(async () => assert.ok(stub.count('GET /api/repos') > lists));
        if (f.toastWithList) await hasToast(page, f.toastWithList, 'error');
        else assert.equal(await page.locator('.toast').count(), 0);
        assert.equal((await ids(page)).length, 3);
      });
    });
  }

  it('searches ids and folders, sorts both ways, and counts in the footer', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: ROWS });
    await withPage(stub, { ...REPOS_TAB, clock: true }, async (page) => {
      await eventually(async () => assert.deepEqual(await ids(page), ['alpha', 'Beta', 'gamma']));
      await textIs(page, '#repos-count', '3 REPOSITORIES');
      await textIs(page, '#repos-indexing', '1 INDEXING · REST UP TO DATE');
      await page.click('[data-field="id"]');
      assert.deepEqual(await ids(page), ['gamma', 'Beta', 'alpha']);
      await textIs(page, '#sort-arrow-id', '↓');
      await page.click('[data-field="updated"]');
      assert.deepEqual(await ids(page), ['gamma', 'alpha', 'Beta']);
      await textIs(page, '#sort-arrow-id', '↑');
      await textIs(page, '#sort-arrow-updated', '↑');
      await page.click('[data-field="updated"]');
      assert.deepEqual(await ids(page), ['Beta', 'alpha', 'gamma']);
      await page.fill('#repo-search', 'TREE');
      assert.deepEqual(await ids(page), ['gamma']);
      await textIs(page, '#repos-count', '1 REPOSITORY');
      await textIs(page, '#repos-indexing', 'ALL INDEXES UP TO DATE');
      await page.fill('#repo-search', '  abc ');
      await textIs(page, '.repos-empty-title', 'NO REPOSITORY MATCHES “abc”');
      await textIs(page, '#repos-count', '0 REPOSITORIES');
      await page.fill('#repo-search', '');
      const when = await page.locator('.repo-row .repo-when').evaluateAll((els) => els.map((e) => [...e.children].map((c) => c.textContent).join(' ')));
      assert.deepEqual(when, ['2026-12-14 (today)', '2026-12-10 (4 days ago)', 'Never']);
    });
  });

  it('filters and sorts the rows already built, rebuilding them only for a new list', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: ROWS });
    await withPage(stub, REPOS_TAB, async (page) => {
      await eventually(async () => assert.deepEqual(await ids(page), ['alpha', 'Beta', 'gamma']));
      // Marks every row element; a rebuilt row comes without the mark.
      const marked = () => page.evaluate(() => [...document.querySelectorAll('.repo-row')].map((el) => el.dataset.mark === 'kept'));
      await page.evaluate(() => { for (const el of document.querySelectorAll('.repo-row')) el.dataset.mark = 'kept'; });
      const steps = [
        { name: 'a keystroke', run: () => page.type('#repo-search', 'a'), shown: ['alpha', 'Beta', 'gamma'] },
        { name: 'a narrowing keystroke', run: () => page.type('#repo-search', 'l'), shown: ['alpha'] },
        { name: 'a query without a match', run: () => page.type('#repo-search', 'zz'), shown: [] },
        { name: 'clearing the query', run: () => page.fill('#repo-search', ''), shown: ['alpha', 'Beta', 'gamma'] },
        { name: 'a sort', run: () => page.click('[data-field="id"]'), shown: ['gamma', 'Beta', 'alpha'] },
      ];
      for (const step of steps) {
        await step.run();
        await eventually(async () => assert.deepEqual(await ids(page), step.shown, step.name));
        assert.deepEqual(await marked(page), [true, true, true], `${step.name} rebuilt rows`);
      }
      await textIs(page, '#repos-count', '3 REPOSITORIES');
      stub.set('GET /api/repos', { json: [...ROWS, { repo_id: 'delta' }] });
      await page.evaluate(() => loadRepos());
      await eventually(async () => assert.deepEqual(await ids(page), ['gamma', 'delta', 'Beta', 'alpha']));
    });
  });

  it('shows nothing indexed for an empty list', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [] });
    await withPage(stub, REPOS_TAB, async (page) => {
      await textIs(page, '.repos-empty-title', 'NOTHING INDEXED YET');
      await textIs(page, '.repos-empty-text', 'Register local code directories to index into the knowledge graph.');
      await textIs(page, '#repos-indexing', 'ALL INDEXES UP TO DATE');
    });
  });

  it('badges, progress and phases come from the list and the held status', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [
      { repo_id: 'done', total_chunks: 5 },
      { repo_id: 'busy', percent_complete: 55.4, total_chunks: 1200 },
      { repo_id: 'shelved', lifecycle: 'archived', is_worktree: true },
      { repo_id: 'going', lifecycle: 'archived', st: 'removing' },
      { repo_id: 'purging' },
      { repo_id: 'lost', root: '/gone', root_exists: false, dirty_merged_worktree: true },
    ] });
    stub.set('GET /api/status', { json: { repos: [
      { repo_id: 'busy', repo_status: { phases: { quick_pass: { status: 'complete', pct: 10 }, deep_dive_1: { st: 'running', progress_pct: 33.6 }, deep_dive_2: { st: 'queued', pct: 5 } }, embedding_eligible_chunk_count: 1000, embedded_eligible_chunk_count: 400 } },
      { repo_id: 'purging', repo_status: { st: 'removing' } },
    ] } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await page.waitForFunction(() => state._lastStatus !== null);
      await page.click('#tab-btn-repos');
      await eventually(async () => assert.equal((await ids(page)).length, 6));
      const row = (id) => page.locator(`.repo-row[data-repo-row="${id}"]`);
      const badge = async (id) => (await row(id).locator('.phase-badge').textContent()).trim();
      assert.equal(await badge('done'), 'COMPLETE');
      assert.equal(await badge('busy'), 'INDEXING');
      assert.equal(await badge('shelved'), 'ARCHIVED');
      assert.equal(await badge('going'), 'REMOVING');
      assert.equal(await badge('purging'), 'REMOVING');
      assert.equal(await row('busy').locator('.overall-label').textContent(), '1,200 chunks · 55%');
      assert.deepEqual((await row('busy').locator('.phase-pct').allTextContents()), ['100%', '34%', '5%']);
      assert.deepEqual(await row('busy').locator('.phase-row').evaluateAll((els) => els.map((e) => e.className.split(' ')[1])), ['complete', 'running', 'pending']);
      assert.equal((await row('busy').locator('.vector-line').textContent()).trim(), '400 / 1,000 chunks vectorised');
      assert.equal(await row('shelved').locator('.badge-worktree').count(), 1);
      assert.equal(await row('lost').locator('.badge-missing').textContent(), '⚠ Missing');
      assert.equal(await row('lost').locator('.repo-root.missing').textContent(), '/gone');
      assert.equal(await row('done').locator('.repo-root').textContent(), '—');
      assert.equal(await row('going').locator('.repo-menu-btn').isDisabled(), true);
      assert.equal(await row('going').locator('.repo-menu-btn').getAttribute('title'), 'Removal in progress');
      await visible(page, '#cleanup-btn');
      await textIs(page, '#repos-indexing', '1 INDEXING · REST UP TO DATE');
    });
  });
});

describe('row menu and actions', () => {
  const MENU_ROWS = [
    { repo_id: 'alpha', total_chunks: 1500 },
    { repo_id: 'old', lifecycle: 'archived' },
  ];

  // Runs `use` on the Repos tab of MENU_ROWS, reached from the Overview once the status is held.
  function withMenuPage(stub, use) {
    stub.set('GET /api/repos', { json: MENU_ROWS });
    stub.set('GET /api/status', { json: { repos: [{ repo_id: 'alpha', repo_status: { embedding_eligible_chunk_count: 10, embedded_eligible_chunk_count: 3 } }] } });
    return withPage(stub, { hash: '#overview' }, async (page) => {
      await page.waitForFunction(() => state._lastStatus !== null);
      await page.click('#tab-btn-repos');
      await eventually(async () => assert.equal((await ids(page)).length, 2));
      return use(page);
    });
  }

  const labels = (page) => page.locator('#repo-menu .repo-menu-label').allTextContents();

  it('offers the items that fit the row and closes by every route', async () => {
    const stub = new ApiStub();
    await withMenuPage(stub, async (page) => {
      await page.click('[data-action="repo-menu"][data-id="alpha"]');
      await visible(page, '#repo-menu');
      assert.deepEqual(await labels(page), ['Re-index', 'Archive', 'Resume embeddings', 'Remove repository…']);
      await page.click('[data-action="repo-menu"][data-id="alpha"]', { force: true });
      await visible(page, '#repo-menu', false);
      await page.click('[data-action="repo-menu"][data-id="old"]');
      assert.deepEqual(await labels(page), ['Re-index', 'Restore', 'Remove repository…']);
      await page.keyboard.press('Escape');
      await visible(page, '#repo-menu', false);
      await page.click('[data-action="repo-menu"][data-id="old"]');
      await page.mouse.click(5, 400);
      await visible(page, '#repo-menu', false);
      await page.click('[data-action="repo-menu"][data-id="old"]');
      await page.evaluate(() => document.getElementById('tab-repos').dispatchEvent(new Event('scroll')));
      await visible(page, '#repo-menu', false);
      await page.click('[data-action="repo-menu"][data-id="old"]');
      await page.evaluate(() => window.dispatchEvent(new Event('blur')));
      await visible(page, '#repo-menu', false);
    });
  });

  it('opens above its button near the bottom of the window', async () => {
    const stub = new ApiStub();
    await withMenuPage(stub, async (page) => {
      await page.setViewportSize({ width: 1180, height: 330 });
      const button = page.locator('[data-action="repo-menu"][data-id="old"]');
      await button.scrollIntoViewIfNeeded();
      await button.click();
      const [b, m] = await Promise.all([button.boundingBox(), page.locator('#repo-menu').boundingBox()]);
      assert.ok(Math.abs(m.y + m.height + 6 - b.y) < 1.5, `menu ${JSON.stringify(m)} button ${JSON.stringify(b)}`);
      assert.ok(Math.abs(m.x + m.width - (b.x + b.width)) < 1.5);
    });
  });

  const actions = [
    { id: 'alpha', item: 'Re-index', key: 'POST /api/repos/alpha/reindex', toast: 'RE-INDEXING ALPHA', reload: false },
    { id: 'alpha', item: 'Archive', key: 'PUT /api/repos/alpha/archive', toast: 'ALPHA ARCHIVED — INDEX KEPT', reload: true },
    { id: 'old', item: 'Restore', key: 'PUT /api/repos/old/restore', toast: 'OLD RESTORED', reload: true },
    { id: 'alpha', item: 'Resume embeddings', key: 'POST /api/repos/alpha/embed', toast: 'EMBEDDING BACKFILL STARTED FOR ALPHA', reload: false },
  ];
  for (const a of actions) {
    it(`${a.item} sends its request and says so`, async () => {
      const stub = new ApiStub();
      await withMenuPage(stub, async (page) => {
        const lists = stub.count('GET /api/repos');
        await page.click(`[data-action="repo-menu"][data-id="${a.id}"]`);
        await page.click(`#repo-menu .repo-menu-item:has-text("${a.item}")`);
        await textIs(page, '#repo-toast', a.toast);
        await visible(page, '#repo-menu', false);
        assert.equal(stub.count(a.key), 1);
        if (a.reload) await eventually(async () => assert.equal(stub.count('GET /api/repos'), lists + 1));
        stub.set(a.key, { status: 409, json: { error: 'repo_removing', message: 'repo alpha is being removed' } });
        await page.click(`[data-action="repo-menu"][data-id="${a.id}"]`);
        await page.click(`#repo-menu .repo-menu-item:has-text("${a.item}")`);
        await hasToast(page, 'Failed: repo alpha is being removed', 'error');
      });
    });
  }

  it('the Repos toast shows one message and hides 2.2 s after the last', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#repos', clock: true }, async (page) => {
      await page.evaluate(() => showRepoToast('FIRST'));
      await page.clock.runFor(2000);
      await page.evaluate(() => showRepoToast('SECOND'));
      await textIs(page, '#repo-toast', 'SECOND');
      await page.clock.runFor(2000);
      await visible(page, '#repo-toast');
      await page.clock.runFor(200);
      await visible(page, '#repo-toast', false);
    });
  });
});

describe('removal', () => {
  it('confirms in its dialog, reports a removal that continues, and follows it every 3 s', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [{ repo_id: 'alpha', total_chunks: 1500 }] });
    stub.set('DELETE /api/repos/alpha', { status: 202, json: { message: 'Removal is continuing in the background.', ok: true, status: 'removing' } });
    await withPage(stub, { hash: '#repos', clock: true }, async (page) => {
      await eventually(async () => assert.equal((await ids(page)).length, 1));
      await page.click('[data-action="repo-menu"][data-id="alpha"]');
      await page.click('#repo-menu .repo-menu-item.danger');
      await visible(page, '#repo-remove-modal');
      await textIs(page, '#repo-remove-title', 'Remove alpha?');
      await textIs(page, '#repo-remove-text', "Lumetra deletes this repository's index (1,500 chunks) and stops answering questions about it. Your files on disk are not touched. You can add it back later — it will need a full re-index.");
      assert.equal(await page.evaluate(() => document.activeElement.id), 'repo-remove-cancel');
      await page.keyboard.press('Escape');
      await visible(page, '#repo-remove-modal', false);
      await page.click('[data-action="repo-menu"][data-id="alpha"]');
      await page.click('#repo-menu .repo-menu-item.danger');
      await page.mouse.click(10, 10);
      await visible(page, '#repo-remove-modal', false);
      assert.equal(stub.count('DELETE /api/repos/alpha'), 0);
      stub.set('GET /api/repos', { json: [{ repo_id: 'alpha', total_chunks: 1500, st: 'removing' }] });
      await page.click('[data-action="repo-menu"][data-id="alpha"]');
      await page.click('#repo-menu .repo-menu-item.danger');
      await page.click('[data-action="confirm-remove-repo"]');
      await textIs(page, '#repo-toast', 'ALPHA REMOVING — CONTINUES IN BACKGROUND');
      await hasToast(page, 'Removal is continuing in the background.', 'info');
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 2));
      await textIs(page, '.phase-badge', 'REMOVING');
      // Each follow-up asks about that row alone.
      const follows = () => stub.count('GET /api/repos/alpha');
      stub.set('GET /api/repos/alpha', { json: { repo_id: 'alpha', total_chunks: 1400, st: 'removing' } });
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(follows(), 1));
      await textIs(page, '.overall-label', '1,400 chunks · 100%');
      await textIs(page, '.phase-badge', 'REMOVING');
      await setHidden(page, true);
      await page.clock.runFor(3000);
      await page.clock.runFor(6000);
      assert.equal(follows(), 1);
      await setHidden(page, false);
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 3));
      // The follow is armed once that list has arrived, not when it was asked for.
      await page.waitForFunction(() => removalTimer !== null);
      stub.set('GET /api/repos/alpha', { status: 404, json: { error: 'repo_not_found', message: 'No repository named “alpha” is registered.' } });
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(follows(), 2));
      await textIs(page, '.repos-empty-title', 'NOTHING INDEXED YET');
      await page.clock.runFor(9000);
      assert.equal(follows(), 2);
      assert.equal(stub.count('GET /api/repos'), 3);
    });
  });

  it('stops following when the tab is left, and a plain success says REMOVED', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [{ repo_id: 'alpha', status: 'removing' }, { repo_id: 'beta' }] });
    await withPage(stub, { hash: '#repos', clock: true }, async (page) => {
      await eventually(async () => assert.equal((await ids(page)).length, 2));
      await page.click('#tab-btn-overview');
      await page.clock.runFor(3000);
      await page.clock.runFor(6000);
      assert.equal(stub.count('GET /api/repos'), 1);
      assert.equal(stub.count('GET /api/repos/alpha'), 0);
      await page.click('#tab-btn-repos');
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 2));
      stub.set('DELETE /api/repos/beta', { json: { ok: true } });
      await page.click('[data-action="repo-menu"][data-id="beta"]');
      await page.click('#repo-menu .repo-menu-item.danger');
      await page.click('[data-action="confirm-remove-repo"]');
      await textIs(page, '#repo-toast', 'BETA REMOVED');
      assert.equal(await page.locator('.toast-info').count(), 0);
    });
  });
});

describe('cleanup', () => {
  const cases = [
    { name: 'two stale worktrees', rows: [{ repo_id: 'w1', is_worktree: true }, { repo_id: 'w2', is_worktree: true, lifecycle: 'active' }, { repo_id: 'w3', is_worktree: true, lifecycle: 'archived' }], ask: 'This will archive 2 stale worktree(s). Continue?', done: '2 worktree(s) archived', calls: ['PUT /api/repos/w1/archive', 'PUT /api/repos/w2/archive'] },
    { name: 'a worktree and a missing folder', rows: [{ repo_id: 'w1', is_worktree: true }, { repo_id: 'gone', root_exists: false }], ask: 'This will archive 1 stale worktree(s) and remove 1 missing-path registration(s). Continue?', done: '1 worktree(s) archived, 1 stale registration(s) removed', calls: ['PUT /api/repos/w1/archive', 'DELETE /api/repos/gone'] },
  ];
  for (const c of cases) {
    it(`asks and reports for ${c.name}`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', { json: c.rows });
      await withPage(stub, { hash: '#repos' }, async (page) => {
        await visible(page, '#cleanup-btn');
        await page.click('#cleanup-btn');
        await textIs(page, '#confirm-text', c.ask);
        await textIs(page, '#confirm-title', 'Are you sure?');
        await textIs(page, '#confirm-ok', 'Remove');
        await page.click('#confirm-cancel');
        assert.equal(stub.requests.filter((r) => r.method !== 'GET').length, 0);
        await page.click('#cleanup-btn');
        await page.click('#confirm-ok');
        await hasToast(page, c.done, 'success');
        assert.deepEqual(stub.requests.filter((r) => r.method !== 'GET').map((r) => r.key), c.calls);
        await textIs(page, '#cleanup-btn', 'Cleanup Worktrees');
      });
    });
  }

  it('stops at the first failure, and says when there is nothing to do', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [{ repo_id: 'w1', is_worktree: true }, { repo_id: 'w2', is_worktree: true }] });
    stub.set('PUT /api/repos/w1/archive', { status: 500, json: { error: 'tool_failed', message: 'nope' } });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await page.click('#cleanup-btn');
      await page.click('#confirm-ok');
      await hasToast(page, 'Cleanup failed: nope', 'error');
      assert.equal(stub.count('PUT /api/repos/w2/archive'), 0);
      assert.equal(await page.locator('#cleanup-btn').isDisabled(), false);
      await page.evaluate(() => { state.repos = [{ repo_id: 'x' }]; cleanupWorktrees(); });
      await hasToast(page, 'Nothing to clean up', 'info');
    });
  });
});

describe('add dialog', () => {
  it('browses, registers, keeps the dialog on failure and closes on success', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await page.click('[data-action="show-add-modal"]');
      await visible(page, '#add-modal');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'new-repo-path');
      await page.keyboard.press('Enter');
      await hasToast(page, 'Enter a path', 'error');
      stub.set('POST /api/browse-folder', { status: 500, json: { error: 'folder picker failed' } });
      await page.click('#browse-btn');
      await hasToast(page, 'Browse failed: folder picker failed', 'error');
      await textIs(page, '#browse-btn', '📁 Browse');
      stub.set('POST /api/browse-folder', { status: 502, body: 'bad gateway' });
      await page.click('#browse-btn');
      await hasToast(page, 'Browse failed: 502 Bad Gateway', 'error');
      stub.set('POST /api/browse-folder', { json: { path: '/picked/' } });
      await page.click('#browse-btn');
      await eventually(async () => assert.equal(await page.inputValue('#new-repo-path'), '/picked/'));
      stub.set('POST /api/repos', { status: 400, json: { error: 'path_required' } });
      await page.click('#register-btn');
      await hasToast(page, 'path_required', 'error');
      await visible(page, '#add-modal');
      assert.equal(await page.locator('#register-btn').isDisabled(), false);
      stub.set('POST /api/repos', { status: 201, json: { ok: true } });
      const lists = stub.count('GET /api/repos');
      await page.keyboard.press('Enter');
      await hasToast(page, 'Registered /picked/', 'success');
      await visible(page, '#add-modal', false);
      assert.deepEqual(JSON.parse(stub.of('POST /api/repos')[1].body), { path: '/picked/' });
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), lists + 1));
      assert.equal(await page.inputValue('#new-repo-path'), '');
    });
  });

  it('Escape with nothing open clears the path field; a backdrop click closes the dialog', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await page.click('[data-action="show-add-modal"]');
      await page.fill('#new-repo-path', '/typed');
      await page.mouse.click(5, 5);
      await visible(page, '#add-modal', false);
      assert.equal(await page.inputValue('#new-repo-path'), '');
      await page.evaluate(() => { document.getElementById('new-repo-path').value = 'left over'; });
      await page.keyboard.press('Escape');
      assert.equal(await page.inputValue('#new-repo-path'), '');
      await textIs(page, '#repos-count', '2 REPOSITORIES');
    });
  });
});
