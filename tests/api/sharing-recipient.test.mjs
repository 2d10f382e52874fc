// The recipient's side of user and group shares against the real binary:
// the list of shares to me and their folders, the streams /d/share and
// /d/shareview on the real disk, and the download and preview links. Every
// route matches recipients the same way: a user share only for its user, a
// group share only for members of a group other than 0.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { now, newFileId } from './helpers/catalogue.mjs';
import { startSharing, atThisSecond } from './helpers/shares.mjs';
import { blank, sha1 } from './helpers/images.mjs';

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

const base = () => `http://127.0.0.1:${srv.port}`;


// A sharer with a local drive, a recipient, a bystander and a group that
// holds the recipient.
function people() {
  const sharer = cat.localDrive(localPolicy);
  const group = sh.addGroup();
  const me = cat.addUser();
  const other = cat.addUser();
  sh.setGroup(me, group);
  sh.setGroup(other, sh.addGroup());
  return { sharer, group, me, other, drive: sharer.drive };
}

describe('shares to me', () => {
  const list = (u, body) => cat.post(u, '/api/file/sharetome', body).then((r) => r.json());

  test('who sees which share', async () => {
    const { sharer, group, me, other, drive } = people();
    const rows = cat.build(drive, { 'u.txt': 'u', 'g.txt': 'g', 'x.txt': 'x' });
    const toMe = sh.add(rows['/u.txt'], { sharetype: 'user', touid: me.id, sharetime: now() - 10 });
    const toGroup = sh.add(rows['/g.txt'], { sharetype: 'group', groupid: group.id, sharetime: now() - 9 });
    sh.add(rows['/x.txt'], { sharetype: 'user', touid: other.id });
    sh.add(rows['/x.txt'], { sharetype: 'passcode', passcode: 'p' });
    sh.add(rows['/x.txt'], { sharetype: 'public' });
    sh.add(rows['/x.txt'], { sharetype: 'user', touid: me.id, endtime: now() - 5 });
    const lib = sh.addLibrary();
    sh.add(sh.libAdd(lib, 'l.txt', 'file', { content: 'l' }), { sharetype: 'user', touid: me.id });
    const atNow = sh.add(rows['/x.txt'], { sharetype: 'user', touid: me.id });
    const ids = (r) => r.data.map((s) => s.share_id);
    const r = await atThisSecond((t) => {
      sh.set(atNow, { endtime: t });
      return list(me, { p_file_id: 'root' });
    });
    assert.deepEqual(ids(r), [toGroup.share_id, toMe.share_id], 'the list leaves out a share in its endtime second');
    sh.set(atNow, { endtime: now() - 5 });
    assert.deepEqual(ids(await list(me, { p_file_id: 'root', type: 'user' })), [toMe.share_id]);
    assert.deepEqual(ids(await list(me, { p_file_id: 'root', type: 'group' })), [toGroup.share_id]);
    sh.setGroup(me, 0);
    assert.deepEqual(ids(await list(me, { p_file_id: 'root' })), [toMe.share_id], 'group 0 matches no share');
    sh.setGroup(me, group);
    // The sharer, in the group, does not see the group share of their own.
    sh.setGroup(sharer.user, group);
    assert.deepEqual(ids(await list(sharer.user, { p_file_id: 'root' })), []);
    assert.deepEqual(await list(me, { p_file_id: 'root', limit: '5' }), { msg: '数据获取失败', status: -1 });
  });

  test('the record, covers, order and pages', async () => {
    const { sharer, group, me, drive } = people();
    const hash = 'cd'.repeat(20);
    const rows = cat.build(drive, { 'big.jpg': 'x'.repeat(30), 'small.txt': 'y', 'mid.png': 'zz' });
    cat.set(rows['/big.jpg'], { content_hash: hash });
    const a = sh.add(rows['/big.jpg'], { sharetype: 'group', groupid: group.id, sharetime: now() - 30, passcode: '', hasview: 2, hasdown: 1 });
    const b = sh.add(rows['/small.txt'], { sharetype: 'user', touid: me.id, sharetime: now() - 20 });
    const c = sh.add(rows['/mid.png'], { sharetype: 'user', touid: me.id, sharetime: now() - 10, endtime: now() + 1000 });
    const r = await list(me, { p_file_id: 'root' });
    assert.equal(r.msg, '获取成功');
    assert.deepEqual(r.data.map((s) => s.share_id), [c.share_id, b.share_id, a.share_id]);
    const g = r.data[2];
    assert.deepEqual(g, {
      id: 0, uid: 0, libid: '', drive_id: drive.id, share_id: a.share_id, file_id: rows['/big.jpg'].file_id, p_file_id: 'root',
      passcode: '', sharetime: a.sharetime, endtime: 0, sharetype: 'group', hasview: 2, hasdown: 1, touid: 0, groupid: 0,
      name: 'big.jpg', size: '30', type: 'file', category: 'images', object: '', file_extension: 'jpg', content_hash: hash,
      username: sharer.user.username, groupname: group.title, ployid: localPolicy.id, ployname: localPolicy.title, ploytype: 'local',
      cover: `${base()}/d/thumb/${hash}`,
    });
    assert.equal(r.data[1].cover, '', 'no cover for other categories');
    assert.ok(!('groupname' in r.data[0]), 'user shares have no group name');
    const sizes = await list(me, { p_file_id: 'root', order_by: 'size', order_direction: 'ascend' });
    assert.deepEqual(sizes.data.map((s) => s.name), ['small.txt', 'mid.png', 'big.jpg']);
    for (const order_by of ['', 'nope']) {
      assert.deepEqual(await list(me, { p_file_id: 'root', order_by, order_direction: 'descend' }), { msg: '获取失败', status: -1 });
    }
    assert.deepEqual((await list(me, { p_file_id: 'root', order_by: 'nope' })).data.length, 3);
    assert.deepEqual((await list(me, { p_file_id: 'root', page: 2, limit: 2 })).data.map((s) => s.share_id), [a.share_id]);
    assert.deepEqual((await list(me, { p_file_id: 'root', page: 0, limit: 1 })).data.map((s) => s.share_id), [c.share_id]);

    const oss = cat.addDrive(sharer.user, cat.addPolicy('oss'));
    const img = cat.file(oss, 'o.jpg');
    sh.add(img, { sharetype: 'user', touid: me.id });
    const withOss = await list(me, { p_file_id: 'root' });
    assert.equal(withOss.data.find((s) => s.file_id === img.file_id).cover, '', 'covers only on local drives');
  });

  test('a cover link serves the recipient', async () => {
    const { sharer, me, drive } = people();
    const bytes = blank(600, 400, 'png');
    const row = cat.file(drive, 'p.png', { size: bytes.length, content_hash: sha1(bytes) });
    fs.writeFileSync(cat.onDisk(drive, '/p.png'), bytes);
    sh.add(row, { sharetype: 'user', touid: me.id });
    const listed = await list(me, { p_file_id: 'root' });
    const cover = listed.data.find((s) => s.file_id === row.file_id).cover;
    assert.equal(cover, `${base()}/d/thumb/${row.content_hash}`);
    const r = await srv.request({ path: cover.slice(base().length), headers: me.headers });
    assert.deepEqual([r.status, r.headers['content-type']], [200, 'image/jpeg'], r.text);
    assert.ok(sharer);
  });

  test('inside a shared folder', async () => {
    const { me, other, drive } = people();
    const rows = cat.build(drive, { share: { 'old.txt': 'o', sub: { 'in.txt': 'i' }, 'new.png': 'n' }, outside: {} });
    cat.set(rows['/share/old.txt'], { updatetime: 100 });
    cat.set(rows['/share/new.png'], { updatetime: 200 });
    const s = sh.add(rows['/share'], { sharetype: 'user', touid: me.id });
    const inFolder = (u, q) => list(u, { shareid: s.share_id, ...q });
    const top = await inFolder(me, { p_file_id: rows['/share'].file_id });
    assert.deepEqual(top.data.map((x) => x.name), ['sub', 'new.png', 'old.txt']);
    assert.deepEqual((await inFolder(me, { p_file_id: rows['/share'].file_id, order_direction: 'ascend' })).data.map((x) => x.name), ['sub', 'old.txt', 'new.png']);
    const x = top.data[1];
    assert.deepEqual([x.share_id, x.file_id, x.p_file_id, x.size, x.type, x.sharetype, x.cover],
      [s.share_id, rows['/share/new.png'].file_id, rows['/share'].file_id, '1', 'file', 'user', `${base()}/d/thumb/${rows['/share/new.png'].content_hash}`]);
    assert.deepEqual((await inFolder(me, { p_file_id: rows['/share/sub'].file_id })).data.map((y) => y.name), ['in.txt']);
    assert.deepEqual(await inFolder(me, { p_file_id: rows['/outside'].file_id }), { msg: '获取分享文件失败2', status: -1 });
    assert.deepEqual(await inFolder(other, { p_file_id: rows['/share'].file_id }), { msg: '获取分享文件失败1', status: -1 });
    sh.set(s, { endtime: now() - 5 });
    assert.deepEqual(await inFolder(me, { p_file_id: rows['/share'].file_id }), { msg: '分享已过期', status: -1 });
    assert.deepEqual(await list(me, { p_file_id: '', shareid: s.share_id }), { data: [], msg: '获取成功', status: 1 });
    assert.deepEqual(await list(me, { p_file_id: rows['/share'].file_id }), { data: [], msg: '获取成功', status: 1 });
  });
});

