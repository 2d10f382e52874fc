// The screens as a new user and a new administrator meet them: a list that
// failed to load says so in place with a retry, name fields say their
// limit before sending, menus and screens follow the user's rights, the
// console starts a rescan, and the smaller things a first look trips on.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { mintToken, openDb, startServer } from '../api/helpers/server.mjs';
import { appToken, openPage, query as queryDb } from './helpers/browser.mjs';
import { driveSuite, notice, onDisk, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));
// A server restarted by a test is this file's to stop.
after(() => srv?.kill());

const query = (sql, ...args) => queryDb(srv, sql, ...args);

// bob: an account of the seeded group. carol: a group without any right,
// and her only drive on a second policy. A folder of the administrator
// shared by passcode, a file shared to carol, a team library. Made once,
// by the first test that needs them.
const fx = {};
let made = null;
const fixtures = () => (made ??= makeFixtures());
async function makeFixtures() {
  const db = openDb(srv.dir);
  try {
    db.prepare(`insert into karuv_ploy (id,title,name,status,addtime,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,options,odredirect,oddriver,region,thumb)
      select 2,'团队策略',name,status,addtime,'./files2',endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,options,odredirect,oddriver,region,thumb from karuv_ploy where id=1`).run();
    db.prepare("insert into karuv_auth_group (id,title,status,rules) values (50,'访客组',1,'')").run();
    db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (2,1,'bob','bob@example.com',1,'x')").run();
    db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (3,50,'carol','carol@example.com',1,'x')").run();
    db.prepare("insert into karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) values (7,3,2,'团队空间','local','admin',1073741824,1)").run();
  } finally {
    db.close();
  }
  const [folder, report] = storeItems(srv, null, [['共享资料', null], ['季度报告.txt', Buffer.from('report\n')]]);
  storeItems(srv, folder, [['里面的文件.txt', Buffer.from('inside\n')]]);
  Object.assign(fx, { folder, report });
  const now = Math.floor(Date.now() / 1000);
  const share = (fileId, type, touid) => {
    const id = crypto.randomBytes(20).toString('hex');
    const d = openDb(srv.dir);
    d.prepare(`insert into karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,hasview,hasdown,touid,groupid,libid)
      values (1,1,?,?,'',?,0,?,0,0,?,0,0)`).run(id, fileId, now, type, touid);
    d.close();
    return id;
  };
  fx.folderShare = share(folder.file_id, 'passcode', 0);
  fx.toCarol = share(report.file_id, 'user', 3);
  fx.admin = await appToken(srv, 'admin', srv.adminPassword);
  fs.mkdirSync(`${srv.dir}/team`, { recursive: true });
  const lib = await srv.request({
    method: 'POST', path: '/api/library/save',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${fx.admin}` },
    body: JSON.stringify({ name: '团队资料库', path: `${srv.dir}/team` }),
  });
  assert.equal(lib.json().status, 1, lib.text);
  [fx.library] = query("select id from karuv_library where name='团队资料库'");
}

async function signInAdmin(t) {
  await fixtures();
  return signInToFiles(browser, srv, t);
}

// A page signed in with a token minted for the user id.
async function asUser(t, id) {
  await fixtures();
  const page = await openPage(browser, t);
  await page.addInitScript((token) => window.localStorage.setItem('token', token), mintToken(srv.key(), { id: String(id) }));
  return page;
}

const failedInPlace = (page) => page.getByTestId('load-failed');

test('a list that cannot be read says so in place, with a retry, on every list screen', async (t) => {
  const page = await signInAdmin(t);
  const cases = [
    // screen | address | the list request
    ['files', '/', '**/api/file/list'],
    ['library list', '/library', '**/api/library/list'],
    ['library', `/library/${fx.library.id}`, '**/api/library/filelist'],
    ['my shares', '/myshare', '**/api/file/sharelist'],
    ['shared to me', '/sharetome', '**/api/file/sharetome'],
    ['WebDAV mounts', '/davmount', '**/api/file/getwebdavlist?*'],
    ['offline downloads', '/aria2', '**/api/aria2/list'],
    ['users', '/setting/user', '**/api/set/getuserlist'],
    ['groups', '/setting/auth', '**/api/set/getgrouplist'],
    ['drives', '/setting/drive', '**/api/set/getdrivelist'],
    ['policies', '/setting/ploy', '**/api/set/getploylist'],
    ['visitor share', `/s/${fx.folderShare}`, '**/api/getshare?*'],
  ];
  for (const [screen, address, pattern] of cases) {
    let down = true;
    const handler = (route) => (down ? route.abort('failed') : route.continue());
    await page.route(pattern, handler);
    await page.goto(`${srv.base}${address}`);
    await failedInPlace(page).waitFor();
    assert.equal(await page.getByTestId('load-failed-reason').innerText(), '网络连接失败，请稍后再试', screen);
    assert.equal(await page.locator('.ant-empty').count(), 0, `${screen} looks empty`);
    // It stays: nothing fades it away while the list is still unread.
    await page.getByTestId('load-failed').waitFor();
    down = false;
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === pattern.replace('**', '').replace('?*', ''));
    await page.getByTestId('load-retry').click();
    assert.equal((await answered).status(), 200, screen);
    await failedInPlace(page).waitFor({ state: 'detached' });
    await page.unroute(pattern, handler);
  }
});

test('with the server stopped a folder says it could not be read, and reads once it is back', async (t) => {
  const page = await signInAdmin(t);
  await page.getByTestId(`file-open-${fx.folder.file_id}`).waitFor();
  const { dir, port, adminPassword } = srv;
  await srv.kill();
  try {
    await page.getByTestId(`file-open-${fx.folder.file_id}`).click();
    await failedInPlace(page).waitFor();
    assert.equal(await page.getByTestId('load-failed-reason').innerText(), '网络连接失败，请稍后再试');
    assert.equal(await page.getByText('暂无文件').count(), 0);
  } finally {
    srv = await startServer({ dir, port });
    srv.adminPassword = adminPassword;
  }
  await page.getByTestId('load-retry').click();
  await page.getByText('里面的文件.txt').waitFor();
  await failedInPlace(page).waitFor({ state: 'detached' });
});

test('name fields say the 255-byte limit and keep a longer name from being sent', async (t) => {
  const page = await signInAdmin(t);
  const sent = [];
  page.on('request', (r) => {
    if (/\/api\/file\/(create|rename)$/.test(new URL(r.url()).pathname)) sent.push(r.postDataJSON());
  });

  await page.getByTestId('files-new-folder').click();
  await page.getByTestId('new-folder-input').fill('季度');
  await page.getByTestId('new-folder-limit').getByText('最多 255 字节').waitFor();
  await page.getByTestId('new-folder-limit').getByText('已用 6/255 字节').waitFor();
  await page.getByTestId('new-folder-input').fill('a'.repeat(300));
  await page.getByTestId('new-folder-limit').getByText('名称过长：300 字节').waitFor();
  await page.getByTestId('new-folder-submit').click();
  await page.getByTestId('new-folder-input').press('Enter');
  await page.getByTestId('new-folder-dialog').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  await page.getByTestId(`file-rename-${fx.report.file_id}`).click();
  await page.getByTestId('rename-input').fill('报'.repeat(120));
  await page.getByTestId('rename-limit').getByText('名称过长：360 字节，最多 255 字节').waitFor();
  await page.getByTestId('rename-submit').click();
  await page.getByTestId('rename-dialog').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
  assert.deepEqual(sent, []);

  // A file of that name fails in the upload panel, saying why, with no retry.
  const long = `${'长'.repeat(100)}.txt`;
  const transfer = await page.evaluateHandle((name) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['too long a name\n'], name));
    return dt;
  }, long);
  await page.getByTestId('files-table').dispatchEvent('drop', { dataTransfer: transfer });
  const task = page.locator(`[data-testid^="upload-task-"][data-name="${long}"]`);
  await task.and(page.locator('[data-state="error"]')).waitFor();
  assert.equal(await task.getByTestId('upload-state').innerText(), '文件名称过长：304 字节，最多 255 字节（UTF-8 编码，一个汉字占 3 字节）');
  assert.equal(await task.getByTestId('upload-retry').count(), 0);
  assert.deepEqual(sent, []);
});

test('menus offer what the rights allow, and a screen opened without the right says so alone', async (t) => {
  const carol = await asUser(t, 3);
  await carol.goto(`${srv.base}/`);
  await carol.getByTestId('side-files').waitFor();
  for (const entry of ['side-library', 'side-aria2', 'side-console']) {
    assert.equal(await carol.getByTestId(entry).count(), 0, entry);
  }

  for (const [address, gone] of [
    ['/library', ['library-table', 'library-add']],
    ['/setting/user', ['user-table', 'user-add', 'user-search', 'user-scan-all']],
    ['/setting/set', ['settings-form', 'settings-save']],
  ]) {
    await carol.goto(`${srv.base}${address}`);
    await carol.getByTestId('no-access').getByText('您没有访问权限').waitFor();
    for (const id of gone) assert.equal(await carol.getByTestId(id).count(), 0, `${address}: ${id}`);
  }

  // The administrator has them all.
  const page = await signInAdmin(t);
  await page.getByTestId('side-library').waitFor();
  await page.getByTestId('side-console').waitFor();
});

test('the user console rescans one user\'s drives or everyone\'s, with the server\'s notice', async (t) => {
  const page = await signInAdmin(t);
  await page.goto(`${srv.base}/setting/user`);
  fs.writeFileSync(onDisk(srv, '/放进来的.txt'), 'copied in by hand\n');
  const one = page.waitForResponse((r) => r.url().includes('/api/set/saomiaofile?uid=1'));
  await page.getByTestId('user-scan-1').click();
  assert.equal((await one).status(), 200);
  await notice(page, '已启动后台扫描').waitFor();
  for (;;) {
    if (query("select id from karuv_files where uid=1 and name='放进来的.txt'").length) break;
    await page.waitForTimeout(100);
  }

  fs.writeFileSync(onDisk(srv, '/又一个.txt'), 'another\n');
  await page.getByTestId('user-scan-all').click();
  const all = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/set/saomiaofile');
  await page.getByTestId('user-scan-all-confirm').click();
  const reply = await all;
  assert.equal(new URL(reply.url()).search, '');
  assert.deepEqual(await reply.json(), { msg: '已启动后台扫描', status: 1 });
  await notice(page, '已启动后台扫描').waitFor();
  // The whole scan has run when the answer comes, unless the first scan's
  // walk of the drive was still going: a drive is walked by one scan at a
  // time, and the other leaves it. Scans asked after that walk see the file.
  const scanned = () => query("select id from karuv_files where uid=1 and name='又一个.txt'").length === 1;
  while (!scanned()) {
    const again = await page.evaluate(async () => {
      const r = await fetch('/api/set/saomiaofile', { headers: { Authorization: `Bearer ${localStorage.getItem('token')}` } });
      return r.json();
    });
    assert.deepEqual(again, { msg: '已启动后台扫描', status: 1 });
  }
});

test('a fresh install names its tab "karuv", and the site title once one is set', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/login`);
  await page.getByTestId('login-username').waitFor();
  assert.equal(await page.title(), 'karuv');
  srv.updateSettings({ domain_title: '团队网盘' });
  try {
    await page.reload();
    await page.getByTestId('login-username').waitFor();
    assert.equal(await page.title(), '团队网盘');
  } finally {
    srv.updateSettings({ domain_title: undefined });
  }
});

