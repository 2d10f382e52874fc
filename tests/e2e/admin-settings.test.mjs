// The settings screen, drive administration and the dashboard in the browser.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openDb, readSettings } from '../api/helpers/server.mjs';
import {
  launchBrowser, openPage, replyOf, signIn, startFreshServer, waitSignedIn, query as queryDb,
} from './helpers/browser.mjs';

let srv;
let browser;

before(async () => {
  srv = await startFreshServer({ smtppass: 'stored-mail-secret', aria2_token: 'stored-aria2-secret', smtphost: 'smtp.example.com' });
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (2,1,'bob','bob@example.com',1,'x')").run();
  db.prepare("insert into karuv_ploy (id,title,name,status,path) values (2,'第二本地','local',1,'./second')").run();
  db.close();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
});

const query = (sql, ...args) => queryDb(srv, sql, ...args);

async function signInAdmin(t) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  return page;
}

async function openConsole(page, title, path) {
  await page.getByTestId('side-menu').getByText(title, { exact: true }).click();
  await page.waitForURL(`${srv.base}${path}`);
}

async function choose(page, testId, option) {
  await page.getByTestId(testId).click();
  await page.locator('.ant-select-dropdown:visible .ant-select-item-option').filter({ hasText: option }).first().click();
}

// The settings screen that `action` opens, once the stored values are in the
// form: the form shows at once and fills when the reply is in.
async function settingsShown(page, action) {
  await replyOf(page, '/api/set/setting', action);
  await page.waitForFunction(() => {
    const form = document.querySelector('[data-testid="settings-form"]');
    return form && !form.closest('.ant-spin-nested-loading').querySelector('.ant-spin-spinning');
  });
}

test('a new site title shows after a reload; blank secrets keep the stored ones', async (t) => {
  const page = await signInAdmin(t);
  await settingsShown(page, () => openConsole(page, '基本设置', '/setting/set'));
  const title = page.getByTestId('setting-domain_title');
  await page.getByRole('tab', { name: '注册与邮件' }).click();
  // The stored secret never reaches the page.
  assert.equal(await page.getByTestId('setting-smtppass').inputValue(), '');
  assert.equal(await page.getByTestId('setting-smtphost').inputValue(), 'smtp.example.com');
  assert.ok(!(await page.content()).includes('stored-mail-secret'));

  await page.getByRole('tab', { name: '站点信息' }).click();
  await title.fill('我们的网盘');
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/set/savesetting'));
  await page.getByTestId('settings-save').click();
  const sent = JSON.parse((await reply).request().postData());
  assert.equal((await (await reply).json()).msg, '保存成功');
  assert.equal(sent.smtppass, '');
  assert.ok(Object.values(sent).every((v) => typeof v === 'string'));

  const stored = readSettings(srv.dir);
  assert.equal(stored.domain_title, '我们的网盘');
  assert.equal(stored.smtppass, 'stored-mail-secret');
  assert.equal(stored.aria2_token, 'stored-aria2-secret');
  assert.equal(stored.smtphost, 'smtp.example.com');

  await settingsShown(page, () => page.reload());
  // The tab names the screen, then the site.
  assert.equal(await page.title(), '基本设置 - 我们的网盘');
  await page.getByTestId('site-title').getByText('我们的网盘').waitFor();
  assert.equal(await page.getByTestId('setting-domain_title').inputValue(), '我们的网盘');

  // A new secret typed in replaces the stored one.
  await page.getByRole('tab', { name: '离线下载' }).click();
  await page.getByTestId('setting-aria2_token').fill('typed-secret');
  const again = page.waitForResponse((r) => r.url().endsWith('/api/set/savesetting'));
  await page.getByTestId('settings-save').click();
  await again;
  assert.equal(readSettings(srv.dir).aria2_token, 'typed-secret');
  assert.equal(readSettings(srv.dir).smtppass, 'stored-mail-secret');
});

const driveRow = (page, name) => page.getByTestId('drive-table').locator('tr').filter({ hasText: name });

