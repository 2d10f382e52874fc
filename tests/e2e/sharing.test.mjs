// Shares in the browser: the owner makes a passcode link from the file
// browser, a signed-out visitor opens it with its code, browses, reads and
// downloads files and the folder as a zip; shares to a user and to a group
// reach their recipient in 分享给我的, who saves them into their own drive;
// the owner's list counts, copies and cancels; expired, missing and public
// links answer as they should.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { openDb } from '../api/helpers/server.mjs';
import { readZip } from '../api/helpers/shares.mjs';
import { appToken, openPage, query as queryDb, replyOf, signIn, until } from './helpers/browser.mjs';
import { driveSuite, notice, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));

const query = (sql, ...args) => queryDb(srv, sql, ...args);
const store = (parent, items) => storeItems(srv, parent, items);
function picture(width, height) {
  const p = path.join(scratch, `${crypto.randomBytes(4).toString('hex')}.png`);
  execFileSync('vips', ['gaussnoise', p, String(width), String(height)]);
  return fs.readFileSync(p);
}

const unique = (name) => `${name}-${crypto.randomBytes(3).toString('hex')}`;

async function choose(page, testId, option) {
  await page.getByTestId(testId).click();
  await page.locator('.ant-select-dropdown:visible .ant-select-item-option').filter({ hasText: option }).first().click();
}

// An account made by the administrator, in the default group, with its
// first drive on the seeded local policy.
let admin;
async function addUser(username) {
  admin ??= await appToken(srv, 'admin', srv.adminPassword);
  const res = await srv.request({
    method: 'POST',
    path: '/api/set/adduser',
    headers: { 'content-type': 'application/json', authorization: `Bearer ${admin}` },
    body: JSON.stringify({
      username, email: `${username}@example.com`, password: `${username}-Pw-1`, group_id: '1', status: '1',
      ployid: '1', capacity: '1', unit: 'GB',
    }),
  });
  assert.deepEqual(res.json(), { msg: '添加用户成功', status: 1 });
  const [user] = query('select id from karuv_users where username=?', username);
  const [drive] = query('select id from karuv_drive where uid=?', user.id);
  return { id: user.id, driveId: drive.id, username, password: `${username}-Pw-1` };
}

async function signInAs(t, user) {
  const page = await openPage(browser, t);
  await signIn(page, srv, user.username, user.password);
  await page.getByTestId('files-table').waitFor();
  return page;
}

// Shares the rows from the file browser; the dialog's links come back.
async function shareFromBrowser(page, rows, { type = 'passcode', validity = '0', pick } = {}) {
  if (rows.length === 1) {
    await page.getByTestId(`file-share-${rows[0].file_id}`).click();
  } else {
    for (const r of rows) await page.getByTestId(`file-name-${r.file_id}`).locator('xpath=ancestor::tr').locator('input[type=checkbox]').check();
    await page.getByTestId('files-bulk-share').click();
  }
  await page.getByTestId('share-dialog').waitFor();
  await page.getByTestId(`share-type-${type}`).click();
  if (pick) await choose(page, type === 'user' ? 'share-user' : 'share-group', pick);
  await page.getByTestId(`share-validity-${validity}`).click();
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/file/setshare'));
  await page.getByTestId('share-submit').click();
  const body = await (await reply).json();
  assert.equal(body.status, 1, JSON.stringify(body));
  await page.getByTestId('share-made').waitFor();
  return body.data;
}

// The text of a file that the server writes in the background, once it has some.
const fileText = (p) => until(() => fs.existsSync(p) && fs.readFileSync(p, 'utf8'), p);

async function downloaded(page, click) {
  const arrived = page.waitForEvent('download');
  await click();
  const download = await arrived;
  return { name: download.suggestedFilename(), bytes: fs.readFileSync(await download.path()) };
}