test('the console reads on one line, its user picker keeps name and address apart, the viewer kind shows its label', async (t) => {
  const page = await signInAdmin(t);
  await page.setViewportSize({ width: 1366, height: 768 });
  for (const [address, table] of [['/setting/user', 'user-table'], ['/setting/drive', 'drive-table'], ['/setting/ploy', 'ploy-table']]) {
    await page.goto(`${srv.base}${address}`);
    await page.getByTestId(table).locator('tbody tr.ant-table-row').first().waitFor();
    // A text that wraps has a box per line.
    const wrapped = await page.getByTestId(table).evaluate((el) => {
      const out = [];
      const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walk.nextNode(); n; n = walk.nextNode()) {
        if (!n.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(n);
        if (range.getClientRects().length > 1) out.push(n.textContent);
      }
      return out;
    });
    assert.deepEqual(wrapped, [], `${address}: cells on more than one line`);
  }

  await page.goto(`${srv.base}/setting/drive`);
  await page.getByTestId('drive-add').click();
  await page.getByTestId('drive-form-user').click();
  await page.getByTestId('drive-form-user').locator('input').fill('bob');
  const option = page.getByTestId('drive-form-user-2');
  await option.locator('.pick-address').getByText('bob@example.com').waitFor();
  assert.equal(await option.locator('.pick-name').innerText(), 'bob');
  await option.click();
  assert.equal(await page.getByTestId('drive-form-user').locator('.ant-select-selection-item').innerText(), 'bob');
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  await page.goto(`${srv.base}/setting/set`);
  await page.getByRole('tab', { name: '在线预览' }).click();
  const kind = page.getByTestId('setting-office_view_type').locator('.ant-select-selection-item');
  assert.equal(await kind.innerText(), '按地址预览（默认使用 Office Online）');
});

