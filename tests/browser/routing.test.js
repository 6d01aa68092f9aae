// Launch routing: the address fragment, the readiness route, the fallback on the setup
// answer, the routing wait while the runtime has not answered, and fragment changes.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, activeTab, eventually, ideRow, withPage, setHidden, setupAnswer, useBrowser, visible } from './harness.js';

useBrowser();

const READY = (route, known = true) => ({ json: { autostart: { enabled: false, type: 'schtasks' }, clients: { connected: 0, detected: 0, names: [] }, repos: { known, registered: route === 'first-run' ? 0 : 3 }, route, service: { running: known } } });
const NOT_CONNECTED = setupAnswer({ ides: [ideRow({ urlOk: false })], agentRules: [] });
const RULE_ONLY = setupAnswer({ ides: [ideRow({ urlOk: false })], agentRules: [{ configured: true, id: 'agents-md', label: 'AGENTS.md', path: '/h/AGENTS.md', toolDetected: true }] });
const MANUAL_ONLY = setupAnswer({ ides: [ideRow({ manual: true, hasLumetra: true, urlOk: true })], agentRules: [] });

async function landing(page) {
  return { tab: await activeTab(page), firstRun: await page.locator('#first-run').isVisible() };
}

describe('launch route', () => {
  const cases = [
    { name: '#first-run wins over a machine with repositories', hash: '#first-run', readiness: READY('overview'), want: { tab: 'overview', firstRun: true } },
    { name: '#repos shows Repos although readiness says first-run', hash: '#repos', readiness: READY('first-run'), want: { tab: 'repos', firstRun: false } },
    { name: '#setup shows Settings', hash: '#setup', readiness: READY('overview'), want: { tab: 'setup', firstRun: false } },
    { name: '#overview shows the Overview', hash: '#overview', readiness: READY('first-run'), want: { tab: 'overview', firstRun: false } },
    { name: 'an unknown fragment follows readiness', hash: '#nowhere', readiness: READY('first-run'), want: { tab: 'overview', firstRun: true } },
    { name: 'readiness route overview', readiness: READY('overview'), want: { tab: 'overview', firstRun: false } },
    { name: 'readiness route first-run', readiness: READY('first-run'), want: { tab: 'overview', firstRun: true } },
    { name: 'readiness unreachable, nothing connected: Settings', readiness: { status: 503, json: { error: 'x' } }, setup: NOT_CONNECTED, want: { tab: 'setup', firstRun: false } },
    { name: 'readiness not JSON, one editor connected: Overview', readiness: { status: 200, body: '<html>' }, setup: setupAnswer(), want: { tab: 'overview', firstRun: false } },
    { name: 'readiness refused, a configured rule file: Overview', readiness: 'abort', setup: RULE_ONLY, want: { tab: 'overview', firstRun: false } },
    { name: 'readiness refused, only a manual editor: Settings', readiness: 'abort', setup: MANUAL_ONLY, want: { tab: 'setup', firstRun: false } },
    { name: 'readiness and setup both failing: Settings', readiness: 'abort', setup: 'abort', want: { tab: 'setup', firstRun: false } },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/readiness', c.readiness);
      if (c.setup) stub.set('GET /api/setup', c.setup === 'abort' ? 'abort' : { json: c.setup });
      await withPage(stub, { hash: c.hash || '' }, async (page) => {
        await eventually(async () => assert.deepEqual(await landing(page), c.want));
        const readiness = stub.of('GET /api/readiness')[0];
        assert.equal(readiness.headers.accept, 'application/json');
      });
    });
  }

  it('follows a change of the fragment, asking readiness again only for #first-run', async () => {
    const stub = new ApiStub();
    await withPage(stub, { hash: '#overview' }, async (page) => {
      await page.waitForFunction(() => state._hasNavigatedUser);
      assert.equal(await activeTab(page), 'overview');
      await page.evaluate(() => { location.hash = '#repos'; });
      await eventually(async () => assert.equal(await activeTab(page), 'repos'));
      await page.evaluate(() => { location.hash = '#setup'; });
      await eventually(async () => assert.equal(await activeTab(page), 'setup'));
      assert.equal(stub.count('GET /api/readiness'), 1);
      await page.evaluate(() => { location.hash = '#first-run'; });
      await visible(page, '#first-run');
      assert.equal(stub.count('GET /api/readiness'), 2);
    });
  });
});

