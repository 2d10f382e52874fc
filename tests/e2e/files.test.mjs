// The file browser of the main page: folders and breadcrumbs, server-side
// sorting and paging, the category, search and favourite views, and the
// edits (rename, move, trash, restore, delete for good) with the refusals
// shown. Items lie on the administrator's local drive, in the catalogue and
// on the disk under the policy folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openDb } from '../api/helpers/server.mjs';
import {
  expectTexts, launchBrowser, openPage, replyOf, signIn, startFreshServer, waitSignedIn, query as queryDb,
} from './helpers/browser.mjs';

let srv;
let browser;

before(async () => {
  srv = await startFreshServer();
  browser = await launchBrowser();
  const db = openDb(srv.dir);
  db.prepare('update karuv_ploy set thumb=1 where id=1').run();
  db.close();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
});

const query = (sql, ...args) => queryDb(srv, sql, ...args);

// The administrator's drive 1 keeps its content under ./files/1 of the working folder.
const onDisk = (p) => path.join(srv.dir, 'files', '1', ...p.split('/').filter(Boolean));

const CATEGORY = { jpg: 'images', png: 'images', mp4: 'video', mp3: 'audio', pdf: 'doc', txt: 'doc', md: 'doc' };
let clock = Math.floor(Date.now() / 1000) - 10 * 24 * 3600;

// Adds items in the order given; each gets a later update time than the last,
// so the default order (newest first) is known.
function addItems(items) {
  const db = openDb(srv.dir);
  const insert = db.prepare(`insert into karuv_files
    (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
     content_hash,content_hash_name,size,type,path,deep)
    values (1,1,@file_id,@p_file_id,@name,@ext,@time,@time,1,@category,@hash,@hash_name,@size,@type,@path,@deep)`);
  const made = [];
  db.transaction(() => {
    for (const { name, parent, folder = false, size = 0 } of items) {
      const p = `${parent ? parent.path : ''}/${name}`;
      const ext = folder || !name.includes('.') ? '' : name.slice(name.lastIndexOf('.') + 1).toLowerCase();
      const row = {
        file_id: crypto.randomBytes(20).toString('hex'),
        p_file_id: parent ? parent.file_id : 'root',
        name,
        ext,
        time: (clock += 60),
        category: folder ? '' : CATEGORY[ext] || 'others',
        hash: folder ? '' : crypto.randomBytes(20).toString('hex'),
        hash_name: folder ? '' : 'sha1',
        size,
        type: folder ? 'folder' : 'file',
        path: p,
        deep: parent ? parent.deep + 1 : 1,
      };
      insert.run(row);
      if (folder) fs.mkdirSync(onDisk(p), { recursive: true });
      else fs.writeFileSync(onDisk(p), `content of ${name}\n`);
      made.push(row);
    }
  })();
  db.close();
  return made;
}

const rowOf = (fileId) => query('select name,p_file_id,status,path,deep,favorite from karuv_files where file_id=?', fileId)[0];

async function signInAdmin(t) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.getByTestId('files-table').waitFor();
  return page;
}

const NAMES = '[data-testid="files-table"] tbody tr.ant-table-row .file-title';
// Waits until the list shows exactly these names, in this order (`at.from`
// or `at.only` picks the rows looked at where the server leaves ties
// unordered or other tests' items share the drive).
const expectNames = (page, expected, what = '', at = {}) => expectTexts(page, NAMES, expected, { what, ...at });

// The list call that the action makes and `pick` knows by its body, answered.
const listed = (page, action, pick, route = '/api/file/list') => replyOf(page, route, action, pick);

// A 1×1 transparent PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

const notice = (page, text) => page.locator('.ant-message-notice').filter({ hasText: text }).first();
// The trail of a folder reached by a link is looked up after its list.
const expectCrumbs = (page, expected) => expectTexts(page, '[data-testid="files-crumbs"] .ant-breadcrumb-link', expected);
const chooseView = (page, label) => page.getByTestId('files-views').getByText(label, { exact: true }).click();
const tick = (page, row) => page.locator(`tr[data-row-key="${row.file_id}"] .ant-checkbox-input`).check();

async function confirm(page) {
  await page.getByTestId('files-confirm-ok').click();
  await page.getByTestId('files-confirm').waitFor({ state: 'hidden' });
}

