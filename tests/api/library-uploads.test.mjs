// Library uploads against the real binary: the start with instant copies,
// chunks as multipart forms (also sent by curl), resumption, the merge with
// its hash and size, and every refusal. Rows and disk are compared after
// every upload and failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Libraries, sha1 } from './helpers/library.mjs';
import { formBody, PART } from './helpers/uploads.mjs';
import { blank } from './helpers/images.mjs';
import { poll } from './helpers/waits.mjs';

let srv;
let L;
let admin;
let lib;

before(async () => {
  srv = await startServer();
  L = new Libraries(srv);
  admin = L.admin();
  lib = await L.addLibrary(admin);
});

after(async () => {
  L?.close();
  await srv?.kill();
});

const start = (body) => L.call(admin, 'createfile', { libid: lib.libid, p_file_id: 'root', type: 'file', ...body });
const complete = (body, opts) => L.call(admin, 'complateupload', { libid: lib.libid, p_file_id: 'root', ...body }, opts);

async function chunk(fields, filename, data, user = admin, opts = {}) {
  const { body, type } = formBody({ libid: lib.libid, p_file_id: 'root', ...fields }, [{ filename, data }], opts);
  const res = await srv.request({ method: 'POST', path: '/api/library/uploadchunk', headers: { ...user.headers, 'content-type': type }, body });
  assert.equal(res.status, 200, res.text);
  return res.json();
}

// The front-end's road: start, every missing slice, completion.
async function upload(name, data, { p_file_id = 'root' } = {}) {
  const hash = sha1(data);
  const started = await start({ name, filehash: hash, p_file_id });
  if (started.status === 1) return started;
  assert.equal(started.status, 2, JSON.stringify(started));
  for (let i = 0; i * PART < data.length; i += 1) {
    if (started.chunkList.includes(String(i))) continue;
    const reply = await chunk({ hash, filename: name, p_file_id }, String(i), data.subarray(i * PART, (i + 1) * PART));
    assert.equal(reply.status, 1, JSON.stringify(reply));
  }
  return complete({ hash, filename: name, filesize: String(data.length), p_file_id });
}

test('chunked upload of a multi-chunk file, resumed; the row holds the merged hash and size', async () => {
  const data = crypto.randomBytes(PART * 2 + 1000);
  const hash = sha1(data);
  const first = await start({ name: 'big.bin', filehash: hash });
  assert.deepEqual(first, { chunkList: [], drivetype: 'local', status: 2 });
  assert.deepEqual(await chunk({ hash, filename: 'big.bin' }, '0', data.subarray(0, PART)), { chunkList: ['0'], status: 1 });
  // a new page resumes: the start lists what is there
  const again = await start({ name: 'big.bin', filehash: hash });
  assert.deepEqual(again.chunkList, ['0']);
  const done = await upload('big.bin', data);
  assert.equal(done.status, 1);
  assert.deepEqual(Object.keys(done).sort(), ['fileid', 'status']);
  const row = L.row(done.fileid);
  assert.equal(row.size, data.length);
  assert.equal(row.content_hash, execFileSync('sha1sum', [path.join(lib.path, 'big.bin')], { encoding: 'utf8' }).split(' ')[0]);
  assert.deepEqual([row.uid, row.type, row.content_hash_name, row.deep, row.path], [1, 'file', 'sha1', 1, '/big.bin']);
  assert.deepEqual(fs.readFileSync(path.join(lib.path, 'big.bin')), data);
  // the completion took its chunk directory
  assert.deepEqual(await complete({ hash, filename: 'big.bin', filesize: '1' }), { msg: '文件夹不存在', status: -1 });
  L.agree(lib, 'big');
});

test('chunks: text order, stray entries, gaps, curl forms and an empty file', async () => {
  const hash = sha1('gappy');
  await start({ name: 'gap.txt', filehash: hash });
  for (const [n, d] of [['0', 'a'], ['1', 'b'], ['3', 'd'], ['10', 'k'], ['2', 'c']]) await chunk({ hash, filename: 'gap.txt' }, n, d);
  const listed = await chunk({ hash, filename: 'gap.txt' }, '1', 'b');
  assert.deepEqual(listed.chunkList, ['0', '1', '10', '2', '3']);
  for (const bad of ['01', 'x', '..', '-1']) {
    assert.deepEqual(await chunk({ hash, filename: 'gap.txt' }, bad, 'z'), { msg: '参数错误', status: -1 }, bad);
  }
  // curl sends the same form
  const out = execFileSync('curl', ['-s', '-H', `authorization: ${admin.headers.authorization}`,
    '-F', `hash=${hash}`, '-F', 'filename=gap.txt', '-F', 'p_file_id=root', '-F', `libid=${lib.libid}`,
    '-F', 'file=@-;filename=4', `${srv.base}/api/library/uploadchunk`], { input: 'e', encoding: 'utf8' });
  assert.deepEqual(JSON.parse(out).chunkList, ['0', '1', '10', '2', '3', '4']);
  const done = await complete({ hash, filename: 'gap.txt', filesize: '999' });
  assert.equal(fs.readFileSync(path.join(lib.path, 'gap.txt'), 'utf8'), 'abcdek');
  assert.equal(L.row(done.fileid).size, 6, 'the merged size, not the one sent');
  // an empty file: no chunk at all
  const empty = await upload('empty.txt', Buffer.alloc(0));
  assert.equal(L.row(empty.fileid).size, 0);
  L.agree(lib, 'chunks');
});

