// Phone widths: the file browser and a visitor's share page keep every name
// readable from 360 to 430 px, the less important columns give way, and no
// page scrolls sideways; a row's actions are one tap away in its menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openDb } from '../api/helpers/server.mjs';
import { WAIT_MS, openPage } from './helpers/browser.mjs';
import { driveSuite, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));

const WIDTHS = [360, 390, 430];
const LONG = '二〇二四年度部门工作总结与下一年计划（定稿）.docx';

// How wide the page is beside the screen, and the width each name's cell
// gives it; with `settled`, only once the table has laid itself out for the
// screen (its columns are measured a frame or more after a resize): the page
// as wide as the screen and `count` names each at least 45 % of it.
const widths = ([sel, count, settled]) => {
  const m = {
    page: document.documentElement.scrollWidth,
    screen: window.innerWidth,
    names: [...document.querySelectorAll(sel)].map((el) => Math.round(el.closest('td').getBoundingClientRect().width)),
  };
  const ok = m.page === m.screen && m.names.length === count && Math.min(...m.names) >= m.screen * 0.45;
  return !settled || ok ? m : null;
};

// The widths once settled, or as they stand when that does not come.
async function measure(page, nameSelector, count) {
  await page.waitForFunction(widths, [nameSelector, count, true], { polling: 'raf', timeout: WAIT_MS }).catch(() => {});
  return page.evaluate(widths, [nameSelector, count, false]);
}

test('the file browser keeps names readable and the page as wide as the phone', async (t) => {
  const [folder] = storeItems(srv, null, [['项目文档', null], [LONG, Buffer.from('x'.repeat(4096))], ['a.txt', Buffer.from('a\n')]]);
  const page = await signInToFiles(browser, srv, t);
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByTestId(`file-open-${folder.file_id}`).waitFor();
    await page.getByTestId('files-table').locator('thead th').filter({ hasText: '大小' }).waitFor({ state: 'detached' });
    const m = await measure(page, '[data-testid^="file-name-"]', 3);
    assert.equal(m.page, m.screen, `${width}px: the page scrolls sideways`);
    assert.equal(m.names.length, 3);
    assert.ok(Math.min(...m.names) >= width * 0.45, `${width}px: names ${m.names}`);
  }
  // The actions of a row, folded into its menu.
  const [row] = await page.evaluate(() => [...document.querySelectorAll('[data-testid^="file-more-"]')].map((e) => e.dataset.testid));
  await page.getByTestId(row).click();
  const id = row.slice('file-more-'.length);
  await page.getByTestId(`file-rename-${id}`).click();
  await page.getByTestId('rename-dialog').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
});

test('a visitor\'s share page keeps names readable and the page as wide as the phone', async (t) => {
  const [folder] = storeItems(srv, null, [['分享的文件夹', null]]);
  storeItems(srv, folder, [[LONG, Buffer.from('y'.repeat(2048))], ['说明.txt', Buffer.from('read me\n')]]);
  const shareId = crypto.randomBytes(20).toString('hex');
  const db = openDb(srv.dir);
  db.prepare(`insert into karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,hasview,hasdown,touid,groupid,libid)
    values (1,1,?,?,'',?,0,'passcode',0,0,0,0,0)`).run(shareId, folder.file_id, Math.floor(Date.now() / 1000));
  db.close();
  const page = await openPage(browser, t);
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${srv.base}/s/${shareId}`);
    await page.getByTestId('share-table').getByText('说明.txt').waitFor();
    const m = await measure(page, '[data-testid="share-table"] tbody .share-entry', 2);
    assert.equal(m.page, m.screen, `${width}px: the page scrolls sideways`);
    assert.equal(m.names.length, 2);
    assert.ok(Math.min(...m.names) >= width * 0.45, `${width}px: names ${m.names}`);
  }
});

// Rows of every kind the other lists show, each with a long name.
function seedLists() {
  const [file] = storeItems(srv, null, [[`共享-${LONG}`, Buffer.from('z'.repeat(1024))]]);
  const now = Math.floor(Date.now() / 1000);
  const db = openDb(srv.dir);
  try {
    db.prepare("insert or ignore into karuv_users (id,group_id,username,email,status,password) values (7,1,'peer','peer@example.com',1,'x')").run();
    const share = db.prepare(`insert into karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,hasview,hasdown,touid,groupid,libid)
      values (?,1,?,?,?,?,0,?,0,0,?,0,0)`);
    share.run(1, crypto.randomBytes(20).toString('hex'), file.file_id, 'ab12', now, 'passcode', 0);
    share.run(7, crypto.randomBytes(20).toString('hex'), file.file_id, '', now, 'user', 1);
    const lib = db.prepare('insert into karuv_library (uid,name,path,addtime,status) values (1,?,?,?,1)')
      .run(`资料库-${LONG}`, `${srv.dir}/libraries/${'很长的资料库路径'.repeat(4)}`, now);
    db.prepare(`insert into karuv_download (uid,driveid,status,type,src,totalsize,downloadedsize,dst,addtime,updatetime)
      values (1,1,2,1,?,1048576,524288,'/',?,?)`).run(`http://127.0.0.1:9/${'很长的下载文件名'.repeat(4)}.iso`, now, now);
    db.prepare("insert into karuv_webdav (uid,driveid,fileid,path,password,addtime,name) values (1,1,0,'/',?,?,?)")
      .run('p'.repeat(32), now, `挂载-${'很长的挂载名称'.repeat(3)}`);
    return { libid: Number(lib.lastInsertRowid) };
  } finally {
    db.close();
  }
}