// Walks the picker down the named folders and confirms there.
async function pick(page, rows) {
  await page.getByTestId('folder-picker').waitFor();
  for (const r of rows) await page.getByTestId(`picker-folder-${r.file_id}`).click();
  await page.getByTestId('picker-target').getByText(`目标位置：/${rows.map((r) => r.name).join('/')}`).waitFor();
  await page.getByTestId('picker-confirm').click();
}

test('folders come first; breadcrumbs, deep links, sorting and paging follow the server', async (t) => {
  const [docs, photos, big] = addItems([
    { name: '文档', folder: true },
    { name: '照片', folder: true },
    { name: 'big', folder: true },
  ]);
  const [sub] = addItems([{ name: '子目录', parent: docs, folder: true }]);
  addItems([
    { name: 'report.pdf', parent: docs, size: 1536 },
    { name: 'deep.txt', parent: sub, size: 5 },
    { name: 'cat.jpg', parent: photos, size: 2048 },
    { name: 'b.mp4', size: 2 * 2 ** 20 },
    { name: 'a.txt', size: 10 },
    { name: 'c.mp3', size: 3 * 2 ** 30 + 2 ** 29 },
  ]);
  addItems(Array.from({ length: 60 }, (_, i) => ({ name: `f${String(i + 1).padStart(3, '0')}.txt`, parent: big, size: i })));

  const page = await signInAdmin(t);
  // Newest first by default, folders before files whatever their time.
  await expectNames(page, ['big', '照片', '文档', 'c.mp3', 'a.txt', 'b.mp4']);
  const [size] = await page.getByTestId(`file-size-${query("select file_id from karuv_files where name='c.mp3'")[0].file_id}`).allInnerTexts();
  assert.equal(size, '3.5 GB');

  // Into 文档/子目录 and back up by the breadcrumbs.
  const inFolder = (f) => (b) => b.p_file_id === f.file_id;
  await listed(page, () => page.getByTestId(`file-open-${docs.file_id}`).click(), inFolder(docs));
  await expectNames(page, ['子目录', 'report.pdf']);
  assert.equal(new URL(page.url()).searchParams.get('folder'), docs.file_id);
  await page.getByText('1.5 KB').waitFor();
  await listed(page, () => page.getByTestId(`file-open-${sub.file_id}`).click(), inFolder(sub));
  await expectNames(page, ['deep.txt']);
  await expectCrumbs(page, ['全部文件', '文档', '子目录']);
  await page.getByTestId('crumb-1').click();
  await expectNames(page, ['子目录', 'report.pdf']);
  await expectCrumbs(page, ['全部文件', '文档']);
  await page.goBack();
  await expectNames(page, ['deep.txt']);
  await page.getByTestId('crumb-0').click();
  await expectNames(page, ['big', '照片', '文档', 'c.mp3', 'a.txt', 'b.mp4']);

  // A link straight into the tree rebuilds the trail from the catalogue.
  await page.goto(`${srv.base}/?folder=${sub.file_id}`);
  await expectNames(page, ['deep.txt']);
  await page.getByTestId('crumb-2').getByText('子目录').waitFor();
  await expectCrumbs(page, ['全部文件', '文档', '子目录']);
  await listed(page, () => page.getByTestId('crumb-0').click(), (b) => b.p_file_id === 'root');
  await expectNames(page, ['big', '照片', '文档', 'c.mp3', 'a.txt', 'b.mp4']);

  // Sorting is the server's: the header asks, the list answers in that order.
  const header = (title) => page.getByTestId('files-table').locator('th').filter({ hasText: title });
  const sorted = (by, direction) => (b) => b.order_by === by && b.order_direction === direction;
  await listed(page, () => header('名称').click(), sorted('name', 'ascend'));
  await expectNames(page, ['big', '文档', '照片', 'a.txt', 'b.mp4', 'c.mp3'], 'name ascending (bytes)');
  await listed(page, () => header('名称').click(), sorted('name', 'descend'));
  await expectNames(page, ['照片', '文档', 'big', 'c.mp3', 'b.mp4', 'a.txt'], 'name descending');
  await listed(page, () => header('大小').click(), sorted('size', 'ascend'));
  await expectNames(page, ['a.txt', 'b.mp4', 'c.mp3'], 'size ascending', { from: 3 });

  // Paging: 60 files in pages of 50, the next page offered only while there is one.
  const asked = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/file/list')) asked.push(r.postDataJSON());
  });
  await listed(page, () => page.getByTestId(`file-open-${big.file_id}`).click(), (b) => b.p_file_id === big.file_id && b.page === 1);
  await expectNames(page, Array.from({ length: 50 }, (_, i) => `f${String(i + 1).padStart(3, '0')}.txt`));
  assert.ok(asked.some((b) => b.p_file_id === big.file_id && b.page === 1 && b.limit === 50
    && b.order_by === 'size' && b.order_direction === 'ascend'), JSON.stringify(asked));
  assert.equal(await page.getByTestId('files-prev').isDisabled(), true);
  await listed(page, () => page.getByTestId('files-next').click(), (b) => b.page === 2);
  await expectNames(page, Array.from({ length: 10 }, (_, i) => `f${String(i + 51).padStart(3, '0')}.txt`));
  await page.getByTestId('files-page').getByText('第 2 页').waitFor();
  assert.equal(await page.getByTestId('files-next').isDisabled(), true);
  await listed(page, () => page.getByTestId('files-prev').click(), (b) => b.page === 1);
  await page.getByTestId('files-page').getByText('第 1 页').waitFor();
  await expectNames(page, Array.from({ length: 50 }, (_, i) => `f${String(i + 1).padStart(3, '0')}.txt`));
});

