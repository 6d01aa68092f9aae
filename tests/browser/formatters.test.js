// The page's formatting helpers, as case tables evaluated inside the page.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { ApiStub, withPage, useBrowser } from './harness.js';

useBrowser();

async function table(fn, cases) {
  const stub = new ApiStub();
  await withPage(stub, { clock: true }, async (page) => {
    const got = await page.evaluate(([name, inputs]) => inputs.map((args) => window[name](...args)), [fn, cases.map((c) => c[0])]);
    assert.deepEqual(got.map((g, i) => [cases[i][0], g]), cases.map((c) => [c[0], c[1]]));
  });
}

describe('formatting helpers', () => {
  it('fmtCompact truncates to the largest suffix and drops trailing zeros', () => table('fmtCompact', [
    [[1230000], '1.23m'],
    [[99999000], '99.99m'],
    [[100000], '100k'],
    [[999], '999'],
    [[1000], '1k'],
    [[1500], '1.5k'],
    [[1999999], '1.99m'],
    [[2500000000], '2.5b'],
    [[-1230000], '-1.23m'],
    [[0], '0'],
    [[12.345], '12.34'],
    [[1500, 1], '1.5k'],
    [[1234567, 0], '1m'],
    [[NaN], '0'],
    [[Infinity], '0'],
    [[undefined], '0'],
  ]));

  it('fmtNum groups digits and dashes missing values', () => table('fmtNum', [
    [[0], '0'],
    [[1234567], '1,234,567'],
    [[12.5], '12.5'],
    [[undefined], '—'],
    [[null], '—'],
    [[''], '—'],
    [['abc'], '—'],
    [['42'], '42'],
  ]));

  it('fmtCostUsd rounds to cents, then compacts from a thousand on', () => table('fmtCostUsd', [
    [[0], 'US$0.00'],
    [[12.5], 'US$12.50'],
    [[999.994], 'US$999.99'],
    [[999.999], 'US$1k'],
    [[1234.5], 'US$1.23k'],
    [[-5], '-US$5.00'],
    [[-2500], '-US$2.5k'],
    [[NaN], 'US$0.00'],
    [[undefined], 'US$0.00'],
  ]));

  it('formatUptime shows hours only when there are some', () => table('formatUptime', [
    [[0], '0m'],
    [[59], '0m'],
    [[60], '1m'],
    [[3599], '59m'],
    [[3600], '1h 0m'],
    [[7500], '2h 5m'],
    [[90061], '25h 1m'],
  ]));

  it('esc escapes the five markup characters', () => table('esc', [
    [['<img src=x onerror="a">'], '&lt;img src=x onerror=&quot;a&quot;&gt;'],
    [["it's & co"], 'it&#39;s &amp; co'],
    [[null], ''],
    [[42], '42'],
  ]));

  it('timeAgoParts writes the UTC date, counts whole elapsed days, and says just now for a time not past', () => table('timeAgoParts', [
    [[undefined], { date: 'Never', note: '' }],
    [['2026-12-15T11:00:00Z'], { date: '2026-12-15', note: '(today)' }],
    [['2026-12-14T23:00:00Z'], { date: '2026-12-14', note: '(today)' }],
    [['2026-12-14T11:59:00Z'], { date: '2026-12-14', note: '(yesterday)' }],
    [['2026-12-05T12:00:00Z'], { date: '2026-12-05', note: '(10 days ago)' }],
    // The runtime keeps UTC, with or without saying so; a clock ahead of the browser's is now.
    [['2026-12-14T23:00:00'], { date: '2026-12-14', note: '(today)' }],
    [['2026-12-14 11:59:00.250'], { date: '2026-12-14', note: '(yesterday)' }],
    [['2026-12-15T12:00:00Z'], { date: '2026-12-15', note: '(just now)' }],
    [['2026-12-15T12:00:40Z'], { date: '2026-12-15', note: '(just now)' }],
    [['2026-12-16T09:00:00+02:00'], { date: '2026-12-16', note: '(just now)' }],
  ]));
});
