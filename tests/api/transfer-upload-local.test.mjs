// Uploads into local drives against the real binary: folder creation, the
// chunked upload with resumption and its completion, instant uploads by
// content hash, the name and capacity tests, the editor's save, and every
// failure text of those routes. After each road the rows and the disk must
// tell the same tree. Then the bounds of chunked uploads: the completion
// holds the merge to the size the start declared and weighs it against the
// capacity again, also when many completions race; chunks go only into an
// upload that the caller started there, and no further than its declared
// size plus one chunk; chunk folders of drives, libraries and the photo
// backup untouched for 7 days go at start-up and in the hourly sweep, while
// younger ones resume. tmp is measured around every refusal.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Libraries } from './helpers/library.mjs';
import { Uploads, chunkDir, identityDir, failWritesOf, formBody, sha1, tmpUsage, PART } from './helpers/uploads.mjs';
import { png } from './helpers/images.mjs';
import { poll } from './helpers/waits.mjs';

const DAY = 24 * 3600;

let srv;
let cat;
let up;
let policy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  up = new Uploads(cat);
  policy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const fileStart = (driveid, name, data, extra = {}) => ({
  name, driveid, p_file_id: 'root', type: 'file', filesize: String(data.length), filehash: sha1(data), ...extra,
});

// The catalogue row of a reply's file id.
const rowOf = (fileid) => cat.row(fileid);

// A folder or file goes to the trash in the rows and on the disk.
function trash(drive, row) {
  const from = cat.onDisk(drive, row.path.slice(1));
  cat.moveToTrash(row);
  fs.mkdirSync(cat.onDisk(drive, 'trash'), { recursive: true });
  fs.renameSync(from, cat.onDisk(drive, row.path.slice(1)));
}

describe('chunked upload', () => {
  test('resumes from the chunk list, lists in text order, merges in numeric order', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const pieces = Array.from({ length: 12 }, (_, i) => Buffer.from(`<chunk ${i}>`));
    const data = Buffer.concat(pieces);
    const ids = { uid: user.id, driveid, hash: sha1(data), filename: 'notes.txt' };

    const first = (await up.create(user, fileStart(driveid, 'notes.txt', data))).json();
    assert.deepEqual(first, { chunkList: [], drivetype: 'local', status: 2 });
    for (const n of [0, 1, 2, 3, 4, 5]) {
      assert.equal((await up.chunk(user, { driveid, ...ids }, n, pieces[n])).json().status, 1);
    }
    // A stray file of macOS shows in the start's list only and is never merged.
    fs.writeFileSync(path.join(chunkDir(srv.dir, ids), '.DS_Store'), 'junk');
    const again = (await up.create(user, fileStart(driveid, 'notes.txt', data))).json();
    assert.deepEqual(again.chunkList, ['.DS_Store', '0', '1', '2', '3', '4', '5']);

    let last;
    for (const n of [6, 7, 8, 9, 10, 11]) last = (await up.chunk(user, { driveid, ...ids }, n, pieces[n])).json();
    assert.deepEqual(last, { chunkList: ['0', '1', '10', '11', '2', '3', '4', '5', '6', '7', '8', '9'], status: 1 });
    // A chunk sent again replaces the first copy.
    await up.chunk(user, { driveid, ...ids }, 3, Buffer.from('wrong'));
    await up.chunk(user, { driveid, ...ids }, 3, pieces[3]);

    const done = (await up.complete(user, { hash: ids.hash, filename: 'notes.txt', filesize: String(data.length),
      p_file_id: 'root', driveid, filetype: 'text/plain', extension: 'txt' })).json();
    assert.deepEqual(Object.keys(done).sort(), ['fileid', 'status']);
    assert.equal(done.status, 1);
    assert.deepEqual(fs.readFileSync(cat.onDisk(drive, 'notes.txt')), data);
    const row = rowOf(done.fileid);
    assert.deepEqual([row.name, row.path, row.deep, row.p_file_id, row.size, row.content_hash, row.content_hash_name,
      row.file_extension, row.category, row.content_type, row.type, row.status, row.object],
    ['notes.txt', '/notes.txt', 1, 'root', data.length, sha1(data), 'sha1', 'txt', 'doc', 'application/octet-stream', 'file', 1, '']);
    assert.equal(fs.existsSync(chunkDir(srv.dir, ids)), false, 'the chunk directory goes');
    cat.assertAgree(drive);

    const repeat = (await up.complete(user, { hash: ids.hash, filename: 'notes.txt', filesize: String(data.length),
      p_file_id: 'root', driveid })).json();
    assert.deepEqual(repeat, { msg: '文件夹不存在', status: -1 });
  });

  test('spooled 5 MiB chunks of a file with a long name merge byte for byte', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const data = crypto.randomBytes(2 * PART + 12345);
    // Longer than a file-system name once parent and hash are put before it.
    const name = `${'长'.repeat(60)}.bin`;
    const r = await up.uploadLocal(user, driveid, name, data);
    assert.equal(r.start.status, 2);
    assert.deepEqual(r.chunks.at(-1).chunkList, ['0', '1', '2']);
    assert.equal(r.done.status, 1, JSON.stringify(r.done));
    assert.ok(fs.readFileSync(cat.onDisk(drive, name)).equals(data));
    assert.equal(rowOf(r.done.fileid).size, data.length);
    cat.assertAgree(drive);
  });

  test('the row records the bytes merged, not what the client claims', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const ids = { driveid, hash: 'f'.repeat(40), filename: 'gaps.bin' };
    await up.create(user, { ...fileStart(driveid, 'gaps.bin', Buffer.alloc(0)), filehash: ids.hash, filesize: '999' });
    for (const [n, v] of [[0, 'a'], [1, 'bb'], [3, 'dddd']]) await up.chunk(user, ids, n, Buffer.from(v));
    const done = (await up.complete(user, { hash: ids.hash, filename: 'gaps.bin', filesize: '999', p_file_id: 'root', driveid })).json();
    assert.equal(done.status, 1);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'gaps.bin'), 'utf8'), 'abbdddd');
    const row = rowOf(done.fileid);
    assert.deepEqual([row.size, row.content_hash], [7, sha1('abbdddd')]);
  });

  test('an empty file: empty directory, no chunk, an empty file recorded', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const r = await up.uploadLocal(user, driveid, 'empty.txt', Buffer.alloc(0));
    assert.deepEqual(r.start.chunkList, []);
    assert.equal(r.done.status, 1);
    assert.equal(fs.statSync(cat.onDisk(drive, 'empty.txt')).size, 0);
    assert.equal(rowOf(r.done.fileid).size, 0);
  });

  test('into a folder; the chunk directories of two users and of two folders are apart', async () => {
    const a = cat.localDrive(policy);
    const b = cat.localDrive(policy);
    const docsA = cat.build(a.drive, { docs: {} })['/docs'];
    const data = Buffer.from('same bytes, same name');
    const ra = await up.uploadLocal(a.user, a.driveid, 'x.txt', data, { p_file_id: docsA.file_id });
    assert.equal(ra.done.status, 1, JSON.stringify(ra.done));
    assert.deepEqual([rowOf(ra.done.fileid).path, rowOf(ra.done.fileid).deep], ['/docs/x.txt', 2]);
    // B's upload of the same content and name starts empty: A's chunks are not B's.
    const start = (await up.create(b.user, fileStart(b.driveid, 'x.txt', data))).json();
    assert.deepEqual(start.chunkList, []);
    const rootA = (await up.create(a.user, fileStart(a.driveid, 'x.txt', data))).json();
    assert.equal(rootA.msg, '秒传成功', 'the same content in the drive is copied');
    cat.assertAgree(a.drive);
  });

  test('the completion finds the name taken since the start: "文件已存在", chunks kept', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const data = Buffer.from('late clash');
    const ids = { driveid, hash: sha1(data), filename: 'clash.txt' };
    assert.equal((await up.create(user, fileStart(driveid, 'clash.txt', data))).json().status, 2);
    await up.chunk(user, ids, 0, data);
    cat.build(drive, { 'clash.txt': 'someone else' });
    const done = (await up.complete(user, { hash: ids.hash, filename: 'clash.txt', filesize: String(data.length), p_file_id: 'root', driveid })).json();
    assert.deepEqual(done, { msg: '文件已存在', status: -1 });
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'clash.txt'), 'utf8'), 'someone else');
    assert.ok(fs.existsSync(path.join(chunkDir(srv.dir, { uid: user.id, ...ids }), '0')));
    cat.assertAgree(drive);
  });

  test('simultaneous completions of one name leave one row and one file', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const bodies = ['first', 'second', 'third', 'fourth'].map((s) => Buffer.from(s));
    for (const b of bodies) {
      await up.create(user, fileStart(driveid, 'race.txt', b));
      await up.chunk(user, { driveid, hash: sha1(b), filename: 'race.txt' }, 0, b);
    }
    const replies = await Promise.all(bodies.map(async (b) => (await up.complete(user, {
      hash: sha1(b), filename: 'race.txt', filesize: String(b.length), p_file_id: 'root', driveid,
    })).json()));
    const won = replies.filter((r) => r.status === 1);
    assert.equal(won.length, 1, JSON.stringify(replies));
    assert.ok(replies.filter((r) => r.status !== 1).every((r) => r.msg === '文件已存在'));
    const row = rowOf(won[0].fileid);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'race.txt'), 'utf8'), bodies.find((b) => sha1(b) === row.content_hash).toString());
    cat.assertAgree(drive);
  });

  test('a completed image in the thumbnail set gets its copies; a TIFF none', async () => {
    const { user, driveid } = cat.localDrive(policy);
    const picture = png(300, 20, 3, (x, y) => [x % 256, y * 10, 128]);
    const shot = await up.uploadLocal(user, driveid, 'shot.PNG', picture);
    assert.equal(shot.done.status, 1);
    const tif = Buffer.concat([picture, Buffer.from('tif')]);
    assert.equal((await up.uploadLocal(user, driveid, 'scan.tif', tif)).done.status, 1);
    const thumbOf = (hash) => cat.db.prepare('SELECT thumb FROM karuv_thumb WHERE hash=?').get(hash);
    await poll(() => thumbOf(sha1(picture)), { ms: 10000 });
    assert.ok(thumbOf(sha1(picture)), 'the maker ran with the merged hash');
    assert.equal(thumbOf(sha1(tif)), undefined);
  });
});