test('the pager counts the rows, keeps page and order in the address through a reload, and a turn shows the list from its top', async (t) => {
  const [long] = addItems([{ name: 'long', folder: true }]);
  addItems(Array.from({ length: 60 }, (_, i) => ({ name: `g${String(i + 1).padStart(3, '0')}.txt`, parent: long, size: i })));
  const gs = (from, n) => Array.from({ length: n }, (_, i) => `g${String(from + i).padStart(3, '0')}.txt`);
  const page = await signInAdmin(t);
  await page.setViewportSize({ width: 1280, height: 720 });
  await listed(page, () => page.getByTestId(`file-open-${long.file_id}`).click(), (b) => b.p_file_id === long.file_id);
  await page.getByTestId('files-total').getByText('共 60 项').waitFor();
  const header = page.getByTestId('files-table').locator('th').filter({ hasText: '名称' });
  await listed(page, () => header.click(), (b) => b.order_by === 'name' && b.order_direction === 'ascend');
  await expectNames(page, gs(1, 50));

  // At the foot of a long page the list's top is out of sight; the next page starts there.
  await page.getByTestId('files-next').scrollIntoViewIfNeeded();
  const listTop = () => page.getByTestId('files-table').evaluate((el) => el.getBoundingClientRect().top);
  assert.ok(await listTop() < 0, 'the top of the list is above the view');
  await listed(page, () => page.getByTestId('files-next').click(), (b) => b.page === 2 && b.order_by === 'name');
  await expectNames(page, gs(51, 10));
  await page.waitForFunction(() => {
    const top = document.querySelector('[data-testid="files-table"]').getBoundingClientRect().top;
    return top >= 0 && top < window.innerHeight;
  });
  const address = () => Object.fromEntries(new URL(page.url()).searchParams);
  assert.deepEqual(address(), { folder: long.file_id, page: '2', sort: 'name', order: 'ascend' });

  // A reload shows the same page in the same order.
  await listed(page, () => page.reload(), (b) => b.p_file_id === long.file_id && b.page === 2
    && b.order_by === 'name' && b.order_direction === 'ascend');
  await expectNames(page, gs(51, 10));
  await page.getByTestId('files-page').getByText('第 2 页').waitFor();
  await page.getByTestId('files-total').getByText('共 60 项').waitFor();
  assert.equal(await header.getAttribute('aria-sort'), 'ascending');
  // Back goes to the page before; another folder starts on its first page, in the same order.
  await listed(page, () => page.goBack(), (b) => b.page === 1 && b.order_by === 'name');
  await expectNames(page, gs(1, 50));
  await listed(page, () => page.getByTestId('crumb-0').click(), (b) => b.p_file_id === 'root' && b.page === 1 && b.order_by === 'name');
  assert.deepEqual(address(), { sort: 'name', order: 'ascend' });
});

