// New folders and empty files on every road that makes them on a local
// disk, against the real binary: a kill at each point around the entry's
// name and its row's commit (KARUV_TEST_HALT), or while another process
// holds the database's write lock, leaves after the next start alone no
// entry without its row and no row without its entry, the lists' totals
// equal to the disk, and no temporary or journal entry behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { killWhen, makeWorkdir, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Libraries } from './helpers/library.mjs';
import { Shares } from './helpers/shares.mjs';
import { addMount } from './helpers/webdav.mjs';
import { until } from './helpers/waits.mjs';

let dir;
let srv;
let cat;
let L;
let owner;
let drive;
let sharer;
let dav;
let admin;
let lib;

async function open(env = {}) {
  srv = await startServer({ dir, env });
  cat = new Catalogue(srv);
  L = new Libraries(srv);
}

async function close() {
  cat?.close();
  L?.close();
  await srv?.kill();
}

const downloads = () => path.join(dir, 'aria2', 'downloadtmp');

before(async () => {
  dir = await makeWorkdir('creations');
  srv = await startServer({ dir, settings: { aria2_rpcurl: '', aria2_tmp_dir: path.join(dir, 'aria2'), auth_admin_user: 'admin,maker' } });
  cat = new Catalogue(srv);
  L = new Libraries(srv);
  const policy = cat.addPolicy('local', { path: './files' });
  owner = cat.addUser({ username: 'maker' });
  drive = cat.addDrive(owner, policy);
  fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
  sharer = cat.localDrive(policy);
  dav = await addMount(cat, owner, drive);
  admin = L.admin();
  lib = await L.addLibrary(admin, 'lib');
});

after(close);

const LOCKINFO = '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
  + '<D:locktype><D:write/></D:locktype></D:lockinfo>';

const json = (who, route, body) => ({
  method: 'POST', path: route, body: JSON.stringify(body),
  headers: { ...who.headers, 'content-type': 'application/json' },
});
const webdav = (method, name, headers = {}, body = '') => ({
  method, path: `/webdav/${encodeURIComponent(name)}`, body, headers: { authorization: dav.auth, ...headers },
});

// Each road makes the entry `name` at the top of the drive or the library:
// `source` readies what it needs, `request` is the write, `ok` its answer;
// `kept`: the row is there before; `later` (the offline transfer) runs
// after its answer, and again at the next start while unfinished, until
// `settled` tells it ended.
const driveTop = {
  disk: (name) => cat.onDisk(drive, `/${name}`),
  row: (name) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, `/${name}`),
};
const ROADS = [
  {
    road: 'WebDAV MKCOL', ...driveTop, type: 'folder',
    request: (name) => webdav('MKCOL', name),
    ok: (res) => res.status === 201,
  },
  {
    // The row is there already; the folder is made for it.
    road: 'WebDAV MKCOL at a folder row without its folder', ...driveTop, type: 'folder', kept: true,
    source: (name) => cat.folder(drive, name),
    request: (name) => webdav('MKCOL', name),
    ok: (res) => res.status === 201,
  },
  {
    road: 'WebDAV LOCK of a new name', ...driveTop, type: 'file',
    request: (name) => webdav('LOCK', name, { depth: '0', 'content-type': 'application/xml' }, LOCKINFO),
    ok: (res) => res.status === 201,
  },
  {
    road: 'new folder of the drive', ...driveTop, type: 'folder',
    request: (name) => json(owner, '/api/file/create', { name, driveid: String(drive.id), p_file_id: 'root', type: 'folder' }),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'new folder of a library', type: 'folder',
    disk: (name) => path.join(lib.path, name),
    row: (name) => L.byPath(lib, `/${name}`),
    request: (name) => json(admin, '/api/library/createfolder', { name, libid: lib.libid, p_file_id: 'root', type: 'folder' }),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'save of a shared folder', ...driveTop, type: 'folder',
    source: (name) => {
      const row = cat.folder(sharer.drive, name);
      fs.mkdirSync(cat.onDisk(sharer.drive, row.path));
      new Shares(cat).add(row, { sharetype: 'user', touid: owner.id });
      return row;
    },
    request: (name, row) => json(owner, '/api/file/zhuancun', {
      file_ids: [row.file_id], driveid: String(drive.id), p_file_id: 'root', to_file_id: 'root', shareid: '',
    }),
    ok: (res) => res.json().status === 1,
  },
  {
    road: 'offline transfer of a folder', ...driveTop, type: 'folder', later: true,
    source: (name) => {
      const own = path.join(downloads(), `1700000000${String(serial).padStart(9, '0')}`);
      fs.mkdirSync(path.join(own, name), { recursive: true });
      fs.writeFileSync(path.join(own, name, 'in.txt'), 'inside');
      return Number(cat.db.prepare(`INSERT INTO karuv_download (uid,driveid,status,type,src,gid,parent,pfileid,dst,addtime,zcstatus)
        VALUES (?,?,4,0,'http://x/y','g',?,'root','/',1,3)`).run(owner.id, drive.id, own).lastInsertRowid);
    },
    request: (name, id) => json(owner, '/api/aria2/retryzhuancun', { id: String(id) }),
    ok: (res) => res.json().status === 1,
    settled: (id) => cat.db.prepare('SELECT zcstatus FROM karuv_download WHERE id=?').get(id).zcstatus === 1,
  },
];

