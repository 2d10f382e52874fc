// The mobile app's photo backup against the real binary, played over HTTP as
// the app does it: start, chunks of any size in any order (resumed by a
// second start), completion; then the album list, thumbnails and views.
// Fixtures are made at test time: JPEGs 200, 800 and 1600 pixels wide, a
// PNG, a WebP, HEIC and MOV bytes and an SVG. The server runs in a fixed
// zone (UTC+8, no daylight saving) so that capture days are known.
process.env.TZ = 'Asia/Shanghai';

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, mintToken } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { formBody } from './helpers/uploads.mjs';
import { png, convert, blankPng, header, sha1 } from './helpers/images.mjs';
import { poll } from './helpers/waits.mjs';

const EARLIEST = -62135596800;
// Unix seconds of a wall-clock time in UTC+8.
const local = (y, mo, d, h = 0, mi = 0, s = 0) => Date.UTC(y, mo - 1, d, h, mi, s) / 1000 - 8 * 3600;

let srv;
let cat;
let policy;

before(async () => {
  srv = await startServer({ env: { TZ: 'Asia/Shanghai' } });
  cat = new Catalogue(srv);
  policy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// ---- Fixtures ----

let seed = 0;
// A picture of that width in `ext` whose bytes no other fixture shares.
function picture(width, ext = 'jpg', height = Math.max(1, Math.round(width * 0.75))) {
  const s = (seed += 37);
  const p = png(width, height, 3, (x, y) => [(x * 3 + s) & 255, (y * 5 + s) & 255, ((x ^ y) + s) & 255]);
  return ext === 'png' ? p : convert(p, ext, ext === 'jpg' ? '[Q=85]' : '');
}
// Bytes of a kind no decoder of ours reads (HEIC, MOV), distinct each time.
const opaque = (tag) => Buffer.concat([Buffer.from(tag), crypto.randomBytes(3000)]);
const svg = () => Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><!-- ${crypto.randomUUID()} --><script>alert(1)</script></svg>`);

// ---- The app ----

function postJson(user, route, body) {
  const text = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
  return srv.request({
    method: 'POST', path: route, body: text,
    headers: { ...user.headers, 'content-type': 'application/json', 'content-length': text.length },
  });
}

function sendChunk(user, fields, number, data) {
  const files = data === undefined ? [] : [{ filename: String(number), data }];
  const { body, type } = formBody(fields, files);
  return srv.request({
    method: 'POST', path: '/api/file/albumuploadchunk', body, timeoutMs: 60000,
    headers: { ...user.headers, 'content-type': type, 'content-length': body.length },
  });
}

const start = (user, body) => postJson(user, '/api/file/albumcreate', body);
const complete = (user, body) => postJson(user, '/api/file/albumcomplateupload', body);
const list = (user, body) => postJson(user, '/api/file/getalbumlist', body);

function startBody(owner, name, data, extra = {}) {
  return { name, driveid: owner.driveid, filehash: sha1(data), filesize: String(data.length), localIdentifier: `dev-${name}`, ...extra };
}

function completeBody(owner, name, data, extra = {}) {
  return {
    hash: sha1(data), filename: name, filesize: String(data.length), localIdentifier: `dev-${name}`,
    driveid: owner.driveid, createDate: '2024-05-03 10:20:30', thumbcover: '', ...extra,
  };
}

// The slices of `data` of `size` bytes (the last one shorter).
function slices(data, size) {
  const out = [];
  for (let at = 0; at < data.length; at += size) out.push(data.subarray(at, at + size));
  return out;
}

// The whole road: start, the chunks missing from the list (reversed, as
// the app may send them), completion. Answers every reply.
async function backup(owner, name, data, { chunkSize = 4096, createDate = '2024-05-03 10:20:30', thumbcover = '', user = owner.user } = {}) {
  const s = (await start(user, startBody(owner, name, data))).json();
  if (s.status !== 2) return { start: s };
  const have = new Set(s.chunkList);
  const fields = { hash: sha1(data), filename: name, localIdentifier: `dev-${name}`, driveid: owner.driveid };
  const parts = slices(data, chunkSize);
  for (let n = parts.length - 1; n >= 0; n -= 1) {
    if (have.has(String(n))) continue;
    assert.equal((await sendChunk(user, fields, n, parts[n])).json().status, 1);
  }
  const done = (await complete(user, completeBody(owner, name, data, { createDate, thumbcover }))).json();
  return { start: s, done };
}

async function backedUp(owner, name, data, opts) {
  const r = await backup(owner, name, data, opts);
  assert.equal(r.done?.status, 1, JSON.stringify(r));
  return r.done.fileid;
}

const albumRow = (fileid) => cat.db.prepare('SELECT * FROM karuv_album WHERE file_id=?').get(fileid);
const dayFolder = (owner, y, m, d) => path.join(srv.dir, 'files', 'album', String(owner.user.id), String(y), String(m), String(d));
const chunkFolders = () => fs.readdirSync(path.join(srv.dir, 'tmp')).filter((n) => /^[0-9a-f]{40}$/.test(n));
// The chunk folder of an album upload: tmp + SHA-1 of the length-prefixed
// tag, user, drive, hash and name.
function albumChunkDir(owner, hash, name) {
  const joined = ['album', String(owner.user.id), owner.driveid, hash, name].map((v) => `${Buffer.byteLength(v)}:${v}`).join('');
  return path.join(srv.dir, 'tmp', sha1(Buffer.from(joined)));
}

function refused(res, msg, status = 200) {
  assert.equal(res.status, status, res.text);
  assert.deepEqual(res.json(), { msg, status: -1 });
}

// ---- Upload road ----

describe('the backup road', () => {
  test('chunks in any order, resumed by a second start, land whole in the capture day folder', async () => {
    const owner = cat.localDrive(policy);
    const data = picture(800);
    const name = 'IMG_0001.JPG';
    const hash = sha1(data);
    const parts = slices(data, Math.ceil(data.length / 12));
    assert.equal(parts.length, 12);

    assert.deepEqual((await start(owner.user, startBody(owner, name, data))).json(), { chunkList: [], drivetype: 'local', status: 2 });
    const fields = { hash, filename: name, localIdentifier: 'dev-1', driveid: owner.driveid };
    for (const n of [11, 0, 10, 2, 1]) {
      const r = (await sendChunk(owner.user, fields, n, parts[n])).json();
      assert.equal(r.status, 1);
      assert.equal(r.msg, undefined);
    }
    fs.writeFileSync(path.join(albumChunkDir(owner, hash, name), '.DS_Store'), 'finder');
    // The resumed start lists in text order, .DS_Store included; chunk replies leave it out.
    assert.deepEqual((await start(owner.user, startBody(owner, name, data))).json(),
      { chunkList: ['.DS_Store', '0', '1', '10', '11', '2'], drivetype: 'local', status: 2 });
    let last;
    for (const n of [3, 9, 4, 8, 5, 7, 6]) last = (await sendChunk(owner.user, fields, n, parts[n])).json();
    assert.deepEqual(last, { chunkList: ['0', '1', '10', '11', '2', '3', '4', '5', '6', '7', '8', '9'], status: 1 });

    const done = (await complete(owner.user, completeBody(owner, name, data, { localIdentifier: 'dev-1', thumbcover: 'cover-text' }))).json();
    assert.deepEqual(Object.keys(done).sort(), ['fileid', 'status']);
    assert.equal(done.status, 1);
    assert.match(done.fileid, /^[0-9a-f]{40}$/);

    const stored = path.join(dayFolder(owner, 2024, 5, 3), name);
    assert.ok(fs.readFileSync(stored).equals(data));
    assert.deepEqual(fs.readdirSync(dayFolder(owner, 2024, 5, 3)), [name]);
    assert.ok(!fs.existsSync(albumChunkDir(owner, hash, name)));

    const row = cat.db.prepare(`SELECT *, typeof(resourceSize) AS size_type, typeof(creationDate) AS date_type
      FROM karuv_album WHERE file_id=?`).get(done.fileid);
    assert.deepEqual({ ...row, id: 0 }, {
      id: 0, uid: owner.user.id, drive_id: owner.drive.id, file_id: done.fileid, cover: 'cover-text',
      path: `./files/album/${owner.user.id}/2024/5/3/${name}`, name, extension: 'jpg', filehash: hash,
      videoDuration: null, resourceSize: String(data.length), thumbPath: null, originalPath: null,
      creationDate: String(local(2024, 5, 3, 10, 20, 30)), resourceType: 'image', localIdentifier: 'dev-1', backup: 0,
      size_type: 'text', date_type: 'text',
    });
    // The item counts toward the drive's used capacity at once.
    const used = (await srv.request({ path: `/api/file/getusedcapacity?driveid=${owner.driveid}`, headers: owner.user.headers })).json();
    assert.equal(used.data, data.length);
  });

  test('an empty file and a 200 KiB video in one chunk each', async () => {
    const owner = cat.localDrive(policy);
    const empty = Buffer.alloc(0);
    const s = (await start(owner.user, startBody(owner, 'empty.txt', empty))).json();
    assert.equal(s.status, 2);
    const done = (await complete(owner.user, completeBody(owner, 'empty.txt', empty))).json();
    assert.equal(done.status, 1, JSON.stringify(done));
    assert.equal(albumRow(done.fileid).resourceSize, '0');
    assert.equal(fs.statSync(path.join(dayFolder(owner, 2024, 5, 3), 'empty.txt')).size, 0);

    const video = opaque('ftypqt  ');
    const big = Buffer.concat([video, crypto.randomBytes(200 * 1024)]);
    const id = await backedUp(owner, 'clip.MOV', big, { chunkSize: big.length });
    assert.equal(albumRow(id).resourceType, 'video');
    assert.equal(albumRow(id).extension, 'mov');
  });

  test('capture days in local time; an unreadable date files the item on day 1/1/1 and lists it last', async () => {
    const owner = cat.localDrive(policy);
    const cases = [
      ['a.jpg', '2024-05-03 23:59:59', [2024, 5, 3], local(2024, 5, 3, 23, 59, 59)],
      ['b.jpg', '2001-09-09 09:46:39', [2001, 9, 9], local(2001, 9, 9, 9, 46, 39)],
      ['c.jpg', null, [1, 1, 1], EARLIEST],
      ['c2.jpg', '', [1, 1, 1], EARLIEST],
      ['d.jpg', '2024-02-30 10:00:00', [1, 1, 1], EARLIEST],
      ['e.jpg', '2024-5-3 10:20:30', [1, 1, 1], EARLIEST],
      ['f.jpg', '2024-05-03T10:20:30', [1, 1, 1], EARLIEST],
      ['g.jpg', '2024-12-31 00:00:00', [2024, 12, 31], local(2024, 12, 31)],
    ];
    const ids = {};
    for (const [name, createDate, day, seconds] of cases) {
      const data = opaque(name);
      const id = await backedUp(owner, name, data, { createDate });
      assert.ok(fs.existsSync(path.join(dayFolder(owner, ...day), name)), `${name} in ${day}`);
      assert.equal(albumRow(id).creationDate, String(seconds), name);
      ids[name] = id;
    }
    // Newest first as numbers (a nine-digit 2001 stamp sorts after 2024 as a
    // number, before it as text), then the newer row first on equal dates.
    const rows = (await list(owner.user, { driveid: owner.driveid })).json().data;
    assert.deepEqual(rows.map((r) => r.name), ['g.jpg', 'a.jpg', 'b.jpg', 'f.jpg', 'e.jpg', 'd.jpg', 'c2.jpg', 'c.jpg']);
  });

  test('a name taken in the day folder gets the clash suffix; nothing is overwritten', async () => {
    const owner = cat.localDrive(policy);
    const versions = [opaque('one'), opaque('two'), opaque('three')];
    for (const v of versions) await backedUp(owner, 'IMG_7.HEIC', v);
    const folder = dayFolder(owner, 2024, 5, 3);
    const names = fs.readdirSync(folder).sort();
    assert.equal(names.length, 3);
    assert.ok(fs.readFileSync(path.join(folder, 'IMG_7.HEIC')).equals(versions[0]));
    const others = names.filter((n) => n !== 'IMG_7.HEIC');
    for (const n of others) assert.match(n, /^IMG_7_\d{8}_\d{6}(_\d+)?\.heic$/);
    const contents = others.map((n) => fs.readFileSync(path.join(folder, n)));
    assert.ok(contents.some((c) => c.equals(versions[1])) && contents.some((c) => c.equals(versions[2])));
    const rows = cat.db.prepare('SELECT name, path FROM karuv_album WHERE uid=? ORDER BY id').all(owner.user.id);
    assert.equal(rows[0].name, 'IMG_7.HEIC');
    for (const r of rows) assert.equal(r.path, `./files/album/${owner.user.id}/2024/5/3/${r.name}`);
    // A folder of that name counts as taken too.
    fs.mkdirSync(path.join(folder, 'dir.png'));
    const id = await backedUp(owner, 'dir.png', opaque('png'));
    assert.match(albumRow(id).name, /^dir_\d{8}_\d{6}\.png$/);
  });

  test('"已备份" for the same content in the same drive of the same user only', async () => {
    const owner = cat.localDrive(policy);
    const data = opaque('dup');
    await backedUp(owner, 'x.heic', data);
    assert.deepEqual((await start(owner.user, startBody(owner, 'renamed.heic', data))).json(),
      { drivetype: 'local', msg: '已备份', status: 1 });
    // Another drive of the same user, and another user, store it again.
    const second = { user: owner.user, drive: cat.addDrive(owner.user, policy) };
    second.driveid = String(second.drive.id);
    await backedUp(second, 'x.heic', data);
    const stranger = cat.localDrive(policy);
    await backedUp(stranger, 'x.heic', data);
    assert.equal(cat.db.prepare('SELECT count(*) AS n FROM karuv_album WHERE filehash=?').get(sha1(data)).n, 3);
  });

  test('users and drives keep their chunks apart', async () => {
    const a = cat.localDrive(policy);
    const b = cat.localDrive(policy);
    const data = opaque('shared-name');
    const name = 'same.heic';
    await start(a.user, startBody(a, name, data));
    await sendChunk(a.user, { hash: sha1(data), filename: name, localIdentifier: 'x', driveid: a.driveid }, 0, data);
    assert.deepEqual((await start(b.user, startBody(b, name, data))).json().chunkList, []);
    // b's completion merges only b's (empty) folder, and leaves a's alone.
    refused(await complete(b.user, completeBody(b, name, data)), '文件校验失败');
    assert.equal((await start(a.user, startBody(a, name, data))).json().chunkList.length, 1);
    const done = (await complete(a.user, completeBody(a, name, data))).json();
    assert.equal(done.status, 1);
  });
});

// ---- Refusals of the upload steps ----

describe('start refusals', () => {
  test('each check answers its text, in order', async () => {
    const owner = cat.localDrive(policy);
    const other = cat.localDrive(policy);
    const cloud = cat.addDrive(owner.user, cat.addPolicy('oss'));
    const fullCloud = cat.addDrive(owner.user, cat.addPolicy('oss'), { capacity: 10 });
    const data = opaque('refusals');
    const ok = startBody(owner, 'ok.heic', data);
    const cases = [
      ['not an object', '[1]', '数据提交错误', 400],
      ['broken JSON', '{"name":', '数据提交错误', 400],
      ['a number value', { ...ok, filesize: data.length }, '数据提交错误', 400],
      ['a number in an unread key', { ...ok, extra: 1 }, '数据提交错误', 400],
      ['name missing', { ...ok, name: undefined }, '参数错误'],
      ['localIdentifier empty', { ...ok, localIdentifier: '' }, '参数错误'],
      ['slash', { ...ok, name: 'a/b.jpg' }, '不能包含特殊字符'],
      ['backslash', { ...ok, name: 'a\\b.jpg' }, '不能包含特殊字符'],
      ['dot dot', { ...ok, name: '..' }, '不能包含特殊字符'],
      ['control character', { ...ok, name: 'a\u0001.jpg' }, '不能包含特殊字符'],
      ['256 bytes', { ...ok, name: `${'n'.repeat(252)}.jpg` }, '参数错误'],
      ['hash with a slash', { ...ok, filehash: 'ab/cd' }, '参数错误'],
      ['no such drive', { ...ok, driveid: '999999' }, '获取存储空间失败'],
      ["another user's drive", { ...ok, driveid: other.driveid }, '获取存储空间失败'],
      ['cloud drive with room', { ...ok, driveid: String(cloud.id) }, '暂不支持其它空间'],
      ['cloud drive without room', { ...ok, driveid: String(fullCloud.id) }, '存储空间容量不足'],
    ];
    for (const [what, body, msg, status = 200] of cases) {
      const res = await start(owner.user, body);
      assert.equal(res.status, status, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }
    // 255 bytes pass.
    assert.equal((await start(owner.user, { ...ok, name: `${'n'.repeat(251)}.jpg` })).json().status, 2);
  });

  test('capacity: used plus the claimed size may equal it, one byte more is refused', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, policy, { capacity: 10000 });
    const owner = { user, drive, driveid: String(drive.id) };
    cat.file(drive, 'held.bin', { size: 4000 });
    await backedUp(owner, 'first.heic', Buffer.alloc(1000, 1));
    // Used: 4000 in the drive and 1000 in the album.
    const fits = startBody(owner, 'fits.heic', Buffer.alloc(5000, 2));
    assert.equal((await start(user, fits)).json().status, 2);
    refused(await start(user, { ...fits, filesize: '5001' }), '存储空间容量不足');
    // A size that is no number asks for nothing.
    assert.equal((await start(user, { ...fits, filesize: 'lots' })).json().status, 2);
  });
});

describe('chunk refusals', () => {
  test('each check answers its text and stores nothing', async () => {
    const owner = cat.localDrive(policy);
    const ok = { hash: sha1('c'), filename: 'c.heic', localIdentifier: 'dev', driveid: owner.driveid };
    const before = chunkFolders().length;
    refused(await sendChunk(owner.user, ok, 0, undefined), '文件错误');
    const cases = [
      ['hash empty', { ...ok, hash: '' }, '0'],
      ['driveid empty', { ...ok, driveid: '' }, '0'],
      ['localIdentifier missing', { ...ok, localIdentifier: undefined }, '0'],
      ['name with a slash', { ...ok, filename: 'x/y' }, '0'],
      ['name dot dot', { ...ok, filename: '..' }, '0'],
      ['joined name with a backslash', { ...ok, hash: 'a\\' }, '0'],
      ['chunk name with a leading zero', ok, '01'],
      ['chunk name that is negative', ok, '-1'],
      ['chunk name that is a dot', ok, '.'],
    ];
    for (const [what, fields, number] of cases) {
      const res = await sendChunk(owner.user, fields, number, Buffer.from('x'));
      assert.deepEqual(res.json(), { msg: '参数错误', status: -1 }, what);
    }
    assert.equal(chunkFolders().length, before);
  });
});

describe('completion', () => {
  test('a claimed hash that differs stores nothing and drops the chunks', async () => {
    const owner = cat.localDrive(policy);
    const data = opaque('mismatch');
    const name = 'm.heic';
    await start(owner.user, startBody(owner, name, data));
    await sendChunk(owner.user, { hash: sha1(data), filename: name, localIdentifier: 'd', driveid: owner.driveid }, 0, Buffer.from('other bytes'));
    refused(await complete(owner.user, completeBody(owner, name, data)), '文件校验失败');
    assert.ok(!fs.existsSync(dayFolder(owner, 2024, 5, 3)) || fs.readdirSync(dayFolder(owner, 2024, 5, 3)).length === 0);
    assert.equal(cat.db.prepare('SELECT count(*) AS n FROM karuv_album WHERE uid=?').get(owner.user.id).n, 0);
    assert.deepEqual((await start(owner.user, startBody(owner, name, data))).json().chunkList, []);
  });

  test('a gap in the chunks fails the same way; the hash compares without case', async () => {
    const owner = cat.localDrive(policy);
    const data = opaque('gap');
    const name = 'g.heic';
    const parts = slices(data, 1000);
    const fields = { hash: sha1(data), filename: name, localIdentifier: 'd', driveid: owner.driveid };
    await start(owner.user, startBody(owner, name, data));
    for (const n of [0, 1, 3]) await sendChunk(owner.user, fields, n, parts[n]);
    refused(await complete(owner.user, completeBody(owner, name, data)), '文件校验失败');
    assert.ok(!fs.existsSync(albumChunkDir(owner, sha1(data), name)));

    const upper = { ...fields, hash: sha1(data).toUpperCase() };
    await start(owner.user, { ...startBody(owner, name, data), filehash: upper.hash });
    for (const [n, p] of parts.entries()) await sendChunk(owner.user, upper, n, p);
    const done = (await complete(owner.user, completeBody(owner, name, data, { hash: upper.hash }))).json();
    assert.equal(done.status, 1, JSON.stringify(done));
    // The row keeps the app's spelling, which its "已备份" test looks for.
    assert.equal(albumRow(done.fileid).filehash, upper.hash);
    assert.equal((await start(owner.user, { ...startBody(owner, 'again.heic', data), filehash: upper.hash })).json().msg, '已备份');
  });

  test('the merged size is recorded and tested against the capacity again', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, policy, { capacity: 3000 });
    const owner = { user, drive, driveid: String(drive.id) };
    const data = Buffer.alloc(3001, 7);
    const name = 'big.heic';
    // The app claims less than it sends.
    assert.equal((await start(user, { ...startBody(owner, name, data), filesize: '10' })).json().status, 2);
    await sendChunk(user, { hash: sha1(data), filename: name, localIdentifier: 'd', driveid: owner.driveid }, 0, data);
    refused(await complete(user, completeBody(owner, name, data, { filesize: '10' })), '存储空间容量不足');
    assert.equal(cat.db.prepare('SELECT count(*) AS n FROM karuv_album WHERE uid=?').get(user.id).n, 0);
    assert.deepEqual(fs.existsSync(dayFolder(owner, 2024, 5, 3)) ? fs.readdirSync(dayFolder(owner, 2024, 5, 3)) : [], []);

    const fits = Buffer.alloc(3000, 8);
    await start(user, { ...startBody(owner, 'fits.heic', fits), filesize: '1' });
    await sendChunk(user, { hash: sha1(fits), filename: 'fits.heic', localIdentifier: 'd', driveid: owner.driveid }, 0, fits);
    const done = (await complete(user, completeBody(owner, 'fits.heic', fits, { filesize: '1' }))).json();
    assert.equal(done.status, 1);
    assert.equal(albumRow(done.fileid).resourceSize, '3000');
  });

  test('two completions racing for the last room: one is stored, the other refused', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, policy, { capacity: 6000 });
    const owner = { user, drive, driveid: String(drive.id) };
    const items = [['r1.heic', Buffer.alloc(3000, 1)], ['r2.heic', Buffer.alloc(3000, 2)]];
    for (const [name, data] of items) {
      assert.equal((await start(user, startBody(owner, name, data))).json().status, 2);
      await sendChunk(user, { hash: sha1(data), filename: name, localIdentifier: 'd', driveid: owner.driveid }, 0, data);
    }
    // Both starts fit; then the capacity is lowered under them.
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(5000, drive.id);
    const replies = await Promise.all(items.map(([name, data]) => complete(user, completeBody(owner, name, data))));
    const msgs = replies.map((r) => r.json().msg ?? 'stored').sort();
    assert.deepEqual(msgs, ['stored', '存储空间容量不足']);
    assert.equal(cat.db.prepare('SELECT count(*) AS n FROM karuv_album WHERE uid=?').get(user.id).n, 1);
  });

  test('refusals: bind, values, names, drive, kind, chunk folder', async () => {
    const owner = cat.localDrive(policy);
    const cloud = cat.addDrive(owner.user, cat.addPolicy('oss'));
    const data = opaque('c-refusals');
    const ok = completeBody(owner, 'c.heic', data);
    const cases = [
      ['not an object', '"text"', '参数错误', 400],
      ['a number value', { ...ok, filesize: 5 }, '参数错误', 400],
      ['hash empty', { ...ok, hash: '' }, '参数错误'],
      ['driveid missing', { ...ok, driveid: undefined }, '参数错误'],
      ['name with a slash', { ...ok, filename: 'a/b.heic' }, '参数错误'],
      ['name dot', { ...ok, filename: '.' }, '参数错误'],
      ["another user's drive", { ...ok, driveid: cat.localDrive(policy).driveid }, '获取存储空间失败'],
      ['cloud drive', { ...ok, driveid: String(cloud.id) }, '暂不支持其它空间'],
      ['no chunk folder', ok, '文件夹不存在'],
    ];
    for (const [what, body, msg, status = 200] of cases) {
      const res = await complete(owner.user, body);
      assert.equal(res.status, status, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }
  });
});

// ---- List ----

describe('album list', () => {
  test('the rows carry the columns read; pages, limits and bind failures', async () => {
    const owner = cat.localDrive(policy);
    const data = opaque('listed');
    const id = await backedUp(owner, 'listed.heic', data, { thumbcover: 'c1' });
    const row = albumRow(id);
    const res = await list(owner.user, { driveid: owner.driveid, page: 1, limit: 10 });
    assert.equal(res.status, 200);
    assert.equal(res.text, JSON.stringify({
      data: [{
        id: row.id, drive_id: owner.driveid, file_id: id, cover: 'c1', filehash: sha1(data), extension: 'heic', name: 'listed.heic',
        videoDuration: '', resourceSize: String(data.length), thumbPath: '', originalPath: '',
        creationDate: String(local(2024, 5, 3, 10, 20, 30)), resourceType: 'image', localIdentifier: 'dev-listed.heic', backup: 0,
      }],
      msg: '获取成功',
      status: 1,
    }));
    // An empty cover is left out.
    await backedUp(owner, 'nocover.heic', opaque('nc'), { createDate: '2025-01-01 00:00:00' });
    const first = (await list(owner.user, { driveid: owner.driveid })).json().data[0];
    assert.equal(first.name, 'nocover.heic');
    assert.ok(!('cover' in first));

    // Another user's list of the same drive id is empty.
    const stranger = cat.addUser();
    assert.deepEqual((await list(stranger, { driveid: owner.driveid })).json(), { data: [], msg: '获取成功', status: 1 });
    refused(await list(owner.user, { driveid: '' }), '参数错误');
    refused(await list(owner.user, { driveid: owner.driveid, page: '1' }), '数据获取失败');
    refused(await list(owner.user, '{'), '数据获取失败');
  });

  test('limit 0 lists 50, page 0 and 1 are the first page', async () => {
    const owner = cat.localDrive(policy);
    const insert = cat.db.prepare(`INSERT INTO karuv_album (uid,drive_id,file_id,cover,path,name,extension,filehash,resourceSize,creationDate,resourceType,localIdentifier)
      VALUES (?,?,?,'','',?,'heic',?,'1',?,'image','x')`);
    for (let i = 0; i < 60; i += 1) insert.run(owner.user.id, owner.drive.id, crypto.randomBytes(20).toString('hex'), `n${i}`, sha1(String(i)), String(1700000000 + i));
    const names = async (body) => (await list(owner.user, { driveid: owner.driveid, ...body })).json().data.map((r) => r.name);
    const all = await names({ limit: 0 });
    assert.equal(all.length, 50);
    assert.equal(all[0], 'n59');
    assert.deepEqual(await names({ page: 0, limit: 7 }), await names({ page: 1, limit: 7 }));
    assert.deepEqual(await names({ page: 3, limit: 25 }), ['n9', 'n8', 'n7', 'n6', 'n5', 'n4', 'n3', 'n2', 'n1', 'n0']);
  });
});

// ---- Thumbnails and views ----

describe('thumbnails and views', () => {
  let owner;
  before(() => { owner = cat.localDrive(policy); });

  const thumb = (fileid, query = '', headers = owner.user.headers) => srv.request({ path: `/d/albumthumb/${fileid}${query}`, headers });
  const view = (fileid, headers = owner.user.headers) => srv.request({ path: `/d/albumview/${fileid}`, headers });
  const thumbRows = (hash) => cat.db.prepare('SELECT id, thumb, middle FROM karuv_thumb WHERE hash=? ORDER BY id').all(hash);

  // The completion's background maker writes its JPEG copies for wide
  // pictures; wait for its row and take it away, so the route makes its own.
  async function withoutBackgroundCopies(hash) {
    await poll(() => thumbRows(hash).length > 0, { ms: 20000 });
    assert.equal(thumbRows(hash).length, 1, 'the background maker wrote its row');
    cat.db.prepare('DELETE FROM karuv_thumb WHERE hash=?').run(hash);
  }

  function servedImage(res, type) {
    assert.equal(res.status, 200, res.text.slice(0, 100));
    assert.equal(res.headers['content-type'], type);
    assert.equal(res.headers['x-content-type-options'], 'nosniff');
    return header(res.body);
  }

  test('200 wide: thumbnail and middle are the stored file, no cache row', async () => {
    const data = picture(200);
    const id = await backedUp(owner, 'narrow.jpg', data);
    for (const q of ['', '?type=mid']) {
      const res = await thumb(id, q);
      servedImage(res, 'image/jpeg');
      assert.ok(res.body.equals(data));
    }
    assert.deepEqual(thumbRows(sha1(data)), []);
  });

  test('800 wide JPEG: a 250-pixel copy named by hash and extension; middle is the stored file', async () => {
    const data = picture(800);
    const hash = sha1(data);
    const id = await backedUp(owner, 'wide.jpeg', data);
    await withoutBackgroundCopies(hash);
    const small = servedImage(await thumb(id), 'image/jpeg');
    assert.deepEqual([small.width, small.height, small.loader], [250, 188, 'jpegload']);
    const rows = thumbRows(hash);
    assert.equal(rows.length, 1);
    assert.match(rows[0].thumb, new RegExp(`/${hash}\\.jpeg$`));
    assert.equal(rows[0].middle, '');
    const mid = await thumb(id, '?type=mid');
    assert.ok(mid.body.equals(data));
  });

  test('1600 wide PNG: both copies in PNG, widths 250 and 1200', async () => {
    const data = picture(1600, 'png', 400);
    const hash = sha1(data);
    const id = await backedUp(owner, 'pano.PNG', data, { chunkSize: 65536 });
    await withoutBackgroundCopies(hash);
    const small = servedImage(await thumb(id), 'image/png');
    assert.deepEqual([small.width, small.height, small.loader], [250, 63, 'pngload']);
    const mid = servedImage(await thumb(id, '?type=mid'), 'image/png');
    assert.deepEqual([mid.width, mid.height], [1200, 300]);
    const [row] = thumbRows(hash);
    assert.match(row.thumb, new RegExp(`/${hash}\\.png$`));
    assert.match(row.middle, new RegExp(`/${hash}_mid\\.png$`));
  });

  test('1600 wide JPEG from the background maker is served from the cache', async () => {
    const data = picture(1600);
    const hash = sha1(data);
    const id = await backedUp(owner, 'big.jpg', data, { chunkSize: 100000 });
    await poll(() => thumbRows(hash).length > 0, { ms: 20000 });
    assert.equal(servedImage(await thumb(id), 'image/jpeg').width, 250);
    assert.equal(servedImage(await thumb(id, '?type=mid'), 'image/jpeg').width, 1200);
  });

  test('a cached copy that is gone: "打开文件失败" once, made again on the next request', async () => {
    const data = picture(900, 'png');
    const hash = sha1(data);
    const id = await backedUp(owner, 'gone.png', data);
    await withoutBackgroundCopies(hash);
    servedImage(await thumb(id), 'image/png');
    const [row] = thumbRows(hash);
    fs.rmSync(path.join(srv.dir, row.thumb));
    refused(await thumb(id), '打开文件失败');
    assert.deepEqual(thumbRows(hash), []);
    assert.equal(servedImage(await thumb(id), 'image/png').width, 250);
  });

  test('a PNG above 100 megapixels fails at the header, never decoded, small as its file is', async () => {
    const data = blankPng(20000, 20000);
    const id = await backedUp(owner, 'huge.png', data, { chunkSize: 65536 });
    refused(await thumb(id), '生成缩略图失败3');
    refused(await thumb(id, '?type=mid'), '生成缩略图失败3');
    assert.deepEqual(thumbRows(sha1(data)), []);
  });

  test('WebP starts the maker but fails at the header; HEIC and SVG are sent as stored', async () => {
    const webp = picture(600, 'webp');
    const webpId = await backedUp(owner, 'p.webp', webp);
    refused(await thumb(webpId), '生成缩略图失败3');

    const heic = opaque('ftypheic');
    const heicId = await backedUp(owner, 'IMG_1.HEIC', heic);
    const h = await thumb(heicId);
    assert.equal(h.headers['content-type'], 'application/octet-stream');
    assert.equal(h.headers['x-content-type-options'], 'nosniff');
    assert.ok(h.body.equals(heic));

    const pic = svg();
    const svgId = await backedUp(owner, 'logo.svg', pic);
    for (const res of [await thumb(svgId), await view(svgId)]) {
      assert.equal(res.headers['content-type'], 'image/svg+xml');
      assert.equal(res.headers['content-security-policy'], 'sandbox');
      assert.equal(res.headers['x-content-type-options'], 'nosniff');
      assert.ok(res.body.equals(pic));
    }

    // No extension at all makes an image, sent as stored.
    const bare = opaque('bare');
    const bareId = await backedUp(owner, 'README', bare);
    assert.equal(albumRow(bareId).resourceType, 'image');
    assert.ok((await thumb(bareId)).body.equals(bare));
  });

  test('a video has no thumbnail and streams with ranges on the view route', async () => {
    const mov = Buffer.concat([opaque('ftypqt  '), crypto.randomBytes(50000)]);
    const id = await backedUp(owner, 'trip.MOV', mov, { chunkSize: 16384 });
    refused(await thumb(id), '获取文件失败');
    const whole = await view(id);
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-type'], 'application/octet-stream');
    assert.equal(whole.headers['x-content-type-options'], 'nosniff');
    assert.ok(whole.body.equals(mov));
    const part = await srv.request({ path: `/d/albumview/${id}`, headers: { ...owner.user.headers, range: 'bytes=100-199' } });
    assert.equal(part.status, 206);
    assert.ok(part.body.equals(mov.subarray(100, 200)));

    const mp4 = opaque('ftypmp42');
    const mp4Id = await backedUp(owner, 'clip.mp4', mp4);
    assert.equal((await view(mp4Id)).headers['content-type'], 'video/mp4');
  });

  test("tokens from the query and the cookie; another user's items are refused", async () => {
    const data = picture(200);
    const id = await backedUp(owner, 'token.jpg', data);
    const token = mintToken(srv.key(), { id: String(owner.user.id) });
    assert.ok((await thumb(id, `?token=${token}`, {})).body.equals(data));
    assert.ok((await view(id, { cookie: `token=${token}` })).body.equals(data));
    assert.equal((await thumb(id, '', {})).status, 401);

    const stranger = cat.addUser();
    refused(await thumb(id, '', stranger.headers), '获取文件失败');
    refused(await view(id, stranger.headers), '获取文件失败');
    refused(await view('0'.repeat(40)), '获取文件失败');

    // A stored file that went missing.
    fs.rmSync(path.join(srv.dir, albumRow(id).path));
    refused(await view(id), '打开文件失败');
  });
});