describe('routing wait', () => {
  // Counts the 2-second steps the page has scheduled, so that the test moves the clock
  // only once the page waits on its next step.
  const countSteps = (page) => page.addInitScript(() => {
    const fake = window.setTimeout;
    window.__routeSteps = 0;
    window.setTimeout = (fn, ms, ...rest) => {
      if (ms === 2000) window.__routeSteps += 1;
      return fake(fn, ms, ...rest);
    };
  });
  const stepsScheduled = async (page, n) => eventually(async () => assert.equal(await page.evaluate(() => window.__routeSteps), n));

  // Runs `use` on a page that landed on the Overview and waits for the runtime's route.
  function withWaitingPage(stub, use) {
    stub.set('GET /api/readiness', READY('overview', false));
    return withPage(stub, { clock: true, before: countSteps }, async (page) => {
      await eventually(async () => assert.equal(await activeTab(page), 'overview'));
      await eventually(async () => assert.equal(stub.count('GET /api/readiness'), 1));
      return use(page);
    });
  }

  it('routes to the first run once the runtime answers within 90 s', async () => {
    const stub = new ApiStub();
    await withWaitingPage(stub, async (page) => {
      assert.equal(await page.locator('#first-run').isVisible(), false);
      await stepsScheduled(page, 1);
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(stub.count('GET /api/readiness'), 2));
      assert.equal(await page.locator('#first-run').isVisible(), false);
      stub.set('GET /api/readiness', READY('first-run'));
      await stepsScheduled(page, 2);
      await page.clock.runFor(2000);
      await visible(page, '#first-run');
      await page.clock.runFor(10000);
      assert.equal(stub.count('GET /api/readiness'), 3);
    });
  });

  it('keeps asking while the window is hidden', async () => {
    const stub = new ApiStub();
    await withWaitingPage(stub, async (page) => {
      await setHidden(page, true);
      await stepsScheduled(page, 1);
      await page.clock.runFor(2000);
      await eventually(async () => assert.equal(stub.count('GET /api/readiness'), 2));
    });
  });

  it('never moves a user who picked a tab meanwhile', async () => {
    const stub = new ApiStub();
    await withWaitingPage(stub, async (page) => {
      await page.click('#tab-btn-repos');
      stub.set('GET /api/readiness', READY('first-run'));
      await stepsScheduled(page, 1);
      await page.clock.runFor(2000);
      await page.clock.runFor(6000);
      assert.equal(stub.count('GET /api/readiness'), 1);
      assert.equal(await activeTab(page), 'repos');
      assert.equal(await page.locator('#first-run').isVisible(), false);
    });
  });

  it('gives up after 90 s and stays on the Overview', async () => {
    const stub = new ApiStub();
    await withWaitingPage(stub, async (page) => {
      // Steps start at 0, 2, ... 88 s: 45 more questions after the launch's.
      for (let i = 1; i <= 45; i += 1) {
        await stepsScheduled(page, i);
        await page.clock.runFor(2000);
        await eventually(async () => assert.equal(stub.count('GET /api/readiness'), i + 1));
      }
      const asked = stub.count('GET /api/readiness');
      assert.equal(asked, 46);
      await eventually(async () => assert.equal(await page.evaluate(() => state._awaitingRuntimeRoute), false));
      stub.set('GET /api/readiness', READY('first-run'));
      await page.clock.runFor(10000);
      assert.equal(stub.count('GET /api/readiness'), asked);
      assert.equal(await activeTab(page), 'overview');
      assert.equal(await page.locator('#first-run').isVisible(), false);
    });
  });
});
