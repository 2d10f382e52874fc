// Uploads from the file browser to the administrator's local drive: chunked
// and resumed after a reload, cancelled and retried, whole folders, files
// dropped on the list, instant uploads of content the drive holds, and new
// folders; each checked on the disk and in the catalogue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { query as queryDb } from './helpers/browser.mjs';
import { SLICE, driveSuite, notice, onDisk as diskPath, sha1, signInToFiles, uploadSettled } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));

const query = (sql, ...args) => queryDb(srv, sql, ...args);
const onDisk = (p) => diskPath(srv, p);

// A file of the local machine for the page to pick.
function localFile(rel, bytes) {
  const p = path.join(scratch, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

const rowsNamed = (name) => query('select * from karuv_files where uid=1 and drive_id=1 and name=? order by id', name);

const signInAdmin = (t) => signInToFiles(browser, srv, t);
const task = (page, name) => page.locator(`[data-testid^="upload-task-"][data-name="${name}"]`).last();

const chooseFiles = (page, files) => page.getByTestId('upload-files-input').setInputFiles(files);

// The chunk number is the file name of the form's file part.
const chunkName = (request) => /name="file"; filename="([^"]*)"/.exec(request.postDataBuffer().toString('latin1'))?.[1];

async function expectStored(row, p, bytes) {
  assert.ok(row, `no row for ${p}`);
  assert.equal(row.path, p);
  assert.equal(row.type, 'file');
  assert.equal(Number(row.size), bytes.length);
  assert.equal(row.content_hash, sha1(bytes));
  assert.deepEqual(fs.readFileSync(onDisk(p)), bytes, `bytes of ${p}`);
}

test('a local upload cut off after two chunks resumes after a reload and sends only the rest', async (t) => {
  const bytes = crypto.randomBytes(3 * SLICE + 1234);
  const file = localFile('resume/big.bin', bytes);
  const page = await signInAdmin(t);
  const passed = [];
  let cut = true;
  await page.route('**/api/file/uploadchunkv2', (route) => {
    if (cut && passed.length >= 2) return route.abort('failed');
    passed.push(chunkName(route.request()));
    return route.continue();
  });

  await chooseFiles(page, [file]);
  const failed = await uploadSettled(page, 'big.bin', 'error');
  assert.equal(await failed.getByTestId('upload-state').innerText(), '网络连接失败，请稍后再试');
  assert.deepEqual(passed, ['0', '1']);
  assert.equal(rowsNamed('big.bin').length, 0);

  // A new page knows nothing of the first: the server's chunk list tells it.
  await page.reload();
  await page.getByTestId('files-table').waitFor();
  cut = false;
  passed.length = 0;
  const started = page.waitForResponse((r) => r.url().endsWith('/api/file/create'));
  await chooseFiles(page, [file]);
  const start = await (await started).json();
  assert.equal(start.status, 2, JSON.stringify(start));
  assert.deepEqual([start.drivetype, start.chunkList], ['local', ['0', '1']]);
  await uploadSettled(page, 'big.bin', 'done');
  assert.deepEqual(passed, ['2', '3']);
  const rows = rowsNamed('big.bin');
  assert.equal(rows.length, 1);
  await expectStored(rows[0], '/big.bin', bytes);
  await page.getByTestId(`file-view-${rows[0].file_id}`).waitFor();
});

test('a cancelled upload stops sending, and its retry finishes it', async (t) => {
  const bytes = crypto.randomBytes(SLICE + 99);
  const file = localFile('cancel/held.bin', bytes);
  const page = await signInAdmin(t);
  let release;
  let arrived;
  const held = new Promise((r) => { release = r; });
  const first = new Promise((r) => { arrived = r; });
  const sent = [];
  await page.route('**/api/file/uploadchunkv2', async (route) => {
    sent.push(chunkName(route.request()));
    if (sent.length === 1) {
      arrived();
      await held;
      // The page gave the request up meanwhile.
      return route.abort().catch(() => {});
    }
    return route.continue();
  });

  await chooseFiles(page, [file]);
  const row = task(page, 'held.bin');
  // The first chunk is on its way and held there.
  await first;
  await row.getByTestId('upload-cancel').click();
  await uploadSettled(page, 'held.bin', 'cancelled');
  assert.equal(await row.getByTestId('upload-state').innerText(), '已取消');
  release();
  assert.equal(rowsNamed('held.bin').length, 0);

  await row.getByTestId('upload-retry').click();
  await uploadSettled(page, 'held.bin', 'done');
  assert.deepEqual(sent, ['0', '0', '1']);
  await expectStored(rowsNamed('held.bin')[0], '/held.bin', bytes);
});