describe('/d/share and /d/shareview', () => {
  const get = (u, p, headers = {}) => srv.request({ path: p, headers: { ...u.headers, ...headers } });

  test('who is served', async () => {
    const { sharer, group, me, other, drive } = people();
    const rows = cat.build(drive, { dir: { 'in.txt': 'inside', sub: { 'deep.txt': 'deep' } }, 'f.txt': 'file' });
    const folder = sh.add(rows['/dir'], { sharetype: 'group', groupid: group.id });
    const file = sh.add(rows['/f.txt'], { sharetype: 'user', touid: me.id });
    const route = (s, r) => `/d/share/${s.share_id}/${r.file_id}/${r.name}`;
    assert.equal((await get(me, route(file, rows['/f.txt']))).text, 'file');
    assert.equal((await get(me, route(folder, rows['/dir/sub/deep.txt']))).text, 'deep');
    const zero = cat.addUser();
    sh.setGroup(zero, 0);
    const pub = sh.add(rows['/f.txt'], { sharetype: 'public' });
    const pass = sh.add(rows['/f.txt'], { sharetype: 'passcode', passcode: 'x' });
    const refusals = [
      ['a bystander, user share', other, route(file, rows['/f.txt']), '获取分享文件失败'],
      ['a bystander, group share', other, route(folder, rows['/dir/in.txt']), '获取分享文件失败'],
      ['group 0, public share', zero, route(pub, rows['/f.txt']), '获取分享文件失败'],
      ['group 0, passcode share', zero, route(pass, rows['/f.txt']), '获取分享文件失败'],
      ['group 0, user share of another', zero, route(file, rows['/f.txt']), '获取分享文件失败'],
      ['outside the folder', me, route(folder, rows['/f.txt']), '获取分享文件失败'],
      ['the folder itself', me, `/d/shareview/${folder.share_id}/${rows['/dir'].file_id}/dir`, '获取文件失败'],
    ];
    for (const [name, u, p, msg] of refusals) assert.deepEqual((await get(u, p)).json(), { msg, status: -1 }, name);
    assert.equal((await srv.get(route(file, rows['/f.txt']))).status, 401, 'a token is needed');

    const served = await atThisSecond((t) => {
      sh.set(file, { endtime: t });
      return get(me, route(file, rows['/f.txt']));
    });
    assert.equal(served.text, 'file', 'served during its endtime second');
    sh.set(file, { endtime: now() - 5 });
    assert.deepEqual((await get(me, route(file, rows['/f.txt']))).json(), { msg: '分享已过期', status: -1 });

    // An item moved to the trash leaves the folder; the shared file itself is
    // still served from the trash.
    const trash = path.join(cat.diskRoot(drive), 'trash');
    fs.mkdirSync(trash, { recursive: true });
    fs.renameSync(cat.onDisk(drive, '/dir/sub'), path.join(trash, 'sub'));
    cat.moveToTrash(rows['/dir/sub']);
    assert.deepEqual((await get(me, route(folder, rows['/dir/sub/deep.txt']))).json(), { msg: '获取分享文件失败', status: -1 });
    sh.set(file, { endtime: 0 });
    fs.renameSync(cat.onDisk(drive, '/f.txt'), path.join(trash, 'f.txt'));
    cat.moveToTrash(rows['/f.txt']);
    assert.equal((await get(me, route(file, rows['/f.txt']))).text, 'file');
    assert.ok(sharer);
  });

  test('download and view forms; cloud drives', async () => {
    const { sharer, me, drive } = people();
    const data = 'x'.repeat(2500);
    const rows = cat.build(drive, { 'a.bin': data, 'P.JPG': 'jpg', 'p.png': 'png-bytes', 'e.txt': '' });
    const share = (r) => sh.add(r, { sharetype: 'user', touid: me.id });
    const s = share(rows['/a.bin']);
    const d = await get(me, `/d/share/${s.share_id}/${rows['/a.bin'].file_id}/${encodeURIComponent('name "given".bin')}`, { range: 'bytes=0-9' });
    assert.equal(d.status, 200, 'ranges are not offered on downloads');
    assert.equal(d.text, data);
    assert.equal(d.headers['content-type'], 'application/octet-stream');
    assert.equal(d.headers['content-disposition'], 'attachment;filename="name \\"given\\".bin"', 'the name of the link');
    const empty = await get(me, `/d/share/${share(rows['/e.txt']).share_id}/${rows['/e.txt'].file_id}/e.txt`);
    assert.deepEqual([empty.status, empty.body.length, empty.headers['content-disposition']], [200, 0, 'attachment;filename="e.txt"']);
    cat.set(rows['/P.JPG'], { file_extension: 'JPG' });
    const upper = await get(me, `/d/shareview/${share(rows['/P.JPG']).share_id}/${rows['/P.JPG'].file_id}/x`);
    assert.equal(upper.headers['content-type'], 'application/octet-stream', 'the table by the extension as stored');
    const png = share(rows['/p.png']);
    const v = await get(me, `/d/shareview/${png.share_id}/${rows['/p.png'].file_id}/p.png`, { range: 'bytes=0-2' });
    assert.deepEqual([v.status, v.text, v.headers['content-type']], [206, 'png', 'image/png']);
    const link = path.join(cat.diskRoot(drive), 'p.png');
    fs.rmSync(link);
    fs.symlinkSync('/etc/hostname', link);
    assert.deepEqual((await get(me, `/d/shareview/${png.share_id}/${rows['/p.png'].file_id}/p.png`)).json(), { msg: '打开文件失败', status: -1 }, 'links are not followed');

    const oss = cat.addDrive(sharer.user, cat.addPolicy('oss'));
    const cf = cat.file(oss, 'c.txt');
    assert.deepEqual((await get(me, `/d/share/${share(cf).share_id}/${cf.file_id}/c.txt`)).json(), { msg: '存储空间错误', status: -1 });
  });
});

