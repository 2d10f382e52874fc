// The trash of the catalogue: moving items into it, deleting trash items for
// good and emptying it, against the real binary. Local drives live on the
// real disk (rows and disk must agree after every request), OneDrive runs on
// the Graph mock, and the object stores on s3rver behind a proxy that counts
// the batch deletes.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { killWhenChanged, startServer } from './helpers/server.mjs';
import { Catalogue, newFileId } from './helpers/catalogue.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { until } from './helpers/waits.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const { S3Client, PutObjectCommand, ListObjectsV2Command } = require('@aws-sdk/client-s3');

const BUCKET = 'karuv-trash';
const STAMP = '\\d{8}_\\d{6}';

let srv;
let cat;
let mock;
let localPolicy;
let s3rver;
let s3dir;
let proxy;
let direct;
const seen = []; // requests that reached s3rver through the proxy

function startProxy(target) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, body: body.toString('utf8') });
      const headers = { ...req.headers, 'content-length': String(body.length) };
      delete headers.expect;
      const up = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
      });
      up.on('error', (e) => { res.writeHead(502); res.end(String(e)); });
      up.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

before(async () => {
  mock = await startGraphMock();
  srv = await startServer();
  cat = new Catalogue(srv);
  localPolicy = cat.addPolicy('local', { path: './files' });
  s3dir = await fsp.mkdtemp(path.join(os.tmpdir(), 's3rver-trash-'));
  s3rver = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: s3dir, configureBuckets: [{ name: BUCKET }] });
  const { port } = await s3rver.run();
  proxy = await startProxy(port);
  direct = new S3Client({
    region: 'us-east-1', endpoint: `http://127.0.0.1:${port}`, forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
  });
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await mock?.close();
  if (proxy) await new Promise((r) => proxy.close(r));
  await s3rver?.close();
  if (s3dir) await fsp.rm(s3dir, { recursive: true, force: true });
});


async function call(user, route, body, { http: status = 200 } = {}) {
  const res = await cat.post(user, `/api/file/${route}`, body);
  assert.equal(res.status, status, `${route} ${JSON.stringify(body)}: ${res.text}`);
  return res.json();
}

async function ok(user, route, body, msg) {
  assert.deepEqual(await call(user, route, body), { msg, status: 1 }, `${route} ${JSON.stringify(body)}`);
}

async function refused(user, route, body, msg, status = 200) {
  assert.deepEqual(await call(user, route, body, { http: status }), { msg, status: -1 }, `${route} ${JSON.stringify(body)}`);
}

const localDrive = () => cat.localDrive(localPolicy);
const onDisk = (drive, p) => cat.onDisk(drive, p);
const build = (drive, layout, parent) => cat.build(drive, layout, parent);
const diskTree = (drive) => cat.diskTree(drive);
const rowsOf = (drive) => cat.rowsOf(drive);
const assertAgree = (drive) => cat.assertAgree(drive);
const rowOf = (row) => cat.row(row.file_id);
const sharesOf = (uid) => cat.db.prepare('SELECT uid, drive_id, file_id FROM karuv_share WHERE uid=? ORDER BY id').all(uid);

function addShare(uid, driveId, fileId) {
  cat.db.prepare("INSERT INTO karuv_share (uid,drive_id,share_id,file_id,sharetype) VALUES (?,?,?,?,'public')").run(uid, driveId, newFileId(), fileId);
}

// ---- Local drives ----

