// The `total` of the paged drive and library lists and the used capacity
// against COUNT(*) and SUM(size) of the rows in the real database file, after every road that writes the catalogue: uploads,
// new folders, WebDAV, rescans, saves of shared items, favourites, renames
// and moves, the trash, restores and deletion for good, rows written by
// another process, and a start on a database whose counts were never kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { Uploads } from './helpers/uploads.mjs';
import { Libraries } from './helpers/library.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';
import { until } from './helpers/waits.mjs';

let srv;
let cat;
let sh;
let up;
let policy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  sh = new Shares(cat);
  up = new Uploads(cat);
  policy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});


// Each list: its route and body, and the rows it lists as SQL conditions.
function lists(me, folder) {
  const d = me.driveid;
  return [
    ['the top folder', 'list', { driveid: d, p_file_id: 'root' }, "status=1 AND p_file_id='root'"],
    ['the top folder, folders only', 'list', { driveid: d, p_file_id: 'root', type: 'folder' }, "status=1 AND p_file_id='root' AND type='folder'"],
    ['a folder', 'list', { driveid: d, p_file_id: folder }, `status=1 AND p_file_id='${folder}'`],
    ['category images', 'list', { driveid: d, category: 'images' }, "status=1 AND category='images'"],
    ['category doc, folders only', 'list', { driveid: d, category: 'doc', type: 'folder' }, "status=1 AND category='doc' AND type='folder'"],
    ['every file', 'search', { driveid: d }, "status=1 AND type='file'"],
    ['every text file', 'search', { driveid: d, category: 'doc' }, "status=1 AND type='file' AND category='doc'"],
    ['files named like "a"', 'search', { driveid: d, keywords: 'a' }, "status=1 AND type='file' AND name LIKE '%a%'"],
    ['favourites', 'favlist', { driveid: d, type: 'favorite' }, 'status=1 AND favorite=1'],
    ['favourite pictures', 'favlist', { driveid: d, type: 'favorite', category: 'images' }, "status=1 AND favorite=1 AND category='images'"],
    ['the trash', 'favlist', { driveid: d, type: 'trash' }, "status=0 AND p_file_id='trash' AND deep=0"],
  ];
}

async function checkTotals(me, folder, after, { used = true } = {}) {
  for (const [what, route, body, where] of lists(me, folder)) {
    const reply = (await cat.post(me.user, `/api/file/${route}`, { ...body, page: 1, limit: 2 })).json();
    assert.equal(reply.status, 1, `${what} after ${after}: ${JSON.stringify(reply)}`);
    const want = cat.db.prepare(`SELECT count(*) n FROM karuv_files WHERE uid=? AND drive_id=? AND ${where}`)
      .get(me.user.id, me.drive.id).n;
    assert.equal(reply.total, want, `${what} after ${after}`);
  }
  // The used capacity: the bytes of every row of the drive, the trash's too,
  // and of its album (held until the server's next write to the drive).
  if (!used) return;
  const reply = (await cat.get(me.user, `/api/file/getusedcapacity?driveid=${me.driveid}`)).json();
  const bytes = cat.db.prepare(`SELECT (SELECT COALESCE(SUM(size),0) FROM karuv_files WHERE uid=? AND drive_id=?)
    + (SELECT COALESCE(SUM(resourceSize),0) FROM karuv_album WHERE uid=? AND drive_id=?) n`).get(me.user.id, me.drive.id, me.user.id, me.drive.id).n;
  assert.deepEqual(reply, { data: bytes, msg: '获取成功', status: 1 }, `the used capacity after ${after}`);
}

const rowsOf = (me) => cat.db.prepare('SELECT count(*) n FROM karuv_files WHERE drive_id=?').get(me.drive.id).n;
const rowOf = (me, p) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=? AND status=1').get(me.drive.id, p);

const dump = () => srv.dump();

async function ok(me, route, body) {
  const reply = (await cat.post(me.user, `/api/file/${route}`, body)).json();
  assert.equal(reply.status, 1, `${route}: ${JSON.stringify(reply)}`);
  return reply;
}

