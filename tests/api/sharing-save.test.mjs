// Saving items shared with the user into the user's own drive, against the
// real binary: rows and bytes on local drives (disk and catalogue must agree
// after every save, refused ones included), the content of saved folders
// arriving afterwards, every refusal, and server-side copies on the S3
// family against s3rver.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { now, newFileId } from './helpers/catalogue.mjs';
import { startSharing } from './helpers/shares.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { pause, until } from './helpers/waits.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const { S3Client, GetObjectCommand, PutObjectCommand } = require('@aws-sdk/client-s3');

const BUCKET = 'karuv-save';
const STAMP = '\\d{8}_\\d{6}';

let srv;
let cat;
let sh;
let localPolicy;
let s3rver;
let s3dir;
let endpoint;
let direct;
let mock;

before(async () => {
  ({ srv, cat, sh, localPolicy } = await startSharing());
  mock = await startGraphMock();
  s3dir = await fsp.mkdtemp(path.join(os.tmpdir(), 's3rver-save-'));
  s3rver = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: s3dir, configureBuckets: [{ name: BUCKET }] });
  const { port } = await s3rver.run();
  endpoint = `http://127.0.0.1:${port}`;
  direct = new S3Client({
    region: 'us-east-1', endpoint, forcePathStyle: true, credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
    requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
  });
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await s3rver?.close();
  await mock?.close();
  if (s3dir) await fsp.rm(s3dir, { recursive: true, force: true });
});

const save = (u, body) => cat.post(u, '/api/file/zhuancun', body);

const dump = () => srv.dump();

// A sharer and a recipient, each with a local drive, the recipient in a group.
function pair(capacity) {
  const sharer = cat.localDrive(localPolicy);
  const me = cat.localDrive(localPolicy);
  if (capacity !== undefined) cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(capacity, me.drive.id);
  const group = sh.addGroup();
  sh.setGroup(me.user, group);
  return { sharer, me, group };
}

const live = (drive) => cat.rowsOf(drive).filter((r) => r.status === 1);

