// The library scan against the real binary: what it adds and removes, what
// it never looks at (bins, folders named trash, links), one walk per library
// and the tree it leaves, compared with the disk after every scan.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Libraries, sha1 } from './helpers/library.mjs';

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

async function scanned(lib, min) {
  await L.scan(admin, lib);
  await L.settled(lib, min);
}

test('a scan adds rows for new items, by the record rules', async () => {
  const lib = await L.addLibrary(admin);
  for (const [rel, content] of [['/Report.TAR.GZ', 'r'], ['/README', 'x'], ['/a/b/deep.mp3', 'd'], ['/Case.txt', '1'], ['/case.txt', '2'],
    ['/.DS_Store', 'ds'], ['/a/trash/hidden.txt', 'h']]) L.put(lib, rel, content);
  fs.symlinkSync('/etc', path.join(lib.path, 'etclink'));
  fs.symlinkSync('/etc/hostname', path.join(lib.path, 'a', 'filelink'));
  await scanned(lib, 7);
  const gz = L.byPath(lib, '/Report.TAR.GZ');
  assert.deepEqual([gz.file_extension, gz.category, gz.content_hash, gz.content_hash_name, gz.uid, gz.size, gz.type],
    ['gz', 'others', sha1('r'), 'sha1', 0, 1, 'file']);
  const readme = L.byPath(lib, '/README');
  assert.deepEqual([readme.file_extension, readme.category], ['', 'others']);
  assert.equal(L.byPath(lib, '/a/b/deep.mp3').deep, 3);
  assert.ok(L.byPath(lib, '/Case.txt') && L.byPath(lib, '/case.txt'));
  for (const p of ['/.DS_Store', '/a/trash', '/a/trash/hidden.txt', '/etclink', '/a/filelink']) assert.equal(L.byPath(lib, p), undefined, p);
  const paths = L.rows(lib).map((r) => r.path).sort();
  assert.deepEqual(paths, ['/Case.txt', '/README', '/Report.TAR.GZ', '/a', '/a/b', '/a/b/deep.mp3', '/case.txt']);
  // a second scan changes nothing, also not a file changed in place
  const before = JSON.stringify(L.rows(lib));
  fs.writeFileSync(path.join(lib.path, 'README'), 'changed');
  await scanned(lib, 7);
  assert.equal(JSON.stringify(L.rows(lib)), before);
});

test('a scan removes what vanished and keeps the bin', async () => {
  const lib = await L.addLibrary(admin);
  for (const rel of ['/gone/x.txt', '/gone/sub/y.txt', '/stay/m.txt', '/bin-me.txt']) L.put(lib, rel, rel);
  await scanned(lib, 6);
  const binned = L.byPath(lib, '/bin-me.txt');
  await L.ok(admin, 'deletefiles', { fileids: [binned.file_id], libid: lib.libid });
  const gone = L.byPath(lib, '/gone');
  // a row whose item was never on the disk goes with its folder
  L.db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,path,deep,status) VALUES (?,'f'||hex(randomblob(19)),?,'ghost.txt','file','/gone/ghost.txt',2,1)").run(lib.id, gone.file_id);
  // a live folder row called trash is no item of the scan
  L.db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,path,deep,status) VALUES (?,'e'||hex(randomblob(19)),'root','trash','folder','/trash',1,1)").run(lib.id);
  L.db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,path,deep,status) VALUES (?,'d'||hex(randomblob(19)),'root','.DS_Store','file','/.DS_Store',1,1)").run(lib.id);
  fs.rmSync(path.join(lib.path, 'gone'), { recursive: true });
  fs.renameSync(path.join(lib.path, 'stay', 'm.txt'), path.join(lib.path, 'm.txt'));
  const moved = L.byPath(lib, '/stay/m.txt');
  await scanned(lib, 3);
  assert.deepEqual(L.rows(lib).map((r) => r.path).sort(), ['/m.txt', '/stay', '/trash/bin-me.txt']);
  assert.notEqual(L.byPath(lib, '/m.txt').file_id, moved.file_id, 'a moved file is a new row');
  L.agree(lib, 'after removals');
});

test('scans of every library, of no library, of a missing folder; walks do not overlap', async () => {
  const a = await L.addLibrary(admin);
  const missing = await L.addLibrary(admin, undefined, { mkdir: false });
  L.put(a, '/one.txt', '1');
  const all = await srv.request({ path: '/api/library/saomiaolibrary', headers: admin.headers });
  assert.deepEqual(all.json(), { msg: '已启动后台扫描', status: 1 });
  await L.settled(a, 1);
  assert.ok(L.byPath(a, '/one.txt'));
  await L.scan(admin, missing);
  assert.equal(L.rows(missing).length, 0);
  for (const q of ['?id=999999', '?id=abc']) {
    const res = await srv.request({ path: `/api/library/saomiaolibrary${q}`, headers: admin.headers });
    assert.deepEqual(res.json(), { msg: '获取资料库失败', status: -1 });
  }
  // many scans at once add each new item once
  for (let i = 0; i < 8; i += 1) L.put(a, `/burst/f${i}.txt`, String(i));
  await Promise.all(Array.from({ length: 5 }, () => L.scan(admin, a)));
  await L.settled(a, 10);
  L.agree(a, 'burst');
  const nobody = L.user([25]);
  assert.equal((await srv.request({ path: `/api/library/saomiaolibrary?id=${a.id}`, headers: nobody.headers })).status, 403);
});

test('a scan running beside tree edits never catalogues an item twice', async () => {
  const lib = await L.addLibrary(admin);
  for (let i = 0; i < 6; i += 1) L.put(lib, `/d${i}/f.txt`, String(i));
  await L.scan(admin, lib);
  // edits while the walk pauses after each insert
  for (let i = 0; i < 3; i += 1) {
    const made = await L.call(admin, 'createfolder', { name: `new${i}`, libid: lib.libid, p_file_id: 'root', type: 'folder' });
    assert.equal(made.status, 1);
  }
  await L.settled(lib, 15);
  L.agree(lib, 'scan with edits');
});