test('a folder upload makes the tree, parents first, and puts each file in its folder', async (t) => {
  const files = {
    'tree/a.txt': Buffer.from('top of the tree\n'),
    'tree/sub/b.bin': crypto.randomBytes(SLICE + 4096),
    'tree/sub/deeper/c.md': Buffer.from('# 深处\n'),
  };
  for (const [rel, bytes] of Object.entries(files)) localFile(`folders/${rel}`, bytes);
  const page = await signInAdmin(t);
  const created = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/file/create')) created.push(r.postDataJSON());
  });

  await page.getByTestId('upload-folder-input').setInputFiles(path.join(scratch, 'folders', 'tree'));
  for (const rel of Object.keys(files)) await uploadSettled(page, rel, 'done');

  const folderStarts = created.filter((b) => b.type === 'folder').map((b) => b.name);
  assert.deepEqual(folderStarts, ['tree', 'sub', 'deeper']);
  const folder = (name) => query("select * from karuv_files where uid=1 and type='folder' and name=?", name)[0];
  const [tree, sub, deeper] = ['tree', 'sub', 'deeper'].map(folder);
  assert.deepEqual([tree.p_file_id, sub.p_file_id, deeper.p_file_id], ['root', tree.file_id, sub.file_id]);
  assert.deepEqual([tree.path, sub.path, deeper.path], ['/tree', '/tree/sub', '/tree/sub/deeper']);
  assert.ok(fs.statSync(onDisk('/tree/sub/deeper')).isDirectory());
  const parents = { 'a.txt': tree, 'b.bin': sub, 'c.md': deeper };
  for (const [rel, bytes] of Object.entries(files)) {
    const name = path.basename(rel);
    const [row] = rowsNamed(name);
    assert.equal(row.p_file_id, parents[name].file_id, name);
    await expectStored(row, `/${rel}`, bytes);
  }
  await page.getByTestId(`file-open-${tree.file_id}`).waitFor();

  // The same tree again: the folders are found and used, and each file's
  // refusal is shown on its own row.
  await page.getByTestId('upload-folder-input').setInputFiles(path.join(scratch, 'folders', 'tree'));
  for (const rel of Object.keys(files)) {
    const row = await uploadSettled(page, rel, 'error');
    assert.equal(await row.getByTestId('upload-state').innerText(), '文件已存在');
  }
  assert.equal(query("select count(*) n from karuv_files where uid=1 and type='folder' and name in ('tree','sub','deeper')")[0].n, 3);
});

test('new folders are made in the folder shown; files dropped on the list go there too', async (t) => {
  const page = await signInAdmin(t);
  await page.getByTestId('files-new-folder').click();
  await page.getByTestId('new-folder-input').fill('inbox');
  await page.getByTestId('new-folder-submit').click();
  await notice(page, '添加成功').waitFor();
  const [inbox] = query("select * from karuv_files where uid=1 and type='folder' and name='inbox'");
  assert.equal(inbox.p_file_id, 'root');
  assert.ok(fs.statSync(onDisk('/inbox')).isDirectory());

  // Refusals keep the dialog open with the server's message.
  for (const [name, msg] of [['inbox', '文件夹已存在'], ['trash', '名称不能为trash'], ['a/b', '不能包含特殊字符']]) {
    await page.getByTestId('files-new-folder').click();
    await page.getByTestId('new-folder-input').fill(name);
    await page.getByTestId('new-folder-submit').click();
    await notice(page, msg).waitFor();
    await page.getByTestId('new-folder-dialog').waitFor();
    await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
    await page.getByTestId('new-folder-dialog').waitFor({ state: 'hidden' });
  }

  await page.getByTestId(`file-open-${inbox.file_id}`).click();
  await page.getByTestId('crumb-1').getByText('inbox').waitFor();
  const dropped = { 'drop-a.txt': 'dropped text\n', 'drop-b.bin': '\u0000\u0001binary\u00ff' };
  const transfer = await page.evaluateHandle((items) => {
    const dt = new DataTransfer();
    for (const [name, text] of Object.entries(items)) dt.items.add(new File([text], name));
    return dt;
  }, dropped);
  await page.getByTestId('files-table').dispatchEvent('dragenter', { dataTransfer: transfer });
  await page.getByTestId('files-drop').getByText('松开鼠标，上传到当前文件夹').waitFor();
  await page.getByTestId('files-table').dispatchEvent('drop', { dataTransfer: transfer });
  await page.getByTestId('files-drop').waitFor({ state: 'detached' });
  for (const name of Object.keys(dropped)) await uploadSettled(page, name, 'done');
  for (const [name, text] of Object.entries(dropped)) {
    const [row] = rowsNamed(name);
    assert.equal(row.p_file_id, inbox.file_id);
    await expectStored(row, `/inbox/${name}`, Buffer.from(text));
    await page.getByTestId(`file-view-${row.file_id}`).waitFor();
  }
});

