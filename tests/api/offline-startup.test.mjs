// Offline downloads without an engine: the start-up still transfers the
// finished downloads (walk rules, folder matching, names already catalogued,
// the trash skip) and refuses folders that are no task's own; the handlers
// that need the engine say so, the list keeps working; a transfer killed
// between a rename into the drive and its row is settled at the next start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { until } from './helpers/waits.mjs';

let work;
let srv;
let cat;

before(async () => {
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'offline-startup-'));
  srv = await startServer({ settings: { aria2_rpcurl: '', aria2_tmp_dir: path.join(work, 'tmp'), auth_admin_user: 'admin,offs' } });
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await fsp.rm(work, { recursive: true, force: true });
});

function layout(root, tree) {
  for (const [name, v] of Object.entries(tree)) {
    const p = path.join(root, name);
    if (typeof v === 'string') {
      fs.mkdirSync(root, { recursive: true });
      fs.writeFileSync(p, v);
    } else {
      fs.mkdirSync(p, { recursive: true });
      layout(p, v);
    }
  }
}

test('pending transfers run at start-up without an engine; folders of another form are refused', async () => {
  cat = new Catalogue(srv);
  const policy = cat.addPolicy('local', { path: './files' });
  const user = cat.addUser({ username: 'offs' });
  const drive = cat.addDrive(user, policy);
  fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
  // The drive already holds /a (a folder) and /a/kept.txt.
  const a = cat.folder(drive, 'a');
  fs.mkdirSync(cat.onDisk(drive, '/a'), { recursive: true });
  cat.file(drive, 'kept.txt', { parent: a, size: 3 });
  fs.writeFileSync(cat.onDisk(drive, '/a/kept.txt'), 'old');

  const own = path.join(work, 'tmp', 'downloadtmp', '1700000000000000001');
  layout(own, { a: { b: { 'c.txt': 'ccc' }, 'kept.txt': 'new bytes' }, trash: { 'x.txt': 'x' }, '.DS_Store': 'ds', README: 'read me' });
  const elsewhere = path.join(work, 'elsewhere');
  layout(elsewhere, { 'loot.txt': 'not a download' });
  const insert = cat.db.prepare(`INSERT INTO karuv_download (uid,driveid,status,type,src,gid,parent,pfileid,dst,addtime,zcstatus)
    VALUES (?,?,4,0,'http://x/y','g',?,'root','/',1,0)`);
  const good = Number(insert.run(user.id, drive.id, own).lastInsertRowid);
  const bad = Number(insert.run(user.id, drive.id, elsewhere).lastInsertRowid);
  const dotted = Number(insert.run(user.id, drive.id, `${path.join(work, 'tmp', 'downloadtmp')}/../elsewhere`).lastInsertRowid);

  const { nextUser } = cat;
  await srv.kill();
  srv = await startServer({ dir: srv.dir });
  cat.close();
  cat = new Catalogue(srv);
  cat.nextUser = nextUser;
  assert.ok(!/初始化 Aria2 RPC 服务|无法/.test(srv.stdout), 'no engine line for an empty address');
  const row = (id) => cat.db.prepare('SELECT * FROM karuv_download WHERE id=?').get(id);
  await until(() => row(good).zcstatus === 1 && row(bad).zcstatus === 3 && row(dotted).zcstatus === 3, { what: 'the transfers' });
  assert.equal(row(good).zcpersent, 100);
  for (const id of [bad, dotted]) assert.equal(row(id).error, '下载目录错误');
  assert.ok(fs.existsSync(path.join(elsewhere, 'loot.txt')), 'a folder of another form is neither walked nor removed');
  assert.ok(!fs.existsSync(own), 'the own folder is gone');

  const byPath = Object.fromEntries(cat.rowsOf(drive).map((r) => [r.path, r]));
  assert.deepEqual(Object.keys(byPath).sort(), ['/README', '/a', '/a/b', '/a/b/c.txt', '/a/kept.txt'], 'trash and .DS_Store stay out');
  assert.deepEqual([byPath['/a/b'].deep, byPath['/a/b/c.txt'].deep, byPath['/a/b/c.txt'].p_file_id], [2, 3, byPath['/a/b'].file_id]);
  assert.deepEqual([byPath['/README'].file_extension, byPath['/README'].category, byPath['/README'].content_type],
    ['', 'others', 'application/octet-stream']);
  assert.equal(fs.readFileSync(cat.onDisk(drive, '/a/kept.txt'), 'utf8'), 'old', 'a catalogued name is skipped');
  assert.equal(fs.readFileSync(cat.onDisk(drive, '/a/b/c.txt'), 'utf8'), 'ccc');
  cat.assertAgree(drive);

  // The handlers that need the engine say so; the list and the test answer.
  const post = (route, body) => cat.post(user, `/api/aria2/${route}`, body).then((r) => r.json());
  assert.deepEqual(await post('add', { driveid: String(drive.id), url: 'http://8.8.8.8/x', dst: '/', pfileid: 'root' }),
    { msg: 'aria2错误,请前往基本设置重新保存aria2配置或者重启应用', status: -1 });
  for (const route of ['setstart', 'setpause', 'setcancel']) {
    assert.deepEqual(await post(route, { id: '' }), { msg: 'aria2连接错误', status: -1 }, route);
  }
  assert.deepEqual(await post('testaria2', {}), { msg: '无法初始化连接', status: -1 });
  const list = await post('list', { page: 1, limit: 2 });
  assert.deepEqual([list.status, list.data.length], [1, 2]);
});

