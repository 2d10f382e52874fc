// The WebDAV screen of the administrator's local drive: adding a mount of a
// folder and of the whole drive, the list with path and password, copying
// the address, a WebDAV request with what the screen shows, and deleting
// after the question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { query as queryDb } from './helpers/browser.mjs';
import { driveSuite, notice, onDisk, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));

const query = (sql, ...args) => queryDb(srv, sql, ...args);

async function openScreen(t) {
  const page = await signInToFiles(browser, srv, t);
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.base });
  await page.getByTestId('side-webdav').click();
  await page.getByTestId('webdav-view').waitFor();
  return page;
}

test('mounts are added, listed, copied, used by a WebDAV client and deleted', async (t) => {
  fs.mkdirSync(onDisk(srv, ''), { recursive: true });
  const [docs] = storeItems(srv, null, [['文档', null]]);
  const page = await openScreen(t);
  assert.match(await page.getByTestId('webdav-note').innerText(), /账户的登录密码无法打开 WebDAV/);
  assert.equal((await page.getByTestId('webdav-address').innerText()).trim(), `${srv.base}/webdav`);
  assert.equal((await page.getByTestId('webdav-username').innerText()).trim(), 'admin');

  // A name is asked for.
  await page.getByTestId('webdav-add').click();
  await page.getByTestId('webdav-add-submit').click();
  await notice(page, '请输入名称').waitFor();

  // A folder of the drive.
  await page.getByTestId('webdav-add-name').fill('文档挂载');
  await page.getByTestId('webdav-add-folder').click();
  await page.getByTestId('webdav-add-pick').click();
  await page.locator('.ant-modal').getByText('文档', { exact: true }).click();
  await page.getByTestId('picker-confirm').click();
  assert.equal(await page.getByTestId('webdav-add-picked').innerText(), '/文档');
  await page.getByTestId('webdav-add-submit').click();
  await notice(page, '添加成功').waitFor();

  // The whole drive.
  await page.getByTestId('webdav-add').click();
  await page.getByTestId('webdav-add-name').fill('全部');
  await page.getByTestId('webdav-add-whole').click();
  await page.getByTestId('webdav-add-submit').click();
  await page.getByTestId('webdav-path').nth(1).waitFor();

  const paths = await page.getByTestId('webdav-path').allInnerTexts();
  assert.deepEqual(paths, ['/文档', '/']);
  const rows = query('select * from karuv_webdav where uid=1 order by id');
  assert.deepEqual(rows.map((r) => [r.name, r.path, r.fileid]), [['文档挂载', '/文档', docs.file_id], ['全部', '', 'root']]);
  const passwords = (await page.getByTestId('webdav-password').allInnerTexts()).map((s) => s.trim());
  for (const p of passwords) assert.match(p, /^[A-Za-z0-9_-]{16}$/);

  // The address goes to the clipboard.
  await page.getByTestId('webdav-address').locator('.ant-typography-copy').click();
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, `${srv.base}/webdav`);

  // What the screen shows opens the folder of that mount, and nothing else does.
  const auth = (pw) => `Basic ${Buffer.from(`admin:${pw}`).toString('base64')}`;
  const put = await fetch(`${copied}/从网页.txt`, { method: 'PUT', headers: { authorization: auth(passwords[0]) }, body: 'hi' });
  assert.equal(put.status, 201);
  assert.equal(fs.readFileSync(onDisk(srv, '文档/从网页.txt'), 'utf8'), 'hi');
  const refused = await fetch(`${copied}/`, { method: 'PROPFIND', headers: { authorization: auth(srv.adminPassword), depth: '0' } });
  assert.equal(refused.status, 401);

  // Deleting asks first; cancelling keeps the mount.
  await page.getByTestId(`webdav-delete-${rows[0].id}`).click();
  await page.getByTestId('webdav-delete-cancel').click();
  await page.locator('.ant-modal-confirm').waitFor({ state: 'detached' });
  assert.equal(query('select count(*) as n from karuv_webdav where uid=1')[0].n, 2);
  await page.getByTestId(`webdav-delete-${rows[0].id}`).click();
  await page.getByTestId('webdav-delete-confirm').click();
  await notice(page, '删除成功').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-testid="webdav-path"]').length === 1);
  assert.deepEqual(await page.getByTestId('webdav-path').allInnerTexts(), ['/']);
  const gone = await fetch(`${copied}/`, { method: 'PROPFIND', headers: { authorization: auth(passwords[0]), depth: '0' } });
  assert.equal(gone.status, 401);
});
