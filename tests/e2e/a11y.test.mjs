// What a screen reader meets: axe-core checks every screen of the
// administrator, an ordinary user and a visitor at a phone's, a tablet's
// and a laptop's width, and none may have a critical or serious violation.
// Every screen has one level-one heading, and the page's language is one
// assistive technology knows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { openPage } from './helpers/browser.mjs';
import { driveSuite } from './helpers/drive.mjs';
import { pageAs, seedScreens } from './helpers/screens.mjs';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WIDTHS = [1366, 768, 390];
const GRAVE = ['critical', 'serious'];

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));
// Seeded once, by the first test.
let seeded = null;
const fixtures = () => (seeded ??= seedScreens(srv));

// Two frames: the layout a resize brings has been drawn.
const drawn = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.addScriptTag({ content: AXE });
  return page.evaluate(async (grave) => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => grave.includes(v.impact)).map((v) => ({
      rule: v.id,
      impact: v.impact,
      nodes: v.nodes.length,
      first: v.nodes[0]?.target.join(' '),
    }));
  }, GRAVE);
}

for (const role of ['admin', 'user', 'visitor']) {
  test(`every screen of the ${role} passes axe at ${WIDTHS.join(', ')} px`, async (t) => {
    const fx = await fixtures();
    const found = [];
    for (const [name, where, ready] of fx.screens[role]) {
      const page = await pageAs(() => openPage(browser, t), fx, role, srv);
      await page.setViewportSize({ width: WIDTHS[0], height: 800 });
      await page.goto(`${srv.base}${where}`);
      await page.locator(ready).first().waitFor();
      for (const width of WIDTHS) {
        await page.setViewportSize({ width, height: 800 });
        await drawn(page);
        const page1 = await page.evaluate(() => ({
          lang: document.documentElement.lang,
          h1: document.querySelectorAll('h1').length,
        }));
        for (const v of await violations(page)) found.push({ screen: name, width, ...v });
        if (!/^[a-z]{2,3}(-[A-Za-z0-9]{2,8})*$/.test(page1.lang)) found.push({ screen: name, width, rule: 'lang', value: page1.lang });
        if (page1.h1 !== 1) found.push({ screen: name, width, rule: 'h1', value: page1.h1 });
      }
      await page.close();
    }
    if (process.env.KARUV_AXE_REPORT) {
      fs.appendFileSync(process.env.KARUV_AXE_REPORT, `${JSON.stringify({ role, found })}\n`);
    }
    assert.deepEqual(found, [], `${role}: ${found.length} findings`);
  });
}