describe('instant upload and folders', () => {
  test('the same content in the drive (also in the trash) is copied under the new name, with that name\'s columns', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const rows = cat.build(drive, { 'a.jpg': 'picture bytes', old: { 'gone.txt': 'trashed bytes' } });
    cat.set(rows['/a.jpg'], { content_hash: sha1('picture bytes') });
    cat.set(rows['/old/gone.txt'], { content_hash: sha1('trashed bytes') });
    trash(drive, rows['/old']);

    const res = await up.create(user, fileStart(driveid, 'b.txt', Buffer.from('picture bytes')));
    const body = res.json();
    assert.deepEqual(Object.keys(body).sort(), ['drivetype', 'fileid', 'msg', 'status']);
    assert.deepEqual([body.status, body.msg, body.drivetype], [1, '秒传成功', 'local']);
    const row = rowOf(body.fileid);
    assert.deepEqual([row.name, row.file_extension, row.category, row.size, row.content_hash, row.path],
      ['b.txt', 'txt', 'doc', rows['/a.jpg'].size, sha1('picture bytes'), '/b.txt']);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'b.txt'), 'utf8'), 'picture bytes');

    const fromTrash = (await up.create(user, fileStart(driveid, 'back.txt', Buffer.from('trashed bytes')))).json();
    assert.equal(fromTrash.msg, '秒传成功');
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'back.txt'), 'utf8'), 'trashed bytes');

    // Another drive of the same user is no source.
    const other = cat.addDrive(user, policy);
    const elsewhere = (await up.create(user, fileStart(String(other.id), 'b.txt', Buffer.from('picture bytes')))).json();
    assert.equal(elsewhere.status, 2);
  });

  test('a source gone from the disk: "秒传文件失败", nothing recorded', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const src = cat.file(drive, 'lost.bin', { content_hash: sha1('lost') });
    const before = cat.rowsOf(drive).length;
    assert.deepEqual((await up.create(user, fileStart(driveid, 'copy.bin', Buffer.from('lost')))).json(),
      { msg: '秒传文件失败', status: -1 });
    assert.equal(cat.rowsOf(drive).length, before);
    assert.ok(src);
  });

  test('folders: on the disk and in the catalogue; clashes and dead parents refused', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const rows = cat.build(drive, { docs: { 'f.txt': 'x' }, 'taken': 'a file' });
    const make = async (name, p_file_id = 'root') => (await up.create(user, { name, driveid, p_file_id, type: 'folder' })).json();

    const made = await make('new', rows['/docs'].file_id);
    assert.deepEqual(Object.keys(made).sort(), ['data', 'fileid', 'msg', 'status']);
    assert.deepEqual(made.data, { fileid: made.fileid, name: 'new', pfileid: rows['/docs'].file_id, type: 'folder' });
    assert.equal(made.msg, '添加成功');
    assert.ok(fs.statSync(cat.onDisk(drive, 'docs/new')).isDirectory());
    const row = rowOf(made.fileid);
    assert.deepEqual([row.type, row.path, row.deep, row.size, row.object], ['folder', '/docs/new', 2, 0, '']);

    // A folder already on the disk (but not in the catalogue) is used.
    fs.mkdirSync(cat.onDisk(drive, 'disk-only'));
    assert.equal((await make('disk-only')).status, 1);
    cat.assertAgree(drive);

    trash(drive, rows['/docs']);
    for (const [name, parent, msg] of [
      ['taken', 'root', '文件夹已存在'],
      ['x', rows['/docs'].file_id, '获取数据失败'],
      ['x', rows['/taken'].file_id, '获取数据失败'],
      ['x', 'f'.repeat(40), '获取数据失败'],
    ]) {
      assert.deepEqual(await make(name, parent), { msg, status: -1 }, `${name} in ${parent}`);
    }
    cat.assertAgree(drive);
  });

  test('simultaneous folder creations of one name: one row', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const replies = await Promise.all(Array.from({ length: 6 }, async () => (await up.create(user,
      { name: 'same', driveid, p_file_id: 'root', type: 'folder' })).json()));
    assert.equal(replies.filter((r) => r.status === 1).length, 1, JSON.stringify(replies));
    assert.ok(replies.filter((r) => r.status !== 1).every((r) => r.msg === '文件夹已存在'));
    cat.assertAgree(drive);
  });

  test('capacity: a file filling the drive passes, one byte more is refused', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    cat.file(drive, 'used.bin', { size: 1000 });
    const free = drive.capacity - 1000;
    const start = (size) => up.create(user, { name: 'big.bin', driveid, p_file_id: 'root', type: 'file',
      filesize: String(size), filehash: 'a'.repeat(40) }).then((r) => r.json());
    assert.equal((await start(free)).status, 2);
    assert.deepEqual(await start(free + 1), { msg: '存储空间容量不足', status: -1 });
    assert.deepEqual(await start('9223372036854775807'), { msg: '存储空间容量不足', status: -1 });
  });
});

