// Every road that adds bytes to a drive is weighed against its capacity,
// against the real binary. A chunked upload's or album backup's start
// counts the sizes that the caller's unfinished uploads on the drive
// declared (also across a restart, until their folders go after 7 days);
// album chunks stay within the claimed size plus one chunk; instant
// uploads, editor saves and WebDAV PUT and COPY are weighed under the
// drive's lock and a refusal writes nothing; an instant copy takes its name
// columns from its own name. Last, 50 clients on every weighed road at once
// fill a 10 MB drive to at most its capacity, with rows equal to disk.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { Uploads, chunkDir, formBody, sha1, tmpUsage, PART } from './helpers/uploads.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';
import { poll } from './helpers/waits.mjs';

const MB = 1048576;
const mb = (x) => Math.floor(x * MB);
const DAY = 24 * 3600;
const FULL = { msg: '存储空间容量不足', status: -1 };

let srv;
let cat;
let up;
let sh;
let policy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  up = new Uploads(cat);
  sh = new Shares(cat);
  policy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// A new user with a local drive of `capacity` bytes and its folder.
function driveOf(capacity, c = cat) {
  const user = c.addUser();
  const drive = c.addDrive(user, c === cat ? policy : c.policy, { capacity });
  fs.mkdirSync(c.diskRoot(drive), { recursive: true });
  return { user, drive, driveid: String(drive.id) };
}

const startBody = (driveid, name, size, hash = sha1(name)) => ({
  name, driveid, p_file_id: 'root', type: 'file', filesize: String(size), filehash: hash,
});
const startOf = (u, o, name, size, hash) => u.create(o.user, startBody(o.driveid, name, size, hash)).then((r) => r.json());

// ---- The album, as the app drives it ----

function albumPost(o, route, body) {
  return up.post(o.user, `/api/file/${route}`, body).then((r) => r.json());
}
const albumStart = (o, name, size, hash = sha1(name)) => albumPost(o, 'albumcreate', {
  name, driveid: o.driveid, filehash: hash, filesize: String(size), localIdentifier: `dev-${name}`,
});
function albumChunk(o, name, hash, n, data) {
  const { body, type } = formBody({ hash, filename: name, localIdentifier: `dev-${name}`, driveid: o.driveid },
    [{ filename: String(n), data }]);
  return srv.request({
    method: 'POST', path: '/api/file/albumuploadchunk', body, timeoutMs: 60000,
    headers: { ...o.user.headers, 'content-type': type, 'content-length': body.length },
  }).then((r) => r.json());
}
const albumComplete = (o, name, data) => albumPost(o, 'albumcomplateupload', {
  hash: sha1(data), filename: name, filesize: String(data.length), localIdentifier: `dev-${name}`,
  driveid: o.driveid, createDate: '2024-05-03 10:20:30', thumbcover: '',
});
async function albumBackup(o, name, data) {
  const s = await albumStart(o, name, data.length, sha1(data));
  if (s.status !== 2) return s;
  const c = await albumChunk(o, name, sha1(data), 0, data);
  if (c.status !== 1) return c;
  return albumComplete(o, name, data);
}

// Bytes the drive's rows and album rows hold.
function usedOf(drive, c = cat) {
  const files = c.db.prepare('SELECT coalesce(sum(size),0) AS n FROM karuv_files WHERE drive_id=?').get(drive.id).n;
  const album = c.db.prepare('SELECT coalesce(sum(CAST(resourceSize AS INTEGER)),0) AS n FROM karuv_album WHERE drive_id=?').get(drive.id).n;
  return files + album;
}

// cat.build with each file row's hash that of its bytes.
function build(drive, layout) {
  const rows = cat.build(drive, layout);
  for (const r of Object.values(rows)) {
    if (r.type === 'file') cat.set(r, { content_hash: sha1(fs.readFileSync(cat.onDisk(drive, r.path))) });
  }
  return rows;
}

// Rows equal disk: the same tree, each file row's size and hash those of
// its bytes, each album row's file there with its size and nothing else in
// the album folder.
function assertRowsAreDisk(drive) {
  cat.assertAgree(drive);
  for (const r of cat.rowsOf(drive).filter((x) => x.type === 'file')) {
    const bytes = fs.readFileSync(cat.onDisk(drive, r.path));
    assert.deepEqual([bytes.length, sha1(bytes)], [r.size, r.content_hash], r.path);
  }
  const album = cat.db.prepare('SELECT path,resourceSize FROM karuv_album WHERE drive_id=?').all(drive.id);
  for (const a of album) assert.equal(fs.statSync(a.path).size, Number(a.resourceSize), a.path);
  const folder = path.join(srv.dir, 'files', 'album', String(drive.uid));
  const onDisk = [];
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else onDisk.push(path.join(d, e.name));
    }
  };
  walk(folder);
  assert.deepEqual(onDisk.map((p) => path.resolve(p)).sort(), album.map((a) => path.resolve(srv.dir, a.path)).sort(), 'album files');
}

