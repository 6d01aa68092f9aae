// Benchmark, not a test: the Repos tab with many repositories, one of them being removed.
// It prints how long the first list takes to paint after its answer arrives, and the
// main-thread tasks over 50 ms during list refreshes, status refreshes and the removal's
// follow-ups (each asks about the row being removed), by the page's own long-task entries
// and by a browser trace, which also gives each task's thread time. Nothing here fails on a
// figure.
//   node tests/browser/repos_refresh.bench.js          (after scripts/browser_tests.sh --install-only)
//   REPOS_BENCH_SIZES=500,2000 REPOS_BENCH_ROUNDS=5 node tests/browser/repos_refresh.bench.js
import { describe, it } from 'node:test';
import { ApiStub, eventually, useBrowser, withPage } from './harness.js';

useBrowser();

const SIZES = (process.env.REPOS_BENCH_SIZES || '2000').split(',').map(Number);
const ROUNDS = Number(process.env.REPOS_BENCH_ROUNDS || 5);

// The list of round `round`: a few rows move on each round, one row is being removed.
function rows(n, round) {
  return Array.from({ length: n }, (_, i) => {
    const id = `proj-${String(i).padStart(4, '0')}`;
    const moving = i % 400 === 7;
    const row = { repo_id: id, root: `/home/u/code/${id}`, percent_complete: moving ? Math.min(100, 40 + round) : (i % 3 ? 100 : 40), updated_at: '2026-12-14T10:00:00Z', total_chunks: 1000 + i };
    if (i === 3) row.status = 'removing';
    return row;
  });
}

function status(n, round) {
  return {
    repos: Array.from({ length: n }, (_, i) => ({
      repo_id: `proj-${String(i).padStart(4, '0')}`,
      repo_status: {
        phases: { quick_pass: { st: 'complete' }, deep_dive_1: { st: 'running', pct: i % 400 === 11 ? 40 + round : 40 }, deep_dive_2: { st: 'queued' } },
        embedding_eligible_chunk_count: 100, embedded_eligible_chunk_count: 50,
      },
    })),
  };
}

const fmt = (ms) => `${ms.toFixed(0)} ms`;

// The page's main-thread tasks in a browser trace, each with its wall time and the time the
// thread ran it (on a loaded machine a task's wall time is mostly the time it waited for a
// core; its thread time is what the page cost).
function mainThreadTasks(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const main = events.find((e) => e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain');
  return events
    .filter((e) => e.ph === 'X' && e.pid === main.pid && e.tid === main.tid && /^(ThreadControllerImpl::)?RunTask$/.test(e.name))
    .map((e) => ({ wall: e.dur / 1000, cpu: (e.tdur ?? e.dur) / 1000 }));
}

function overBudget(times) {
  const long = times.filter((ms) => ms > 50).sort((a, b) => b - a);
  return `${long.length} over 50 ms, longest ${fmt(times.length ? Math.max(...times) : 0)}`;
}

describe('repos refresh benchmark', () => {
  for (const n of SIZES) {
    it(`${n} repositories, one being removed`, async () => {
      const stub = new ApiStub();
      let round = 0;
      stub.set('GET /api/repos', () => ({ json: rows(n, round) }));
      stub.set('GET /api/status', () => ({ json: status(n, round) }));
      // The removal's follow-up asks about the row being removed alone.
      const removing = rows(n, 0)[3];
      stub.set(`GET /api/repos/${removing.repo_id}`, () => ({ json: rows(n, round)[3] }));
      const follows = () => stub.count(`GET /api/repos/${removing.repo_id}`);
      const watch = (page) => page.addInitScript(() => {
        window.__long = [];
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) window.__long.push({ start: e.startTime, ms: e.duration });
        }).observe({ type: 'longtask', buffered: true });
      });
      await withPage(stub, { hash: '#repos', clock: false, before: watch }, async (page) => {
        // The first list: from its answer's arrival to the end of the frame that shows its
        // first rows, and to the one that shows them all.
        const [firstPaint, allRows] = await page.evaluate((count) => new Promise((resolve) => {
          const body = document.getElementById('repos-body');
          const since = () => performance.now() - performance.getEntriesByType('resource').find((e) => e.name.endsWith('/api/repos')).responseEnd;
          let first = null;
          const check = () => {
            const shown = body.querySelectorAll('.repo-row').length;
            if (shown && first === null) {
              first = false;
              requestAnimationFrame(() => setTimeout(() => { first = since(); }, 0));
            }
            if (shown < count) return false;
            requestAnimationFrame(() => setTimeout(() => resolve([first || since(), since()]), 0));
            return true;
          };
          if (!check()) {
            const observer = new MutationObserver(() => { if (check()) observer.disconnect(); });
            observer.observe(body, { childList: true, subtree: true });
          }
        }), n);
        await page.waitForFunction(() => state._lastStatus !== null);
        const settled = await page.evaluate(() => performance.now() + 500);
        await page.waitForFunction((t) => performance.now() > t, settled);
        const from = await page.evaluate(() => performance.now());
        const browser = page.context().browser();
        await browser.startTracing(page, { categories: ['toplevel'] });
        // Each round: the 30-second refresh (list and status), then two removal follow-ups.
        for (round = 1; round <= ROUNDS; round += 1) {
          await page.evaluate(() => loadRepos());
          await eventually(async () => {
            if ((await page.evaluate(() => state._lastStatus && state._lastStatus.repos[11].repo_status.phases.deep_dive_1.pct)) !== 40 + round) throw new Error('status not yet in');
          }, { timeout: 60000 });
          const asked = follows();
          await eventually(async () => {
            if (follows() < asked + 2) throw new Error('follow-ups not yet asked');
          }, { timeout: 60000 });
        }
        const tasks = mainThreadTasks(await browser.stopTracing());
        const long = (await page.evaluate((t) => window.__long.filter((e) => e.start >= t), from)).map((e) => e.ms).sort((a, b) => b - a);
        const total = long.reduce((a, b) => a + b, 0);
        console.log(`repos refresh, ${n} rows: first rows painted ${fmt(firstPaint)} after the list's answer, all ${fmt(allRows)}; `
          + `${ROUNDS} rounds (${ROUNDS} refreshes, ${follows()} follow-ups): ${long.length} tasks over 50 ms, `
          + `longest ${long.length ? fmt(long[0]) : '—'}, ${fmt(total)} in all; traced main-thread tasks: by wall time `
          + `${overBudget(tasks.map((t) => t.wall))}, by thread time ${overBudget(tasks.map((t) => t.cpu))}; `
          + `load average ${(await import('node:os')).loadavg()[0].toFixed(1)}`);
      });
    });
  }
});