describe('into the trash (local)', () => {
  test('a folder goes to the top of the trash; the rows below keep parent and depth; shares end', async () => {
    const { user, drive, driveid } = localDrive();
    const other = localDrive();
    const rows = build(drive, { docs: { 'a.txt': 'a', sub: { 'b.txt': 'b' } }, 'other.txt': 'o' });
    const [docs, a, sub, b, o] = ['/docs', '/docs/a.txt', '/docs/sub', '/docs/sub/b.txt', '/other.txt'].map((p) => rows[p]);
    for (const r of [docs, a, b, o]) cat.set(r, { share: 1, favorite: 1 });
    for (const r of [docs, a, b, o]) addShare(user.id, drive.id, r.file_id);
    // Shares of the same items under another owner or another drive stay.
    addShare(other.user.id, drive.id, a.file_id);
    addShare(user.id, other.drive.id, b.file_id);
    const before = Math.floor(Date.now() / 1000);

    await ok(user, 'delete', { driveid: drive.id, fileids: [docs.file_id] }, '删除成功');
    const top = rowOf(docs);
    assert.deepEqual([top.status, top.p_file_id, top.deep, top.path, top.share, top.favorite], [0, 'trash', 0, '/trash/docs', 0, 0]);
    assert.ok(top.updatetime >= before);
    for (const [row, p] of [[a, '/trash/docs/a.txt'], [sub, '/trash/docs/sub'], [b, '/trash/docs/sub/b.txt']]) {
      const r = rowOf(row);
      assert.deepEqual([r.status, r.p_file_id, r.deep, r.path, r.share, r.favorite], [0, row.p_file_id, row.deep, p, 0, 0]);
      assert.ok(r.updatetime >= before);
    }
    assert.deepEqual([rowOf(o).share, rowOf(o).favorite], [1, 1]);
    assert.deepEqual(sharesOf(user.id), [
      { uid: user.id, drive_id: drive.id, file_id: o.file_id },
      { uid: user.id, drive_id: other.drive.id, file_id: b.file_id },
    ]);
    assert.equal(sharesOf(other.user.id).length, 1);
    assert.equal(fs.readFileSync(onDisk(drive, '/trash/docs/sub/b.txt'), 'utf8'), 'b');
    assertAgree(drive);
  });

  test('a name the trash holds already gets the stamp, in the catalogue and on the disk', async () => {
    const { user, drive, driveid } = localDrive();
    const first = build(drive, { 'report.pdf': 'one' })['/report.pdf'];
    await ok(user, 'delete', { driveid, fileids: [first.file_id] }, '删除成功');
    const second = build(drive, { 'report.pdf': 'two' })['/report.pdf'];
    const third = build(drive, { box: { 'report.pdf': 'three' } })['/box/report.pdf'];
    await ok(user, 'delete', { driveid, fileids: [second.file_id, third.file_id] }, '删除成功');
    const [n2, n3] = [second, third].map((r) => rowOf(r).name);
    assert.match(n2, new RegExp(`^report_${STAMP}\\.pdf$`));
    assert.match(n3, new RegExp(`^report_${STAMP}(_2)?\\.pdf$`));
    assert.notEqual(n2, n3);
    assert.equal(fs.readFileSync(onDisk(drive, `/trash/${n2}`), 'utf8'), 'two');
    assert.equal(fs.readFileSync(onDisk(drive, `/trash/${n3}`), 'utf8'), 'three');
    assert.equal(fs.readFileSync(onDisk(drive, '/trash/report.pdf'), 'utf8'), 'one');
    assertAgree(drive);
  });

  test('a row inside a trashed folder, or a top-level trash item, moves to the top of the trash again', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { box: { 'in.txt': 'in', 'keep.txt': 'k' } });
    await ok(user, 'delete', { driveid, fileids: [rows['/box'].file_id] }, '删除成功');
    await ok(user, 'delete', { driveid, fileids: [rows['/box/in.txt'].file_id] }, '删除成功');
    assert.deepEqual([rowOf(rows['/box/in.txt']).p_file_id, rowOf(rows['/box/in.txt']).path], ['trash', '/trash/in.txt']);
    assertAgree(drive);
    // A top-level trash item meets its own name.
    await ok(user, 'delete', { driveid, fileids: [rows['/box/in.txt'].file_id] }, '删除成功');
    assert.match(rowOf(rows['/box/in.txt']).name, new RegExp(`^in_${STAMP}\\.txt$`));
    assertAgree(drive);
  });

  test('refusals, and ids without rows', async () => {
    const { user, drive, driveid } = localDrive();
    const other = localDrive();
    const a = build(drive, { 'a.txt': 'a' })['/a.txt'];
    const cases = [
      ['"x"', '数据提交错误', 400],
      [{ driveid }, '参数错误'],
      [{ driveid, fileids: [] }, '参数错误'],
      [{ driveid, fileids: [a.file_id, 1] }, '参数错误'],
      [{ driveid, fileids: a.file_id }, '参数错误'],
      [{ fileids: [a.file_id] }, '获取存储空间失败'],
      [{ driveid: true, fileids: [a.file_id] }, '获取存储空间失败'],
      [{ driveid: drive.id + 0.5, fileids: [a.file_id] }, '获取存储空间失败'],
      [{ driveid: other.driveid, fileids: [a.file_id] }, '获取存储空间失败'],
    ];
    for (const [body, msg, status] of cases) await refused(user, 'delete', body, msg, status);
    // An id that is no row of the caller's drive (another user's item, or
    // none) is refused, and nothing of the list moves.
    const mine = build(other.drive, { 'mine.txt': 'm' })['/mine.txt'];
    const ids = [
      [user, driveid, [newFileId()], 'an id without a row'],
      [other.user, other.driveid, [a.file_id], "another user's item with the caller's drive"],
      [other.user, other.driveid, [mine.file_id, a.file_id], 'its own item beside another user\'s'],
    ];
    for (const [who, drive_id, fileids, what] of ids) {
      assert.deepEqual(await call(who, 'delete', { driveid: drive_id, fileids }), { msg: '信息错误', status: -1 }, what);
    }
    assert.deepEqual([rowOf(a).status, rowOf(mine).status], [1, 1]);
    assertAgree(drive);
    assertAgree(other.drive);
  });

  test('a trash name taken on the disk half-way undoes the earlier moves and keeps rows and shares', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { 'a.txt': 'a', dir: { 'x.txt': 'x' }, 'b.txt': 'b' });
    for (const r of Object.values(rows)) addShare(user.id, drive.id, r.file_id);
    fs.mkdirSync(onDisk(drive, '/trash'), { recursive: true });
    fs.writeFileSync(onDisk(drive, '/trash/b.txt'), 'squatter');
    const was = rowsOf(drive);
    await refused(user, 'delete', { driveid, fileids: Object.values(rows).map((r) => r.file_id) }, '删除文件失败');
    assert.deepEqual(rowsOf(drive), was);
    assert.equal(sharesOf(user.id).length, 4);
    const disk = diskTree(drive);
    assert.deepEqual(disk, { '/a.txt': 'a', '/dir': 'folder', '/dir/x.txt': 'x', '/b.txt': 'b', '/trash/b.txt': 'squatter' });
  });
});

