// Hostile text in every field the page renders: repository ids, folders, labels, paths,
// previews, versions, tool names and error messages. Nothing may run (a payload would set
// window.__xss or open a dialog) and no element may carry an inline event handler.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, hasToast, ideRow, withPage, setupAnswer, textIs, useBrowser, visible } from './harness.js';

useBrowser();

const PAYLOADS = [
  '<img src=x onerror="window.__xss=1;alert(1)">',
  '"><svg onload="window.__xss=2">',
  "'><script>window.__xss=3</script>",
  '</pre><iframe srcdoc="<script>parent.__xss=4</script>"></iframe>',
  '" onmouseover="window.__xss=5" x="',
  "' onfocus='window.__xss=6' autofocus '",
  '&lt;b&gt;&amp;&#39;',
];
const P = (i) => `${PAYLOADS[i % PAYLOADS.length]}#${i}`;

function hostileStub() {
  const stub = new ApiStub();
  stub.set('GET /api/service', { json: { autostart: { enabled: false, type: P(0) }, pid: P(1), status: 'running', update: { active: { version: P(2) } }, version: P(3) } });
  stub.set('GET /api/health', { json: { repo_count: 3, chunk_count: P(4), uptime_ms: 60000, savings: { all_time: { without_lumetra_tokens: 5, lumetra_tokens: 2, cost_saved_usd: P(5) } } } });
  stub.set('GET /api/status', { json: {
    tool_usage: [{ tool: P(6), calls: 3 }, { tool: P(7), calls: P(8) }],
    tool_usage_session: { [P(9)]: 2 },
    embeddings_partial: true,
    repos: [{ repo_id: P(10), repo_status: { st: P(11), phases: { quick_pass: { st: P(12), pct: P(13) } }, embedding_eligible_chunk_count: 10, embedded_eligible_chunk_count: 2 } }],
    edge_count: P(14), ets_memory_kb: P(15), ets_memory_mb: P(16), unresolved_edges: P(17), db_freelist_ratio: P(18),
    top_repos: [{ repo_id: P(19), calls: 2 }, { repo_id: `/x/${P(20)}`, calls: 1 }],
  } });
  const ides = [
    ideRow({ id: P(21), label: P(22), configPath: P(23), configuredUrl: P(24), urlOk: false, preview: P(25) }),
    ideRow({ id: P(26), label: P(27), preview: P(28) }),
    ideRow({ id: P(29), label: P(30), manual: true, instructions: [P(31), P(32)] }),
  ];
  stub.set('GET /api/setup', { json: setupAnswer({ ides, targetUrl: P(33), autostart: { enabled: true, type: P(34) }, agentRules: [{ configured: true, id: P(35), label: P(36), path: P(37), toolDetected: true }] }) });
  stub.set('GET /api/setup/skills', { json: { skills: [{ id: P(38), label: P(39), path: P(40), toolDetected: true, installed: true }] } });
  stub.set('GET /api/readiness', { json: { autostart: { enabled: true }, repos: { known: true, registered: 3 }, route: 'overview', service: { running: true } } });
  stub.set('GET /api/repos', { json: [
    { repo_id: P(10), root: P(41), updated_at: P(42), total_chunks: P(43), percent_complete: P(44), is_worktree: true, lifecycle: P(45) },
    { id: P(46), path: P(47), root_exists: false, updated_at: '2026-12-01T00:00:00Z' },
  ] });
  const fail = (i) => ({ status: 500, json: { error: P(i), message: P(i + 1) } });
  stub.set('POST /api/repos', fail(50));
  stub.set('POST /api/browse-folder', { json: { path: P(52) } });
  stub.set(`PUT /api/repos/${encodeURIComponent(P(10))}/archive`, fail(53));
  stub.set(`DELETE /api/repos/${encodeURIComponent(P(10))}`, { status: 202, json: { ok: true, status: 'removing', message: P(55) } });
  stub.set(`POST /api/setup/ides/${encodeURIComponent(P(26))}`, fail(56));
  stub.set(`DELETE /api/setup/ides/${encodeURIComponent(P(26))}`, fail(58));
  stub.set('POST /api/service/restart', fail(60));
  stub.set('GET /api/path-info', (r) => ({ json: { directory: true, exists: true, path: `${new URLSearchParams(r.search).get('path')}${P(62)}` } }));
  return stub;
}

