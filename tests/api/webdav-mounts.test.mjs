// WebDAV mounts against the real binary: the owner's list, add and delete
// routes, and the Basic guard of /webdav that opens exactly the mount of its
// password, on a local drive of an active account, inside the user's folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, basic, davRequest } from './helpers/webdav.mjs';

let srv;
let cat;
let local;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  local = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const list = async (user, driveid) => (await cat.get(user, `/api/file/getwebdavlist?driveid=${driveid}`)).json();

test('the list answers every key of a mount, the owner under UID, and nothing of other drives', async () => {
  const { user, drive } = cat.localDrive(local);
  assert.deepEqual(await list(user, drive.id), { data: [], msg: '获取成功', status: 1 });
  const docs = cat.folder(drive, 'docs');
  const before = Math.floor(Date.now() / 1000);
  await addMount(cat, user, drive, { name: '根目录', fileid: 'root' });
  await addMount(cat, user, drive, { name: 'docs', fileid: docs.file_id });
  const reply = await list(user, drive.id);
  assert.equal(reply.status, 1);
  const [root, sub] = reply.data;
  assert.deepEqual(Object.keys(root), ['id', 'name', 'UID', 'driveid', 'fileid', 'path', 'webdavpath', 'password', 'addtime']);
  assert.deepEqual({ ...root, id: 0, password: '', addtime: 0 },
    { id: 0, name: '根目录', UID: user.id, driveid: drive.id, fileid: 'root', path: '', webdavpath: '', password: '', addtime: 0 });
  assert.equal(sub.path, '/docs');
  assert.equal(sub.fileid, docs.file_id);
  for (const m of [root, sub]) {
    assert.match(m.password, /^[A-Za-z0-9_-]{16}$/);
    assert.ok(m.addtime >= before);
  }
  assert.notEqual(root.password, sub.password);
  const other = cat.addDrive(user, local);
  assert.deepEqual((await list(user, other.id)).data, []);
  assert.deepEqual((await list(cat.addUser(), drive.id)).data, [], 'another user sees none of them');
});

test('mount passwords are stored only as a keyed hash and a sealed value', async () => {
  const { user, drive } = cat.localDrive(local);
  const m = await addMount(cat, user, drive);
  const stored = cat.db.prepare('SELECT password FROM karuv_webdav WHERE id=?').get(m.id).password;
  assert.ok(!stored.includes(m.password), 'no plain text in the row');
  assert.match(stored, /^h1:[0-9a-f]{64}:sealed1:/);
  // The hash is keyed: the plain SHA-256 of the password is not it.
  const crypto = await import('node:crypto');
  assert.ok(!stored.includes(crypto.createHash('sha256').update(m.password).digest('hex')));
});

test('add and delete answer their forms', async () => {
  const { user, drive } = cat.localDrive(local);
  const cases = [
    ['driveid as a number', { name: 'n', fileid: 'root', driveid: drive.id }, 400, '参数错误'],
    ['body no object', [], 400, '参数错误'],
    ['empty name', { name: '', fileid: 'root', driveid: String(drive.id) }, 200, '参数错误'],
    ['missing fileid', { name: 'n', driveid: String(drive.id) }, 200, '参数错误'],
    ['unknown folder', { name: 'n', fileid: 'f'.repeat(40), driveid: String(drive.id) }, 200, '获取文件夹失败'],
    ['folder of another drive', { name: 'n', fileid: cat.folder(cat.addDrive(user, local), 'x').file_id, driveid: String(drive.id) }, 200, '获取文件夹失败'],
  ];
  // Another user's drive, its root or its folder, would be a mount that never opens.
  const owner = cat.localDrive(local);
  cases.push(
    ["another user's drive root", { name: 'n', fileid: 'root', driveid: String(owner.drive.id) }, 200, '获取文件夹失败'],
    ["another user's folder", { name: 'n', fileid: cat.folder(owner.drive, 'theirs').file_id, driveid: String(owner.drive.id) }, 200, '获取文件夹失败'],
    ['a drive that does not exist', { name: 'n', fileid: 'root', driveid: '999999' }, 200, '获取文件夹失败'],
    ['a drive id that is no number', { name: 'n', fileid: 'root', driveid: `${drive.id}x` }, 200, '获取文件夹失败'],
  );
  for (const [what, body, http, msg] of cases) {
    const res = await cat.post(user, '/api/file/addwebdav', body);
    assert.equal(res.status, http, what);
    assert.deepEqual(res.json(), { msg, status: -1 }, what);
  }
  assert.deepEqual((await list(user, drive.id)).data, [], 'nothing was stored');
  assert.equal(cat.db.prepare('SELECT count(*) n FROM karuv_webdav WHERE uid=?').get(user.id).n, 0, 'no row on any drive');

  const m = await addMount(cat, user, drive);
  for (const q of ['?driveid=1', `?david=${m.id}`, '']) {
    assert.deepEqual((await cat.get(user, `/api/file/delwebdav${q}`)).json(), { msg: '参数错误', status: -1 });
  }
  // A mount that is not the caller's, or on another drive, or none at all,
  // is not deleted and not answered as deleted.
  const stranger = cat.addUser();
  for (const [who, q, what] of [
    [stranger, `?david=${m.id}&driveid=${drive.id}`, 'a stranger'],
    [user, `?david=${m.id}&driveid=${cat.addDrive(user, local).id}`, 'another drive of the owner'],
    [user, '?david=999999&driveid=1', 'no such mount'],
  ]) {
    assert.deepEqual((await cat.get(who, `/api/file/delwebdav${q}`)).json(), { msg: '删除失败', status: -1 }, what);
  }
  assert.equal((await list(user, drive.id)).data.length, 1, 'nothing was deleted');
  assert.deepEqual((await cat.get(user, `/api/file/delwebdav?david=${m.id}&driveid=${drive.id}`)).json(), { msg: '删除成功', status: 1 });
  assert.deepEqual((await list(user, drive.id)).data, []);
  assert.equal((await davRequest(srv, m, 'PROPFIND', '/webdav/', { headers: { depth: '0' } })).status, 401, 'a deleted mount opens nothing');
  assert.equal((await srv.get('/api/file/getwebdavlist?driveid=1')).status, 401, 'the mount routes need a token');
});

