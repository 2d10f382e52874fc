// The keyboard reaches what the mouse does: sign-in opens in the name field,
// Tab reaches the side menu, a row's name and every row action, a view
// switch is one Tab stop, Enter submits the dialogs and Esc closes dialogs
// and menus. A session that ends mid-use says so and comes back to the same
// place; a screen that cannot load says the server is out of reach.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from '../api/helpers/server.mjs';
import { openPage, query, signIn, until, waitSignedIn } from './helpers/browser.mjs';
import { driveSuite, notice, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));
// A server restarted by a test is this file's to stop.
after(() => srv?.kill());

// The test id of the focused element or of the nearest element above it.
const focused = (page) => page.evaluate(() => document.activeElement?.closest('[data-testid]')?.dataset.testid || '');

// Presses Tab until the focus is on `testid`; the stops passed on the way.
async function tabTo(page, testid, most = 80) {
  const passed = [];
  for (let i = 0; i < most; i += 1) {
    await page.keyboard.press('Tab');
    const at = await focused(page);
    if (at === testid) return passed;
    passed.push(at);
  }
  assert.fail(`Tab never reached ${testid}: ${passed.join(' ')}`);
}

test('sign-in opens in the name field and Enter signs in', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/login`);
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'login-username');
  await page.keyboard.type('admin');
  await page.keyboard.press('Tab');
  await page.keyboard.type(srv.adminPassword);
  await page.keyboard.press('Enter');
  await waitSignedIn(page, srv);
});

test('Tab reaches the side menu, the views once, a row\'s name and its actions; Enter runs them and Esc closes', async (t) => {
  const [folder, file] = storeItems(srv, null, [['键盘文件夹', null], ['键盘.txt', Buffer.from('keys\n')]]);
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.getByTestId(`file-open-${folder.file_id}`).waitFor();
  await page.evaluate(() => document.activeElement?.blur());
  await tabTo(page, 'side-myshare');
  // The eight views are one stop.
  const views = await tabTo(page, `file-rename-${file.file_id}`);
  assert.equal(views.filter((v) => v === 'files-views').length, 1, views.join(' '));
  for (const id of [`file-view-${file.file_id}`, `file-fav-${file.file_id}`, `file-download-${file.file_id}`, `file-share-${file.file_id}`]) {
    assert.ok(views.includes(id), `${id} not on the way: ${views.join(' ')}`);
  }
  await page.keyboard.press('Enter');
  await page.getByTestId('rename-dialog').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('rename-dialog').waitFor({ state: 'hidden' });

  // Esc closes the upload menu.
  await page.getByTestId('files-upload').click();
  await page.getByTestId('files-upload-files').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('files-upload-files').waitFor({ state: 'hidden' });

  // The share dialog, once the share is made, closes with Esc.
  await page.getByTestId(`file-share-${file.file_id}`).click();
  await page.getByTestId('share-submit').click();
  await page.getByTestId('share-close').getByText('关闭').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('share-dialog').waitFor({ state: 'hidden' });

  // Enter on a folder's name opens it.
  await page.getByTestId(`file-open-${folder.file_id}`).focus();
  await page.keyboard.press('Enter');
  await page.waitForURL(`${srv.base}/?folder=${folder.file_id}`);
});

test('Enter submits the group, library and password dialogs', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.goto(`${srv.base}/setting/auth`);
  await page.getByTestId('group-add').click();
  await page.getByTestId('group-form-title').fill('键盘组');
  await page.getByTestId('group-form-title').press('Enter');
  await notice(page, '添加用户组成功').waitFor();

  await page.goto(`${srv.base}/library`);
  await page.getByTestId('library-add').click();
  await page.getByTestId('library-form-name').fill('键盘库');
  await page.getByTestId('library-form-path').fill(path.join(srv.dir, 'data'));
  await page.getByTestId('library-form-path').press('Enter');
  await page.getByTestId('library-form-error').getByText('资料库路径不合法').waitFor();
  await page.keyboard.press('Escape');
  await page.getByTestId('library-form').waitFor({ state: 'hidden' });

  await page.getByTestId('user-menu').click();
  await page.getByTestId('menu-change-password').click();
  await page.getByTestId('password-old').fill('wrong-old-password');
  await page.getByTestId('password-new').fill('New-pw-123');
  await page.getByTestId('password-repeat').fill('New-pw-123');
  const sent = page.waitForResponse((r) => new URL(r.url()).pathname.includes('password'));
  await page.getByTestId('password-repeat').press('Enter');
  await sent;
});

test('a session that ends mid-use says so and signs back in to the same folder', async (t) => {
  // A server of its own, on a clock the test moves past the token's lifetime.
  const clock = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-clock-')), 'now');
  fs.writeFileSync(clock, '0');
  const own = await startServer({ env: { KARUV_TEST_CLOCK_FILE: clock } });
  t.after(() => own.kill());
  const password = own.stdout.match(/初始管理员密码: (\S+)/)[1];
  const [folder] = storeItems(own, null, [['过期前的文件夹', null]]);
  storeItems(own, folder, [['里面的说明.txt', Buffer.from('inside\n')]]);
  const page = await openPage(browser, t);
  await signIn(page, own, 'admin', password);
  await waitSignedIn(page, own);
  await page.getByTestId(`file-open-${folder.file_id}`).waitFor();
  fs.writeFileSync(clock, String(400 * 24 * 3600));
  await page.getByTestId(`file-open-${folder.file_id}`).click();
  await page.getByTestId('login-expired').getByText('登录已过期，请重新登录').waitFor();
  fs.writeFileSync(clock, '0');
  await page.getByTestId('login-username').fill('admin');
  await page.getByTestId('login-password').fill(password);
  await page.getByTestId('login-submit').click();
  await page.waitForURL(`${own.base}/?folder=${folder.file_id}`);
  await page.getByTestId('files-table').getByText('里面的说明.txt').waitFor();
});

test('a screen that cannot load says the server is out of reach', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  const { dir, port, adminPassword } = srv;
  await srv.kill();
  try {
    await page.getByTestId('side-webdav').click();
    await notice(page, '无法连接服务器，页面未能打开').waitFor();
  } finally {
    srv = await startServer({ dir, port });
    srv.adminPassword = adminPassword;
  }
});

test('the upload menu by keyboard: the arrows move through it, Enter opens the file chooser, and a choice closes it (by mouse too)', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 900 });
  const menu = page.getByTestId('files-upload-menu');
  const upload = page.getByTestId('files-upload');
  await upload.focus();
  await page.keyboard.press('Enter');
  await menu.waitFor();
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload-files');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload-folder');
  await page.keyboard.press('ArrowDown');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload-files');
  await page.keyboard.press('ArrowUp');
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload-folder');
  // Esc closes it and the focus is back on 上传.
  await page.keyboard.press('Escape');
  await menu.waitFor({ state: 'hidden' });
  await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload');

  // Enter on 上传 opens the menu with the focus on its first entry.
  const openByKeys = async () => {
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'files-upload-files');
  };
  const cases = [
    ['files', false, async () => { await openByKeys(); await page.keyboard.press('Enter'); }],
    ['folder', true, async () => { await openByKeys(); await page.keyboard.press('ArrowDown'); await page.keyboard.press('Enter'); }],
    ['files', false, async () => { await upload.click(); await page.getByTestId('files-upload-files').click(); }],
  ];
  for (const [what, folder, choose] of cases) {
    await upload.focus();
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), choose()]);
    assert.equal(await chooser.element().evaluate((el) => el.webkitdirectory), folder, what);
    await menu.waitFor({ state: 'hidden' });
    // Chromium opens one chooser at a time: this one is answered with nothing.
    await chooser.setFiles(folder ? fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-empty-')) : []);
  }
  // A chosen file goes up.
  await upload.focus();
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), (async () => {
    await openByKeys();
    await page.keyboard.press('Enter');
  })()]);
  await chooser.setFiles([{ name: '键盘上传.txt', mimeType: 'text/plain', buffer: Buffer.from('by keys\n') }]);
  await page.getByTestId('files-table').getByText('键盘上传.txt').waitFor();
});

test('everything the keyboard reaches shows a clear focus ring', async (t) => {
  const [folder, file] = storeItems(srv, null, [['焦点文件夹', null], ['焦点.txt', Buffer.from('ring\n')]]);
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 900 });
  await page.getByTestId(`file-open-${folder.file_id}`).waitFor();
  const targets = [
    `[data-testid="file-open-${folder.file_id}"]`,
    `[data-testid="file-view-${file.file_id}"]`,
    `[data-testid="file-fav-${file.file_id}"]`,
    ...['download', 'share', 'rename', 'move', 'delete'].map((a) => `[data-testid="file-${a}-${file.file_id}"]`),
    '[data-testid="side-myshare"] a',
    '[data-testid="header-dashboard"]',
    '[data-testid="user-menu"]',
    '[data-testid="files-upload"]',
  ];
  // Focus from the keyboard, as a Tab gives it.
  await page.keyboard.press('Tab');
  for (const css of targets) {
    await page.locator(css).focus();
    const ring = await page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return { style: s.outlineStyle, width: parseFloat(s.outlineWidth) };
    });
    assert.ok(ring.style !== 'none' && ring.width >= 2, `${css}: ${JSON.stringify(ring)}`);
  }
});

// Waits until the focus is on the element of that test id.
const focusOn = (page, testid) => page.waitForFunction((id) => document.activeElement?.closest('[data-testid]')?.dataset.testid === id, testid);

test('below 768 px a row\'s 更多操作 is a menu by keyboard: focus enters, the arrows, Home and End move, Enter chooses, Esc and Tab close it', async (t) => {
  const [file] = storeItems(srv, null, [['菜单键盘.txt', Buffer.from('menu\n')]]);
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 800 });
  const id = file.file_id;
  const more = page.getByTestId(`file-more-${id}`);
  const menu = page.getByTestId(`file-menu-${id}`);
  const entry = (key) => `file-${key}-${id}`;
  const open = async () => {
    await more.focus();
    await page.keyboard.press('Enter');
    await focusOn(page, entry('fav'));
  };
  await open();
  for (const [key, to] of [['ArrowDown', 'download'], ['ArrowDown', 'share'], ['End', 'delete'], ['ArrowDown', 'fav'], ['ArrowUp', 'delete'], ['Home', 'fav']]) {
    await page.keyboard.press(key);
    await focusOn(page, entry(to));
  }
  for (const key of ['Escape', 'Tab']) {
    await page.keyboard.press(key);
    await menu.waitFor({ state: 'hidden' });
    await focusOn(page, `file-more-${id}`);
    await open();
  }
  // Enter chooses; a dialog closed by Esc gives the focus back to the menu's button.
  for (const [steps, dialog] of [[['ArrowDown', 'ArrowDown', 'ArrowDown'], 'rename-dialog'], [['End'], 'files-confirm']]) {
    for (const key of steps) await page.keyboard.press(key);
    await page.keyboard.press('Enter');
    await page.getByTestId(dialog).waitFor();
    await menu.waitFor({ state: 'hidden' });
    await page.keyboard.press('Escape');
    await page.getByTestId(dialog).waitFor({ state: 'hidden' });
    await focusOn(page, `file-more-${id}`);
    await page.keyboard.press('Enter');
    await focusOn(page, entry('fav'));
  }
  await page.keyboard.press('Enter');
  await menu.waitFor({ state: 'hidden' });
  await page.getByTestId(`file-more-${id}`).waitFor();
  await page.waitForFunction((fav) => document.querySelector(`[data-testid="${fav}"]`)?.innerText.trim() === '取消收藏', entry('fav'));
});

test('at 390 px Enter on a link of the menu drawer follows it and closes the drawer', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 390, height: 800 });
  const drawer = page.getByTestId('side');
  for (const [link, where] of [['side-myshare', '/myshare'], ['side-library', '/library'], ['side-files', '/']]) {
    await page.getByTestId('side-open').focus();
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('[data-testid="side"]')?.contains(document.activeElement));
    await page.getByTestId(link).locator('a').focus();
    await page.keyboard.press('Enter');
    await page.waitForURL(`${srv.base}${where}`);
    await drawer.waitFor({ state: 'hidden' });
    await focusOn(page, 'side-open');
  }
});

test('after 新建文件夹 by Enter and 重命名 closed by Esc the focus is on the new row or on what opened the dialog, the page where it was', async (t) => {
  const [folder] = storeItems(srv, null, [['焦点长列表', null]]);
  const rows = storeItems(srv, folder, Array.from({ length: 30 }, (_, i) => [`焦点${String(i).padStart(2, '0')}.txt`, Buffer.from(`${i}`)]));
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 700 });
  await page.goto(`${srv.base}/?folder=${folder.file_id}`);
  // Newest first: an early row lies low in the list.
  const low = rows[4].file_id;
  const rename = page.getByTestId(`file-rename-${low}`);
  await rename.focus();
  const top = () => page.evaluate((css) => Math.round(document.querySelector(css).getBoundingClientRect().top), `[data-row-key="${low}"]`);
  const before = await top();
  assert.ok(before > 0 && before < 700, `the row lies at ${before}`);

  await page.keyboard.press('Enter');
  await page.getByTestId('rename-input').waitFor();
  await focusOn(page, 'rename-input');
  await page.keyboard.press('Escape');
  await page.getByTestId('rename-dialog').waitFor({ state: 'hidden' });
  await focusOn(page, `file-rename-${low}`);
  assert.equal(await top(), before, 'the page scrolled');

  await page.keyboard.press('Enter');
  await focusOn(page, 'rename-input');
  await page.keyboard.type('改名后');
  await page.keyboard.press('Enter');
  await page.getByTestId('files-table').getByText('改名后.txt').waitFor();
  await page.getByTestId('rename-dialog').waitFor({ state: 'hidden' });
  // The row may have moved in the list's order: the focus is in it.
  await page.waitForFunction((id) => document.activeElement?.closest('tr')?.dataset.rowKey === id, low);

  await page.getByTestId('files-new-folder').focus();
  await page.keyboard.press('Enter');
  await focusOn(page, 'new-folder-input');
  await page.keyboard.type('键盘新建');
  await page.keyboard.press('Enter');
  await page.getByTestId('new-folder-dialog').waitFor({ state: 'hidden' });
  const [made] = await until(async () => {
    const found = query(srv, "select file_id from karuv_files where name='键盘新建' and p_file_id=?", folder.file_id);
    return found.length && found;
  }, 'the new folder');
  await focusOn(page, `file-open-${made.file_id}`);
  assert.ok(await page.getByTestId(`file-open-${made.file_id}`).evaluate((el) => {
    const r = el.getBoundingClientRect();
    return r.top >= 0 && r.bottom <= window.innerHeight;
  }), 'the new folder is out of sight');
});
