// The asset set: the sixteen files the dashboard serves, the icon's images, and the six
// font subsets, which the page must load as one variable face with the weights it uses.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { ApiStub, withPage, uiRoot, useBrowser } from './harness.js';

useBrowser();

const ASSETS = [
  'app.js', 'favicon.ico', 'favicon.svg', 'first-run.js',
  'fonts/jetbrains-mono-cyrillic-ext.woff2', 'fonts/jetbrains-mono-cyrillic.woff2',
  'fonts/jetbrains-mono-greek.woff2', 'fonts/jetbrains-mono-latin-ext.woff2',
  'fonts/jetbrains-mono-latin.woff2', 'fonts/jetbrains-mono-vietnamese.woff2',
  'images/lumetra-logo.png', 'images/lumetra-logo.svg', 'index.html', 'overview.js',
  'readiness.js', 'style.css',
];

function listFiles(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory()
    ? listFiles(path.join(dir, e.name), `${prefix}${e.name}/`)
    : [`${prefix}${e.name}`]));
}

describe('assets', () => {
  it('are exactly the sixteen served files, with the font licence beside the fonts', () => {
    const files = listFiles(uiRoot).sort();
    assert.deepEqual(files, [...ASSETS, 'fonts/LICENSE'].sort());
  });

  it('favicon.ico holds 16, 32 and 48 px images at 32 bits per pixel, the logo is 120 px RGBA', () => {
    const ico = fs.readFileSync(path.join(uiRoot, 'favicon.ico'));
    assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 3]);
    const entries = [0, 1, 2].map((i) => ({ size: ico[6 + i * 16], bpp: ico.readUInt16LE(6 + i * 16 + 6) }));
    assert.deepEqual(entries, [{ size: 16, bpp: 32 }, { size: 32, bpp: 32 }, { size: 48, bpp: 32 }]);
    const png = fs.readFileSync(path.join(uiRoot, 'images', 'lumetra-logo.png'));
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [120, 120, 8, 6]);
  });

  it('the page loads its scripts in order and the fonts as one face from 400 to 800', async () => {
    await withPage(new ApiStub(), { hash: '#repos' }, async (page) => {
      const got = await page.evaluate(async () => {
        await document.fonts.load('500 12px "JetBrains Mono"', 'Aé');
        await document.fonts.load('800 12px "JetBrains Mono"', 'Ж');
        await document.fonts.ready;
        const faces = [...document.fonts].filter((f) => f.family.includes('JetBrains Mono'));
        return {
          scripts: [...document.scripts].map((s) => new URL(s.src).pathname),
          faces: faces.length,
          weights: [...new Set(faces.map((f) => f.weight))],
          loaded: faces.filter((f) => f.status === 'loaded').length,
          title: document.title,
          globals: [typeof LumetraReadiness, typeof LumetraOverview, typeof LumetraFirstRun, typeof api],
        };
      });
      assert.deepEqual(got.scripts, ['/readiness.js', '/overview.js', '/first-run.js', '/app.js']);
      assert.equal(got.faces, 6);
      assert.deepEqual(got.weights, ['400 800']);
      assert.ok(got.loaded >= 2, `loaded ${got.loaded} subsets`);
      assert.equal(got.title, 'Lumetra MCP — Dashboard');
      assert.deepEqual(got.globals, ['object', 'object', 'object', 'object']);
    });
  });
});
