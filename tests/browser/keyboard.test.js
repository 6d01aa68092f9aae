// The page by keyboard alone: switches and check boxes, the row menu, the dialogs, focus kept
// across re-renders and shown on every control.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, textIs, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const STOPPED_NO_AUTOSTART = { json: { autostart: { enabled: false, label: 'lumetra-mcp', type: 'schtasks' }, pid: null, status: 'stopped', update: null, version: '4.7.0' } };

function focusedMatches(page, selector) {
  return page.evaluate((s) => !!document.activeElement && document.activeElement.matches(s), selector);
}

// Presses Tab until the focus is on `selector`; fails when it never gets there.
async function tabTo(page, selector, max = 80) {
  for (let i = 0; i < max; i += 1) {
    if (await focusedMatches(page, selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`Tab never reached ${selector}; it stopped on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120))}`);
}

async function assertFocus(page, selector, why) {
  await eventually(async () => assert.ok(await focusedMatches(page, selector),
    `${why}: focus is on ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 120))}, not ${selector}`));
}

function attr(page, selector, name) {
  return page.locator(selector).getAttribute(name);
}

describe('switches and check boxes', () => {
  const cases = [
    {
      name: 'the Settings autostart switch', hash: '#setup', selector: '#autostart-switch', role: 'switch',
      ready: (page) => textIs(page, '#autostart-hint', 'Lumetra will start automatically when you log in to your computer.'),
      checked: 'true', request: 'POST /api/service/disable',
    },
    {
      name: 'the first-run autostart switch', hash: '#first-run', selector: '#fr-autostart-switch', role: 'switch',
      ready: async (page) => {
        await tabTo(page, '[data-fr="open"][data-stage="server"]');
        await page.keyboard.press('Enter');
        await assertFocus(page, '[data-fr="open"][data-stage="server"]', 'opening a stage');
      },
      checked: 'true', flips: true, after: { 'POST /api/service/disable': 1, 'POST /api/service/enable': 1 },
    },
    {
      name: 'the first-run skill check box', hash: '#first-run', selector: '#fr-skill-check', role: 'checkbox',
      ready: (page) => visible(page, '#fr-skill-check'), checked: 'true', flips: true,
    },
    {
      name: 'a first-run client check box', hash: '#first-run', selector: '[data-fr="toggle-client"][data-id="cursor"]', role: 'checkbox',
      ready: (page) => visible(page, '[data-fr="toggle-client"]'), checked: 'true', flips: true,
    },
  ];
  for (const c of cases) {
    it(`${c.name} is reached by Tab, tells its state and toggles with Space and Enter`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: c.hash }, async (page) => {
        await c.ready(page);
        await tabTo(page, c.selector);
        assert.equal(await attr(page, c.selector, 'role'), c.role);
        assert.equal(await attr(page, c.selector, 'aria-checked'), c.checked);
        const other = c.checked === 'true' ? 'false' : 'true';
        for (const [i, key] of ['Space', 'Enter'].entries()) {
          await page.keyboard.press(key);
          if (c.flips) await eventually(async () => assert.equal(await attr(page, c.selector, 'aria-checked'), i === 0 ? other : c.checked));
          else await eventually(async () => assert.equal(stub.count(c.request), i + 1));
          // A press counts once its action has been answered: until then the control is busy.
          await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
          // The first-run screen is built anew on every change; the focus stays on the control.
          await assertFocus(page, c.selector, `after ${key}`);
        }
        for (const [key, n] of Object.entries(c.after || {})) assert.equal(stub.count(key), n, key);
      });
    });
  }

  it('the first-run screen keeps the keyboard off the frame behind it', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#first-run' }, async (page) => {
      await visible(page, '#fr-skill-check');
      for (let i = 0; i < 25; i += 1) {
        await page.keyboard.press('Tab');
        assert.equal(await page.evaluate(() => document.getElementById('app').contains(document.activeElement)), false, `Tab ${i + 1}`);
      }
    });
  });
});

describe('row menu', () => {
  const rows = Array.from({ length: 30 }, (_, i) => ({ repo_id: `r${String(i).padStart(2, '0')}`, root: `/src/r${i}`, total_chunks: 10 }));

  it('is reached and worked by keyboard on a row far down the list', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/repos', { json: rows });
    await withPage(stub, { hash: '#repos', viewport: { width: 1180, height: 640 } }, async (page) => {
      await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 30));
      const button = '[data-action="repo-menu"][data-id="r25"]';
      const menuFocus = async (label, why) => eventually(async () => assert.equal(await page.evaluate(() => {
        const el = document.activeElement;
        return el.matches('#repo-menu [role="menuitem"]') ? el.querySelector('.repo-menu-label').textContent : el.outerHTML.slice(0, 80);
      }), label, why));
      await tabTo(page, button);
      await page.keyboard.press('Enter');
      await visible(page, '#repo-menu');
      await menuFocus('Re-index', 'the menu takes the focus');
      assert.equal(await attr(page, button, 'aria-expanded'), 'true');
      const moves = [['ArrowDown', 'Archive'], ['ArrowDown', 'Remove repository…'], ['ArrowDown', 'Re-index'], ['ArrowUp', 'Remove repository…'], ['Home', 'Re-index'], ['End', 'Remove repository…']];
      for (const [key, label] of moves) {
        await page.keyboard.press(key);
        await menuFocus(label, key);
        await visible(page, '#repo-menu');
      }
      await page.keyboard.press('Escape');
      await visible(page, '#repo-menu', false);
      await assertFocus(page, button, 'Escape gives the focus back to the menu button');
      await page.keyboard.press('Enter');
      await page.keyboard.press('Tab');
      await visible(page, '#repo-menu', false);
      await assertFocus(page, button, 'Tab closes the menu');
      await page.keyboard.press('Enter');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      await eventually(async () => assert.equal(stub.count('PUT /api/repos/r25/archive'), 1));
      await visible(page, '#repo-menu', false);
      // The list is loaded and built anew after the archive; the focus stays on the row.
      await eventually(async () => assert.equal(stub.count('GET /api/repos'), 2));
      // The action ends with the row built anew: its menu button is no longer busy.
      await eventually(async () => assert.equal(await attr(page, button, 'aria-busy'), null));
      await assertFocus(page, button, 'after the action');
      await page.keyboard.press('Enter');
      await page.keyboard.press('End');
      await page.keyboard.press('Enter');
      await visible(page, '#repo-remove-modal');
      await assertFocus(page, '#repo-remove-cancel', 'the remove dialog');
      await page.keyboard.press('Escape');
      await visible(page, '#repo-remove-modal', false);
      await assertFocus(page, button, 'closing the remove dialog');
    });
  });
});

