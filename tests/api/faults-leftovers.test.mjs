// Temporary files of the write roads that a kill -9 leaves behind: the next
// start removes them once the port is its own, and a retry after it leaves
// none either.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mountTmpfs, unmount } from './helpers/disks.mjs';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  killWhen, makeWorkdir, mintToken, openDb, runOnce, startServer,
} from './helpers/server.mjs';
import { Catalogue, newFileId } from './helpers/catalogue.mjs';
import { formBody, sha1, PART } from './helpers/uploads.mjs';
import { Libraries } from './helpers/library.mjs';

// Paths below `root` (relative to it) of the files whose names `match` accepts.
function found(root, match) {
  const out = [];
  const walk = (rel) => {
    let entries;
    try { entries = fs.readdirSync(path.join(root, rel), { withFileTypes: true }); } catch { return; }
    for (const e of entries) {
      const p = path.join(rel, e.name);
      if (e.isDirectory()) walk(p);
      else if (match(e.name)) out.push(p);
    }
  };
  walk('');
  return out.sort();
}

const isMerge = (n) => n.startsWith('.upload-');
const isArchive = (n) => n.startsWith('share-') && n.includes('.zip');
const isSettingsTemp = (n) => n.startsWith('.setting.json.tmp-');

function bearer(srv, id = 1) {
  return { authorization: `Bearer ${mintToken(srv.key(), { id: String(id) })}` };
}

function jsonRequest(srv, route, body, id = 1) {
  const text = Buffer.from(JSON.stringify(body));
  return { method: 'POST', path: route, headers: { ...bearer(srv, id), 'content-type': 'application/json' }, body: text };
}

async function send(srv, req) {
  return srv.request({ ...req, headers: { ...req.headers, 'content-length': Buffer.byteLength(req.body ?? '') }, timeoutMs: 120000 });
}

// Chunks last to first, so that nothing is carried and the merge copies and
// hashes every byte: long enough for the kill to land inside it.
async function sendChunks(srv, route, fields, data, size, id = 1) {
  for (let n = Math.ceil(data.length / size) - 1; n >= 0; n -= 1) {
    const { body, type } = formBody(fields, [{ filename: String(n), data: data.subarray(n * size, (n + 1) * size) }]);
    const res = await srv.request({
      method: 'POST', path: route, body, timeoutMs: 60000,
      headers: { ...bearer(srv, id), 'content-type': type, 'content-length': body.length },
    });
    assert.equal(res.json().status, 1, res.text);
  }
}

const BIG = 4 * PART + 1234;

// The port takes connections once bound, before the sweep; a request is
// answered only after it.
async function served(srv) {
  assert.equal((await srv.get('/nowhere')).status, 200);
}