describe('recipient download links', () => {
  const post = (u, route, body) => cat.post(u, route, body);
  const down = (u, body) => post(u, '/api/file/getsharedownurl', body).then((r) => r.json());

  test('checks and local links', async () => {
    const { sharer, group, me, drive } = people();
    const rows = cat.build(drive, { top: { a: { b: { 'deep file.txt': 'd' } } }, 'one.txt': 'o', 'out.txt': 'x' });
    const folder = sh.add(rows['/top'], { sharetype: 'group', groupid: group.id });
    const file = sh.add(rows['/one.txt'], { sharetype: 'user', touid: me.id });
    const bad = await post(me, '/api/file/getsharedownurl', { fileid: 1 });
    assert.deepEqual([bad.status, bad.json()], [400, { msg: '绑定参数失败', status: -1 }]);
    const deep = rows['/top/a/b/deep file.txt'];
    const cases = [
      [{}, '参数错误'],
      [{ fileid: deep.file_id }, '获取分享文件失败'],
      [{ fileid: rows['/out.txt'].file_id, shareid: folder.share_id }, '获取分享文件失败'],
      [{ fileid: newFileId(), shareid: newFileId() }, '获取分享文件失败'],
    ];
    for (const [body, msg] of cases) assert.deepEqual(await down(me, body), { msg, status: -1 }, JSON.stringify(body));
    assert.deepEqual(await down(me, { fileid: rows['/one.txt'].file_id }),
      { data: `${base()}/d/share/${file.share_id}/${rows['/one.txt'].file_id}/one.txt`, drivetype: 'local', status: 1 });
    const r = await down(me, { fileid: deep.file_id, shareid: folder.share_id });
    assert.equal(r.data, `${base()}/d/share/${folder.share_id}/${deep.file_id}/deep%20file.txt`);
    const got = await srv.request({ path: r.data.slice(base().length), headers: me.headers });
    assert.equal(got.text, 'd', 'the link serves the file');
    assert.deepEqual([sh.row(folder.share_id).hasdown, sh.row(file.share_id).hasdown], [1, 1]);
    sh.set(file, { endtime: now() - 5 });
    assert.deepEqual(await down(me, { fileid: rows['/one.txt'].file_id }), { msg: '分享已过期', status: -1 });
    assert.equal(sh.row(file.share_id).hasdown, 1, 'an expired share counts nothing');
    sh.setGroup(sharer.user, group);
    assert.equal((await down(sharer.user, { fileid: deep.file_id, shareid: folder.share_id })).status, 1, 'a group share serves its owner in that group');

    const app = await post(me, '/api/file/getappsharedownurl', { fileid: deep.file_id, shareid: folder.share_id }).then((x) => x.json());
    assert.deepEqual(app.info, {
      name: 'deep file.txt', total: 1, filehash: deep.content_hash, fileid: deep.file_id, filetype: '', extension: 'txt', category: 'doc', drivetype: 'local',
    });
    assert.equal(app.drivetype, 'local');
  });

  test('cloud links and folder refusals', async () => {
    const { sharer, me } = people();
    const give = (r) => sh.add(r, { sharetype: 'user', touid: me.id });
    const s3 = cat.addDrive(sharer.user, cat.addPolicy('s3'));
    const sf = cat.file(s3, 's.bin');
    give(sf);
    const q = new URL((await down(me, { fileid: sf.file_id })).data).searchParams;
    assert.deepEqual([q.get('X-Amz-Expires'), q.get('response-content-disposition')], ['900', 'attachment;filename="s.bin"']);
    const oss = cat.addDrive(sharer.user, cat.addPolicy('oss'));
    const of = cat.file(oss, 'o.bin');
    give(of);
    const t = now();
    const o = await down(me, { fileid: of.file_id });
    assert.equal(o.drivetype, 'oss');
    const exp = Number(new URL(o.data).searchParams.get('Expires'));
    assert.ok(exp >= t + 600 && exp <= now() + 600);
    const up = cat.addDrive(sharer.user, cat.addPolicy('upyun', { region: '' }));
    const uf = cat.file(up, 'u.bin');
    give(uf);
    assert.equal((await down(me, { fileid: uf.file_id })).data, `https://up.example.com/${uf.object}?action=download`);
    for (const kind of ['obs', 'oss', 'upyun', 's3']) {
      const d = cat.addDrive(sharer.user, cat.addPolicy(kind));
      const folder = cat.folder(d, 'f');
      const s = give(folder);
      assert.deepEqual(await down(me, { fileid: folder.file_id }), { msg: `${kind}不支持下载文件夹`, status: -1 }, kind);
      assert.equal(sh.row(s.share_id).hasdown, 1, `${kind}: counted all the same`);
    }
  });
});