describe('unfinished uploads count at the start', () => {
  test('30 starts side by side: one is under way, the rest refused; its own start again counts once, its completion frees its share', async () => {
    const o = driveOf(MB);
    const size = mb(0.9);
    const starts = await Promise.all(Array.from({ length: 30 }, (_, i) => startOf(up, o, `p${i}.bin`, size)));
    const going = starts.map((s, i) => [s, i]).filter(([s]) => s.status === 2);
    assert.equal(going.length, 1, JSON.stringify(starts));
    assert.ok(starts.filter((s) => s.status !== 2).every((s) => s.msg === FULL.msg), JSON.stringify(starts));
    const name = `p${going[0][1]}.bin`;
    // Chunks of the refused starts find no upload to go into.
    const before = tmpUsage(srv.dir);
    const other = name === 'p0.bin' ? 'p1.bin' : 'p0.bin';
    assert.equal((await up.chunk(o.user, { driveid: o.driveid, hash: sha1(other), filename: other }, 0, Buffer.alloc(1000))).json().msg, '参数错误');
    assert.deepEqual(tmpUsage(srv.dir), before);

    assert.equal((await startOf(up, o, name, size)).status, 2, 'a start again counts its own size once');
    // The drive's album counts the same unfinished bytes.
    assert.deepEqual(await albumStart(o, 'a.heic', mb(0.2)), FULL);

    // The completion stores the bytes it merged (their own hash); the
    // upload's share of the drive goes with its chunk folder.
    const data = crypto.randomBytes(size);
    assert.equal((await up.chunk(o.user, { driveid: o.driveid, hash: sha1(name), filename: name }, 0, data)).json().status, 1);
    const done = await up.complete(o.user, { hash: sha1(name), filename: name, filesize: String(size), p_file_id: 'root', driveid: o.driveid });
    assert.equal(done.json().status, 1, done.text);
    assert.equal(usedOf(o.drive), size);
    assert.equal((await startOf(up, o, 'rest.bin', MB - size)).status, 2, 'what the completion stored is no longer pending');
    assert.deepEqual(await startOf(up, o, 'more.bin', 1), FULL);
  });

  test('album and drive starts weigh each other', async () => {
    const o = driveOf(MB);
    assert.equal((await startOf(up, o, 'drive.bin', mb(0.6))).status, 2);
    assert.deepEqual(await albumStart(o, 'a.heic', mb(0.6)), FULL);
    // Together they may fill the drive exactly.
    assert.equal((await albumStart(o, 'b.heic', MB - mb(0.6))).status, 2);
    assert.deepEqual(await startOf(up, o, 'more.bin', 1), FULL);
    // A start again of an upload under way counts its own size once.
    assert.equal((await albumStart(o, 'b.heic', MB - mb(0.6))).status, 2);
    assert.equal((await startOf(up, o, 'drive.bin', mb(0.6))).status, 2);
  });

  test('an album start claiming 1 byte takes at most one chunk more', async () => {
    const o = driveOf(10 * MB);
    const hash = sha1('claimed');
    assert.equal((await albumStart(o, 'big.mov', 1, hash)).status, 2);
    const before = tmpUsage(srv.dir);
    assert.deepEqual(await albumChunk(o, 'big.mov', hash, 0, Buffer.alloc(PART + 2)), { msg: '参数错误', status: -1 });
    assert.deepEqual(tmpUsage(srv.dir), before, 'a refused chunk leaves nothing');
    assert.equal((await albumChunk(o, 'big.mov', hash, 0, Buffer.alloc(PART + 1))).status, 1);
    assert.deepEqual(await albumChunk(o, 'big.mov', hash, 1, Buffer.alloc(1)), { msg: '参数错误', status: -1 });
  });

  test('unfinished uploads still count after a restart, until their folders go after 7 days', async () => {
    const s = await startServer();
    const c = new Catalogue(s);
    c.policy = c.addPolicy('local', { path: './files' });
    const o = driveOf(MB, c);
    try {
      assert.equal((await startOf(new Uploads(c), o, 'held.bin', mb(0.9))).status, 2);
      assert.equal((await new Uploads(c).post(o.user, '/api/file/albumcreate', {
        name: 'held.heic', driveid: o.driveid, filehash: sha1('h'), filesize: String(mb(0.05)), localIdentifier: 'd',
      })).json().status, 2);
      await s.kill();
      const again = await startServer({ dir: s.dir, env: { KARUV_CHUNK_SWEEP: '@every 1s' } });
      const c2 = new Catalogue(again);
      try {
        const u2 = new Uploads(c2);
        assert.deepEqual(await startOf(u2, o, 'new.bin', mb(0.1)), FULL, 'the upload under way before the restart still counts');
        const dir = chunkDir(s.dir, { uid: o.user.id, driveid: o.driveid, hash: sha1('held.bin'), filename: 'held.bin' });
        const t = Date.now() / 1000 - 7.1 * DAY;
        fs.utimesSync(dir, t, t);
        await poll(() => !fs.existsSync(dir), { ms: 20000, every: 25 });
        assert.equal(fs.existsSync(dir), false, 'the sweep takes the old folder');
        assert.equal((await startOf(u2, o, 'new.bin', mb(0.1))).status, 2, 'its share went with it');
        assert.deepEqual(await startOf(u2, o, 'more.bin', mb(0.9)), FULL, 'the album start and the new one still count');
      } finally {
        c2.close();
        await again.kill();
      }
    } finally {
      c.close();
      await s.kill();
    }
  });
});

