// The administration console in the browser: the side menu, creating an
// account with a quota, giving a group a right, and the refusals shown.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openDb } from '../api/helpers/server.mjs';
import {
  expectTexts, launchBrowser, openPage, signIn, startFreshServer, waitSignedIn, query as queryDb,
} from './helpers/browser.mjs';

let srv;
let browser;

before(async () => {
  srv = await startFreshServer();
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

// Signed in, with the console entries the account's rights give shown.
async function signInAs(t, username, password, driveName = '默认空间') {
  const page = await openPage(browser, t);
  await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/file/getsidelist')),
    (async () => {
      await signIn(page, srv, username, password);
      await page.getByTestId('drive-picker').getByText(driveName).waitFor();
    })(),
  ]);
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

async function cancelDialog(page) {
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
  await page.locator('.ant-modal-wrap:visible').waitFor({ state: 'detached' }).catch(() => {});
}

const userRow = (page, name) => page.getByTestId('user-table').locator('tr').filter({ hasText: name });

async function addUser(page, { username, email, password, group = '默认分组', ploy = '默认策略', capacity, unit }) {
  await page.getByTestId('user-add').click();
  await page.getByTestId('user-form-username').fill(username);
  await page.getByTestId('user-form-email').fill(email);
  await page.getByTestId('user-form-password').fill(password);
  await choose(page, 'user-form-group', group);
  await choose(page, 'user-form-ploy', ploy);
  await page.getByTestId('user-form-capacity').fill(capacity);
  await choose(page, 'user-form-unit', unit);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/set/adduser'));
  await page.getByTestId('user-form-submit').click();
  return (await reply).json();
}

test('the administrator creates an account with a quota, and its owner signs in to that drive', async (t) => {
  const page = await signInAdmin(t);
  await expectTexts(page, '[data-testid="side-console"] .ant-menu-item', ['存储策略', '存储空间', '用户管理', '权限设置', '基本设置']);
  await openConsole(page, '用户管理', '/setting/user');
  await userRow(page, 'admin').waitFor();
  // The only storage policy is chosen already, with the size its new drives get.
  await page.getByTestId('user-add').click();
  await page.getByTestId('user-form-ploy').getByText('默认策略').waitFor();
  await page.waitForFunction(() => document.querySelector('[data-testid="user-form-capacity"]')?.value === '50');
  await page.getByTestId('user-form-unit').getByText('MB').waitFor();
  await cancelDialog(page);

  const reply = await addUser(page, {
    username: 'alice', email: 'alice@example.com', password: 'Alice-pw-1', capacity: '3', unit: 'GB',
  });
  assert.deepEqual(reply, { msg: '添加用户成功', status: 1 });
  await page.getByTestId('user-dialog').waitFor({ state: 'hidden' });
  await userRow(page, 'alice').getByText('0 MB / 3 GB').waitFor();
  const [drive] = query("select d.* from karuv_drive d join karuv_users u on u.id=d.uid where u.username='alice'");
  assert.deepEqual([drive.name, drive.capacity, drive.addby], ['默认空间', 3 * 2 ** 30, 'admin']);

  // The new owner, in a browser of their own, has the drive and no console.
  const alice = await signInAs(t, 'alice', 'Alice-pw-1');
  await alice.getByTestId('side-files').waitFor();
  assert.equal(await alice.getByTestId('side-console').count(), 0);

  // Back to the file area from the console.
  await page.getByTestId('side-files').click();
  await page.waitForURL(`${srv.base}/`);
  await page.getByTestId('file-area').waitFor();
});

test('a right given to a group shows its menu entry to the members, and what is not given is refused', async (t) => {
  const page = await signInAdmin(t);
  await openConsole(page, '权限设置', '/setting/auth');
  await page.getByTestId('group-add').click();
  await page.getByTestId('group-form-title').fill('运维组');
  await page.getByTestId('group-form-submit').click();
  await page.getByText('添加用户组成功').waitFor();
  const [{ id: gid }] = query("select id from karuv_auth_group where title='运维组'");

  // Saving a title that another group has is refused in the dialog.
  await page.getByTestId(`group-edit-${gid}`).click();
  await page.getByTestId('group-form-title').fill('管理员');
  await page.getByTestId('group-form-submit').click();
  await page.getByTestId('group-form-error').getByText('名称已存在').waitFor();
  await cancelDialog(page);
  // The fixed groups offer their rights only.
  for (const fixed of [1, 2]) {
    await page.getByTestId(`group-access-${fixed}`).waitFor();
    assert.equal(await page.getByTestId(`group-edit-${fixed}`).count(), 0);
    assert.equal(await page.getByTestId(`group-delete-${fixed}`).count(), 0);
  }

  await page.getByTestId(`group-access-${gid}`).click();
  const node = page.getByTestId('access-tree').locator('.ant-tree-treenode')
    .filter({ has: page.locator('.ant-tree-title', { hasText: /^用户管理$/ }) });
  await node.locator('.ant-tree-checkbox').click();
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/set/setaccess'));
  await page.getByTestId('access-save').click();
  // The section brings the actions under it.
  assert.deepEqual((await saved).request().postDataJSON(), { gid: String(gid), rules: ['1', '6', '7'] });
  await page.getByText('修改权限成功').waitFor();

  // The member, before and after joining the group.
  const bob = await (async () => {
    await openConsole(page, '用户管理', '/setting/user');
    const r = await addUser(page, {
      username: 'bob', email: 'bob@example.com', password: 'Bob-pw-1', capacity: '10', unit: 'MB',
    });
    assert.equal(r.status, 1, JSON.stringify(r));
    return signInAs(t, 'bob', 'Bob-pw-1');
  })();
  assert.equal(await bob.getByTestId('side-console').count(), 0);

  const [{ id: bobId }] = query("select id from karuv_users where username='bob'");
  await page.getByTestId(`user-edit-${bobId}`).click();
  await choose(page, 'user-form-group', '运维组');
  await page.getByTestId('user-form-submit').click();
  await page.getByText('编辑用户成功').waitFor();

  await bob.reload();
  const entry = bob.getByTestId('side-console').getByText('用户管理', { exact: true });
  await entry.waitFor();
  assert.deepEqual(await bob.getByTestId('side-console').locator('.ant-menu-item').allInnerTexts(), ['用户管理']);
  await entry.click();
  await bob.waitForURL(`${srv.base}/setting/user`);
  await userRow(bob, 'alice').waitFor();

  // The pick lists of the user dialog and the group page take rules the group lacks.
  const pick = bob.waitForResponse((r) => r.url().endsWith('/api/set/getpublicgroup'));
  await bob.getByTestId('user-add').click();
  assert.equal((await pick).status(), 403);
  await bob.locator('.ant-message').getByText('您没有访问权限').first().waitFor();
  await cancelDialog(bob);
  const groups = bob.waitForResponse((r) => r.url().endsWith('/api/set/getgrouplist'));
  await bob.goto(`${srv.base}/setting/auth`);
  assert.equal((await groups).status(), 403);
  await bob.locator('.ant-message').getByText('您没有访问权限').waitFor();
  assert.equal(await bob.getByTestId('group-table').locator('tbody tr.ant-table-row').count(), 0);
});

test('refusals of the user screen are shown, and a confirmed deletion removes the account', async (t) => {
  const page = await signInAdmin(t);
  await openConsole(page, '用户管理', '/setting/user');
  await userRow(page, 'alice').waitFor();

  const reply = await addUser(page, {
    username: 'alice', email: 'other@example.com', password: 'pw', capacity: '1', unit: 'GB',
  });
  assert.equal(reply.status, -1);
  await page.getByTestId('user-form-error').getByText('用户名或者邮箱已存在，请确认').waitFor();
  await cancelDialog(page);

  // The first account offers no deletion.
  assert.equal(await page.getByTestId('user-delete-1').count(), 0);

  const [{ id }] = query("select id from karuv_users where username='alice'");
  await page.getByTestId(`user-delete-${id}`).click();
  await page.getByTestId('user-delete-dialog').getByText('alice').waitFor();
  const deleted = page.waitForResponse((r) => r.url().includes('/api/set/deluser'));
  await page.getByTestId('user-delete-confirm').click();
  const url = new URL((await deleted).url());
  assert.deepEqual([url.searchParams.get('id'), url.searchParams.get('backup')], [String(id), 'true']);
  await page.getByText('删除用户成功').waitFor();
  await userRow(page, 'alice').waitFor({ state: 'detached' });
  assert.equal(query("select count(*) n from karuv_users where username='alice'")[0].n, 0);

  // A search narrows the list.
  await page.getByPlaceholder('搜索用户名或邮箱').fill('bob');
  await page.getByPlaceholder('搜索用户名或邮箱').press('Enter');
  await userRow(page, 'admin').waitFor({ state: 'detached' });
  await userRow(page, 'bob').waitFor();

  // Deleting a group, once confirmed, moves its members to the default group.
  const [{ id: gid }] = query("select id from karuv_auth_group where title='运维组'");
  await openConsole(page, '权限设置', '/setting/auth');
  await page.getByTestId(`group-delete-${gid}`).click();
  await page.getByTestId('group-delete-confirm').click();
  await page.getByText('删除用户组成功').waitFor();
  await page.getByTestId(`group-access-${gid}`).waitFor({ state: 'detached' });
  assert.deepEqual(query("select group_id from karuv_users where username='bob'"), [{ group_id: 1 }]);
});

// The boxes of the rights tree ticked now, by title.
const tickedTitles = (page) => page.getByTestId('access-tree').locator('.ant-tree-treenode:has(.ant-tree-checkbox-checked) .ant-tree-title').allInnerTexts();

test('a section ticked in the rights tree grants what it shows: every rule under it, ticked in sight', async (t) => {
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_auth_group (id,title,status,rules) values (70,'资料组',1,'')").run();
  db.close();
  const below = (root) => {
    const all = query('select id,pid from karuv_auth_rule');
    const ids = new Set([root]);
    for (let grew = true; grew;) {
      grew = false;
      for (const r of all) if (ids.has(r.pid) && !ids.has(r.id)) { ids.add(r.id); grew = true; }
    }
    return [...ids].sort((a, b) => a - b).map(String);
  };
  const page = await signInAdmin(t);
  await openConsole(page, '权限设置', '/setting/auth');
  await page.getByTestId('group-access-70').click();
  await page.getByTestId('access-hint').waitFor();
  const section = (title) => page.getByTestId('access-tree').locator('.ant-tree-treenode')
    .filter({ has: page.locator('.ant-tree-title', { hasText: new RegExp(`^${title}$`) }) }).locator('.ant-tree-checkbox');
  await section('资料库').click();
  await section('离线下载').click();
  const rules = [...below(25), ...below(54)].sort((a, b) => a - b);
  await page.waitForFunction((n) => document.querySelectorAll('[data-testid="access-tree"] .ant-tree-checkbox-checked').length === n, rules.length);
  const titles = await tickedTitles(page);
  for (const title of ['资料库', '下载预览', '文件管理', '获取文件列表', '上传分片', '离线下载', '添加下载']) assert.ok(titles.includes(title), title);
  if (process.env.KARUV_E2E_SHOTS) await page.screenshot({ path: `${process.env.KARUV_E2E_SHOTS}/rights-tree.png` });
  // Clearing one action keeps the rest of its section.
  await section('删除资料库').click();
  const saved = page.waitForResponse((r) => r.url().endsWith('/api/set/setaccess'));
  await page.getByTestId('access-save').click();
  const sent = (await saved).request().postDataJSON().rules;
  assert.deepEqual(sent, rules.filter((r) => r !== '30'));
  await page.getByText('修改权限成功').waitFor();
  assert.equal(query('select rules from karuv_auth_group where id=70')[0].rules, sent.join(','));
});
