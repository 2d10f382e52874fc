// Every list at every width from a small phone to a wide screen, 16 px at a
// time: the page never scrolls sideways and each row's name keeps room
// enough to read and is what a click on it reaches. One load per list; the
// window is resized in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { WAIT_MS, openPage } from './helpers/browser.mjs';
import { driveSuite } from './helpers/drive.mjs';
import { pageAs, seedScreens } from './helpers/screens.mjs';
import { openDb } from '../api/helpers/server.mjs';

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

// Whether each element at `css` lies wholly in the window and in the box
// its table scrolls in, with nothing over its middle.
const inView = (css) => [...document.querySelectorAll(css)].map((el) => {
  const r = el.getBoundingClientRect();
  const box = el.closest('.ant-table-content, .ant-table-body')?.getBoundingClientRect();
  const inside = (o) => r.width > 0 && r.left >= o.left - 0.5 && r.right <= o.right + 0.5;
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return inside({ left: 0, right: window.innerWidth }) && Boolean(box) && inside(box) && el.contains(hit) ? '' : el.dataset.testid;
}).filter(Boolean);

test('the console tables keep every row\'s actions in view at 768, 1024 and 1280 px', async (t) => {
  const fx = await fixtures();
  const long = '很长的内容'.repeat(8);
  const now = Math.floor(Date.now() / 1000);
  const db = openDb(srv.dir);
  try {
    db.prepare("insert into karuv_users (group_id,username,email,nickname,status,password,regtime) values (1,?,?,?,1,'x',?)")
      .run(`用户${long}`, `${'mail'.repeat(12)}@example.com`, long, now);
    db.prepare("insert into karuv_ploy (title,name,path,status,addtime) values (?,'local',?,1,?)").run(`策略${long}`, `/srv/${'folder/'.repeat(12)}`, now);
    db.prepare("insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (1,1,?,'1','admin',1073741824,?)").run(`空间${long}`, now);
  } finally {
    db.close();
  }
  const tables = [
    ['/setting/user', 'user-table', ['edit', 'scan', 'delete']],
    ['/setting/ploy', 'ploy-table', ['edit', 'setdef', 'delete']],
    ['/setting/drive', 'drive-table', ['edit', 'delete']],
  ];
  const page = await pageAs(() => openPage(browser, t), fx, 'admin', srv);
  for (const [where, table, actions] of tables) {
    await page.setViewportSize({ width: 1280, height: 900 });
    await page.goto(`${srv.base}${where}`);
    const prefix = table.replace('-table', '');
    const css = actions.map((a) => `[data-testid="${table}"] [data-testid^="${prefix}-${a}-"]`).join(', ');
    await page.locator(css).first().waitFor();
    for (const width of [768, 1024, 1280]) {
      await page.setViewportSize({ width, height: 900 });
      const settled = await page.waitForFunction(`!(${inView})(${JSON.stringify(css)}).length`, null, { polling: 'raf', timeout: WAIT_MS })
        .then(() => true, () => false);
      if (!settled) assert.fail(`${where} at ${width} px: out of view ${await page.evaluate(`(${inView})(${JSON.stringify(css)})`)}`);
    }
  }
});