test('categories and search span the drive; favourites are marked, listed and unmarked', async (t) => {
  const [shots] = addItems([{ name: 'shots', folder: true }]);
  const [pic, memo] = addItems([
    { name: 'sunset.png', parent: shots, size: 100 },
    { name: 'memo-2024.md', parent: shots, size: 20 },
  ]);
  const [gift] = addItems([{ name: 'gift.png', size: 50 }]);
  const page = await signInAdmin(t);
  // Local covers are the server's thumbnail links, which the page fetches
  // itself with the token cookie; the picture is ours.
  const fetched = [];
  await page.route('**/d/thumb/**', (route) => {
    fetched.push({ url: route.request().url(), cookie: route.request().headers().cookie || '' });
    return route.fulfill({ contentType: 'image/png', body: Buffer.from(PNG, 'base64') });
  });

  // Other tests' items share the drive; only these are looked at.
  const OWN = ['shots', 'sunset.png', 'memo-2024.md', 'gift.png'];
  await listed(page, () => chooseView(page, '图片'), (b) => b.category === 'images');
  await expectNames(page, ['gift.png', 'sunset.png'], 'images', { only: OWN });
  const hash = query('select content_hash h from karuv_files where file_id=?', pic.file_id)[0].h;
  assert.equal(await page.getByTestId(`file-cover-${pic.file_id}`).getAttribute('src'), `${srv.base}/d/thumb/${hash}`);
  await page.waitForFunction((id) => document.querySelector(`[data-testid="file-cover-${id}"]`)?.naturalWidth === 1, pic.file_id);
  const token = await page.evaluate(() => window.localStorage.getItem('token'));
  const sunset = fetched.find((f) => f.url.endsWith(`/d/thumb/${hash}`));
  assert.ok(sunset?.cookie.includes(`token=${encodeURIComponent(token)}`), JSON.stringify(fetched));
  assert.equal(new URL(page.url()).searchParams.get('view'), 'images');
  // The location leads to the folder that holds the item.
  await page.getByTestId(`file-location-${pic.file_id}`).click();
  await expectNames(page, ['memo-2024.md', 'sunset.png']);
  await expectCrumbs(page, ['全部文件', 'shots']);

  // Search looks at the whole drive, files only, letters in any case.
  const reply = await replyOf(page, '/api/file/search', async () => {
    await page.getByTestId('files-search').fill('MEMO');
    await page.getByTestId('files-search').press('Enter');
  });
  assert.equal(reply.status, 1);
  await expectNames(page, ['memo-2024.md']);
  await page.getByTestId('crumb-search').getByText('搜索“MEMO”').waitFor();
  await page.getByTestId('crumb-0').click();
  await expectNames(page, ['shots', 'gift.png'], 'top level', { only: OWN });

  // Favourite marks, from the list and from the favourites view.
  await page.getByTestId(`file-fav-${gift.file_id}`).click();
  await notice(page, '添加收藏成功').waitFor();
  await page.locator(`[data-testid="file-fav-${gift.file_id}"][aria-pressed="true"]`).waitFor();
  await page.getByTestId(`file-open-${shots.file_id}`).click();
  await page.getByTestId(`file-fav-${memo.file_id}`).click();
  await page.locator(`[data-testid="file-fav-${memo.file_id}"][aria-pressed="true"]`).waitFor();
  assert.deepEqual([rowOf(gift.file_id).favorite, rowOf(memo.file_id).favorite], [1, 1]);

  await listed(page, () => chooseView(page, '收藏'), (b) => b.type === 'favorite', '/api/file/favlist');
  // Both were marked within the same second: order them by name.
  await listed(page, () => page.getByTestId('files-table').locator('th').filter({ hasText: '名称' }).click(),
    (b) => b.type === 'favorite' && b.order_by === 'name', '/api/file/favlist');
  await expectNames(page, ['gift.png', 'memo-2024.md']);
  assert.equal(await page.getByTestId('files-search').count(), 0);
  await page.getByTestId(`file-fav-${gift.file_id}`).click();
  await notice(page, '取消收藏成功').waitFor();
  await expectNames(page, ['memo-2024.md']);
  assert.equal(rowOf(gift.file_id).favorite, 0);
});

