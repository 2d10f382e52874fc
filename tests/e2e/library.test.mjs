// Team libraries in the browser: the administrator's list (add with a path,
// rename with the path fixed, scan, delete); the browser of one library
// with new folders, rename, move with the picker, favourites and the shared
// bin restoring into another library; uploads in slices that resume, the
// viewers, the editor, downloads and a library share opened by a visitor;
// and actions that follow the rights flags of the user's group.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Libraries, sha1 } from '../api/helpers/library.mjs';
import { keptToken, openPage, replyOf, requestedAddresses } from './helpers/browser.mjs';
import { SLICE, driveSuite, notice, signInToFiles, uploadSettled } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
let L;
let admin;
driveSuite((s) => {
  ({ srv, browser, scratch } = s);
  L = new Libraries(srv);
  admin = L.admin();
});

const unique = (name) => `${name}${crypto.randomBytes(3).toString('hex')}`;

async function openLibrary(t, lib, page) {
  const p = page || (await signInToFiles(browser, srv, t));
  await p.goto(`${srv.base}/library/${lib.id}`);
  await p.getByTestId('lib-name').getByText(lib.name).waitFor();
  return p;
}

function localFile(name, bytes) {
  const p = path.join(scratch, crypto.randomBytes(4).toString('hex'), name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

// The list call that the action makes and `pick` knows by its body, answered.
const listed = (page, action, pick) => replyOf(page, '/api/library/filelist', action, pick);

// The deletion that the action confirms, done on the server (a notice of an
// earlier deletion may still show).
async function deleted(page, action) {
  const reply = await replyOf(page, '/api/library/deletefiles', action);
  assert.equal(reply.status, 1, JSON.stringify(reply));
}

async function upload(page, name, bytes) {
  await page.getByTestId('lib-upload-files-input').setInputFiles(localFile(name, bytes));
  await uploadSettled(page, name, 'done');
}

test('the administrator adds a library, scans its folder in, renames it with the path fixed, and deletes it', async (t) => {
  const name = unique('团队');
  const dir = path.join(srv.dir, 'libraries', name);
  fs.mkdirSync(path.join(dir, 'plans'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'plans', 'q1.txt'), 'first quarter');
  const page = await signInToFiles(browser, srv, t);
  await page.getByTestId('side-library').click();
  await page.getByTestId('library-table').waitFor();

  // A path the server refuses keeps the dialog open with its reason.
  await page.getByTestId('library-add').click();
  await page.getByTestId('library-form-name').fill(name);
  await page.getByTestId('library-form-path').fill(path.join(srv.dir, 'data'));
  await page.getByTestId('library-form-submit').click();
  await page.getByTestId('library-form-error').getByText('资料库路径不合法').waitFor();
  await page.getByTestId('library-form-path').fill(dir);
  await page.getByTestId('library-form-submit').click();
  await notice(page, '添加资料库成功').waitFor();
  const [row] = L.db.prepare('select * from karuv_library where name=?').all(name);
  assert.equal(row.path, dir, 'stored as typed');
  const lib = { id: row.id, name, path: dir };

  await page.getByTestId(`library-scan-${lib.id}`).click();
  await notice(page, '已启动后台扫描').waitFor();
  await L.settled(lib, 2);
  L.agree(lib, 'after the scan');

  // The path is fixed once the library exists.
  await page.getByTestId(`library-edit-${lib.id}`).click();
  assert.equal(await page.getByTestId('library-form-path').isDisabled(), true);
  await page.getByTestId('library-form-name').fill(`${name}-新`);
  await page.getByTestId('library-form-submit').click();
  await notice(page, '编辑资料库成功').waitFor();
  await page.getByTestId(`library-open-${lib.id}`).getByText(`${name}-新`).waitFor();
  assert.equal(L.db.prepare('select path from karuv_library where id=?').get(lib.id).path, dir);

  // Inside: the scanned folder and file.
  await page.getByTestId(`library-open-${lib.id}`).click();
  const plans = L.byPath(lib, '/plans');
  await page.getByTestId(`lib-open-${plans.file_id}`).click();
  await page.getByTestId('lib-crumb-1').getByText('plans').waitFor();
  await page.getByTestId(`lib-view-${L.byPath(lib, '/plans/q1.txt').file_id}`).waitFor();

  await page.getByTestId('lib-back').click();
  await page.getByTestId(`library-delete-${lib.id}`).click();
  await page.getByTestId('library-delete-ok').click();
  await notice(page, '删除成功').waitFor();
  await page.getByTestId(`library-open-${lib.id}`).waitFor({ state: 'detached' });
  assert.ok(fs.existsSync(path.join(dir, 'plans', 'q1.txt')), 'the folder stays on the disk');
});

test('browsing: new folder, rename, move with the picker, favourites, and the bin restoring into another library', async (t) => {
  const a = await L.addLibrary(admin, unique('a'));
  const b = await L.addLibrary(admin, unique('b'));
  const page = await openLibrary(t, a);

  await page.getByTestId('lib-new-folder').click();
  await page.getByTestId('lib-new-folder-input').fill('docs');
  await page.getByTestId('lib-new-folder-submit').click();
  await notice(page, '添加成功').waitFor();
  const docs = L.byPath(a, '/docs');
  await page.getByTestId(`lib-open-${docs.file_id}`).waitFor();
  await upload(page, 'note.txt', Buffer.from('hello library'));
  const note = L.byPath(a, '/note.txt');
  await page.getByTestId(`lib-view-${note.file_id}`).waitFor();
  const names = await page.getByTestId('lib-table').locator('tbody tr').allInnerTexts();
  assert.match(names[0].trim(), /^docs/, 'folders first');

  await page.getByTestId(`lib-rename-${note.file_id}`).click();
  await page.getByTestId('lib-rename-input').fill('trash');
  await page.getByTestId('lib-rename-submit').click();
  await notice(page, '名称不能为trash').waitFor();
  await page.getByTestId('lib-rename-input').fill('renamed.txt');
  await page.getByTestId('lib-rename-submit').click();
  await page.getByTestId(`lib-view-${note.file_id}`).getByText('renamed.txt').waitFor();
  assert.equal(fs.readFileSync(path.join(a.path, 'renamed.txt'), 'utf8'), 'hello library');

  await page.getByTestId(`lib-move-${note.file_id}`).click();
  await page.getByTestId('picker-crumb-0').getByText(a.name).waitFor();
  await page.getByTestId(`picker-folder-${docs.file_id}`).click();
  await page.getByTestId('picker-crumb-1').getByText('docs').waitFor();
  await page.getByTestId('picker-confirm').click();
  await notice(page, '移动成功').waitFor();
  await page.getByTestId(`lib-view-${note.file_id}`).waitFor({ state: 'detached' });
  assert.equal(L.row(note.file_id).path, '/docs/renamed.txt');
  L.agree(a, 'after the move');

  await page.getByTestId(`lib-fav-${docs.file_id}`).click();
  await notice(page, '添加收藏成功').waitFor();
  await listed(page, () => page.getByTestId('lib-views').getByText('收藏').click(), (b) => b.type === 'favorite');
  await page.getByTestId(`lib-open-${docs.file_id}`).waitFor();
  await listed(page, () => page.getByTestId('lib-views').getByText('全部文件').click(), (b) => b.type === '');

  // Into the bin, and back out into the other library's top.
  await page.getByTestId(`lib-open-${docs.file_id}`).click();
  await page.getByTestId(`lib-delete-${note.file_id}`).click();
  await deleted(page, () => page.getByTestId('lib-confirm-ok').click());
  const bin = await listed(page, () => page.getByTestId('lib-views').getByText('回收站').click(), (b) => b.type === 'trash');
  assert.ok((bin.data || []).some((r) => r.file_id === note.file_id), `the bin lists the file: ${JSON.stringify(bin)}`);
  await page.getByTestId(`lib-restore-${note.file_id}`).click();
  await choose(page, 'restore-library', b.name);
  await page.getByTestId('picker-crumb-0').getByText(b.name).waitFor();
  const back = await replyOf(page, '/api/library/restore', () => page.getByTestId('picker-confirm').click());
  assert.deepEqual([back.status, back.msg], [1, '移动成功'], JSON.stringify(back));
  await notice(page, '移动成功').waitFor();
  const restored = L.row(note.file_id);
  assert.deepEqual([restored.libid, restored.path, restored.status], [b.id, '/renamed.txt', 1]);
  assert.equal(fs.readFileSync(path.join(b.path, 'renamed.txt'), 'utf8'), 'hello library');

  // Delete for good, and empty the bin.
  await page.getByTestId('lib-views').getByText('全部文件').click();
  await page.getByTestId(`lib-delete-${docs.file_id}`).click();
  await deleted(page, () => page.getByTestId('lib-confirm-ok').click());
  await page.getByTestId('lib-views').getByText('回收站').click();
  await page.getByTestId(`lib-truedelete-${docs.file_id}`).click();
  await page.getByTestId('lib-confirm-ok').click();
  await page.getByTestId(`lib-truedelete-${docs.file_id}`).waitFor({ state: 'detached' });
  assert.equal(L.row(docs.file_id), undefined);

  // Categories span the library; search keeps the names that hold the text.
  await page.getByTestId('lib-views').getByText('全部文件').click();
  await upload(page, 'chart.png', Buffer.from('not really a picture'));
  await upload(page, 'minutes.txt', Buffer.from('minutes'));
  const chart = L.byPath(a, '/chart.png');
  const minutes = L.byPath(a, '/minutes.txt');
  await listed(page, () => page.getByTestId('lib-views').getByText('图片').click(), (b) => b.category === 'images');
  await page.getByTestId(`lib-name-${chart.file_id}`).waitFor();
  assert.equal(await page.getByTestId(`lib-name-${minutes.file_id}`).count(), 0);
  await page.getByTestId('lib-views').getByText('全部文件').click();
  await page.getByTestId('lib-search').fill('minu');
  await page.getByTestId('lib-search').press('Enter');
  await page.getByTestId('lib-crumb-search').waitFor();
  await page.getByTestId(`lib-name-${chart.file_id}`).waitFor({ state: 'detached' });
  await page.getByTestId(`lib-name-${minutes.file_id}`).waitFor();

  // Emptying the bin deletes what it holds for good.
  await page.getByTestId(`lib-delete-${minutes.file_id}`).click();
  await deleted(page, () => page.getByTestId('lib-confirm-ok').click());
  await page.getByTestId('lib-views').getByText('回收站').click();
  await page.getByTestId(`lib-name-${minutes.file_id}`).waitFor();
  await page.getByTestId('lib-clear-trash').click();
  await page.getByTestId('lib-confirm-ok').click();
  await notice(page, '清空回收站成功').waitFor();
  await page.getByTestId(`lib-name-${minutes.file_id}`).waitFor({ state: 'detached' });
  assert.equal(L.row(minutes.file_id), undefined);
  L.agree(a, 'after delete for good');
  L.agree(b, 'after the restore');
});

async function choose(page, testId, option) {
  await page.getByTestId(testId).click();
  await page.locator('.ant-select-dropdown:visible .ant-select-item-option').filter({ hasText: option }).first().click();
}

test('uploads go in slices and resume; text is edited, files download, and a share opens for a visitor', async (t) => {
  const lib = await L.addLibrary(admin, unique('up'));
  const page = await openLibrary(t, lib);
  const addresses = requestedAddresses(page);
  const bytes = crypto.randomBytes(2 * SLICE + 777);
  const passed = [];
  let cut = true;
  await page.route('**/api/library/uploadchunk', (route) => {
    if (cut && passed.length >= 1) return route.abort('failed');
    passed.push(/name="file"; filename="([^"]*)"/.exec(route.request().postDataBuffer().toString('latin1'))?.[1]);
    return route.continue();
  });
  const big = localFile('big.bin', bytes);
  await page.getByTestId('lib-upload-files-input').setInputFiles(big);
  await uploadSettled(page, 'big.bin', 'error');
  assert.deepEqual(passed, ['0']);
  await page.reload();
  await page.getByTestId('lib-table').waitFor();
  cut = false;
  passed.length = 0;
  const started = page.waitForResponse((r) => r.url().endsWith('/api/library/createfile'));
  await page.getByTestId('lib-upload-files-input').setInputFiles(big);
  const start = await (await started).json();
  assert.deepEqual([start.status, start.chunkList], [2, ['0']], JSON.stringify(start));
  await uploadSettled(page, 'big.bin', 'done');
  assert.deepEqual(passed, ['1', '2']);
  const row = L.byPath(lib, '/big.bin');
  assert.equal(row.content_hash, sha1(bytes), 'hashed in the worker as on the server');
  assert.deepEqual(fs.readFileSync(path.join(lib.path, 'big.bin')), bytes);

  // The same content again is there at once.
  await page.getByTestId(`lib-view-${row.file_id}`).waitFor();
  await page.getByTestId(`lib-new-folder`).click();
  await page.getByTestId('lib-new-folder-input').fill('copies');
  const folderMade = page.waitForResponse((r) => r.url().endsWith('/api/library/createfolder'));
  await page.getByTestId('lib-new-folder-submit').click();
  await folderMade;
  const copies = L.byPath(lib, '/copies');
  await page.getByTestId(`lib-open-${copies.file_id}`).click();
  await page.getByTestId('lib-crumb-1').getByText('copies').waitFor();
  await page.getByTestId('lib-upload-files-input').setInputFiles(big);
  const instant = await uploadSettled(page, 'big.bin', 'done');
  assert.equal(await instant.getByTestId('upload-state').innerText(), '秒传成功');
  assert.deepEqual(fs.readFileSync(path.join(lib.path, 'copies', 'big.bin')), bytes);
  await page.getByTestId('lib-crumb-0').click();

  // Text opens in the editor and saves back.
  await upload(page, 'readme.md', Buffer.from('# draft'));
  const readme = L.byPath(lib, '/readme.md');
  await page.getByTestId(`lib-view-${readme.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === '# draft');
  await page.getByTestId('editor-text').fill('# final text');
  await page.getByTestId('editor-save').click();
  await notice(page, '保存成功').waitFor();
  await page.getByTestId('editor-close').click();
  assert.equal(fs.readFileSync(path.join(lib.path, 'readme.md'), 'utf8'), '# final text');
  assert.equal(L.row(readme.file_id).content_hash, sha1('# final text'));

  const arrived = page.waitForEvent('download');
  await page.getByTestId(`lib-download-${readme.file_id}`).click();
  const download = await arrived;
  assert.equal(download.suggestedFilename(), 'readme.md');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), '# final text');
  // The download frame goes by the page's cookie: no address carries the
  // session token, where proxies' logs and the history would keep it.
  assert.ok(addresses.some((u) => new URL(u).pathname.startsWith('/lib/downfile/')), addresses.join('\n'));
  assert.deepEqual(addresses.carrying(await keptToken(page)), []);

  // A passcode share of the library file, opened signed out.
  await page.getByTestId(`lib-share-${readme.file_id}`).click();
  // The dialog's code arrives when it first opens.
  await page.getByTestId('share-type').waitFor();
  assert.deepEqual(await page.getByTestId('share-type').locator('label').allInnerTexts(), ['提取码', '公开']);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/library/setshare'));
  await page.getByTestId('share-submit').click();
  const [made] = (await (await reply).json()).data;
  assert.match(made.passcode, /^[A-Za-z0-9_-]{6}$/);
  await page.getByTestId('share-close').click();
  await page.getByTestId('lib-views').getByText('已分享').click();
  await page.getByTestId(`lib-shares-${readme.file_id}`).click();
  await page.getByTestId(`lib-share-item-${made.url.slice(3)}`).waitFor();
  const visitor = await openPage(browser, t);
  await visitor.goto(`${srv.base}${made.url}`);
  await visitor.getByTestId('share-passcode-input').fill(made.passcode);
  await visitor.getByTestId('share-passcode-submit').click();
  await visitor.getByTestId('share-file-view').click();
  await visitor.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === '# final text');

  // Deleting the share ends the visitor's access.
  await page.getByTestId(`lib-share-delete-${made.url.slice(3)}`).click();
  await notice(page, '已取消分享').waitFor();
  await visitor.reload();
  await visitor.getByTestId('share-missing').waitFor();
});

test('a user sees the actions their group\'s library rules give, and meets the refusal of the rest', async (t) => {
  const lib = await L.addLibrary(admin, unique('flags'));
  L.put(lib, '/shared.txt', 'read me');
  await L.scan(admin, lib);
  await L.settled(lib, 1);
  const file = L.byPath(lib, '/shared.txt');
  // List and browse (25, 33), preview (33), download (50, 27); no edits.
  const reader = L.user([25, 33, 34, 50, 26, 27, 28, 51]);
  const page = await openPage(browser, t);
  await page.addInitScript((token) => window.localStorage.setItem('token', token), reader.token);
  await page.goto(`${srv.base}/library`);
  // The library's folder on the server is for those who administer libraries.
  for (const width of [1366, 390]) {
    await page.setViewportSize({ width, height: 800 });
    await page.getByTestId(`library-open-${lib.id}`).waitFor();
    assert.equal(await page.getByTestId('library-table').getByText(lib.path).count(), 0, `${width} px`);
    assert.equal(await page.getByTestId('library-table').locator('th').filter({ hasText: '路径' }).count(), 0, `${width} px`);
  }
  await page.setViewportSize({ width: 1366, height: 800 });
  await page.getByTestId(`library-open-${lib.id}`).click();
  await page.getByTestId(`lib-view-${file.file_id}`).waitFor();
  for (const id of ['library-add', 'lib-new-folder', 'lib-upload']) assert.equal(await page.getByTestId(id).count(), 0, id);
  for (const id of [`lib-rename-${file.file_id}`, `lib-delete-${file.file_id}`]) assert.equal(await page.getByTestId(id).count(), 0, id);
  await page.getByTestId(`lib-download-${file.file_id}`).waitFor();
  await page.getByTestId(`lib-view-${file.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === 'read me');
  await page.getByTestId('editor-close').click();
  // Favourites, moves, shares and the bin need rules the group lacks: none is offered.
  for (const id of [`lib-fav-${file.file_id}`, `lib-move-${file.file_id}`, `lib-share-${file.file_id}`]) {
    assert.equal(await page.getByTestId(id).count(), 0, id);
  }
  assert.deepEqual(await page.getByTestId('lib-views').locator('.ant-segmented-item-label').allInnerTexts(),
    ['全部文件', '图片', '视频', '音频', '文档', '其他', '收藏', '已分享']);
  await page.locator(`.ant-table-row[data-row-key="${file.file_id}"] .ant-checkbox-input`).check();
  await page.getByTestId('lib-selected').waitFor();
  for (const id of ['lib-bulk-move', 'lib-bulk-share', 'lib-bulk-delete']) assert.equal(await page.getByTestId(id).count(), 0, id);
  await page.locator(`.ant-table-row[data-row-key="${file.file_id}"] .ant-checkbox-input`).uncheck();
  // On a phone the row's menu holds what may be done alone.
  await page.setViewportSize({ width: 390, height: 800 });
  await page.getByTestId(`lib-more-${file.file_id}`).click();
  await page.getByTestId(`lib-download-${file.file_id}`).waitFor();
  assert.deepEqual(await page.locator('.ant-dropdown:visible .ant-dropdown-menu-item').allInnerTexts(), ['下载']);
  await page.keyboard.press('Escape');
  await page.setViewportSize({ width: 1366, height: 800 });

  // The administrator grants 新建文件夹 in the group's rule tree; the
  // button follows on the next visit.
  const adminPage = await signInToFiles(browser, srv, t);
  await adminPage.goto(`${srv.base}/setting/auth`);
  const search = adminPage.getByTestId('group-search').locator('xpath=self::input | .//input').first();
  await search.fill(`g${reader.group}`);
  await search.press('Enter');
  await adminPage.getByTestId(`group-access-${reader.group}`).click();
  const node = adminPage.getByTestId('access-tree').locator('.ant-tree-treenode')
    .filter({ has: adminPage.locator('.ant-tree-title', { hasText: /^新建文件夹$/ }) });
  await node.locator('.ant-tree-checkbox').click();
  const saved = adminPage.waitForResponse((r) => r.url().endsWith('/api/set/setaccess'));
  await adminPage.getByTestId('access-save').click();
  assert.ok((await saved).request().postDataJSON().rules.includes('36'));
  await page.reload();
  await page.getByTestId('lib-new-folder').click();
  await page.getByTestId('lib-new-folder-input').fill('by the reader');
  await page.getByTestId('lib-new-folder-submit').click();
  await notice(page, '添加成功').waitFor();
  assert.equal(L.byPath(lib, '/by the reader').type, 'folder');
});
