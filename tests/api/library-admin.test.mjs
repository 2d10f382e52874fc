// Libraries and their rights against the real binary: the rights flags from
// the group's rules, the list and one library, add and rename with their
// name and path tests, delete with its catalogue and share rows, and the
// guards of the library routes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Libraries } from './helpers/library.mjs';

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

const FLAGS = ['cansave', 'cansaomiao', 'candelete', 'cantrash', 'cancreatefolder', 'canrenamefile', 'candeletefile',
  'canuploadfile', 'candownloadfile', 'canpreviewfile', 'canfavorite', 'canmovefile', 'canshare'];

test('rights flags follow the group rule list only, all true for a super administrator', async () => {
  const cases = [
    { rules: [], want: [] },
    { rules: [29, 32, 30, 40, 41, 42, 36, 37, 38, 47, 50, 33, 43, 39, 44], want: FLAGS },
    { rules: [34, 43, 39, 44], want: ['canfavorite', 'canmovefile', 'canshare'] },
    { rules: [40, 41], want: [] },
    { rules: [51], want: [] },
    { rules: [33], want: ['canpreviewfile'] },
    { rules: [29, 320], want: ['cansave'] },
  ];
  for (const { rules, want } of cases) {
    const user = L.user(rules);
    const reply = await L.call(user, 'getauth', {});
    assert.equal(reply.status, 1);
    assert.equal(reply.msg, '获取成功');
    assert.deepEqual(Object.keys(reply.data), FLAGS, 'flag order');
    for (const f of FLAGS) assert.equal(reply.data[f], want.includes(f), `${rules}: ${f}`);
  }
  // extra per-user rules do not count here
  const user = L.user([]);
  L.db.prepare("INSERT INTO karuv_auth_user (uid,rules) VALUES (?, '29,32')").run(user.id);
  assert.ok(Object.values((await L.call(user, 'getauth', {})).data).every((v) => v === false));
  const reply = await L.call(admin, 'getauth', {});
  assert.ok(FLAGS.every((f) => reply.data[f] === true));
});

test('library routes need their rule; getauth only a token', async () => {
  const nobody = L.user([]);
  const res = await L.post(nobody, 'list', {});
  assert.equal(res.status, 403);
  assert.deepEqual(res.json(), { msg: '您没有访问权限', status: 403 });
  const noToken = await srv.request({ method: 'POST', path: '/api/library/getauth', body: '{}' });
  assert.equal(noToken.status, 401);
  // rule 34 alone admits the file list
  const lister = L.user([34]);
  const lib = await L.addLibrary(admin);
  assert.equal((await L.call(lister, 'filelist', { libid: lib.libid, p_file_id: 'root' })).status, 1);
});

test('add, rename, list and read one library', async () => {
  const a = await L.addLibrary(admin, 'alpha');
  const b = await L.addLibrary(admin, 'beta');
  await L.refused(admin, 'save', { name: 'alpha2', path: a.path }, '路径或名称已存在');
  await L.refused(admin, 'save', { name: 'alpha', path: path.join(srv.dir, 'libraries', 'other') }, '路径或名称已存在');
  await L.refused(admin, 'save', { name: '', path: a.path }, '资料库名称不能为空');
  await L.refused(admin, 'save', { name: 'x' }, '资料库路径不能为空');
  await L.refused(admin, 'save', { id: 99999, name: 'x', path: 'y' }, '获取资料库失败');
  for (const body of ['[]', '{"name":1}', '{"id":"1"}', 'nope']) {
    assert.deepEqual(await L.call(admin, 'save', body, { http: 400 }), { msg: '绑定数据失败', status: -1 });
  }
  // rename to its own name succeeds, to another's is refused; the path stays
  await L.ok(admin, 'save', { id: a.id, name: 'alpha', path: a.path }, '编辑资料库成功');
  await L.refused(admin, 'save', { id: a.id, name: 'beta', path: a.path }, '路径或名称已存在');
  await L.ok(admin, 'save', { id: a.id, name: 'alpha-renamed', path: '/elsewhere' }, '编辑资料库成功');
  assert.equal(L.db.prepare('SELECT path FROM karuv_library WHERE id=?').get(a.id).path, a.path);

  const list = await L.ok(admin, 'list', { page: 0, limit: 0 }, '获取成功');
  const names = list.data.map((l) => l.name);
  assert.deepEqual(names, [...names].sort(), 'name order by default');
  const row = list.data.find((l) => l.id === a.id);
  assert.deepEqual(Object.keys(row).sort(), ['addtime', 'id', 'mname', 'name', 'path']);
  assert.equal(row.mname, 'admin');
  const byTime = await L.ok(admin, 'list', { order_by: 'addtime', order_direction: 'ascend' });
  assert.ok(byTime.data.findIndex((l) => l.id === a.id) < byTime.data.findIndex((l) => l.id === b.id));
  await L.refused(admin, 'list', { order_by: 'nope', order_direction: 'ascend' }, '获取失败');
  await L.refused(admin, 'list', { order_by: 'id;drop', order_direction: 'descend' }, '获取失败');
  const paged = await L.ok(admin, 'list', { page: 2, limit: 1 });
  assert.equal(paged.data.length, 1);
  assert.equal(paged.data[0].name, names[1]);

  const info = await L.ok(admin, 'getinfo', { libid: String(b.id) }, '获取成功');
  assert.deepEqual(info.data, { id: b.id, name: 'beta', path: b.path, addtime: info.data.addtime });
  await L.refused(admin, 'getinfo', { libid: '' }, '参数错误');
  await L.refused(admin, 'getinfo', { libid: '424242' }, '获取失败');
});