test('chunks stored as they arrive: the merged bytes and hash are right in any order', async () => {
  const SLICE = 300001;
  const cases = [
    ['in order', [0, 1, 2]],
    ['out of order', [2, 0, 1]],
    ['the last chunk again, first with other bytes', [0, [0, 'other'], 0, 1, 2]],
    ['the fields after the file part', [0, 1, 2], { filesFirst: true }],
  ];
  for (const [i, [what, steps, opts]] of cases.entries()) {
    const name = `road-${i}.bin`;
    const data = crypto.randomBytes(3 * SLICE - 5);
    const hash = sha1(data);
    assert.equal((await start({ name, filehash: hash })).status, 2, what);
    for (const step of steps) {
      const [n, other] = Array.isArray(step) ? step : [step, null];
      const bytes = other ? crypto.randomBytes(SLICE) : data.subarray(n * SLICE, (n + 1) * SLICE);
      assert.equal((await chunk({ hash, filename: name }, String(n), bytes, admin, opts)).status, 1, what);
    }
    const done = await complete({ hash, filename: name, filesize: String(data.length) });
    assert.equal(done.status, 1, `${what}: ${JSON.stringify(done)}`);
    assert.ok(fs.readFileSync(path.join(lib.path, name)).equals(data), what);
    assert.deepEqual([L.row(done.fileid).size, L.row(done.fileid).content_hash], [data.length, hash], what);
  }
  L.agree(lib, 'roads');
});

test('instant upload copies content the library holds, even from its bin', async () => {
  const data = Buffer.from('same content');
  const first = await upload('orig.txt', data);
  await L.ok(admin, 'deletefiles', { fileids: [first.fileid], libid: lib.libid });
  const inst = await start({ name: 'copy.md', filehash: sha1(data) });
  assert.deepEqual(Object.keys(inst).sort(), ['drivetype', 'fileid', 'msg', 'status']);
  assert.equal(inst.msg, '秒传成功');
  const row = L.row(inst.fileid);
  assert.deepEqual([row.file_extension, row.category, row.size, row.path], ['md', 'doc', data.length, '/copy.md']);
  assert.deepEqual(fs.readFileSync(path.join(lib.path, 'copy.md')), data);
  // a stray file of that name on the disk is never replaced
  fs.writeFileSync(path.join(lib.path, 'stray.txt'), 'stray');
  await L.refused(admin, 'createfile', { name: 'stray.txt', libid: lib.libid, p_file_id: 'root', type: 'file', filehash: sha1(data) }, '秒传文件失败');
  assert.equal(fs.readFileSync(path.join(lib.path, 'stray.txt'), 'utf8'), 'stray');
  fs.rmSync(path.join(lib.path, 'stray.txt'));
  L.agree(lib, 'instant');
});

