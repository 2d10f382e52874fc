// Tree edits of the catalogue: rename, move, restore and favourites, against
// the real binary. Local drives live on the real disk, and after every edit
// (also a refused one) the rows and the disk must tell the same tree; OneDrive
// drives run on the Graph mock, where items follow in background tasks that
// start only once the edit has committed.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Catalogue, newFileId } from './helpers/catalogue.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { pause, until } from './helpers/waits.mjs';

let srv;
let cat;
let mock;
let localPolicy;

before(async () => {
  mock = await startGraphMock();
  srv = await startServer();
  cat = new Catalogue(srv);
  localPolicy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await mock?.close();
});

const STAMP = '\\d{8}_\\d{6}';

// ---- Requests ----

async function call(user, route, body, { http = 200 } = {}) {
  const res = await cat.post(user, `/api/file/${route}`, body);
  assert.equal(res.status, http, `${route} ${JSON.stringify(body)}: ${res.text}`);
  return res.json();
}

async function ok(user, route, body, msg) {
  const reply = await call(user, route, body);
  assert.deepEqual(reply, { msg, status: 1 }, `${route} ${JSON.stringify(body)}`);
}

async function refused(user, route, body, msg, http = 200) {
  const reply = await call(user, route, body, { http });
  assert.deepEqual(reply, { msg, status: -1 }, `${route} ${JSON.stringify(body)}`);
}

// ---- Local drives: rows and disk together ----

const localDrive = () => cat.localDrive(localPolicy);
const onDisk = (drive, p) => cat.onDisk(drive, p);
const build = (drive, layout, parent) => cat.build(drive, layout, parent);
const diskTree = (drive) => cat.diskTree(drive);
const rowsOf = (drive) => cat.rowsOf(drive);
const assertAgree = (drive) => cat.assertAgree(drive);
const rowOf = (row) => cat.row(row.file_id);
const snapshot = (drive) => ({ rows: rowsOf(drive), disk: diskTree(drive) });

// ---- Rename ----

