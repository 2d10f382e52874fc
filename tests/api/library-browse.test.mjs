// Library browsing and tree edits against the real binary: the list views,
// one item, new folders, renames, moves and favourites. After every edit,
// refused ones included, the rows and the library folder must tell the same
// tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Libraries, STAMP, sha1 } from './helpers/library.mjs';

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
  const reply = await L.ok(admin, 'createfolder', { name, libid: lib.libid, p_file_id: parent, type: 'folder' }, '添加成功');
  return L.row(reply.fileid);
}

// A file put on the disk and catalogued by a scan.
async function scanned(lib, files) {
  for (const [rel, content] of Object.entries(files)) L.put(lib, rel, content);
  await L.scan(admin, lib);
  await L.settled(lib, Object.keys(files).length);
}

const list = (body) => L.call(admin, 'filelist', body);

test('new folders: names, parents, the disk and the reply', async () => {
  const lib = await L.addLibrary(admin);
  const reply = await L.call(admin, 'createfolder', { name: 'docs', libid: lib.libid, p_file_id: 'root', type: 'folder', folder: 'x' });
  assert.deepEqual(reply, { data: { fileid: reply.fileid, name: 'docs', pfileid: 'root', type: 'x' }, fileid: reply.fileid, msg: '添加成功', status: 1 });
  const docs = L.row(reply.fileid);
  assert.equal(docs.uid, 1);
  assert.equal(docs.type, 'folder');
  const sub = await folder(lib, 'sub', docs.file_id);
  assert.equal(sub.path, '/docs/sub');
  assert.equal(sub.deep, 2);
  // "type" of the request never makes a file row
  const odd = await L.ok(admin, 'createfolder', { name: 'odd', libid: lib.libid, p_file_id: 'root', type: 'file' });
  assert.equal(L.row(odd.fileid).type, 'folder');
  // a folder already on the disk is used as it is
  fs.mkdirSync(path.join(lib.path, 'there'));
  fs.writeFileSync(path.join(lib.path, 'there', 'inside.txt'), 'x');
  await folder(lib, 'there');
  assert.ok(fs.existsSync(path.join(lib.path, 'there', 'inside.txt')));
  fs.rmSync(path.join(lib.path, 'there', 'inside.txt'));
  const cases = [
    [{ name: '', libid: lib.libid, p_file_id: 'root' }, '参数错误'],
    [{ name: 'a', libid: '', p_file_id: 'root' }, '参数错误'],
    [{ name: 'a', libid: lib.libid, p_file_id: '' }, '参数错误'],
    [{ name: 'a/b', libid: lib.libid, p_file_id: 'root' }, '不能包含特殊字符'],
    [{ name: 'a\\b', libid: lib.libid, p_file_id: 'root' }, '不能包含特殊字符'],
    [{ name: '..', libid: lib.libid, p_file_id: 'root' }, '不能包含特殊字符'],
    [{ name: 'a\nb', libid: lib.libid, p_file_id: 'root' }, '不能包含特殊字符'],
    [{ name: 'trash', libid: lib.libid, p_file_id: 'root' }, '名称不能为trash'],
    [{ name: 'docs', libid: lib.libid, p_file_id: 'root' }, '文件夹已存在'],
    [{ name: 'a', libid: '99999', p_file_id: 'root' }, '资料库错误'],
    [{ name: 'a', libid: lib.libid, p_file_id: 'nope' }, '获取数据失败'],
  ];
  for (const [body, msg] of cases) await L.refused(admin, 'createfolder', { type: 'folder', ...body }, msg);
  await L.call(admin, 'createfolder', { name: 1 }, { http: 400 });
  L.agree(lib, 'new folders');
  // a library whose folder is missing gets it with the first folder
  const missing = await L.addLibrary(admin, 'later', { mkdir: false });
  await folder(missing, 'first');
  assert.ok(fs.statSync(path.join(missing.path, 'first')).isDirectory());
  L.agree(missing, 'missing folder');
});

