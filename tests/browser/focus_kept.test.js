// The keyboard user's place after an action: whatever the action re-renders, hides or keeps
// busy, the focus stays on a control (the same one, else a neighbour), never on the body.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, hasToast, ideRow, setupAnswer, textHas, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const service = (status, autostart) => ({ json: { autostart: { enabled: autostart, label: 'lumetra-mcp', type: 'schtasks' }, pid: status === 'running' ? 4242 : null, status, update: null, version: '4.7.0' } });

// Answers that change once the request named `after` has been made: `before` until then.
function changesAfter(stub, after, before, then) {
  return () => (stub.count(after) > 0 ? then : before);
}

const row = (id, over = {}) => ({ repo_id: id, root: `/src/${id}`, updated_at: '2026-12-14T10:00:00Z', total_chunks: 10, ...over });
const ROWS = [row('alpha'), row('beta'), row('gamma')];
const menu = (id) => `[data-action="repo-menu"][data-id="${id}"]`;

// Presses Enter on `selector` once it is shown.
async function press(page, selector) {
  await visible(page, selector);
  await page.focus(selector);
  await page.keyboard.press('Enter');
}

// The list starts sorted by name, ascending; one press turns it round.
async function sortDescending(page) {
  await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 3));
  await page.click('[data-action="sort-repos"][data-field="id"]');
  await eventually(async () => assert.deepEqual(await page.locator('.repo-row .repo-name').allTextContents(), ['gamma', 'beta', 'alpha']));
}

// Archive or Restore, the second item of beta's row menu, with the list sorted descending:
// beta is archived before the action when `archived`, and the other way round after it.
function sortedMenuAction(label, action, archived) {
  const beta = (isArchived) => [ROWS[0], isArchived ? row('beta', { lifecycle: 'archived' }) : ROWS[1], ROWS[2]];
  return {
    name: `Repos ${label}, sorted descending`, hash: '#repos', want: menu('beta'),
    answers: (s) => ({ 'GET /api/repos': changesAfter(s, `PUT /api/repos/beta/${action}`, { json: beta(archived) }, { json: beta(!archived) }) }),
    act: async (page) => {
      await sortDescending(page);
      await press(page, menu('beta'));
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
    },
    done: (page) => visible(page, `[data-repo-row="beta"] .phase-badge.${archived ? 'complete' : 'archived'}`),
  };
}