async function assertNothingRan(page) {
  const report = await page.evaluate(() => ({
    xss: window.__xss,
    handlers: [...document.querySelectorAll('*')].flatMap((el) => [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName}.${a.name}`)),
    injected: document.querySelectorAll('script:not([src]), iframe, img[src="x"], svg[onload]').length,
  }));
  assert.deepEqual(report, { xss: undefined, handlers: [], injected: 0 });
  assert.deepEqual(page.dialogs, []);
  assert.deepEqual(page.errors, []);
}

describe('hostile text', () => {
  it('renders as text on every screen and in every toast and dialog', async () => {
    const stub = hostileStub();
    await withPage(stub, { hash: '#overview', pageApi: true }, async (page) => {
      await textIs(page, '#ov-status-meta', `PID ${P(1)} · Uptime 1m · ${P(2)} · ${P(33)}`);
      await textIs(page, '#ov-tools .ov-tool-name', P(6));
      await textIs(page, '#ov-top .ov-top-name', P(19));
      await page.click('[data-scope="session"]');
      await textIs(page, '#ov-tools .ov-tool-name', P(9));
      await page.click('[data-action="ov-restart"]');
      await hasToast(page, `Failed: ${P(61)}`, 'error');
      await assertNothingRan(page);

      await page.click('#tab-btn-repos');
      const row = page.locator('.repo-row').filter({ hasText: P(41) });
      await eventually(async () => assert.equal(await row.locator('.repo-name').textContent(), P(10)));
      assert.equal(await row.locator('.repo-root').textContent(), P(41));
      await row.locator('.repo-menu-btn').click();
      await page.click('#repo-menu .repo-menu-item:has-text("Archive")');
      await hasToast(page, `Failed: ${P(54)}`, 'error');
      await row.locator('.repo-menu-btn').click();
      await page.click('#repo-menu .repo-menu-item.danger');
      await textIs(page, '#repo-remove-title', `Remove ${P(10)}?`);
      await page.click('[data-action="confirm-remove-repo"]');
      await textIs(page, '#repo-toast', `${P(10).toUpperCase()} REMOVING — CONTINUES IN BACKGROUND`);
      await hasToast(page, P(55), 'info');
      assert.equal(stub.of(`DELETE /api/repos/${encodeURIComponent(P(10))}`).length, 1);
      await page.fill('#repo-search', P(48));
      await textIs(page, '.repos-empty-title', `NO REPOSITORY MATCHES “${P(48)}”`);
      await page.fill('#repo-search', '');
      await page.click('[data-action="show-add-modal"]');
      await page.click('#browse-btn');
      await eventually(async () => assert.equal(await page.inputValue('#new-repo-path'), P(52)));
      await page.click('#register-btn');
      await hasToast(page, P(51), 'error');
      await page.keyboard.press('Escape');
      await assertNothingRan(page);

      await page.click('#tab-btn-setup');
      await textIs(page, `.setup-row[data-id="${P(21).replace(/"/g, '\\"')}"] .setup-row-path`, `Wrong URL: ${P(24)} → ${P(33)}`);
      await page.click('.setup-row .setup-config-toggle');
      await textIs(page, '.setup-preview', P(25));
      await page.click('[data-action="ide-install"]');
      await page.click('[data-action="ide-remove"]');
      await textIs(page, '#confirm-text', `Remove Lumetra MCP from ${P(26)}? This will edit the IDE config file.`);
      await page.click('#confirm-ok');
      await hasToast(page, `Remove failed: ${P(59)}`, 'error');
      assert.equal(stub.of(`DELETE /api/setup/ides/${encodeURIComponent(P(26))}`).length, 1);
      await page.click('[data-action="ides-tab"][data-tab="skills"]');
      await textIs(page, '#setup-skill-list .setup-row-path', P(40));
      await page.click('[data-action="ides-tab"][data-tab="rules"]');
      await textIs(page, '#setup-rule-list .setup-row-path', P(37));
      await assertNothingRan(page);

      await page.evaluate(() => { location.hash = '#first-run'; });
      await visible(page, '#first-run');
      await textIs(page, '#fr-stage-server .fr-card-title', `Server started — ${P(33)}`);
      await page.click('#fr-stage-repos .fr-card-head');
      await page.click('[data-fr="browse"]');
      await page.fill('#fr-path', P(63));
      await page.press('#fr-path', 'Enter');
      await page.evaluate((p) => window.__emitPageEvent('lumetra://drag-drop', { paths: [p] }), P(64));
      await eventually(async () => assert.equal(await page.locator('.fr-repo-path').count(), 3));
      assert.deepEqual(await page.locator('.fr-repo-path').allTextContents(), [P(52), P(63), `${P(64)}${P(62)}`]);
      await page.click('[data-fr="index"]');
      await hasToast(page, `Could not add any repository: ${P(51)}`, 'error');
      await page.click('#fr-stage-clients .fr-card-head');
      await textIs(page, '.fr-client-label', P(22));
      await page.hover('.fr-client-label');
      await assertNothingRan(page);
    });
  });

  it('an error body that is not JSON shows the status line, as text', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { status: 418, body: '<img src=x onerror="window.__xss=1">' });
    await withPage(stub, { hash: '#repos' }, async (page) => {
      await textIs(page, '#repos-body .repos-message', "Could not load repositories: 418 I'm a teapot");
      await assertNothingRan(page);
    });
  });
});

