// Phone widths: the file browser and a visitor's share page keep every name
// readable from 360 to 430 px, the less important columns give way, and no
// page scrolls sideways; a row's actions are one tap away in its menu.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { openDb } from '../api/helpers/server.mjs';
import { WAIT_MS, openPage } from './helpers/browser.mjs';
import { driveSuite, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));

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