test('a passcode link: the visitor gives the code, browses, reads and downloads files and the folder as a zip', async (t) => {
  const [docs] = store(null, [[unique('docs'), null]]);
  const [sub, readme] = store(docs, [['sub', null], ['readme.txt', Buffer.from('hello visitor\n')]]);
  const [deep, pdf] = store(sub, [['deep.txt', Buffer.from('two levels down')], ['plan.pdf', Buffer.from('%PDF-1.4 stand-in')]]);
  const owner = await signInToFiles(browser, srv, t);
  const [made] = await shareFromBrowser(owner, [docs]);
  assert.match(made.passcode, /^[A-Za-z0-9_-]{4}$/);
  const link = await owner.getByTestId('share-link').innerText();
  assert.equal(link, `${srv.base}${made.url}`);
  assert.equal(await owner.getByTestId('share-passcode').innerText(), made.passcode);
  const [row] = query('select * from karuv_share where share_id=?', made.url.slice(3));
  assert.deepEqual([row.sharetype, row.endtime, row.file_id], ['passcode', 0, docs.file_id], 'for ever');

  const visitor = await openPage(browser, t);
  await visitor.goto(link);
  await visitor.getByTestId('share-locked').waitFor();
  assert.equal(await visitor.getByTestId('share-owner').innerText(), 'admin');
  // A wrong passcode is said beside the field, once however often it is
  // given, and in no toast, until another is typed.
  assert.equal(await visitor.getByTestId('share-passcode-wrong').count(), 0);
  for (const wrong of ['x', 'y', 'z']) {
    await visitor.getByTestId('share-passcode-input').fill(`${made.passcode}${wrong}`);
    await replyOf(visitor, '/api/getshare', () => visitor.getByTestId('share-passcode-submit').click());
    await visitor.getByTestId('share-passcode-wrong').getByText('提取码错误，请重新输入').waitFor();
    assert.equal(await visitor.locator('.ant-message-notice').count(), 0, 'a toast besides');
  }
  await visitor.getByTestId('share-passcode-input').fill(made.passcode);
  assert.equal(await visitor.getByTestId('share-passcode-wrong').count(), 0);
  await visitor.getByTestId('share-passcode-submit').click();
  await visitor.getByTestId('share-open').waitFor();
  assert.equal(await visitor.getByTestId('share-name').innerText(), docs.name);
  await visitor.getByTestId(`share-view-${readme.file_id}`).waitFor();
  const names = await visitor.getByTestId('share-table').locator('tbody tr').allInnerTexts();
  assert.match(names[0], /^sub/, 'folders first');
  assert.match(names[1], /^readme\.txt/);

  // Texts open read-only.
  await visitor.getByTestId(`share-view-${readme.file_id}`).click();
  await visitor.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === 'hello visitor\n');
  assert.equal(await visitor.getByTestId('editor-text').getAttribute('readonly'), '');
  assert.equal(await visitor.getByTestId('editor-save').count(), 0);
  await visitor.getByTestId('editor-close').click();

  const file = await downloaded(visitor, () => visitor.getByTestId(`share-download-${readme.file_id}`).click());
  assert.deepEqual([file.name, file.bytes.toString()], ['readme.txt', 'hello visitor\n']);

  // Into the subfolder and back by the crumbs; the tree knows the folders.
  await visitor.getByTestId(`share-open-${sub.file_id}`).click();
  await visitor.getByTestId('share-crumb-1').getByText('sub').waitFor();
  await visitor.getByTestId(`share-view-${deep.file_id}`).waitFor();
  // Documents go to the office viewer route for visitors, which hands a PDF
  // its own visitor link.
  const asked = [];
  visitor.context().on('request', (r) => asked.push(r.url()));
  const pdfLink = new RegExp(`/sview/${made.url.slice(3)}/${pdf.file_id}/plan\\.pdf\\?passcode=${made.passcode}$`);
  const pdfAsked = visitor.context().waitForEvent('request', (r) => pdfLink.test(r.url()));
  const popup = visitor.waitForEvent('popup');
  await visitor.getByTestId(`share-view-${pdf.file_id}`).click();
  const viewer = await popup;
  await pdfAsked;
  assert.ok(asked.some((u) => u.includes('/officesharepreview?')), asked.join('\n'));
  assert.ok(asked.some((u) => pdfLink.test(u)), asked.join('\n'));
  await viewer.close();
  const inner = await downloaded(visitor, () => visitor.getByTestId(`share-download-${deep.file_id}`).click());
  assert.equal(inner.bytes.toString(), 'two levels down');
  await visitor.getByTestId('share-crumb-0').click();
  await visitor.getByTestId(`share-open-${sub.file_id}`).waitFor();
  await visitor.locator(`[data-testid="share-tree"] .ant-tree-switcher`).first().click();
  await visitor.getByTestId(`share-tree-${sub.file_id}`).click();
  await visitor.getByTestId(`share-view-${deep.file_id}`).waitFor();

  // The whole folder as an archive.
  const zip = await downloaded(visitor, () => visitor.getByTestId('share-download-all').click());
  assert.equal(zip.name, `${docs.name}.zip`);
  const zipPath = path.join(scratch, 'docs.zip');
  fs.writeFileSync(zipPath, zip.bytes);
  assert.deepEqual(readZip(zipPath).map((e) => e.name), ['readme.txt', 'sub/', 'sub/deep.txt', 'sub/plan.pdf']);

  // The page keeps the code for its tab.
  await visitor.reload();
  await visitor.getByTestId('share-open').waitFor();

  // The owner's list counts the views and the downloads.
  await owner.getByTestId('share-close').click();
  await owner.getByTestId('side-myshare').click();
  const shareId = made.url.slice(3);
  await owner.getByTestId(`share-row-${shareId}`).waitFor();
  const [counts] = query('select hasview, hasdown from karuv_share where share_id=?', shareId);
  assert.ok(counts.hasview >= 3, JSON.stringify(counts));
  assert.equal(counts.hasdown, 3);
  assert.equal(await owner.getByTestId(`share-downs-${shareId}`).innerText(), '3');
});

