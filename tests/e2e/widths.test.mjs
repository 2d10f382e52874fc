// Every list at every width from a small phone to a wide screen, 16 px at a
// time: the page never scrolls sideways and each row's name keeps room
// enough to read and is what a click on it reaches. One load per list; the
// window is resized in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, openPage } from './helpers/browser.mjs';
import { driveSuite } from './helpers/drive.mjs';
import { pageAs, seedScreens } from './helpers/screens.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));
let seeded = null;
const fixtures = () => (seeded ??= seedScreens(srv));

const WIDTHS = Array.from({ length: (1920 - 320) / 16 + 1 }, (_, i) => 320 + i * 16);
// A name shows at least this much of itself (or all of a shorter one).
const NAME_ROOM = 64;

// What is wrong with the layout now, or '' when nothing is.
const problem = ([sel, room]) => {
  const names = [...document.querySelectorAll(sel)];
  if (!names.length) return 'no names';
  if (document.documentElement.scrollWidth > window.innerWidth) {
    return `the page is ${document.documentElement.scrollWidth} px wide`;
  }
  for (const el of names) {
    const r = el.getBoundingClientRect();
    if (r.width + 1 < Math.min(room, el.scrollWidth)) return `"${el.textContent}" gets ${Math.round(r.width)} px`;
    if (r.left < 0 || r.right > window.innerWidth + 0.5) return `"${el.textContent}" lies at ${Math.round(r.left)}..${Math.round(r.right)}`;
  }
  const first = names[0].getBoundingClientRect();
  const hit = document.elementFromPoint(first.left + Math.min(first.width / 2, 24), first.top + first.height / 2);
  return names[0].contains(hit) ? '' : `a click on "${names[0].textContent}" reaches ${hit?.outerHTML.slice(0, 80)}`;
};

const LISTS = (fx) => [
  ['admin', '/', '[data-testid="files-table"] .file-title'],
  ['admin', '/?view=trash', '[data-testid="files-table"] .file-title'],
  ['admin', `/library/${fx.library}`, '[data-testid="lib-table"] .file-title'],
  ['admin', '/library', '[data-testid^="library-open-"]'],
  ['admin', '/myshare', '[data-testid^="share-row-"] .share-title'],
  ['user', '/sharetome', '[data-testid="tome-table"] [data-testid^="tome-view-"]'],
  ['admin', '/aria2', '[data-testid^="offline-name-"]'],
  ['admin', '/davmount', '[data-testid^="webdav-name-"]'],
  ['visitor', `/s/${fx.shares.folder}`, '[data-testid="share-table"] tbody .share-entry a'],
];

test('every list keeps its names readable and clickable, and the page no wider than the window, from 320 to 1920 px', async (t) => {
  const fx = await fixtures();
  for (const [role, where, names] of LISTS(fx)) {
    const page = await pageAs(() => openPage(browser, t), fx, role, srv);
    await page.setViewportSize({ width: 1366, height: 900 });
    await page.goto(`${srv.base}${where}`);
    await page.locator(names).first().waitFor();
    const check = `(${problem})(${JSON.stringify([names, NAME_ROOM])})`;
    for (const width of WIDTHS) {
      await page.setViewportSize({ width, height: 900 });
      const settled = await page.waitForFunction(`!(${check})`, null, { polling: 'raf', timeout: WAIT_MS }).then(() => true, () => false);
      if (!settled) assert.fail(`${where} at ${width} px: ${await page.evaluate(check)}`);
    }
    await page.close();
  }
});