test('start, chunk and completion refusals', async () => {
  const h = sha1('x');
  const folder = await L.ok(admin, 'createfolder', { name: 'dir', libid: lib.libid, p_file_id: 'root', type: 'folder' });
  const other = await L.addLibrary(admin);
  const otherFolder = await L.ok(admin, 'createfolder', { name: 'o', libid: other.libid, p_file_id: 'root', type: 'folder' });
  const cases = [
    [{ name: '' , filehash: h }, '参数错误'],
    [{ name: 'a', filehash: h, p_file_id: '' }, '参数错误'],
    [{ name: 'a/b', filehash: h }, '不能包含特殊字符'],
    [{ name: 'a\\b', filehash: h }, '不能包含特殊字符'],
    [{ name: '..', filehash: h }, '不能包含特殊字符'],
    [{ name: 'trash', filehash: h }, '名称不能为trash'],
    [{ name: 'a', filehash: h, libid: '999999' }, '资料库错误'],
    [{ name: 'a', filehash: h, type: 'folder' }, '其他类型暂不支持'],
    [{ name: 'dir', filehash: h }, '文件已存在'],
    [{ name: 'a', filehash: h, p_file_id: 'nope' }, '获取数据失败'],
    [{ name: 'a', filehash: h, p_file_id: otherFolder.fileid }, '获取数据失败'],
    [{ name: 'a', filehash: '' }, '参数错误'],
  ];
  for (const [body, msg] of cases) assert.deepEqual(await start(body), { msg, status: -1 }, JSON.stringify(body));
  for (const name of ['Trash', ' trash']) assert.equal((await start({ name, filehash: h })).status, 2, name);
  await L.call(admin, 'createfile', { name: 1 }, { http: 400 });

  assert.deepEqual(await chunk({ hash: '', filename: 'a' }, '0', 'x'), { msg: '参数错误', status: -1 });
  assert.deepEqual(await chunk({ hash: h, filename: '../a' }, '0', 'x'), { msg: '参数错误', status: -1 });
  const { body, type } = formBody({ hash: h, filename: 'a', libid: lib.libid });
  const nofile = await srv.request({ method: 'POST', path: '/api/library/uploadchunk', headers: { ...admin.headers, 'content-type': type }, body });
  assert.deepEqual(nofile.json(), { msg: '文件错误', status: -1 });

  await complete({ hash: h, filename: 'never' }).then((r) => assert.deepEqual(r, { msg: '参数错误', status: -1 }));
  await complete({ hash: h, filename: 'never', filesize: 1 }).then((r) => assert.deepEqual(r, { msg: '参数错误', status: -1 }));
  await complete({ hash: h, filename: 'a/b', filesize: '1' }).then((r) => assert.deepEqual(r, { msg: '参数错误', status: -1 }));
  await complete({ hash: h, filename: 'never', filesize: '1', libid: '999999' }).then((r) => assert.deepEqual(r, { msg: '资料库错误', status: -1 }));
  await complete({ hash: h, filename: 'never', filesize: '1', p_file_id: otherFolder.fileid }).then((r) => assert.deepEqual(r, { msg: '获取数据失败', status: -1 }));
  await complete({ hash: h, filename: 'never', filesize: '1' }).then((r) => assert.deepEqual(r, { msg: '文件夹不存在', status: -1 }));
  assert.deepEqual(await L.call(admin, 'complateupload', '[]', { http: 400 }), { msg: '参数错误', status: -1 });
  // another user's chunks of the same file are apart
  const user = L.user([47, 48, 49]);
  await chunk({ hash: h, filename: 'mine.txt' }, '0', 'mine', user);
  assert.deepEqual(await complete({ hash: h, filename: 'mine.txt', filesize: '4' }), { msg: '文件夹不存在', status: -1 });
  // a folder on the disk of the completion's name
  const data = Buffer.from('into a folder');
  await start({ name: 'ondisk', filehash: sha1(data) });
  await chunk({ hash: sha1(data), filename: 'ondisk' }, '0', data);
  fs.mkdirSync(path.join(lib.path, 'ondisk'));
  assert.deepEqual(await complete({ hash: sha1(data), filename: 'ondisk', filesize: String(data.length) }), { msg: '创建文件失败', status: -1 });
  fs.rmdirSync(path.join(lib.path, 'ondisk'));
  // a row write that fails takes the merged file back
  L.db.exec("CREATE TRIGGER lib_fail BEFORE INSERT ON karuv_libfiles WHEN NEW.name='ondisk' BEGIN SELECT RAISE(ABORT,'refused'); END");
  assert.deepEqual(await complete({ hash: sha1(data), filename: 'ondisk', filesize: String(data.length) }), { msg: '写入数据失败', status: -1 });
  L.db.exec('DROP TRIGGER lib_fail');
  assert.ok(!fs.existsSync(path.join(lib.path, 'ondisk')));
  assert.deepEqual(fs.readdirSync(path.join(lib.path, 'trash')).filter((n) => !L.byPath(lib, `/trash/${n}`)), [], 'no merge left behind');
  L.agree(lib, 'refusals');
});

test('a completed picture gets its thumbnail from the merged hash', async () => {
  const png = blank(400, 300, 'png');
  const done = await upload('pic.png', png);
  const row = L.row(done.fileid);
  await poll(() => L.db.prepare('SELECT 1 FROM karuv_thumb WHERE hash=?').get(row.content_hash), { ms: 5000 });
  assert.ok(L.db.prepare('SELECT 1 FROM karuv_thumb WHERE hash=?').get(row.content_hash));
  L.agree(lib, 'picture');
});