describe('rename', () => {
  test('a file takes extension and category of its new name, on the disk too', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { 'a.txt': 'alpha', docs: {} });
    const a = rows['/a.txt'];
    const cases = [
      ['Photo.JPG', 'jpg', 'images'],
      ['notes', '', 'others'],
      ['archive.tar.GZ', 'gz', 'others'],
      ['my report: v2 .md', 'md', 'doc'],
      ['My Report: v2 .md', 'md', 'doc'], // letter case alone is a rename
    ];
    for (const [name, ext, category] of cases) {
      const before = Math.floor(Date.now() / 1000);
      await ok(user, 'rename', { driveid, fileid: a.file_id, name }, '成功');
      const r = rowOf(a);
      assert.deepEqual([r.name, r.path, r.file_extension, r.category, r.deep], [name, `/${name}`, ext, category, 1]);
      assert.ok(r.updatetime >= before);
      assert.equal(fs.readFileSync(onDisk(drive, `/${name}`), 'utf8'), 'alpha');
      assertAgree(drive);
    }
  });

  test('a folder rewrites its own element of every path below it, at every depth, and nothing else', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { top: { mid: { 'mid.txt': 'm', low: { 'low.txt': 'l', deepest: { 'x.md': 'x' } } }, 'top.txt': 't' } });
    const mid = rows['/top/mid'];
    const below = rowsOf(drive).filter((r) => r.path.startsWith('/top/mid/'));
    await ok(user, 'rename', { driveid, fileid: mid.file_id, name: 'middle' }, '成功');
    const after = rowOf(mid);
    assert.deepEqual([after.name, after.path, after.file_extension, after.category], ['middle', '/top/middle', '', '']);
    for (const b of below) {
      const r = rowOf(b);
      assert.equal(r.path, b.path.replace('/top/mid/', '/top/middle/'));
      assert.deepEqual([r.name, r.deep, r.updatetime, r.object], [b.name, b.deep, b.updatetime, b.object], 'only the path changes below');
    }
    assert.equal(rowOf(rows['/top/top.txt']).path, '/top/top.txt');
    assertAgree(drive);
  });

  test('a folder whose name repeats deeper down only changes its own element', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { same: { same: { 'f.txt': 'f' } } });
    await ok(user, 'rename', { driveid, fileid: rows['/same'].file_id, name: 'other' }, '成功');
    assert.equal(rowOf(rows['/same/same/f.txt']).path, '/other/same/f.txt');
    assertAgree(drive);
  });

  test('refusals leave rows and disk alone', async () => {
    const { user, drive, driveid } = localDrive();
    const other = localDrive();
    const rows = build(drive, { 'a.txt': 'a', 'b.txt': 'b', gone: { 'in.txt': 'i' } });
    const a = rows['/a.txt'].file_id;
    await ok(user, 'delete', { driveid, fileids: [rows['/gone'].file_id] }, '删除成功');
    const trashed = rows['/gone'].file_id;
    const cases = [
      [{ driveid, fileid: a, name: 7 }, '数据提交错误', 400],
      [{ driveid, fileid: a, name: 'x', extra: ['list'] }, '数据提交错误', 400],
      ['["a"]', '数据提交错误', 400],
      [{ driveid, fileid: a }, '参数错误'],
      [{ driveid: '', fileid: a, name: 'x' }, '参数错误'],
      [{ driveid, fileid: '', name: 'x' }, '参数错误'],
      [{ driveid, fileid: a, name: 'a/b' }, '不能包含特殊字符'],
      [{ driveid, fileid: a, name: 'a\\b' }, '不能包含特殊字符'],
      [{ driveid, fileid: a, name: 'tab\there' }, '不能包含特殊字符'],
      [{ driveid, fileid: a, name: '..' }, '不能包含特殊字符'],
      [{ driveid, fileid: a, name: 'trash' }, '名称不能为trash'],
      [{ driveid: other.driveid, fileid: a, name: 'x' }, '获取存储空间失败'],
      [{ driveid: '999999', fileid: a, name: 'x' }, '获取存储空间失败'],
      [{ driveid, fileid: newFileId(), name: 'x' }, '文件信息错误'],
      [{ driveid, fileid: trashed, name: 'back' }, '文件信息错误'],
      [{ driveid, fileid: a, name: 'a.txt' }, '名称一致，无需更改'],
      [{ driveid, fileid: a, name: 'b.txt' }, '已存在该名称'],
    ];
    const was = snapshot(drive);
    for (const [body, msg, http] of cases) {
      await refused(user, 'rename', body, msg, http);
      assert.deepEqual(snapshot(drive), was, `${JSON.stringify(body)} changed nothing`);
    }
    // Another spelling of trash is a name like any other.
    await ok(user, 'rename', { driveid, fileid: a, name: 'Trash' }, '成功');
    assertAgree(drive);
  });

  test('a destination taken on the disk alone fails the rename and rolls the rows back', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { docs: { 'a.txt': 'a' } });
    fs.writeFileSync(onDisk(drive, '/papers'), 'not catalogued');
    const was = rowsOf(drive);
    await refused(user, 'rename', { driveid, fileid: rows['/docs'].file_id, name: 'papers' }, '重命名文件失败');
    assert.deepEqual(rowsOf(drive), was);
    assert.equal(fs.readFileSync(onDisk(drive, '/docs/a.txt'), 'utf8'), 'a');
    assert.equal(fs.readFileSync(onDisk(drive, '/papers'), 'utf8'), 'not catalogued');
  });

  test('on an object store only rows change, objects keep their keys', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, cat.addPolicy('s3'));
    const folder = cat.folder(drive, 'docs');
    const file = cat.file(drive, 'a.txt', { parent: folder });
    await ok(user, 'rename', { driveid: String(drive.id), fileid: folder.file_id, name: 'papers' }, '成功');
    assert.deepEqual([rowOf(file).path, rowOf(file).object], ['/papers/a.txt', file.object]);
  });
});

// ---- Move ----