// Each case: the page and its answers, the action, and the state that shows it has ended.
const CASES = [
  {
    name: 'Settings Install of an editor', hash: '#setup',
    answers: (s) => ({ 'GET /api/setup': changesAfter(s, 'POST /api/setup/ides/cursor', { json: setupAnswer({ ides: [ideRow({ hasLumetra: false, urlOk: false })] }) }, { json: setupAnswer() }) }),
    act: (page) => press(page, '[data-action="ide-install"][data-id="cursor"]'),
    done: (page) => visible(page, '[data-action="ide-remove"][data-id="cursor"]'),
  },
  {
    name: 'Settings Remove of an editor, confirmed', hash: '#setup',
    answers: (s) => ({ 'GET /api/setup': changesAfter(s, 'DELETE /api/setup/ides/cursor', { json: setupAnswer() }, { json: setupAnswer({ ides: [ideRow({ hasLumetra: false, urlOk: false })] }) }) }),
    act: async (page) => {
      await press(page, '[data-action="ide-remove"][data-id="cursor"]');
      await press(page, '#confirm-ok');
    },
    done: (page) => visible(page, '[data-action="ide-install"][data-id="cursor"]'),
  },
  {
    name: 'Settings Install of a skill', hash: '#setup',
    answers: (s) => ({ 'GET /api/setup/skills': changesAfter(s, 'POST /api/setup/skills/claude', { json: { skills: [{ id: 'claude', label: 'Claude Code', path: '/p', toolDetected: true, installed: false }] } }, { json: { skills: [{ id: 'claude', label: 'Claude Code', path: '/p', toolDetected: true, installed: true }] } }) }),
    act: async (page) => {
      await page.click('[data-action="ides-tab"][data-tab="skills"]');
      await press(page, '[data-action="skill-install"][data-id="claude"]');
    },
    done: (page) => visible(page, '[data-action="skill-remove"][data-id="claude"]'),
  },
  {
    name: 'Settings Install of an agent rule', hash: '#setup',
    answers: (s) => ({ 'GET /api/setup': changesAfter(s, 'POST /api/setup/agent-rules/agents-md', { json: setupAnswer() }, { json: setupAnswer({ agentRules: [{ configured: true, id: 'agents-md', label: 'AGENTS.md', path: '/home/u/AGENTS.md', toolDetected: true }] }) }) }),
    act: async (page) => {
      await page.click('[data-action="ides-tab"][data-tab="rules"]');
      await press(page, '[data-action="rule-install"][data-id="agents-md"]');
    },
    done: (page) => visible(page, '[data-action="rule-remove"][data-id="agents-md"]'),
  },
  {
    name: 'Repos Cleanup Worktrees, confirmed', hash: '#repos',
    answers: (s) => ({ 'GET /api/repos': changesAfter(s, 'PUT /api/repos/tree/archive', { json: [row('alpha'), row('tree', { is_worktree: true })] }, { json: [row('alpha'), row('tree', { is_worktree: true, lifecycle: 'archived' })] }) }),
    act: async (page) => {
      await press(page, '#cleanup-btn');
      await press(page, '#confirm-ok');
    },
    done: (page) => visible(page, '#cleanup-btn', false),
  },
  {
    name: 'the add dialog\'s failing Browse', hash: '#repos',
    answers: () => ({ 'POST /api/browse-folder': { status: 500, json: { error: 'no picker here' } } }),
    act: async (page) => {
      await press(page, '[data-action="show-add-modal"]');
      await press(page, '#browse-btn');
    },
    done: async (page) => {
      await hasToast(page, 'Browse failed: no picker here', 'error');
      await textHas(page, '#browse-btn', 'Browse');
    },
  },
  {
    name: 'the add dialog\'s Register with a bad path', hash: '#repos',
    answers: () => ({ 'POST /api/repos': { status: 400, json: { error: 'not a directory' } } }),
    act: async (page) => {
      await press(page, '[data-action="show-add-modal"]');
      await page.fill('#new-repo-path', '/no/such/place');
      await press(page, '#register-btn');
    },
    done: (page) => hasToast(page, 'not a directory', 'error'),
  },
  {
    name: 'Overview STOP', hash: '#overview', answers: () => ({ 'GET /api/service': service('running', false) }),
    act: (page) => press(page, '[data-action="ov-stop"]'),
    done: (page) => visible(page, '[data-action="ov-start"]'),
  },
  {
    name: 'Overview RESTART', hash: '#overview',
    act: (page) => press(page, '[data-action="ov-restart"]'),
    done: async (page, stub) => {
      await hasToast(page, 'Lumetra restarted', 'success');
      const before = stub.count('GET /api/status');
      await page.clock.runFor(1000);
      await eventually(async () => assert.ok(stub.count('GET /api/status') > before));
      await visible(page, '[data-action="ov-restart"]');
    },
  },
  {
    name: 'Overview START', hash: '#overview', answers: () => ({ 'GET /api/service': service('stopped', true) }),
    act: (page) => press(page, '[data-action="ov-start"]'),
    done: (page) => visible(page, '[data-action="ov-stop"]'),
  },
  {
    name: 'the dashboard lost and regained on the Overview', hash: '#overview',
    act: async (page, stub) => {
      await visible(page, '[data-action="ov-restart"]');
      await page.focus('[data-action="ov-restart"]');
      stub.down = true;
      await page.clock.runFor(3000);
      await visible(page, '#ov-status-name');
      await textHas(page, '#ov-status-name', 'Dashboard unreachable');
      stub.down = false;
      await page.clock.runFor(3000);
    },
    done: (page) => visible(page, '[data-action="ov-restart"]'),
  },
  {
    name: 'Repos ⋮ → Remove', hash: '#repos', want: menu('gamma'),
    answers: (s) => ({ 'GET /api/repos': changesAfter(s, 'DELETE /api/repos/beta', { json: ROWS }, { json: [ROWS[0], ROWS[2]] }) }),
    act: async (page) => {
      await press(page, menu('beta'));
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await press(page, '[data-action="confirm-remove-repo"]');
    },
    done: (page) => eventually(async () => assert.equal(await page.locator('[data-repo-row="beta"]').count(), 0)),
  },
  sortedMenuAction('Archive', 'archive', false),
  sortedMenuAction('Restore', 'restore', true),
  {
    name: 'the 30-second Repos refresh, sorted descending', hash: '#repos', want: menu('beta'),
    answers: (s) => ({ 'GET /api/repos': () => ({ json: s.count('GET /api/repos') > 1 ? [ROWS[0], row('beta', { total_chunks: 9000 }), ROWS[2]] : ROWS }) }),
    act: async (page) => {
      await sortDescending(page);
      await visible(page, menu('beta'));
      await page.focus(menu('beta'));
      await page.clock.runFor(30000);
    },
    done: (page) => textHas(page, '[data-repo-row="beta"] .overall-label', '9,000 chunks'),
  },
  {
    name: 'the Overview banner\'s path field and Enter', hash: '#overview',
    answers: (s) => ({
      'GET /api/health': () => ({ json: { repo_count: s.count('POST /api/repos') ? 1 : 0, chunk_count: 0, uptime_ms: 1000, active_repo_count: 0 } }),
    }),
    act: async (page) => {
      await visible(page, '#ov-repo-draft');
      await page.fill('#ov-repo-draft', '/src/new');
      await page.keyboard.press('Enter');
    },
    done: (page) => eventually(async () => assert.equal(await page.locator('#ov-banner-repos').count(), 0)),
  },
  {
    name: 'first run INDEX', hash: '#first-run',
    act: async (page) => {
      await press(page, '[data-fr="skip-clients"]');
      await visible(page, '#fr-path');
      await page.fill('#fr-path', '/src/new');
      await page.keyboard.press('Enter');
      await press(page, '[data-fr="index"]');
    },
    done: (page) => visible(page, '#first-run', false),
  },
  {
    name: 'first run SKIP', hash: '#first-run',
    act: async (page) => {
      await press(page, '[data-fr="skip-clients"]');
      await press(page, '[data-fr="finish"]');
    },
    done: (page) => visible(page, '#first-run', false),
  },
];

// What has the focus: a shown control that Tab would reach from, or what it is instead.
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    const control = !!el && el !== document.body && el.matches('button, input, a[href], select, textarea')
      && el.getClientRects().length > 0 && !el.closest('[hidden], [inert]');
    return { control, what: el ? el.outerHTML.slice(0, 120) : 'nothing' };
  });
}

describe('the focus after an action', () => {
  for (const c of CASES) {
    it(`${c.name} leaves the focus on a control, not on the body`, async () => {
      const stub = new ApiStub();
      for (const [key, answer] of Object.entries(c.answers ? c.answers(stub) : {})) stub.set(key, answer);
      await withPage(stub, { hash: c.hash }, async (page) => {
        await c.act(page, stub);
        await c.done(page, stub);
        const f = await focused(page);
        assert.ok(f.control, `the focus is on ${f.what}`);
        if (c.want) assert.ok(await page.evaluate((s) => document.activeElement.matches(s), c.want), `the focus is on ${f.what}, not ${c.want}`);
      });
    });
  }
});
