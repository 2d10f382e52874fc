// The offline-download page in the browser against aria2c and a local
// source: a link added into a folder, its bar moving, pause and resume, the
// file in the file browser, a 404 task's error and its deletion; the
// settings screen's connection test; the page refused without the right.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { mintToken, openDb } from '../api/helpers/server.mjs';
import { Aria2, Source } from '../api/helpers/aria2.mjs';
import {
  WAIT_MS, launchBrowser, openPage, replyOf, signIn, startFreshServer, waitSignedIn, query,
} from './helpers/browser.mjs';

let srv;
let browser;
let aria;
let src;
let work;

before(async () => {
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'offline-e2e-'));
  aria = await Aria2.start({ dir: path.join(work, 'aria-default') });
  src = await Source.start(path.join(work, 'source'));
  srv = await startFreshServer({
    aria2_rpcurl: aria.url('ws'), aria2_token: aria.secret, aria2_tmp_dir: path.join(work, 'tmp'),
    aria2_interval: '1', aria2_allow_private: '1',
  });
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (2,1,'bob','bob@example.com',1,'x')").run();
  db.close();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
  await aria?.stop();
  await src?.stop();
  await fsp.rm(work, { recursive: true, force: true });
});

async function signInAdmin(t) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  return page;
}

const taskRow = (name) => query(srv, 'select * from karuv_download where src like ? order by id desc limit 1', `%${name}`)[0];

// The task is the server's once the add is answered.
async function added(page) {
  const reply = await replyOf(page, '/api/aria2/add', () => page.getByTestId('offline-add-submit').click());
  assert.equal(reply.status, 1, JSON.stringify(reply));
}

test('a link lands in the chosen folder while the page follows it; a 404 shows its error and is deleted', async (t) => {
  const data = crypto.randomBytes(600 * 1024);
  fs.mkdirSync(path.join(src.root), { recursive: true });
  fs.writeFileSync(path.join(src.root, 'movie.bin'), data);
  const page = await signInAdmin(t);
  // A folder to download into.
  const db = openDb(srv.dir);
  const folderId = crypto.randomBytes(20).toString('hex');
  db.prepare(`insert into karuv_files (uid,drive_id,file_id,p_file_id,name,addtime,updatetime,status,type,path,deep)
    values (1,1,?, 'root','下载',1,1,1,'folder','/下载',1)`).run(folderId);
  db.close();
  fs.mkdirSync(path.join(srv.dir, 'files', '1', '下载'), { recursive: true });

  await page.goto(`${srv.base}/aria2`);
  await page.getByTestId('offline-view').waitFor();
  await page.getByTestId('offline-add').click();
  await page.getByTestId('offline-add-url').fill(`http://127.0.0.1:${src.port}/slow128/movie.bin`);
  await page.getByTestId('offline-add-pick').click();
  await page.locator('.ant-modal:visible').getByText('下载', { exact: true }).click();
  await page.getByTestId('picker-confirm').click();
  assert.equal(await page.getByTestId('offline-add-dst').inputValue(), '/下载');
  await added(page);
  const row = taskRow('movie.bin');
  assert.deepEqual([row.pfileid, row.dst], [folderId, '/下载']);
  const bar = page.getByTestId(`offline-progress-${row.id}`);
  await page.waitForFunction((el) => Number(el.dataset.percent) > 0 && Number(el.dataset.percent) < 100, await bar.elementHandle());

  await page.getByTestId(`offline-pause-${row.id}`).click();
  await page.getByTestId(`offline-status-${row.id}`).getByText('已暂停').waitFor();
  await page.getByTestId(`offline-start-${row.id}`).click();
  await page.getByTestId(`offline-status-${row.id}`).getByText(/下载中|已完成/).waitFor();
  await page.getByTestId(`offline-transfer-${row.id}`).getByText('已转存').waitFor({ timeout: 2 * WAIT_MS });
  assert.ok(fs.readFileSync(path.join(srv.dir, 'files', '1', '下载', 'movie.bin')).equals(data));

  // The file browser shows it in the folder.
  await page.getByTestId('side-files').click();
  await page.getByText('下载', { exact: true }).first().dblclick();
  await page.getByText('movie.bin').first().waitFor();

  // A missing file ends with the engine's message, and goes when deleted.
  await page.goto(`${srv.base}/aria2`);
  await page.getByTestId('offline-add').click();
  await page.getByTestId('offline-add-url').fill(`http://127.0.0.1:${src.port}/missing.bin`);
  await added(page);
  const missing = taskRow('missing.bin');
  await page.getByTestId(`offline-status-${missing.id}`).getByText('下载失败').waitFor();
  await page.getByTestId(`offline-error-${missing.id}`).waitFor();
  // In Chinese words, with the engine's English as the detail.
  const said = await page.getByTestId(`offline-error-${missing.id}`).innerText();
  assert.match(said, /^[\u4e00-\u9fa5]+（[\x20-\x7e]+）$/, said);
  assert.ok(said.includes(taskRow('missing.bin').error), said);
  await page.getByTestId(`offline-cancel-${missing.id}`).click();
  await page.getByTestId('offline-cancel-confirm').click();
  await page.getByTestId(`offline-status-${missing.id}`).waitFor({ state: 'detached' });
  assert.equal(taskRow('missing.bin'), undefined);
});

