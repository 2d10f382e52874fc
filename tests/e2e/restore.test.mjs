// Restoring from the bins in the browser: each bin row tells where it came
// from (a column on a wide screen, a line under the name on a phone), and
// 还原 opens the folder picker in that folder, so one confirmation puts the
// item back where it was; a folder that is gone leaves the top.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Libraries } from '../api/helpers/library.mjs';
import { replyOf } from './helpers/browser.mjs';
import { driveSuite, notice, onDisk, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
let L;
let admin;
driveSuite((s) => {
  ({ srv, browser } = s);
  L = new Libraries(srv);
  admin = L.admin();
});

const token = () => L.admin().headers;
async function api(route, body) {
  const res = await srv.request({ method: 'POST', path: route, headers: { ...token(), 'content-type': 'application/json' }, body: JSON.stringify(body) });
  const reply = res.json();
  assert.equal(reply.status, 1, `${route}: ${res.text}`);
  return reply;
}

// The page as wide as the screen, and the name's cell at least 45 % of it.
const fits = (sel) => {
  const cells = [...document.querySelectorAll(sel)].map((el) => el.closest('td').getBoundingClientRect().width);
  return document.documentElement.scrollWidth === window.innerWidth && cells.length > 0 && Math.min(...cells) >= window.innerWidth * 0.45;
};

test('the drive bin shows where items came from and restores into that folder, at 1366 and 390 px', async (t) => {
  const [project] = storeItems(srv, null, [['项目', null]]);
  const [reports] = storeItems(srv, project, [['报告', null]]);
  const [q3] = storeItems(srv, reports, [['第三季度总结.txt', Buffer.from('q3')]]);
  const [scratch] = storeItems(srv, null, [['草稿', null]]);
  const [idea] = storeItems(srv, scratch, [['想法.txt', Buffer.from('idea')]]);
  await api('/api/file/delete', { driveid: '1', fileids: [q3.file_id, idea.file_id] });
  await api('/api/file/delete', { driveid: '1', fileids: [scratch.file_id] });

  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.goto(`${srv.base}/?view=trash`);
  await page.getByTestId(`file-origin-${q3.file_id}`).getByText('/项目/报告', { exact: true }).waitFor();
  await page.getByTestId(`file-origin-${idea.file_id}`).getByText('原文件夹已不存在', { exact: true }).waitFor();
  await page.getByTestId(`file-origin-${scratch.file_id}`).getByText('/', { exact: true }).waitFor();

  // 还原 opens where the file was: one confirmation puts it back.
  await page.getByTestId(`file-restore-${q3.file_id}`).click();
  await page.getByTestId('picker-target').getByText('目标位置：/项目/报告', { exact: true }).waitFor();
  await page.getByTestId('picker-crumb-2').getByText('报告').waitFor();
  const reply = await replyOf(page, '/api/file/restore', () => page.getByTestId('picker-confirm').click());
  assert.deepEqual(reply, { msg: '移动成功', status: 1 });
  await notice(page, '移动成功').waitFor();
  assert.equal(fs.readFileSync(onDisk(srv, '/项目/报告/第三季度总结.txt'), 'utf8'), 'q3');
  await page.getByTestId(`file-origin-${q3.file_id}`).waitFor({ state: 'detached' });

  // A folder that is no longer there opens the picker at the top.
  await page.getByTestId(`file-restore-${idea.file_id}`).click();
  await page.getByTestId('picker-target').getByText('目标位置：/', { exact: true }).waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
  await page.getByTestId('folder-picker').waitFor({ state: 'detached' });

  // On a phone the origin goes under the name, which keeps the row.
  await page.setViewportSize({ width: 390, height: 800 });
  await page.getByTestId(`file-origin-${idea.file_id}`).getByText('原位置：原文件夹已不存在').waitFor();
  await page.waitForFunction(fits, '[data-testid="files-table"] .file-title', { polling: 'raf' });
});

test('the library bin shows each item in its library and restores it where it was', async (t) => {
  const lib = await L.addLibrary(admin);
  const made = await L.call(admin, 'createfolder', { name: '合同', libid: String(lib.id), p_file_id: 'root', type: 'folder' });
  const contracts = L.row(made.fileid);
  L.put(lib, '/合同/租赁.txt', 'lease');
  await L.scan(admin, lib);
  await L.settled(lib, 2);
  const lease = L.byPath(lib, '/合同/租赁.txt');
  await L.ok(admin, 'deletefiles', { fileids: [lease.file_id], libid: String(lib.id) });

  const page = await signInToFiles(browser, srv, t);
  for (const width of [1366, 390]) {
    await page.setViewportSize({ width, height: 800 });
    await page.goto(`${srv.base}/library/${lib.id}?view=trash`);
    const origin = page.getByTestId(`lib-origin-${lease.file_id}`);
    await origin.getByText(width > 400 ? `${lib.name}/合同` : `原位置：${lib.name}/合同`, { exact: true }).waitFor();
    if (width < 400) await page.waitForFunction(fits, '[data-testid="lib-table"] .file-title', { polling: 'raf' });
  }
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.getByTestId(`lib-restore-${lease.file_id}`).click();
  await page.getByTestId('picker-target').getByText('目标位置：/合同', { exact: true }).waitFor();
  const reply = await replyOf(page, '/api/library/restore', () => page.getByTestId('picker-confirm').click());
  assert.deepEqual([reply.status, reply.msg], [1, '移动成功'], JSON.stringify(reply));
  const back = L.row(lease.file_id);
  assert.deepEqual([back.libid, back.p_file_id, back.path, back.status], [lib.id, contracts.file_id, '/合同/租赁.txt', 1]);
  assert.equal(fs.readFileSync(path.join(lib.path, '合同', '租赁.txt'), 'utf8'), 'lease');
});
