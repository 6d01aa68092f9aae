// The two layouts: the wide one holds down to 900 px, the desktop window's minimum width
// (900 × 640), and the narrow one starts below it.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, eventually, textIs, useBrowser, visible, withPage } from './harness.js';

useBrowser();

// What tells the two layouts apart, and whether anything spills out of its box.
function layoutFacts(page) {
  return page.evaluate(() => {
    const shown = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    const overflows = (el) => el.scrollWidth > el.clientWidth + 1;
    const card = document.querySelector('#ov-codebase');
    const label = card.querySelector('.ov-label').getBoundingClientRect();
    const cells = card.querySelector('.ov-cells').getBoundingClientRect();
    return {
      wordmark: shown(document.querySelector('.brand span')),
      repoHeads: [...document.querySelectorAll('.repo-head > *')].slice(0, 4).map(shown),
      labelBesideCells: label.right <= cells.left + 1,
      spills: [
        ...['.nav', '.app', '#tab-repos', '.repo-table'].filter((s) => overflows(document.querySelector(s))),
        ...[...document.querySelectorAll('.ov-card, .repo-row')].filter(overflows).map((el) => el.id || el.dataset.repoRow),
      ],
    };
  });
}

describe('layout', () => {
  const cases = [
    { width: 1180, height: 820, wide: true },
    { width: 900, height: 640, wide: true },
    { width: 899, height: 640, wide: false },
  ];
  for (const c of cases) {
    it(`${c.width} × ${c.height} px shows the ${c.wide ? 'wide' : 'narrow'} layout`, async () => {
      const stub = new ApiStub();
      await withPage(stub, { hash: '#overview', viewport: { width: c.width, height: c.height } }, async (page) => {
        await textIs(page, '#ov-codebase .ov-value', '2');
        // The Repos table is laid out while its tab is hidden too; show it to measure it.
        await page.click('#tab-btn-repos');
        await eventually(async () => assert.equal(await page.locator('.repo-row').count(), 2));
        await visible(page, '.repo-head');
        const repos = await layoutFacts(page);
        await page.click('#tab-btn-overview');
        await visible(page, '#ov-codebase');
        const overview = await layoutFacts(page);
        assert.equal(overview.wordmark, c.wide, 'wordmark');
        assert.equal(overview.labelBesideCells, c.wide, 'section label beside its cells');
        assert.deepEqual(overview.spills, [], 'nothing spills on the Overview');
        assert.deepEqual(repos.repoHeads, c.wide ? [true, true, true, true] : [true, true, false, false], 'Repos column headers');
        assert.deepEqual(repos.spills, [], 'nothing spills on the Repos tab');
      });
    });
  }
});
