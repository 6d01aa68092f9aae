// Screenshots of the main screens at the designed window size and below 900 px wide, for a
// person to look at. They go to build/browser-screenshots (or LUMETRA_SCREENSHOT_DIR),
// never into the repository. The test checks only that the frame fits the window.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ApiStub, withPage, repoRoot, setupAnswer, ideRow, textHas, useBrowser, visible } from './harness.js';

useBrowser();

const outDir = process.env.LUMETRA_SCREENSHOT_DIR || path.join(repoRoot, 'build', 'browser-screenshots');

const SIZES = [
  { name: 'wide', viewport: { width: 1180, height: 820 } },
  { name: 'narrow', viewport: { width: 760, height: 900 } },
];

function indexingStub() {
  const stub = new ApiStub();
  const status = stub.answers['GET /api/status'].json;
  stub.set('GET /api/status', { json: { ...status, embeddings_partial: true } });
  stub.set('GET /api/repos', { json: [
    ...stub.answers['GET /api/repos'].json,
    { repo_id: 'gamma-worktree', root: '/home/u/gamma', is_worktree: true, percent_complete: 100, total_chunks: 10 },
    { repo_id: 'old', root: '/gone/old', root_exists: false, lifecycle: 'archived', total_chunks: 0 },
    { repo_id: 'leaving', root: '/home/u/leaving', status: 'removing' },
  ] });
  stub.set('GET /api/setup', { json: setupAnswer({ ides: [ideRow(), ideRow({ id: 'vscode', label: 'VS Code', hasLumetra: true, urlOk: false, configuredUrl: 'http://127.0.0.1:9000' }), ideRow({ id: 'zed', label: 'Zed', manual: true, instructions: ['Open Zed settings', 'Add the server'], preview: null })] }) });
  return stub;
}

async function shoot(page, name) {
  fs.mkdirSync(outDir, { recursive: true });
  await page.screenshot({ path: path.join(outDir, `${name}.png`) });
  const fits = await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth);
  assert.ok(fits, `${name}: the page is wider than the window`);
}

describe('screenshots', () => {
  for (const size of SIZES) {
    it(`overview, repos, settings and first run (${size.name})`, async () => {
      const stub = indexingStub();
      await withPage(stub, { viewport: size.viewport, hash: '#overview' }, async (page) => {
        await textHas(page, '#ov-status-meta', 'PID 4242');
        await textHas(page, '#ov-indexing', 'Vectorising');
        await shoot(page, `overview-${size.name}`);
        await page.click('#tab-btn-repos');
        await textHas(page, '#repos-count', '5 REPOSITORIES');
        await shoot(page, `repos-${size.name}`);
        await page.click('#tab-btn-setup');
        await textHas(page, '#setup-ides-summary', 'CONNECTED');
        await page.click('.setup-row[data-id="cursor"] .setup-config-toggle');
        await shoot(page, `settings-${size.name}`);
        await page.evaluate(() => { location.hash = '#first-run'; });
        await visible(page, '#first-run');
        await shoot(page, `first-run-${size.name}`);
      });
    });
  }
});
