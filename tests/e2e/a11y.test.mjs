// What a screen reader meets: axe-core checks every screen of the
// administrator, an ordinary user and a visitor at a phone's, a tablet's
// and a laptop's width, and none may have a critical or serious violation.
// Every screen has one level-one heading, the page's language is one
// assistive technology knows, and no control or icon is read out by an
// icon's English name; the editor, the picture viewer and a row's menu are
// checked open.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { openPage } from './helpers/browser.mjs';
import { driveSuite, storeItems } from './helpers/drive.mjs';
import { pageAs, seedScreens } from './helpers/screens.mjs';

const AXE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const WIDTHS = [1920, 1366, 1280, 1024, 768, 390, 320];
const GRAVE = ['critical', 'serious'];

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));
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

// What a reader says that is an icon's English name ("star" beside 收藏):
// every control is named by its Chinese label, and icons are left out.
async function iconNames(page) {
  const icons = await page.evaluate(() => [...new Set([...document.querySelectorAll('.anticon')]
    .flatMap((el) => [...el.classList].filter((c) => c.startsWith('anticon-')).map((c) => c.slice('anticon-'.length))))]);
  const cdp = await page.context().newCDPSession(page);
  try {
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    return nodes.filter((n) => !n.ignored && String(n.name?.value || '').split(/\s+/).some((w) => icons.includes(w)))
      .map((n) => ({ role: n.role?.value, name: n.name.value }));
  } finally {
    await cdp.detach();
  }
}

// What is wrong at each width: grave axe rules and icon names.
async function findings(page, screen) {
  const found = [];
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await drawn(page);
    for (const v of await violations(page)) found.push({ screen, width, ...v });
    for (const n of await iconNames(page)) found.push({ screen, width, rule: 'icon-name', ...n });
  }
  return found;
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
        for (const n of await iconNames(page)) found.push({ screen: name, width, rule: 'icon-name', ...n });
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

test('the editor, the picture viewer and a row\'s menu open pass axe and name their controls in Chinese', async (t) => {
  const fx = await fixtures();
  const picture = path.join(scratch, 'a11y.png');
  execFileSync('vips', ['gaussnoise', picture, '160', '100']);
  const [folder] = storeItems(srv, null, [['无障碍', null]]);
  const [pic, text] = storeItems(srv, folder, [['色块.png', fs.readFileSync(picture)], ['笔记.txt', Buffer.from('notes\n')]]);
  storeItems(srv, folder, [['色块副本.png', fs.readFileSync(picture)]]);
  const page = await pageAs(() => openPage(browser, t), fx, 'admin', srv);
  await page.setViewportSize({ width: WIDTHS[0], height: 800 });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  const found = [];
  await page.getByTestId(`file-view-${text.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === 'notes\n');
  found.push(...await findings(page, '编辑器'));
  await page.getByTestId('editor-close').click();
  await page.getByTestId('editor').waitFor({ state: 'hidden' });

  await page.setViewportSize({ width: WIDTHS[0], height: 800 });
  await page.getByTestId(`file-view-${pic.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="gallery-image"]')?.complete);
  found.push(...await findings(page, '图片'));
  await page.keyboard.press('Escape');
  await page.getByTestId('gallery').waitFor({ state: 'hidden' });

  await page.setViewportSize({ width: 390, height: 800 });
  await page.getByTestId(`file-more-${pic.file_id}`).click();
  await page.getByTestId(`file-rename-${pic.file_id}`).waitFor();
  for (const v of await violations(page)) found.push({ screen: '更多操作', width: 390, ...v });
  for (const n of await iconNames(page)) found.push({ screen: '更多操作', width: 390, rule: 'icon-name', ...n });
  assert.deepEqual(found, [], `${found.length} findings`);
});

test('a name link under the pointer keeps its contrast on every list', async (t) => {
  const fx = await fixtures();
  const lists = [
    ['/', '[data-testid="files-table"] .file-title'],
    [`/library/${fx.library}`, '[data-testid="lib-table"] .file-title'],
    ['/library', '[data-testid^="library-open-"]'],
  ];
  const found = [];
  const page = await pageAs(() => openPage(browser, t), fx, 'admin', srv);
  await page.setViewportSize({ width: WIDTHS[0], height: 800 });
  for (const [where, names] of lists) {
    await page.goto(`${srv.base}${where}`);
    await page.locator(names).first().hover();
    await page.waitForFunction((css) => document.querySelector(css).matches(':hover'), names);
    await drawn(page);
    for (const v of await violations(page)) found.push({ screen: where, ...v });
  }
  assert.deepEqual(found, [], `${found.length} findings`);
});