describe('move', () => {
  test('files and folders move with everything below them; depths count on from the target', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, {
      src: { 'a.txt': 'a', tree: { 'b.txt': 'b', sub: { 'c.txt': 'c' } } },
      dst: { inner: {} },
    });
    const tree = rows['/src/tree'];
    const before = Math.floor(Date.now() / 1000);
    await ok(user, 'filesmoveto', { driveid, file_ids: [rows['/src/a.txt'].file_id, tree.file_id], to_file_id: rows['/dst/inner'].file_id }, '移动成功');
    const moved = rowOf(tree);
    assert.deepEqual([moved.p_file_id, moved.path, moved.deep], [rows['/dst/inner'].file_id, '/dst/inner/tree', 3]);
    assert.ok(moved.updatetime >= before);
    assert.deepEqual([rowOf(rows['/src/tree/sub/c.txt']).path, rowOf(rows['/src/tree/sub/c.txt']).deep], ['/dst/inner/tree/sub/c.txt', 5]);
    assert.equal(rowOf(rows['/src/tree/sub/c.txt']).updatetime, rows['/src/tree/sub/c.txt'].updatetime, 'rows below keep updatetime');
    assertAgree(drive);

    // Back to the top: depth 1, and consecutive depths below.
    await ok(user, 'filesmoveto', { driveid, file_ids: [tree.file_id], to_file_id: 'root' }, '移动成功');
    assert.deepEqual(
      ['/tree', '/tree/b.txt', '/tree/sub', '/tree/sub/c.txt'].map((p) => rowsOf(drive).find((r) => r.path === p)?.deep),
      [1, 2, 2, 3],
    );
    assertAgree(drive);
  });

  test('a name taken in the target gets the time stamp, then _2, _3 when that is taken too', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, {
      target: { 'report.pdf': 'old', Docs: { 'in.txt': 'old docs' }, 'x.final.PDF': 'x' },
      one: { 'report.pdf': 'one', Docs: { 'keep.txt': 'k' } },
      two: { 'report.pdf': 'two' },
      three: { 'report.pdf': 'three' },
      four: { 'README': 'readme', '.env': 'env' },
    });
    const target = rows['/target'];
    // A folder of the file's name takes it as well.
    build(drive, { 'README': {} }, target);
    build(drive, { '.env': 'other env' }, target);
    const ids = ['/one/report.pdf', '/two/report.pdf', '/three/report.pdf', '/one/Docs', '/four/README', '/four/.env'].map((p) => rows[p].file_id);
    await ok(user, 'filesmoveto', { driveid, file_ids: ids, to_file_id: target.file_id }, '移动成功');
    const names = Object.fromEntries(['/one/report.pdf', '/two/report.pdf', '/three/report.pdf', '/one/Docs', '/four/README', '/four/.env']
      .map((p) => [p, rowOf(rows[p]).name]));
    assert.match(names['/one/report.pdf'], new RegExp(`^report_${STAMP}\\.pdf$`));
    assert.match(names['/two/report.pdf'], new RegExp(`^report_${STAMP}(_2)?\\.pdf$`));
    assert.match(names['/three/report.pdf'], new RegExp(`^report_${STAMP}(_[23])?\\.pdf$`));
    assert.equal(new Set([names['/one/report.pdf'], names['/two/report.pdf'], names['/three/report.pdf']]).size, 3);
    assert.match(names['/one/Docs'], new RegExp(`^Docs_${STAMP}$`));
    assert.match(names['/four/README'], new RegExp(`^README_${STAMP}\\.$`));
    assert.match(names['/four/.env'], new RegExp(`^_${STAMP}\\.env$`));
    assert.equal(fs.readFileSync(onDisk(drive, `/target/${names['/two/report.pdf']}`), 'utf8'), 'two');
    assert.equal(fs.readFileSync(onDisk(drive, '/target/report.pdf'), 'utf8'), 'old');
    assertAgree(drive);
  });

  test('two items of one name from different folders: the first keeps it, the second is suffixed', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { a: { 'n.txt': 'from a' }, b: { 'n.txt': 'from b' }, t: {} });
    await ok(user, 'filesmoveto', { driveid, file_ids: [rows['/a/n.txt'].file_id, rows['/b/n.txt'].file_id], to_file_id: rows['/t'].file_id }, '移动成功');
    assert.equal(rowOf(rows['/a/n.txt']).name, 'n.txt');
    assert.match(rowOf(rows['/b/n.txt']).name, new RegExp(`^n_${STAMP}\\.txt$`));
    assertAgree(drive);
  });

  test('refusals move nothing', async () => {
    const { user, drive, driveid } = localDrive();
    const other = localDrive();
    const rows = build(drive, { A: { B: { 'deep.txt': 'd' } }, t: { 'in.txt': 'i' }, 'f.txt': 'f' });
    const [A, B, t, inT, f] = ['/A', '/A/B', '/t', '/t/in.txt', '/f.txt'].map((p) => rows[p].file_id);
    const cases = [
      ['"text"', '数据提交错误', 400],
      ['not json', '数据提交错误', 400],
      [{ driveid, to_file_id: t }, '参数错误'],
      [{ driveid, file_ids: [], to_file_id: t }, '参数错误'],
      [{ driveid, file_ids: f, to_file_id: t }, '参数错误'],
      [{ driveid, file_ids: [f, 3], to_file_id: t }, '参数错误'],
      [{ driveid: Number(driveid), file_ids: [f], to_file_id: t }, '参数错误'],
      [{ file_ids: [f], to_file_id: t }, '参数错误'],
      [{ driveid, file_ids: [f] }, '请选择移入文件夹'],
      [{ driveid, file_ids: [f], to_file_id: '' }, '请选择移入文件夹'],
      [{ driveid: other.driveid, file_ids: [f], to_file_id: t }, '获取存储空间失败'],
      [{ driveid, file_ids: [newFileId()], to_file_id: t }, '文件错误'],
      // One of three already lies in the target: none moves.
      [{ driveid, file_ids: [f, inT, B], to_file_id: t }, '不能移动到当前文件夹'],
      [{ driveid, file_ids: [f], to_file_id: newFileId() }, '移入文件夹错误'],
      [{ driveid, file_ids: [inT], to_file_id: f }, '移入文件夹错误'],
      [{ driveid, file_ids: [A], to_file_id: A }, '不能移动到当前文件夹'],
      [{ driveid, file_ids: [A], to_file_id: B }, '不能移动到当前文件夹'],
      [{ driveid, file_ids: [f, A], to_file_id: B }, '不能移动到当前文件夹'],
    ];
    const was = snapshot(drive);
    for (const [body, msg, http] of cases) {
      await refused(user, 'filesmoveto', body, msg, http);
      assert.deepEqual(snapshot(drive), was, `${JSON.stringify(body)} changed nothing`);
    }
    // A folder whose name only begins like the moved one is no subfolder.
    const [AB] = Object.values(build(drive, { AB: {} }));
    await ok(user, 'filesmoveto', { driveid, file_ids: [A], to_file_id: AB.file_id }, '移动成功');
    assertAgree(drive);
  });

  test('a destination taken on the disk half-way undoes the earlier disk moves and rolls the rows back', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { 'a.txt': 'a', sub: { 'b.txt': 'b' }, 'c.txt': 'c', t: {} });
    fs.writeFileSync(onDisk(drive, '/t/c.txt'), 'squatter');
    const was = rowsOf(drive);
    const ids = ['/a.txt', '/sub', '/c.txt'].map((p) => rows[p].file_id);
    await refused(user, 'filesmoveto', { driveid, file_ids: ids, to_file_id: rows['/t'].file_id }, '移动文件失败');
    assert.deepEqual(rowsOf(drive), was);
    const disk = diskTree(drive);
    assert.deepEqual(Object.keys(disk).sort(), ['/a.txt', '/c.txt', '/sub', '/sub/b.txt', '/t', '/t/c.txt']);
    assert.equal(disk['/a.txt'], 'a');
    assert.equal(disk['/t/c.txt'], 'squatter');
  });
});

