// The Overview: its model for every combination of answers, what it renders, the coalesced
// cycle, the service actions and dialogs, the banners, and the timers that refresh it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiStub, activeTab, defaultAnswers, deferred, eventually, hasToast, ideRow, withPage, setHidden, setupAnswer,
  text, textHas, textIs, useBrowser, visible,
} from './harness.js';

useBrowser();

const STOPPED_SERVICE = { json: { autostart: { enabled: false, label: 'lumetra-mcp', type: 'schtasks' }, pid: null, status: 'stopped', update: null, version: '4.7.0' } };
const UNREACHABLE = { status: 503, json: { error: 'lumetra_unreachable', message: 'Lumetra is not running' } };

describe('overview model', () => {
  it('derives every figure from the four answers', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#setup' }, async (page) => {
      // The autostart fallback reads the readiness answer that the launch keeps.
      await page.waitForFunction(() => state.readiness !== null);
      const fixtures = {
        setup: setupAnswer(),
        setup9000: setupAnswer({ targetUrl: 'http://127.0.0.1:9000/mcp/' }),
        clientSetup: setupAnswer({ ides: [ideRow({ id: 'a', label: 'A', urlOk: false, installed: false }), ideRow({ id: 'b', label: 'B', urlOk: false }), ideRow({ id: 'c', label: 'C' }), ideRow({ id: 'm', label: 'M', manual: true })] }),
      };
      const got = await page.evaluate((fx) => {
        const pick = (m) => ({ known: m.known, hasRepos: m.hasRepos, starting: m.starting, everQueried: m.everQueried, clientsKnown: m.clientsKnown, clientsConnected: m.clientsConnected });
        const health = (over) => ({ repo_count: 2, chunk_count: 5, savings: { all_time: {} }, ...over });
        const time = (ms) => buildOverviewState(null, health({ savings: { all_time: { time_saved_ms: ms } } }), null, null).savings[1].value;
        const status = (over) => ({ tool_usage: [], ...over });
        return {
          nothing: pick(buildOverviewState(null, null, null, null)),
          booting: pick(buildOverviewState({ status: 'running' }, null, null, null)),
          queriedNoRepos: pick(buildOverviewState(null, health({ repo_count: 0 }), status({ tool_usage: [{ tool: 'x', calls: 1 }] }), fx.setup)),
          times: [time(1800000), time(12.34 * 3600000), time(1500 * 3600000), time(undefined)],
          defaults: buildOverviewState(null, health(), status(), null).tools,
          tools: buildOverviewState(null, health(), status({ tool_usage: [{ tool: 'lumetra_a', calls: 5 }, { tool: 'b', calls: 10 }, { tool: 'c', calls: 1 }, { tool: 'd', calls: 2 }, { tool: 'e', calls: 3 }, { tool: 'f', calls: 4 }] }), null).tools,
          zeroTokens: buildOverviewState(null, health({ savings: { all_time: { without_lumetra_calls: 0, lumetra_calls: 3 } } }), null, null),
          ratios: buildOverviewState(null, health({ savings: { all_time: { without_lumetra_tokens: 300, lumetra_tokens: 100, without_lumetra_calls: 10, lumetra_calls: 12, cost_saved_usd: 1234.5 } } }), null, null),
          top: buildOverviewState(null, health(), status({ top_repos: [{ repo_id: '/a/b/alpha', calls: 5 }, { repo_id: 'beta', calls: 10 }, { repo_id: '/', calls: 1 }] }), null).topRepos,
          service: buildOverviewState({ status: 'running', pid: 7, version: '4.7.0', update: { active: { version: '2.0.0' } } }, health({ uptime_ms: 3723000 }), null, fx.setup9000).service,
          versionFallback: buildOverviewState({ status: 'running', version: '4.7.0', update: null }, null, null, null).service.version,
          figures: buildOverviewState(null, health(), status({ edge_count: 1234, ets_memory_kb: 3 * 1024 * 1024 + 600, ets_memory_mb: 3072, unresolved_edges: 9, db_freelist_ratio: 0.126 }), null),
          missing: buildOverviewState(null, { repo_count: 1 }, {}, null),
          clients: buildOverviewState(null, null, null, fx.clientSetup).clients,
          autostart: [
            buildOverviewState({ autostart: { enabled: false } }, null, null, null).autostart,
            buildOverviewState({ autostart: { enabled: null } }, null, null, null).autostart,
          ],
          indexing: [
            buildOverviewState({ status: 'running' }, null, { embeddings_partial: true, repos: [{ repo_status: { embedding_eligible_chunk_count: 1000, embedded_eligible_chunk_count: 250 } }, { repo_status: { embedding_eligible_chunk_count: 3000, embedded_eligible_chunk_count: 750 } }] }, null).indexing,
            buildOverviewState(null, null, { embeddings_partial: true, repos: [] }, null).indexing,
            buildOverviewState({ status: 'stopped' }, null, { embeddings_partial: true, repos: [] }, null).indexing,
            buildOverviewState({ status: 'running' }, null, { embeddings_partial: 'yes', repos: [] }, null).indexing,
          ],
        };
      }, fixtures);
      assert.deepEqual(got.nothing, { known: false, hasRepos: false, starting: false, everQueried: false, clientsKnown: false, clientsConnected: false });
      assert.equal(got.booting.starting, true);
      assert.deepEqual(got.queriedNoRepos, { known: true, hasRepos: false, starting: false, everQueried: true, clientsKnown: true, clientsConnected: true });
      assert.deepEqual(got.times, ['30 mins', '12.3 hrs', '1.5k hrs', '0 mins']);
      assert.deepEqual(got.defaults, [
        { name: 'search_codebase', calls: '0', pct: 0 }, { name: 'ask_lumetra', calls: '0', pct: 0 }, { name: 'get_context', calls: '0', pct: 0 },
      ]);
      assert.deepEqual(got.tools.map((t) => [t.name, t.pct]), [['b', 100], ['a', 50], ['f', 40], ['e', 30], ['d', 20]]);
      assert.equal(got.zeroTokens.compare[0].summary.value, '—');
      assert.deepEqual(got.zeroTokens.compare[0].bars.map((b) => b.pct), [0, 0]);
      assert.deepEqual(got.zeroTokens.compare[1].bars.map((b) => [b.pct, b.value]), [[0, '0'], [100, '3']]);
      assert.deepEqual(got.zeroTokens.savings.map((f) => f.value), ['US$0.00', '0 mins', '0%', '—']);
      assert.deepEqual(got.ratios.savings.map((f) => f.value), ['US$1.23k', '0 mins', '0%', '3.0×']);
      assert.equal(got.ratios.compare[0].summary.value, '300%');
      assert.deepEqual(got.ratios.compare[0].bars.map((b) => b.pct), [100, 33]);
      assert.deepEqual(got.ratios.compare[1].bars.map((b) => b.pct), [83, 100]);
      assert.deepEqual(got.top, [
        { rank: 1, name: 'beta', calls: '10', pct: 100 }, { rank: 2, name: 'alpha', calls: '5', pct: 50 }, { rank: 3, name: '/', calls: '1', pct: 10 },
      ]);
      assert.deepEqual(got.service, { running: true, pid: 7, version: '2.0.0', uptime: '1h 2m', endpoint: '127.0.0.1:9000' });
      assert.equal(got.versionFallback, '4.7.0');
      assert.deepEqual(got.figures.codebase, { repos: '2', chunks: '5', relationships: '1,234', indexSize: '3,073 MB' });
      assert.deepEqual(got.figures.health, { memory: '3,072 MB', pendingLinks: '9', fragmentation: '13%', indexers: '0' });
      assert.deepEqual(got.missing.codebase, { repos: '1', chunks: '—', relationships: '—', indexSize: '0 MB' });
      assert.deepEqual(got.missing.health, { memory: '0 MB', pendingLinks: '0', fragmentation: '0%', indexers: '0' });
      assert.deepEqual(got.clients, [{ name: 'C', detected: true, connected: true }, { name: 'B', detected: true, connected: false }, { name: 'A', detected: false, connected: false }]);
      assert.deepEqual(got.autostart, [false, true]);
      assert.deepEqual(got.indexing, [{ label: 'Vectorising: 1,000 / 4,000 chunks', pct: 25 }, { label: 'Vectorising: 0 / 0 chunks', pct: 0 }, null, null]);
    });
  });
});