test('the settings screen tests the saved connection', async (t) => {
  const page = await signInAdmin(t);
  await page.goto(`${srv.base}/setting/set`);
  await page.getByRole('tab', { name: '离线下载' }).click();
  await page.getByTestId('aria2-test').click();
  await page.getByTestId('aria2-test-result').getByText(/连接成功，Aria2 版本 \d+\.\d+\.\d+/).waitFor();
  assert.equal(await page.getByTestId('aria2-test-unsaved').count(), 0);

  // A relative temporary folder: the field, the save and the test say what users would meet.
  const good = await page.getByTestId('setting-aria2_tmp_dir').inputValue();
  await page.getByTestId('setting-aria2_tmp_dir').fill('tmp');
  await page.getByTestId('setting-aria2_tmp_dir-item').getByText('必须是以 / 开头的绝对路径').waitFor();
  // Until it is saved, the test says it uses the saved settings.
  await page.getByTestId('aria2-test-unsaved').getByText('测试连接使用已保存的设置，请先保存修改').waitFor();
  await page.getByTestId('settings-save').click();
  await page.locator('.ant-message-warning').getByText(/临时下载目录必须是以 \/ 开头的绝对路径/).waitFor();
  await page.getByTestId('aria2-test-unsaved').waitFor({ state: 'hidden' });
  await page.getByTestId('aria2-test').click();
  await page.getByTestId('aria2-test-result').getByText(/已连接 Aria2，但临时下载目录必须是以 \/ 开头的绝对路径/).waitFor();
  await page.getByTestId('setting-aria2_tmp_dir').fill(good);
  await page.getByTestId('settings-save').click();
  await page.getByTestId('aria2-test').click();
  await page.getByTestId('aria2-test-result').getByText(/连接成功，Aria2 版本/).waitFor();
});

test('without the right the entry is not offered and the page says so', async (t) => {
  const page = await openPage(browser, t);
  const token = mintToken(srv.key(), { id: '2' });
  await page.goto(`${srv.base}/login`);
  await page.evaluate((tok) => window.localStorage.setItem('token', tok), token);
  await page.goto(`${srv.base}/aria2`);
  await page.getByTestId('offline-view').waitFor();
  await page.locator('.ant-message').getByText('您没有访问权限').first().waitFor();
  assert.equal(await page.getByTestId('side-aria2').count(), 0);
});

test('several links with one refused: the dialog tells which were added and why the other was not, and a second 添加 sends only that one', async (t) => {
  const page = await signInAdmin(t);
  await page.goto(`${srv.base}/aria2`);
  const good = [`http://127.0.0.1:${src.port}/slow128/first.bin`, `http://127.0.0.1:${src.port}/slow128/second.bin`];
  const bad = 'gopher://127.0.0.1/不支持.bin';
  await page.getByTestId('offline-add').click();
  await page.getByTestId('offline-add-url').fill([good[0], bad, good[1]].join('\n'));
  const sent = [];
  page.on('request', (r) => {
    if (new URL(r.url()).pathname === '/api/aria2/add') sent.push(r.postDataJSON().url);
  });
  await page.getByTestId('offline-add-submit').click();
  const outcome = page.getByTestId('offline-add-outcome');
  await outcome.waitFor();
  assert.match(await outcome.innerText(), /已添加 2 个链接，1 个未添加/);
  assert.deepEqual(await page.getByTestId('offline-add-added').allInnerTexts(), good);
  assert.deepEqual(await page.getByTestId('offline-add-refused').allInnerTexts(), [`${bad}：下载地址协议不支持`]);
  assert.equal(await page.getByTestId('offline-add-url').inputValue(), bad);
  for (const link of good) assert.equal(query(srv, 'select count(*) as n from karuv_download where src=?', link)[0].n, 1, link);

  // Again: only the refused link is sent, and nothing is added twice.
  const again = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/aria2/add');
  await page.getByTestId('offline-add-submit').click();
  assert.equal((await (await again).json()).msg, '下载地址协议不支持');
  await page.getByTestId('offline-add-error').getByText('下载地址协议不支持').waitFor();
  assert.deepEqual(sent, [good[0], bad, good[1], bad]);
  for (const link of good) assert.equal(query(srv, 'select count(*) as n from karuv_download where src=?', link)[0].n, 1, link);

  // Mended, it goes and the dialog closes.
  const fixed = `http://127.0.0.1:${src.port}/slow128/third.bin`;
  await page.getByTestId('offline-add-url').fill(fixed);
  await added(page);
  await page.getByTestId('offline-add-url').waitFor({ state: 'hidden' });
  for (const link of [...good, fixed]) {
    const [row] = query(srv, 'select id from karuv_download where src=?', link);
    await page.getByTestId(`offline-cancel-${row.id}`).click();
    await page.getByTestId('offline-cancel-confirm').click();
    await page.getByTestId(`offline-status-${row.id}`).waitFor({ state: 'detached' });
  }
});
