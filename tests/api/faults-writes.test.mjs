// The write roads under faults, against the real binary: a full disk, a
// row that cannot be written, and a kill at each named point of a write
// (KARUV_TEST_HALT) followed by a restart. After every case the old content
// is there byte for byte where the write did not happen, every row's size
// and content hash match its bytes, no file lies under a user's name
// without its row, and no temporary or journal is left behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mountTmpfs, unmount } from './helpers/disks.mjs';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeWorkdir, openDb, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Libraries } from './helpers/library.mjs';
import { Uploads, formBody, sha1 } from './helpers/uploads.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';
import { Shares } from './helpers/shares.mjs';
import { until } from './helpers/waits.mjs';

// The drive's files and the library lie on a small file system of their
// own, which a filler file brings to the brim.
const STORE_BYTES = 24 * 1024 * 1024;
const TEXT = (tag, n = 64 * 1024) => `${tag}:`.padEnd(n, `${tag}.`);

let dir;
let store;
let mounted = false;
let srv;
let cat;
let L;
let up;
let owner;
let drive;
let dav;
let lib;
let admin;
let sh;
let sharer;

function mountStore() {
  store = path.join(dir, 'store');
  mounted = mountTmpfs(store, String(STORE_BYTES));
}

async function open(env = {}) {
  srv = await startServer({ dir, env });
  cat = new Catalogue(srv);
  L = new Libraries(srv);
  up = new Uploads(cat);
  sh = new Shares(cat);
}

async function close() {
  cat?.close();
  L?.close();
  await srv?.kill();
}

before(async () => {
  dir = await makeWorkdir('faults');
  mountStore();
  await open();
  const policy = cat.addPolicy('local', { path: './store/files' });
  ({ user: owner, drive } = cat.localDrive(policy));
  sharer = cat.localDrive(policy);
  dav = await addMount(cat, owner, drive);
  admin = L.admin();
  const libDir = path.join(store, 'lib');
  fs.mkdirSync(libDir);
  await L.ok(admin, 'save', { name: 'lib', path: libDir }, '添加资料库成功');
  lib = { id: L.db.prepare("SELECT id FROM karuv_library WHERE name='lib'").get().id, path: libDir };
  lib.libid = String(lib.id);
});

after(async () => {
  await close();
  if (mounted) unmount(store);
});

// ---- The drive's and the library's files, rows and disk ----

function driveFile(name, content) {
  fs.writeFileSync(cat.onDisk(drive, `/${name}`), content);
  return cat.add(drive, name, 'file', { size: Buffer.byteLength(content), content_hash: sha1(content) });
}

const driveRow = (name) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, `/${name}`);
const libRow = (name) => L.byPath(lib, `/${name}`);

// A file of the library, catalogued by a scan; a scan asked for while
// another walks the library does nothing, so it is asked for again until
// the row is there.
async function libraryFile(name, content) {
  fs.writeFileSync(path.join(lib.path, name), content);
  let asked = 0;
  return until(async () => {
    if (asked++ % 10 === 0) {
      const res = await srv.request({ path: `/api/library/saomiaolibrary?id=${lib.id}`, headers: admin.headers });
      assert.equal(res.json().status, 1, res.text);
    }
    const row = libRow(name);
    return row && row.content_hash === sha1(content) && row;
  }, { ms: 120000, every: 20, what: `the library's row of ${name}` });
}

// Every file below `root`, by its path from there.
function filesBelow(root) {
  const out = {};
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = `${rel}/${e.name}`;
      if (e.isDirectory()) walk(path.join(d, e.name), p);
      else out[p] = fs.readFileSync(path.join(d, e.name));
    }
  };
  walk(root, '');
  return out;
}

// Every folder below `root` but the trash.
function foldersBelow(root) {
  const out = [];
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (!e.isDirectory()) continue;
      const p = `${rel}/${e.name}`;
      if (p !== '/trash') out.push(p);
      walk(path.join(d, e.name), p);
    }
  };
  walk(root, '');
  return out;
}

