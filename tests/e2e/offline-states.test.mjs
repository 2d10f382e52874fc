// The offline-download page when downloads cannot run: it says so in place
// and why, in words for the user, and points an administrator to the
// setting; an add refused for a settings reason keeps the dialog with a
// clear message. The page is a white card whose toolbar nothing covers.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { freePort, mintToken, openDb } from '../api/helpers/server.mjs';
import { Aria2 } from '../api/helpers/aria2.mjs';
import { appToken, launchBrowser, openPage, signIn, startFreshServer, waitSignedIn } from './helpers/browser.mjs';

const started = [];
let browser;
after(async () => {
  await browser?.close();
  for (const s of started.reverse()) await s.stop();
});

async function server(settings) {
  const srv = await startFreshServer(settings);
  started.push({ stop: () => srv.kill() });
  // A user whose group holds the offline-download rules and nothing else.
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_auth_group (id,title,status,rules) values (60,'下载组',1,'54,55,56')").run();
  db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (2,60,'dora','dora@example.com',1,'x')").run();
  db.prepare("insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (2,1,'默认空间','local','admin',1073741824,1)").run();
  db.close();
  browser ??= await launchBrowser();
  return srv;
}

async function asAdmin(t, srv) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.goto(`${srv.base}/aria2`);
  return page;
}

async function asDora(t, srv) {
  const page = await openPage(browser, t);
  await page.addInitScript((token) => window.localStorage.setItem('token', token), mintToken(srv.key(), { id: '2' }));
  await page.goto(`${srv.base}/aria2`);
  return page;
}

const banner = (page) => page.getByTestId('offline-engine');

test('without an engine address, or with one nobody answers, the page says so and whom it concerns', async (t) => {
  const unset = await server();
  const closed = await server({ aria2_rpcurl: `ws://127.0.0.1:${await freePort()}/jsonrpc`, aria2_tmp_dir: path.join(os.tmpdir(), 'karuv-aria2-none') });
  for (const [srv, state, title] of [[unset, 'unset', '离线下载尚未开启'], [closed, 'offline', '暂时无法连接下载服务']]) {
    const admin = await asAdmin(t, srv);
    await banner(admin).and(admin.locator(`[data-state="${state}"]`)).waitFor();
    assert.equal(await admin.getByTestId('offline-engine-title').innerText(), title);
    assert.match(await admin.getByTestId('offline-engine-text').innerText(), /“基本设置 → 离线下载”/);
    await admin.getByTestId('offline-engine-settings').waitFor();
    assert.equal(await admin.getByTestId('offline-add').isDisabled(), true);
    for (const id of ['offline-start-all', 'offline-pause-all', 'offline-delete-all']) assert.equal(await admin.getByTestId(id).isDisabled(), true, id);

    const dora = await asDora(t, srv);
    await banner(dora).and(dora.locator(`[data-state="${state}"]`)).waitFor();
    const words = await dora.getByTestId('offline-engine-text').innerText();
    assert.match(words, /联系管理员/);
    assert.doesNotMatch(words, /基本设置|RPC/);
    assert.equal(await dora.getByTestId('offline-engine-settings').count(), 0);

    await admin.setViewportSize({ width: 1366, height: 768 });
    // A white card, and every toolbar button free of the table.
    assert.equal(await admin.getByTestId('offline-view').evaluate((el) => getComputedStyle(el).backgroundColor), 'rgb(255, 255, 255)');
    const free = await admin.getByTestId('offline-view').evaluate((view) => [...view.querySelectorAll('.offline-toolbar button')].every((b) => {
      const r = b.getBoundingClientRect();
      return [0.25, 0.75].every((f) => b.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height * f)));
    }));
    assert.ok(free, 'a toolbar button is covered');
  }
});

test('an add refused for a settings reason keeps the dialog and says what is wrong in user words', async (t) => {
  const work = await fsp.mkdtemp(path.join(os.tmpdir(), 'offline-states-'));
  const aria = await Aria2.start({ dir: path.join(work, 'aria') });
  started.push({ stop: async () => { await aria.stop(); await fsp.rm(work, { recursive: true, force: true }); } });
  const srv = await server({ aria2_rpcurl: aria.url('ws'), aria2_token: aria.secret, aria2_tmp_dir: path.join(work, 'tmp') });
  const token = await appToken(srv, 'admin', srv.adminPassword);
  const listed = await srv.request({
    method: 'POST', path: '/api/aria2/list', headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` }, body: '{}',
  });
  assert.equal(listed.json().aria2state, 'ok');
  const page = await asAdmin(t, srv);
  await page.getByTestId('offline-table').waitFor();
  assert.equal(await banner(page).count(), 0);

  srv.updateSettings({ aria2_tmp_dir: 'relative/tmp' });
  await page.getByTestId('offline-add').click();
  await page.getByTestId('offline-add-url').fill('http://127.0.0.1:9/file.bin');
  const added = page.waitForResponse((r) => r.url().endsWith('/api/aria2/add'));
  await page.getByTestId('offline-add-submit').click();
  assert.equal((await (await added).json()).msg, 'aria2临时目录必须为绝对路径');
  const error = page.getByTestId('offline-add-error');
  await error.waitFor();
  assert.match(await error.innerText(), /^离线下载的临时目录设置有误：请在“基本设置 → 离线下载”中把“临时下载目录”改为以 \/ 开头的绝对路径/);
  await page.getByTestId('offline-add-url').waitFor();
  await banner(page).and(page.locator('[data-state="tmpdir"]')).waitFor();
  assert.equal(await page.locator('.ant-message').getByText('aria2临时目录必须为绝对路径').count(), 0);
});