test('shares to a user and to a group reach the recipient, who previews, downloads and saves them', async (t) => {
  const bob = await addUser(unique('bob'));
  const [report] = store(null, [[`${unique('report')}.txt`, Buffer.from('quarterly numbers')]]);
  const [album] = store(null, [[unique('album'), null]]);
  const [inside, photo] = store(album, [['notes.txt', Buffer.from('inside the album')], ['photo.png', picture(320, 200)]]);
  const owner = await signInToFiles(browser, srv, t);
  const [toBob] = await shareFromBrowser(owner, [report], { type: 'user', pick: bob.username, validity: '7' });
  assert.equal(await owner.getByTestId('share-to-people').count(), 1, 'no visitor link for a user share');
  await owner.getByTestId('share-close').click();
  const [toGroup] = await shareFromBrowser(owner, [album], { type: 'group', pick: '默认分组' });
  await owner.getByTestId('share-close').click();
  assert.deepEqual(query('select touid, groupid from karuv_share where file_id in (?,?) order by id', report.file_id, album.file_id),
    [{ touid: bob.id, groupid: 0 }, { touid: 0, groupid: 1 }]);

  const page = await signInAs(t, bob);
  await page.getByTestId('side-sharetome').click();
  await page.getByTestId(`tome-view-${report.file_id}`).waitFor();
  await page.getByTestId(`tome-open-${album.file_id}`).waitFor();

  await page.getByTestId(`tome-view-${report.file_id}`).click();
  await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value === 'quarterly numbers');
  await page.getByTestId('editor-close').click();
  const got = await downloaded(page, () => page.getByTestId(`tome-download-${report.file_id}`).click());
  assert.deepEqual([got.name, got.bytes.toString()], [report.name, 'quarterly numbers']);

  // The shared file into the top of bob's drive.
  await page.getByTestId(`tome-save-${report.file_id}`).click();
  await page.getByTestId('folder-picker').waitFor();
  await page.getByTestId('picker-confirm').click();
  await notice(page, '转存文件成功').waitFor();
  const [saved] = query("select * from karuv_files where uid=? and drive_id=? and name=? and status=1", bob.id, bob.driveId, report.name);
  assert.ok(saved, 'a row of its own in bob\'s drive');
  assert.notEqual(saved.file_id, report.file_id);
  assert.equal(fs.readFileSync(path.join(srv.dir, 'files', String(bob.id), report.name), 'utf8'), 'quarterly numbers');

  // Inside the group's folder, one of its files into the saved copy's
  // neighbour: a folder made in bob's drive first.
  await page.getByTestId(`tome-open-${album.file_id}`).click();
  await page.getByTestId('tome-crumb-1').getByText(album.name).waitFor();
  // Pictures show their cover and open in the gallery.
  await page.getByTestId(`tome-cover-${photo.file_id}`).waitFor();
  await page.getByTestId(`tome-view-${photo.file_id}`).click();
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="gallery-image"]');
    return el && el.complete && el.naturalWidth > 0;
  });
  assert.equal(await page.getByTestId('gallery-count').innerText(), '1 / 1');
  await page.locator('.ant-modal-wrap:visible .ant-modal-close').click();
  await page.getByTestId('gallery').waitFor({ state: 'hidden' });
  await page.getByTestId(`tome-save-${inside.file_id}`).click();
  await page.getByTestId('picker-confirm').click();
  await notice(page, '转存文件成功').waitFor();
  // An earlier save's notice may still show: the file itself tells.
  const savedNotes = path.join(srv.dir, 'files', String(bob.id), 'notes.txt');
  assert.equal(await fileText(savedNotes), 'inside the album');

  // The whole folder, whose content follows in the background.
  await page.getByTestId('tome-crumb-0').click();
  await page.getByTestId(`tome-save-${album.file_id}`).click();
  await page.getByTestId('picker-confirm').click();
  await notice(page, '转存文件成功').waitFor();
  const copied = path.join(srv.dir, 'files', String(bob.id), album.name, 'notes.txt');
  assert.equal(await fileText(copied), 'inside the album');

  // The owner cancels the user share; bob's list loses it.
  await owner.getByTestId('side-myshare').click();
  const userShare = query('select share_id from karuv_share where file_id=?', report.file_id)[0].share_id;
  await owner.getByTestId(`share-type-${userShare}`).getByText('用户').waitFor();
  await owner.getByTestId(`share-clear-${userShare}`).click();
  await owner.getByTestId('shares-confirm-ok').click();
  await notice(owner, '已取消分享').waitFor();
  await owner.getByTestId(`share-row-${userShare}`).waitFor({ state: 'detached' });
  assert.equal(query('select count(*) n from karuv_share where file_id=?', report.file_id)[0].n, 0);
  await page.reload();
  await page.getByTestId(`tome-open-${album.file_id}`).waitFor();
  assert.equal(await page.getByTestId(`tome-view-${report.file_id}`).count(), 0);
  assert.ok(toBob.url.startsWith('/s/') && toGroup.url.startsWith('/s/'));
});