// ---- Restore ----

describe('restore', () => {
  test('top-level trash items come back with everything below them live again', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { docs: { 'a.txt': 'a', sub: { 'b.txt': 'b' } }, 'docs2': {}, keep: {} });
    const docs = rows['/docs'];
    cat.set(docs, { favorite: 1, share: 1 });
    await ok(user, 'delete', { driveid, fileids: [docs.file_id] }, '删除成功');
    // The top level now holds the name again.
    const [again] = Object.values(build(drive, { docs: {} }));
    await ok(user, 'restore', { driveid, file_ids: [docs.file_id], p_file_id: 'trash', to_file_id: 'root' }, '移动成功');
    const back = rowOf(docs);
    assert.match(back.name, new RegExp(`^docs_${STAMP}$`));
    assert.deepEqual([back.status, back.p_file_id, back.deep, back.path, back.share, back.favorite], [1, 'root', 1, `/${back.name}`, 0, 0]);
    const below = rowsOf(drive).filter((r) => r.path.startsWith(`/${back.name}/`));
    assert.equal(below.length, 3);
    for (const r of below) assert.equal(r.status, 1);
    assert.equal(rowOf(rows['/docs/sub/b.txt']).deep, 3);
    assert.ok(rowOf(again));
    assertAgree(drive);

    // Into a folder, under the trash name it had.
    await ok(user, 'delete', { driveid, fileids: [rows['/docs2'].file_id] }, '删除成功');
    await ok(user, 'restore', { driveid, file_ids: [rows['/docs2'].file_id], p_file_id: 'trash', to_file_id: rows['/keep'].file_id }, '移动成功');
    assert.deepEqual([rowOf(rows['/docs2']).path, rowOf(rows['/docs2']).deep], ['/keep/docs2', 2]);
    assertAgree(drive);
  });

  test('the trash list tells where each item came from, and a restore there puts it back', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { docs: { sub: { 'a.txt': 'a' } }, 'top.txt': 't', box: { 'b.txt': 'b' }, tmp: { 'c.txt': 'c' }, 'old.txt': 'o' });
    const [docs, sub, a, top, box, b, tmp, c, old] = ['/docs', '/docs/sub', '/docs/sub/a.txt', '/top.txt', '/box', '/box/b.txt', '/tmp', '/tmp/c.txt', '/old.txt']
      .map((p) => rows[p]);
    await ok(user, 'delete', { driveid, fileids: [a.file_id, top.file_id, b.file_id, c.file_id] }, '删除成功');
    // The folders b and c left go to the trash after them; one is then deleted for good.
    await ok(user, 'delete', { driveid, fileids: [box.file_id, tmp.file_id] }, '删除成功');
    await ok(user, 'truedelete', { driveid, fileids: [tmp.file_id] }, '删除成功');
    // The origin reads as the folder's path now.
    await ok(user, 'rename', { driveid, fileid: docs.file_id, name: 'papers' }, '成功');
    // Trashed the way items went before origins were kept.
    cat.moveToTrash(old);
    fs.renameSync(onDisk(drive, '/old.txt'), onDisk(drive, '/trash/old.txt'));
    // Trashed again from the top of the trash: the first origin stays.
    await ok(user, 'delete', { driveid, fileids: [top.file_id] }, '删除成功');

    const bin = async () => {
      const reply = await call(user, 'favlist', { driveid, type: 'trash' });
      assert.equal(reply.status, 1, JSON.stringify(reply));
      return new Map(reply.data.map((r) => [r.file_id, r]));
    };
    const originOf = (r) => Object.fromEntries(Object.entries(r).filter(([k]) => k.startsWith('origin_')));
    let listed = await bin();
    const cases = [
      [a, { origin_id: sub.file_id, origin_path: '/papers/sub' }, 'a live folder, by its path now'],
      [top, { origin_id: 'root', origin_path: '/' }, 'the top of the drive'],
      [box, { origin_id: 'root', origin_path: '/' }, 'a folder from the top'],
      [b, { origin_gone: 1 }, 'a folder now in the trash'],
      [c, { origin_gone: 1 }, 'a folder deleted for good'],
      [old, {}, 'an item trashed before origins were kept'],
    ];
    for (const [row, want, what] of cases) {
      const got = listed.get(row.file_id);
      assert.deepEqual(originOf(got), want, what);
      // The keys the list always had come first, as they were.
      const keys = Object.keys(got);
      assert.deepEqual(keys.slice(keys.indexOf('cover') + 1), Object.keys(want), `${what}: the new keys come last`);
    }
    const live = await call(user, 'list', { driveid, p_file_id: 'root' });
    assert.ok(live.data.length > 0 && live.data.every((r) => Object.keys(originOf(r)).length === 0), 'other lists carry no origin');

    await ok(user, 'restore', { driveid, file_ids: [a.file_id], p_file_id: 'trash', to_file_id: listed.get(a.file_id).origin_id }, '移动成功');
    assert.deepEqual([rowOf(a).path, rowOf(a).status, rowOf(a).origin_p_file_id], ['/papers/sub/a.txt', 1, null]);
    // Its folder back, b's origin is live again.
    await ok(user, 'restore', { driveid, file_ids: [box.file_id], p_file_id: 'trash', to_file_id: 'root' }, '移动成功');
    listed = await bin();
    assert.deepEqual(originOf(listed.get(b.file_id)), { origin_id: box.file_id, origin_path: '/box' });
    assert.equal(listed.has(a.file_id), false);
    assertAgree(drive);
  });

  test('refusals restore nothing', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { gone: { 'in.txt': 'i' }, live: {}, 'f.txt': 'f' });
    await ok(user, 'delete', { driveid, fileids: [rows['/gone'].file_id] }, '删除成功');
    const [gone, inner, live, f] = ['/gone', '/gone/in.txt', '/live', '/f.txt'].map((p) => rows[p].file_id);
    const cases = [
      ['[]', '数据提交错误', 400],
      [{ driveid, p_file_id: 'trash', to_file_id: live }, '参数错误'],
      [{ driveid, file_ids: [gone, null], p_file_id: 'trash', to_file_id: live }, '参数错误'],
      [{ driveid: 5, file_ids: [gone], p_file_id: 'trash', to_file_id: live }, '参数错误'],
      [{ driveid, file_ids: [gone], to_file_id: live }, '参数错误'],
      [{ driveid, file_ids: [gone], p_file_id: 'root', to_file_id: live }, '参数错误'],
      [{ driveid, file_ids: [gone], p_file_id: 'trash' }, '请选择目标文件夹'],
      // Only top-level trash items come back: not live rows, not rows inside a trashed folder.
      [{ driveid, file_ids: [f], p_file_id: 'trash', to_file_id: live }, '文件错误'],
      [{ driveid, file_ids: [inner], p_file_id: 'trash', to_file_id: live }, '文件错误'],
      [{ driveid, file_ids: [gone], p_file_id: 'trash', to_file_id: 'trash' }, '不能移动到当前文件夹'],
      [{ driveid, file_ids: [gone], p_file_id: 'trash', to_file_id: f }, '目标文件夹错误'],
      [{ driveid, file_ids: [gone], p_file_id: 'trash', to_file_id: gone }, '目标文件夹错误'],
    ];
    const was = snapshot(drive);
    for (const [body, msg, http] of cases) {
      await refused(user, 'restore', body, msg, http);
      assert.deepEqual(snapshot(drive), was, `${JSON.stringify(body)} changed nothing`);
    }
  });

  test('a destination taken on the disk half-way undoes the earlier disk moves', async () => {
    const { user, drive, driveid } = localDrive();
    const rows = build(drive, { 'a.txt': 'a', 'b.txt': 'b', t: {} });
    await ok(user, 'delete', { driveid, fileids: [rows['/a.txt'].file_id, rows['/b.txt'].file_id] }, '删除成功');
    fs.writeFileSync(onDisk(drive, '/t/b.txt'), 'squatter');
    const was = snapshot(drive);
    await refused(user, 'restore', { driveid, file_ids: [rows['/a.txt'].file_id, rows['/b.txt'].file_id], p_file_id: 'trash', to_file_id: rows['/t'].file_id }, '还原文件失败');
    assert.deepEqual(snapshot(drive), was);
  });
});

