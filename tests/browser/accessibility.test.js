// Names and roles for a screen reader: an axe-core scan of every tab, sub-tab, dialog and
// the first-run screen finds nothing critical or serious. Colour contrast is left out: the
// colours are the design's own.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { ApiStub, eventually, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const STOPPED_NO_AUTOSTART = { json: { autostart: { enabled: false, label: 'lumetra-mcp', type: 'schtasks' }, pid: null, status: 'stopped', update: null, version: '4.7.0' } };
const ROWS = [
  { repo_id: 'alpha', root: '/home/u/alpha', percent_complete: 60, updated_at: '2026-12-14T10:00:00Z', total_chunks: 8000 },
  { repo_id: 'tree', root: '/home/u/tree', is_worktree: true, updated_at: '2026-12-01T10:00:00Z', total_chunks: 4000 },
];

async function press(page, selector) {
  await visible(page, selector);
  await page.focus(selector);
  await page.keyboard.press('Enter');
}

// The critical and serious findings of one scan, one line each.
async function findings(page) {
  await page.addScriptTag({ path: axePath });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { rules: { 'color-contrast': { enabled: false } }, resultTypes: ['violations'] });
    return result.violations;
  });
  return violations
    .filter((v) => v.impact === 'critical' || v.impact === 'serious')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Each view: how it is opened, and what shows it is drawn.
const VIEWS = [
  { name: 'the Overview', hash: '#overview', ready: (page) => visible(page, '[data-action="ov-restart"]') },
  { name: 'the Repos tab', hash: '#repos', ready: (page) => visible(page, '[data-repo-row="alpha"]') },
  { name: 'the Repos row menu', hash: '#repos', open: (page) => press(page, '[data-action="repo-menu"][data-id="alpha"]'), ready: (page) => visible(page, '#repo-menu') },
  { name: 'the add-repository dialog', hash: '#repos', open: (page) => press(page, '[data-action="show-add-modal"]'), ready: (page) => visible(page, '#add-modal') },
  {
    name: 'the remove-repository dialog', hash: '#repos',
    open: async (page) => {
      await press(page, '[data-action="repo-menu"][data-id="alpha"]');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
    },
    ready: (page) => visible(page, '#repo-remove-modal'),
  },
  { name: 'the cleanup confirmation', hash: '#repos', open: (page) => press(page, '#cleanup-btn'), ready: (page) => visible(page, '#confirm-modal') },
  { name: 'the stop dialog', hash: '#overview', open: (page) => press(page, '[data-action="ov-stop"]'), ready: (page) => visible(page, '#stop-modal') },
  { name: 'the start dialog', hash: '#overview', answers: { 'GET /api/service': STOPPED_NO_AUTOSTART }, open: (page) => press(page, '[data-action="ov-start"]'), ready: (page) => visible(page, '#start-modal') },
  { name: 'Settings, MCP Setup with a row open', hash: '#setup', open: (page) => press(page, '.setup-config-toggle'), ready: (page) => visible(page, '.setup-preview') },
  { name: 'Settings, Skills', hash: '#setup', open: (page) => press(page, '[data-action="ides-tab"][data-tab="skills"]'), ready: (page) => visible(page, '[data-action="skill-install"]') },
  { name: 'Settings, Agent Rules', hash: '#setup', open: (page) => press(page, '[data-action="ides-tab"][data-tab="rules"]'), ready: (page) => visible(page, '[data-action="rule-install"]') },
  { name: 'the Settings confirmation', hash: '#setup', open: (page) => press(page, '[data-action="ide-remove"]'), ready: (page) => visible(page, '#confirm-modal') },
  { name: 'the first run', hash: '#first-run', ready: (page) => visible(page, '[data-fr="confirm-clients"]') },
  { name: 'the first run\'s repository stage', hash: '#first-run', open: (page) => press(page, '[data-fr="skip-clients"]'), ready: (page) => visible(page, '#fr-path') },
];

