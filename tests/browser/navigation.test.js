// Changing screens: every tab, link and button is the user's choice, which the launch route
// never overrides, and the address follows the screen both ways (tab changes write the
// fragment; load, reload, Back, Forward and a typed fragment show its screen).
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, activeTab, deferred, eventually, ideRow, setupAnswer, useBrowser, visible, withPage } from './harness.js';

useBrowser();

const READY = (route, known = true) => ({ json: { autostart: { enabled: false, type: 'schtasks' }, clients: { connected: 0, detected: 0, names: [] }, repos: { known, registered: 0 }, route, service: { running: known } } });

// The screen shown and the address.
async function where(page) {
  return page.evaluate(() => ({
    screen: document.getElementById('first-run').hidden ? document.querySelector('.tab.active').dataset.tab : 'first-run',
    hash: location.hash,
  }));
}

async function isAt(page, screen) {
  await eventually(async () => assert.deepEqual(await where(page), { screen, hash: `#${screen}` }));
}

// Counts the routing wait's 2-second steps, so that the clock moves only once the page
// waits on its next one.
const countSteps = (page) => page.addInitScript(() => {
  const fake = window.setTimeout;
  window.__routeSteps = 0;
  window.setTimeout = (fn, ms, ...rest) => {
    if (ms === 2000) window.__routeSteps += 1;
    return fake(fn, ms, ...rest);
  };
});

describe('the launch wait leaves the user where they went', () => {
  // Each of the Overview's ways off it while the runtime has not answered yet.
  const cases = [
    { name: 'ALL REPOS →', selector: '[data-action="ov-repos"]', want: 'repos' },
    { name: 'SETTINGS →', selector: '[data-action="ov-settings"]', want: 'setup' },
    { name: 'CONNECT 1 CLIENT', selector: '[data-action="ov-connect"]', want: 'setup', setup: setupAnswer({ ides: [ideRow({ urlOk: false })] }) },
    { name: 'OPEN SETTINGS', selector: '#ov-banner-clients [data-action="ov-settings"]', want: 'setup', setup: setupAnswer({ ides: [] }) },
    { name: 'the Repos tab', selector: '#tab-btn-repos', want: 'repos' },
  ];
  for (const c of cases) {
    it(`${c.name} is not undone when the runtime answers with the first run`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/readiness', READY('overview', false));
      if (c.setup) stub.set('GET /api/setup', { json: c.setup });
      await withPage(stub, { before: countSteps }, async (page) => {
        await eventually(async () => assert.equal(await page.evaluate(() => state._awaitingRuntimeRoute), true));
        await page.click(c.selector);
        await isAt(page, c.want);
        stub.set('GET /api/readiness', READY('first-run'));
        for (let step = 1; step <= 3; step += 1) {
          await eventually(async () => assert.ok(await page.evaluate(() => window.__routeSteps) >= step
            || !(await page.evaluate(() => state._awaitingRuntimeRoute))));
          await page.clock.runFor(2000);
        }
        await eventually(async () => assert.equal(await page.evaluate(() => state._awaitingRuntimeRoute), false));
        await isAt(page, c.want);
      });
    });
  }
});

describe('the address follows the screen', () => {
  it('tab changes write the fragment, and Back, Forward and reload show its screen', async () => {
    const stub = new ApiStub();
    await withPage(stub, { clock: false }, async (page) => {
      await isAt(page, 'overview');
      await page.click('#tab-btn-repos');
      await isAt(page, 'repos');
      await page.click('#tab-btn-setup');
      await isAt(page, 'setup');
      await page.click('[data-action="tab"].brand');
      await isAt(page, 'overview');
      await page.goBack();
      await isAt(page, 'setup');
      await page.goBack();
      await isAt(page, 'repos');
      await page.reload();
      await isAt(page, 'repos');
      await page.goForward();
      await isAt(page, 'setup');
      await page.reload();
      await isAt(page, 'setup');
    });
  });

  it('a typed fragment shows its screen from every screen', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview', clock: false }, async (page) => {
      await isAt(page, 'overview');
      for (const screen of ['repos', 'setup', 'overview', 'setup', 'first-run', 'repos', 'first-run', 'overview']) {
        await page.evaluate((s) => { location.hash = `#${s}`; }, screen);
        await isAt(page, screen);
      }
    });
  });

  it('Back from the first run shows the screen it was opened from', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#setup', clock: false }, async (page) => {
      await isAt(page, 'setup');
      await page.evaluate(() => { location.hash = '#first-run'; });
      await isAt(page, 'first-run');
      await page.goBack();
      await isAt(page, 'setup');
    });
  });

  it('Back before the first run\'s answers came leaves the first run unshown', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#setup', clock: false }, async (page) => {
      await isAt(page, 'setup');
      const held = deferred();
      const readiness = stub.answers['GET /api/readiness'];
      stub.set('GET /api/readiness', async () => { await held.promise; return readiness; });
      const asked = stub.count('GET /api/readiness');
      await page.evaluate(() => { location.hash = '#first-run'; });
      await eventually(async () => assert.ok(stub.count('GET /api/readiness') > asked));
      await page.goBack();
      await eventually(async () => assert.equal(await page.evaluate(() => location.hash), '#setup'));
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/readiness'));
      held.resolve();
      await answered;
      // A few turns of the page's tasks, for the answer to be read and acted on.
      for (let turn = 0; turn < 5; turn += 1) await page.evaluate(() => new Promise((done) => setTimeout(done, 0)));
      await isAt(page, 'setup');
    });
  });

  it('the first run\'s end clears #first-run, and Settings stays Settings', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#first-run', clock: false }, async (page) => {
      await visible(page, '#first-run');
      await page.click('#fr-stage-repos .fr-card-head');
      await page.click('[data-fr="finish"]');
      await isAt(page, 'overview');
      await page.click('#tab-btn-setup');
      await isAt(page, 'setup');
      await eventually(async () => assert.equal(stub.count('GET /api/setup/skills'), 1));
      await page.click('#tab-btn-setup');
      await eventually(async () => assert.ok(stub.count('GET /api/setup') >= 3));
      await isAt(page, 'setup');
      await page.reload();
      await isAt(page, 'setup');
    });
  });

  it('the launch route writes the screen it chose without a history entry', async () => {
    const stub = new ApiStub();
    stub.set('GET /api/readiness', READY('first-run'));
    await withPage(stub, { clock: false }, async (page) => {
      await isAt(page, 'first-run');
      assert.equal(await page.evaluate(() => history.length), 2);
      assert.equal(await activeTab(page), 'overview');
    });
  });
});