let serial = 0;
const newName = (road) => `${road.road.replace(/\W+/g, '-')}-${(serial += 1)}${road.type === 'file' ? '.txt' : ''}`;

const send = (req) => srv.request({ ...req, headers: { ...req.headers, 'content-length': Buffer.byteLength(req.body) }, timeoutMs: 30000 });

// Every entry below `root` whose name the server gives its temporaries.
function temporaries(root) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.name.startsWith('.karuv-tmp-')) out.push(path.relative(root, path.join(d, e.name)));
      if (e.isDirectory()) walk(path.join(d, e.name));
    }
  };
  walk(root);
  return out;
}

// Rows equal the disk in the drive and the library, the top folders' list
// totals count what their disks hold, and nothing is left: no temporary,
// and a journal, where one stays between edits, emptied.
async function assertSound(what) {
  cat.assertAgree(drive);
  L.agree(lib, what);
  const top = (d) => fs.readdirSync(d).filter((n) => n !== 'trash').length;
  const list = (await send(json(owner, '/api/file/list', { driveid: String(drive.id), p_file_id: 'root', page: 1, limit: 2 }))).json();
  assert.equal(list.total, top(cat.diskRoot(drive)), `${what}: the drive's top folder total`);
  const shown = (await send(json(admin, '/api/library/filelist', { libid: lib.libid, p_file_id: 'root', page: 1, limit: 2 }))).json();
  assert.equal(shown.total, top(lib.path), `${what}: the library's top folder total`);
  assert.deepEqual(temporaries(dir), [], `${what}: no temporary left`);
  const journals = fs.readdirSync(path.join(dir, 'data')).filter((n) => n.endsWith('.journal'))
    .filter((n) => fs.readFileSync(path.join(dir, 'data', n))[0] !== 0x0a);
  assert.deepEqual(journals, [], `${what}: no journal entry left`);
}

// The entry and its row are both there, of the road's type, or neither.
function assertMade(c, made, what) {
  const row = c.road.row(c.name);
  const st = fs.lstatSync(c.road.disk(c.name), { throwIfNoEntry: false });
  if (!made) {
    assert.deepEqual([row, st], [undefined, undefined], `${what}: neither the entry nor its row`);
    return;
  }
  assert.ok(row && st, `${what}: the entry (${!!st}) and its row (${!!row})`);
  assert.equal(row.type, c.road.type, `${what}: a ${c.road.type} row`);
  assert.equal(st.isDirectory(), c.road.type === 'folder', `${what}: a ${c.road.type} on the disk`);
  if (c.road.type === 'file') assert.equal(st.size, 0, `${what}: an empty file`);
}

async function settled(c) {
  if (c.road.settled) await until(() => c.road.settled(c.source), { what: `${c.road.road}: the transfer ended`, detail: () => srv.dump() });
}

test('every road answers a new entry with its row and leaves nothing behind', async () => {
  for (const road of ROADS) {
    const c = { road, name: newName(road) };
    c.source = road.source?.(c.name);
    const res = await send(road.request(c.name, c.source));
    assert.ok(road.ok(res), `${road.road}: ${res.status} ${res.text}`);
    await settled(c);
    assertMade(c, true, road.road);
    await assertSound(road.road);
  }
});

