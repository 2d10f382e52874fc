// The libraries' recycle bin against the real binary: moves into the bin
// with their name clashes and share rows, restores into any folder of any
// library (also across file systems when a tmpfs can be mounted), deletes
// for good and emptying. Rows and disk are compared after every step.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mountTmpfs, unmount } from './helpers/disks.mjs';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { killWhenChanged, startServer } from './helpers/server.mjs';
import { Libraries, STAMP } from './helpers/library.mjs';
import { poll } from './helpers/waits.mjs';

let srv;
let L;
let admin;

before(async () => {
  srv = await startServer();
  L = new Libraries(srv);
  admin = L.admin();
});

after(async () => {
  L?.close();
  await srv?.kill();
});

async function folder(lib, name, parent = 'root') {
  const reply = await L.ok(admin, 'createfolder', { name, libid: lib.libid, p_file_id: parent, type: 'folder' });
  return L.row(reply.fileid);
}

// Files on the disk, catalogued by a scan; answers their rows by path.
async function files(lib, map) {
  for (const [rel, content] of Object.entries(map)) L.put(lib, rel, content);
  await L.scan(admin, lib);
  await L.settled(lib, Object.keys(map).length);
  return Object.fromEntries(Object.keys(map).map((p) => [p, L.byPath(lib, p)]));
}

const trash = (ids, lib) => L.call(admin, 'deletefiles', { fileids: ids, libid: lib.libid });

test('move into the bin: layout, clashes in this library only, shares and flags cleared', async () => {
  const lib = await L.addLibrary(admin);
  const other = await L.addLibrary(admin);
  const photos = await folder(lib, 'photos');
  const sub = await folder(lib, 'sub', photos.file_id);
  const f = await files(lib, { '/report.txt': 'r1', '/photos/report.txt': 'r2', '/photos/sub/pic.jpg': 'p', '/README': 'x' });
  const o = await files(other, { '/report.txt': 'other' });
  await trash([o['/report.txt'].file_id], other);
  L.db.prepare('UPDATE karuv_libfiles SET favorite=1, share=1 WHERE libid=?').run(lib.id);
  const pic = f['/photos/sub/pic.jpg'];
  L.db.prepare("INSERT INTO karuv_share (uid,file_id,libid,share_id) VALUES (1,?,?,'s1'),(1,?,?,'s2')").run(pic.file_id, lib.id, photos.file_id, lib.id);

  assert.deepEqual(await trash([f['/report.txt'].file_id, f['/photos/report.txt'].file_id], lib), { msg: '删除成功', status: 1 });
  // rows go in table order: the first keeps its name (the other library's
  // bin does not count), the second finds it taken
  const [first, second] = [f['/report.txt'], f['/photos/report.txt']].sort((x, y) => x.id - y.id);
  assert.equal(L.row(first.file_id).name, 'report.txt');
  assert.match(L.row(second.file_id).name, new RegExp(`^report_${STAMP}\\.txt$`));
  L.agree(lib, 'two files');
  await trash([photos.file_id], lib);
  const top = L.row(photos.file_id);
  assert.deepEqual([top.p_file_id, top.deep, top.path, top.status, top.share, top.favorite], ['trash', 0, '/trash/photos', 0, 0, 0]);
  const below = L.row(pic.file_id);
  assert.deepEqual([below.p_file_id, below.deep, below.path, below.status, below.share, below.favorite], [sub.file_id, 3, '/trash/photos/sub/pic.jpg', 0, 0, 0]);
  assert.equal(L.db.prepare("SELECT count(*) AS n FROM karuv_share WHERE share_id IN ('s1','s2')").get().n, 0);
  L.agree(lib, 'folder');
  // a second folder of that name and a name without "." take the suffix
  const again = await folder(lib, 'photos');
  await trash([again.file_id], lib);
  assert.match(L.row(again.file_id).name, new RegExp(`^photos_${STAMP}$`));
  const r2 = await files(lib, { '/README2/README': 'y' });
  await trash([f['/README'].file_id], lib);
  await trash([r2['/README2/README'].file_id], lib);
  assert.match(L.row(r2['/README2/README'].file_id).name, new RegExp(`^README_${STAMP}\\.$`));
  L.agree(lib, 'suffixes');
  assert.deepEqual(await trash(['nope'], lib), { msg: '删除成功', status: 1 });
  await L.refused(admin, 'deletefiles', { fileids: [], libid: lib.libid }, '参数错误');
  await L.refused(admin, 'deletefiles', { fileids: [1], libid: lib.libid }, '参数错误');
  await L.refused(admin, 'deletefiles', { fileids: ['x'] }, '资料库错误');
  await L.refused(admin, 'deletefiles', { fileids: ['x'], libid: '999999' }, '资料库错误');
  await L.call(admin, 'deletefiles', '[]', { http: 400 });
  // numbers are accepted for libid
  const n = await folder(lib, 'numbered');
  assert.equal((await L.call(admin, 'deletefiles', { fileids: [n.file_id], libid: lib.id })).status, 1);
  L.agree(lib, 'end');
});