test('list views, order, paging, search, covers and file info', async () => {
  const lib = await L.addLibrary(admin);
  const other = await L.addLibrary(admin);
  const a = await folder(lib, 'a');
  await scanned(lib, { '/p.jpg': 'jpeg', '/a/q.png': 'png', '/a/song.mp3': 'mp3', '/b.heic': 'heic', '/Note.TXT': 'note' });
  const top = await list({ libid: lib.libid, p_file_id: 'root', page: 0, limit: 0 });
  assert.equal(top.msg, '获取成功');
  assert.deepEqual(top.data.map((r) => r.type), ['folder', 'file', 'file', 'file'], 'folders first');
  assert.deepEqual(top.data.slice(1).map((r) => r.name).sort(), ['Note.TXT', 'b.heic', 'p.jpg']);
  const jpg = top.data.find((r) => r.name === 'p.jpg');
  assert.equal(jpg.cover, `http://127.0.0.1:${srv.port}/d/thumb/${sha1('jpeg')}`);
  assert.equal(top.data.find((r) => r.name === 'b.heic').cover, '');
  for (const key of ['id', 'uid', 'deep']) assert.ok(!(key in jpg), key);
  // The library record always carries an empty PreHash, in every view.
  for (const r of top.data) assert.equal(r.PreHash, '', `PreHash of ${r.name}`);
  assert.equal(jpg.libid, lib.libid);
  const byName = await list({ libid: lib.libid, p_file_id: 'root', order_by: 'name', order_direction: 'ascend' });
  assert.deepEqual(byName.data.slice(1).map((r) => r.name), ['Note.TXT', 'b.heic', 'p.jpg']);
  assert.equal((await list({ libid: lib.libid, p_file_id: 'root', order_by: 'deep', order_direction: 'ascend' })).msg, '获取失败');
  assert.equal((await list({ libid: lib.libid, p_file_id: 'root', order_by: 'name desc', order_direction: 'ascend' })).msg, '获取失败');
  assert.equal((await list({ libid: 'x', p_file_id: 'root' })).msg, '获取失败');
  const page2 = await list({ libid: lib.libid, p_file_id: 'root', order_by: 'name', order_direction: 'ascend', page: 2, limit: 2 });
  assert.deepEqual(page2.data.map((r) => r.name), ['b.heic', 'p.jpg']);
  // Every page counts the rows of all of them, last in the reply.
  assert.equal(page2.total, 4);
  assert.equal(Object.keys(page2).at(-1), 'total');
  assert.equal((await list({ libid: lib.libid, p_file_id: 'root', page: 9, limit: 2 })).total, 4);
  const images = await list({ libid: lib.libid, p_file_id: 'root', category: 'images' });
  assert.deepEqual(images.data.map((r) => r.name).sort(), ['b.heic', 'p.jpg', 'q.png']);
  const folders = await list({ libid: lib.libid, p_file_id: 'root', type: 'folder' });
  assert.deepEqual(folders.data.map((r) => r.name), ['a']);
  const search = await list({ libid: lib.libid, p_file_id: a.file_id, keywords: 'SONG' });
  assert.deepEqual(search.data.map((r) => r.name), ['song.mp3']);
  assert.deepEqual([images.total, folders.total, search.total], [3, 1, 1]);
  const wild = await list({ libid: lib.libid, p_file_id: 'root', keywords: '_' });
  assert.equal(wild.data.length, 4, '"_" is a wildcard');
  // favourites and shares across the library, the bin of every library
  const q = L.byPath(lib, '/a/q.png');
  await L.ok(admin, 'setfavorite', { fileids: [q.file_id], favorite: true }, '添加收藏成功');
  assert.deepEqual((await list({ libid: lib.libid, p_file_id: 'root', type: 'favorite' })).data.map((r) => r.name), ['q.png']);
  assert.deepEqual((await list({ libid: lib.libid, p_file_id: a.file_id, zhuangtai: 'favorite' })).data.map((r) => r.name), ['q.png']);
  L.db.prepare('UPDATE karuv_libfiles SET share=2 WHERE file_id=?').run(jpg.file_id);
  assert.deepEqual((await list({ libid: lib.libid, p_file_id: 'x', type: 'share' })).data.map((r) => r.name), ['p.jpg']);
  await L.ok(admin, 'deletefiles', { fileids: [jpg.file_id], libid: lib.libid });
  const f2 = await folder(other, 'gone');
  await L.ok(admin, 'deletefiles', { fileids: [f2.file_id], libid: other.libid });
  const bin = await list({ libid: '', p_file_id: 'trash', type: 'trash' });
  assert.ok(['p.jpg', 'gone'].every((n) => bin.data.some((r) => r.name === n)));
  assert.ok(bin.data.every((r) => r.PreHash === ''), 'bin rows carry PreHash');
  // one item
  const info = await L.ok(admin, 'getfileinfo', { libid: lib.libid, file_id: q.file_id }, '获取成功');
  assert.equal(info.data.name, 'q.png');
  assert.ok(info.data.cover.endsWith(`/d/thumb/${sha1('png')}`));
  assert.equal(info.data.PreHash, '');
  await L.refused(admin, 'getfileinfo', { libid: lib.libid, file_id: jpg.file_id }, '获取失败');
  await L.refused(admin, 'getfileinfo', { libid: other.libid, file_id: q.file_id }, '获取失败');
  await L.call(admin, 'getfileinfo', { libid: 1 }, { http: 400 });
  L.agree(lib, 'views');
});