// The characters of an element's text in the order in which they are drawn, left to right
// (characters drawn without width, such as formatting characters, are left out).
function drawnText(page, selector) {
  return page.locator(selector).first().evaluate((el) => {
    const drawn = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i += 1) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = range.getBoundingClientRect();
        if (rect.width > 0) drawn.push([rect.left, node.data[i]]);
      }
    }
    return drawn.sort((a, b) => a[0] - b[0]).map((d) => d[1]).join('');
  });
}

describe('bidirectional text', () => {
  it('from outside reorders neither itself nor the text around it', async () => {
    const id = 'evil\u202Egnp.exe';
    const shown = 'evil\\u{202e}gnp.exe';
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: [{ repo_id: id, root: `/home/u/${id}`, total_chunks: 10 }] });
    stub.set('GET /api/status', { json: { tool_usage: [{ tool: id, calls: 3 }], top_repos: [{ repo_id: id, calls: 3 }] } });
    stub.set(`PUT /api/repos/${encodeURIComponent(id)}/archive`, { status: 500, json: { error: 'x', message: `refused ${id} now` } });
    await withPage(stub, { hash: '#overview' }, async (page) => {
      const drawnAsRead = async (selector, expected) => {
        await textIs(page, selector, expected);
        assert.equal(await drawnText(page, selector), expected, selector);
      };
      await drawnAsRead('#ov-top .ov-top-name', shown);
      await drawnAsRead('#ov-tools .ov-tool-name', shown);
      await page.click('.tab[data-tab="repos"]');
      await drawnAsRead('.repo-name', shown);
      await drawnAsRead('.repo-root', `/home/u/${shown}`);
      await page.click('[data-action="repo-menu"]');
      await page.click('#repo-menu .repo-menu-item:has-text("Re-index")');
      await drawnAsRead('#repo-toast', 'RE-INDEXING EVIL\\u{202e}GNP.EXE');
      await page.click('[data-action="repo-menu"]');
      await page.click('#repo-menu .repo-menu-item:has-text("Archive")');
      await hasToast(page, `Failed: refused ${shown} now`, 'error');
      await drawnAsRead('.toast-error', `Failed: refused ${shown} now`);
      await page.click('[data-action="repo-menu"]');
      await page.click('#repo-menu .repo-menu-item.danger');
      await drawnAsRead('#repo-remove-title', `Remove ${shown}?`);
    });
  });
});