describe('failure texts', () => {
  test('upload start', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const stranger = cat.localDrive(policy);
    cat.build(drive, { 'exists.txt': 'x', dir: {} });
    const odd = cat.addDrive(user, cat.addPolicy('ftp'), { type: 'ftp' });
    const f = (extra) => ({ name: 'n.txt', driveid, p_file_id: 'root', type: 'file', filesize: '3', filehash: 'b'.repeat(40), ...extra });
    const cases = [
      ['filesize as a number', '{"name":"a","driveid":"1","p_file_id":"root","type":"file","filesize":1024}', '数据提交错误', 400],
      ['not an object', '[]', '数据提交错误', 400],
      ['name empty', f({ name: '' }), '参数错误'],
      ['driveid empty', f({ driveid: '' }), '参数错误'],
      ['p_file_id empty', f({ p_file_id: '' }), '参数错误'],
      ['filehash empty', f({ filehash: '' }), '参数错误'],
      ['filesize not decimal', f({ filesize: '1e3' }), '参数错误'],
      ['filesize negative', f({ filesize: '-1' }), '参数错误'],
      ['filesize empty', f({ filesize: '' }), '参数错误'],
      ['slash', f({ name: 'a/b' }), '不能包含特殊字符'],
      ['backslash', f({ name: 'a\\b' }), '不能包含特殊字符'],
      ['dot', f({ name: '.' }), '不能包含特殊字符'],
      ['dot dot', f({ name: '..' }), '不能包含特殊字符'],
      ['control character', f({ name: 'a\nb' }), '不能包含特殊字符'],
      ['trash', f({ name: 'trash' }), '名称不能为trash'],
      ['another user\'s drive', f({ driveid: stranger.driveid, type: 'Folder' }), '获取存储空间失败'],
      ['no such drive', f({ driveid: 'x' }), '获取存储空间失败'],
      ['type Folder', f({ type: 'Folder' }), '其他类型暂不支持'],
      ['kind outside the eight', f({ driveid: String(odd.id) }), '其他类型暂不支持'],
      ['file name taken', f({ name: 'exists.txt' }), '文件已存在'],
      ['folder name taken by a file', f({ name: 'exists.txt', type: 'folder' }), '文件夹已存在'],
      ['parent missing', f({ p_file_id: 'c'.repeat(40) }), '获取数据失败'],
    ];
    for (const [what, body, msg, code = 200] of cases) {
      const res = await up.create(user, body);
      assert.equal(res.status, code, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }
    assert.equal((await up.create(user, f({ name: 'Trash', type: 'folder' }))).json().status, 1, 'Trash passes');
  });

  test('upload start: the working folder and the disk refuse', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const rows = cat.build(drive, { blocked: {} });
    // A folder of the catalogue that is a file on the disk.
    fs.rmSync(cat.onDisk(drive, 'blocked'), { recursive: true });
    fs.writeFileSync(cat.onDisk(drive, 'blocked'), 'not a folder');
    assert.deepEqual((await up.create(user, { name: 'sub', driveid, p_file_id: rows['/blocked'].file_id, type: 'folder' })).json(),
      { msg: '新建文件夹失败', status: -1 });
    assert.equal(cat.rowsOf(drive).length, 1);
    fs.rmSync(cat.onDisk(drive, 'blocked'));
    fs.mkdirSync(cat.onDisk(drive, 'blocked'));

    const release = failWritesOf(cat.db, 'doomed', 'disk full');
    // The engine's text goes to the console, not into the reply.
    assert.deepEqual((await up.create(user, { name: 'doomed', driveid, p_file_id: 'root', type: 'folder' })).json(),
      { msg: '添加失败', status: -1 });
    assert.equal(fs.existsSync(cat.onDisk(drive, 'doomed')), false, 'the new folder is taken back');
    cat.build(drive, { 'src.txt': 'copy me' });
    cat.set(cat.rowsOf(drive).find((r) => r.name === 'src.txt'), { content_hash: sha1('copy me') });
    assert.deepEqual((await up.create(user, fileStart(driveid, 'doomed', Buffer.from('copy me')))).json(),
      { msg: '秒传失败', status: -1 });
    assert.equal(fs.existsSync(cat.onDisk(drive, 'doomed')), false, 'the copy is taken back');
    release();
    cat.assertAgree(drive);

    const data = Buffer.from('listing');
    const ids = { uid: user.id, driveid, hash: sha1(data), filename: 'l.txt' };
    fs.mkdirSync(path.dirname(chunkDir(srv.dir, ids)), { recursive: true });
    fs.writeFileSync(chunkDir(srv.dir, ids), 'a file where the directory goes');
    assert.deepEqual((await up.create(user, fileStart(driveid, 'l.txt', data))).json(), { msg: '文件读取失败', status: -1 });
    fs.rmSync(chunkDir(srv.dir, ids));
    // tmp itself is a dangling link: no chunk directory can be made.
    const tmp = path.join(srv.dir, 'tmp');
    fs.renameSync(tmp, `${tmp}.away`);
    fs.symlinkSync(path.join(srv.dir, 'nowhere'), tmp);
    try {
      assert.deepEqual((await up.create(user, fileStart(driveid, 'l.txt', data))).json(), { msg: '添加TEMP文件夹失败', status: -1 });
      // No start made its folder: a chunk never makes one.
      assert.deepEqual((await up.chunk(user, { driveid, hash: ids.hash, filename: 'l.txt' }, 0, data)).json(),
        { msg: '参数错误', status: -1 });
    } finally {
      fs.unlinkSync(tmp);
      fs.renameSync(`${tmp}.away`, tmp);
    }
  });

  test('chunks', async () => {
    const { user, driveid } = cat.localDrive(policy);
    const stranger = cat.localDrive(policy);
    const cloud = cat.addDrive(user, cat.addPolicy('oss'));
    const ids = { driveid, p_file_id: 'root', hash: 'd'.repeat(40), filename: 'c.bin' };
    const send = (fields, files) => up.form(user, '/api/file/uploadchunkv2', fields, files).then((r) => r.json());
    const chunkFile = (name = '0') => [{ filename: name, data: 'bytes' }];
    const cases = [
      ['no file part', { ...ids, p_file_id: 'root' }, [], '文件错误'],
      ['file part without a file name', { ...ids, p_file_id: 'root', file: 'inline' }, [], '文件错误'],
      ['hash empty', { ...ids, hash: '' }, chunkFile(), '参数错误'],
      ['driveid empty', { ...ids, driveid: '' }, chunkFile(), '参数错误'],
      ['chunk name with a leading zero', ids, chunkFile('01'), '参数错误'],
      ['chunk name not a number', ids, chunkFile('x'), '参数错误'],
      ['chunk name ..', ids, chunkFile('..'), '参数错误'],
      ['another user\'s drive', { ...ids, driveid: stranger.driveid }, chunkFile(), '获取存储空间失败'],
      ['a cloud drive', { ...ids, driveid: String(cloud.id) }, chunkFile(), '获取存储空间失败'],
    ];
    for (const [what, fields, files, msg] of cases) {
      assert.deepEqual(await send(fields, files), { msg, status: -1 }, what);
    }
    const notForm = await srv.request({ method: 'POST', path: '/api/file/uploadchunkv2',
      headers: { ...user.headers, 'content-type': 'application/json' }, body: '{}' });
    assert.deepEqual(notForm.json(), { msg: '文件错误', status: -1 });

    // One slice of 5 MiB and its form fit; a larger body is never read.
    const tooBig = await up.form(user, '/api/file/uploadchunkv2', { ...ids }, [{ filename: '0', data: Buffer.alloc(PART + (128 << 10)) }]);
    assert.equal(tooBig.status, 413);
    assert.equal(fs.existsSync(chunkDir(srv.dir, { uid: user.id, ...ids })), false);
    // A path element in the client's file name is dropped: the chunk is "2".
    assert.equal((await up.create(user, { ...ids, name: ids.filename, type: 'file', filesize: '1', filehash: ids.hash })).json().status, 2);
    assert.deepEqual(await send({ ...ids, p_file_id: 'root' }, [{ filename: 'dir/2', data: 'x' }]), { chunkList: ['2'], status: 1 });
    const dir = chunkDir(srv.dir, { uid: user.id, ...ids });
    fs.mkdirSync(path.join(dir, '5'));
    assert.deepEqual(await send(ids, chunkFile('5')), { msg: '保存文件失败', status: -1 });
    // tmp is a file: the chunk directory can't even be looked for.
    const inside = ids;
    const tmpFile = path.join(srv.dir, 'tmp-as-file');
    fs.renameSync(path.join(srv.dir, 'tmp'), tmpFile);
    fs.writeFileSync(path.join(srv.dir, 'tmp'), 'tmp is a file');
    try {
      assert.deepEqual(await send(inside, chunkFile()), { msg: '获取路径失败', status: -1 });
    } finally {
      fs.rmSync(path.join(srv.dir, 'tmp'));
      fs.renameSync(tmpFile, path.join(srv.dir, 'tmp'));
    }
  });

  test('completion', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const stranger = cat.localDrive(policy);
    const rows = cat.build(drive, { docs: {}, gone: {} });
    trash(drive, rows['/gone']);
    const od = cat.addDrive(user, cat.addPolicy('onedrive'));
    const c = (extra) => ({ hash: 'e'.repeat(40), filename: 'r.txt', filesize: '5', p_file_id: 'root', driveid, ...extra });
    const cases = [
      ['not an object', '"text"', '参数错误', 400],
      ['hash missing', { ...c(), hash: undefined }, '参数错误'],
      ['filesize as a number', { ...c(), filesize: 5 }, '参数错误'],
      ['filesize not decimal', c({ filesize: '5.0' }), '参数错误'],
      ['driveid empty', c({ driveid: '' }), '参数错误'],
      ['filename ..', c({ filename: '..' }), '参数错误'],
      ['filename with a slash', c({ filename: '../x.txt' }), '参数错误'],
      ['another user\'s drive', c({ driveid: stranger.driveid }), '获取存储空间失败'],
      ['parent in the trash', c({ p_file_id: rows['/gone'].file_id }), '获取数据失败'],
      ['parent missing', c({ p_file_id: 'f'.repeat(40) }), '获取数据失败'],
      ['no chunk directory', c(), '文件夹不存在'],
      ['OneDrive drive', c({ driveid: String(od.id) }), '其他类型暂不支持'],
    ];
    for (const [what, body, msg, code = 200] of cases) {
      const res = await up.complete(user, body);
      assert.equal(res.status, code, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }

    const ids = (filename) => ({ uid: user.id, driveid, hash: 'e'.repeat(40), filename });
    const prepare = async (filename, id = driveid) => {
      await up.create(user, { name: filename, driveid: id, p_file_id: 'root', type: 'file', filesize: '5', filehash: 'e'.repeat(40) });
      await up.chunk(user, { driveid: id, hash: 'e'.repeat(40), filename }, 0, Buffer.from('hello'));
      return chunkDir(srv.dir, ids(filename));
    };
    // The chunk directory is a file: it exists but can't be listed.
    fs.mkdirSync(path.join(srv.dir, 'tmp'), { recursive: true });
    fs.writeFileSync(chunkDir(srv.dir, ids('list.txt')), 'x');
    assert.deepEqual((await up.complete(user, c({ filename: 'list.txt' }))).json(), { msg: '合并文件读取失败', status: -1 });
    // A chunk that can't be opened.
    const dir = await prepare('broken.txt');
    fs.symlinkSync(path.join(dir, 'loop'), path.join(dir, '1'));
    assert.deepEqual((await up.complete(user, c({ filename: 'broken.txt' }))).json(), { msg: '文件打开错误', status: -1 });
    // A folder on the disk where the file goes.
    await prepare('dir.txt');
    fs.mkdirSync(cat.onDisk(drive, 'dir.txt'));
    fs.writeFileSync(cat.onDisk(drive, 'dir.txt/inside'), 'kept');
    assert.deepEqual((await up.complete(user, c({ filename: 'dir.txt' }))).json(), { msg: '创建文件失败', status: -1 });
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'dir.txt/inside'), 'utf8'), 'kept');
    fs.rmSync(cat.onDisk(drive, 'dir.txt'), { recursive: true });
    // The insert fails: the merged file is taken back, the chunks stay.
    const kept = await prepare('row.txt');
    const release = failWritesOf(cat.db, 'row.txt', 'database is locked');
    assert.deepEqual((await up.complete(user, c({ filename: 'row.txt' }))).json(), { msg: '写入数据失败', status: -1 });
    release();
    assert.equal(fs.existsSync(cat.onDisk(drive, 'row.txt')), false);
    assert.ok(fs.existsSync(path.join(kept, '0')));
    // The policy's root folder can't be made.
    const blocked = cat.addPolicy('local', { path: './blocker/files' });
    fs.writeFileSync(path.join(srv.dir, 'blocker'), 'a file');
    const bd = cat.addDrive(user, blocked);
    await prepare('r.txt', String(bd.id));
    assert.deepEqual((await up.complete(user, c({ driveid: String(bd.id) }))).json(), { msg: '创建文件夹失败', status: -1 });
    cat.assertAgree(drive);
    // No temporary merge file is left in the policy's root.
    assert.deepEqual(fs.readdirSync(path.join(srv.dir, 'files')).filter((n) => n.startsWith('.')), []);
  });
});