describe('dialogs', () => {
  const cases = [
    { name: 'the add-repository dialog', hash: '#repos', opener: '[data-action="show-add-modal"]', dialog: '#add-modal', first: '#new-repo-path' },
    { name: 'the start dialog', hash: '#overview', answers: { 'GET /api/service': STOPPED_NO_AUTOSTART }, opener: '[data-action="ov-start"]', dialog: '#start-modal' },
    { name: 'the stop dialog', hash: '#overview', opener: '[data-action="ov-stop"]', dialog: '#stop-modal' },
    { name: 'the confirmation dialog', hash: '#setup', opener: '[data-action="ide-remove"][data-id="cursor"]', dialog: '#confirm-modal' },
    { name: 'the remove-repository dialog', hash: '#repos', opener: '[data-action="repo-menu"][data-id="alpha"]', open: ['Enter', 'End', 'Enter'], dialog: '#repo-remove-modal', first: '#repo-remove-cancel' },
  ];
  for (const c of cases) {
    it(`${c.name} takes the focus, keeps Tab inside, closes on Escape and gives the focus back`, async () => {
      const stub = new ApiStub();
      for (const [key, answer] of Object.entries(c.answers || {})) stub.set(key, answer);
      await withPage(stub, { hash: c.hash }, async (page) => {
        await visible(page, c.opener);
        await page.focus(c.opener);
        for (const key of c.open || ['Enter']) await page.keyboard.press(key);
        await visible(page, c.dialog);
        await assertFocus(page, c.first || `${c.dialog} button`, 'on opening');
        for (const key of [...Array(5).fill('Tab'), ...Array(5).fill('Shift+Tab')]) {
          await page.keyboard.press(key);
          assert.ok(await page.evaluate((d) => document.querySelector(d).contains(document.activeElement), c.dialog), `${key} left the dialog`);
        }
        await page.keyboard.press('Escape');
        await visible(page, c.dialog, false);
        await assertFocus(page, c.opener, 'on closing');
        assert.deepEqual(stub.requests.filter((r) => r.method !== 'GET').map((r) => r.key), [], 'Escape sent nothing');
      });
    });
  }
});

describe('focus', () => {
  const rerenders = [
    { name: 'an Overview refresh', hash: '#overview', selector: '[data-action="ov-restart"]', run: () => loadOverview(), count: 'GET /api/status' },
    { name: 'a Settings load', hash: '#setup', selector: '[data-action="ide-remove"][data-id="cursor"]', run: () => loadSetup(), count: 'GET /api/setup' },
    { name: 'a Repos load', hash: '#repos', selector: '[data-action="repo-menu"][data-id="beta"]', run: () => loadRepos(), count: 'GET /api/repos' },
  ];
  for (const c of rerenders) {
    it(`${c.name} keeps the focused control focused`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: c.hash }, async (page) => {
        await visible(page, c.selector);
        await tabTo(page, c.selector);
        const before = stub.count(c.count);
        await page.evaluate(c.run);
        await eventually(async () => assert.ok(stub.count(c.count) > before));
        await assertFocus(page, c.selector, 'after the re-render');
      });
    });
  }

  const tabs = [{ hash: '#overview', ready: '#ov-codebase' }, { hash: '#repos', ready: '.repo-row' }, { hash: '#setup', ready: '#autostart-switch' }];
  for (const t of tabs) {
    it(`shows clearly on every control that Tab reaches on ${t.hash}`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: t.hash }, async (page) => {
        await visible(page, t.ready);
        const seen = new Set();
        for (let i = 0; i < 20; i += 1) {
          await page.keyboard.press('Tab');
          const f = await page.evaluate(() => {
            const el = document.activeElement;
            const cs = getComputedStyle(el);
            return { what: el.outerHTML.slice(0, 80), outline: cs.outlineStyle !== 'none' ? parseFloat(cs.outlineWidth) : 0 };
          });
          if (f.what.startsWith('<body')) continue;
          seen.add(f.what);
          assert.ok(f.outline >= 2, `no clear focus on ${f.what}`);
        }
        assert.ok(seen.size >= 5, `Tab reached only ${[...seen].join(', ')}`);
      });
    });
  }
});