test('rename, move with the picker, trash, restore, delete for good and empty the trash', async (t) => {
  const [work, archive] = addItems([
    { name: 'work', folder: true },
    { name: 'archive', folder: true },
  ]);
  const [inner] = addItems([{ name: 'inner', parent: archive, folder: true }]);
  const [draft, plan, song, taken] = addItems([
    { name: 'draft.txt', parent: work },
    { name: 'plan.md', parent: work },
    { name: 'song.mp3', parent: work },
    { name: 'taken.txt', parent: work },
  ]);
  const page = await signInAdmin(t);
  await page.goto(`${srv.base}/?folder=${work.file_id}`);
  await expectNames(page, ['taken.txt', 'song.mp3', 'plan.md', 'draft.txt']);

  // A taken name is refused with the server's word and the dialog stays open.
  await page.getByTestId(`file-rename-${draft.file_id}`).click();
  await page.getByTestId('rename-input').fill('taken.txt');
  let reply = await replyOf(page, '/api/file/rename', () => page.getByTestId('rename-submit').click());
  assert.equal(reply.msg, '已存在该名称');
  await notice(page, '已存在该名称').waitFor();
  assert.equal(await page.getByTestId('rename-input').isVisible(), true);
  await page.getByTestId('rename-input').fill('final.txt');
  reply = await replyOf(page, '/api/file/rename', () => page.getByTestId('rename-input').press('Enter'));
  assert.equal(reply.status, 1, JSON.stringify(reply));
  await page.getByTestId('rename-dialog').waitFor({ state: 'hidden' });
  await expectNames(page, ['final.txt', 'taken.txt', 'song.mp3', 'plan.md']);
  assert.ok(fs.existsSync(onDisk('/work/final.txt')) && !fs.existsSync(onDisk('/work/draft.txt')));

  // Two items moved into archive/inner; the folder being moved is no way down.
  await tick(page, plan);
  await tick(page, song);
  await page.getByTestId('files-selected').getByText('已选 2 项').waitFor();
  await page.getByTestId('files-bulk-move').click();
  reply = await replyOf(page, '/api/file/filesmoveto', () => pick(page, [archive, inner]));
  assert.deepEqual(reply, { msg: '移动成功', status: 1 });
  await notice(page, '移动成功').waitFor();
  await expectNames(page, ['final.txt', 'taken.txt']);
  assert.deepEqual(rowOf(plan.file_id), { name: 'plan.md', p_file_id: inner.file_id, status: 1, path: '/archive/inner/plan.md', deep: 3, favorite: 0 });
  assert.ok(fs.existsSync(onDisk('/archive/inner/song.mp3')));
  await page.getByTestId('crumb-0').click();
  await page.getByTestId(`file-move-${archive.file_id}`).click();
  await page.getByTestId(`picker-folder-${archive.file_id}`).click();
  await page.getByTestId('picker-target').getByText('目标位置：/', { exact: true }).waitFor();
  // Moving it where it already lies is the server's refusal to show.
  reply = await replyOf(page, '/api/file/filesmoveto', () => page.getByTestId('picker-confirm').click());
  assert.equal(reply.msg, '不能移动到当前文件夹');
  await notice(page, '不能移动到当前文件夹').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  // To the trash: a file and a whole folder.
  await page.getByTestId(`file-open-${work.file_id}`).click();
  await page.getByTestId(`file-delete-${taken.file_id}`).click();
  reply = await replyOf(page, '/api/file/delete', () => confirm(page));
  assert.deepEqual(reply, { msg: '删除成功', status: 1 });
  await expectNames(page, ['final.txt']);
  await page.getByTestId('crumb-0').click();
  await page.getByTestId(`file-delete-${archive.file_id}`).click();
  await confirm(page);
  await page.getByTestId(`file-open-${archive.file_id}`).waitFor({ state: 'detached' });
  assert.ok(fs.existsSync(onDisk('/trash/archive/inner/plan.md')));

  await chooseView(page, '回收站');
  await expectNames(page, ['archive', 'taken.txt']);
  // Inside the trash a folder is not opened.
  assert.equal(await page.getByTestId(`file-open-${archive.file_id}`).count(), 0);

  // Restore the folder into work, by its row's own action.
  await page.getByTestId(`file-restore-${archive.file_id}`).click();
  reply = await replyOf(page, '/api/file/restore', () => pick(page, [work]));
  assert.deepEqual(reply, { msg: '移动成功', status: 1 });
  await expectNames(page, ['taken.txt']);
  assert.deepEqual(rowOf(inner.file_id), { name: 'inner', p_file_id: archive.file_id, status: 1, path: '/work/archive/inner', deep: 3, favorite: 0 });
  assert.ok(fs.existsSync(onDisk('/work/archive/inner/song.mp3')));

  // Delete for good, chosen by the checkbox; then empty what is left.
  await tick(page, taken);
  await page.getByTestId('files-bulk-truedelete').click();
  reply = await replyOf(page, '/api/file/truedelete', () => confirm(page));
  assert.deepEqual(reply, { msg: '删除成功', status: 1 });
  await page.getByText('回收站为空').waitFor();
  assert.equal(rowOf(taken.file_id), undefined);
  assert.ok(!fs.existsSync(onDisk('/trash/taken.txt')));

  await chooseView(page, '全部文件');
  await page.getByTestId(`file-open-${work.file_id}`).click();
  await tick(page, draft);
  await page.getByTestId('files-bulk-delete').click();
  await confirm(page);
  await expectNames(page, ['archive']);
  await chooseView(page, '回收站');
  await expectNames(page, ['final.txt']);
  reply = await replyOf(page, '/api/file/cleartrash', async () => {
    await page.getByTestId('files-clear-trash').click();
    await confirm(page);
  });
  assert.deepEqual(reply, { msg: '清空回收站成功', status: 1 });
  await notice(page, '清空回收站成功').waitFor();
  await page.getByText('回收站为空').waitFor();
  assert.equal(rowOf(draft.file_id), undefined);
  assert.ok(!fs.existsSync(onDisk('/trash/final.txt')));
});