test('the administrator adds, edits and deletes a drive', async (t) => {
  const page = await signInAdmin(t);
  await openConsole(page, '存储空间', '/setting/drive');
  await driveRow(page, '本地磁盘').waitFor();

  await page.getByTestId('drive-add').click();
  await page.getByTestId('drive-form-name').fill('bob 的第二空间');
  await choose(page, 'drive-form-user', 'bob');
  await choose(page, 'drive-form-ploy', '第二本地');
  await page.getByTestId('drive-form-capacity').fill('3');
  await choose(page, 'drive-form-unit', 'GB');
  let reply = page.waitForResponse((r) => r.url().endsWith('/api/set/savedrive'));
  await page.getByTestId('drive-form-submit').click();
  assert.deepEqual(await (await reply).json(), { msg: '添加存储空间成功', status: 1 });
  await driveRow(page, 'bob 的第二空间').getByText('3 GB').waitFor();
  const [added] = query("select id,uid,ployid,type,addby,capacity from karuv_drive where name='bob 的第二空间'");
  assert.deepEqual(added, { id: added.id, uid: 2, ployid: 2, type: 'local', addby: 'back', capacity: 3 * 2 ** 30 });

  // A second drive of bob on the same policy: the refusal shows in the dialog.
  await page.getByTestId('drive-add').click();
  await page.getByTestId('drive-form-name').fill('重复');
  await choose(page, 'drive-form-user', 'bob');
  await choose(page, 'drive-form-ploy', '第二本地');
  await page.getByTestId('drive-form-capacity').fill('1');
  await page.getByTestId('drive-form-submit').click();
  await page.getByTestId('drive-form-error').getByText('该用户已存在相同策略空间').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  // The edit dialog shows the capacity in its unit; only name and size change.
  await page.getByTestId(`drive-edit-${added.id}`).click();
  assert.equal(await page.getByTestId('drive-form-capacity').inputValue(), '3');
  await page.getByTestId('drive-form-name').fill('bob 改名');
  await page.getByTestId('drive-form-capacity').fill('512');
  await choose(page, 'drive-form-unit', 'MB');
  reply = page.waitForResponse((r) => r.url().endsWith('/api/set/savedrive'));
  await page.getByTestId('drive-form-submit').click();
  assert.equal((await (await reply).json()).msg, '编辑存储空间成功');
  await driveRow(page, 'bob 改名').getByText('512 MB').waitFor();
  assert.deepEqual(query('select name,capacity,ployid from karuv_drive where id=?', added.id)[0], { name: 'bob 改名', capacity: 512 * 2 ** 20, ployid: 2 });

  // bob has only this drive on policy 2 and none elsewhere: the deletion of
  // his last drive is refused; after another drive is his, it goes.
  await page.getByTestId(`drive-delete-${added.id}`).click();
  reply = page.waitForResponse((r) => r.url().includes('/api/set/deldrive'));
  await page.getByTestId('drive-delete-confirm').click();
  assert.equal((await (await reply).json()).msg, '该用户至少需要一个存储空间');
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  const db = openDb(srv.dir);
  db.prepare("insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (2,1,'默认空间','local','admin',1048576,0)").run();
  db.close();
  await page.getByTestId(`drive-delete-${added.id}`).click();
  await page.getByTestId('drive-delete-backup').waitFor();
  reply = page.waitForResponse((r) => r.url().includes('/api/set/deldrive'));
  await page.getByTestId('drive-delete-confirm').click();
  assert.equal((await (await reply).json()).msg, '删除存储空间成功');
  await driveRow(page, 'bob 改名').waitFor({ state: 'detached' });
  assert.equal(query('select count(*) n from karuv_drive where id=?', added.id)[0].n, 0);
});

test('the dashboard shows the used space and the file counts of the chosen drive', async (t) => {
  const db = openDb(srv.dir);
  const add = db.prepare("insert into karuv_files (uid,drive_id,file_id,name,type,status,category,size) values (1,1,?,?,'file',?,?,?)");
  add.run('dash-1', 'a.png', 1, 'images', 3 * 2 ** 20);
  add.run('dash-2', 'b.mp4', 1, 'video', 2 ** 20);
  add.run('dash-3', 'c.doc', 0, 'doc', 2 ** 20); // in the trash: counted in the space, not in the files
  db.close();

  const page = await signInAdmin(t);
  await page.getByTestId('header-dashboard').click();
  await page.waitForURL(`${srv.base}/dashboard`);
  await page.getByTestId('dash-used').getByText('5 MB').waitFor();
  assert.equal((await page.getByTestId('dash-capacity').textContent()).trim(), '1 TB');
  const count = async (key) => (await page.getByTestId(`dash-count-${key}`).locator('.ant-statistic-content-value').textContent()).trim();
  assert.equal(await count('allfile'), '2');
  assert.equal(await count('images'), '1');
  assert.equal(await count('video'), '1');
  assert.equal(await count('doc'), '0');
  await page.getByTestId('dash-drives').getByText('本地磁盘').waitFor();

  await page.reload();
  await page.getByTestId('dash-used').getByText('5 MB').waitFor();
});