async function refusedWith(dav, auth, what) {
  const res = await srv.request({ method: 'PROPFIND', path: '/webdav/', headers: { depth: '0', ...(auth ? { authorization: auth } : {}) } });
  assert.equal(res.status, 401, what);
  assert.equal(res.headers['www-authenticate'], 'Basic realm="KARUVSPACE"', what);
  assert.equal(res.text, '', what);
}

test('the guard opens only the mount of its password, and refuses everything else with 401', async () => {
  const { user, drive } = cat.localDrive(local);
  fs.mkdirSync(cat.onDisk(drive, 'docs'), { recursive: true });
  const docs = cat.folder(drive, 'docs');
  const root = await addMount(cat, user, drive, { fileid: 'root' });
  const sub = await addMount(cat, user, drive, { fileid: docs.file_id });

  assert.equal((await davRequest(srv, root, 'PUT', '/webdav/a.txt', { body: 'root' })).status, 201);
  assert.equal((await davRequest(srv, sub, 'PUT', '/webdav/a.txt', { body: 'docs' })).status, 201);
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'a.txt'), 'utf8'), 'root');
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'docs/a.txt'), 'utf8'), 'docs');

  await refusedWith(root, null, 'no credentials');
  await refusedWith(root, basic(user.username, 'wrong-password!!'), 'a wrong password');
  await refusedWith(root, basic(user.username, 'x'), 'the account password field');
  await refusedWith(root, basic(`${user.username} `, root.password), 'a name that is not the user name');
  await refusedWith(root, basic(`${user.username}@example.com`, root.password), 'the e-mail address');
  await refusedWith(root, 'Bearer ' + user.token, 'an access token');
  const other = cat.addUser();
  await refusedWith(root, basic(other.username, root.password), 'another user with this password');

  cat.db.prepare('UPDATE karuv_users SET status=0 WHERE id=?').run(user.id);
  await refusedWith(root, root.auth, 'a disabled account');
  cat.db.prepare('UPDATE karuv_users SET status=1 WHERE id=?').run(user.id);
  assert.equal((await davRequest(srv, root, 'GET', '/webdav/a.txt')).text, 'root');
});

test('mounts of drives that are no local drive of the user, or that leave the user folder, open nothing', async () => {
  const user = cat.addUser();
  const oss = cat.addDrive(user, cat.addPolicy('oss'));
  const m = await addMount(cat, user, oss);
  await refusedWith(m, m.auth, 'an oss drive');

  // The add route refuses another user's drive; a row naming one opens nothing.
  const owner = cat.localDrive(local);
  const { user: u1, drive: own } = cat.localDrive(local);
  const foreign = await addMount(cat, u1, own);
  cat.db.prepare('UPDATE karuv_webdav SET driveid=? WHERE id=?').run(owner.drive.id, foreign.id);
  await refusedWith(foreign, foreign.auth, "another user's local drive");

  const { user: u2, drive } = cat.localDrive(local);
  const escape = await addMount(cat, u2, drive);
  cat.db.prepare('UPDATE karuv_webdav SET path=? WHERE id=?').run('/../../conf', escape.id);
  await refusedWith(escape, escape.auth, 'a path out of the user folder');
});

test('the mount folder is made when missing, and OPTIONS without credentials reveals no folder', async () => {
  const { user, drive } = cat.localDrive(local);
  const docs = cat.folder(drive, 'gone');
  const m = await addMount(cat, user, drive, { fileid: docs.file_id });
  assert.ok(!fs.existsSync(cat.onDisk(drive, 'gone')));
  const res = await davRequest(srv, m, 'PROPFIND', '/webdav/', { headers: { depth: '0' } });
  assert.equal(res.status, 207);
  assert.ok(fs.statSync(cat.onDisk(drive, 'gone')).isDirectory());

  fs.writeFileSync(cat.onDisk(drive, 'gone/file.txt'), 'x');
  for (const [auth, allow] of [
    [undefined, 'OPTIONS, LOCK, PUT, MKCOL'],
    [basic(user.username, 'nope'), 'OPTIONS, LOCK, PUT, MKCOL'],
    [m.auth, 'OPTIONS, LOCK, GET, HEAD, POST, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT'],
  ]) {
    const o = await srv.request({ method: 'OPTIONS', path: '/webdav/file.txt', headers: auth ? { authorization: auth } : {} });
    assert.equal(o.status, 200);
    assert.equal(o.headers.allow, allow);
    assert.equal(o.headers.dav, '1, 2');
    assert.equal(o.headers['ms-author-via'], 'DAV');
    assert.equal(o.text, '');
  }
});