// Each road: `prepare(srv, tag)` readies one write and answers the request
// that makes the temporary, `where(dir)` the folder its temporaries live
// in, `match` their names, and `done(reply)` whether a retry succeeded.
const roads = [
  {
    name: 'a chunked completion on a local drive',
    where: (dir) => path.join(dir, 'files'),
    match: isMerge,
    async prepare(srv, tag) {
      const data = crypto.randomBytes(BIG);
      const name = `big-${tag}.bin`;
      const hash = sha1(data);
      const start = await send(srv, jsonRequest(srv, '/api/file/create', {
        name, driveid: '1', p_file_id: 'root', type: 'file', filesize: String(data.length), filehash: hash,
      }));
      assert.equal(start.json().status, 2, start.text);
      await sendChunks(srv, '/api/file/uploadchunkv2', { hash, filename: name, p_file_id: 'root', driveid: '1' }, data, PART);
      return jsonRequest(srv, '/api/file/complateuploadv2', { hash, filename: name, filesize: String(data.length), p_file_id: 'root', driveid: '1' });
    },
    done: (res) => res.json().status === 1,
  },
  {
    name: 'an album completion',
    where: (dir) => path.join(dir, 'files'),
    match: isMerge,
    async prepare(srv, tag) {
      const data = crypto.randomBytes(BIG);
      const name = `IMG_${tag}.HEIC`;
      const hash = sha1(data);
      const local = `dev-${tag}`;
      const start = await send(srv, jsonRequest(srv, '/api/file/albumcreate', {
        name, driveid: '1', filehash: hash, filesize: String(data.length), localIdentifier: local,
      }));
      assert.equal(start.json().status, 2, start.text);
      await sendChunks(srv, '/api/file/albumuploadchunk', { hash, filename: name, localIdentifier: local, driveid: '1' }, data, PART);
      return jsonRequest(srv, '/api/file/albumcomplateupload', {
        hash, filename: name, filesize: String(data.length), localIdentifier: local, driveid: '1',
        createDate: '2024-05-03 10:20:30', thumbcover: '',
      });
    },
    done: (res) => res.json().status === 1,
  },
  {
    name: 'a library completion',
    where: (dir) => path.join(dir, 'lib', 'trash'),
    match: isMerge,
    async prepare(srv, tag) {
      const libPath = path.join(srv.dir, 'lib');
      if (!fs.existsSync(libPath)) {
        fs.mkdirSync(libPath);
        assert.equal((await send(srv, jsonRequest(srv, '/api/library/save', { name: 'team', path: libPath }))).json().status, 1);
      }
      const db = openDb(srv.dir);
      const libid = String(db.prepare("SELECT id FROM karuv_library WHERE name='team'").get().id);
      db.close();
      const data = crypto.randomBytes(BIG);
      const name = `big-${tag}.bin`;
      const hash = sha1(data);
      const start = await send(srv, jsonRequest(srv, '/api/library/createfile', { libid, p_file_id: 'root', type: 'file', name, filehash: hash }));
      assert.equal(start.json().status, 2, start.text);
      await sendChunks(srv, '/api/library/uploadchunk', { libid, p_file_id: 'root', hash, filename: name }, data, PART);
      return jsonRequest(srv, '/api/library/complateupload', { libid, p_file_id: 'root', hash, filename: name, filesize: String(data.length) });
    },
    done: (res) => res.json().status === 1,
  },
  {
    name: "a visitor's folder download",
    where: (dir) => path.join(dir, 'tmp'),
    match: isArchive,
    async prepare(srv, tag) {
      const cat = new Catalogue(srv);
      const drive = { id: 1, uid: 1, type: 'local', policy: { path: './files' } };
      const layout = {};
      for (let i = 0; i < 3; i += 1) layout[`part${i}.bin`] = crypto.randomBytes(2 * PART).toString('latin1');
      const rows = cat.build(drive, { [`shared-${tag}`]: layout });
      const share = cat.db.prepare("INSERT INTO karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype) VALUES (1,1,?,?,'zip',?,0,'passcode')")
        .run(newFileId(), rows[`/shared-${tag}`].file_id, Math.floor(Date.now() / 1000));
      const shareId = cat.db.prepare('SELECT share_id FROM karuv_share WHERE id=?').get(share.lastInsertRowid).share_id;
      cat.close();
      return { method: 'GET', path: `/sdown/${shareId}?passcode=zip`, headers: {}, body: '' };
    },
    done: (res) => res.status === 200 && res.body.length > 6 * PART,
  },
  {
    name: 'a settings save',
    where: (dir) => path.join(dir, 'conf'),
    match: isSettingsTemp,
    // A long text makes the write of the copy take a while.
    prepare: async (srv, tag) => jsonRequest(srv, '/api/set/savesetting', { domain_title: tag, domain_description: 'd'.repeat(8 << 20) }),
    done: (res) => res.json().status === 1,
  },
];

for (const road of roads) {
  test(`a kill during ${road.name} leaves temporaries that the next start removes`, async () => {
    const dir = await makeWorkdir('karuv-leftover');
    let srv = await startServer({ dir });
    let req;
    let left = [];
    try {
      // The kill may come after the temporary has gone; then again.
      for (let attempt = 1; attempt <= 5 && left.length === 0; attempt += 1) {
        req = await road.prepare(srv, `${attempt}`);
        await killWhen(srv, req, () => found(road.where(dir), road.match).length > 0);
        left = found(road.where(dir), road.match);
        srv = await startServer({ dir });
        await served(srv);
        if (left.length === 0) continue;
        assert.deepEqual(found(road.where(dir), road.match), [], `the start removes ${left.join(', ')}\n${srv.dump()}`);
      }
      assert.ok(left.length > 0, 'a kill landed while a temporary was on the disk');
      const again = await send(srv, req);
      assert.ok(road.done(again), `the retry succeeds: ${again.status} ${again.body.subarray(0, 200)}`);
      assert.deepEqual(found(road.where(dir), road.match), [], 'the retry leaves none');
    } finally {
      await srv.kill();
    }
  });
}