// Rows equal the disk: each file row's size and hash are its bytes', each
// file on the disk has its row; no temporary and no journal is left.
function assertSound(what) {
  const rows = cat.rowsOf(drive).filter((r) => r.type === 'file' && r.status === 1);
  const disk = filesBelow(cat.diskRoot(drive));
  for (const r of rows) {
    const bytes = disk[r.path];
    assert.ok(bytes, `${what}: ${r.path} has its content`);
    assert.deepEqual([bytes.length, sha1(bytes)], [r.size, r.content_hash], `${what}: ${r.path} row tells its bytes`);
  }
  assert.deepEqual(Object.keys(disk).sort(), rows.map((r) => r.path).sort(), `${what}: no file without its row`);
  const folders = cat.rowsOf(drive).filter((r) => r.type === 'folder' && r.status === 1).map((r) => r.path);
  assert.deepEqual(foldersBelow(cat.diskRoot(drive)).sort(), folders.sort(), `${what}: no folder without its row`);
  const albumRoot = path.join(store, 'files', 'album', String(owner.id));
  const photos = fs.existsSync(albumRoot) ? Object.entries(filesBelow(albumRoot)) : [];
  const albumRows = cat.db.prepare('SELECT * FROM karuv_album WHERE drive_id=?').all(drive.id);
  const byPath = new Map(albumRows.map((r) => [path.resolve(dir, r.path), r]));
  for (const [p, bytes] of photos) {
    const row = byPath.get(path.join(albumRoot, p));
    assert.ok(row, `${what}: album photo ${p} has its row`);
    assert.deepEqual([String(bytes.length), sha1(bytes)], [row.resourceSize, row.filehash], `${what}: album ${p}`);
  }
  assert.equal(photos.length, albumRows.length, `${what}: every album row has its photo`);
  const libRows = L.rows(lib).filter((r) => r.type === 'file' && r.status === 1);
  const libDisk = filesBelow(lib.path);
  for (const r of libRows) {
    const bytes = libDisk[r.path];
    assert.ok(bytes, `${what}: library ${r.path} has its content`);
    assert.deepEqual([bytes.length, sha1(bytes)], [r.size, r.content_hash], `${what}: library ${r.path} row`);
  }
  assert.deepEqual(Object.keys(libDisk).sort(), libRows.map((r) => r.path).sort(), `${what}: library files and rows`);
  const left = Object.keys(filesBelow(dir)).filter((p) => /\/\.karuv-|\/\.upload-|\.journal$/.test(p));
  assert.deepEqual(left, [], `${what}: nothing stranded`);
}

// ---- The roads ----