test('a disk entry the catalogue does not know is never replaced; earlier steps are undone', async () => {
  const lib = await L.addLibrary(admin);
  const f = await files(lib, { '/a.txt': 'a', '/b.txt': 'b' });
  fs.mkdirSync(path.join(lib.path, 'trash'), { recursive: true });
  fs.writeFileSync(path.join(lib.path, 'trash', 'b.txt'), 'stray');
  const before = JSON.stringify(L.rows(lib));
  await L.refused(admin, 'deletefiles', { fileids: [f['/a.txt'].file_id, f['/b.txt'].file_id], libid: lib.libid }, '删除文件失败');
  assert.equal(JSON.stringify(L.rows(lib)), before);
  assert.equal(fs.readFileSync(path.join(lib.path, 'trash', 'b.txt'), 'utf8'), 'stray');
  assert.ok(fs.existsSync(path.join(lib.path, 'a.txt')), 'the first move was taken back');
  assert.ok(!fs.existsSync(path.join(lib.path, 'trash', 'a.txt')));
  fs.rmSync(path.join(lib.path, 'trash', 'b.txt'));
  L.agree(lib);
});

test('restore: into any folder of any library, with clashes, refusals and the folder below', async () => {
  const a = await L.addLibrary(admin);
  const b = await L.addLibrary(admin);
  const docs = await folder(a, 'docs');
  await files(a, { '/docs/in/x.txt': 'x', '/keep.txt': 'k', '/dup.txt': 'd1' });
  const into = await folder(b, 'into');
  await files(b, { '/dup.txt': 'd2' });
  const dupA = L.byPath(a, '/dup.txt');
  await trash([docs.file_id, dupA.file_id], a);
  const x = L.byPath(a, '/trash/docs/in/x.txt');
  const body = (ids, extra = {}) => ({ file_ids: ids, p_file_id: 'trash', to_file_id: into.file_id, tolibid: b.libid, ...extra });
  const cases = [
    [body([docs.file_id], { p_file_id: 'root' }), '参数错误'],
    [body([]), '参数错误'],
    [body([docs.file_id], { to_file_id: '' }), '请选择目标文件夹'],
    [body([docs.file_id], { tolibid: '' }), '目标资料库错误'],
    [body([docs.file_id], { tolibid: 1 }), '目标资料库错误'],
    [body([docs.file_id], { tolibid: '999999' }), '资料库错误'],
    [body([docs.file_id], { to_file_id: 'trash' }), '不能移动到当前文件夹'],
    [body([docs.file_id], { to_file_id: L.byPath(b, '/dup.txt').file_id }), '目标文件夹错误'],
    [body([docs.file_id], { to_file_id: L.byPath(a, '/keep.txt').file_id }), '目标文件夹错误'],
    [body([x.file_id]), '文件错误'],
  ];
  for (const [req, msg] of cases) await L.refused(admin, 'restore', req, msg);
  L.agree(a, 'refused');
  assert.deepEqual(await L.call(admin, 'restore', body([docs.file_id])), { msg: '移动成功', status: 1 });
  const moved = L.row(x.file_id);
  assert.deepEqual([moved.libid, moved.path, moved.deep, moved.status], [b.id, '/into/docs/in/x.txt', 4, 1]);
  assert.equal(fs.readFileSync(path.join(b.path, 'into/docs/in/x.txt'), 'utf8'), 'x');
  // a name taken at the top of the target library gets the suffix
  await L.ok(admin, 'restore', body([dupA.file_id], { to_file_id: 'root' }), '移动成功');
  assert.match(L.row(dupA.file_id).name, new RegExp(`^dup_${STAMP}\\.txt$`));
  L.agree(a, 'source');
  L.agree(b, 'target');
});