test('a library\'s folder on the server is told only to those who administer the libraries', async () => {
  const lib = await L.addLibrary(admin);
  // 25 lists, 31 reads one; 29, 32 and 30 add, scan and delete libraries.
  const cases = [
    [admin, true],
    [L.user([25, 31]), false],
    [L.user([25, 31, 33, 34, 36, 37, 38, 39, 40, 41, 42, 43, 44, 47, 50]), false],
    [L.user([25, 31, 29]), true],
    [L.user([25, 31, 32]), true],
    [L.user([25, 31, 30]), true],
  ];
  for (const [user, sees] of cases) {
    const listed = (await L.ok(user, 'list', { page: 0, limit: 0 }, '获取成功')).data.find((l) => l.id === lib.id);
    const one = (await L.ok(user, 'getinfo', { libid: String(lib.id) }, '获取成功')).data;
    for (const [what, row] of [['list', listed], ['getinfo', one]]) {
      assert.equal(row.name, lib.name, `${user.username} ${what}`);
      assert.equal(row.path, sees ? lib.path : undefined, `${user.username} ${what}`);
    }
  }
});

test('library paths: unsafe folders are refused, the path is stored as typed', async () => {
  const policyDir = path.join(srv.dir, 'files');
  L.db.prepare("INSERT INTO karuv_ploy (title,name,path,status) VALUES ('p','local',?,1)").run(policyDir);
  fs.mkdirSync(path.join(srv.dir, 'outside'), { recursive: true });
  fs.symlinkSync(path.join(srv.dir, 'data'), path.join(srv.dir, 'outside', 'link'));
  const bad = ['/', srv.dir, path.dirname(srv.dir), 'data', './data/x', 'conf', 'tmp/t', 'thumb', 'assets/x',
    '/proc/self', '/sys/x', '/dev/x', '/run/x', 'libraries/../data', `libraries/a\u0001b`, policyDir,
    path.join(policyDir, '1'), path.join(srv.dir, 'outside', 'link', 'x')];
  let i = 0;
  for (const p of bad) {
    await L.refused(admin, 'save', { name: `bad${i++}`, path: p }, '资料库路径不合法');
  }
  // a policy inside a library folder is refused the other way round
  await L.refused(admin, 'save', { name: 'holder', path: srv.dir + '/' }, '资料库路径不合法');
  await L.ok(admin, 'save', { name: 'typed', path: 'libraries/typed//x' }, '添加资料库成功');
  assert.equal(L.db.prepare("SELECT path FROM karuv_library WHERE name='typed'").get().path, 'libraries/typed//x');
  assert.equal(L.db.prepare("SELECT count(*) AS n FROM karuv_library WHERE name LIKE 'bad%'").get().n, 0);
});

test('delete removes rows and library shares, keeps the folder and drive shares', async () => {
  const lib = await L.addLibrary(admin);
  const made = await L.ok(admin, 'createfolder', { name: 'keep', libid: lib.libid, p_file_id: 'root', type: 'folder' });
  L.db.prepare("INSERT INTO karuv_share (uid,file_id,libid,share_id) VALUES (1,?,?,'s-lib')").run(made.fileid, lib.id);
  L.db.prepare("INSERT INTO karuv_share (uid,file_id,libid,share_id) VALUES (1,?,0,'s-drive')").run(made.fileid);
  await L.refused(admin, 'delete', { libids: [] }, '参数错误');
  await L.refused(admin, 'delete', { libids: ['1'] }, '参数错误');
  await L.refused(admin, 'delete', {}, '参数错误');
  assert.deepEqual(await L.call(admin, 'delete', '[1]', { http: 400 }), { msg: '数据提交错误', status: -1 });
  await L.ok(admin, 'delete', { libids: [lib.id, 987654] }, '删除成功');
  assert.equal(L.db.prepare('SELECT count(*) AS n FROM karuv_library WHERE id=?').get(lib.id).n, 0);
  assert.equal(L.rows(lib).length, 0);
  assert.equal(L.db.prepare("SELECT count(*) AS n FROM karuv_share WHERE share_id='s-lib'").get().n, 0);
  assert.equal(L.db.prepare("SELECT count(*) AS n FROM karuv_share WHERE share_id='s-drive'").get().n, 1);
  assert.ok(fs.existsSync(path.join(lib.path, 'keep')));
});