describe('local drives', () => {
  test('shared files and folders become rows, bytes and folders of my own', async () => {
    const { sharer, me, group } = pair();
    const rows = cat.build(sharer.drive, { 'pic.jpg': 'JPEG', box: { 'in.txt': 'inside', sub: { 'deep.bin': 'D'.repeat(3000), empty: {} } } });
    const pic = cat.set(rows['/pic.jpg'], { share: 4, favorite: 1, content_type: 'image/jpeg', labels: 'x' });
    sh.add(pic, { sharetype: 'user', touid: me.user.id });
    sh.add(rows['/box'], { sharetype: 'group', groupid: group.id });
    const t = now();
    const res = await save(me.user, { file_ids: [pic.file_id, rows['/box'].file_id, newFileId()], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' });
    assert.deepEqual(res.json(), { msg: '转存文件成功', status: 1 });
    await until(() => live(me.drive).length === 6, { what: 'the folder\'s content', detail: dump });
    const mine = Object.fromEntries(live(me.drive).map((r) => [r.path, r]));
    assert.deepEqual(Object.keys(mine).sort(), ['/box', '/box/in.txt', '/box/sub', '/box/sub/deep.bin', '/box/sub/empty', '/pic.jpg']);
    const p = mine['/pic.jpg'];
    assert.notEqual(p.file_id, pic.file_id);
    assert.match(p.file_id, /^[0-9a-f]{40}$/);
    assert.deepEqual(
      [p.uid, p.drive_id, p.p_file_id, p.name, p.deep, p.status, p.share, p.favorite, p.size, p.type, p.category, p.content_hash, p.content_type, p.labels, p.file_extension],
      [me.user.id, me.drive.id, 'root', 'pic.jpg', 1, 1, 0, 0, 4, 'file', 'images', pic.content_hash, 'image/jpeg', 'x', 'jpg']);
    assert.ok(p.addtime >= t && p.updatetime >= t);
    assert.equal(mine['/box/sub/deep.bin'].p_file_id, mine['/box/sub'].file_id);
    assert.equal(mine['/box/sub/deep.bin'].deep, 3);
    assert.equal(fs.readFileSync(cat.onDisk(me.drive, '/box/sub/deep.bin'), 'utf8'), 'D'.repeat(3000));
    cat.assertAgree(me.drive);
    cat.assertAgree(sharer.drive);
  });

  test('names taken in the target get the clash suffix; content keeps its names', async () => {
    const { sharer, me } = pair();
    const rows = cat.build(sharer.drive, { 'a.txt': 'shared', d: { 'a.txt': 'inner' } });
    const mineRows = cat.build(me.drive, { into: { 'a.txt': 'mine', d: {} } });
    for (const r of [rows['/a.txt'], rows['/d']]) sh.add(r, { sharetype: 'user', touid: me.user.id });
    const into = mineRows['/into'];
    const res = await save(me.user, { file_ids: [rows['/a.txt'].file_id, rows['/d'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: into.file_id, shareid: '' });
    assert.equal(res.json().status, 1);
    await until(() => live(me.drive).length === 6, { what: 'the folder\'s content', detail: dump });
    const names = live(me.drive).filter((r) => r.p_file_id === into.file_id).map((r) => r.name).sort();
    assert.equal(names.length, 4);
    assert.ok(names.some((n) => new RegExp(`^a_${STAMP}\\.txt$`).test(n)), names.join());
    assert.ok(names.some((n) => new RegExp(`^d_${STAMP}$`).test(n)), names.join());
    const savedDir = live(me.drive).find((r) => new RegExp(`^d_${STAMP}$`).test(r.name));
    const inner = live(me.drive).find((r) => r.p_file_id === savedDir.file_id);
    assert.deepEqual([inner.name, inner.path, inner.deep], ['a.txt', `/into/${savedDir.name}/a.txt`, 3]);
    assert.equal(fs.readFileSync(cat.onDisk(me.drive, inner.path), 'utf8'), 'inner');
    cat.assertAgree(me.drive);
  });

  test('inside a shared folder: the browsed level only', async () => {
    const { sharer, me } = pair();
    const rows = cat.build(sharer.drive, { top: { 'x.txt': 'x', lower: { 'y.txt': 'y' } }, 'out.txt': 'o', other: { 'z.txt': 'z' } });
    const s = sh.add(rows['/top'], { sharetype: 'user', touid: me.user.id });
    const body = { driveid: me.driveid, to_file_id: 'root', shareid: s.share_id };
    const r1 = await save(me.user, { ...body, p_file_id: rows['/top'].file_id, file_ids: [rows['/top/x.txt'].file_id, rows['/top/lower/y.txt'].file_id] });
    assert.equal(r1.json().status, 1);
    assert.deepEqual(live(me.drive).map((r) => r.path), ['/x.txt'], 'an item of another level is left out');
    const r2 = await save(me.user, { ...body, p_file_id: rows['/top/lower'].file_id, file_ids: [rows['/top/lower/y.txt'].file_id] });
    assert.equal(r2.json().status, 1);
    const cases = [
      [{ ...body, p_file_id: rows['/other'].file_id, file_ids: [rows['/other/z.txt'].file_id] }, '获取分享文件失败2'],
      [{ ...body, p_file_id: rows['/top'].file_id, file_ids: [rows['/out.txt'].file_id] }, '文件错误'],
      [{ ...body, shareid: newFileId(), p_file_id: rows['/top'].file_id, file_ids: [rows['/top/x.txt'].file_id] }, '获取分享文件失败1'],
    ];
    for (const [b, msg] of cases) assert.deepEqual((await save(me.user, b)).json(), { msg, status: -1 }, msg);
    sh.set(s, { endtime: now() - 5 });
    assert.deepEqual((await save(me.user, { ...body, p_file_id: rows['/top'].file_id, file_ids: [rows['/top/x.txt'].file_id] })).json(), { msg: '分享已过期', status: -1 });
    const elsewhere = cat.addDrive(me.user, cat.addPolicy('local', { path: './files2' }));
    sh.set(s, { endtime: 0 });
    assert.deepEqual((await save(me.user, { ...body, driveid: String(elsewhere.id), p_file_id: rows['/top'].file_id, file_ids: [rows['/top/x.txt'].file_id] })).json(),
      { msg: '暂不支持跨策略转存', status: -1 });
    cat.assertAgree(me.drive);
  });

  test('refusals, in order; nothing is written', async () => {
    const { sharer, me, group } = pair();
    const rows = cat.build(sharer.drive, { 'f.txt': 'f', dir: { 'g.txt': 'g' }, 'own.txt': 'o', 'lib.txt': 'l', 'old.txt': 'x' });
    const f = rows['/f.txt'];
    sh.add(f, { sharetype: 'user', touid: me.user.id });
    sh.add(rows['/dir'], { sharetype: 'user', touid: me.user.id });
    sh.add(rows['/old.txt'], { sharetype: 'user', touid: me.user.id, endtime: now() - 5 });
    const ownShare = cat.build(me.drive, { 'mine.txt': 'm' })['/mine.txt'];
    sh.add(ownShare, { sharetype: 'group', groupid: group.id });
    const ok = { file_ids: [f.file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' };
    const bad = await save(me.user, '["x"]');
    assert.deepEqual([bad.status, bad.json()], [400, { msg: '数据提交错误', status: -1 }]);
    const otherPolicy = cat.addDrive(me.user, cat.addPolicy('local', { path: './files3' }));
    const oddDrive = cat.addDrive(me.user, localPolicy, { type: 'ftp' });
    const cases = [
      ['no file_ids', { ...ok, file_ids: undefined }, '参数错误'],
      ['empty file_ids', { ...ok, file_ids: [] }, '参数错误'],
      ['numeric id', { ...ok, file_ids: [1] }, '参数错误'],
      ['no driveid', { ...ok, driveid: '' }, '参数错误'],
      ['numeric driveid', { ...ok, driveid: me.drive.id }, '参数错误'],
      ['no p_file_id', { ...ok, p_file_id: undefined }, '参数错误'],
      ['no shareid', { ...ok, shareid: undefined }, '参数错误'],
      ['numeric shareid', { ...ok, shareid: 0 }, '参数错误'],
      ['no target', { ...ok, to_file_id: '' }, '请选择转存文件夹'],
      ['another user\'s drive', { ...ok, driveid: sharer.driveid }, '获取存储空间失败'],
      ['not shared with me', { ...ok, file_ids: [rows['/own.txt'].file_id] }, '获取分享文件失败'],
      ['my own share', { ...ok, file_ids: [ownShare.file_id] }, '获取分享文件失败'],
      ['expired', { ...ok, file_ids: [f.file_id, rows['/old.txt'].file_id] }, '有分享文件已过期，请刷新页面重试'],
      ['another policy', { ...ok, driveid: String(otherPolicy.id) }, '有其他存储策略的文件，暂不支持跨策略转存'],
      ['no target folder', { ...ok, to_file_id: newFileId() }, '移入文件夹错误'],
      ['a file as target', { ...ok, to_file_id: ownShare.file_id }, '移入文件夹错误'],
      ['an unknown kind', { ...ok, driveid: String(oddDrive.id) }, '暂不支持的策略'],
    ];
    const lib = sh.addLibrary();
    const li = sh.libAdd(lib, 'l.txt', 'file', { content: 'l' });
    sh.add(li, { sharetype: 'user', touid: me.user.id });
    cases.push(['a library share', { ...ok, file_ids: [li.file_id] }, '获取分享文件失败']);
    for (const [name, body, msg] of cases) {
      const res = await save(me.user, body);
      assert.deepEqual([res.status, res.json()], [200, { msg, status: -1 }], name);
    }
    // The parent of the item is the target folder.
    const same = cat.folder(me.drive, 'same', { file_id: rows['/dir'].file_id });
    fs.mkdirSync(cat.onDisk(me.drive, '/same'));
    assert.deepEqual((await save(me.user, { ...ok, shareid: newFileId(), p_file_id: rows['/dir'].file_id, file_ids: [rows['/dir/g.txt'].file_id], to_file_id: same.file_id })).json(),
      { msg: '获取分享文件失败1', status: -1 });
    const s = sh.add(rows['/dir'], { sharetype: 'user', touid: me.user.id });
    assert.deepEqual((await save(me.user, { ...ok, shareid: s.share_id, p_file_id: rows['/dir'].file_id, file_ids: [rows['/dir/g.txt'].file_id], to_file_id: same.file_id })).json(),
      { msg: '不能移动到当前文件夹', status: -1 });
    cat.moveToTrash(f);
    assert.deepEqual((await save(me.user, ok)).json(), { msg: '文件错误', status: -1 }, 'a shared item in the trash');
    assert.deepEqual(live(me.drive).map((r) => r.name).sort(), ['mine.txt', 'same']);
    cat.assertAgree(me.drive);
  });

  test('capacity: equal passes, one byte more is refused; folders count what they hold', async () => {
    const { sharer, me } = pair();
    const rows = cat.build(sharer.drive, { d: { 'a.bin': 'a'.repeat(100), e: { 'b.bin': 'b'.repeat(50) } }, 'c.bin': 'c'.repeat(10) });
    for (const r of [rows['/d'], rows['/c.bin']]) sh.add(r, { sharetype: 'user', touid: me.user.id });
    const used = cat.build(me.drive, { 'mine.bin': 'm'.repeat(40) });
    cat.moveToTrash(cat.file(me.drive, 'gone.bin', { size: 20 }));
    const body = { file_ids: [rows['/d'].file_id, rows['/c.bin'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' };
    const need = 40 + 20 + 150 + 10;
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(need - 1, me.drive.id);
    assert.deepEqual((await save(me.user, body)).json(), { msg: '存储空间容量不足', status: -1 });
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(need, me.drive.id);
    assert.equal((await save(me.user, body)).json().status, 1);
    await until(() => live(me.drive).length === 6, { what: 'the folder\'s content', detail: dump });
    assert.ok(used);
  });

  test('a shared file that is a link on the disk is not copied; the save leaves nothing', async () => {
    const { sharer, me } = pair();
    const rows = cat.build(sharer.drive, { 'ok.txt': 'fine', 'link.txt': 'x', d: { 'good.txt': 'g', 'bad.txt': 'b', 'later.txt': 'l' } });
    const linkPath = cat.onDisk(sharer.drive, '/link.txt');
    fs.rmSync(linkPath);
    fs.symlinkSync('/etc/hostname', linkPath);
    for (const r of [rows['/ok.txt'], rows['/link.txt'], rows['/d']]) sh.add(r, { sharetype: 'user', touid: me.user.id });
    const res = await save(me.user, { file_ids: [rows['/ok.txt'].file_id, rows['/link.txt'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' });
    assert.deepEqual(res.json(), { msg: '转存文件失败3', status: -1 });
    assert.deepEqual(live(me.drive), []);
    cat.assertAgree(me.drive);

    // Inside a saved folder a link ends that folder's copy; what came before stays.
    const bad = cat.onDisk(sharer.drive, '/d/bad.txt');
    fs.rmSync(bad);
    fs.symlinkSync('/etc/hostname', bad);
    const m = srv.mark();
    assert.equal((await save(me.user, { file_ids: [rows['/d'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' })).json().status, 1);
    assert.ok((await srv.waitForLine(m, (l) => l.includes('copyfile'), 20000)).length > 0, srv.dump());
    await until(() => live(me.drive).length === 2, { what: 'the copy before the link', detail: dump });
    assert.deepEqual(live(me.drive).map((r) => r.path).sort(), ['/d', '/d/good.txt']);
    cat.assertAgree(me.drive);
  });

  test('a shared folder moved while its copy runs: the copy follows it or stops', async () => {
    const { sharer, me } = pair();
    const layout = {};
    for (let i = 0; i < 200; i += 1) layout[`f${i}.txt`] = `content ${i}`;
    const rows = cat.build(sharer.drive, { many: layout });
    sh.add(rows['/many'], { sharetype: 'user', touid: me.user.id });
    const target = cat.build(me.drive, { into: {} })['/into'];
    assert.equal((await save(me.user, { file_ids: [rows['/many'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' })).json().status, 1);
    const saved = live(me.drive).find((r) => r.name === 'many');
    const moved = await cat.post(me.user, '/api/file/filesmoveto', { file_ids: [saved.file_id], driveid: me.driveid, to_file_id: target.file_id });
    assert.equal(moved.json().status, 1, moved.text);
    await pause(500); // the copy runs on after the move
    // Settled once no row has come for two seconds (a loaded machine copies slowly).
    let last = -1;
    let since = Date.now();
    await until(() => {
      const n = live(me.drive).length;
      if (n !== last) {
        last = n;
        since = Date.now();
      }
      return Date.now() - since > 2000;
    }, { what: 'the copy to settle', detail: dump });
    cat.assertAgree(me.drive);
    assert.ok(live(me.drive).filter((r) => r.p_file_id === saved.file_id).every((r) => r.path.startsWith('/into/many/')));
  });
});

describe('S3 family', () => {
  async function putObject(key, body) {
    await direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: key, Body: body }));
  }
  async function objectText(key) {
    const r = await direct.send(new GetObjectCommand({ Bucket: BUCKET, Key: key }));
    return Buffer.from(await r.Body.transformToByteArray()).toString('utf8');
  }

  test('files and folder content are copied inside the bucket under new keys', async () => {
    const policy = cat.addPolicy('s3', { path: 'save', endpoint, bucket: BUCKET, region: 'us-east-1', accesskeyid: 'S3RVER', accesskeysecret: 'S3RVER' });
    const sharer = cat.addUser();
    const me = cat.addUser();
    const from = cat.addDrive(sharer, policy);
    const to = cat.addDrive(me, policy);
    const file = cat.file(from, 'report 1.pdf', { size: 6 });
    const dir = cat.folder(from, 'docs');
    const inner = cat.file(from, 'in.txt', { parent: dir, size: 5 });
    await putObject(file.object, 'report');
    await putObject(inner.object, 'inner');
    for (const r of [file, dir]) sh.add(r, { sharetype: 'user', touid: me.id });
    const res = await save(me, { file_ids: [file.file_id, dir.file_id], driveid: String(to.id), p_file_id: 'root', to_file_id: 'root', shareid: '' });
    assert.deepEqual(res.json(), { msg: '转存文件成功', status: 1 });
    await until(() => live(to).length === 3, { what: 'the folder\'s content', detail: dump });
    const mine = Object.fromEntries(live(to).map((r) => [r.path, r]));
    const key = mine['/report 1.pdf'].object;
    assert.match(key, /^save\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_report 1\.pdf$/);
    assert.notEqual(key, file.object);
    assert.equal(await objectText(key), 'report');
    assert.equal(mine['/docs'].object, '');
    assert.equal(await objectText(mine['/docs/in.txt'].object), 'inner');
    assert.equal(await objectText(file.object), 'report', 'the source stays');

    const missing = cat.file(from, 'gone.txt');
    sh.add(missing, { sharetype: 'user', touid: me.id });
    assert.deepEqual((await save(me, { file_ids: [missing.file_id], driveid: String(to.id), p_file_id: 'root', to_file_id: 'root', shareid: '' })).json(),
      { msg: '复制object失败', status: -1 });
    assert.equal(live(to).length, 3);
  });
});

describe('OneDrive', () => {
  test('rows at once, the service\'s copies after; folders are made before their content', async () => {
    const policy = cat.addOneDrivePolicy(mock);
    const sharer = cat.addUser();
    const me = cat.addUser();
    const from = cat.addDrive(sharer, policy);
    const to = cat.addDrive(me, policy);
    const put = (layout, parent = 'root') => {
      const rows = {};
      for (const [name, v] of Object.entries(layout)) {
        const file = typeof v === 'string';
        const row = file ? cat.file(from, name, { parent }) : cat.folder(from, name, { parent });
        mock.seed(`karuv/${sharer.id}${row.path}`, file ? v : null);
        rows[row.path] = row;
        if (!file) Object.assign(rows, put(v, row));
      }
      return rows;
    };
    const rows = put({ 'a.txt': 'A', d: { 'x.txt': 'X', e: {} } });
    for (const r of [rows['/a.txt'], rows['/d']]) sh.add(r, { sharetype: 'user', touid: me.id });
    const res = await save(me, { file_ids: [rows['/a.txt'].file_id, rows['/d'].file_id], driveid: String(to.id), p_file_id: 'root', to_file_id: 'root', shareid: '' });
    assert.deepEqual(res.json(), { msg: '转存文件成功', status: 1 });
    await until(() => live(to).length === 4, { what: 'the folder\'s rows', detail: dump });
    const mine = Object.fromEntries(live(to).map((r) => [r.path, r.object]));
    const home = `/karuv/${me.id}`;
    assert.deepEqual(mine, { '/a.txt': `${home}/a.txt`, '/d': `${home}/d`, '/d/x.txt': `${home}/d/x.txt`, '/d/e': `${home}/d/e` });
    await until(() => mock.item(`karuv/${me.id}/d/x.txt`) && mock.item(`karuv/${me.id}/a.txt`), { what: 'the copies', detail: dump });
    assert.equal(mock.item(`karuv/${me.id}/a.txt`).content.toString(), 'A');
    assert.equal(mock.item(`karuv/${me.id}/d/x.txt`).content.toString(), 'X');
    assert.ok(mock.item(`karuv/${me.id}/d/e`)?.folder, 'an empty folder is made in the service too');
  });
});