describe('delete for good (local)', () => {
  test('only trash rows are deleted; the last failing test in row order answers and nothing goes', async () => {
    const { user, drive, driveid } = localDrive();
    const live = cat.file(drive, 'live.txt');
    const noPath = cat.file(drive, 'np.txt', { status: 0, p_file_id: 'trash', deep: 0, path: '' });
    const rootPath = cat.file(drive, 'rp.txt', { path: '/' }); // live and at "/": fails both
    const trashed = cat.file(drive, 'tr.txt', { status: 0, p_file_id: 'trash', deep: 0, path: '/trash/tr.txt' });
    const live2 = cat.file(drive, 'live2.txt');
    const cases = [
      [[trashed, live], '文件不在回收站中'],
      [[live, noPath], '文件路径错误'],
      [[noPath, live2], '文件不在回收站中'],
      [[rootPath], '文件路径错误'],
      [[rootPath, trashed], '文件路径错误'],
    ];
    const was = rowsOf(drive);
    for (const [list, msg] of cases) {
      await refused(user, 'truedelete', { driveid, fileids: list.map((r) => r.file_id) }, msg);
      assert.deepEqual(rowsOf(drive), was);
    }
    for (const [body, msg, status] of [
      ['[]', '数据提交错误', 400],
      [{ driveid, fileids: [] }, '参数错误'],
      [{ driveid, fileids: [{}] }, '参数错误'],
      [{ driveid: '', fileids: [trashed.file_id] }, '获取存储空间失败'],
    ]) {
      await refused(user, 'truedelete', body, msg, status);
    }
    // Ids that are no rows of the drive are refused as in the trash.
    const stranger = localDrive();
    const theirs = cat.file(stranger.drive, 'theirs.txt', { status: 0, p_file_id: 'trash', deep: 0, path: '/trash/theirs.txt' });
    for (const fileids of [[newFileId()], [theirs.file_id], [trashed.file_id, theirs.file_id]]) {
      await refused(user, 'truedelete', { driveid, fileids }, '信息错误');
    }
    assert.deepEqual(rowsOf(drive), was);
    assert.ok(rowOf(theirs));
  });

  test('a file inside a trashed folder goes alone; the folder goes with everything below it', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { box: { 'in.txt': 'i', 'keep.txt': 'k', sub: { 'deep.txt': 'd', deeper: { 'z.txt': 'z' } } }, 'live.txt': 'l' });
    await ok(user, 'delete', { driveid, fileids: [rows['/box'].file_id] }, '删除成功');
    await ok(user, 'truedelete', { driveid, fileids: [rows['/box/in.txt'].file_id] }, '删除成功');
    assert.equal(rowOf(rows['/box/in.txt']), undefined);
    assert.ok(rowOf(rows['/box/keep.txt']));
    assert.equal(fs.existsSync(onDisk(drive, '/trash/box/in.txt')), false);
    assertAgree(drive);

    // The folder and one of its rows chosen together: each goes once.
    await ok(user, 'truedelete', { driveid: drive.id, fileids: [rows['/box/sub/deep.txt'].file_id, rows['/box'].file_id] }, '删除成功');
    assert.deepEqual(rowsOf(drive).map((r) => r.path), ['/live.txt']);
    assertAgree(drive);
  });

  test('emptying the trash removes every top-level trash item with its subtree; live rows stay', async () => {
    const { user, drive, driveid } = localDrive();
    const other = localDrive();
    const rows = build(drive, { a: { b: { 'c.txt': 'c' } }, 'd.txt': 'd', e: { 'f.txt': 'f' } });
    const theirs = build(other.drive, { 'mine.txt': 'm' })['/mine.txt'];
    await ok(other.user, 'delete', { driveid: other.driveid, fileids: [theirs.file_id] }, '删除成功');
    await ok(user, 'delete', { driveid, fileids: [rows['/a'].file_id, rows['/d.txt'].file_id] }, '删除成功');

    for (const [body, msg, status] of [
      [{ driveid: drive.id }, '数据提交错误', 400],
      [{ driveid, other: 1 }, '数据提交错误', 400],
      [{}, '参数错误'],
      [{ driveid: '' }, '参数错误'],
      [{ driveid: other.driveid }, '获取存储空间失败'],
    ]) {
      await refused(user, 'cleartrash', body, msg, status);
    }
    await ok(user, 'cleartrash', { driveid }, '清空回收站成功');
    assert.deepEqual(rowsOf(drive).map((r) => r.path), ['/e', '/e/f.txt']);
    assert.deepEqual(fs.readdirSync(onDisk(drive, '/trash')), []);
    assertAgree(drive);
    assert.ok(rowOf(theirs), 'another user\'s trash stays');
    await ok(user, 'cleartrash', { driveid }, '清空回收站成功');
  });
});