describe('editor', () => {
  test('saves the text, the row gets its hash, size and time; a trashed file too', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const rows = cat.build(drive, { 'a.md': 'old', bin: { 'b.txt': 'old b' } });
    cat.set(rows['/a.md'], { updatetime: 1000 });
    const save = (fileid, content) => cat.post(user, '/api/file/saveeditor', { content, fileid, driveid }).then((r) => r.json());
    assert.deepEqual(await save(rows['/a.md'].file_id, 'abc'), { msg: '保存成功', status: 1 });
    const row = cat.row(rows['/a.md'].file_id);
    assert.deepEqual([row.size, row.content_hash], [3, sha1('abc')]);
    assert.ok(row.updatetime > 1000);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'a.md'), 'utf8'), 'abc');

    const text = '第一行\r\n第二行';
    trash(drive, rows['/bin']);
    assert.equal((await save(rows['/bin/b.txt'].file_id, text)).status, 1);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'trash/bin/b.txt'), 'utf8'), text);
    assert.equal(cat.row(rows['/bin/b.txt'].file_id).size, Buffer.byteLength(text));

    // Removed from the disk while its folder is there: written again.
    fs.rmSync(cat.onDisk(drive, 'a.md'));
    assert.equal((await save(rows['/a.md'].file_id, 'again')).status, 1);
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'a.md'), 'utf8'), 'again');
    cat.assertAgree(drive);
  });

  test('failure texts', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const stranger = cat.localDrive(policy);
    const rows = cat.build(drive, { 'e.txt': 'x', f: { 'g.txt': 'y' }, 'fail.txt': 'z' });
    const theirs = cat.build(stranger.drive, { 's.txt': 's' })['/s.txt'];
    const odd = cat.addDrive(user, cat.addPolicy('ftp'), { type: 'ftp' });
    const oddFile = cat.file(odd, 'o.txt');
    fs.rmSync(cat.onDisk(drive, 'f'), { recursive: true });
    const e = rows['/e.txt'].file_id;
    const cases = [
      ['driveid as a number', `{"content":"a","fileid":"${e}","driveid":${drive.id}}`, '数据提交错误', 400],
      ['content empty', { content: '', fileid: e, driveid }, '参数错误'],
      ['fileid missing', { content: 'a', driveid }, '参数错误'],
      ['no such drive', { content: 'a', fileid: e, driveid: stranger.driveid }, '获取存储空间失败'],
      ['another user\'s file', { content: 'a', fileid: theirs.file_id, driveid }, '获取文件信息失败'],
      ['a folder', { content: 'a', fileid: rows['/f'].file_id, driveid }, '获取文件信息失败'],
      ['the folder is gone from the disk', { content: 'a', fileid: rows['/f/g.txt'].file_id, driveid }, '保存文件失败'],
      ['a kind outside the eight', { content: 'a', fileid: oddFile.file_id, driveid: String(odd.id) }, '其他策略暂不支持'],
    ];
    for (const [what, body, msg, code = 200] of cases) {
      const res = await cat.post(user, '/api/file/saveeditor', body);
      assert.equal(res.status, code, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }
    const release = failWritesOf(cat.db, 'fail.txt', 'locked', 'UPDATE');
    const res = await cat.post(user, '/api/file/saveeditor', { content: 'new', fileid: rows['/fail.txt'].file_id, driveid });
    release();
    assert.deepEqual(res.json(), { msg: '保存失败', status: -1 });
    assert.equal(fs.readFileSync(cat.onDisk(drive, 'fail.txt'), 'utf8'), 'z', 'the disk keeps the old text');
    assert.equal(cat.row(rows['/fail.txt'].file_id).size, rows['/fail.txt'].size);
  });
});

