// Benchmark, not a test: how long one keystroke in the Repos search takes to paint at 50 and
// 500 repositories. Nothing here fails on a figure; it prints them.
//   node tests/browser/repos_search.bench.js          (after scripts/browser_tests.sh --install-only)
//   REPOS_BENCH_SIZES=50,500,2000 REPOS_BENCH_ROUNDS=3 node tests/browser/repos_search.bench.js
import { describe, it } from 'node:test';
import { ApiStub, eventually, useBrowser, withPage } from './harness.js';

useBrowser();

const SIZES = (process.env.REPOS_BENCH_SIZES || '50,500').split(',').map(Number);
const ROUNDS = Number(process.env.REPOS_BENCH_ROUNDS || 3);
// Typed one key at a time, then taken back: narrowing, then widening again.
const QUERY = 'proj-1';

function rows(n) {
  return Array.from({ length: n }, (_, i) => {
    const id = `proj-${String(i).padStart(4, '0')}`;
    return { repo_id: id, root: `/home/u/code/${id}`, percent_complete: i % 3 ? 100 : 40, updated_at: '2026-12-14T10:00:00Z', total_chunks: 1000 + i };
  });
}

function status(n) {
  return {
    repos: rows(n).map((r) => ({
      repo_id: r.repo_id,
      repo_status: {
        phases: { quick_pass: { st: 'complete' }, deep_dive_1: { st: 'running', pct: 40 }, deep_dive_2: { st: 'queued' } },
        embedding_eligible_chunk_count: 100, embedded_eligible_chunk_count: 50,
      },
    })),
  };
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

describe('repos search benchmark', () => {
  for (const n of SIZES) {
    it(`one keystroke at ${n} repositories`, async () => {
      const stub = new ApiStub();
      stub.set('GET /api/repos', { json: rows(n) });
      stub.set('GET /api/status', { json: status(n) });
      await withPage(stub, { hash: '#overview', clock: false }, async (page) => {
        await page.waitForFunction(() => state._lastStatus !== null);
        await page.click('#tab-btn-repos');
        await eventually(async () => {
          if ((await page.locator('.repo-row').count()) !== n) throw new Error('rows not yet shown');
        }, { timeout: 60000 });
        const nodes = await page.evaluate(() => document.getElementById('repos-body').getElementsByTagName('*').length);
        // From the key's event to the end of the frame that paints its result.
        await page.evaluate(() => {
          window.__keyPaint = [];
          document.getElementById('repo-search').addEventListener('keydown', (event) => {
            const start = event.timeStamp;
            requestAnimationFrame(() => setTimeout(() => window.__keyPaint.push(performance.now() - start), 0));
          }, true);
        });
        await page.focus('#repo-search');
        const keys = [...QUERY, ...Array(QUERY.length).fill('Backspace')];
        for (let round = 0; round < ROUNDS; round += 1) {
          for (const key of keys) {
            const before = await page.evaluate(() => window.__keyPaint.length);
            await page.keyboard.press(key);
            await page.waitForFunction((b) => window.__keyPaint.length > b, before);
          }
        }
        const raw = await page.evaluate(() => window.__keyPaint);
        if (process.env.REPOS_BENCH_EACH) console.log(keys.join(" "), raw.map((t) => t.toFixed(0)).join(" "));
        const times = raw.slice().sort((a, b) => a - b);
        const fmt = (ms) => `${ms.toFixed(1)} ms`;
        console.log(`repos search, ${n} rows (${nodes} nodes in the table), ${times.length} keystrokes: `
          + `median ${fmt(percentile(times, 50))}, p90 ${fmt(percentile(times, 90))}, max ${fmt(times[times.length - 1])}`);
      });
    });
  }
});