describe('a kill while delete for good removes the content (local)', () => {
  // The process dies as soon as the trashed folder of 10,000 files begins to
  // empty: its rows are gone by then, and the next start removes the rest.
  for (const route of ['truedelete', 'cleartrash']) {
    test(`${route}: no row is left without its content, and the next start removes what is left`, async () => {
      let own = await startServer();
      let c = new Catalogue(own);
      const { user, drive, driveid } = c.localDrive(c.addPolicy('local', { path: './files' }));
      const files = Object.fromEntries(Array.from({ length: 10000 }, (_, i) => [`f${i}.txt`, 'x']));
      const rows = c.db.transaction(() => c.build(drive, { box: files, 'live.txt': 'l' }))();
      const box = c.onDisk(drive, '/trash/box');
      fs.mkdirSync(path.dirname(box));
      fs.renameSync(c.onDisk(drive, '/box'), box);
      c.moveToTrash(rows['/box']);
      c.assertAgree(drive);
      const body = JSON.stringify(route === 'truedelete' ? { driveid, fileids: [rows['/box'].file_id] } : { driveid });
      await killWhenChanged(own, { path: `/api/file/${route}`, headers: { ...user.headers, 'content-type': 'application/json' }, body }, box);
      assert.ok(fs.existsSync(box), 'killed while the content went');
      c.close();

      own = await startServer({ dir: own.dir });
      c = new Catalogue(own);
      try {
        c.assertAgree(drive);
        assert.deepEqual(c.rowsOf(drive).map((r) => r.path), ['/live.txt']);
        assert.equal(fs.existsSync(box), false);
        assert.deepEqual(fs.readdirSync(path.join(own.dir, 'data')).filter((n) => n.endsWith('.journal')), []);
      } finally {
        c.close();
        await own.kill();
      }
    });
  }
});

// ---- OneDrive ----