// ---- Bounds of chunked uploads ----

const start = (user, driveid, name, { hash, size, p_file_id = 'root' }) => up.create(user, {
  name, driveid, p_file_id, type: 'file', filesize: String(size), filehash: hash,
}).then((r) => r.json());
const complete = (user, driveid, name, { hash, size, p_file_id = 'root' }) => up.complete(user, {
  hash, filename: name, filesize: String(size), p_file_id, driveid,
}).then((r) => r.json());
const chunk = (user, driveid, name, { hash, p_file_id = 'root' }, n, data) => up.chunk(user, {
  driveid, p_file_id, hash, filename: name,
}, n, data).then((r) => r.json());
const usedOf = (drive) => cat.rowsOf(drive).reduce((sum, r) => sum + r.size, 0);
// Temporary merge files left in the policy's root folder.
const mergeLeftovers = () => fs.readdirSync(path.join(srv.dir, 'files')).filter((n) => n.startsWith('.'));

describe('the completion weighs what was merged', () => {
  test('a start that declares 1 byte and chunks of more: "参数错误", chunks kept, nothing recorded', async () => {
    const user = cat.addUser();
    const drive = cat.addDrive(user, policy, { capacity: 50000 });
    fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
    const driveid = String(drive.id);
    const data = crypto.randomBytes(200000);
    const ids = { hash: sha1(data), size: 1 };
    assert.equal((await start(user, driveid, 'big.bin', ids)).status, 2);
    for (let n = 0; n < 4; n += 1) {
      assert.equal((await chunk(user, driveid, 'big.bin', ids, n, data.subarray(n * 50000, (n + 1) * 50000))).status, 1);
    }
    // Whatever the completion claims, the start's size is the bound.
    for (const size of [1, data.length]) {
      assert.deepEqual(await complete(user, driveid, 'big.bin', { ...ids, size }), { msg: '参数错误', status: -1 }, `claims ${size}`);
    }
    assert.deepEqual(cat.rowsOf(drive), []);
    assert.deepEqual(fs.readdirSync(cat.diskRoot(drive)), []);
    assert.deepEqual(mergeLeftovers(), []);
    const dir = chunkDir(srv.dir, { uid: user.id, driveid, hash: ids.hash, filename: 'big.bin' });
    assert.deepEqual(fs.readdirSync(dir).filter((n) => /^\d+$/.test(n)).sort(), ['0', '1', '2', '3'], 'the chunk folder stays');
    // The true size does not fit the drive.
    assert.deepEqual(await start(user, driveid, 'big.bin', { ...ids, size: data.length }), { msg: '存储空间容量不足', status: -1 });
  });

  test('twenty parallel uploads over the capacity end at or under it', async () => {
    const user = cat.addUser();
    const capacity = 1048576;
    const drive = cat.addDrive(user, policy, { capacity: 20 * 61440 });
    fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
    const driveid = String(drive.id);
    const files = Array.from({ length: 20 }, (_, i) => ({ name: `f${i}.bin`, data: crypto.randomBytes(61440) }));
    // Every start fits; then the capacity is lowered under them.
    const starts = await Promise.all(files.map((f) => start(user, driveid, f.name, { hash: sha1(f.data), size: f.data.length })));
    assert.ok(starts.every((s) => s.status === 2), JSON.stringify(starts));
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(capacity, drive.id);
    for (const f of files) assert.equal((await chunk(user, driveid, f.name, { hash: sha1(f.data) }, 0, f.data)).status, 1);
    const replies = await Promise.all(files.map((f) => complete(user, driveid, f.name, { hash: sha1(f.data), size: f.data.length })));
    const stored = replies.filter((r) => r.status === 1);
    assert.equal(stored.length, Math.floor(capacity / 61440), JSON.stringify(replies));
    assert.ok(replies.filter((r) => r.status !== 1).every((r) => r.msg === '存储空间容量不足'), JSON.stringify(replies));
    assert.ok(usedOf(drive) <= capacity, `${usedOf(drive)} used of ${capacity}`);
    cat.assertAgree(drive);
    assert.deepEqual(mergeLeftovers(), []);
    // The refused ones keep their chunks for a later try.
    replies.forEach((r, i) => {
      if (r.status === 1) return;
      const dir = chunkDir(srv.dir, { uid: user.id, driveid, hash: sha1(files[i].data), filename: files[i].name });
      assert.ok(fs.existsSync(path.join(dir, '0')), files[i].name);
    });
  });
});

