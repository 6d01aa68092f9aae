// The Settings tab (autostart, the editors, skills and rules section with its actions) and
// the first-run screen (its three stages, folder drop in the desktop window).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  ApiStub, activeTab, deferred, eventually, hasToast, ideRow, withPage, setupAnswer, text, textIs,
  useBrowser, visible,
} from './harness.js';

useBrowser();

const SKILLS = { json: { skills: [
  { id: 'claude', label: 'Claude Code', path: '/h/.claude/skills/lumetra-mcp', toolDetected: true, installed: true },
  { id: 'codex', label: 'Codex', path: '/h/.codex/skills/lumetra-mcp', toolDetected: false, installed: false },
] } };

function settingsStub(setupOver = {}) {
  const stub = new ApiStub();
  stub.set('GET /api/setup', { json: setupAnswer(setupOver) });
  stub.set('GET /api/setup/skills', SKILLS);
  return stub;
}

describe('settings', () => {
  it('summarises the section and marks it done, before and after the skill rows are known', async () => {
    const stub = settingsStub({ ides: [ideRow(), ideRow({ id: 'a', label: 'A', urlOk: false }), ideRow({ id: 'b', label: 'B', hasLumetra: false, urlOk: false }), ideRow({ id: 'm', label: 'M', manual: true, instructions: ['step one', 'step <two>'] })] });
    const skills = deferred();
    stub.set('GET /api/setup/skills', async () => { await skills.promise; return SKILLS; });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await textIs(page, '#setup-ides-summary', 'Detecting…');
      skills.resolve();
      await textIs(page, '#setup-ides-summary', '1 OF 3 CONNECTED · SKILL INSTALLED');
      assert.equal(await page.locator('#setup-ides-summary.done').count(), 1);
      // The header tells the service's state, which a setup answer does not.
      await textIs(page, '#nav-status-text', 'RUNNING');
      await textIs(page, '.setup-group', 'Detected on this machine1 / 3');
      assert.deepEqual(await page.locator('#setup-manual .manual-row pre').allTextContents(), ['step one\nstep <two>']);
      await page.evaluate(() => { state.setupSkills = null; renderSetupAccordion(state.setup); });
      await textIs(page, '#setup-ides-summary', '1 OF 3 CONNECTED');
      stub.set('GET /api/setup', { json: setupAnswer({ ides: [ideRow({ manual: true })], agentRules: [] }) });
      await page.evaluate(() => loadSetup());
      await textIs(page, '#setup-ides-summary', 'None detected');
      await textIs(page, '#setup-ide-list .empty', 'No auto-configurable IDEs detected on this machine.');
      assert.equal(await page.locator('#setup-ides-summary.done').count(), 0);
      stub.set('GET /api/setup', { status: 500, json: { error: 'setup scan failed' } });
      await page.evaluate(() => loadSetup());
      await hasToast(page, 'Setup status failed: setup scan failed', 'error');
    });
  });

  const autostartCases = [
    { name: 'unsupported', autostart: { enabled: null, label: 'lumetra-mcp' }, hint: 'Autostart is not available on this platform.', on: false, post: null },
    { name: 'unknown type', autostart: { enabled: true, type: 'unknown' }, hint: 'Autostart is not available on this platform.', on: false, post: null },
    { name: 'enabled', autostart: { enabled: true, type: 'schtasks' }, hint: 'Lumetra will start automatically when you log in to your computer.', on: true, post: 'POST /api/service/disable', toast: 'Autostart disabled' },
    { name: 'disabled', autostart: { enabled: false, type: 'schtasks' }, hint: 'You’ll start Lumetra yourself from this app before your IDE can query anything.', on: false, post: 'POST /api/service/enable', toast: 'Autostart enabled' },
  ];
  for (const c of autostartCases) {
    it(`autostart row: ${c.name}`, async () => {
      const stub = settingsStub({ autostart: c.autostart });
      await withPage(stub, { hash: '#setup' }, async (page) => {
        await textIs(page, '#autostart-hint', c.hint);
        assert.equal(await page.locator('#autostart-switch.on').count(), c.on ? 1 : 0);
        assert.equal(await page.locator('#autostart-row.unsupported').count(), c.post ? 0 : 1);
        const loads = stub.count('GET /api/setup');
        await page.click('#autostart-row');
        if (!c.post) {
          assert.equal(stub.requests.filter((r) => r.method === 'POST').length, 0);
          return;
        }
        await hasToast(page, c.toast, 'success');
        assert.equal(stub.count(c.post), 1);
        await eventually(async () => assert.equal(stub.count('GET /api/setup'), loads + 1));
        stub.set(c.post, { status: 500, json: { error: '`schtasks /create` failed: Access is denied.' } });
        await page.click('#autostart-row');
        await hasToast(page, 'Could not change autostart: `schtasks /create` failed: Access is denied.', 'error');
      });
    });
  }

  it('editor rows: wrong URL, config path, previews that open one at a time', async () => {
    const stub = settingsStub({ ides: [
      ideRow({ id: 'vscode', label: 'VS Code', urlOk: false, configuredUrl: 'http://127.0.0.1:9000', preview: 'PREVIEW VS' }),
      ideRow({ id: 'zed', label: 'Zed', hasLumetra: true, urlOk: false, configuredUrl: null, configPath: '/h/.config/zed/settings.json', preview: 'PREVIEW ZED' }),
      ideRow({ id: 'cursor', label: 'Cursor', preview: 'PREVIEW CURSOR' }),
    ] });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      const row = (id) => page.locator(`.setup-row[data-id="${id}"]`);
      await eventually(async () => assert.equal(await row('vscode').count(), 1));
      assert.equal(await row('vscode').locator('.setup-row-path').textContent(), 'Wrong URL: http://127.0.0.1:9000 → http://127.0.0.1:8585');
      assert.equal(await row('vscode').locator('[data-action="ide-install"]').textContent(), 'Install');
      assert.equal(await row('zed').locator('.setup-row-path').textContent(), '/h/.config/zed/settings.json');
      assert.equal(await row('cursor').locator('.setup-state').textContent(), 'CONNECTED');
      assert.equal(await row('cursor').locator('[data-action="ide-remove"]').textContent(), 'Remove');
      await row('vscode').locator('.setup-row-label').click();
      await textIs(page, '.setup-preview', 'PREVIEW VS');
      await page.click('.setup-preview');
      await textIs(page, '.setup-preview', 'PREVIEW VS');
      await textIs(page, '.setup-row[data-id="vscode"] .setup-config-toggle', 'HIDE');
      await page.click('.setup-row[data-id="zed"] .setup-config-toggle');
      assert.deepEqual(await page.locator('.setup-preview').allTextContents(), ['PREVIEW ZED']);
      await page.click('.setup-row[data-id="zed"] .setup-config-toggle');
      assert.equal(await page.locator('.setup-preview').count(), 0);
      await page.click('.setup-row[data-id="zed"] .setup-config-toggle');
      await page.click('[data-action="ides-tab"][data-tab="rules"]');
      assert.equal(await page.locator('.setup-preview').count(), 0);
    });
  });

  it('an editor or rule file that cannot be read shows its reason in place of its path', async () => {
    const reason = (path) => `cannot read ${path}: it is a FIFO, not a regular file`;
    const stub = settingsStub({
      ides: [ideRow({ hasLumetra: false, urlOk: false, readError: reason('/h/.cursor/<b>mcp</b>.json') })],
      agentRules: [{ configured: false, id: 'agents-md', label: 'AGENTS.md', path: '/h/AGENTS.md', readError: reason('/h/AGENTS.md'), toolDetected: true }],
    });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await textIs(page, '.setup-row[data-id="cursor"] .setup-row-path.wrong', reason('/h/.cursor/<b>mcp</b>.json'));
      assert.equal(await page.locator('.setup-row-path b').count(), 0);
      await page.click('[data-action="ides-tab"][data-tab="rules"]');
      await textIs(page, '#setup-rule-list .setup-row-path.wrong', reason('/h/AGENTS.md'));
    });
  });

  it('the section reopens at every Settings load, and shows chips while closed', async () => {
    const stub = settingsStub();
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await visible(page, '#setup-ides-body');
      await page.click('[data-action="toggle-setup-step"]');
      await visible(page, '#setup-ides-body', false);
      await textIs(page, '#setup-ides-chips .chip.connected', 'Cursor');
      await page.click('#tab-btn-overview');
      await page.click('#tab-btn-setup');
      await eventually(async () => assert.equal(stub.count('GET /api/setup') >= 3, true));
      await visible(page, '#setup-ides-body');
      await visible(page, '#setup-ides-chips', false);
      assert.equal(stub.count('GET /api/setup/skills'), 1);
    });
  });

  it('skills and rules sub-tabs: reload each time, empty lists and failures', async () => {
    const stub = settingsStub({ agentRules: [] });
    await withPage(stub, { hash: '#setup' }, async (page) => {
      await page.click('[data-action="ides-tab"][data-tab="rules"]');
      await textIs(page, '#setup-rule-list .empty', 'No agent rule targets found.');
      const held = deferred();
      stub.set('GET /api/setup/skills', async () => { await held.promise; return { json: { skills: [] } }; });
      await page.click('[data-action="ides-tab"][data-tab="skills"]');
      await textIs(page, '#setup-skill-list .loading', 'Loading…');
      held.resolve();
      await textIs(page, '#setup-skill-list .empty', 'No skill targets found.');
      await textIs(page, '#setup-ides-summary', '1 OF 1 CONNECTED · SKILL NOT INSTALLED');
      stub.set('GET /api/setup/skills', { status: 500, json: { error: 'skill scan failed' } });
      await page.click('[data-action="ides-tab"][data-tab="mcp"]');
      await page.click('[data-action="ides-tab"][data-tab="skills"]');
      await textIs(page, '#setup-skill-list .empty', 'Failed to load skills: skill scan failed');
      assert.equal(stub.count('GET /api/setup/skills'), 3);
    });
  });

  const actions = [
    { name: 'editor Install', setup: { ides: [ideRow({ urlOk: false, hasLumetra: false })] }, button: '[data-action="ide-install"]', key: 'POST /api/setup/ides/cursor', ok: 'Configured cursor ✓', fail: 'Configure failed: failed to configure Cursor', reload: 'GET /api/setup' },
    { name: 'editor Remove', setup: {}, button: '[data-action="ide-remove"]', key: 'DELETE /api/setup/ides/cursor', ok: 'cursor MCP config removed', fail: 'Remove failed: failed to configure Cursor', reload: 'GET /api/setup', confirm: ['Remove MCP config?', 'Remove Lumetra MCP from cursor? This will edit the IDE config file.'] },
    { name: 'skill Install', setup: {}, tab: 'skills', button: '[data-action="skill-install"]', key: 'POST /api/setup/skills/codex', ok: 'Skill installed ✓', fail: 'Install failed: failed to configure Cursor', reload: 'GET /api/setup/skills' },
    { name: 'skill Remove', setup: {}, tab: 'skills', button: '[data-action="skill-remove"]', key: 'DELETE /api/setup/skills/claude', ok: 'Skill removed', fail: 'Remove failed: failed to configure Cursor', reload: 'GET /api/setup/skills' },
    { name: 'rule Install', setup: {}, tab: 'rules', button: '[data-action="rule-install"]', key: 'POST /api/setup/agent-rules/agents-md', ok: 'Agent rules applied ✓', fail: 'Agent rules failed: failed to configure Cursor', reload: 'GET /api/setup' },
    { name: 'rule Remove', setup: { agentRules: [{ configured: true, id: 'agents-md', label: 'AGENTS.md', path: '/h/AGENTS.md', toolDetected: false }] }, tab: 'rules', button: '[data-action="rule-remove"]', key: 'DELETE /api/setup/agent-rules/agents-md', ok: 'Agent rules removed', fail: 'Remove failed: failed to configure Cursor', reload: 'GET /api/setup', confirm: ['Remove agent rule?', 'Remove the Lumetra MCP-first policy from this rule file?'] },
  ];
  for (const a of actions) {
    it(`${a.name}: request, toasts and reload`, async () => {
      const stub = settingsStub(a.setup);
      await withPage(stub, { hash: '#setup' }, async (page) => {
        if (a.tab) await page.click(`[data-action="ides-tab"][data-tab="${a.tab}"]`);
        await visible(page, a.button);
        if (a.confirm) {
          await page.click(a.button);
          await textIs(page, '#confirm-title', a.confirm[0]);
          await textIs(page, '#confirm-text', a.confirm[1]);
          await textIs(page, '#confirm-ok', 'Remove');
          await page.click('#confirm-cancel');
          await visible(page, '#confirm-modal', false);
          assert.equal(stub.count(a.key), 0);
        }
        const reloads = stub.count(a.reload);
        await page.click(a.button);
        if (a.confirm) await page.click('#confirm-ok');
        await hasToast(page, a.ok, 'success');
        assert.equal(stub.count(a.key), 1);
        await eventually(async () => assert.equal(stub.count(a.reload), reloads + 1));
        stub.set(a.key, { status: 500, json: { error: 'failed to configure Cursor' } });
        await page.click(a.button);
        if (a.confirm) await page.click('#confirm-ok');
        await hasToast(page, a.fail, 'error');
        await eventually(async () => assert.equal(await page.locator(a.button).first().isDisabled(), false));
        assert.equal(page.dialogs.length, 0);
      });
    });
  }
});

