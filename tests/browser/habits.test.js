// The page in a browser's ordinary habits: a clock or a time zone other than the runtime's,
// Back, Forward and a typed fragment, and printing. Against the real service and dashboard of
// a private install (stack.js).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, skipStack, textIs, useStackBrowser, visible, withStack } from './stack.js';

useStackBrowser();

describe('Last queried', { skip: skipStack }, () => {
  it('reads the runtime\'s times as UTC when they carry no offset, and a time ahead of the browser as just now', async () => {
    const now = Date.now();
    const minuteAgo = new Date(now - 60000).toISOString();
    const ahead = new Date(now + 90000).toISOString();
    const faults = {
      repos: [
        { repo_id: 'alpha', root: '/nowhere/alpha', updated_at: minuteAgo.slice(0, 19) },
        { repo_id: 'beta', root: '/nowhere/beta', updated_at: ahead },
      ],
    };
    await withStack({ faults }, async (stack) => {
      // A browser west of UTC, where a time read as local lies hours ahead.
      const context = await stack.context({ timezoneId: 'America/Los_Angeles', locale: 'en-US' });
      const page = await stack.open(context, '#repos');
      const when = (id) => page.locator(`[data-repo-row="${id}"] .repo-when`).innerText();
      await eventually(async () => {
        assert.equal((await when('alpha')).replace(/\s+/g, ' '), `${minuteAgo.slice(0, 10)} (today)`);
        assert.equal((await when('beta')).replace(/\s+/g, ' '), `${ahead.slice(0, 10)} (just now)`);
      });
      assert.deepEqual(page.errors, [], stack.log);
    });
  });
});

describe('a change of screen closes the layers of the screen it leaves', { skip: skipStack }, () => {
  const cases = [
    {
      name: 'Back with the remove dialog open',
      from: 'repos',
      open: async (page) => {
        await page.click('[data-action="repo-menu"][data-id="alpha"]');
        await page.click('#repo-menu .repo-menu-item:has-text("Remove repository…")');
      },
      layer: '#repo-remove-modal',
      leave: (page) => page.goBack(),
      lands: 'overview',
    },
    {
      name: 'Back with the row menu open',
      from: 'repos',
      open: (page) => page.click('[data-action="repo-menu"][data-id="alpha"]'),
      layer: '#repo-menu',
      leave: (page) => page.goBack(),
      lands: 'overview',
    },
    {
      name: 'a typed fragment with the add dialog open',
      from: 'repos',
      open: (page) => page.click('[data-action="show-add-modal"]'),
      layer: '#add-modal',
      leave: (page) => page.evaluate(() => { location.hash = '#setup'; }),
      lands: 'setup',
    },
    {
      name: 'Forward with the stop dialog open',
      from: 'overview',
      before: async (page) => {
        await page.click('#tab-btn-repos');
        await page.goBack();
      },
      open: (page) => page.click('[data-action="ov-stop"]'),
      layer: '#stop-modal',
      leave: (page) => page.goForward(),
      lands: 'repos',
    },
  ];
  it('Back, Forward and a typed fragment leave no dialog or menu open over the next screen', async () => {
    await withStack({ faults: { repos: [{ repo_id: 'alpha', root: '/nowhere/alpha' }] } }, async (stack) => {
      await stack.cli(['autostart', 'enable']);
      const context = await stack.context();
      for (const c of cases) {
        const page = await stack.open(context, '#overview');
        await textIs(page, '#ov-status-name', 'Running');
        if (c.before) await c.before(page);
        if (c.from === 'repos') {
          await page.click('#tab-btn-repos');
          await visible(page, '[data-action="repo-menu"][data-id="alpha"]');
        } else {
          await textIs(page, '#ov-status-name', 'Running');
        }
        await c.open(page);
        await visible(page, c.layer);
        await c.leave(page);
        await eventually(async () => assert.equal(await page.evaluate(() => location.hash), `#${c.lands}`));
        await visible(page, c.layer, false);
        // Nothing of the layer left behind acts: Enter and Escape reach the new screen alone.
        await page.keyboard.press('Enter');
        await page.keyboard.press('Escape');
        await visible(page, c.layer, false);
        assert.equal(await page.evaluate(() => document.querySelector('.tab.active').dataset.tab), c.lands, c.name);
        assert.deepEqual(page.errors, [], `${c.name}: ${stack.log}`);
        await page.close();
      }
      assert.equal(stack.toolCalls('unregister'), 0);
      assert.equal((await (await fetch(`${stack.url}/api/service`)).json()).status, 'running');
    });
  });
});

// The colour's relative luminance (0 black, 1 white), from a computed "rgb(r, g, b)".
function luminance(color) {
  const [r, g, b] = color.match(/\d+(\.\d+)?/g).slice(0, 3).map((v) => {
    const c = Number(v) / 255;
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

// The pages of a PDF, by its page tree's count.
function pdfPages(pdf) {
  const counts = [...pdf.toString('latin1').matchAll(/\/Type\s*\/Pages\b[^>]*?\/Count\s+(\d+)/g)].map((m) => Number(m[1]));
  return Math.max(0, ...counts);
}

describe('printing Repos', { skip: skipStack }, () => {
  it('flows a long list over as many pages as it needs, in dark text on white', async () => {
    const repos = Array.from({ length: 500 }, (_, i) => ({ repo_id: `repo-${String(i).padStart(3, '0')}`, root: `/nowhere/repo-${i}` }));
    await withStack({ faults: { repos } }, async (stack) => {
      const context = await stack.context();
      const page = await stack.open(context, '#repos');
      await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 500));
      await textIs(page, '#repos-count', '500 REPOSITORIES');
      const pages = pdfPages(await page.pdf({ format: 'A4' }));
      assert.ok(pages >= 20, `${pages} printed pages for 500 rows`);
      await page.emulateMedia({ media: 'print' });
      const colors = await page.evaluate(() => ['.repo-name', '.repo-root', '.repo-when', '.phase-badge', '#repos-count', '.repo-head']
        .map((selector) => [selector, getComputedStyle(document.querySelector(selector)).color]));
      for (const [selector, color] of colors) assert.ok(luminance(color) < 0.2, `${selector} prints in ${color}`);
      assert.deepEqual(page.errors, [], stack.log);
    });
  });
});