describe('chunks go only into a started upload', () => {
  test('without a start of the caller on that drive, under that parent, hash and name: "参数错误", nothing written', async () => {
    const a = cat.localDrive(policy);
    const b = cat.localDrive(policy);
    const second = cat.addDrive(a.user, policy);
    const docs = cat.build(a.drive, { docs: {} })['/docs'];
    const data = Buffer.from('started bytes');
    const ids = { hash: sha1(data), size: data.length };
    assert.equal((await start(a.user, a.driveid, 'a.txt', ids)).status, 2);
    const before = tmpUsage(srv.dir);
    const cases = [
      ['no start at all', a.user, a.driveid, 'other.txt', ids],
      ['another hash', a.user, a.driveid, 'a.txt', { hash: sha1('other') }],
      ['another user, same upload in their drive', b.user, b.driveid, 'a.txt', ids],
      ['another drive of the same user', a.user, String(second.id), 'a.txt', ids],
      ['another parent', a.user, a.driveid, 'a.txt', { ...ids, p_file_id: docs.file_id }],
      ['a hash with a slash', a.user, a.driveid, 'a.txt', { hash: 'ab/cd' }],
      ['a hash with a backslash', a.user, a.driveid, 'a.txt', { hash: 'ab\\cd' }],
      ['a name with a slash', a.user, a.driveid, 'x/a.txt', ids],
      ['a name with a backslash', a.user, a.driveid, 'x\\a.txt', ids],
      ['a parent with a slash', a.user, a.driveid, 'a.txt', { ...ids, p_file_id: 'ro/ot' }],
    ];
    for (const [what, user, driveid, name, fields] of cases) {
      for (const n of [0, 1]) {
        assert.deepEqual(await chunk(user, driveid, name, fields, n, Buffer.alloc(1000, 1)), { msg: '参数错误', status: -1 }, what);
      }
    }
    assert.deepEqual(tmpUsage(srv.dir), before, 'tmp holds what it held');
    // The start refuses what no chunk folder could be named by.
    for (const hash of ['ab/cd', 'ab\\cd']) {
      assert.deepEqual(await start(a.user, a.driveid, 'a.txt', { hash, size: 1 }), { msg: '参数错误', status: -1 }, hash);
    }
    assert.deepEqual(await complete(a.user, a.driveid, 'a.txt', { hash: 'ab\\cd', size: 1 }), { msg: '参数错误', status: -1 });
    assert.deepEqual(tmpUsage(srv.dir), before);
    // The started one takes its chunk and completes.
    assert.deepEqual(await chunk(a.user, a.driveid, 'a.txt', ids, 0, data), { chunkList: ['0'], status: 1 });
    assert.equal((await complete(a.user, a.driveid, 'a.txt', ids)).status, 1);
    assert.equal(fs.readFileSync(cat.onDisk(a.drive, 'a.txt'), 'utf8'), data.toString());
    cat.assertAgree(a.drive);
  });

  test('libraries and the photo backup take chunks only after their start', async () => {
    const L = new Libraries(srv);
    try {
      const admin = L.admin();
      const lib = await L.addLibrary(admin);
      const owner = cat.localDrive(policy);
      const data = Buffer.from('library or album bytes');
      const send = (route, user, fields) => {
        const { body, type } = formBody(fields, [{ filename: '0', data }]);
        return srv.request({ method: 'POST', path: route, body, headers: { ...user.headers, 'content-type': type } }).then((r) => r.json());
      };
      const libChunk = () => send('/api/library/uploadchunk', admin, { hash: sha1(data), filename: 'l.txt', p_file_id: 'root', libid: lib.libid });
      const albumChunk = () => send('/api/file/albumuploadchunk', owner.user, { hash: sha1(data), filename: 'p.heic', localIdentifier: 'dev', driveid: owner.driveid });
      const before = tmpUsage(srv.dir);
      assert.deepEqual(await libChunk(), { msg: '参数错误', status: -1 });
      assert.deepEqual(await albumChunk(), { msg: '参数错误', status: -1 });
      assert.deepEqual(tmpUsage(srv.dir), before);

      const libStart = await L.call(admin, 'createfile', { name: 'l.txt', libid: lib.libid, p_file_id: 'root', type: 'file', filehash: sha1(data) });
      assert.equal(libStart.status, 2);
      assert.deepEqual(await libChunk(), { chunkList: ['0'], status: 1 });
      const albumStart = await up.post(owner.user, '/api/file/albumcreate', {
        name: 'p.heic', driveid: owner.driveid, filehash: sha1(data), filesize: String(data.length), localIdentifier: 'dev',
      }).then((r) => r.json());
      assert.equal(albumStart.status, 2);
      assert.deepEqual(await albumChunk(), { chunkList: ['0'], status: 1 });
    } finally {
      L.close();
    }
  });

  test('a chunk that takes the folder past the declared size plus one chunk is refused', async () => {
    const { user, drive, driveid } = cat.localDrive(policy);
    const data = crypto.randomBytes(PART + 10);
    const ids = { hash: sha1(data), size: 10 };
    assert.equal((await start(user, driveid, 'over.bin', ids)).status, 2);
    const first = data.subarray(0, PART);
    assert.equal((await chunk(user, driveid, 'over.bin', ids, 0, first)).status, 1);
    // Sent again, a chunk replaces its first copy and counts once.
    assert.equal((await chunk(user, driveid, 'over.bin', ids, 0, first)).status, 1);
    assert.equal((await chunk(user, driveid, 'over.bin', ids, 1, data.subarray(PART))).status, 1);
    const before = tmpUsage(srv.dir);
    for (const [n, bytes] of [[2, Buffer.from('x')], [1, data.subarray(PART - 1)], [7, Buffer.alloc(1000)]]) {
      assert.deepEqual(await chunk(user, driveid, 'over.bin', ids, n, bytes), { msg: '参数错误', status: -1 }, `chunk ${n}`);
    }
    assert.deepEqual(tmpUsage(srv.dir), before, 'tmp holds what it held');
    // Held to the declared 10 bytes, the merge is refused; a new start that
    // declares the whole size resumes with both chunks and completes.
    assert.deepEqual(await complete(user, driveid, 'over.bin', ids), { msg: '参数错误', status: -1 });
    const again = await start(user, driveid, 'over.bin', { ...ids, size: data.length });
    assert.deepEqual(again.chunkList, ['0', '1']);
    const done = await complete(user, driveid, 'over.bin', { ...ids, size: data.length });
    assert.equal(done.status, 1, JSON.stringify(done));
    assert.ok(fs.readFileSync(cat.onDisk(drive, 'over.bin')).equals(data));
    cat.assertAgree(drive);
  });
});