test('the owner filters, deletes chosen shares, and links open as public, expired or missing', async (t) => {
  const [a, b] = store(null, [[`${unique('a')} #1 公开.txt`, Buffer.from('public bytes')], [`${unique('b')}.txt`, Buffer.from('b')]]);
  const owner = await signInToFiles(browser, srv, t);
  const [pub] = await shareFromBrowser(owner, [a], { type: 'public', validity: '1' });
  assert.equal(pub.passcode, '');
  assert.equal(pub.url, `/p/${pub.url.split('/')[2]}/${a.name}`, 'the name as stored');
  // Shown with the name escaped, so "#" stays part of the address.
  const publicLink = await owner.getByTestId('share-link').innerText();
  assert.equal(publicLink, `${srv.base}/p/${pub.url.split('/')[2]}/${encodeURIComponent(a.name)}`);
  await owner.getByTestId('share-close').click();
  const reader = await openPage(browser, t);
  const arrived = reader.waitForEvent('download');
  await reader.goto(publicLink).catch(() => {});
  const download = await arrived;
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'public bytes');
  const made = await shareFromBrowser(owner, [a, b], { type: 'passcode', validity: '30' });
  assert.equal(made.length, 2);
  await owner.getByTestId('share-close').click();

  await owner.getByTestId('side-myshare').click();
  const pubId = pub.url.split('/')[2];
  await owner.getByTestId(`share-row-${pubId}`).waitFor();
  await owner.getByTestId('shares-filter').getByText('公开').click();
  await owner.getByTestId(`share-row-${made[0].url.slice(3)}`).waitFor({ state: 'detached' });
  await owner.getByTestId(`share-row-${pubId}`).waitFor();
  await owner.getByTestId('shares-filter').getByText('全部').click();
  for (const m of made) await owner.getByTestId(`share-row-${m.url.slice(3)}`).locator('xpath=ancestor::tr').locator('input[type=checkbox]').check();
  await owner.getByTestId('shares-bulk-delete').click();
  await owner.getByTestId('shares-confirm-ok').click();
  await notice(owner, '已取消分享').waitFor();
  for (const m of made) await owner.getByTestId(`share-row-${m.url.slice(3)}`).waitFor({ state: 'detached' });
  assert.equal(query("select count(*) n from karuv_share where sharetype='passcode' and file_id in (?,?)", a.file_id, b.file_id)[0].n, 0);
  await owner.getByTestId(`share-row-${pubId}`).waitFor();

  // An expired share and an unknown id, signed out.
  await owner.getByTestId('side-files').click();
  const [expiring] = await shareFromBrowser(owner, [b], { validity: '1' });
  const expiredId = expiring.url.slice(3);
  const visitor = await openPage(browser, t);
  const db = openDb(srv.dir);
  db.prepare('update karuv_share set endtime=? where share_id=?').run(Math.floor(Date.now() / 1000) - 10, expiredId);
  db.close();
  await visitor.goto(`${srv.base}/s/${expiredId}`);
  await visitor.getByTestId('share-expired').getByText('分享已过期').waitFor();
  await visitor.goto(`${srv.base}/s/${crypto.randomBytes(20).toString('hex')}`);
  await visitor.getByTestId('share-missing').getByText('获取分享文件失败').waitFor();
});