describe('first run', () => {
  const READINESS = (running, autostart) => ({ json: { autostart: { enabled: autostart, type: 'schtasks' }, clients: { connected: 0, detected: 0, names: [] }, repos: { known: running, registered: 0 }, route: 'first-run', service: { running } } });

  function firstRunStub(ides, { running = true, autostart = true } = {}) {
    const stub = new ApiStub();
    stub.set('GET /api/setup', { json: setupAnswer({ ides }) });
    stub.set('GET /api/readiness', READINESS(running, autostart));
    stub.set('GET /api/setup/skills', SKILLS);
    return stub;
  }

  it('ticks the detected clients, offers the undetected ones and connects them one by one', async () => {
    const ides = [ideRow({ id: 'a', label: 'A' }), ideRow({ id: 'b', label: 'B' })];
    for (let i = 0; i < 18; i += 1) ides.push(ideRow({ id: `u${i}`, label: `U${i}`, installed: false }));
    ides.push(ideRow({ id: 'man', label: 'Manual', manual: true }));
    const stub = firstRunStub(ides);
    stub.set('POST /api/setup/ides/b', { status: 500, json: { error: 'failed to configure B' } });
    stub.set('POST /api/setup/skills/claude', { status: 500, json: { error: 'denied' } });
    await withPage(stub, async (page) => {
      await visible(page, '#first-run');
      await textIs(page, '.fr-subtitle', 'The server is up. Two quick things left.');
      await textIs(page, '#fr-stage-server .fr-card-title', 'Server started — 127.0.0.1:8585');
      await textIs(page, '#fr-stage-server .fr-badge', 'AUTOSTART ON');
      await textIs(page, '#fr-stage-clients .fr-badge', '2 SELECTED');
      assert.deepEqual(await page.locator('.fr-client-label').allTextContents(), ['A', 'B']);
      await textIs(page, '.fr-more', '+ 18 MORE NOT FOUND ON THIS MACHINE');
      await page.click('.fr-more');
      assert.equal(await page.locator('.fr-client').count(), 20);
      assert.equal(await page.locator('.fr-more').count(), 0);
      await page.click('.fr-client[data-id="u3"]');
      await textIs(page, '#fr-stage-clients .fr-badge', '3 SELECTED');
      await page.click('[data-fr="confirm-clients"]');
      await hasToast(page, '1 tool could not be configured — see Settings', 'error');
      assert.deepEqual(stub.requests.filter((r) => r.method === 'POST').map((r) => r.path), [
        '/api/setup/ides/a', '/api/setup/ides/b', '/api/setup/ides/u3', '/api/setup/skills/claude',
      ]);
      await textIs(page, '#fr-stage-clients .fr-card-title', 'Tools connected');
      // Two of the three selected were configured; B failed.
      await textIs(page, '#fr-stage-clients .fr-badge', '2 CONNECTED');
      await textIs(page, '.fr-subtitle', 'Last one — which code should Lumetra index?');
      await visible(page, '#fr-path');
      await page.click('#fr-stage-clients .fr-card-head');
      await visible(page, '[data-fr="confirm-clients"]');
      await page.click('[data-fr="toggle-skill"]');
      await page.click('[data-fr="confirm-clients"]');
      await eventually(async () => assert.equal(stub.count('GET /api/setup/skills'), 1));
    });
  });

  it('starts the server, and puts the autostart switch back when the change fails', async () => {
    const stub = firstRunStub([ideRow()], { running: false, autostart: false });
    stub.set('POST /api/service/start', { status: 500, json: { error: 'failed to spawn detached service' } });
    stub.set('POST /api/service/enable', { status: 500, json: { error: 'no autostart command to run' } });
    await withPage(stub, async (page) => {
      await page.click('#fr-stage-server .fr-card-head');
      await textIs(page, '.fr-subtitle', 'Start the server, then two quick things.');
      await textIs(page, '#fr-stage-server .fr-card-title', 'Server not running — start it to index anything');
      await textIs(page, '#fr-stage-server .fr-hint', 'You’ll need to open this app before your IDE can query anything.');
      await page.click('[data-fr="toggle-autostart"]');
      await hasToast(page, 'Could not change autostart: no autostart command to run', 'error');
      await textIs(page, '#fr-stage-server .fr-badge', 'AUTOSTART OFF');
      assert.equal(await page.locator('#fr-autostart-switch.on').count(), 0);
      stub.set('POST /api/service/enable', { json: { autostartEnabled: true, ok: true } });
      await page.click('[data-fr="toggle-autostart"]');
      await textIs(page, '#fr-stage-server .fr-badge', 'AUTOSTART ON');
      const held = deferred();
      stub.set('POST /api/service/start', async () => { await held.promise; return { status: 500, json: { error: 'failed to spawn detached service' } }; });
      await page.click('[data-fr="start-server"]');
      await textIs(page, '[data-fr="start-server"]', 'STARTING…');
      assert.equal(await page.locator('[data-fr="start-server"]').isDisabled(), true);
      held.resolve();
      await hasToast(page, 'Could not start Lumetra: failed to spawn detached service', 'error');
      await textIs(page, '[data-fr="start-server"]', 'START THE SERVER');
      stub.set('POST /api/service/start', { json: { ok: true } });
      await page.click('[data-fr="start-server"]');
      await textIs(page, '#fr-stage-server .fr-card-title', 'Server started — 127.0.0.1:8585');
      assert.equal(await page.locator('[data-fr="start-server"]').count(), 0);
    });
  });

  it('collects folders without duplicates and indexes them one after another', async () => {
    const stub = firstRunStub([ideRow()]);
    await withPage(stub, async (page) => {
      await page.click('#fr-stage-repos .fr-card-head');
      await textIs(page, '.fr-hint-line', 'PASTE A PATH, BROWSE, OR DROP A FOLDER — ADD AS MANY AS YOU LIKE.');
      assert.equal(await page.locator('[data-fr="index"]').isDisabled(), true);
      await page.fill('#fr-path', '/Users/you/code/my-repo/');
      await page.press('#fr-path', 'Enter');
      await page.type('#fr-path', '/Users/you/code/my-repo');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'fr-path');
      await page.click('[data-fr="add-draft"]');
      assert.deepEqual(await page.locator('.fr-repo-path').allTextContents(), ['/Users/you/code/my-repo']);
      await textIs(page, '[data-fr="index"]', 'INDEX 1 REPO');
      stub.set('POST /api/browse-folder', { json: { path: '/picked' } });
      await page.click('[data-fr="browse"]');
      await textIs(page, '[data-fr="index"]', 'INDEX 2 REPOS');
      stub.set('POST /api/browse-folder', { json: { path: null } });
      await page.click('[data-fr="browse"]');
      stub.set('POST /api/browse-folder', { status: 500, json: { error: 'folder picker failed' } });
      await page.click('[data-fr="browse"]');
      await hasToast(page, 'Folder picker unavailable: folder picker failed', 'error');
      await page.fill('#fr-path', '/third');
      await page.press('#fr-path', 'Enter');
      await page.click('.fr-repo-remove[data-index="2"]');
      stub.set('POST /api/repos', { status: 400, json: { error: 'path_not_found', message: 'No such folder: /picked' } });
      await page.click('[data-fr="index"]');
      await hasToast(page, 'Could not add any repository: No such folder: /picked', 'error');
      await visible(page, '#first-run');
      assert.deepEqual(stub.of('POST /api/repos').map((r) => JSON.parse(r.body).path), ['/Users/you/code/my-repo', '/picked']);
      stub.set('POST /api/repos', (r) => (JSON.parse(r.body).path === '/picked' ? { status: 400, json: { error: 'not_a_directory', message: 'Lumetra indexes folders — that is a file.' } } : { status: 201, json: {} }));
      await page.click('[data-fr="index"]');
      await hasToast(page, '1 path could not be added: Lumetra indexes folders — that is a file.', 'error');
      await visible(page, '#first-run', false);
      assert.equal(await activeTab(page), 'overview');
      await page.evaluate(() => LumetraFirstRun.show({}));
      await page.click('.fr-repo-remove[data-index="1"]');
      stub.set('POST /api/repos', { status: 503, json: { error: 'lumetra_unreachable', message: 'down' } });
      await page.click('[data-fr="index"]');
      await hasToast(page, 'Could not add the repository: down', 'error');
    });
  });

  it('takes dropped folders from the desktop window, in the form the path check returns', async () => {
    const stub = firstRunStub([ideRow()]);
    stub.set('GET /api/path-info', (r) => {
      const p = new URLSearchParams(r.search).get('path');
      if (p === 'C:\\code\\app') return { json: { directory: true, exists: true, path: '\\\\?\\C:\\code\\app' } };
      if (p === 'C:\\flaky') return { status: 500, json: { error: 'x' } };
      return { json: { directory: false, exists: true, path: p } };
    });
    await withPage(stub, { pageApi: true }, async (page) => {
      await visible(page, '#first-run');
      const emit = (name, payload) => page.evaluate(([n, p]) => window.__emitPageEvent(n, p), [name, payload]);
      await page.click('#fr-stage-repos .fr-card-head');
      await emit('lumetra://drag-enter', { position: { x: 1, y: 2 } });
      await textIs(page, '.fr-hint-line', 'PASTE A PATH, BROWSE, OR DROP A FOLDER — ADD AS MANY AS YOU LIKE.');
      await emit('lumetra://drag-enter', { paths: ['C:\\a.txt', 'C:\\b.config'] });
      await textIs(page, '.fr-drop.reject', 'THAT IS A FILE — DROP A FOLDER INSTEAD');
      await emit('lumetra://drag-leave', {});
      await emit('lumetra://drag-enter', { paths: ['C:\\code\\app', 'C:\\a.txt'] });
      await textIs(page, '.fr-drop.accept', 'DROP TO ADD');
      await emit('lumetra://drag-drop', { paths: ['C:\\only.txt'] });
      await hasToast(page, 'Lumetra indexes folders — drop a repository folder instead', 'error');
      await page.click('#fr-stage-clients .fr-card-head');
      await emit('lumetra://drag-drop', { paths: ['C:\\code\\app', 'C:\\a.txt', 'C:\\b.md', 'C:\\flaky'] });
      await hasToast(page, 'Ignored 2 files dropped alongside', 'info');
      assert.deepEqual(await page.locator('.fr-repo-path').allTextContents(), ['\\\\?\\C:\\code\\app', 'C:\\flaky']);
      assert.deepEqual(stub.of('GET /api/path-info').map((r) => new URLSearchParams(r.search).get('path')), ['C:\\only.txt', 'C:\\code\\app', 'C:\\a.txt', 'C:\\b.md', 'C:\\flaky']);
      await page.click('[data-fr="index"]');
      await eventually(async () => assert.deepEqual(stub.of('POST /api/repos').map((r) => JSON.parse(r.body).path), ['\\\\?\\C:\\code\\app', 'C:\\flaky']));
      // Indexing finished the first run; a drop on the hidden layer asks nothing.
      await visible(page, '#first-run', false);
      await emit('lumetra://drag-drop', { paths: ['C:\\code\\app'] });
      assert.equal(stub.count('GET /api/path-info'), 5);
    });
  });

  it('in a plain browser nothing is hooked and the page has no error', async () => {
    const stub = firstRunStub([]);
    await withPage(stub, async (page) => {
      await visible(page, '#first-run');
      await textIs(page, '.fr-empty', 'NO SUPPORTED TOOLS FOUND ON THIS MACHINE.');
      await textIs(page, '#fr-stage-clients .fr-badge', '0 SELECTED');
      assert.deepEqual(page.errors, []);
      assert.equal(await text(page, '#fr-stage-repos .fr-card-title'), 'Add your first repository');
    });
  });
});