// ---- Chunks stored as they arrive, hashed while they come ----

describe('chunks stored as they arrive and hashed while they come', () => {
  // Several reads per chunk, an odd size.
  const SLICE = 300001;
  const pieces = (data) => Array.from({ length: Math.ceil(data.length / SLICE) }, (_, i) => data.subarray(i * SLICE, (i + 1) * SLICE));
  const send = (u, user, ids, n, bytes, opts) => u.form(user, '/api/file/uploadchunkv2',
    { hash: ids.hash, filename: ids.filename, p_file_id: 'root', driveid: ids.driveid }, [{ filename: String(n), data: bytes }], opts)
    .then((r) => r.json());

  // Each step is a chunk number, or [number, 'other'] for that chunk with
  // other bytes (sent again right after, or later).
  async function road(u, steps, opts) {
    const { user, drive, driveid } = cat.localDrive(policy);
    const data = crypto.randomBytes(4 * SLICE - 77);
    const p = pieces(data);
    const ids = { driveid, hash: sha1(data), filename: 'road.bin' };
    assert.equal((await start(user, driveid, ids.filename, { hash: ids.hash, size: data.length })).status, 2);
    for (const step of steps) {
      const [n, other] = Array.isArray(step) ? step : [step, null];
      const reply = await send(u, user, ids, n, other ? crypto.randomBytes(SLICE) : p[n], opts);
      assert.equal(reply.status, 1, JSON.stringify(reply));
    }
    const done = await complete(user, driveid, ids.filename, { hash: ids.hash, size: data.length });
    return { done, data, drive, user, ids };
  }

  test('the stored bytes and the recorded hash are the server\'s whatever the order', async () => {
    const cases = [
      ['in order', [0, 1, 2, 3]],
      ['out of order', [3, 1, 0, 2]],
      ['a gap filled last', [0, 1, 3, 2]],
      ['the last chunk again, first with other bytes', [0, 1, [1, 'other'], 1, 2, 3]],
      ['an older chunk again, first with other bytes', [0, 1, 2, [0, 'other'], 3, 0]],
      ['every chunk twice', [0, 0, 1, 1, 2, 2, 3, 3]],
      ['the fields after the file part', [0, 1, 2, 3], { filesFirst: true }],
    ];
    for (const [what, steps, opts] of cases) {
      const before = tmpUsage(srv.dir);
      const { done, data, drive } = await road(up, steps, opts);
      assert.equal(done.status, 1, `${what}: ${JSON.stringify(done)}`);
      assert.ok(fs.readFileSync(cat.onDisk(drive, 'road.bin')).equals(data), what);
      const row = rowOf(done.fileid);
      assert.deepEqual([row.size, row.content_hash], [data.length, sha1(data)], what);
      assert.equal(tmpUsage(srv.dir).bytes, before.bytes, `${what}: nothing stays in tmp`);
      cat.assertAgree(drive);
    }
  });

  test('a form that ends before its final boundary: "文件错误", nothing kept', async () => {
    const { user, driveid } = cat.localDrive(policy);
    const data = crypto.randomBytes(SLICE);
    const ids = { driveid, hash: sha1(data), filename: 'cut.bin' };
    assert.equal((await start(user, driveid, ids.filename, { hash: ids.hash, size: data.length })).status, 2);
    const { body, type } = formBody({ hash: ids.hash, filename: ids.filename, p_file_id: 'root', driveid }, [{ filename: '0', data }]);
    // The file's delimiter with the final boundary's dashes and line end.
    const end = `\r\n--${type.split('boundary=')[1]}--\r\n`.length;
    const before = tmpUsage(srv.dir);
    for (const [what, cut] of [['after the data', end], ['inside the delimiter', end - 5], ['before the final dashes', 4]]) {
      const part = body.subarray(0, body.length - cut);
      const res = await srv.request({ method: 'POST', path: '/api/file/uploadchunkv2', body: part,
        headers: { ...user.headers, 'content-type': type, 'content-length': part.length } });
      assert.deepEqual(res.json(), { msg: '文件错误', status: -1 }, what);
      assert.deepEqual(tmpUsage(srv.dir), before, `${what}: nothing kept`);
    }
    assert.deepEqual((await start(user, driveid, ids.filename, { hash: ids.hash, size: data.length })).chunkList, []);
    assert.deepEqual(await send(up, user, ids, 0, data), { chunkList: ['0'], status: 1 });
  });

  // A restart (kill -9) after chunks 0 and 1: between chunks, or once half
  // of chunk 2's form is in and its bytes have begun to go to disk (into the
  // chunk folder when the fields come first, into tmp when the file part
  // does). After the next start the half chunk is no chunk, nothing carried
  // is trusted (the completion hashes from the disk what no hash carried;
  // chunk 0 sent again carries a hash anew), and the merge is the server's
  // own.
  for (const [what, filesFirst, writing, after] of [
    ['between chunks', false, null, [2, 3, 4]],
    ['in the middle of a chunk, the fields first', false,
      (own, dir) => fs.readdirSync(dir).some((n) => n.startsWith('.part-') && !n.startsWith('.part-joined-')), [0, 2, 3, 4]],
    ['in the middle of a chunk, the file part first', true,
      (own) => fs.readdirSync(path.join(own.dir, 'tmp')).some((n) => n.startsWith('body-')), [0, 2, 3, 4]],
  ]) {
    test(`a restart ${what}: the completion is the server's own, a half chunk never counts`, async () => {
      let own = await startServer();
      let ownCat = new Catalogue(own);
      try {
        const local = ownCat.addPolicy('local', { path: './files' });
        const { user, drive, driveid } = ownCat.localDrive(local);
        const data = crypto.randomBytes(4 * SLICE + 5);
        const p = pieces(data);
        const ids = { driveid, hash: sha1(data), filename: 'restart.bin' };
        const dir = chunkDir(own.dir, { uid: user.id, ...ids });
        const u = () => new Uploads(ownCat);
        const begin = () => u().create(user, { name: ids.filename, driveid, p_file_id: 'root', type: 'file',
          filesize: String(data.length), filehash: ids.hash }).then((r) => r.json());
        assert.equal((await begin()).status, 2);
        for (const n of [0, 1]) assert.equal((await send(u(), user, ids, n, p[n], { filesFirst })).status, 1);

        let sock = null;
        if (writing) {
          const { body, type } = formBody({ hash: ids.hash, filename: ids.filename, p_file_id: 'root', driveid },
            [{ filename: '2', data: p[2] }], { filesFirst });
          const head = [`POST /api/file/uploadchunkv2 HTTP/1.1`, 'Host: 127.0.0.1',
            ...Object.entries({ ...user.headers, 'content-type': type, 'content-length': body.length }).map(([k, v]) => `${k}: ${v}`),
            '', ''].join('\r\n');
          sock = net.connect({ port: own.port, host: '127.0.0.1' });
          sock.on('error', () => {});
          await new Promise((resolve) => sock.once('connect', resolve));
          sock.write(Buffer.concat([Buffer.from(head), body.subarray(0, body.length >> 1)]));
          while (!writing(own, dir)) await new Promise(setImmediate);
        }
        ownCat.close();
        await own.kill();
        sock?.destroy();

        own = await startServer({ dir: own.dir });
        ownCat = new Catalogue(own);
        assert.deepEqual((await begin()).chunkList, ['0', '1'], 'the half chunk is not listed');
        for (const n of after) assert.equal((await send(u(), user, ids, n, p[n], { filesFirst })).status, 1);
        const done = (await u().complete(user, { hash: ids.hash, filename: ids.filename, filesize: String(data.length),
          p_file_id: 'root', driveid })).json();
        assert.equal(done.status, 1, JSON.stringify(done));
        assert.ok(fs.readFileSync(ownCat.onDisk(drive, ids.filename)).equals(data));
        assert.equal(ownCat.row(done.fileid).content_hash, sha1(data));
        assert.deepEqual(tmpUsage(own.dir), { folders: 0, bytes: 0 }, 'nothing of the half chunk stays');
        assert.deepEqual(fs.readdirSync(path.join(own.dir, 'tmp')).filter((n) => n.startsWith('body-')), []);
        ownCat.assertAgree(drive);
      } finally {
        ownCat.close();
        await own.kill();
      }
    });
  }
});