test('rename: files take extension and category, folders rewrite what lies below', async () => {
  const lib = await L.addLibrary(admin);
  const a = await folder(lib, 'a');
  await folder(lib, 'b', a.file_id);
  await scanned(lib, { '/a/b/deep.txt': 'deep', '/x.txt': 'x', '/y.txt': 'y' });
  const x = L.byPath(lib, '/x.txt');
  const deepBefore = L.byPath(lib, '/a/b/deep.txt');
  await L.ok(admin, 'renamefile', { libid: lib.libid, fileid: x.file_id, name: 'X.JPG' }, '成功');
  const renamed = L.row(x.file_id);
  assert.equal(renamed.file_extension, 'jpg');
  assert.equal(renamed.category, 'images');
  assert.equal(renamed.content_type, x.content_type);
  await L.ok(admin, 'renamefile', { libid: lib.libid, fileid: a.file_id, name: 'A2' }, '成功');
  const deep = L.row(deepBefore.file_id);
  assert.equal(deep.path, '/A2/b/deep.txt');
  assert.equal(deep.updatetime, deepBefore.updatetime);
  L.agree(lib, 'renamed');
  const y = L.byPath(lib, '/y.txt');
  const cases = [
    [{ libid: lib.libid, fileid: y.file_id, name: 'y.txt' }, '名称一致，无需更改'],
    [{ libid: lib.libid, fileid: y.file_id, name: 'X.JPG' }, '已存在该名称'],
    [{ libid: lib.libid, fileid: y.file_id, name: 'trash' }, '名称不能为trash'],
    [{ libid: lib.libid, fileid: y.file_id, name: 'a/b' }, '不能包含特殊字符'],
    [{ libid: lib.libid, fileid: y.file_id, name: '' }, '参数错误'],
    [{ libid: lib.libid, fileid: 'nope', name: 'z' }, '文件信息错误'],
    [{ libid: '0', fileid: y.file_id, name: 'z' }, '文件信息错误'],
  ];
  for (const [body, msg] of cases) await L.refused(admin, 'renamefile', body, msg);
  // a name the catalogue does not know but the disk holds is never replaced
  fs.writeFileSync(path.join(lib.path, 'stray.txt'), 'keep me');
  await L.refused(admin, 'renamefile', { libid: lib.libid, fileid: y.file_id, name: 'stray.txt' }, '重命名文件失败');
  assert.equal(fs.readFileSync(path.join(lib.path, 'stray.txt'), 'utf8'), 'keep me');
  assert.equal(L.row(y.file_id).name, 'y.txt');
  fs.rmSync(path.join(lib.path, 'stray.txt'));
  // items in the bin keep their names
  await L.ok(admin, 'deletefiles', { fileids: [y.file_id], libid: lib.libid });
  await L.refused(admin, 'renamefile', { libid: lib.libid, fileid: y.file_id, name: 'z.txt' }, '重命名文件失败');
  L.agree(lib, 'refused renames');
});