test('a share to users leaves the sharer out, and 转存 with no drive of the share\'s policy says whom to ask', async (t) => {
  const page = await signInAdmin(t);
  await page.getByTestId(`file-share-${fx.report.file_id}`).click();
  const listed = page.waitForResponse((r) => r.url().includes('/api/file/getpublicuserlist'));
  await page.getByTestId('share-type-user').click();
  await page.getByTestId('share-user').click();
  const offered = (await (await listed).json()).data.map((u) => u.username);
  assert.ok(offered.includes('admin'), 'the server lists everyone');
  await page.getByTestId('share-user-2').waitFor();
  assert.equal(await page.getByTestId('share-user-1').count(), 0, 'the sharer is offered to themself');
  await page.getByTestId('share-close').click();

  const carol = await asUser(t, 3);
  await carol.goto(`${srv.base}/sharetome`);
  await carol.getByTestId(`tome-save-${fx.report.file_id}`).click();
  const told = carol.getByTestId('save-no-drive');
  await told.waitFor();
  const text = await told.innerText();
  assert.match(text, /默认策略/);
  assert.match(text, /请联系管理员，为您添加一个使用存储策略“默认策略”的存储空间/);
});

test('a blank name is refused, rename chooses the base name, the tab names the screen, a missing library says so', async (t) => {
  const [file] = storeItems(srv, null, [['季度报告.final.docx', Buffer.from('report')]]);
  const page = await signInAdmin(t);
  assert.equal(await page.title(), 'karuv');
  // 新建文件夹 with spaces only: nothing is sent, the dialog says why.
  let creates = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/file/create') creates += 1; });
  await page.getByTestId('files-new-folder').click();
  await page.getByTestId('new-folder-input').fill('   ');
  await page.getByTestId('new-folder-input').press('Enter');
  await page.getByTestId('new-folder-limit').getByText('名称不能为空').waitFor();
  assert.equal(creates, 0);
  await page.getByTestId('new-folder-input').fill('  整理后的  ');
  await page.getByTestId('new-folder-submit').click();
  await notice(page, '添加成功').waitFor();
  assert.equal(query("select count(*) n from karuv_files where uid=1 and name='整理后的'")[0].n, 1);

  // Rename opens with the name before the extension chosen.
  await page.getByTestId(`file-rename-${file.file_id}`).click();
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="rename-input"]');
    return el === document.activeElement && el.value.slice(el.selectionStart, el.selectionEnd) === '季度报告.final';
  });
  await page.keyboard.type('年度');
  assert.equal(await page.getByTestId('rename-input').inputValue(), '年度.docx');
  await page.keyboard.press('Escape');

  await page.goto(`${srv.base}/setting/user`);
  await page.waitForFunction(() => document.title === '用户管理 - karuv');
  await page.goto(`${srv.base}/library/987654`);
  await page.getByTestId('library-missing').getByText('资料库不存在').waitFor();
  assert.equal(await page.getByTestId('lib-new-folder').count(), 0);
});