test('every list total equals the rows of the database after each road that writes the catalogue', async () => {
  const me = cat.localDrive(policy);
  const sharer = cat.localDrive(policy);
  const admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
  const disk = cat.diskRoot(me.drive);
  await ok(me, 'create', { name: 'box', driveid: me.driveid, p_file_id: 'root', type: 'folder' });
  const boxId = rowOf(me, '/box').file_id;
  const dav = await addMount(cat, me.user, me.drive);
  const dest = (p) => `http://127.0.0.1:${srv.port}${p}`;
  const davOk = async (method, p, opts) => {
    const res = await davRequest(srv, dav, method, p, opts);
    assert.ok(res.status >= 200 && res.status < 300, `${method} ${p}: ${res.status} ${res.text}`);
  };
  const shared = cat.build(sharer.drive, { 'pic.png': 'PNG', kept: { 'a.txt': 'inside', 'b.jpg': 'JPEG' } });
  sh.add(shared['/pic.png'], { sharetype: 'user', touid: me.user.id });
  sh.add(shared['/kept'], { sharetype: 'user', touid: me.user.id });

  const roads = [
    ['an upload to the top', () => up.uploadLocal(me.user, me.driveid, 'a.jpg', crypto.randomBytes(3000))],
    ['an upload into a folder', () => up.uploadLocal(me.user, me.driveid, 'notes.txt', Buffer.from('notes'), { p_file_id: boxId })],
    ['a WebDAV PUT', () => davOk('PUT', '/webdav/box/dav-a.png', { body: 'png' })],
    ['a WebDAV MKCOL', () => davOk('MKCOL', '/webdav/made')],
    ['a WebDAV PUT over a file', () => davOk('PUT', '/webdav/box/dav-a.png', { body: 'png again' })],
    ['a WebDAV MOVE', () => davOk('MOVE', '/webdav/box/dav-a.png', { headers: { destination: dest('/webdav/made/dav-a.png') } })],
    ['a WebDAV COPY', () => davOk('COPY', '/webdav/made', { headers: { destination: dest('/webdav/box/made-copy') } })],
    ['a WebDAV DELETE', () => davOk('DELETE', '/webdav/made')],
    ['a rescan that finds new content', async () => {
      fs.mkdirSync(path.join(disk, 'found'), { recursive: true });
      fs.writeFileSync(path.join(disk, 'found', 'seen.jpg'), 'jpg');
      fs.writeFileSync(path.join(disk, 'box', 'seen.txt'), 'txt');
      const res = await srv.request({ path: '/api/set/saomiaofile', headers: admin, timeoutMs: 120000 });
      assert.equal(res.status, 200, res.text);
      await until(() => rowOf(me, '/found/seen.jpg') && rowOf(me, '/box/seen.txt'), { what: 'the rescan\'s rows', detail: dump });
    }],
    ['a rescan that finds content gone', async () => {
      fs.rmSync(path.join(disk, 'found'), { recursive: true });
      const res = await srv.request({ path: '/api/set/saomiaofile', headers: admin, timeoutMs: 120000 });
      assert.equal(res.status, 200, res.text);
      await until(() => !rowOf(me, '/found'), { what: 'the rescan\'s removals', detail: dump });
    }],
    ['a save of shared items', async () => {
      const had = rowsOf(me);
      await ok(me, 'zhuancun', { file_ids: [shared['/pic.png'].file_id, shared['/kept'].file_id], driveid: me.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' });
      await until(() => rowsOf(me) === had + 4, { what: 'the saved folder\'s content', detail: dump });
    }],
    ['favourites set', () => ok(me, 'setfavorite', { driveid: me.driveid, fileids: [rowOf(me, '/a.jpg').file_id, boxId], favorite: true })],
    ['a rename', () => ok(me, 'rename', { driveid: me.driveid, fileid: rowOf(me, '/a.jpg').file_id, name: 'b.jpg' })],
    ['a move', () => ok(me, 'filesmoveto', { driveid: me.driveid, file_ids: [rowOf(me, '/b.jpg').file_id], to_file_id: boxId })],
    ['a folder to the trash', () => ok(me, 'delete', { driveid: me.driveid, fileids: [boxId] })],
    ['a file to the trash', () => ok(me, 'delete', { driveid: me.driveid, fileids: [rowOf(me, '/pic.png').file_id] })],
    ['a restore', () => ok(me, 'restore', { driveid: me.driveid, file_ids: [boxId], p_file_id: 'trash', to_file_id: 'root' })],
    ['favourites cleared', () => ok(me, 'setfavorite', { driveid: me.driveid, fileids: [boxId], favorite: false })],
    ['a deletion for good', async () => {
      const pic = cat.db.prepare("SELECT file_id FROM karuv_files WHERE drive_id=? AND p_file_id='trash'").get(me.drive.id);
      await ok(me, 'truedelete', { driveid: me.driveid, fileids: [pic.file_id] });
    }],
    ['rows written by another process', () => {
      const f = cat.folder(me.drive, 'by-hand');
      cat.file(me.drive, 'hand.jpg', { parent: f });
      cat.file(me.drive, 'fav.txt', { favorite: 1, size: 777 });
      cat.db.prepare('UPDATE karuv_files SET size=size+5 WHERE drive_id=? AND name=?').run(me.drive.id, 'hand.jpg');
      cat.moveToTrash(cat.file(me.drive, 'gone.jpg'));
    }],
    ['the trash emptied', () => ok(me, 'delete', { driveid: me.driveid, fileids: [boxId] }).then(() => ok(me, 'cleartrash', { driveid: me.driveid }))],
  ];
  await checkTotals(me, boxId, 'the start');
  for (const [road, run] of roads) {
    await run();
    await checkTotals(me, boxId, road, { used: road !== 'rows written by another process' });
  }
});

test('a database whose counts were never kept is counted at the next start', async () => {
  const me = cat.localDrive(policy);
  const f = cat.folder(me.drive, 'old');
  for (let i = 0; i < 5; i += 1) cat.file(me.drive, `p${i}.jpg`, { parent: f, favorite: i % 2 });
  cat.moveToTrash(cat.file(me.drive, 'old.txt'));
  // As an older release left it: no counts, and rows written since.
  cat.db.exec('DROP TRIGGER catalogue_counts_insert; DROP TRIGGER catalogue_counts_delete; DROP TRIGGER catalogue_counts_update; DROP TABLE catalogue_counts');
  cat.file(me.drive, 'later.png', { parent: f });
  await srv.kill();
  srv = await startServer({ dir: srv.dir });
  cat.srv = srv;
  sh.srv = srv;
  up.srv = srv;
  await checkTotals(me, f.file_id, 'the start');
});

test('every library view total equals the rows of the database after each road that writes a library', async () => {
  const L = new Libraries(srv);
  const admin = L.admin();
  try {
    const lib = await L.addLibrary(admin);
    const other = await L.addLibrary(admin);
    const views = (box) => [
      ['the top', { libid: lib.libid, p_file_id: 'root' }, "libid=? AND status=1 AND p_file_id='root'", [lib.id]],
      ['the top, folders only', { libid: lib.libid, p_file_id: 'root', type: 'folder' }, "libid=? AND status=1 AND p_file_id='root' AND type='folder'", [lib.id]],
      ['a folder', { libid: lib.libid, p_file_id: box }, 'libid=? AND status=1 AND p_file_id=?', [lib.id, box]],
      ['a folder, favourites', { libid: lib.libid, p_file_id: box, zhuangtai: 'favorite' }, 'libid=? AND status=1 AND p_file_id=? AND favorite>0', [lib.id, box]],
      ['favourites', { libid: lib.libid, type: 'favorite' }, 'libid=? AND status=1 AND favorite>0', [lib.id]],
      ['shared', { libid: lib.libid, type: 'share' }, 'libid=? AND status=1 AND share>0', [lib.id]],
      ['category images', { libid: lib.libid, category: 'images' }, "libid=? AND status=1 AND category='images'", [lib.id]],
      ['category doc, shared', { libid: lib.libid, category: 'doc', zhuangtai: 'share' }, "libid=? AND status=1 AND category='doc' AND share>0", [lib.id]],
      ['the bin', { libid: lib.libid, type: 'trash', p_file_id: 'trash' }, "libid>0 AND status=0 AND deep=0 AND p_file_id='trash'", []],
      ['the bin, pictures', { libid: lib.libid, type: 'trash', category: 'images' }, "libid>0 AND status=0 AND deep=0 AND category='images'", []],
      ['names like "a"', { libid: lib.libid, p_file_id: 'root', keywords: 'a' }, "libid=? AND status=1 AND p_file_id='root' AND name LIKE '%a%'", [lib.id]],
    ];
    const check = async (box, after) => {
      for (const [what, body, where, params] of views(box)) {
        const reply = await L.ok(admin, 'filelist', { ...body, page: 1, limit: 2 });
        const want = L.db.prepare(`SELECT count(*) n FROM karuv_libfiles WHERE ${where}`).get(...params).n;
        assert.equal(reply.total, want, `${what} after ${after}`);
      }
    };
    const made = await L.ok(admin, 'createfolder', { name: 'box', libid: lib.libid, p_file_id: 'root', type: 'folder' });
    const box = made.fileid;
    const byPath = (p, l = lib) => L.byPath(l, p);
    const roads = [
      ['a scan that finds files', async () => {
        for (const [rel, content] of [['/a.jpg', 'a'], ['/b.txt', 'b'], ['/box/c.png', 'c'], ['/box/d.txt', 'd']]) L.put(lib, rel, content);
        await L.scan(admin, lib);
        await L.settled(lib, 5);
      }],
      ['a scan of another library', async () => {
        L.put(other, '/o.jpg', 'o');
        await L.scan(admin, other);
        await L.settled(other, 1);
      }],
      ['favourites set', () => L.ok(admin, 'setfavorite', { libid: lib.libid, fileids: [byPath('/a.jpg').file_id, byPath('/box/c.png').file_id], favorite: true })],
      ['marks written by another process', () => L.db.prepare("UPDATE karuv_libfiles SET share=1 WHERE libid=? AND name IN ('b.txt','d.txt')").run(lib.id)],
      ['a rename', () => L.ok(admin, 'renamefile', { libid: lib.libid, fileid: byPath('/b.txt').file_id, name: 'b2.txt' })],
      ['a move', () => L.ok(admin, 'filesmoveto', { libid: lib.libid, file_ids: [byPath('/a.jpg').file_id], to_file_id: box, tolibid: lib.libid })],
      ['files to the bin', () => L.ok(admin, 'deletefiles', { libid: lib.libid, fileids: [byPath('/box/a.jpg').file_id, byPath('/b2.txt').file_id] })],
      ['a file of another library to the bin', () => L.ok(admin, 'deletefiles', { libid: other.libid, fileids: [byPath('/o.jpg', other).file_id] })],
      ['a restore', async () => {
        const b = L.db.prepare("SELECT * FROM karuv_libfiles WHERE libid=? AND status=0 AND name='b2.txt'").get(lib.id);
        await L.ok(admin, 'restore', { file_ids: [b.file_id], p_file_id: 'trash', to_file_id: 'root', tolibid: lib.libid });
      }],
      ['a deletion for good', async () => {
        const a = L.db.prepare("SELECT * FROM karuv_libfiles WHERE libid=? AND status=0 AND deep=0").get(lib.id);
        await L.ok(admin, 'truedelete', { fileids: [a.file_id] });
      }],
      ['a folder to the bin', () => L.ok(admin, 'deletefiles', { libid: lib.libid, fileids: [box] })],
      ['the bin emptied', () => L.ok(admin, 'cleartrash', {})],
    ];
    await check(box, 'the start');
    for (const [road, run] of roads) {
      await run();
      await check(box, road);
    }
  } finally {
    L.close();
  }
});
