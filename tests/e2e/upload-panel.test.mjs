// The upload panel as it tells what happens: its header counts running,
// finished and failed tasks, a running task shows its percentage, speed and
// time left above the others, the panel folds to its header and leaves the
// file table usable; a failed chunk is sent again before its task fails,
// and a refusal that a retry cannot mend offers none.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openDb } from '../api/helpers/server.mjs';
import { query as queryDb, until } from './helpers/browser.mjs';
import { SLICE, driveSuite, sha1, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));

const query = (sql, ...args) => queryDb(srv, sql, ...args);

function localFile(name, bytes) {
  const p = path.join(scratch, crypto.randomBytes(4).toString('hex'), name);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return p;
}

const chooseFiles = (page, files) => page.getByTestId('upload-files-input').setInputFiles(files);
const task = (page, name) => page.locator(`[data-testid^="upload-task-"][data-name="${name}"]`).last();
const chunkName = (request) => /name="file"; filename="([^"]*)"/.exec(request.postDataBuffer().toString('latin1'))?.[1];

// The task's state once it ended, with what it says (shown or folded away).
async function ended(page, name) {
  const row = task(page, name);
  await row.and(page.locator('[data-state="done"], [data-state="error"], [data-state="cancelled"]')).waitFor({ state: 'attached', timeout: 120000 });
  return { row, state: await row.getAttribute('data-state'), says: await row.getByTestId('upload-state').innerText() };
}

const count = async (page, what) => Number(await page.getByTestId(`upload-count-${what}`).innerText());

