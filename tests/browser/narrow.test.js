// Narrow windows: every screen works from 320 px up, with nothing past the right edge (no
// horizontal scrolling) and no column of text narrower than about eight characters.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, ideRow, setupAnswer, useBrowser, visible, withPage } from './harness.js';

useBrowser();

// The shown elements that reach past the window's right edge, and those whose own text
// (eight characters or more) stands in a column narrower than eight characters.
function narrowFaults(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}.${[...el.classList].join('.')} "${el.textContent.trim().slice(0, 24)}"`;
    const past = [];
    const thin = [];
    for (const el of document.querySelectorAll('body *')) {
      const rect = el.getBoundingClientRect();
      if (!rect.width || !rect.height || getComputedStyle(el).visibility === 'hidden') continue;
      if (el.closest('[hidden], .toast-container')) continue;
      if (rect.right > width + 1) past.push(`${name(el)} right ${Math.round(rect.right)}`);
      const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join('').trim();
      if (own.length < 8) continue;
      const style = getComputedStyle(el);
      const eight = 8 * parseFloat(style.fontSize) * 0.5;
      if (el.clientWidth && el.clientWidth < eight) thin.push(`${name(el)} ${el.clientWidth} px`);
    }
    const scrolls = document.documentElement.scrollWidth > width || document.body.scrollWidth > width;
    return { past, thin, scrolls };
  });
}

const SETUP = setupAnswer({
  ides: [ideRow({ urlOk: false, configuredUrl: 'http://127.0.0.1:9000' }), ideRow({ id: 'windsurf', label: 'Windsurf', hasLumetra: false, urlOk: false, configPath: '/home/u/.codeium/windsurf/mcp_config.json' })],
});

const SCREENS = [
  { name: 'the Overview with both banners', hash: '#overview', shown: '#ov-banner-repos', answers: { 'GET /api/health': { json: { repo_count: 0 } }, 'GET /api/setup': { json: SETUP } } },
  { name: 'Repos', hash: '#repos', shown: '.repo-row' },
  { name: 'Settings', hash: '#setup', shown: '.setup-row', answers: { 'GET /api/setup': { json: SETUP } } },
  { name: 'the first run\'s repository stage', hash: '#first-run', shown: '#fr-path', open: '#fr-stage-repos .fr-card-head' },
  { name: 'the first run\'s server stage', hash: '#first-run', shown: '#fr-autostart-switch', open: '#fr-stage-server .fr-card-head', answers: { 'GET /api/setup': { json: SETUP } } },
];

describe('narrow windows', () => {
  for (const width of [320, 360, 400]) {
    for (const s of SCREENS) {
      it(`${s.name} at ${width} px`, async () => {
        const stub = new ApiStub();
        for (const [key, answer] of Object.entries(s.answers || {})) stub.set(key, answer);
        await withPage(stub, { hash: s.hash, viewport: { width, height: 700 } }, async (page) => {
          if (s.open) await page.click(s.open);
          await visible(page, s.shown);
          await page.waitForFunction(() => document.getElementById('nav-status-text').textContent !== 'Connecting…');
          const faults = await narrowFaults(page);
          assert.deepEqual(faults, { past: [], thin: [], scrolls: false });
          if (s.hash === '#first-run') {
            const field = await page.locator(s.shown).boundingBox();
            assert.ok(s.shown !== '#fr-path' || field.width >= 120, `path field ${field.width} px`);
          }
        });
      });
    }
  }
});