test('a transfer killed between a rename into the drive and its row is settled at the next start', async () => {
  srv.updateSettings({ auth_admin_user: 'admin,offs,offk' });
  const user = cat.addUser({ username: 'offk' });
  const drive = cat.addDrive(user, cat.addPolicy('local', { path: './files' }));
  fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
  const own = path.join(work, 'tmp', 'downloadtmp', '1700000000000000002');
  const names = Array.from({ length: 30 }, (_, i) => `f${String(i).padStart(2, '0')}.txt`);
  layout(own, Object.fromEntries(names.map((n) => [n, `bytes of ${n}`])));
  // A transfer that failed before and waits for its retry.
  const id = Number(cat.db.prepare(`INSERT INTO karuv_download (uid,driveid,status,type,src,gid,parent,pfileid,dst,addtime,zcstatus)
    VALUES (?,?,4,0,'http://x/y','g',?,'root','/',1,3)`).run(user.id, drive.id, own).lastInsertRowid);
  const res = await cat.post(user, '/api/aria2/retryzhuancun', { id: String(id) });
  assert.deepEqual(res.json(), { msg: '提交成功', status: 1 });
  // Holding the database's write lock stops the transfer at the row of the
  // file it has just renamed in; the kill comes there.
  cat.db.exec('BEGIN IMMEDIATE');
  const rowNames = new Set(cat.rowsOf(drive).map((r) => r.name));
  assert.ok(rowNames.size < names.length, 'the transfer is still running');
  const uncatalogued = await until(() => fs.readdirSync(cat.diskRoot(drive)).find((n) => !rowNames.has(n)),
    { what: 'a file renamed in without its row' });
  await srv.kill();
  cat.db.exec('ROLLBACK');
  assert.ok(!fs.existsSync(path.join(own, uncatalogued)));
  const journalled = fs.existsSync(path.join(srv.dir, 'data', `edits-${drive.id}.journal`));

  const { nextUser } = cat;
  srv = await startServer({ dir: srv.dir });
  cat.close();
  cat = new Catalogue(srv);
  cat.nextUser = nextUser;
  // The file went back, and the pending transfer ran again.
  await until(() => cat.db.prepare('SELECT zcstatus FROM karuv_download WHERE id=?').get(id).zcstatus === 1, { what: 'the transfer' });
  cat.assertAgree(drive);
  assert.deepEqual(cat.rowsOf(drive).map((r) => r.name).sort(), names);
  for (const n of names) assert.equal(fs.readFileSync(cat.onDisk(drive, `/${n}`), 'utf8'), `bytes of ${n}`);
  assert.ok(!fs.existsSync(own), 'the download folder is gone');
  assert.ok(journalled, 'the rename was journalled');
  assert.deepEqual(fs.readdirSync(path.join(srv.dir, 'data')).filter((n) => n.endsWith('.journal')), []);
});