// ---- Stale chunk folders ----

// Sets a folder's times `days` back.
function age(dir, days) {
  const t = Date.now() / 1000 - days * DAY;
  fs.utimesSync(dir, t, t);
}

async function gone(dir, what) {
  await poll(() => !fs.existsSync(dir), { ms: 20000, every: 25 });
  assert.equal(fs.existsSync(dir), false, what);
}

describe('chunk folders untouched for 7 days', () => {
  test('go at start-up, of drives, libraries and the album; younger ones stay and resume', async () => {
    const s = await startServer();
    const c = new Catalogue(s);
    const u = new Uploads(c);
    const L = new Libraries(s);
    try {
      const p = c.addPolicy('local', { path: './files' });
      const { user, drive, driveid } = c.localDrive(p);
      const admin = L.admin();
      const lib = await L.addLibrary(admin);
      const data = { 'old.bin': crypto.randomBytes(3000), 'young.bin': crypto.randomBytes(3000) };
      const hash = sha1(data['young.bin']);
      const startDrive = (name) => u.create(user, {
        name, driveid, p_file_id: 'root', type: 'file', filesize: '3000', filehash: sha1(data[name]),
      }).then((r) => r.json());
      for (const name of ['old.bin', 'young.bin']) {
        assert.equal((await startDrive(name)).status, 2);
        const first = await u.chunk(user, { driveid, hash: sha1(data[name]), filename: name }, 0, data[name].subarray(0, 1000));
        assert.equal(first.json().status, 1);
      }
      assert.equal((await L.call(admin, 'createfile', { name: 'l.bin', libid: lib.libid, p_file_id: 'root', type: 'file', filehash: hash })).status, 2);
      assert.equal((await u.post(user, '/api/file/albumcreate', { name: 'a.heic', driveid, filehash: hash, filesize: '3000', localIdentifier: 'd' })
        .then((r) => r.json())).status, 2);
      const dirs = {
        old: chunkDir(s.dir, { uid: user.id, driveid, hash: sha1(data['old.bin']), filename: 'old.bin' }),
        young: chunkDir(s.dir, { uid: user.id, driveid, hash, filename: 'young.bin' }),
        library: identityDir(s.dir, ['library', 1, lib.libid, 'root', hash, 'l.bin']),
        album: identityDir(s.dir, ['album', user.id, driveid, hash, 'a.heic']),
        other: path.join(s.dir, 'tmp', 'not-a-chunk-folder'),
      };
      fs.mkdirSync(dirs.other);
      for (const [k, d] of Object.entries(dirs)) {
        assert.ok(fs.existsSync(d), k);
        age(d, k === 'young' ? 6.9 : 7.1);
      }

      await s.kill();
      const again = await startServer({ dir: s.dir });
      try {
        for (const k of ['old', 'library', 'album']) await gone(dirs[k], `${k} goes`);
        assert.ok(fs.existsSync(dirs.young), 'a folder younger than 7 days stays');
        assert.ok(fs.existsSync(dirs.other), 'what is no chunk folder stays');
        const u2 = new Uploads(new Catalogue(again));
        const startAgain = (name) => u2.create(user, {
          name, driveid, p_file_id: 'root', type: 'file', filesize: '3000', filehash: sha1(data[name]),
        }).then((r) => r.json());
        // The young upload resumes; the old one starts afresh.
        assert.deepEqual((await startAgain('young.bin')).chunkList, ['0']);
        assert.equal((await u2.chunk(user, { driveid, hash, filename: 'young.bin' }, 1, data['young.bin'].subarray(1000))).json().status, 1);
        const done = await u2.complete(user, { hash, filename: 'young.bin', filesize: '3000', p_file_id: 'root', driveid }).then((r) => r.json());
        assert.equal(done.status, 1, JSON.stringify(done));
        assert.ok(fs.readFileSync(c.onDisk(drive, 'young.bin')).equals(data['young.bin']));
        assert.deepEqual((await startAgain('old.bin')).chunkList, []);
        u2.cat.close();
      } finally {
        await again.kill();
      }
    } finally {
      L.close();
      c.close();
      await s.kill();
    }
  });

  test('go in the sweep while the server runs', async () => {
    const s = await startServer({ env: { KARUV_CHUNK_SWEEP: '@every 1s' } });
    const c = new Catalogue(s);
    const u = new Uploads(c);
    try {
      const { user, driveid } = c.localDrive(c.addPolicy('local', { path: './files' }));
      const dirs = {};
      for (const name of ['old.bin', 'young.bin']) {
        const hash = sha1(name);
        assert.equal((await u.create(user, { name, driveid, p_file_id: 'root', type: 'file', filesize: '5', filehash: hash })).json().status, 2);
        assert.equal((await u.chunk(user, { driveid, hash, filename: name }, 0, 'bytes')).json().status, 1);
        dirs[name] = chunkDir(s.dir, { uid: user.id, driveid, hash, filename: name });
      }
      age(dirs['young.bin'], 6.9);
      age(dirs['old.bin'], 7.1);
      await gone(dirs['old.bin'], 'the old folder goes');
      assert.ok(fs.existsSync(dirs['young.bin']));
      // A start and a chunk touch their folder.
      const hash = sha1('young.bin');
      const touched = async (what, step) => {
        age(dirs['young.bin'], 6.9);
        const before = Date.now() - 1000;
        await step();
        assert.ok(fs.statSync(dirs['young.bin']).mtimeMs >= before, what);
      };
      await touched('a start touches', () => u.create(user, { name: 'young.bin', driveid, p_file_id: 'root', type: 'file', filesize: '5', filehash: hash }));
      await touched('a chunk touches', () => u.chunk(user, { driveid, hash, filename: 'young.bin' }, 0, 'bytes'));
    } finally {
      c.close();
      await s.kill();
    }
  });
});