test('the sort hint keeps off 上传, and the drive picker shows 本地磁盘 at 320 px', async (t) => {
  const page = await signInAdmin(t);
  for (const width of [1024, 1366]) {
    await page.setViewportSize({ width, height: 768 });
    await page.getByTestId('files-upload').waitFor();
    const head = page.getByTestId('files-table').locator('thead th').filter({ hasText: '修改时间' });
    await head.hover();
    const tip = page.locator('.ant-tooltip:visible').filter({ hasText: '点击升序' });
    await tip.waitFor();
    const [a, b] = [await tip.boundingBox(), await page.getByTestId('files-upload').boundingBox()];
    const over = a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
    assert.equal(over, false, `${width} px: the hint lies over 上传`);
    await page.mouse.move(0, 0);
    await tip.waitFor({ state: 'hidden' });
  }

  await page.setViewportSize({ width: 320, height: 700 });
  const item = '[data-testid="drive-picker"] .ant-select-selection-item';
  await page.locator(item).getByText('本地磁盘').waitFor();
  await page.waitForFunction((css) => document.querySelector(css).scrollWidth <= document.querySelector(css).clientWidth, item)
    .catch(() => {});
  assert.deepEqual(await page.evaluate((css) => {
    const el = document.querySelector(css);
    return el.scrollWidth > el.clientWidth ? [`${el.clientWidth} of ${el.scrollWidth} px`] : [];
  }, item), [], 'the drive\'s name at 320 px');
});