describe('overview screen', () => {
  it('a stopped service drops held figures and shows dashes everywhere', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-codebase .ov-value', '2');
      stub.set('GET /api/service', STOPPED_SERVICE);
      stub.set('GET /api/health', UNREACHABLE);
      stub.set('GET /api/status', UNREACHABLE);
      await page.evaluate(() => loadOverview());
      await textIs(page, '#ov-status-name', 'Stopped');
      const values = await page.locator('#ov-codebase .ov-value, #ov-health .ov-value').allTextContents();
      assert.deepEqual(values, Array(8).fill('—'));
      await textIs(page, '#ov-savings .ov-message', 'Savings are unavailable while the runtime is stopped.');
      await textIs(page, '#ov-tools .ov-note', 'WAITING ON THE RUNTIME');
      await textIs(page, '#ov-top .ov-empty', 'Unavailable while the runtime is stopped');
      await textIs(page, '#ov-status-meta', 'Not running');
      await textIs(page, '#ov-statusbar-left', 'STOPPED · AUTOSTART OFF');
      await textIs(page, '#ov-statusbar-right', 'REPOS UNKNOWN · 1 CLIENTS CONNECTED');
      await textIs(page, '#nav-status-text', 'STOPPED');
      assert.equal(await page.locator('[data-action="ov-start"]').count(), 1);
      assert.equal(await page.locator('#ov-indexing').count(), 0);
    });
  });

  it('a stopped service takes no status answer, though the dashboard still answers its stored one', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-tools .ov-tool-calls', '40');
      stub.set('GET /api/service', STOPPED_SERVICE);
      stub.set('GET /api/health', UNREACHABLE);
      await page.evaluate(() => loadOverview());
      await textIs(page, '#ov-status-name', 'Stopped');
      await textIs(page, '#ov-tools .ov-note', 'WAITING ON THE RUNTIME');
      const calls = await page.locator('#ov-tools .ov-tool-calls').allTextContents();
      assert.deepEqual(calls, ['0', '0', '0']);
      await textIs(page, '#ov-top .ov-empty', 'Unavailable while the runtime is stopped');
      assert.equal(await page.evaluate(() => state._lastStatus), null);
      // A restart shows the runtime's own figures again.
      stub.set('GET /api/service', defaultAnswers()['GET /api/service']);
      stub.set('GET /api/health', defaultAnswers()['GET /api/health']);
      await page.evaluate(() => loadOverview());
      await textIs(page, '#ov-tools .ov-tool-calls', '40');
    });
  });

  it('a booting runtime waits, and a failed service request keeps fresh figures coming', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/health', UNREACHABLE);
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-savings .ov-message', 'Waiting for the runtime to finish starting…');
      await textIs(page, '#ov-status-name', 'Running');
      stub.set('GET /api/service', { status: 500, body: 'boom' });
      stub.set('GET /api/health', { json: { repo_count: 4, chunk_count: 99 } });
      await page.evaluate(() => loadOverview());
      await textIs(page, '#ov-codebase .ov-value', '4');
      await textIs(page, '#nav-status-text', 'STOPPED');
      await textIs(page, '#ov-status-name', 'Stopped');
      stub.set('GET /api/health', UNREACHABLE);
      await page.evaluate(() => loadOverview());
      await eventually(async () => assert.equal(stub.count('GET /api/health'), 3));
      await textIs(page, '#ov-codebase .ov-value', '4');
    });
  });

  it('paints the status card from the service answer, then each slow answer as it arrives', async () => {
    const stub = new ApiStub();
    const slow = deferred();
    const status = stub.answers['GET /api/status'];
    stub.set('GET /api/status', async () => { await slow.promise; return status; });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textHas(page, '#ov-status-meta', 'PID 4242');
      const relationships = '#ov-codebase .ov-metric:nth-child(3) .ov-value';
      // The health answer is drawn while the status answer is still out.
      await textIs(page, '#ov-codebase .ov-value', '2');
      assert.equal(await text(page, relationships), '—');
      slow.resolve();
      await textIs(page, relationships, '3,400');
      await textIs(page, '#ov-status-meta', 'PID 4242 · Uptime 2h 5m · 2.3.1 · 127.0.0.1:8585');
    });
  });

  it('shows the nothing-indexed banner and the removed-repos note, and adds a repository', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/health', { json: { repo_count: 0 } });
    stub.set('GET /api/status', { json: { tool_usage: [{ tool: 'lumetra_search_codebase', calls: 3 }], top_repos: [] } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await visible(page, '#ov-banner-repos');
      await textIs(page, '#ov-savings .ov-note', 'FROM REPOS YOU HAVE SINCE REMOVED');
      await textIs(page, '#ov-top .ov-empty', 'No repositories registered yet');
      await page.evaluate(() => localStorage.setItem('lumetra_repos_cache', '[]'));
      stub.set('POST /api/repos', { status: 400, json: { error: 'path_not_found', message: 'No such folder: /nope' } });
      await page.fill('#ov-repo-draft', '/nope');
      await page.press('#ov-repo-draft', 'Enter');
      await hasToast(page, 'Could not add repository: No such folder: /nope', 'error');
      stub.set('POST /api/repos', { status: 201, json: { ok: true } });
      await page.fill('#ov-repo-draft', '  /home/u/code/x//  ');
      await page.click('[data-action="ov-add"]');
      await hasToast(page, 'Repository added — indexing has started', 'success');
      assert.deepEqual(JSON.parse(stub.of('POST /api/repos')[1].body), { path: '/home/u/code/x' });
      assert.equal(await page.evaluate(() => localStorage.getItem('lumetra_repos_cache')), null);
      await page.fill('#ov-repo-draft', '   ');
      await page.click('[data-action="ov-add"]');
      stub.set('POST /api/browse-folder', { json: { path: null } });
      await page.fill('#ov-repo-draft', 'kept');
      await page.click('[data-action="ov-browse"]');
      await eventually(async () => assert.equal(stub.count('POST /api/browse-folder'), 1));
      stub.set('POST /api/browse-folder', { json: { path: '/picked/folder' } });
      await page.click('[data-action="ov-browse"]');
      await eventually(async () => assert.equal(await page.inputValue('#ov-repo-draft'), '/picked/folder'));
      stub.set('POST /api/browse-folder', { status: 500, json: { error: 'folder picker failed' } });
      await page.click('[data-action="ov-browse"]');
      await hasToast(page, 'Folder picker unavailable: folder picker failed', 'error');
      assert.equal(stub.count('POST /api/repos'), 2);
    });
  });

  const clientCases = [
    { ides: [ideRow({ label: 'A', urlOk: false })], text: 'No IDE is pointing at Lumetra yet — your agents are still grepping. A was found on this machine.', button: 'CONNECT 1 CLIENT' },
    { ides: [ideRow({ id: 'a', label: 'A', urlOk: false }), ideRow({ id: 'b', label: 'B', urlOk: false }), ideRow({ id: 'c', label: 'C', urlOk: false })], text: 'No IDE is pointing at Lumetra yet — your agents are still grepping. A, B and C were found on this machine.', button: 'CONNECT 3 CLIENTS' },
    { ides: [], text: 'No IDE is pointing at Lumetra yet — your agents are still grepping. No supported IDE was found on this machine.', button: 'OPEN SETTINGS' },
  ];
  for (const c of clientCases) {
    it(`no-client banner: ${c.button}`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/setup', { json: setupAnswer({ ides: c.ides }) });
      await withPage(stub, { hash: '#overview' }, async (page) => {
        await textIs(page, '#ov-banner-clients .ov-banner-text', c.text);
        await textIs(page, '#ov-banner-clients button', c.button);
        await page.click('#ov-banner-clients button');
        await eventually(async () => assert.equal(await activeTab(page), 'setup'));
      });
    });
  }

  it('switches the savings scope to this session', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-tools .ov-tool-name', 'search_codebase');
      await page.click('[data-scope="session"]');
      await textIs(page, '#ov-tools .ov-tool-name', 'get_context');
      await textIs(page, '.ov-scope-btn.active', 'THIS SESSION');
      const figures = await page.locator('.ov-figure-value').allTextContents();
      assert.deepEqual(figures, ['US$12.50', '12.5 hrs', '50%', '2.0×']);
    });
  });

  it('shows the indexing band while embeddings are partial', async () => {
    const stub = new ApiStub();
    const status = stub.answers['GET /api/status'].json;
    stub.set('GET /api/status', { json: { ...status, embeddings_partial: true } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-indexing .ov-indexing-label', '⚠ Vectorising: 50 / 100 chunks');
      await textIs(page, '#ov-indexing .ov-indexing-pct', '50%');
    });
  });
});