describe('instant uploads', () => {
  test('50 copies of a 2 MiB file side by side stop at the capacity', async () => {
    const o = driveOf(10 * MB);
    const data = crypto.randomBytes(2 * MB);
    assert.equal((await up.uploadLocal(o.user, o.driveid, 'source.bin', data)).done.status, 1);
    const replies = await Promise.all(Array.from({ length: 50 }, (_, i) => startOf(up, o, `copy${i}.bin`, data.length, sha1(data))));
    const copied = replies.filter((r) => r.status === 1);
    assert.ok(copied.every((r) => r.msg === '秒传成功'));
    assert.ok(replies.filter((r) => r.status !== 1).every((r) => r.msg === FULL.msg), JSON.stringify(replies));
    assert.equal(copied.length, 4, 'five files of 2 MiB fill 10 MB');
    assert.equal(usedOf(o.drive), 10 * MB);
    assertRowsAreDisk(o.drive);
  });

  test('a copy takes extension, category and content type from its own name', async () => {
    const o = driveOf(10 * MB);
    const jpeg = Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), crypto.randomBytes(2000)]);
    const src = (await up.uploadLocal(o.user, o.driveid, 'x.jpg', jpeg)).done;
    assert.deepEqual([cat.row(src.fileid).file_extension, cat.row(src.fileid).content_type], ['jpg', 'image/jpeg']);
    const cols = (id) => { const r = cat.row(id); return [r.name, r.file_extension, r.category, r.content_type, r.content_hash, r.size]; };
    const cases = [
      ['x.txt', 'txt', 'doc', 'application/octet-stream'],
      ['noext', '', 'others', 'application/octet-stream'],
      ['y.PNG', 'png', 'images', 'image/png'],
    ];
    for (const [name, ext, category, type] of cases) {
      const r = await startOf(up, o, name, jpeg.length, sha1(jpeg));
      assert.equal(r.msg, '秒传成功', name);
      assert.deepEqual(cols(r.fileid), [name, ext, category, type, sha1(jpeg), jpeg.length], name);
    }
    // A public share of the text serves it by its own type.
    const txt = cat.rowsOf(o.drive).find((r) => r.name === 'x.txt');
    const share = sh.add(txt, { sharetype: 'public' });
    const res = await srv.request({ path: `/p/${share.share_id}/x.txt` });
    assert.equal(res.status, 200, res.text);
    assert.notEqual(res.headers['content-type'], 'image/jpeg');
    assertRowsAreDisk(o.drive);
  });
});