test('a page load sends the token check, the side list and the folder list at once, each once', async (t) => {
  const [folder] = addItems([{ name: '开页即列', folder: true }]);
  const [inside] = addItems([{ name: '里面.txt', parent: folder }]);
  const page = await signInAdmin(t);
  // The token check is held until the other two have been asked: calls
  // that wait for its answer would never leave.
  const asked = [];
  let bothAsked;
  const held = new Promise((resolve) => { bothAsked = resolve; });
  page.on('request', (req) => {
    const p = new URL(req.url()).pathname;
    asked.push({ path: p, body: req.postData() });
    if (asked.some((a) => a.path === '/api/file/list') && asked.some((a) => a.path === '/api/file/getsidelist')) bothAsked();
  });
  await page.route('**/api/checktoken', async (route) => {
    await held;
    await route.continue();
  });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  await page.getByTestId(`file-name-${inside.file_id}`).waitFor();
  await page.getByTestId('side-console').waitFor();
  const lists = asked.filter((a) => a.path === '/api/file/list');
  assert.equal(lists.length, 1, JSON.stringify(lists));
  assert.equal(JSON.parse(lists[0].body).p_file_id, folder.file_id);
  assert.equal(asked.filter((a) => a.path === '/api/file/getsidelist').length, 1);
  assert.equal(asked.filter((a) => a.path === '/api/checktoken').length, 1);

  // Moving on asks anew: nothing from the start is reused.
  await page.goto(`${srv.base}/`);
  await page.getByTestId(`file-open-${folder.file_id}`).click();
  await page.getByTestId(`file-name-${inside.file_id}`).waitFor();
  assert.equal(asked.filter((a) => a.path === '/api/file/list' && JSON.parse(a.body).p_file_id === folder.file_id).length, 2);
});

test('the list screen comes without the code of the console, the viewers and the share page; a screen arrives when first opened', async (t) => {
  const page = await signInAdmin(t);
  // The built chunks are named after their first module: "UsersView-<hash>.js".
  const chunks = [];
  page.on('request', (req) => {
    const m = new URL(req.url()).pathname.match(/^\/front\/assets\/assets\/([A-Za-z]+)-[\w-]+\.js$/);
    if (m) chunks.push(m[1]);
  });
  await page.goto(`${srv.base}/`);
  await page.getByTestId('files-table').waitFor();
  assert.ok(chunks.includes('MainView'), chunks.join(' '));
  const later = ['LoginView', 'UsersView', 'GroupsView', 'SettingsView', 'DrivesView', 'PoliciesView', 'DashboardView',
    'ShareView', 'LibraryFilesView', 'TextEditor', 'ImageGallery', 'MediaPlayer', 'ShareDialog', 'FolderPicker'];
  assert.deepEqual(chunks.filter((c) => later.includes(c)), [], chunks.join(' '));

  const users = page.waitForRequest((req) => /\/UsersView-[\w-]+\.js$/.test(new URL(req.url()).pathname));
  await page.getByTestId('side-menu').getByText('用户管理', { exact: true }).click();
  await users;
  await page.waitForURL(`${srv.base}/setting/user`);
});
