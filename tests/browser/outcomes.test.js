// Every action of the page says what happened, read from its answer, and stays busy until
// then: against the real service and dashboard of a private install (stack.js), with the
// command line beside the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, hasToast, skipStack, textIs, useStackBrowser, visible, withStack } from './stack.js';

useStackBrowser();

// The service's answer as the page's dashboard gives it.
async function serviceAnswer(stack) {
  return (await fetch(`${stack.url}/api/service`)).json();
}

// Counts the page's requests of `method` to `path`.
function countRequests(page, method, path) {
  const seen = { count: 0 };
  page.on('request', (r) => {
    if (r.method() === method && new URL(r.url()).pathname === path) seen.count += 1;
  });
  return seen;
}

// Holds the page's requests to `path` on their way to the dashboard until `release` is called.
async function holdRequests(page, path) {
  let release;
  const gate = new Promise((resolve) => { release = resolve; });
  await page.route((url) => url.pathname === path, async (route) => {
    await gate;
    await route.continue();
  });
  return release;
}

describe('a release that fails its validation on RESTART', { skip: skipStack }, () => {
  it('is shown staged, then the restart says it was rolled back and why, as the command line does', async () => {
    await withStack({ faults: { versions: { '2.0.0': { exit_code: 4 } } } }, async (stack) => {
      await stack.publish('2.0.0', 2);
      await stack.cli(['update']);
      const context = await stack.context();
      const page = await stack.open(context, '#overview');
      await textIs(page, '#ov-status-name', 'Running');
      await textIs(page, '#ov-status-update', 'Runtime 2.0.0 is staged — RESTART activates it');
      await page.click('[data-action="ov-restart"]');
      const said = '⚠ Lumetra MCP runtime 2.0.0 failed validation and was rolled back to 1.0.0: ';
      await eventually(async () => {
        const toasts = await page.evaluate(() => window.__toastLog);
        const found = toasts.find((t) => t.text.startsWith(said));
        assert.ok(found, JSON.stringify(toasts));
        assert.match(found.text, /exit code: 4/);
        assert.ok(found.cls.includes('toast-error'));
      });
      await eventually(async () => {
        assert.match(await page.textContent('#ov-status-meta'), /1\.0\.0/);
        const update = await page.textContent('#ov-status-update');
        assert.ok(update.startsWith('⚠ Runtime 2.0.0 failed validation and was rolled back to 1.0.0: '), update);
        assert.match(update, /exit code: 4/);
      });
      const service = await serviceAnswer(stack);
      assert.equal(service.update.active.version, '1.0.0');
      assert.deepEqual(page.errors, [], stack.log);
    });
  });
});

describe('the stop dialog with autostart on', { skip: skipStack }, () => {
  it('says that autostart starts Lumetra at the next logon, and the stop leaves it stopped', async () => {
    await withStack({}, async (stack) => {
      await stack.cli(['autostart', 'enable']);
      assert.equal((await serviceAnswer(stack)).autostart.enabled, true);
      const context = await stack.context();
      const page = await stack.open(context, '#overview');
      await textIs(page, '#ov-status-name', 'Running');
      await page.click('[data-action="ov-stop"]');
      await visible(page, '#stop-modal');
      await textIs(page, '#stop-modal .modal-text', 'Autostart starts Lumetra when you log in, not after a stop: once stopped, it stays stopped until your next logon or until you start it here. Choose how you\'d like to proceed:');
      await page.click('[data-choice="stop-only"]');
      await hasToast(page, 'Lumetra stopped — autostart starts it again at your next logon', 'info');
      await textIs(page, '#ov-status-name', 'Stopped');
      assert.equal((await serviceAnswer(stack)).status, 'stopped');
      assert.equal((await serviceAnswer(stack)).autostart.enabled, true);
    });
  });
});