test('every list keeps its names readable on a phone, and a library opens from its name', async (t) => {
  const { libid } = seedLists();
  const page = await signInToFiles(browser, srv, t);
  const lists = [
    ['/myshare', '[data-testid^="share-row-"]'],
    ['/sharetome', '[data-testid="tome-table"] [data-testid^="tome-view-"]'],
    ['/library', '[data-testid^="library-open-"]'],
    ['/aria2', '[data-testid^="offline-name-"]'],
    ['/davmount', '[data-testid^="webdav-name-"]'],
  ];
  for (const width of WIDTHS) {
    await page.setViewportSize({ width, height: 800 });
    for (const [where, names] of lists) {
      await page.goto(`${srv.base}${where}`);
      await page.locator(names).first().waitFor();
      // (other tests of this file add rows of their own)
      const count = await page.locator(names).count();
      const m = await measure(page, names, count);
      assert.equal(m.page, m.screen, `${where} at ${width}px: the page scrolls sideways`);
      assert.equal(m.names.length, count, where);
      assert.ok(Math.min(...m.names) >= width * 0.45, `${where} at ${width}px: names ${m.names}`);
      if (process.env.KARUV_E2E_SHOTS && width === 390) {
        await page.screenshot({ path: `${process.env.KARUV_E2E_SHOTS}/list${where.replace('/', '-')}-390.png`, fullPage: true });
      }
    }
  }
  await page.goto(`${srv.base}/library`);
  await page.getByTestId(`library-open-${libid}`).click();
  await page.getByTestId('lib-name').waitFor();
  await page.waitForURL(`${srv.base}/library/${libid}`);
});

test('on a phone the menu opens from a named button, as a modal drawer over a backdrop, and folds after a choice', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 800 });
  const opener = page.getByRole('button', { name: '打开菜单', exact: true });
  await opener.waitFor();
  await page.getByTestId('files-views').waitFor();
  const overlap = await page.evaluate(() => {
    const a = document.querySelector('[data-testid="side-open"]').getBoundingClientRect();
    const b = document.querySelector('[data-testid="files-views"] .ant-segmented-item').getBoundingClientRect();
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
  });
  assert.equal(overlap, false, 'the menu button covers the first view');
  // By keyboard: the button takes focus and Enter opens the drawer, which
  // holds the focus until Esc closes it and gives it back.
  await opener.focus();
  await page.keyboard.press('Enter');
  const drawer = page.getByRole('dialog', { name: '菜单' });
  await drawer.waitFor();
  assert.equal(await drawer.getAttribute('aria-modal'), 'true');
  await page.getByTestId('side-mask').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="side"]')?.contains(document.activeElement));
  // Tab stays inside.
  for (let i = 0; i < 12; i += 1) await page.keyboard.press('Tab');
  assert.ok(await page.evaluate(() => document.querySelector('[data-testid="side"]').contains(document.activeElement)), 'Tab left the menu');
  await page.keyboard.press('Escape');
  await drawer.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'side-open');
  // A click on the backdrop closes it too.
  await opener.click();
  await drawer.waitFor();
  await page.getByTestId('side-mask').click({ position: { x: 370, y: 400 } });
  await drawer.waitFor({ state: 'hidden' });
  await opener.click();
  await page.getByTestId('side-myshare').click();
  await page.waitForURL(`${srv.base}/myshare`);
  await drawer.waitFor({ state: 'hidden' });
  // The menu lay over the page: the list kept its width.
  const m = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, screen: window.innerWidth }));
  assert.equal(m.page, m.screen);
});