// Each road writes `content` to the item `name`: a replace over an existing
// file, or a new item. `make` gives the item's old state (null for none).
const ROADS = [
  {
    road: 'drive editor',
    make: (name) => driveFile(name, TEXT('old')),
    write: (name, content) => cat.post(owner, '/api/file/saveeditor', { content, fileid: driveRow(name).file_id, driveid: String(drive.id) }),
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'library editor',
    make: (name) => libraryFile(name, TEXT('old')),
    write: (name, content) => L.post(admin, 'saveeditor', { content, fileid: libRow(name).file_id, libid: lib.libid }),
    disk: (name) => path.join(lib.path, name),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'WebDAV PUT over a file',
    make: (name) => driveFile(name, TEXT('old')),
    write: (name, content) => davRequest(srv, dav, 'PUT', `/webdav/${name}`, { body: content }),
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.status === 204,
  },
  {
    road: 'WebDAV PUT of a new file',
    make: () => null,
    write: (name, content) => davRequest(srv, dav, 'PUT', `/webdav/${name}`, { body: content }),
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.status === 201,
  },
  {
    road: 'instant upload',
    make: () => null,
    source: (name, content) => driveFile(`src-${name}`, content),
    write: async (name, content) => {
      return up.create(owner, { name, driveid: String(drive.id), p_file_id: 'root', type: 'file', filesize: String(content.length), filehash: sha1(content) });
    },
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.json().msg === '秒传成功',
  },
  {
    road: 'chunked upload',
    make: () => null,
    write: async (name, content) => {
      const { done, start } = await up.uploadLocal(owner, String(drive.id), name, Buffer.from(content));
      return { json: () => done ?? start };
    },
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'library instant upload',
    make: () => null,
    source: (name, content) => libraryFile(`src-${name}`, content),
    write: async (name, content) => {
      return L.post(admin, 'createfile', { name, libid: lib.libid, p_file_id: 'root', type: 'file', filehash: sha1(content) });
    },
    disk: (name) => path.join(lib.path, name),
    ok: (res) => res.json().msg === '秒传成功',
  },
  {
    road: 'library chunked upload',
    make: () => null,
    write: async (name, content) => {
      const hash = sha1(content);
      const started = (await L.post(admin, 'createfile', { name, libid: lib.libid, p_file_id: 'root', type: 'file', filehash: hash })).json();
      if (started.status !== 2) return { json: () => started };
      const { body, type } = formBody({ libid: lib.libid, p_file_id: 'root', hash, filename: name }, [{ filename: '0', data: Buffer.from(content) }]);
      const chunk = await srv.request({ method: 'POST', path: '/api/library/uploadchunk', headers: { ...admin.headers, 'content-type': type }, body });
      if (chunk.json().status !== 1) return chunk;
      return L.post(admin, 'complateupload', { libid: lib.libid, p_file_id: 'root', hash, filename: name, filesize: String(content.length) });
    },
    disk: (name) => path.join(lib.path, name),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'WebDAV COPY of a file',
    make: () => null,
    source: (name, content) => driveFile(`${name}.src`, content),
    write: (name) => {
      return davRequest(srv, dav, 'COPY', `/webdav/${name}.src`, { headers: { destination: `${srv.base}/webdav/${name}` } });
    },
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.status === 201,
  },
  {
    road: 'WebDAV COPY over a file',
    make: (name) => driveFile(name, TEXT('old')),
    source: (name, content) => driveFile(`${name}.src`, content),
    write: (name) => {
      return davRequest(srv, dav, 'COPY', `/webdav/${name}.src`, { headers: { destination: `${srv.base}/webdav/${name}`, overwrite: 'T' } });
    },
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.status === 204,
  },
  {
    road: 'WebDAV COPY of a folder',
    make: () => null,
    source: (name, content) => {
      const top = cat.folder(drive, `${name}.src`);
      fs.mkdirSync(cat.onDisk(drive, top.path));
      const inner = cat.folder(drive, 'in', { parent: top });
      fs.mkdirSync(cat.onDisk(drive, inner.path));
      for (const [at, text] of [[top, content], [inner, 'inner']]) {
        fs.writeFileSync(cat.onDisk(drive, `${at.path}/f.txt`), text);
        cat.add(drive, 'f.txt', 'file', { parent: at, size: Buffer.byteLength(text), content_hash: sha1(text) });
      }
    },
    write: (name) => {
      return davRequest(srv, dav, 'COPY', `/webdav/${name}.src`, { headers: { destination: `${srv.base}/webdav/${name}`, depth: 'infinity' } });
    },
    disk: (name) => cat.onDisk(drive, `/${name}/f.txt`),
    ok: (res) => res.status === 201,
  },
  {
    road: 'save from a share',
    make: () => null,
    source: (name, content) => {
      fs.writeFileSync(cat.onDisk(sharer.drive, `/${name}`), content);
      const row = cat.add(sharer.drive, name, 'file', { size: Buffer.byteLength(content), content_hash: sha1(content) });
      sh.add(row, { sharetype: 'user', touid: owner.id });
    },
    write: (name) => {
      const row = cat.db.prepare('SELECT file_id FROM karuv_files WHERE drive_id=? AND path=?').get(sharer.drive.id, `/${name}`);
      return cat.post(owner, '/api/file/zhuancun', { file_ids: [row.file_id], driveid: String(drive.id), p_file_id: 'root', to_file_id: 'root', shareid: '' });
    },
    disk: (name) => cat.onDisk(drive, `/${name}`),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'album completion',
    make: () => null,
    write: async (name, content) => {
      const hash = sha1(content);
      const fields = { hash, filename: name, localIdentifier: `dev-${name}`, driveid: String(drive.id) };
      const post = (route, body) => up.post(owner, route, body);
      const started = (await post('/api/file/albumcreate', { name, driveid: String(drive.id), filehash: hash, filesize: String(content.length), localIdentifier: `dev-${name}` })).json();
      if (started.status !== 2) return { json: () => started };
      const { body, type } = formBody(fields, [{ filename: '0', data: Buffer.from(content) }]);
      const chunk = await srv.request({ method: 'POST', path: '/api/file/albumuploadchunk', body, headers: { ...owner.headers, 'content-type': type, 'content-length': body.length } });
      if (chunk.json().status !== 1) return chunk;
      return post('/api/file/albumcomplateupload', { ...fields, filesize: String(content.length), createDate: '2024-05-03 10:20:30', thumbcover: '' });
    },
    disk: (name) => path.join(store, 'files', 'album', String(owner.id), '2024', '5', '3', name),
    ok: (res) => res.json().status === 1,
  },
];

let serial = 0;
const newName = (road) => `${road.road.replace(/\W+/g, '-')}-${(serial += 1)}.txt`;