describe('OneDrive', () => {
  let user;
  let drive;
  let driveid;
  let base;

  before(() => {
    user = cat.addUser();
    drive = cat.addDrive(user, cat.addOneDrivePolicy(mock));
    driveid = String(drive.id);
    base = `karuv/${drive.uid}`;
  });

  function odBuild(layout, parent = 'root') {
    const rows = {};
    for (const [name, v] of Object.entries(layout)) {
      const file = typeof v === 'string';
      const row = file ? cat.file(drive, name, { parent }) : cat.folder(drive, name, { parent });
      mock.seed(`${base}${row.path}`, file ? v : null);
      rows[row.path] = row;
      if (!file) Object.assign(rows, odBuild(v, row));
    }
    return rows;
  }

  test('into the trash: objects below follow at once, the items once moved; the trash folder is made', async () => {
    const rows = odBuild({ f: { 'a.txt': 'a', s: { 'b.txt': 'b' } }, 'g.txt': 'g' });
    assert.equal(mock.item(`${base}/trash`), null);
    await ok(user, 'delete', { driveid, fileids: [rows['/f'].file_id, rows['/g.txt'].file_id] }, '删除成功');
    assert.deepEqual([rowOf(rows['/f/a.txt']).object, rowOf(rows['/f/s/b.txt']).object],
      [`/${base}/trash/f/a.txt`, `/${base}/trash/f/s/b.txt`]);
    await until(() => rowOf(rows['/f']).object === `/${base}/trash/f` && rowOf(rows['/g.txt']).object === `/${base}/trash/g.txt`, { what: 'the moves' });
    assert.equal(mock.item(`${base}/trash/f/s/b.txt`).content.toString(), 'b');
    assert.equal(mock.item(`${base}/f`), null);

    // The same name again: suffixed there too.
    const again = odBuild({ 'g.txt': 'g2' })['/g.txt'];
    await ok(user, 'delete', { driveid, fileids: [again.file_id] }, '删除成功');
    const name = rowOf(again).name;
    assert.match(name, new RegExp(`^g_${STAMP}\\.txt$`));
    await until(() => mock.item(`${base}/trash/${name}`), { what: 'the suffixed item' });
    assert.equal(mock.item(`${base}/trash/${name}`).content.toString(), 'g2');
  });

  test('delete for good sends the chosen items in one batch; emptying the trash takes the rest', async () => {
    const rows = odBuild({ h: { 'x.txt': 'x', t: { 'y.txt': 'y' } }, 'k.txt': 'k', 'm.txt': 'm' });
    await ok(user, 'delete', { driveid, fileids: ['/h', '/k.txt', '/m.txt'].map((p) => rows[p].file_id) }, '删除成功');
    await until(() => ['/h', '/k.txt', '/m.txt'].every((p) => rowOf(rows[p]).object.includes('/trash/')), { what: 'the moves' });
    const mark = mock.batches.length;
    await ok(user, 'truedelete', { driveid, fileids: [rows['/h'].file_id, rows['/k.txt'].file_id] }, '删除成功');
    const batches = mock.batches.slice(mark);
    assert.equal(batches.length, 1);
    assert.deepEqual(batches[0].map((r) => decodeURIComponent(r.url)).sort(),
      [`/me/drive/root:/${base}/trash/h`, `/me/drive/root:/${base}/trash/k.txt`]);
    assert.equal(mock.item(`${base}/trash/h`), null);
    for (const p of ['/h', '/h/x.txt', '/h/t', '/h/t/y.txt', '/k.txt']) assert.equal(rowOf(rows[p]), undefined, p);
    assert.ok(mock.item(`${base}/trash/m.txt`));

    await ok(user, 'cleartrash', { driveid }, '清空回收站成功');
    assert.equal(rowsOf(drive).filter((r) => r.status === 0).length, 0);
    assert.equal(mock.item(`${base}/trash/m.txt`), null);
  });
});

// ---- Object stores ----