describe('accessibility', () => {
  for (const v of VIEWS) {
    it(`${v.name} has no critical or serious axe finding`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', { json: ROWS });
      for (const [key, answer] of Object.entries(v.answers || {})) stub.set(key, answer);
      // axe-core waits on the page's timers, which the paused page clock would hold for ever.
      await withPage(stub, { hash: v.hash, clock: false }, async (page) => {
        if (v.open) await v.open(page);
        await v.ready(page);
        assert.deepEqual(await findings(page), []);
      });
    });
  }
});

// What axe-core does not demand but a screen reader needs: the selected tab, the sort, what
// is open, and toasts that are read out. Each case acts, then names what the reader finds.
const role = (page, name, options) => page.getByRole(name, options);
const STATES = [
  {
    name: 'the main tabs tell which one is selected', hash: '#repos',
    check: async (page) => {
      await expectOne(role(page, 'tab', { name: 'Repos', selected: true }));
      await expectOne(role(page, 'tab', { name: 'Overview', selected: false }));
      await page.click('#tab-btn-setup');
      await expectOne(role(page, 'tab', { name: 'Settings', selected: true }));
    },
  },
  {
    name: 'the Settings sub-tabs are tabs that tell which one is selected', hash: '#setup',
    check: async (page) => {
      await expectOne(role(page, 'tab', { name: 'MCP Setup', selected: true }));
      await page.click('[data-action="ides-tab"][data-tab="skills"]');
      await expectOne(role(page, 'tab', { name: 'Skills', selected: true }));
      await expectOne(role(page, 'tab', { name: 'MCP Setup', selected: false }));
    },
  },
  {
    name: 'toasts are read out: errors as alerts, the rest as status', hash: '#setup',
    check: async (page) => {
      await press(page, '[data-action="ide-remove"][data-id="cursor"]');
      await press(page, '#confirm-ok');
      await expectOne(role(page, 'status').filter({ hasText: 'cursor MCP config removed' }));
      await page.evaluate(() => toast('boom', 'error'));
      await expectOne(role(page, 'alert').filter({ hasText: 'boom' }));
    },
  },
  {
    name: 'each row\'s ⋮ is named with its repository', hash: '#repos',
    check: (page) => expectOne(role(page, 'button', { name: 'Actions for alpha' })),
  },
  {
    name: 'the sort headers tell the sort', hash: '#repos',
    check: async (page) => {
      const sortOf = (name) => role(page, 'columnheader', { name }).getAttribute('aria-sort');
      await visible(page, '[data-repo-row="alpha"]');
      assert.equal(await sortOf('Repository'), 'ascending');
      assert.equal(await sortOf('Last Queried'), 'none');
      await page.click('[data-action="sort-repos"][data-field="id"]');
      await eventually(async () => assert.equal(await sortOf('Repository'), 'descending'));
      await page.click('[data-action="sort-repos"][data-field="updated"]');
      await eventually(async () => assert.equal(await sortOf('Last Queried'), 'ascending'));
      assert.equal(await sortOf('Repository'), 'none');
    },
  },
  {
    name: 'the Settings step and its rows tell whether they are open', hash: '#setup',
    check: async (page) => {
      await expectOne(role(page, 'button', { name: /IDEs, Skills/, expanded: true }));
      await expectOne(role(page, 'button', { name: 'CONFIG', expanded: false }));
      await press(page, '.setup-config-toggle');
      await expectOne(role(page, 'button', { name: 'HIDE', expanded: true }));
    },
  },
  {
    name: 'the first run\'s stages tell whether they are open', hash: '#first-run',
    check: async (page) => {
      await expectOne(role(page, 'button', { name: /Point your tools/, expanded: true }));
      await expectOne(role(page, 'button', { name: /Add your first repository/, expanded: false }));
    },
  },
];

async function expectOne(locator) {
  await eventually(async () => assert.equal(await locator.count(), 1, `${locator}`));
}

describe('states for a screen reader', () => {
  for (const c of STATES) {
    it(c.name, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', { json: ROWS });
      for (const [key, answer] of Object.entries(c.answers || {})) stub.set(key, answer);
      await withPage(stub, { hash: c.hash }, (page) => c.check(page));
    });
  }
});
