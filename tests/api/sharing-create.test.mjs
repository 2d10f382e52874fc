// Shares made and managed by their owners, against the real binary: the
// creation of drive and library shares with their codes, passcodes, links
// and expiry; the owner's list, the shares of one item, clearing and
// deleting; and the plain links of public buckets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { now, newFileId } from './helpers/catalogue.mjs';
import { startSharing } from './helpers/shares.mjs';

let srv;
let cat;
let sh;
let localPolicy;

before(async () => {
  ({ srv, cat, sh, localPolicy } = await startSharing());
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const setshare = (user, body) => cat.post(user, '/api/file/setshare', body);
const DAY = 86400;

function owner() {
  const user = cat.addUser();
  const drive = cat.addDrive(user, localPolicy);
  return { user, drive, driveid: String(drive.id) };
}

describe('setshare', () => {
  test('refusals, in the order the checks run', async () => {
    const { user, drive, driveid } = owner();
    const f = cat.file(drive, 'a.txt');
    const other = owner();
    const theirs = cat.file(other.drive, 'b.txt');
    const bad = await setshare(user, '{"fileids":');
    assert.equal(bad.status, 400);
    assert.deepEqual(bad.json(), { msg: '数据提交错误', status: -1 });
    const ok = { fileids: [f.file_id], driveid, sharetype: 'passcode' };
    const cases = [
      ['no fileids', { driveid, sharetype: 'passcode' }, '参数错误'],
      ['null fileids', { ...ok, fileids: null }, '参数错误'],
      ['empty fileids', { ...ok, fileids: [] }, '参数错误'],
      ['fileids a text', { ...ok, fileids: f.file_id }, '参数错误'],
      ['driveid a list', { ...ok, driveid: [driveid] }, '参数错误'],
      ['no sharetype', { ...ok, sharetype: undefined }, '请选择分享类型'],
      ['null sharetype', { ...ok, sharetype: null }, '请选择分享类型'],
      ['empty sharetype', { ...ok, sharetype: '' }, '请选择分享类型'],
      ['numeric sharetype', { ...ok, sharetype: 3 }, '参数错误'],
      ['group without groupid', { ...ok, sharetype: 'group' }, '请选择分组'],
      ['group with empty groupid', { ...ok, sharetype: 'group', groupid: '' }, '请选择分组'],
      ['group with numeric groupid', { ...ok, sharetype: 'group', groupid: 7 }, '参数错误'],
      ['user without userid', { ...ok, sharetype: 'user' }, '请选择用户'],
      ['user to oneself', { ...ok, sharetype: 'user', userid: String(user.id) }, '不可分享给自己'],
      ['numeric youxiaoqi', { ...ok, youxiaoqi: 3 }, '参数错误'],
      ['numeric element', { ...ok, fileids: [f.file_id, 5] }, '参数错误'],
      ['ids of another user', { ...ok, fileids: [theirs.file_id] }, '获取数据失败'],
      ['ids of another drive', { ...ok, fileids: [f.file_id], driveid: other.driveid }, '获取数据失败'],
      ['ids that match nothing', { ...ok, fileids: [newFileId()] }, '获取数据失败'],
    ];
    for (const [name, body, msg] of cases) {
      const res = await setshare(user, body);
      assert.equal(res.status, 200, name);
      assert.deepEqual(res.json(), { msg, status: -1 }, name);
    }
    assert.equal(sh.rowsOf(f.file_id).length, 0, 'nothing was shared');
    assert.equal(sh.rowsOf(theirs.file_id).length, 0);
  });

  test('the four types: rows, codes, passcodes and links', async () => {
    const { user, drive, driveid } = owner();
    const f = cat.file(drive, 'my file 照片.jpg');
    const before = now();
    const cases = [
      // type, extra body, code, passcode length, touid, groupid
      ['passcode', {}, '1', 4, 0, 0],
      ['public', {}, '2', 0, 0, 0],
      ['group', { groupid: '7', userid: '99' }, '3', 0, 0, 7],
      ['user', { userid: '42', groupid: '8' }, '4', 0, 42, 0],
      ['abc', {}, '1', 0, 0, 0],
    ];
    for (const [sharetype, extra, code, plen, touid, groupid] of cases) {
      const res = (await setshare(user, { fileids: [f.file_id], driveid, sharetype, ...extra })).json();
      assert.equal(res.status, 1, sharetype);
      assert.equal(res.msg, '分享成功');
      assert.equal(res.data.length, 1);
      const d = res.data[0];
      assert.deepEqual(Object.keys(d), ['file_id', 'passcode', 'share', 'sharetype', 'url']);
      assert.equal(d.file_id, f.file_id);
      assert.equal(d.share, code, 'the code is a text');
      assert.equal(d.sharetype, sharetype);
      assert.equal(d.passcode.length, plen, sharetype);
      if (plen) assert.match(d.passcode, /^[A-Za-z0-9_-]{4}$/);
      const row = sh.db.prepare('SELECT * FROM karuv_share WHERE file_id=? ORDER BY id DESC LIMIT 1').get(f.file_id);
      assert.match(row.share_id, /^[0-9a-f]{40}$/);
      assert.equal(d.url, sharetype === 'public' ? `/p/${row.share_id}/my file 照片.jpg` : `/s/${row.share_id}`);
      assert.deepEqual([row.uid, row.drive_id, row.passcode, row.sharetype, row.touid, row.groupid, row.libid],
        [user.id, drive.id, d.passcode, sharetype, touid, groupid, 0], sharetype);
      assert.ok(row.sharetime >= before && row.endtime === row.sharetime + 30 * DAY, 'thirty days by default');
      const item = cat.row(f.file_id);
      assert.equal(item.share, Number(code), 'the latest share sets the code');
      assert.ok(item.updatetime >= before);
    }
    assert.equal(sh.rowsOf(f.file_id).length, cases.length, 'every share stays');
  });

  test('expiry in days', async () => {
    const { user, drive, driveid } = owner();
    const cases = [
      [undefined, 30 * DAY], [null, 30 * DAY], ['', 30 * DAY], ['1', DAY], ['7', 7 * DAY],
      ['00', 0], ['abc', 0], ['-3', 0], ['1.5', 0],
    ];
    for (const [youxiaoqi, span] of cases) {
      const f = cat.file(drive, `e${crypto.randomBytes(3).toString('hex')}.txt`);
      const res = (await setshare(user, { fileids: [f.file_id], driveid, sharetype: 'passcode', youxiaoqi })).json();
      assert.equal(res.status, 1, String(youxiaoqi));
      const row = sh.rowsOf(f.file_id)[0];
      assert.equal(row.endtime - row.sharetime, span, `youxiaoqi ${youxiaoqi}`);
    }
    const f = cat.file(drive, 'never.txt');
    await setshare(user, { fileids: [f.file_id], driveid, sharetype: 'passcode', youxiaoqi: '0' });
    assert.equal(sh.rowsOf(f.file_id)[0].endtime, 0, '"0" never expires');
  });

  test('a public request with a folder shares nothing; a passcode one shares all', async () => {
    const { user, drive, driveid } = owner();
    const a = cat.file(drive, 'a.txt');
    const b = cat.file(drive, 'b.txt');
    const dir = cat.folder(drive, 'dir');
    const ids = [a.file_id, dir.file_id, b.file_id];
    const refused = (await setshare(user, { fileids: ids, driveid, sharetype: 'public' })).json();
    assert.deepEqual(refused, { msg: '文件夹不可创建外链分享', status: -1 });
    for (const id of ids) {
      assert.equal(sh.rowsOf(id).length, 0);
      assert.equal(cat.row(id).share, 0);
    }
    const res = (await setshare(user, { fileids: ids, driveid: drive.id, sharetype: 'passcode' })).json();
    assert.equal(res.status, 1, 'a numeric driveid is taken as well');
    assert.deepEqual(res.data.map((d) => d.file_id), [a.file_id, b.file_id, dir.file_id], 'in table order');
    for (const id of ids) assert.equal(cat.row(id).share, 1);
  });

  test('a mixture of ids shares only the caller\'s items of that drive; trash items too', async () => {
    const { user, drive, driveid } = owner();
    const second = cat.addDrive(user, localPolicy);
    const mine = cat.file(drive, 'mine.txt');
    const trashed = cat.moveToTrash(cat.file(drive, 'old.txt'));
    const elsewhere = cat.file(second, 'other.txt');
    const theirs = cat.file(owner().drive, 'theirs.txt');
    const res = (await setshare(user, {
      fileids: [mine.file_id, elsewhere.file_id, theirs.file_id, trashed.file_id, newFileId()], driveid, sharetype: 'user', userid: '3',
    })).json();
    assert.equal(res.status, 1);
    assert.deepEqual(res.data.map((d) => d.file_id).sort(), [mine.file_id, trashed.file_id].sort());
    assert.equal(sh.rowsOf(elsewhere.file_id).length + sh.rowsOf(theirs.file_id).length, 0);
  });

  test('library shares: six-character passcodes, no recipients, the library\'s rows', async () => {
    const admin = sh.admin();
    const lib = sh.addLibrary();
    const item = sh.libAdd(lib, 'plan.pdf', 'file', { content: 'pdf', uid: 55 });
    const other = sh.libAdd(sh.addLibrary(), 'x.txt', 'file', { content: 'x' });
    const post = (body) => cat.post(admin, '/api/library/setshare', body).then((r) => r.json());
    const cases = [
      [{ fileids: [item.file_id], sharetype: 'passcode' }, '参数错误'],
      [{ fileids: [item.file_id], libid: null, sharetype: 'passcode' }, '参数错误'],
      [{ fileids: [item.file_id], libid: lib.id, sharetype: 'passcode' }, '参数错误'],
      [{ fileids: [item.file_id], libid: '', sharetype: 'passcode' }, '参数错误'],
      [{ fileids: [], libid: String(lib.id), sharetype: 'passcode' }, '参数错误'],
      [{ fileids: [item.file_id], libid: String(lib.id) }, '请选择分享类型'],
      [{ fileids: [other.file_id], libid: String(lib.id), sharetype: 'passcode' }, '获取数据失败'],
    ];
    for (const [body, msg] of cases) assert.deepEqual(await post(body), { msg, status: -1 }, JSON.stringify(body));

    const pass = await post({ fileids: [item.file_id], libid: String(lib.id), sharetype: 'passcode' });
    assert.equal(pass.status, 1);
    assert.match(pass.data[0].passcode, /^[A-Za-z0-9_-]{6}$/);
    assert.equal(pass.data[0].share, '1');
    const user = await post({ fileids: [item.file_id], libid: String(lib.id), sharetype: 'user', userid: '9', groupid: '3' });
    assert.deepEqual([user.data[0].share, user.data[0].passcode], ['1', '']);
    assert.equal(user.data[0].url.slice(0, 3), '/s/');
    const pub = await post({ fileids: [item.file_id], libid: String(lib.id), sharetype: 'public' });
    assert.equal(pub.data[0].share, '2');
    const rows = sh.rowsOf(item.file_id);
    assert.deepEqual(rows.map((r) => [r.uid, r.drive_id, r.libid, r.touid, r.groupid, r.sharetype]), [
      [1, 0, lib.id, 0, 0, 'passcode'], [1, 0, lib.id, 0, 0, 'user'], [1, 0, lib.id, 0, 0, 'public'],
    ], 'the caller shares; the library, not a drive, holds it');
    assert.equal(rows[0].passcode, pass.data[0].passcode);
    assert.equal(sh.libRow(item.file_id).share, 2);

    const plain = cat.addUser();
    const refused = await cat.post(plain, '/api/library/setshare', { fileids: [item.file_id], libid: String(lib.id), sharetype: 'passcode' });
    assert.equal(refused.status, 403, 'the route\'s rule decides who shares in a library');
  });
});

describe('the owner\'s list and the shares of one item', () => {
  // Shares of a fresh drive, each a second older than the one after it.
  function drive(n, fields = () => ({})) {
    const o = owner();
    const t = now() - 1000;
    o.shares = [];
    for (let i = 0; i < n; i += 1) {
      const f = cat.file(o.drive, `f${String(i).padStart(3, '0')}.txt`, { size: 1000 - i });
      o.shares.push(sh.add(f, { sharetime: t + i, hasview: i % 7, ...fields(i) }));
    }
    return o;
  }
  const list = (o, body) => cat.post(o.user, '/api/file/sharelist', { driveid: o.driveid, ...body }).then((r) => r.json());

  test('pages: 50 by default, newest first; page 3 of 20 skips 40', async () => {
    const o = drive(55);
    const first = await list(o, { page: 0, limit: 0 });
    assert.equal(first.msg, '获取成功');
    assert.equal(first.data.length, 50);
    assert.deepEqual(first.data.slice(0, 2).map((s) => s.share_id), [o.shares[54].share_id, o.shares[53].share_id]);
    const third = await list(o, { page: 3, limit: 20 });
    assert.deepEqual(third.data.map((s) => s.share_id), o.shares.slice(0, 15).reverse().map((s) => s.share_id));
    const bad = await cat.post(o.user, '/api/file/sharelist', { driveid: Number(o.driveid) });
    assert.deepEqual(bad.json(), { msg: '数据获取失败', status: -1 });
  });

  test('order, type filter, expired shares and vanished items', async () => {
    const o = drive(6, (i) => ({ sharetype: ['passcode', 'public', 'group', 'user'][i % 4], endtime: i === 0 ? now() - 100 : 0 }));
    const ids = (r) => r.data.map((s) => s.share_id);
    const by = (fn) => [...o.shares].sort(fn).map((s) => s.share_id);
    assert.deepEqual(ids(await list(o, { order_by: 'name', order_direction: 'ascend' })), o.shares.map((s) => s.share_id));
    assert.deepEqual(ids(await list(o, { order_by: 'size', order_direction: 'descend' })), o.shares.map((s) => s.share_id));
    assert.deepEqual(ids(await list(o, { order_by: 'hasview', order_direction: 'descend' })), by((a, b) => b.hasview - a.hasview));
    assert.deepEqual(ids(await list(o, { order_by: 'name', order_direction: '' })), by((a, b) => b.sharetime - a.sharetime));
    for (const order_by of ['type', '', 'name;drop']) {
      assert.deepEqual(await list(o, { order_by, order_direction: 'ascend' }), { msg: '获取失败', status: -1 }, order_by);
    }
    assert.equal((await list(o, { type: 'all' })).data.length, 6, 'expired shares are listed');
    assert.deepEqual(ids(await list(o, { type: 'group' })), [o.shares[2].share_id]);
    cat.db.prepare('DELETE FROM karuv_files WHERE file_id=?').run(o.shares[5].file_id);
    assert.equal((await list(o, {})).data.length, 5, 'a share whose item is gone is not listed');
    assert.deepEqual((await list({ ...o, driveid: '999999' }, {})).data, [], 'an empty list is []');
  });

  test('the record: share and item fields, recipient names, zeros elsewhere', async () => {
    const { user, drive, driveid } = owner();
    const group = sh.addGroup('设计组');
    const friend = cat.addUser({ username: 'friend' });
    const f = cat.file(drive, 'r.png', { size: 4321, content_hash: 'ab'.repeat(20) });
    const g = sh.add(f, { sharetype: 'group', groupid: group.id, sharetime: now() - 5 });
    const u = sh.add(f, { sharetype: 'user', touid: friend.id, sharetime: now() - 4, passcode: '' });
    const p = sh.add(f, { sharetype: 'passcode', passcode: 'ab_-', sharetime: now() - 3, endtime: now() + 50, hasview: 3, hasdown: 2 });
    const res = await cat.post(user, '/api/file/sharelist', { driveid });
    const text = res.text;
    const data = res.json().data;
    assert.deepEqual(data[0], {
      id: 0, uid: 0, libid: '', drive_id: 0, share_id: p.share_id, file_id: f.file_id, p_file_id: '', passcode: 'ab_-',
      sharetime: p.sharetime, endtime: p.endtime, sharetype: 'passcode', hasview: 3, hasdown: 2, touid: 0, groupid: 0,
      name: 'r.png', size: '4321', type: 'file', category: 'images', object: '', file_extension: '', content_hash: 'ab'.repeat(20),
      ployid: 0, ployname: '', ploytype: '', cover: '',
    });
    assert.ok(text.indexOf('"id":0,"uid":0,"libid":""') > 0, 'keys in the record\'s order');
    assert.equal(data[1].username, 'friend');
    assert.equal(data[1].share_id, u.share_id);
    assert.equal(data[2].groupname, '设计组');
    assert.equal(data[2].share_id, g.share_id);
    assert.ok(!('username' in data[2]) && !('groupname' in data[0]), 'empty names are left out');
  });

  test('getshare: one object per share with code and link', async () => {
    const { user, drive, driveid } = owner();
    const friend = cat.addUser({ username: 'pal' });
    const f = cat.file(drive, 'doc one.pdf', { size: 77 });
    const pub = sh.add(f, { sharetype: 'public', endtime: 123 });
    const usr = sh.add(f, { sharetype: 'user', touid: friend.id });
    const get = (q) => cat.get(user, `/api/file/getshare?${new URLSearchParams(q)}`).then((r) => r.json());
    assert.deepEqual(await get({ fileid: f.file_id }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await get({ driveid }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await get({ fileid: newFileId(), driveid }), { msg: '获取失败1', status: -1 });
    const res = await get({ fileid: f.file_id, driveid });
    assert.equal(res.msg, '获取成功');
    assert.deepEqual(res.data, [
      { category: 'doc', endtime: 123, file_id: f.file_id, groupname: '', name: 'doc one.pdf', passcode: '', share: '2',
        share_id: pub.share_id, sharetype: 'public', size: '77', type: 'file', url: `/p/${pub.share_id}/doc one.pdf`, username: '' },
      { category: 'doc', endtime: 0, file_id: f.file_id, groupname: '', name: 'doc one.pdf', passcode: '', share: '4',
        share_id: usr.share_id, sharetype: 'user', size: '77', type: 'file', url: '', username: 'pal' },
    ]);

    const admin = sh.admin();
    const lib = sh.addLibrary();
    const item = sh.libAdd(lib, 'lib.txt', 'file', { content: 'abc' });
    const ls = sh.add(item, { sharetype: 'group', passcode: '' });
    const lres = await cat.get(admin, `/api/library/getshare?fileid=${item.file_id}&libid=${lib.id}`).then((r) => r.json());
    assert.deepEqual(lres.data, [{
      category: 'doc', endtime: 0, file_id: item.file_id, groupname: '', libid: String(lib.id), name: 'lib.txt', passcode: '',
      share: '1', share_id: ls.share_id, sharetype: 'group', size: '3', type: 'file', url: `/s/${ls.share_id}`, username: '',
    }]);
    assert.deepEqual(await cat.get(admin, `/api/library/getshare?fileid=${item.file_id}`).then((r) => r.json()), { msg: '参数错误', status: -1 });
  });
});

describe('clearing and deleting', () => {
  test('clearshare: every share of the items goes, every named item gets code 0', async () => {
    const { user, drive, driveid } = owner();
    const a = cat.file(drive, 'a.txt', { share: 1, updatetime: 5 });
    const b = cat.file(drive, 'b.txt', { share: 0, updatetime: 5 });
    const keep = cat.file(drive, 'keep.txt', { share: 2 });
    sh.add(a, { sharetype: 'public' });
    sh.add(a, { sharetype: 'user', touid: 9 });
    const kept = sh.add(keep, { sharetype: 'public' });
    const post = (body) => cat.post(user, '/api/file/clearshare', body);
    assert.equal((await post('[1]')).status, 400);
    for (const body of [{ driveid }, { fileids: [], driveid }, { fileids: [1], driveid }, { fileids: null, driveid }]) {
      assert.deepEqual((await post(body)).json(), { msg: '参数错误', status: -1 });
    }
    // A drive that is not the caller's holds none of its shares: refused, and
    // the other user's shares and codes stay.
    const stranger = owner();
    const theirs = cat.file(stranger.drive, 'theirs.txt', { share: 1 });
    const theirShare = sh.add(theirs, { sharetype: 'public' });
    for (const [body, what] of [
      [{ fileids: [theirs.file_id], driveid: stranger.driveid }, "another user's drive and item"],
      [{ fileids: [theirs.file_id], driveid: Number(stranger.driveid) }, 'the same drive id as a number'],
      [{ fileids: [a.file_id], driveid: stranger.driveid }, "the caller's item with another user's drive"],
      [{ fileids: [a.file_id], driveid: '999999' }, 'a drive that does not exist'],
      [{ fileids: [a.file_id] }, 'no drive id'],
    ]) {
      assert.deepEqual((await post(body)).json(), { msg: '参数错误', status: -1 }, what);
    }
    assert.ok(sh.row(theirShare.share_id) && cat.row(theirs.file_id).share === 1, "another user's share stays");
    assert.equal(sh.rowsOf(a.file_id).length, 2);
    const t = now();
    assert.deepEqual((await post({ fileids: [a.file_id, b.file_id], driveid })).json(), { msg: '已取消分享', status: 1 });
    assert.deepEqual((await post({ fileids: [b.file_id], driveid: Number(driveid) })).json(), { msg: '已取消分享', status: 1 }, 'a drive id as a number');
    assert.equal(sh.rowsOf(a.file_id).length, 0);
    for (const r of [cat.row(a.file_id), cat.row(b.file_id)]) assert.ok(r.share === 0 && r.updatetime >= t);
    assert.ok(sh.row(kept.share_id) && cat.row(keep.file_id).share === 2, 'other items keep theirs');
  });

  test('sharedelete: the named shares go, the item\'s code is 0 even when one remains', async () => {
    const { user, drive, driveid } = owner();
    const f = cat.file(drive, 'f.txt', { share: 1 });
    const one = sh.add(f);
    const two = sh.add(f, { sharetype: 'public' });
    const stranger = owner();
    const theirs = sh.add(cat.file(stranger.drive, 's.txt', { share: 1 }));
    const post = (u, body) => cat.post(u, '/api/file/sharedelete', body).then((r) => r.json());
    assert.deepEqual(await post(user, { shareids: [theirs.share_id], driveid }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await post(user, { shareids: [theirs.share_id], driveid: stranger.driveid }), { msg: '参数错误', status: -1 });
    assert.ok(sh.row(theirs.share_id), 'another user\'s share stays');
    assert.deepEqual(await post(user, { shareids: [one.share_id], driveid }), { msg: '已取消分享', status: 1 });
    assert.equal(sh.row(one.share_id), undefined);
    assert.ok(sh.row(two.share_id));
    assert.equal(cat.row(f.file_id).share, 0);
    const landing = await sh.landing({ shareid: two.share_id });
    assert.equal(landing.msg, '分享文件错误', 'the other share still answers (as a public share does on the landing)');
  });

  test('library twins: clear and delete, whoever shared; codes of others\' items stay on delete', async () => {
    const admin = sh.admin();
    const lib = sh.addLibrary();
    const mine = sh.libAdd(lib, 'mine.txt', 'file', { content: 'm', uid: 1, share: 1 });
    const theirs = sh.libAdd(lib, 'theirs.txt', 'file', { content: 't', uid: 77, share: 1 });
    const s1 = sh.add(mine, { uid: 88 });
    const s2 = sh.add(theirs);
    const del = (body) => cat.post(admin, '/api/library/sharedelete', body).then((r) => r.json());
    assert.deepEqual(await del({ shareids: [s1.share_id] }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await del({ shareids: [s1.share_id], libid: lib.id }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await del({ shareids: [s1.share_id], libid: String(sh.addLibrary().id) }), { msg: '参数错误', status: -1 });
    assert.deepEqual(await del({ shareids: [s1.share_id, s2.share_id], libid: String(lib.id) }), { msg: '已取消分享', status: 1 });
    assert.equal(sh.rowsOf(mine.file_id).length + sh.rowsOf(theirs.file_id).length, 0);
    assert.equal(sh.libRow(mine.file_id).share, 0);
    assert.equal(sh.libRow(theirs.file_id).share, 1, 'an item another member added keeps its code');

    const s3 = sh.add(theirs);
    const clear = (body) => cat.post(admin, '/api/library/clearshare', body).then((r) => r.json());
    assert.deepEqual(await clear({ fileids: [theirs.file_id] }), { msg: '已取消分享', status: 1 }, 'no libid matches nothing');
    assert.ok(sh.row(s3.share_id));
    assert.deepEqual(await clear({ fileids: [theirs.file_id], libid: String(lib.id) }), { msg: '已取消分享', status: 1 });
    assert.equal(sh.row(s3.share_id), undefined);
    assert.equal(sh.libRow(theirs.file_id).share, 0);
  });
});

describe('getpubliclink', () => {
  const post = (u, body) => cat.post(u, '/api/file/getpubliclink', body).then((r) => r.json());
  const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');

  test('links by kind and policy', async () => {
    const kinds = [
      ['oss', { alc: 'public-read', domain: '' }, (o) => `https://karuv-oss.oss-cn-hangzhou.aliyuncs.com/${o}`],
      ['obs', { alc: 'public-read', domain: 'https://cdn.example.com' }, (o) => `https://cdn.example.com/${o}`],
      ['s3', { alc: 'public', domain: '', endpoint: 's3.example.com' }, (o) => `https://karuv-s3.s3.example.com/${o}`],
      ['cos', { alc: '', domain: 'https://c.example.com' }, (o) => `https://c.example.com/${o}`],
      ['upyun', { region: '' }, (o) => `https://up.example.com/${o}`],
    ];
    for (const [kind, fields, want] of kinds) {
      const user = cat.addUser();
      const drive = cat.addDrive(user, cat.addPolicy(kind, fields));
      const a = cat.file(drive, 'a b.jpg');
      const trashed = cat.moveToTrash(cat.file(drive, 't.jpg'));
      const res = await post(user, { fileids: [a.file_id, trashed.file_id, newFileId()], driveid: String(drive.id) });
      assert.deepEqual(res, { data: [want(a.object)], status: 1 }, kind);
    }
  });

  test('upyun tokens, refusals and null data', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, cat.addPolicy('upyun', { region: 'leech' }));
    const f = cat.file(drive, 'v.mp4');
    const t = now();
    const res = await post(user, { fileids: [f.file_id], driveid: drive.id });
    const m = res.data[0].match(/^https:\/\/up\.example\.com\/(.+)\?_upt=([0-9a-f]{8})(\d+)$/);
    assert.ok(m, res.data[0]);
    assert.equal(m[1], f.object);
    const e = Number(m[3]);
    assert.ok(e >= t + 600 && e <= now() + 600, 'valid for 600 seconds');
    assert.equal(m[2], md5(`leech&${e}&/${f.object}`).slice(12, 20));

    const cases = [
      ['not JSON', cat.addUser(), 'x', null, 400, '数据提交错误'],
      ['bad fileids', user, { fileids: [1], driveid: String(drive.id) }, null, 200, '数据错误'],
      ['no drive', cat.addUser(), { fileids: [f.file_id], driveid: String(drive.id) }, null, 200, '获取存储空间失败'],
    ];
    for (const [name, u, body, , status, msg] of cases) {
      const r = await cat.post(u, '/api/file/getpubliclink', typeof body === 'string' ? body : JSON.stringify(body));
      assert.equal(r.status, status, name);
      assert.deepEqual(r.json(), { msg, status: -1 }, name);
    }
    const refusals = [
      ['local', localPolicy, '获取失败'],
      ['private oss', cat.addPolicy('oss', { alc: 'private' }), '获取失败'],
      ['upyun without domain', cat.addPolicy('upyun', { domain: '' }), 'upyun domain为空'],
      ['onedrive', cat.addPolicy('onedrive', { alc: 'public' }), '空间暂不支持'],
    ];
    for (const [name, policy, msg] of refusals) {
      const u = cat.addUser();
      const d = cat.addDrive(u, policy);
      const x = cat.file(d, 'x.jpg');
      assert.deepEqual(await post(u, { fileids: [x.file_id], driveid: String(d.id) }), { msg, status: -1 }, name);
    }
    const none = await post(user, { fileids: [newFileId()], driveid: String(drive.id) });
    assert.deepEqual(none, { data: null, status: 1 });
  });
});