test('the bin tells the folder of its library each item came from, and a restore there puts it back', async () => {
  const a = await L.addLibrary(admin);
  const b = await L.addLibrary(admin);
  const docs = await folder(a, 'docs');
  const sub = await folder(a, 'sub', docs.file_id);
  const f = await files(a, { '/docs/sub/x.txt': 'x', '/top.txt': 't', '/box/y.txt': 'y' });
  const box = L.byPath(a, '/box');
  const g = await files(b, { '/docs/z.txt': 'z' });
  const bDocs = L.byPath(b, '/docs');
  await trash([f['/docs/sub/x.txt'].file_id, f['/top.txt'].file_id, f['/box/y.txt'].file_id], a);
  await trash([box.file_id], a);
  await trash([g['/docs/z.txt'].file_id], b);
  // Trashed the way items went before origins were kept.
  const old = await files(a, { '/old.txt': 'o' });
  await trash([old['/old.txt'].file_id], a);
  L.db.prepare('UPDATE karuv_libfiles SET origin_p_file_id=NULL WHERE file_id=?').run(old['/old.txt'].file_id);

  const bin = async () => {
    const reply = await L.call(admin, 'filelist', { libid: a.libid, type: 'trash', p_file_id: 'trash', limit: 1000 });
    assert.equal(reply.status, 1, JSON.stringify(reply));
    return new Map(reply.data.map((r) => [r.file_id, r]));
  };
  const originOf = (r) => Object.fromEntries(Object.entries(r).filter(([k]) => k.startsWith('origin_')));
  let listed = await bin();
  const cases = [
    [f['/docs/sub/x.txt'], { origin_id: sub.file_id, origin_path: '/docs/sub' }, 'a live folder'],
    [f['/top.txt'], { origin_id: 'root', origin_path: '/' }, 'the top of the library'],
    [f['/box/y.txt'], { origin_gone: 1 }, 'a folder now in the bin'],
    [g['/docs/z.txt'], { origin_id: bDocs.file_id, origin_path: '/docs' }, 'a folder of the other library'],
    [old['/old.txt'], {}, 'an item trashed before origins were kept'],
  ];
  for (const [row, want, what] of cases) {
    const got = listed.get(row.file_id);
    assert.deepEqual(originOf(got), want, what);
    const keys = Object.keys(got);
    assert.deepEqual(keys.slice(keys.indexOf('cover') + 1), Object.keys(want), `${what}: the new keys come last`);
  }
  const x = listed.get(f['/docs/sub/x.txt'].file_id);
  await L.ok(admin, 'restore', { file_ids: [x.file_id], p_file_id: 'trash', to_file_id: x.origin_id, tolibid: String(x.libid) }, '移动成功');
  const back = L.row(x.file_id);
  assert.deepEqual([back.libid, back.path, back.status, back.origin_p_file_id], [a.id, '/docs/sub/x.txt', 1, null]);
  // With its folder back, y's origin is live again.
  await L.ok(admin, 'restore', { file_ids: [box.file_id], p_file_id: 'trash', to_file_id: 'root', tolibid: a.libid }, '移动成功');
  listed = await bin();
  assert.deepEqual(originOf(listed.get(f['/box/y.txt'].file_id)), { origin_id: box.file_id, origin_path: '/box' });
  L.agree(a);
  L.agree(b);
});

test('restore across file systems copies without links and removes the source', async (t) => {
  const mnt = path.join(srv.dir, 'tmpfs');
  if (!mountTmpfs(mnt, '16m')) {
    t.skip('mounting a tmpfs is not allowed here');
    return;
  }
  try {
    const a = await L.addLibrary(admin);
    const dir = path.join(mnt, 'lib');
    fs.mkdirSync(dir);
    await L.ok(admin, 'save', { name: 'ontmpfs', path: dir });
    const b = { id: L.db.prepare("SELECT id FROM karuv_library WHERE name='ontmpfs'").get().id, path: dir };
    b.libid = String(b.id);
    const tree = await folder(a, 'tree');
    await files(a, { '/tree/one.txt': '1', '/tree/sub/two.txt': '2' });
    fs.symlinkSync('/etc/passwd', path.join(a.path, 'tree', 'sub', 'link'));
    await trash([tree.file_id], a);
    await L.ok(admin, 'restore', { file_ids: [tree.file_id], p_file_id: 'trash', to_file_id: 'root', tolibid: b.libid }, '移动成功');
    assert.equal(fs.readFileSync(path.join(dir, 'tree/sub/two.txt'), 'utf8'), '2');
    assert.ok(!fs.existsSync(path.join(dir, 'tree/sub/link')), 'links stay behind');
    assert.ok(!fs.existsSync(path.join(a.path, 'trash', 'tree')), 'the source goes');
    // once renamed aside, after the reply
    await poll(() => fs.readdirSync(path.join(a.path, 'trash')).length === 0, { ms: 5000, every: 25 });
    L.agree(a, 'source');
    L.agree(b, 'tmpfs target');
  } finally {
    unmount(mnt);
  }
});