describe('object stores (s3 on s3rver)', () => {
  const s3Policy = (fields = {}) => cat.addPolicy('s3', {
    endpoint: `http://127.0.0.1:${proxy.address().port}`, bucket: BUCKET, region: 'us-east-1',
    accesskeyid: 'S3RVER', accesskeysecret: 'S3RVER', ...fields,
  });
  const deletes = (mark) => seen.slice(mark).filter((r) => r.method === 'POST' && /\?delete/.test(r.url));
  const keysOf = (req) => [...req.body.matchAll(/<Key>([^<]*)<\/Key>/g)].map((m) => m[1]);

  function s3Drive(fields) {
    const user = cat.addUser();
    const drive = cat.addDrive(user, s3Policy(fields));
    return { user, drive, driveid: String(drive.id) };
  }

  async function listKeys(prefix) {
    const r = await direct.send(new ListObjectsV2Command({ Bucket: BUCKET, Prefix: prefix }));
    return (r.Contents || []).map((o) => o.Key).sort();
  }

  test('emptying the trash deletes the object of every file at every depth, then every row', async () => {
    const { user, drive, driveid } = s3Drive();
    const o = (name) => ({ object: `u${drive.uid}/${newFileId().slice(0, 8)}_${name}` });
    const l1 = cat.folder(drive, 'l1');
    const f1 = cat.file(drive, 'f1.txt', { parent: l1, ...o('f1.txt') });
    const l2 = cat.folder(drive, 'l2', { parent: l1 });
    const f2 = cat.file(drive, 'f2.txt', { parent: l2, ...o('f2.txt') });
    const l3 = cat.folder(drive, 'l3', { parent: l2 });
    const f3 = cat.file(drive, 'f3.txt', { parent: l3, ...o('f3.txt') });
    const t = cat.file(drive, 't.txt', o('t.txt'));
    const live = cat.file(drive, 'live.txt', o('live.txt'));
    for (const r of [f1, f2, f3, t, live]) {
      await direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: r.object, Body: r.name }));
    }
    await ok(user, 'delete', { driveid, fileids: [l1.file_id, t.file_id] }, '删除成功');
    assert.equal(rowOf(f3).object, f3.object, 'keys stay when items go to the trash');

    const mark = seen.length;
    const console = srv.mark();
    await ok(user, 'cleartrash', { driveid }, '清空回收站成功');
    const sent = deletes(mark);
    assert.equal(sent.length, 1);
    assert.deepEqual(keysOf(sent[0]), [f1, f2, f3, t].map((r) => r.object), 'each item, then what lies below it, depth first');
    assert.deepEqual(await listKeys(`u${drive.uid}/`), [live.object]);
    assert.deepEqual(rowsOf(drive).map((r) => r.name), ['live.txt']);
    assert.ok(!srv.since(console).includes(l1.file_id), 'emptying the trash names no folder');
  });

  for (const [files, batches] of [[1000, [500, 500]], [1001, [500, 500, 1]], [0, []]]) {
    test(`${files} file keys in the trash take ${batches.length} batch requests`, async () => {
      const { user, drive, driveid } = s3Drive();
      cat.db.transaction(() => {
        const top = cat.folder(drive, 'bulk');
        const empty = cat.folder(drive, 'empty', { parent: top });
        cat.folder(drive, 'emptier', { parent: empty });
        for (let i = 0; i < files; i += 1) cat.file(drive, `f${i}.bin`, { parent: i % 2 ? empty : top });
        cat.moveToTrash(top);
      })();
      const mark = seen.length;
      await ok(user, 'cleartrash', { driveid }, '清空回收站成功');
      assert.deepEqual(deletes(mark).map((r) => keysOf(r).length), batches);
      assert.equal(rowsOf(drive).length, 0, 'every row goes, however many');
    });
  }

  test('delete for good of a folder inside the trash: only its keys, and the collector names the folders it enters', async () => {
    const { user, drive, driveid } = s3Drive();
    const x = cat.folder(drive, 'x');
    const w = cat.file(drive, 'w.txt', { parent: x });
    const y = cat.folder(drive, 'y', { parent: x });
    const yy = cat.folder(drive, 'yy', { parent: y });
    const z = cat.file(drive, 'z.txt', { parent: yy });
    cat.moveToTrash(x);
    const mark = seen.length;
    const console = srv.mark();
    await ok(user, 'truedelete', { driveid, fileids: [y.file_id] }, '删除成功');
    assert.deepEqual(deletes(mark).map(keysOf), [[z.object]]);
    assert.deepEqual(rowsOf(drive).map((r) => r.name), ['x', 'w.txt']);
    const lines = await srv.waitForLine(console, (l) => l === y.file_id || l === yy.file_id);
    assert.deepEqual(lines, [y.file_id, yy.file_id]);
    assert.ok(!srv.since(console).includes(x.file_id));
    assert.equal(rowOf(w).object, w.object);
  });

  test('a client that cannot be made deletes nothing', async () => {
    const { user, drive, driveid } = s3Drive({ region: '' });
    const f = cat.file(drive, 'f.txt');
    cat.moveToTrash(f);
    const mark = seen.length;
    await refused(user, 'cleartrash', { driveid }, 'aws初始错误');
    await refused(user, 'truedelete', { driveid, fileids: [f.file_id] }, 'aws初始错误');
    assert.equal(deletes(mark).length, 0);
    assert.ok(rowOf(f));
  });
});