test('the panel counts running, done and failed; a running task shows its figures on top; the table stays usable', async (t) => {
  storeItems(srv, null, Array.from({ length: 8 }, (_, i) => [`existing-${i}.txt`, Buffer.from(`row ${i}\n`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.getByText('existing-7.txt').waitFor();

  let release;
  const held = new Promise((r) => { release = r; });
  const seen = [];
  await page.route('**/api/file/uploadchunkv2', async (route) => {
    const name = chunkName(route.request());
    seen.push(name);
    if (route.request().postDataBuffer().includes('big.bin') && name === '1') await held;
    return route.continue();
  });

  const smalls = ['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((n) => localFile(n, crypto.randomBytes(3000)));
  await chooseFiles(page, smalls);
  for (const n of ['a.txt', 'b.txt', 'c.txt', 'd.txt']) assert.equal((await ended(page, n)).state, 'done');
  await chooseFiles(page, [localFile('existing-3.txt', Buffer.from('again\n'))]);
  const dup = await ended(page, 'existing-3.txt');
  assert.deepEqual([dup.state, dup.says], ['error', '文件已存在']);
  assert.equal(await dup.row.getByTestId('upload-retry').count(), 0, 'a retry cannot mend a taken name');

  await chooseFiles(page, [localFile('big.bin', crypto.randomBytes(2 * SLICE + 1000))]);
  while (!seen.includes('1')) await page.waitForTimeout(20);
  const big = task(page, 'big.bin');
  await big.getByTestId('upload-eta').getByText(/^剩余 \d\d:\d\d$/).waitFor();
  assert.deepEqual(await Promise.all(['running', 'done', 'failed'].map((w) => count(page, w))), [1, 4, 1]);
  const percent = Number(await big.getByTestId('upload-percent').getAttribute('data-percent'));
  assert.ok(percent >= 40 && percent < 60, `percent ${percent}`);
  assert.equal(await big.getByTestId('upload-percent').innerText(), `${percent}%`);
  assert.match(await big.getByTestId('upload-speed').innerText(), /^\d+(\.\d+)? (B|KB|MB|GB)\/s$/);

  // The running task is the first one seen, though queued last.
  const tops = await page.locator('[data-testid^="upload-task-"]').evaluateAll((els) => els.map((e) => [e.dataset.name, e.getBoundingClientRect().top]));
  const bigTop = tops.find(([n]) => n === 'big.bin')[1];
  assert.ok(tops.every(([n, top]) => n === 'big.bin' || top > bigTop), JSON.stringify(tops));

  // Every row's time and actions can be reached and clicked.
  const covered = await page.getByTestId('files-table').evaluate((table) => {
    const heads = [...table.querySelectorAll('thead th')].map((th) => th.innerText.trim());
    const cols = ['修改时间', '操作'].map((h) => heads.indexOf(h));
    const out = [];
    for (const tr of table.querySelectorAll('tbody tr.ant-table-row')) {
      for (const c of cols) {
        const cell = tr.children[c];
        cell.scrollIntoView({ block: 'center' });
        const r = cell.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (!cell.contains(hit)) out.push(`${tr.innerText.split('\n')[0]}: ${heads[c]}`);
      }
    }
    return out;
  });
  assert.deepEqual(covered, []);

  // Folded, the panel keeps its header and counts.
  await page.getByTestId('upload-fold').click();
  await page.getByTestId('upload-list').waitFor({ state: 'hidden' });
  await page.getByTestId('upload-summary').waitFor();
  assert.ok((await page.getByTestId('upload-panel').boundingBox()).height < 60);
  await page.getByTestId('upload-fold').click();
  await page.getByTestId('upload-list').waitFor();

  release();
  assert.equal((await ended(page, 'big.bin')).state, 'done');
  assert.deepEqual(await Promise.all(['running', 'done', 'failed'].map((w) => count(page, w))), [0, 5, 1]);
});

test('a chunk that fails is sent again after a pause, and the upload completes', async (t) => {
  const bytes = crypto.randomBytes(SLICE + 777);
  const page = await signInToFiles(browser, srv, t);
  const tries = [];
  await page.route('**/api/file/uploadchunkv2', (route) => {
    const name = chunkName(route.request());
    tries.push(name);
    if (name === '0' && tries.filter((n) => n === '0').length <= 2) return route.abort('failed');
    return route.continue();
  });
  await chooseFiles(page, [localFile('flaky.bin', bytes)]);
  await task(page, 'flaky.bin').getByTestId('upload-state').getByText('正在重试（第 1 次）').waitFor();
  const { state } = await ended(page, 'flaky.bin');
  assert.equal(state, 'done');
  assert.deepEqual(tries, ['0', '0', '0', '1']);
  const [row] = query("select * from karuv_files where uid=1 and name='flaky.bin'");
  assert.equal(row.content_hash, sha1(bytes));
});

test('a chunk that keeps failing fails its task after three retries, and that task offers a retry', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  const tries = [];
  await page.route('**/api/file/uploadchunkv2', (route) => {
    tries.push(chunkName(route.request()));
    return route.abort('failed');
  });
  await chooseFiles(page, [localFile('down.bin', crypto.randomBytes(4000))]);
  const { row, state, says } = await ended(page, 'down.bin');
  assert.deepEqual([state, says], ['error', '网络连接失败，请稍后再试']);
  assert.deepEqual(tries, ['0', '0', '0', '0']);
  await row.getByTestId('upload-retry').waitFor();
  assert.equal(await count(page, 'failed'), 1);
});

test('a refusal for want of space offers no retry', async (t) => {
  const db = openDb(srv.dir);
  const { capacity } = db.prepare('select capacity from karuv_drive where id=1').get();
  db.prepare('update karuv_drive set capacity=1000 where id=1').run();
  db.close();
  t.after(() => {
    const d = openDb(srv.dir);
    d.prepare('update karuv_drive set capacity=? where id=1').run(capacity);
    d.close();
  });
  const page = await signInToFiles(browser, srv, t);
  await chooseFiles(page, [localFile('too-big.bin', crypto.randomBytes(5000))]);
  const { row, state, says } = await ended(page, 'too-big.bin');
  assert.deepEqual([state, says], ['error', '存储空间容量不足']);
  assert.equal(await row.getByTestId('upload-retry').count(), 0);
  assert.equal(await page.getByTestId('upload-summary').getByText('上传完成').count(), 0);
  assert.equal(await count(page, 'failed'), 1);
});

test('leaving the page while an upload runs asks first; once none runs it does not', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  // The slice never gets its answer, so the task keeps running.
  await page.route('**/api/file/uploadchunkv2', () => {});
  await chooseFiles(page, [{ name: '未完成.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4096, 1) }]);
  await page.waitForFunction(() => document.querySelector('[data-testid^="upload-task-"][data-name="未完成.bin"]')?.dataset.state === 'uploading');
  const asked = new Promise((r) => {
    page.once('dialog', r);
    page.once('close', () => r(null));
  });
  await page.close({ runBeforeUnload: true });
  const dialog = await asked;
  assert.ok(dialog, 'the page left without asking');
  assert.equal(dialog.type(), 'beforeunload');
  await dialog.dismiss();
  assert.equal(page.isClosed(), false, 'the page left without asking');

  // With nothing running the page goes at once.
  const calm = await signInToFiles(browser, srv, t);
  let askedCalm = false;
  calm.on('dialog', (d) => {
    askedCalm = true;
    d.accept();
  });
  await calm.close({ runBeforeUnload: true });
  await until(() => calm.isClosed(), 'the page to close');
  assert.equal(askedCalm, false);
});

// Rows of the file table whose name, and with `actions` whose actions too,
// are in the screen and not under anything else.
const reachable = (table, actions) => {
  const heads = [...table.querySelectorAll('thead th')].map((th) => th.innerText.trim());
  const cols = [heads.indexOf('名称'), ...(actions ? [heads.indexOf('操作')] : [])];
  return [...table.querySelectorAll('tbody tr.ant-table-row')].filter((tr) => cols.every((c) => {
    const r = tr.children[c].getBoundingClientRect();
    if (r.top < 0 || r.bottom > window.innerHeight) return false;
    return tr.children[c].contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  })).map((tr) => tr.dataset.rowKey);
};

test('a dozen running uploads leave the file list where it was, its rows in view and its last row reachable', async (t) => {
  storeItems(srv, null, Array.from({ length: 16 }, (_, i) => [`列表-${String(i).padStart(2, '0')}.txt`, Buffer.from(`row ${i}\n`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.getByText('列表-15.txt').waitFor();
  const table = page.getByTestId('files-table');
  const topBefore = (await table.boundingBox()).y;
  const inViewBefore = await table.evaluate(reachable, false);

  // No slice gets its answer, so all twelve tasks keep running.
  await page.route('**/api/file/uploadchunkv2', () => {});
  await chooseFiles(page, Array.from({ length: 12 }, (_, i) => localFile(`任务-${i}.bin`, crypto.randomBytes(2000))));
  await page.waitForFunction(() => document.querySelectorAll('[data-testid^="upload-task-"]').length === 12);
  assert.equal(await count(page, 'running'), 12);

  assert.equal((await table.boundingBox()).y, topBefore, 'the panel pushed the list down');
  const inView = await table.evaluate(reachable, false);
  assert.ok(inView.length >= 8 && inView.length >= inViewBefore.length - 1, `names in view: ${inView.length} (before: ${inViewBefore.length})`);
  const panel = await page.getByTestId('upload-panel').boundingBox();
  assert.ok(panel.height <= 768 * 0.45, `the panel is ${panel.height}px tall`);

  // At the foot of the page the last row comes out from under the panel.
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  const last = await table.evaluate((el) => [...el.querySelectorAll('tbody tr.ant-table-row')].at(-1).dataset.rowKey);
  await page.waitForFunction(`(${reachable})(document.querySelector('[data-testid="files-table"]'), true).includes(${JSON.stringify(last)})`)
    .catch(() => {});
  assert.ok((await table.evaluate(reachable, true)).includes(last), 'the last row stays under the panel');
});

test('once its uploads went well the panel folds to its header and the rows\' actions behind it are reached again', async (t) => {
  storeItems(srv, null, Array.from({ length: 16 }, (_, i) => [`折叠-${String(i).padStart(2, '0')}.txt`, Buffer.from(`row ${i}\n`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.getByText('折叠-15.txt').waitFor();
  const table = page.getByTestId('files-table');
  const before = await table.evaluate(reachable, true);
  const names = ['折叠上传-1.bin', '折叠上传-2.bin', '折叠上传-3.bin'];
  await chooseFiles(page, names.map((n) => localFile(n, crypto.randomBytes(2000))));
  for (const n of names) assert.equal((await ended(page, n)).state, 'done');
  await page.locator('[data-testid="upload-panel"][data-folded="true"]').waitFor();
  await page.getByTestId('upload-list').waitFor({ state: 'hidden' });
  const after = await table.evaluate(reachable, true);
  assert.ok(after.length >= before.length - 1, `rows with their actions in reach: ${after.length} (before: ${before.length})`);
  // A new upload opens it again (its slice never gets an answer).
  await page.route('**/api/file/uploadchunkv2', () => {});
  await chooseFiles(page, [localFile('折叠上传-4.bin', crypto.randomBytes(2000))]);
  await page.locator('[data-testid="upload-panel"][data-folded="false"]').waitFor();
});