describe('editor saves and WebDAV writes are weighed', () => {
  test('an editor save past the capacity: "存储空间容量不足" and the old content stays; one that does not grow passes', async () => {
    const o = driveOf(MB);
    const rows = build(o.drive, { 'a.txt': 'old text' });
    const a = rows['/a.txt'];
    const save = (content) => up.post(o.user, '/api/file/saveeditor', { content, fileid: a.file_id, driveid: o.driveid }).then((r) => r.json());
    assert.deepEqual(await save('x'.repeat(MB + 1)), FULL);
    assert.equal(fs.readFileSync(cat.onDisk(o.drive, 'a.txt'), 'utf8'), 'old text');
    assert.deepEqual([cat.row(a.file_id).size, cat.row(a.file_id).updatetime], [a.size, a.updatetime]);
    assert.deepEqual(await save('y'.repeat(MB)), { msg: '保存成功', status: 1 }, 'filling the drive exactly passes');
    // Over a capacity lowered below what is used, a save that shrinks passes.
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(1000, o.drive.id);
    assert.deepEqual(await save('z'.repeat(MB + 1)), FULL);
    assert.deepEqual(await save('short'), { msg: '保存成功', status: 1 });
    assert.equal(fs.readFileSync(cat.onDisk(o.drive, 'a.txt'), 'utf8'), 'short');
    assertRowsAreDisk(o.drive);
  });

  test('a WebDAV PUT or COPY past the capacity: 507, nothing written', async () => {
    const o = driveOf(MB);
    const dav = await addMount(cat, o.user, o.drive);
    const put = (p, body) => davRequest(srv, dav, 'PUT', `/webdav${p}`, { body });
    const copy = (from, to, overwrite = 'T') => davRequest(srv, dav, 'COPY', `/webdav${from}`, {
      headers: { destination: `http://127.0.0.1:${srv.port}/webdav${to}`, overwrite },
    });
    let res = await put('/big.bin', crypto.randomBytes(MB + 1));
    assert.equal(res.status, 507, res.text);
    assert.deepEqual(fs.readdirSync(cat.diskRoot(o.drive)), [], 'no file, no temporary file');
    assert.deepEqual(cat.rowsOf(o.drive), []);
    assert.equal((await put('/a.bin', crypto.randomBytes(mb(0.6)))).status, 201);
    assert.equal((await put('/a.bin', crypto.randomBytes(mb(0.9)))).status, 204, 'a file replaced weighs its growth');
    assert.equal((await put('/b.bin', crypto.randomBytes(mb(0.2)))).status, 507);
    assert.equal((await put('/s.bin', crypto.randomBytes(mb(0.05)))).status, 201);
    res = await copy('/a.bin', '/c.bin');
    assert.equal(res.status, 507, res.text);
    assert.equal((await davRequest(srv, dav, 'MKCOL', '/webdav/d')).status, 201);
    assert.equal((await copy('/a.bin', '/d/a.bin')).status, 507, 'a copy into another folder is weighed too');
    assert.equal((await copy('/s.bin', '/a.bin')).status, 204, 'a copy over a larger file shrinks the drive');
    assert.deepEqual(fs.readdirSync(cat.diskRoot(o.drive)).sort(), ['a.bin', 'd', 's.bin']);
    assertRowsAreDisk(o.drive);
  });
});

describe('every weighed road at once', () => {
  test('50 clients on chunked and album completions, instant copies, saves from a share, editor saves and WebDAV PUT fill 10 MB at most', async () => {
    const o = driveOf(10 * MB);
    const sharer = driveOf(1 << 30);
    const dav = await addMount(cat, o.user, o.drive);
    const seeds = build(o.drive, Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`e${i}.txt`, `seed ${i}`])));
    const instantSource = crypto.randomBytes(MB);
    assert.equal((await up.uploadLocal(o.user, o.driveid, 'source.bin', instantSource)).done.status, 1);
    const shared = Object.values(build(sharer.drive, Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`s${i}.bin`, crypto.randomBytes(MB).toString('hex').slice(0, MB)]))));
    for (const r of shared) sh.add(r, { sharetype: 'user', touid: o.user.id });

    const roads = [
      async (i) => {
        const r = await up.uploadLocal(o.user, o.driveid, `u${i}.bin`, crypto.randomBytes(MB));
        return r.done ?? r.start;
      },
      (i) => startOf(up, o, `i${i}.bin`, MB, sha1(instantSource)),
      (i) => albumBackup(o, `m${i}.heic`, crypto.randomBytes(MB)),
      (i) => cat.post(o.user, '/api/file/zhuancun', {
        file_ids: [shared[Math.floor(i / 6) % shared.length].file_id], driveid: o.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '',
      }).then((r) => r.json()),
      (i) => up.post(o.user, '/api/file/saveeditor', {
        content: String(i).repeat(MB).slice(0, MB), fileid: seeds[`/e${Math.floor(i / 6) % 9}.txt`].file_id, driveid: o.driveid,
      }).then((r) => r.json()),
      (i) => davRequest(srv, dav, 'PUT', `/webdav/w${i}.bin`, { body: crypto.randomBytes(MB) })
        .then((r) => ({ status: r.status === 201 ? 1 : -1, msg: r.status === 507 ? FULL.msg : String(r.status) })),
    ];
    const replies = await Promise.all(Array.from({ length: 50 }, (_, i) => roads[i % roads.length](i).then((r) => [i % roads.length, r])));
    for (const [road, r] of replies) {
      // Every refusal is the capacity's.
      if (r.status !== 1) assert.equal(r.msg, FULL.msg, `road ${road}: ${JSON.stringify(r)}`);
    }
    const used = usedOf(o.drive);
    assert.ok(used <= 10 * MB, `${used} bytes used of ${10 * MB}`);
    // A refusal of the roads that weigh the rows alone means the drive was
    // nearly full then, and nothing here makes it emptier.
    assert.ok(used > 8 * MB, `the drive filled: ${used}`);
    assertRowsAreDisk(o.drive);
  });
});