describe('an action from a dialog is busy until it is answered', { skip: skipStack }, () => {
  const cases = [
    {
      name: 'START → Start without autostart',
      prepare: (stack) => stack.cli(['stop']),
      card: 'Stopped',
      open: '[data-action="ov-start"]',
      dialog: '#start-modal',
      choice: '[data-choice="start-only"]',
      path: '/api/service/start',
      pending: 'STARTING…',
      ends: 'Running',
    },
    {
      name: 'STOP → Stop (temporary)',
      prepare: (stack) => stack.cli(['autostart', 'enable']),
      card: 'Running',
      open: '[data-action="ov-stop"]',
      dialog: '#stop-modal',
      choice: '[data-choice="stop-only"]',
      path: '/api/service/stop',
      pending: 'STOPPING…',
      ends: 'Stopped',
    },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      await withStack({}, async (stack) => {
        await c.prepare(stack);
        const context = await stack.context();
        const page = await stack.open(context, '#overview');
        await textIs(page, '#ov-status-name', c.card);
        const sent = countRequests(page, 'POST', c.path);
        const release = await holdRequests(page, c.path);
        await page.click(c.open);
        await visible(page, c.dialog);
        await page.click(c.choice);
        await eventually(async () => assert.equal(sent.count, 1));
        // While the answer is out the card offers nothing to press again.
        const button = page.locator('.ov-status-actions .btn');
        assert.equal(await button.count(), 1);
        assert.equal((await button.textContent()).trim(), c.pending);
        assert.equal(await button.getAttribute('aria-busy'), 'true');
        await button.click({ force: true });
        release();
        await textIs(page, '#ov-status-name', c.ends);
        assert.equal(sent.count, 1);
        assert.deepEqual(page.errors, [], stack.log);
      });
    });
  }
});

describe('a row action is busy until the row shows what it did', { skip: skipStack }, () => {
  // Every runtime call takes a while, as with a runtime at work.
  const cases = [
    { name: 'Archive', id: 'alpha', item: 'Archive', action: 'archive', shows: async (page) => textIs(page, '[data-repo-row="alpha"] .phase-badge', 'ARCHIVED') },
    {
      name: 'Remove through its dialog',
      id: 'beta',
      item: 'Remove repository…',
      confirm: '[data-action="confirm-remove-repo"]',
      action: 'unregister',
      shows: async (page) => eventually(async () => assert.equal(await page.locator('[data-repo-row="beta"]').count(), 0)),
    },
  ];
  it('Archive and Remove are sent once, and the menu never offers them again meanwhile', async () => {
    await withStack({ faults: { tool_call_delay_ms: 1500 } }, async (stack) => {
      for (const id of ['alpha', 'beta']) await stack.cli(['repos', 'add', stack.project(id)]);
      const context = await stack.context();
      const page = await stack.open(context, '#repos');
      for (const c of cases) {
        const menu = `[data-action="repo-menu"][data-id="${c.id}"]`;
        await visible(page, menu);
        await eventually(async () => assert.equal(await page.locator(menu).getAttribute('aria-busy'), null));
        await page.click(menu);
        await page.click(`#repo-menu .repo-menu-item:has-text("${c.item}")`);
        if (c.confirm) await page.click(c.confirm);
        await eventually(async () => assert.equal(stack.toolCalls(c.action), 1));
        // Once its menu can be opened again, it must not offer the action a second time.
        // (Read at one moment: the row may go in between.)
        await eventually(async () => assert.ok(await page.evaluate((sel) => {
          const button = document.querySelector(sel);
          return !button || !button.hasAttribute('aria-busy');
        }, menu)));
        const opened = await page.evaluate((sel) => {
          const button = document.querySelector(sel);
          if (button) button.click();
          return !!button;
        }, menu);
        if (opened) {
          const again = page.locator(`#repo-menu .repo-menu-item:has-text("${c.item}")`);
          assert.equal(await again.isVisible(), false, `${c.name}: the menu offers it again`);
          await page.keyboard.press('Escape');
        }
        await c.shows(page);
        assert.equal(stack.toolCalls(c.action), 1, c.name);
      }
      assert.deepEqual(page.errors, [], stack.log);
    });
  });
});