// ---- Favourites ----

describe('favourites', () => {
  test('marks and unmarks by id, whatever the status; driveid as text or number', async () => {
    const { user, drive, driveid } = localDrive();
    const stranger = localDrive();
    const rows = build(drive, { 'a.txt': 'a', 'b.txt': 'b', gone: {} });
    await ok(user, 'delete', { driveid, fileids: [rows['/gone'].file_id] }, '删除成功');
    const theirs = Object.values(build(stranger.drive, { 's.txt': 's' }))[0];
    const [a, b, gone] = ['/a.txt', '/b.txt', '/gone'].map((p) => rows[p]);
    const fav = () => [a, b, gone, theirs].map((r) => rowOf(r).favorite);

    await ok(user, 'setfavorite', { driveid, fileids: [a.file_id, gone.file_id], favorite: true }, '添加收藏成功');
    assert.deepEqual(fav(), [1, 0, 1, 0]);
    await ok(user, 'setfavorite', { driveid: drive.id, fileids: [b.file_id], favorite: true }, '添加收藏成功');
    assert.deepEqual(fav(), [1, 1, 1, 0]);
    await ok(user, 'setfavorite', { driveid: drive.id, fileids: [a.file_id] }, '取消收藏成功');
    assert.deepEqual(fav(), [0, 1, 1, 0]);
    await ok(user, 'setfavorite', { driveid, fileids: [b.file_id], favorite: false }, '取消收藏成功');
    assert.deepEqual(fav(), [0, 0, 1, 0]);
    // Ids of another user's drive, or another drive id: success, nothing changes.
    await ok(user, 'setfavorite', { driveid: stranger.driveid, fileids: [theirs.file_id], favorite: true }, '添加收藏成功');
    await ok(user, 'setfavorite', { driveid: '999999', fileids: [a.file_id], favorite: true }, '添加收藏成功');
    assert.deepEqual(fav(), [0, 0, 1, 0]);
    // A long list (more ids than one statement binds) still reaches every row.
    const many = [...Array.from({ length: 1200 }, newFileId), b.file_id];
    await ok(user, 'setfavorite', { driveid, fileids: many, favorite: true }, '添加收藏成功');
    assert.deepEqual(fav(), [0, 1, 1, 0]);
    assert.ok(rowOf(b).updatetime >= rows['/b.txt'].updatetime);
  });

  test('refusals', async () => {
    const { user, drive, driveid } = localDrive();
    const a = Object.values(build(drive, { 'a.txt': 'a' }))[0];
    for (const [body, msg, http] of [
      ['"x"', '数据提交错误', 400],
      [{ driveid, favorite: true }, '数据错误'],
      [{ driveid, fileids: [], favorite: true }, '数据错误'],
      [{ driveid, fileids: [1], favorite: true }, '数据错误'],
      [{ driveid, fileids: a.file_id, favorite: true }, '数据错误'],
      [{ driveid, fileids: [a.file_id], favorite: 'true' }, '数据错误'],
      [{ driveid, fileids: [a.file_id], favorite: 1 }, '数据错误'],
      [{ driveid: [driveid], fileids: [a.file_id], favorite: true }, '数据错误'],
    ]) {
      await refused(user, 'setfavorite', body, msg, http);
    }
    assert.equal(rowOf(a).favorite, 0);
  });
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

  // Rows and Graph items from a layout, as on a local drive.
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

  const patches = () => mock.requests.filter((r) => r.method === 'PATCH').length;

  test('rename: rows below follow at once, the item itself once its task has run', async () => {
    const rows = odBuild({ od1: { 'a.txt': 'a', sub: { 'b.txt': 'b' } } });
    await ok(user, 'rename', { driveid, fileid: rows['/od1'].file_id, name: 'od1 renamed' }, '成功');
    assert.deepEqual(
      [rowOf(rows['/od1/a.txt']), rowOf(rows['/od1/sub/b.txt'])].map((r) => [r.path, r.object]),
      [['/od1 renamed/a.txt', `/${base}/od1 renamed/a.txt`], ['/od1 renamed/sub/b.txt', `/${base}/od1 renamed/sub/b.txt`]],
    );
    await until(() => rowOf(rows['/od1']).object === `/${base}/od1 renamed`, { what: 'the folder\'s object' });
    assert.equal(mock.item(`${base}/od1 renamed/sub/b.txt`).content.toString(), 'b');
    assert.equal(mock.item(`${base}/od1`), null);
    assert.deepEqual(mock.violations, []);
  });

  test('move and restore: the Graph items follow after the reply', async () => {
    const rows = odBuild({ od2: { 'c.txt': 'c' }, odt: {} });
    await ok(user, 'filesmoveto', { driveid, file_ids: [rows['/od2'].file_id], to_file_id: rows['/odt'].file_id }, '移动成功');
    assert.equal(rowOf(rows['/od2/c.txt']).object, `/${base}/odt/od2/c.txt`);
    await until(() => mock.item(`${base}/odt/od2/c.txt`), { what: 'the moved item' });
    await until(() => rowOf(rows['/od2']).object === `/${base}/odt/od2`, { what: 'the moved object' });

    await ok(user, 'delete', { driveid, fileids: [rows['/od2'].file_id] }, '删除成功');
    await until(() => mock.item(`${base}/trash/od2/c.txt`), { what: 'the trashed item' });
    await until(() => rowOf(rows['/od2']).object === `/${base}/trash/od2`, { what: 'the trashed object' });
    await ok(user, 'restore', { driveid, file_ids: [rows['/od2'].file_id], p_file_id: 'trash', to_file_id: 'root' }, '移动成功');
    assert.deepEqual([rowOf(rows['/od2/c.txt']).object, rowOf(rows['/od2/c.txt']).status], [`/${base}/od2/c.txt`, 1]);
    await until(() => mock.item(`${base}/od2/c.txt`), { what: 'the restored item' });
    await until(() => rowOf(rows['/od2']).object === `/${base}/od2`, { what: 'the restored object' });
    assert.equal(mock.item(`${base}/trash/od2`), null);
  });

  test('an edit that rolls back starts no Graph call for the items before the failure', async () => {
    const rows = odBuild({ 'first.txt': '1', 'boom.txt': '2', od3: {} });
    // The row update of the second item fails inside the transaction.
    cat.db.exec("CREATE TRIGGER edits_test_boom BEFORE UPDATE OF p_file_id ON karuv_files WHEN NEW.name='boom.txt' BEGIN SELECT RAISE(ABORT, 'boom'); END");
    try {
      const was = rowsOf(drive);
      const before = patches();
      await refused(user, 'filesmoveto', { driveid, file_ids: [rows['/first.txt'].file_id, rows['/boom.txt'].file_id], to_file_id: rows['/od3'].file_id }, '更新数据失败');
      await pause(500); // time for a Graph call, were one started
      assert.equal(patches(), before, 'no item moved on the service');
      assert.deepEqual(rowsOf(drive), was);
      assert.ok(mock.item(`${base}/first.txt`));
    } finally {
      cat.db.exec('DROP TRIGGER edits_test_boom');
    }
  });

  test('a policy that is not OneDrive refuses before anything changes', async () => {
    const broken = cat.addDrive(user, cat.addPolicy('local'), { type: 'onedrive' });
    const f = cat.file(broken, 'x.txt');
    await refused(user, 'rename', { driveid: String(broken.id), fileid: f.file_id, name: 'y.txt' }, '获取策略错误');
    await refused(user, 'filesmoveto', { driveid: String(broken.id), file_ids: [f.file_id], to_file_id: 'root' }, '不能移动到当前文件夹');
    const dir = cat.folder(broken, 'd');
    await refused(user, 'filesmoveto', { driveid: String(broken.id), file_ids: [f.file_id], to_file_id: dir.file_id }, '获取策略错误');
    assert.equal(rowOf(f).name, 'x.txt');
  });
});