describe('overview cycle', () => {
  it('coalesces calls: one more cycle after the running one, never two at once', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await textIs(page, '#ov-codebase .ov-value', '2');
      const held = deferred();
      let inFlight = 0;
      let most = 0;
      stub.set('GET /api/service', async () => {
        inFlight += 1;
        most = Math.max(most, inFlight);
        await held.promise;
        inFlight -= 1;
        return { json: { status: 'running' } };
      });
      const before = stub.count('GET /api/service');
      await page.evaluate(() => { loadOverview(); loadOverview(); loadOverview(); });
      await eventually(async () => assert.equal(stub.count('GET /api/service'), before + 1));
      held.resolve();
      // The launch's and the first cycle's setup requests, then one per coalesced cycle.
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), 4));
      assert.equal(stub.count('GET /api/service'), before + 2);
      assert.equal(most, 1);
    });
  });
});

describe('service actions', () => {
  it('RESTART stays pending until the cycle one second after the answer', async () => {
    const stub = new ApiStub();
    const answer = deferred();
    stub.set('POST /api/service/restart', async () => { await answer.promise; return { json: { ok: true } }; });
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await textIs(page, '#ov-codebase .ov-value', '2');
      await page.click('[data-action="ov-restart"]');
      await textIs(page, '.ov-status-actions button', 'RESTARTING…');
      assert.equal(await page.locator('.ov-status-actions button').isDisabled(), true);
      await textIs(page, '#ov-status-meta', 'Starting — the runtime takes up to a minute to boot and load the index');
      // A refresh while the request is out keeps the pending state.
      await page.evaluate(() => loadOverview());
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), 3));
      await textIs(page, '.ov-status-actions button', 'RESTARTING…');
      answer.resolve();
      await hasToast(page, 'Lumetra restarted', 'success');
      await textIs(page, '.ov-status-actions button', 'RESTARTING…');
      const cycles = stub.count('GET /api/setup');
      await page.clock.runFor(1000);
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), cycles + 1));
      await textIs(page, '.ov-status-actions button:last-child', 'RESTART');
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), cycles + 2));
    });
  });

  it('a failed START leaves the card usable with an error toast', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/service', STOPPED_SERVICE);
    stub.set('GET /api/health', UNREACHABLE);
    stub.set('GET /api/service', { json: { ...STOPPED_SERVICE.json, autostart: { enabled: true, type: 'schtasks' } } });
    stub.set('POST /api/service/start', { status: 500, json: { error: 'Lumetra MCP did not become healthy on port 8585 within 60 seconds' } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await page.click('[data-action="ov-start"]');
      await hasToast(page, 'Failed: Lumetra MCP did not become healthy on port 8585 within 60 seconds', 'error');
      await textIs(page, '.ov-status-actions button', 'START');
      assert.equal(await page.locator('.ov-status-actions button').isDisabled(), false);
    });
  });

  const startCases = [
    { choice: 'enable-and-start', path: 'POST /api/service/enable-and-start', toast: 'Autostart enabled. Lumetra started' },
    { choice: 'start-only', path: 'POST /api/service/start', toast: 'Lumetra started' },
  ];
  for (const c of startCases) {
    it(`START with autostart off asks first: ${c.choice}`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/service', STOPPED_SERVICE);
      stub.set('GET /api/health', UNREACHABLE);
      await withPage(stub, { hash: '#overview' }, async (page) => {
        await page.click('[data-action="ov-start"]');
        await visible(page, '#start-modal');
        await page.click('[data-action="start-modal"][data-choice="cancel"]');
        await visible(page, '#start-modal', false);
        await page.click('[data-action="ov-start"]');
        await page.click(`[data-action="start-modal"][data-choice="${c.choice}"]`);
        await hasToast(page, c.toast, 'success');
        await textIs(page, '#ov-status-name', 'Running');
        assert.equal(stub.count(c.path), 1);
        assert.equal(stub.count('POST /api/service/start') + stub.count('POST /api/service/enable-and-start'), 1);
      });
    });
  }

  const stopCases = [
    { choice: 'stop-only', path: 'POST /api/service/stop', toast: 'Lumetra stopped — autostart starts it again at your next logon', type: 'info' },
    { choice: 'disable-and-stop', path: 'POST /api/service/disable-and-stop', toast: 'Autostart disabled. Lumetra stopped.', type: 'success' },
  ];
  for (const c of stopCases) {
    it(`STOP with autostart on asks first: ${c.choice}`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: '#overview' }, async (page) => {
        await textIs(page, '#ov-status-name', 'Running');
        await page.click('[data-action="ov-stop"]');
        await visible(page, '#stop-modal');
        await page.click(`[data-action="stop-modal"][data-choice="${c.choice}"]`);
        await hasToast(page, c.toast, c.type);
        await textIs(page, '#ov-status-name', 'Stopped');
        assert.equal(stub.count(c.path), 1);
      });
    });
  }

  it('STOP without autostart stops at once', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/service', { json: { ...stub.answers['GET /api/service'].json, autostart: { enabled: false, type: 'schtasks' } } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-status-name', 'Running');
      await page.click('[data-action="ov-stop"]');
      await hasToast(page, 'Lumetra stopped', 'success');
      await textIs(page, '#ov-status-name', 'Stopped');
      assert.equal(await page.locator('#stop-modal').isVisible(), false);
    });
  });
});