test('move: into folders, name clashes, refusals and an undone disk step', async () => {
  const lib = await L.addLibrary(admin);
  const dst = await folder(lib, 'dst');
  const src = await folder(lib, 'src');
  const inner = await folder(lib, 'inner', src.file_id);
  await scanned(lib, { '/archive.tar.gz': '1', '/dst/archive.tar.gz': '2', '/README': 'r', '/dst/README': 'r2', '/src/inner/f.txt': 'f' });
  const arc = L.byPath(lib, '/archive.tar.gz');
  const readme = L.byPath(lib, '/README');
  await L.ok(admin, 'filesmoveto', { file_ids: [arc.file_id, readme.file_id, src.file_id], libid: lib.libid, to_file_id: dst.file_id }, '移动成功');
  assert.match(L.row(arc.file_id).name, new RegExp(`^archive_${STAMP}\\.gz$`));
  assert.match(L.row(readme.file_id).name, new RegExp(`^README_${STAMP}\\.$`));
  assert.equal(L.byPath(lib, '/dst/src/inner/f.txt').deep, 4);
  L.agree(lib, 'moved');
  const movedSrc = L.row(src.file_id);
  await L.ok(admin, 'filesmoveto', { file_ids: [src.file_id], libid: lib.libid, to_file_id: 'root' }, '移动成功');
  await folder(lib, 'src2');
  const cases = [
    [{ file_ids: [src.file_id], libid: lib.libid, to_file_id: 'root' }, '不能移动到当前文件夹'],
    [{ file_ids: [src.file_id], libid: lib.libid, to_file_id: src.file_id }, '移动文件失败'],
    [{ file_ids: [src.file_id], libid: lib.libid, to_file_id: inner.file_id }, '移动文件失败'],
    [{ file_ids: [src.file_id], libid: lib.libid, to_file_id: arc.file_id }, '移入文件夹错误'],
    [{ file_ids: ['nope'], libid: lib.libid, to_file_id: 'root' }, '文件错误'],
    [{ file_ids: [], libid: lib.libid, to_file_id: 'root' }, '参数错误'],
    [{ file_ids: [src.file_id], libid: lib.libid, to_file_id: '' }, '请选择移入文件夹'],
    [{ file_ids: [src.file_id], libid: '999999', to_file_id: 'root' }, '资料库错误'],
  ];
  for (const [body, msg] of cases) await L.refused(admin, 'filesmoveto', body, msg);
  assert.equal(movedSrc.path, '/dst/src');
  // the second item's disk step fails: the first one's move is undone too
  const one = L.byPath(lib, '/dst/README');
  const src2 = L.byPath(lib, '/src2');
  fs.writeFileSync(path.join(lib.path, 'src2', 'README'), 'not catalogued');
  const two = L.byPath(lib, `/dst/${L.row(readme.file_id).name}`);
  L.db.prepare('UPDATE karuv_libfiles SET name=? WHERE id=?').run('README', two.id);
  const before = JSON.stringify(L.rows(lib));
  await L.refused(admin, 'filesmoveto', { file_ids: [one.file_id, two.file_id], libid: lib.libid, to_file_id: src2.file_id }, '移动文件失败');
  assert.equal(JSON.stringify(L.rows(lib)), before);
  assert.ok(fs.existsSync(path.join(lib.path, 'dst', 'README')));
  assert.equal(fs.readFileSync(path.join(lib.path, 'src2', 'README'), 'utf8'), 'not catalogued');
});

test('favourites: any library, any status, shared by all users', async () => {
  const lib = await L.addLibrary(admin);
  const f = await folder(lib, 'fav');
  const user = L.user([43]);
  await L.ok(user, 'setfavorite', { fileids: [f.file_id], favorite: true }, '添加收藏成功');
  assert.equal(L.row(f.file_id).favorite, 1);
  await L.ok(user, 'setfavorite', { fileids: [f.file_id] }, '取消收藏成功');
  assert.equal(L.row(f.file_id).favorite, 0);
  for (const body of [{ fileids: [] }, { fileids: [f.file_id], favorite: 'yes' }, { fileids: [1] }, {}]) {
    await L.refused(user, 'setfavorite', body, '数据错误');
  }
});