test('delete for good and emptying the bin', async () => {
  const lib = await L.addLibrary(admin);
  const other = await L.addLibrary(admin);
  const box = await folder(lib, 'box');
  const f = await files(lib, { '/box/in.txt': 'i', '/box/deep/d.txt': 'd', '/live.txt': 'l', '/gone.txt': 'g', '/t.txt': 't' });
  const o = await files(other, { '/o.txt': 'o' });
  await trash([box.file_id, f['/gone.txt'].file_id, f['/t.txt'].file_id], lib);
  await trash([o['/o.txt'].file_id], other);
  // a live item among bin items: nothing goes
  await L.refused(admin, 'truedelete', { fileids: [f['/t.txt'].file_id, f['/live.txt'].file_id] }, '文件不在回收站中');
  assert.ok(L.row(f['/t.txt'].file_id));
  await L.refused(admin, 'truedelete', { fileids: [] }, '参数错误');
  await L.call(admin, 'truedelete', '{"fileids":"x"}').then((r) => assert.equal(r.msg, '参数错误'));
  // a file inside a folder in the bin may go alone; the folder stays
  await L.ok(admin, 'truedelete', { fileids: [f['/box/in.txt'].file_id] }, '删除成功');
  assert.equal(L.row(f['/box/in.txt'].file_id), undefined);
  assert.ok(L.row(box.file_id));
  L.agree(lib, 'one below');
  // a file already gone from the disk still loses its row; a stored path
  // that would leave the library is refused
  fs.rmSync(path.join(lib.path, 'trash', 'gone.txt'));
  await L.ok(admin, 'truedelete', { fileids: [f['/gone.txt'].file_id, box.file_id] }, '删除成功');
  assert.equal(L.row(f['/box/deep/d.txt'].file_id), undefined);
  L.agree(lib, 'deleted');
  const bad = L.row(f['/t.txt'].file_id);
  L.db.prepare("UPDATE karuv_libfiles SET path='/trash/../../escape' WHERE id=?").run(bad.id);
  fs.writeFileSync(path.join(srv.dir, 'libraries', 'escape'), 'outside');
  await L.refused(admin, 'truedelete', { fileids: [bad.file_id] }, '删除文件失败');
  assert.ok(fs.existsSync(path.join(srv.dir, 'libraries', 'escape')));
  L.db.prepare("UPDATE karuv_libfiles SET path='/trash/t.txt' WHERE id=?").run(bad.id);
  // emptying takes every library's bin and leaves the bin folders
  assert.deepEqual(await L.call(admin, 'cleartrash', { driveid: '' }), { msg: '清空回收站成功', status: 1 });
  assert.equal(L.db.prepare('SELECT count(*) AS n FROM karuv_libfiles WHERE status=0').get().n, 0);
  assert.ok(fs.existsSync(path.join(lib.path, 'trash')));
  L.agree(lib, 'emptied');
  L.agree(other, 'emptied other');
  assert.deepEqual(await L.call(admin, 'cleartrash', {}), { msg: '清空回收站成功', status: 1 });
  await L.call(admin, 'cleartrash', { driveid: 1 }, { http: 400 });
});

// The process dies as soon as a bin folder of 10,000 files begins to empty:
// its rows are gone by then, and the next start removes the rest.
for (const route of ['truedelete', 'cleartrash']) {
  test(`a kill in ${route} leaves no row without its content; the next start removes what is left`, async () => {
    let own = await startServer();
    let l = new Libraries(own);
    const adm = l.admin();
    const lib = await l.addLibrary(adm);
    const insert = l.db.prepare('INSERT INTO karuv_libfiles (uid,libid,file_id,p_file_id,name,file_extension,type,path,deep,status) VALUES (1,?,?,?,?,?,?,?,?,?)');
    const newId = () => crypto.randomBytes(20).toString('hex');
    const box = path.join(lib.path, 'trash', 'box');
    const boxId = newId();
    fs.mkdirSync(box, { recursive: true });
    l.put(lib, '/live.txt', 'l');
    l.db.transaction(() => {
      insert.run(lib.id, newId(), 'root', 'live.txt', 'txt', 'file', '/live.txt', 1, 1);
      insert.run(lib.id, boxId, 'trash', 'box', '', 'folder', '/trash/box', 0, 0);
      for (let i = 0; i < 10000; i += 1) {
        insert.run(lib.id, newId(), boxId, `f${i}.txt`, 'txt', 'file', `/trash/box/f${i}.txt`, 1, 0);
        fs.writeFileSync(path.join(box, `f${i}.txt`), 'x');
      }
    })();
    l.agree(lib, 'before');
    const body = JSON.stringify(route === 'truedelete' ? { fileids: [boxId] } : { driveid: '' });
    await killWhenChanged(own, { path: `/api/library/${route}`, headers: { ...adm.headers, 'content-type': 'application/json' }, body }, box);
    assert.ok(fs.existsSync(box), 'killed while the content went');
    l.close();

    own = await startServer({ dir: own.dir });
    l = new Libraries(own);
    try {
      l.agree(lib, 'after the start');
      assert.deepEqual(l.rows(lib).map((r) => r.path), ['/live.txt']);
      assert.equal(fs.existsSync(box), false);
      assert.deepEqual(fs.readdirSync(path.join(own.dir, 'data')).filter((n) => n.endsWith('.journal')), []);
    } finally {
      l.close();
      await own.kill();
    }
  });
}
