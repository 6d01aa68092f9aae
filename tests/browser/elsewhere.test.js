// Every screen follows what changed elsewhere: in another tab of the same browser, or on the
// command line beside the page. Against the real service and dashboard of a private install
// (stack.js); the two tabs are two pages of one browser context.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { setHidden } from './harness.js';
import { eventually, hasToast, skipStack, textIs, useStackBrowser, visible, withStack } from './stack.js';

useStackBrowser();

const rowNames = (page) => page.locator('.repo-row:not([hidden]) .repo-name').allTextContents();

async function pressRowItem(page, id, item, confirm) {
  await page.click(`[data-action="repo-menu"][data-id="${id}"]`);
  await page.click(`#repo-menu .repo-menu-item:has-text("${item}")`);
  if (confirm) await page.click('[data-action="confirm-remove-repo"]');
}

async function errorToasts(page) {
  return page.evaluate(() => window.__toastLog.filter((t) => t.cls.includes('toast-error')).map((t) => t.text));
}

describe('a repository that another tab removed', { skip: skipStack }, () => {
  const cases = [
    { item: 'Archive' },
    { item: 'Re-index' },
    { item: 'Remove repository…', confirm: true },
  ];
  it('leaves the row of this tab once an action finds it gone, saying it was already removed', async () => {
    await withStack({}, async (stack) => {
      const context = await stack.context();
      const [a, b] = [await stack.open(context, '#repos'), await stack.open(context, '#repos')];
      for (const c of cases) {
        await stack.cli(['repos', 'add', stack.project('alpha')]);
        for (const page of [a, b]) {
          await page.reload();
          await eventually(async () => assert.deepEqual(await rowNames(page), ['alpha']));
        }
        await pressRowItem(a, 'alpha', 'Remove repository…', true);
        await eventually(async () => assert.deepEqual(await rowNames(a), []));
        assert.deepEqual(await rowNames(b), ['alpha'], 'tab B has not looked again yet');
        await pressRowItem(b, 'alpha', c.item, c.confirm);
        await textIs(b, '#repo-toast', 'ALPHA WAS ALREADY REMOVED');
        await eventually(async () => assert.deepEqual(await rowNames(b), []));
        assert.deepEqual(await errorToasts(b), [], c.item);
      }
      assert.deepEqual([...a.errors, ...b.errors], [], stack.log);
    });
  });
});

describe('Repos while the service is stopped', { skip: skipStack }, () => {
  it('shows the list the dashboard stored as of its time, and the current one once the service runs', async () => {
    // The stand-in runtime starts with alpha each time; beta lives until it is removed.
    await withStack({ faults: { repos: [{ repo_id: 'alpha', root: '/nowhere/alpha' }] } }, async (stack) => {
      await stack.cli(['repos', 'add', stack.project('beta')]);
      const context = await stack.context();
      const page = await stack.open(context, '#repos');
      await eventually(async () => assert.deepEqual(await rowNames(page), ['alpha', 'beta']));
      await textIs(page, '#repos-indexing', 'ALL INDEXES UP TO DATE');
      await stack.cli(['repos', 'remove', 'beta', '--yes']);
      await stack.cli(['stop']);
      await eventually(async () => assert.match(await page.textContent('#repos-indexing'), /^AS OF .+, LUMETRA IS STOPPED$/));
      assert.deepEqual(await rowNames(page), ['alpha', 'beta']);
      const stored = await fetch(`${stack.url}/api/repos`);
      assert.equal(stored.status, 200);
      assert.equal(stored.headers.get('lumetra-stored-because'), 'lumetra_unreachable');
      assert.ok(Number(stored.headers.get('lumetra-stored-at')) <= Date.now());
      await stack.cli(['start']);
      await eventually(async () => assert.deepEqual(await rowNames(page), ['alpha']));
      await textIs(page, '#repos-indexing', 'ALL INDEXES UP TO DATE');
      assert.deepEqual(page.errors, [], stack.log);
    });
  });
});

describe('the first-run screen', { skip: skipStack }, () => {
  it('follows the service that the command line stops and offers START again', async () => {
    await withStack({}, async (stack) => {
      const context = await stack.context();
      const page = await stack.open(context, '#first-run');
      await visible(page, '#first-run');
      const title = '#fr-stage-server .fr-card-title';
      await eventually(async () => assert.match(await page.textContent(title), /^Server started — /));
      await stack.cli(['stop']);
      await textIs(page, title, 'Server not running — start it to index anything');
      await page.click('#fr-stage-server .fr-card-head');
      await page.click('[data-fr="start-server"]');
      await eventually(async () => assert.match(await page.textContent(title), /^Server started — /));
      assert.equal((await (await fetch(`${stack.url}/api/service`)).json()).status, 'running');
      assert.deepEqual(page.errors, [], stack.log);
    });
  });

  it('goes on when another tab registered the same folder first', async () => {
    await withStack({}, async (stack) => {
      const folder = stack.project('gamma');
      const context = await stack.context();
      const tabs = [await stack.open(context, '#first-run'), await stack.open(context, '#first-run')];
      for (const page of tabs) {
        await visible(page, '#first-run');
        await page.click('#fr-stage-repos .fr-card-head');
        await page.fill('#fr-path', folder);
        await page.click('[data-fr="add-draft"]');
      }
      for (const page of tabs) {
        await page.click('[data-fr="index"]');
        await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#overview'));
        await visible(page, '#first-run', false);
      }
      await hasToast(tabs[1], `${folder} is already registered.`, 'info');
      assert.deepEqual(await errorToasts(tabs[1]), []);
      assert.deepEqual([...tabs[0].errors, ...tabs[1].errors], [], stack.log);
    });
  });
});

describe('Settings', { skip: skipStack }, () => {
  it('follows autostart changed in another tab, on the command line, and while it was hidden', async () => {
    await withStack({}, async (stack) => {
      const context = await stack.context();
      const [a, b] = [await stack.open(context, '#setup'), await stack.open(context, '#setup')];
      const checked = (page) => page.getAttribute('#autostart-switch', 'aria-checked');
      const shows = async (page, want) => eventually(async () => assert.equal(await checked(page), want));
      for (const page of [a, b]) await shows(page, 'false');
      await a.click('#autostart-row');
      await shows(a, 'true');
      await shows(b, 'true');
      await stack.cli(['autostart', 'disable']);
      await shows(a, 'false');
      await shows(b, 'false');
      await setHidden(b, true);
      await stack.cli(['autostart', 'enable']);
      await shows(a, 'true');
      await setHidden(b, false);
      await shows(b, 'true');
      assert.deepEqual([...a.errors, ...b.errors], [], stack.log);
    });
  });
});