// The rows below a folder are found by their paths: names holding LIKE
// wildcards, quotes, brackets and wide characters, and neighbours whose
// paths a pattern, a missing "/" or a case-blind match would also take.
test('what lies below a folder follows it through moves, renames, the bin and back, whatever its names hold', async () => {
  const lib = await L.addLibrary(admin);
  const other = await L.addLibrary(admin);
  const below = {
    "/50%_off/it's 100%_done/deep_[x]/文件'%_.txt": 'a',
    "/50%_off/it's 100%_done/a_b.txt": 'b',
    '/50%_off/top%.txt': 'c',
  };
  const neighbours = {
    '/50%_off2/x.txt': 'n1',
    '/50%_off.txt': 'n2',
    '/50%Xoff/y.txt': 'n3',
    '/50abc_off/z.txt': 'n4',
    '/50%_OFF/w.txt': 'n5',
    "/dst/in'ner/keep.txt": 'n6',
  };
  fs.mkdirSync(path.join(lib.path, '50%_off', '空 文件夹'), { recursive: true });
  await scanned(lib, { ...below, ...neighbours });
  const moved = L.byPath(lib, '/50%_off');
  const inner = L.byPath(lib, "/dst/in'ner");
  const nested = L.byPath(lib, "/50%_off/it's 100%_done/deep_[x]/文件'%_.txt");
  const ids = L.rows(lib).filter((r) => r.path.startsWith('/50%_off/')).map((r) => r.file_id);
  assert.equal(ids.length, 6);
  const still = L.rows(lib).filter((r) => r.file_id !== moved.file_id && !ids.includes(r.file_id));
  const unchanged = (what) => {
    for (const r of still) assert.deepEqual(L.row(r.file_id), r, `${what}: ${r.path} untouched`);
  };
  const under = (front) => ids.map((id) => L.row(id)).every((r) => r.path.startsWith(`${front}/`));

  await L.ok(admin, 'filesmoveto', { file_ids: [moved.file_id], libid: lib.libid, to_file_id: inner.file_id }, '移动成功');
  L.agree(lib, 'moved');
  assert.ok(under("/dst/in'ner/50%_off"));
  assert.equal(L.row(nested.file_id).deep, 6);
  unchanged('moved');

  await L.ok(admin, 'renamefile', { libid: lib.libid, fileid: moved.file_id, name: "it's_50%" }, '成功');
  L.agree(lib, 'renamed');
  assert.equal(L.row(nested.file_id).path, "/dst/in'ner/it's_50%/it's 100%_done/deep_[x]/文件'%_.txt");
  unchanged('renamed');

  // shares and favourites of what goes into the bin go with it
  await L.ok(admin, 'setfavorite', { fileids: [nested.file_id, still[0].file_id], favorite: true });
  L.db.prepare("INSERT INTO karuv_share (uid,file_id,libid,share_id) VALUES (1,?,?,'below'),(1,?,?,'beside')")
    .run(nested.file_id, lib.id, still[0].file_id, lib.id);
  const kept = still.map((r) => L.row(r.file_id));
  still.splice(0, still.length, ...kept);
  await L.ok(admin, 'deletefiles', { fileids: [moved.file_id], libid: lib.libid }, '删除成功');
  L.agree(lib, 'in the bin');
  assert.ok(under("/trash/it's_50%"));
  assert.deepEqual([L.row(nested.file_id).status, L.row(nested.file_id).favorite], [0, 0]);
  assert.deepEqual(L.db.prepare("SELECT share_id FROM karuv_share WHERE share_id IN ('below','beside')").all(), [{ share_id: 'beside' }]);
  unchanged('in the bin');

  // back into another library: depth, status and library come back too
  await L.ok(admin, 'restore', { file_ids: [moved.file_id], p_file_id: 'trash', to_file_id: 'root', tolibid: other.libid }, '移动成功');
  L.agree(lib, 'restored from');
  L.agree(other, 'restored into');
  assert.ok(under("/it's_50%"));
  assert.ok(ids.every((id) => L.row(id).libid === other.id && L.row(id).status === 1));
  assert.equal(L.row(nested.file_id).deep, 4);
  unchanged('restored');
});