test('the bar of the ticked rows stays in view when the ticked row is low in a long list', async (t) => {
  const folder = storeItems(srv, null, [['很长的列表', null]])[0];
  const rows = storeItems(srv, folder, Array.from({ length: 45 }, (_, i) => [`第${String(i).padStart(2, '0')}个.txt`, Buffer.from(`${i}`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 700 });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  const low = rows[0];
  const box = page.locator(`.ant-table-row[data-row-key="${low.file_id}"] .ant-checkbox-input`);
  await box.scrollIntoViewIfNeeded();
  await box.check();
  await page.getByTestId('files-selected').waitFor();
  await page.waitForFunction(() => {
    const r = document.querySelector('[data-testid="files-selected"]').getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  });
});

// Whether the element at `css` lies wholly in the screen with nothing over
// its middle: what a finger can see and tap without scrolling sideways.
const tappable = (css) => [...document.querySelectorAll(css)].map((el) => {
  const r = el.getBoundingClientRect();
  const inside = r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= window.innerWidth && r.bottom <= window.innerHeight;
  return inside && el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
});

test('on a phone a picture and a video take the screen\'s width', async (t) => {
  const p = path.join(scratch, 'small.png');
  execFileSync('vips', ['gaussnoise', p, '160', '100']);
  const [folder] = storeItems(srv, null, [['手机预览', null]]);
  const [pic, clip] = storeItems(srv, folder, [['小图.png', fs.readFileSync(p)], ['短片.mp4', crypto.randomBytes(4000)]]);
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  await page.getByTestId(`file-more-${pic.file_id}`).waitFor();
  await page.getByTestId(`file-view-${pic.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="gallery-image"]')?.complete);
  const img = await page.getByTestId('gallery-image').boundingBox();
  assert.ok(img.width >= 390 * 0.85, `the picture is ${img.width}x${img.height}`);
  assert.deepEqual(await page.evaluate(tappable, '[data-testid="gallery-prev"], [data-testid="gallery-next"]'), [true, true]);
  await page.keyboard.press('Escape');
  await page.getByTestId('gallery').waitFor({ state: 'hidden' });

  await page.getByTestId(`file-view-${clip.file_id}`).click();
  const video = await page.getByTestId('video-player').boundingBox();
  assert.ok(video.width >= 390 * 0.85, `the video is ${video.width}x${video.height}`);
});

test('on a phone a row\'s menu near the foot of the screen opens where it has room', async (t) => {
  const [folder] = storeItems(srv, null, [['一长列文件', null]]);
  const rows = storeItems(srv, folder, Array.from({ length: 24 }, (_, i) => [`文件${String(i).padStart(2, '0')}.txt`, Buffer.from(`${i}`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  // Newest first: the first stored row is the list's last.
  const low = page.getByTestId(`file-more-${rows[0].file_id}`);
  await low.waitFor();
  // (Ant turns the menu upwards only where it would make the page longer:
  // a row in the middle of the list, scrolled to the screen's foot, is the
  // one whose menu went off the screen.)
  for (const [row, where] of [[rows[0], 'end'], [rows[6], 'end'], [rows[12], 'start']]) {
    await page.getByTestId(`file-more-${row.file_id}`).evaluate((el, block) => el.scrollIntoView({ block }), where);
    await page.getByTestId(`file-more-${row.file_id}`).click();
    const menu = page.getByTestId(`file-delete-${row.file_id}`);
    await menu.waitFor();
    const box = await page.locator('.ant-dropdown:visible').boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 844, `${where}: the menu spans ${box.y}..${box.y + box.height}`);
    await page.keyboard.press('Escape');
    await menu.waitFor({ state: 'hidden' });
  }
});

test('on a phone every tab of the file browser can be seen and tapped', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  for (const width of [360, 390]) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByTestId('files-views').waitFor();
    const tabs = '[data-testid="files-views"] .ant-segmented-item';
    await page.waitForFunction((css) => document.querySelectorAll(css).length === 8, tabs);
    assert.deepEqual(await page.evaluate(tappable, tabs), Array(8).fill(true), `${width}px`);
  }
  await page.locator('[data-testid="files-views"] .ant-segmented-item').filter({ hasText: '回收站' }).click();
  await page.waitForURL(`${srv.base}/?view=trash`);
});

test('on a phone the console\'s tables keep each row\'s actions in the screen', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 844 });
  for (const [where, table] of [['/setting/user', 'user-table'], ['/setting/auth', 'group-table'], ['/setting/drive', 'drive-table'], ['/setting/ploy', 'ploy-table']]) {
    await page.goto(`${srv.base}${where}`);
    const cells = `[data-testid="${table}"] tbody tr[data-row-key] td:last-child`;
    await page.locator(cells).first().waitFor();
    const seen = await page.evaluate(tappable, cells);
    assert.ok(seen.length > 0 && seen.every(Boolean), `${where}: ${seen}`);
    const m = await page.evaluate(() => ({ page: document.documentElement.scrollWidth, screen: window.innerWidth }));
    assert.equal(m.page, m.screen, `${where}: the page scrolls sideways`);
  }
});