test('start-up removes only temporaries of its own names, and only once the port is its own', async () => {
  const dir = await makeWorkdir('karuv-sweep');
  const srv = await startServer({ dir });
  const db = openDb(dir);
  const libPath = path.join(dir, 'lib');
  fs.mkdirSync(libPath);
  assert.equal((await send(srv, jsonRequest(srv, '/api/library/save', { name: 'team', path: libPath }))).json().status, 1);
  const libid = db.prepare("SELECT id FROM karuv_library WHERE name='team'").get().id;
  // A bin item that happens to bear a merge's name keeps it.
  db.prepare("INSERT INTO karuv_libfiles (uid,libid,file_id,p_file_id,name,status,type,path,deep) VALUES (1,?,?,'trash','.upload-Kept01',0,'file','/trash/.upload-Kept01',0)")
    .run(libid, newFileId());
  db.close();
  const id = 'a'.repeat(40);
  const plant = {
    gone: ['conf/.setting.json.tmp-Ab12Cd', `tmp/share-${id}.zip`, `tmp/share-${id}.zip.Xy12Zq`, 'files/.upload-Ab12Cd',
      'files/.upload-Ab12Cd-joined', 'lib/trash/.upload-Qw12Er', 'thumb/.ff00.jpg.tmp-Ab12Cd', 'updatetmp'],
    kept: ['files/1/.upload-Ab12Cd', 'lib/.upload-Ab12Cd', 'lib/trash/.upload-Kept01', 'conf/setting.json.bak',
      'conf/.setting.json.tmp-short', 'tmp/share-notes.txt', 'files/.upload-toolong1', 'thumb/2024/.ff00.jpg.tmp-Ab12Cd',
      'conf/updatetmp'],
  };
  for (const rel of [...plant.gone, ...plant.kept]) {
    fs.mkdirSync(path.dirname(path.join(dir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dir, rel), rel);
  }
  const present = () => [...plant.gone, ...plant.kept].filter((rel) => fs.existsSync(path.join(dir, rel))).sort();
  try {
    // A second server on the same folder cannot take the port: it ends, and
    // what the first one may be writing stays.
    const second = await runOnce(dir);
    assert.equal(second.code, 1, second.stdout + second.stderr);
    assert.match(second.stderr, /address already in use/);
    assert.deepEqual(present(), [...plant.gone, ...plant.kept].sort());
  } finally {
    await srv.kill();
  }
  const next = await startServer({ dir });
  try {
    await served(next);
    assert.deepEqual(present(), [...plant.kept].sort(), next.dump());
  } finally {
    await next.kill();
  }
});

// A restore into a library on another file system copies, commits, then
// sets the source aside in the bin under a temporary name and removes it.
const RESTORED = [
  { what: 'a file', name: 'kept.txt', files: { '/kept.txt': 'kept' } },
  { what: 'a folder', name: 'tree', files: { '/tree/one.txt': '1', '/tree/sub/two.txt': '2' } },
];

test('a kill once a restore across file systems has committed leaves no item for its source, and start-up removes it', async (t) => {
  const dir = await makeWorkdir('aside');
  const mnt = path.join(dir, 'tmpfs');
  if (!mountTmpfs(mnt, '16m')) {
    t.skip('mounting a tmpfs is not allowed here');
    return;
  }
  let srv;
  let L;
  const open = async (env = {}) => {
    srv = await startServer({ dir, env });
    L = new Libraries(srv);
    return L.admin();
  };
  const close = async () => {
    L?.close();
    await srv?.kill();
  };
  try {
    let admin = await open();
    const a = await L.addLibrary(admin);
    const target = path.join(mnt, 'lib');
    fs.mkdirSync(target);
    await L.ok(admin, 'save', { name: 'ontmpfs', path: target });
    const b = { id: L.db.prepare("SELECT id FROM karuv_library WHERE name='ontmpfs'").get().id, path: target };
    b.libid = String(b.id);
    for (const c of RESTORED) {
      for (const [rel, content] of Object.entries(c.files)) L.put(a, rel, content);
      await L.scan(admin, a);
      await L.settled(a);
      const row = L.byPath(a, `/${c.name}`);
      assert.ok(row, `${c.what}: catalogued`);
      await L.ok(admin, 'deletefiles', { fileids: [row.file_id], libid: a.libid });
      await close();

      // Dies with the restore committed and its source renamed aside,
      // before the source is removed.
      admin = await open({ KARUV_TEST_HALT: 'edit.aside' });
      const body = { file_ids: [row.file_id], p_file_id: 'trash', to_file_id: 'root', tolibid: b.libid };
      const res = await L.call(admin, 'restore', body).catch((e) => ({ error: e }));
      assert.ok(res.error, `${c.what}: killed before the reply (${JSON.stringify(res)})`);
      await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
      assert.equal(srv.exited.signal, 'SIGKILL', c.what);
      L.close();

      admin = await open();
      for (const lib of [a, b]) {
        await L.scan(admin, lib);
        await L.settled(lib);
      }
      for (const [rel, content] of Object.entries(c.files)) {
        assert.equal(fs.readFileSync(path.join(target, rel), 'utf8'), content, `${c.what}: ${rel} restored`);
      }
      assert.equal(L.byPath(b, `/${c.name}`)?.file_id, row.file_id, `${c.what}: the restored row`);
      const strays = L.db.prepare("SELECT path FROM karuv_libfiles WHERE path LIKE '%/.karuv-%'").all();
      assert.deepEqual(strays, [], `${c.what}: no row for the source set aside`);
      assert.deepEqual(L.rows(a).filter((r) => r.status === 1), [], `${c.what}: nothing back in the first library`);
      assert.deepEqual(fs.readdirSync(path.join(a.path, 'trash')), [], `${c.what}: the source is gone from the bin`);
    }
  } finally {
    await close();
    unmount(mnt);
  }
});