test('content the drive already holds is uploaded instantly, without sending a byte', async (t) => {
  const bytes = crypto.randomBytes(200000);
  const first = localFile('instant/original.bin', bytes);
  const second = localFile('instant/again.bin', bytes);
  const page = await signInAdmin(t);
  const chunks = [];
  await page.route('**/api/file/uploadchunkv2', (route) => {
    chunks.push(chunkName(route.request()));
    return route.continue();
  });
  await chooseFiles(page, [first]);
  await uploadSettled(page, 'original.bin', 'done');
  assert.deepEqual(chunks, ['0']);

  const started = page.waitForResponse((r) => r.url().endsWith('/api/file/create'));
  await chooseFiles(page, [second]);
  const start = await (await started).json();
  assert.deepEqual([start.status, start.msg, start.drivetype], [1, '秒传成功', 'local']);
  const row = await uploadSettled(page, 'again.bin', 'done');
  assert.equal(await row.getByTestId('upload-state').innerText(), '秒传成功');
  assert.deepEqual(chunks, ['0']);
  const [stored] = rowsNamed('again.bin');
  assert.equal(stored.file_id, start.fileid);
  await expectStored(stored, '/again.bin', bytes);
});

test('many small files go several at a time and the list is read again once for the batch, without the table\'s spinner', async (t) => {
  const files = Array.from({ length: 40 }, (_, i) => localFile(`many/小文件-${String(i).padStart(2, '0')}.txt`, Buffer.from(`small file ${i}\n`)));
  const page = await signInAdmin(t);
  await page.getByTestId('files-table').waitFor();
  let lists = 0;
  let inFlight = 0;
  let most = 0;
  page.on('request', (r) => {
    const p = new URL(r.url()).pathname;
    if (p === '/api/file/list') lists += 1;
    if (p === '/api/file/create') {
      inFlight += 1;
      most = Math.max(most, inFlight);
    }
  });
  page.on('requestfinished', (r) => {
    if (new URL(r.url()).pathname === '/api/file/create') inFlight -= 1;
  });
  // The list following the uploads keeps its rows until the new ones come:
  // a spinner at every reload drew the whole table twice each time.
  await page.evaluate(() => {
    const table = document.querySelector('[data-testid="files-table"]').closest('.ant-table-wrapper');
    window.spinnerSeen = false;
    new MutationObserver(() => {
      if (table.querySelector('.ant-spin-spinning')) window.spinnerSeen = true;
    }).observe(table, { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
  });
  const began = Date.now();
  await chooseFiles(page, files);
  for (const f of files) await uploadSettled(page, path.basename(f), 'done');
  const took = Date.now() - began;
  await page.getByTestId('files-table').getByText('小文件-39.txt').waitFor();
  assert.equal(await page.evaluate(() => window.spinnerSeen), false, 'the table showed its loading spinner during the batch');
  assert.ok(most > 2, `at most ${most} uploads at once`);
  // The batch ended once; a long one is also shown every 3 s on the way.
  assert.ok(lists <= 2 + Math.ceil(took / 3000), `${lists} list calls for ${files.length} files in ${took} ms`);
  assert.equal(query("select count(*) n from karuv_files where uid=1 and drive_id=1 and name like '小文件-%'")[0].n, files.length);
});