describe('recipient preview links', () => {
  const prev = (u, body) => cat.post(u, '/api/file/getsharepreview', body).then((r) => r.json());
  const app = (u, body) => cat.post(u, '/api/file/getappsharepreview', body).then((r) => r.json());

  test('direct mode: the caller\'s shares of the category in the item\'s drive', async () => {
    const { sharer, me, other, drive } = people();
    const rows = cat.build(drive, { 'b.jpg': 'b', dir: { 'a.jpg': 'a' }, 'c.jpg': 'c', 'x.txt': 'x' });
    const give = (r, f = {}) => sh.add(r, { sharetype: 'user', touid: me.id, ...f });
    const sb = give(rows['/b.jpg'], { sharetime: now() - 30, endtime: now() + 50 });
    const sa = give(rows['/dir/a.jpg'], { sharetime: now() - 20, endtime: now() + 10 });
    give(rows['/c.jpg'], { endtime: now() - 5 });
    const elsewhere = cat.addDrive(sharer.user, localPolicy);
    give(cat.file(elsewhere, 'z.jpg'));
    const body = { fileid: rows['/b.jpg'].file_id, category: 'images', pfileid: 'root' };
    const view = (s, r) => `${base()}/d/shareview/${s.share_id}/${r.file_id}/${r.name}`;
    const r = await prev(me, body);
    assert.deepEqual(r, {
      drivetype: 'local', preview: view(sb, rows['/b.jpg']),
      previewlist: [view(sa, rows['/dir/a.jpg']), view(sb, rows['/b.jpg'])], previewnamelist: ['a.jpg', 'b.jpg'], status: 1,
    });
    const names = async (o) => (await prev(me, { ...body, ...o })).previewnamelist;
    assert.deepEqual(await names({ order_by: 'name', order_direction: 'ascend' }), ['a.jpg', 'b.jpg']);
    assert.deepEqual(await names({ order_by: 'endtime', order_direction: 'descend' }), ['b.jpg', 'a.jpg']);
    assert.deepEqual(await prev(me, { ...body, order_by: 'updatetime', order_direction: 'ascend' }), { msg: '获取文件列表失败', status: -1 });
    const cases = [
      [{ ...body, pfileid: '' }, '参数错误'],
      [{ ...body, category: 'doc' }, '获取文件失败'],
      [{ ...body, fileid: rows['/x.txt'].file_id, category: 'doc' }, '获取分享文件失败'],
    ];
    for (const [b, msg] of cases) assert.deepEqual(await prev(me, b), { msg, status: -1 }, JSON.stringify(b));
    assert.deepEqual(await prev(other, body), { msg: '获取分享文件失败', status: -1 });
    const video = give(rows['/x.txt']);
    const vr = await prev(me, { fileid: rows['/x.txt'].file_id, category: 'doc', pfileid: 'root' });
    assert.deepEqual([vr.preview, vr.previewlist, vr.previewnamelist], [view(video, rows['/x.txt']), null, null]);
  });

  test('shared-folder mode: thumbnails on local drives, by update time', async () => {
    const { me, group, drive } = people();
    const rows = cat.build(drive, { album: { '1.jpg': '1', '2.jpg': '2', '3.jpg': '3', 'song.mp3': 's' }, 'cover.jpg': 'c' });
    ['1', '2', '3'].forEach((n, i) => cat.set(rows[`/album/${n}.jpg`], { updatetime: 1000 - i, content_hash: `${n}`.repeat(40) }));
    const s = sh.add(rows['/album'], { sharetype: 'group', groupid: group.id });
    const one = rows['/album/1.jpg'];
    const thumb = (r) => `${base()}/d/thumb/${r.content_hash}?type=mid`;
    const r = await prev(me, { fileid: one.file_id, category: 'images', pfileid: rows['/album'].file_id, shareid: s.share_id, order_by: 'name', order_direction: 'ascend' });
    assert.equal(r.preview, thumb(one));
    assert.deepEqual(r.previewlist, ['3', '2', '1'].map((n) => thumb(rows[`/album/${n}.jpg`])), 'update time ascending, whatever order_by says');
    assert.deepEqual(r.previewnamelist, ['3.jpg', '2.jpg', '1.jpg']);
    const song = rows['/album/song.mp3'];
    const a = await prev(me, { fileid: song.file_id, category: 'audio', pfileid: 'x', shareid: s.share_id });
    assert.deepEqual([a.preview, a.previewlist, a.previewnamelist],
      [`${base()}/d/shareview/${s.share_id}/${song.file_id}/song.mp3`, [`${base()}/d/shareview/${s.share_id}/${song.file_id}/song.mp3`], ['song.mp3']]);
    const cs = sh.add(rows['/cover.jpg'], { sharetype: 'group', groupid: group.id });
    const own = await prev(me, { fileid: rows['/cover.jpg'].file_id, category: 'images', pfileid: 'x', shareid: cs.share_id });
    assert.deepEqual([own.status, own.previewlist, own.previewnamelist], [1, null, null], 'the shared item\'s folder is not shared');
    cat.moveToTrash(rows['/album']);
    assert.deepEqual(await prev(me, { fileid: one.file_id, category: 'images', pfileid: 'x', shareid: s.share_id }), { msg: '获取分享文件失败', status: -1 });
  });

  test('cloud processing on the web and app routes; the viewer kind', async () => {
    const { sharer, me } = people();
    const oss = cat.addDrive(sharer.user, cat.addPolicy('oss'));
    const obs = cat.addDrive(sharer.user, cat.addPolicy('obs'));
    const o = cat.file(oss, 'o.jpg');
    const b = cat.file(obs, 'b.jpg');
    for (const r of [o, b]) sh.add(r, { sharetype: 'user', touid: me.id });
    const param = (link, k) => new URL(link).searchParams.get(k);
    const web = await prev(me, { fileid: o.file_id, category: 'images', pfileid: 'root' });
    assert.equal(param(web.preview, 'x-oss-process'), 'image/auto-orient,1/quality,q_90');
    assert.equal(web.previewnamelist, null, 'oss lists names of audio only');
    assert.equal(web.drivetype, 'oss');
    const webObs = await prev(me, { fileid: b.file_id, category: 'images', pfileid: 'root' });
    assert.equal(param(webObs.preview, 'x-image-process'), null);
    const appOss = await app(me, { fileid: o.file_id, driveid: 'any' });
    assert.equal(param(appOss.data, 'x-oss-process'), 'image/auto-orient,1/quality,q_80');
    assert.deepEqual([appOss.officeviewtype, appOss.drivetype, appOss.status], ['custom', 'oss', 1]);
    const appObs = await app(me, { fileid: b.file_id, driveid: 'any' });
    assert.equal(param(appObs.data, 'x-image-process'), 'image/auto-orient,1/quality,q_80');
    assert.deepEqual(await app(me, { fileid: b.file_id }), { msg: '参数错误', status: -1 });
    srv.updateSettings({ office_view_type: 'onlyoffice' });
    try {
      assert.equal((await app(me, { fileid: b.file_id, driveid: '1' })).officeviewtype, 'onlyoffice');
    } finally {
      srv.updateSettings({ office_view_type: undefined });
    }
  });

  test('the app route on local drives', async () => {
    const { me, drive } = people();
    const rows = cat.build(drive, { 'p.jpg': 'p', 'd.pdf': 'd' });
    const sp = sh.add(rows['/p.jpg'], { sharetype: 'user', touid: me.id });
    const sd = sh.add(rows['/d.pdf'], { sharetype: 'user', touid: me.id });
    assert.equal((await app(me, { fileid: rows['/p.jpg'].file_id, driveid: '1' })).data, `${base()}/d/thumb/${rows['/p.jpg'].content_hash}?type=mid`);
    assert.equal((await app(me, { fileid: rows['/d.pdf'].file_id, driveid: '1' })).data, `${base()}/d/shareview/${sd.share_id}/${rows['/d.pdf'].file_id}/d.pdf`);
    assert.ok(sp);
  });
});