// The named points of an edit a kill may fall on, and whether the entry
// stays with its row once the next start has settled it.
const POINTS = [
  { point: 'edit.journalled', made: false },
  { point: 'edit.made', made: false },
  { point: 'edit.placed', made: false },
  { point: 'edit.committed', made: true },
];

test('a kill at any point of a new entry leaves it with its row or neither', async () => {
  // A row there before with no folder yet stays so until its folder is made.
  const cases = ROADS.flatMap((road) => POINTS.filter((p) => !road.kept || p.point !== 'edit.journalled').map((p) => ({ road, ...p })));
  const check = async (c) => {
    const what = `${c.road.road} killed at ${c.point}`;
    // An unfinished transfer runs again at the start and makes it anew.
    await settled(c);
    assertMade(c, c.made || c.road.later || c.road.kept, what);
    await assertSound(what);
  };
  // Each case runs on a server that dies at its point; the next start, which
  // dies at the next case's point, settles it first. A transfer that runs
  // again at the start is checked on a start of its own.
  let last = null;
  for (const c of cases) {
    const what = `${c.road.road} killed at ${c.point}`;
    await close();
    await open({ KARUV_TEST_HALT: c.point });
    if (last) await check(last);
    c.name = newName(c.road);
    c.source = c.road.source?.(c.name);
    const res = await send(c.road.request(c.name, c.source)).catch((error) => ({ error }));
    if (c.road.later) assert.ok(c.road.ok(res), `${what}: the transfer is taken (${res.text})`);
    else assert.ok(res.error, `${what}: the point is reached, no answer comes (${res.status} ${res.text})`);
    await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    assert.equal(srv.exited.signal, 'SIGKILL', `${what}\n${srv.dump()}`);
    last = c;
    if (!c.road.later) continue;
    await close();
    await open();
    await check(c);
    last = null;
  }
  await close();
  await open();
  if (last) await check(last);
});

test('a new entry whose row waits for another process\'s write lock goes with a kill', async () => {
  for (const road of ROADS.filter((r) => !r.later)) {
    const c = { road, name: newName(road) };
    c.source = road.source?.(c.name);
    const target = road.disk(c.name);
    // The row's transaction cannot begin: the kill comes while it waits,
    // once the name is there.
    const what = `${road.road} killed while waiting for the lock`;
    let seen = false;
    cat.db.exec('BEGIN IMMEDIATE');
    try {
      await killWhen(srv, road.request(c.name, c.source), () => (seen = fs.existsSync(target)), 30000);
    } finally {
      cat.db.exec('ROLLBACK');
    }
    assert.ok(seen, `${what}: the name appeared\n${srv.dump()}`);
    await close();
    await open();
    assertMade(c, !!road.kept, what);
    await assertSound(what);
  }
});

test('a name the disk holds without a row is used for a new folder when it is a folder, and refused otherwise', async () => {
  const refused = (res) => res.status === 405 || res.json().msg === '新建文件夹失败';
  const cases = [
    ['WebDAV MKCOL', 'folder', refused],
    ['WebDAV MKCOL', 'file', refused],
    ['new folder of the drive', 'folder', (res) => res.json().status === 1],
    ['new folder of the drive', 'file', refused],
    ['new folder of a library', 'folder', (res) => res.json().status === 1],
    ['new folder of a library', 'file', refused],
  ];
  for (const [name, held, answer] of cases) {
    const road = ROADS.find((r) => r.road === name);
    const c = { road, name: newName(road) };
    const what = `${name} where a ${held} lies`;
    const disk = road.disk(c.name);
    if (held === 'folder') fs.mkdirSync(disk);
    else fs.writeFileSync(disk, 'not a folder');
    const before = fs.statSync(disk).ino;
    const res = await send(road.request(c.name));
    assert.ok(answer(res), `${what}: ${res.status} ${res.text}`);
    assert.equal(fs.statSync(disk).ino, before, `${what}: the entry stays as it was`);
    const row = road.row(c.name);
    if (held === 'file') {
      assert.equal(fs.readFileSync(disk, 'utf8'), 'not a folder', `${what}: the file keeps its bytes`);
      assert.equal(row, undefined, `${what}: no row`);
      fs.rmSync(disk);
    } else if (road.road === 'WebDAV MKCOL') {
      fs.rmdirSync(disk);
    } else {
      assert.equal(row?.type, 'folder', `${what}: its row`);
    }
  }
  await assertSound('names held on the disk');
});