test('a share guessed ten times over says so on its page, for the right passcode too', async (t) => {
  const [doc] = store(null, [[`${unique('guarded')}.txt`, Buffer.from('guarded')]]);
  const shareId = crypto.randomBytes(20).toString('hex');
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,sharetype) values (1,1,?,?,'Gu3_',?,'passcode')")
    .run(shareId, doc.file_id, Math.floor(Date.now() / 1000));
  db.close();
  for (let i = 0; i < 9; i += 1) {
    const reply = (await srv.get(`/api/getshare?${new URLSearchParams({ shareid: shareId, passcode: `bad${i}` })}`)).json();
    assert.equal(reply.msg, '请输入提取码');
  }
  const visitor = await openPage(browser, t);
  await visitor.goto(`${srv.base}/s/${shareId}`);
  await visitor.getByTestId('share-locked').waitFor();
  assert.equal(await visitor.getByTestId('share-passcode-refusal').count(), 0);
  // The tenth wrong one is still only wrong; after it the right one is refused with the server's reason
  // and the wait it gives.
  await visitor.getByTestId('share-passcode-input').fill('bad9');
  await visitor.getByTestId('share-passcode-submit').click();
  await visitor.getByTestId('share-passcode-wrong').waitFor();
  await visitor.getByTestId('share-passcode-input').fill('Gu3_');
  await visitor.getByTestId('share-passcode-submit').click();
  await visitor.getByTestId('share-passcode-refusal').getByText('提取码错误次数过多，请稍后再试').waitFor();
  assert.equal(await visitor.locator('.ant-message-notice').count(), 0, 'a toast besides');
  const wait = /^请 (9|10) 分钟后再试$/;
  assert.match(await visitor.getByTestId('share-passcode-wait').innerText(), wait);
  assert.equal(await visitor.getByTestId('share-passcode-wrong').count(), 0, 'a refusal is no wrong passcode');
  assert.equal(await visitor.getByTestId('share-open').count(), 0);
  // A new visit shows the reason and the wait at once.
  const other = await openPage(browser, t);
  await other.goto(`${srv.base}/s/${shareId}`);
  await other.getByTestId('share-passcode-refusal').getByText('提取码错误次数过多，请稍后再试').waitFor();
  assert.match(await other.getByTestId('share-passcode-wait').innerText(), wait);
  assert.equal(await other.getByTestId('share-owner').innerText(), 'admin');
});