describe('timers', () => {
  it('refreshes every 30 s while visible, skips while hidden, and once on becoming visible', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      await page.clock.runFor(30000);
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 2));
      // Two cycles and ten watcher samples: the launch asks only through its cycle.
      await eventually(async () => assert.equal(stub.count('GET /api/service'), 12));
      await setHidden(page, true);
      await page.clock.runFor(60000);
      assert.equal(stub.count('GET /api/status'), 2);
      const watcherWhileHidden = stub.count('GET /api/service');
      assert.equal(watcherWhileHidden, 12);
      await setHidden(page, false);
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 3));
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(stub.count('GET /api/service'), watcherWhileHidden + 2));
    });
  });

  it('the service watcher refreshes when the service comes up and marks it stopped when it goes', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await textIs(page, '#ov-status-name', 'Running');
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 1));
      stub.set('GET /api/service', STOPPED_SERVICE);
      await page.clock.runFor(3000);
      await textIs(page, '#ov-status-name', 'Stopped');
      await textIs(page, '#nav-status-text', 'STOPPED');
      // Going away refreshes the Overview at once too, and only once.
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 2));
      await page.clock.runFor(3000);
      stub.set('GET /api/service', { json: { status: 'running', pid: 9 } });
      await page.clock.runFor(3000);
      await eventually(async () => assert.equal(stub.count('GET /api/status'), 3));
      await textIs(page, '#ov-status-name', 'Running');
      // A service request that gets no answer at all says the dashboard is gone, not that
      // the service stopped.
      stub.set('GET /api/service', 'abort');
      await page.clock.runFor(3000);
      await textIs(page, '#nav-status-text', 'DASHBOARD UNREACHABLE');
      await textIs(page, '#ov-status-name', 'Dashboard unreachable');
    });
  });

  it('a hidden window still gets the refreshes after a service action', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/service', { json: { ...stub.answers['GET /api/service'].json, autostart: { enabled: false, type: 'schtasks' } } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await textIs(page, '#ov-status-name', 'Running');
      await page.click('[data-action="ov-stop"]');
      await hasToast(page, 'Lumetra stopped', 'success');
      await setHidden(page, true);
      const cycles = stub.count('GET /api/setup');
      await page.clock.runFor(1000);
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), cycles + 1));
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(stub.count('GET /api/setup'), cycles + 2));
    });
  });

  it('removes a toast after 3.5 s', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: true }, async (page) => {
      await page.evaluate(() => { toast('one', 'success'); toast('one', 'success'); });
      await eventually(async () => assert.equal(await page.locator('.toast').count(), 2));
      await page.clock.runFor(3499);
      assert.equal(await page.locator('.toast').count(), 2);
      await page.clock.runFor(1);
      await eventually(async () => assert.equal(await page.locator('.toast').count(), 0));
    });
  });
});