// The bytes at the item: its old content, or none.
function assertOld(road, name, old, what) {
  const disk = road.disk(name);
  if (old === null) assert.ok(!fs.existsSync(disk), `${what}: no file ${name}`);
  else assert.equal(fs.readFileSync(disk, 'utf8'), old, `${what}: the old content byte for byte`);
}

// A filler file that leaves about `room` bytes free on the store.
function fill(room) {
  const filler = path.join(store, 'filler');
  const { bavail, bsize } = fs.statfsSync(store);
  const free = Number(bavail) * Number(bsize);
  fs.writeFileSync(filler, Buffer.alloc(Math.max(0, free - room)));
  return () => fs.rmSync(filler, { force: true });
}

test('on a full disk every write fails whole and the old content stays', async (t) => {
  if (!mounted) return t.skip('mounting a tmpfs is not allowed here');
  const cases = ROADS.map((road) => ({ road, name: newName(road) }));
  for (const c of cases) c.old = (await c.road.make(c.name)) ? TEXT('old') : null;
  // More than the old content and the room left together, so that a write
  // over the old bytes would not fit either. The sources of copies are there
  // before the disk fills.
  const content = TEXT('new', 160 * 1024);
  for (const c of cases) await c.road.source?.(c.name, content);
  const empty = fill(8 * 1024);
  try {
    for (const c of cases) {
      const res = await c.road.write(c.name, content);
      assert.ok(!c.road.ok(res), `${c.road.road}: a write that cannot fit is refused (${res.text})`);
      assertOld(c.road, c.name, c.old, c.road.road);
    }
  } finally {
    empty();
  }
  assertSound('full disk');
});

// Makes every write of the row of `name` in karuv_files and karuv_libfiles
// fail, as a full database would; answers the undo.
function failRows(name) {
  const db = openDb(dir);
  const triggers = [];
  for (const table of ['karuv_files', 'karuv_libfiles', 'karuv_album']) {
    for (const op of ['INSERT', 'UPDATE']) {
      const trigger = `fail_${op}_${table}_${crypto.randomBytes(4).toString('hex')}`.toLowerCase();
      db.exec(`CREATE TRIGGER ${trigger} BEFORE ${op} ON ${table} WHEN NEW.name = '${name}' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END`);
      triggers.push(trigger);
    }
  }
  return () => {
    for (const trigger of triggers) db.exec(`DROP TRIGGER ${trigger}`);
    db.close();
  };
}

test('a row that cannot be written leaves the old content and row', async () => {
  for (const road of ROADS) {
    const name = newName(road);
    const old = (await road.make(name)) ? TEXT('old') : null;
    const content = TEXT('new');
    await road.source?.(name, content);
    const undo = failRows(name);
    try {
      const res = await road.write(name, content);
      assert.ok(!road.ok(res), `${road.road}: refused (${res.text})`);
    } finally {
      undo();
    }
    assertOld(road, name, old, road.road);
    assertSound(road.road);
  }
});

// The named points of an edit a kill may fall on, and whether the write
// has happened once the next start has settled it.
const POINTS = [
  { point: 'edit.journalled', done: false },
  { point: 'edit.placed', done: false },
  { point: 'edit.committed', done: true },
];

test('a kill at any point of a write leaves old content and row or new content and row', async () => {
  // Each case runs on a server that dies at its point; the next start
  // (which dies at the next case's point) settles it first.
  const cases = ROADS.flatMap((road) => POINTS.map((p) => ({ road, ...p })));
  let last = null;
  const check = (c) => {
    const what = `${c.road.road} killed at ${c.point}`;
    if (c.done) assert.equal(fs.readFileSync(c.road.disk(c.name), 'utf8'), c.content, `${what}: the new content`);
    else assertOld(c.road, c.name, c.old, what);
    assertSound(what);
  };
  for (const c of cases) {
    await close();
    await open({ KARUV_TEST_HALT: c.point });
    if (last) check(last);
    c.name = newName(c.road);
    c.old = (await c.road.make(c.name)) ? TEXT('old') : null;
    c.content = TEXT(`new${serial}`);
    await c.road.source?.(c.name, c.content);
    const res = await c.road.write(c.name, c.content).catch((e) => ({ error: e }));
    assert.ok(res.error, `${c.road.road} reached ${c.point}, no reply came (${res.text})`);
    await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    assert.equal(srv.exited.signal, 'SIGKILL', `${c.road.road} killed at ${c.point}`);
    last = c;
  }
  await close();
  await open();
  check(last);
});
