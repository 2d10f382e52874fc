// OneDrive uploads on the Graph stand-in: folders, the relay of small files,
// upload sessions for larger ones with the finish callback, instant copies
// and the editor's replacement of an item's content.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import { startServer, mintToken } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { Uploads, failWritesOf, sha1, PART } from './helpers/uploads.mjs';

const LIMIT = 4194304;
let srv;
let cat;
let up;
let mock;

before(async () => {
  mock = await startGraphMock();
  srv = await startServer();
  cat = new Catalogue(srv);
  up = new Uploads(cat);
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await mock?.close();
});

function odDrive(fields = {}, capacity = undefined) {
  const policy = cat.addOneDrivePolicy(mock, fields);
  const user = cat.addUser();
  const drive = cat.addDrive(user, policy, { capacity });
  return { user, drive, driveid: String(drive.id), base: `karuv/${user.id}` };
}

const start = (user, driveid, name, size, extra = {}, headers = {}) => srv.request({
  method: 'POST', path: '/api/file/create', headers: { ...user.headers, 'content-type': 'application/json', ...headers },
  body: JSON.stringify({ name, driveid, p_file_id: 'root', type: 'file', filesize: String(size), filehash: 'c'.repeat(40), ...extra }),
}).then((r) => r.json());

const relay = (user, fields, data) => up.form(user, '/api/file/uploadonedrive',
  { filesize: String(data?.length ?? 1), pfileid: 'root', filehash: sha1(data ?? ''), ...fields },
  data === null ? [] : [{ filename: fields.filename ?? 'x', data }]).then((r) => r.json());

// The browser's road into an upload session: 5 MiB pieces with Content-Range.
async function fillSession(authurl, data) {
  let status = 0;
  for (let i = 0; i < data.length; i += PART) {
    const piece = data.subarray(i, i + PART);
    const res = await fetch(authurl, { method: 'PUT', body: piece,
      headers: { 'content-range': `bytes ${i}-${i + piece.length - 1}/${data.length}` } });
    status = res.status;
    await res.arrayBuffer();
  }
  return status;
}

const finish = (s, body, token) => srv.request({
  method: 'POST', path: new URL(s.callback).pathname,
  headers: { 'content-type': 'application/json', ...(token ? { authorization: `Bearer ${token}` } : {}) },
  body: typeof body === 'string' ? body : JSON.stringify(body),
});

describe('OneDrive', () => {
  test('folders are made in OneDrive; a name only OneDrive holds is its refusal', async () => {
    const { user, drive, driveid, base } = odDrive();
    const made = (await up.create(user, { name: 'photos', driveid, p_file_id: 'root', type: 'folder' })).json();
    assert.equal(made.status, 1);
    assert.ok(mock.item(`${base}/photos`)?.folder);
    assert.equal(cat.row(made.fileid).object, `/karuv/${user.id}/photos`);
    const sub = (await up.create(user, { name: 'sub', driveid, p_file_id: made.fileid, type: 'folder' })).json();
    assert.ok(mock.item(`${base}/photos/sub`)?.folder);
    assert.equal(cat.row(sub.fileid).path, '/photos/sub');

    mock.seed(`${base}/only-there`);
    const clash = (await up.create(user, { name: 'only-there', driveid, p_file_id: 'root', type: 'folder' })).json();
    assert.equal(clash.status, -1);
    assert.match(clash.msg, /exists/);
    assert.equal(cat.rowsOf(drive).length, 2);
  });

  test('up to 4 MiB goes by relay: the item, then the row with the part size', async () => {
    const { user, drive, driveid, base } = odDrive();
    assert.deepEqual(await start(user, driveid, 'small.txt', LIMIT), { drivetype: 'onedrive', fileid: '', msg: '小于4M本地上传', status: 2 });
    const data = crypto.randomBytes(1000);
    const res = await relay(user, { filename: 'small.txt', driveid, filetype: 'text/plain', filesize: '5' }, data);
    assert.deepEqual([res.status, res.msg], [1, '上传文件成功']);
    assert.ok(mock.item(`${base}/small.txt`).content.equals(data));
    const row = cat.row(res.fileid);
    assert.deepEqual([row.object, row.size, row.content_type, row.content_hash, row.content_hash_name, row.path],
      [`/karuv/${user.id}/small.txt`, 1000, 'text/plain', sha1(data), 'sha1', '/small.txt']);

    // The conflict behaviour "fail": an item at the path is not replaced.
    mock.seed(`${base}/there.txt`, 'kept');
    assert.deepEqual(await relay(user, { filename: 'there.txt', driveid }, data), { msg: '上传文件错误', status: -1 });
    assert.equal(mock.item(`${base}/there.txt`).content.toString(), 'kept');
    assert.equal(cat.rowsOf(drive).length, 1);
  });

  test('over 4 MiB: an upload session, the browser fills it, the finish callback records it', async () => {
    const { user, drive, driveid, base } = odDrive();
    const data = crypto.randomBytes(LIMIT + 1);
    const s = await start(user, driveid, 'big.bin', data.length, {}, { 'x-forwarded-proto': 'https' });
    assert.deepEqual([s.status, s.msg, s.drivetype], [2, '直传', 'onedrive']);
    assert.equal(s.callback, `https://127.0.0.1:${srv.port}/api/callback/onedrive/finish/${s.fileid}`);
    assert.equal(await fillSession(s.authurl, data), 201);
    assert.ok(mock.item(`${base}/big.bin`).content.equals(data));

    const body = { hash: sha1(data), filetype: 'application/octet-stream', p_file_id: 'root', driveid };
    const res = await finish(s, body, user.token);
    assert.equal(res.status, 200);
    assert.deepEqual(res.json(), { fileid: s.fileid, status: 1 });
    const row = cat.row(s.fileid);
    assert.deepEqual([row.object, row.size, row.content_hash, row.name, row.uid, row.drive_id],
      [`/karuv/${user.id}/big.bin`, data.length, sha1(data), 'big.bin', user.id, drive.id]);

    const again = await finish(s, body, user.token);
    assert.deepEqual([again.status, again.json()], [400, { msg: '获取缓存数据失败', status: -1 }]);
    assert.equal(cat.rowsOf(drive).length, 1);
  });

  test('the finish callback records the item\'s size as OneDrive holds it; past the capacity the item goes', async () => {
    const MiB = 1024 * 1024;
    const { user, drive, driveid, base } = odDrive({}, 12 * MiB);
    const sessions = [];
    // Each start declares just over 4 MiB, and the browser fills its session with 7 MiB.
    for (const name of ['first.bin', 'second.bin']) {
      const data = crypto.randomBytes(7 * MiB);
      const s = await start(user, driveid, name, LIMIT + 1);
      assert.deepEqual([s.status, s.msg], [2, '直传']);
      assert.equal(await fillSession(s.authurl, data), 201);
      sessions.push({ s, name, body: { hash: sha1(data), filetype: 'application/octet-stream', driveid } });
    }
    const [a, b] = sessions;
    assert.deepEqual((await finish(a.s, a.body, user.token)).json(), { fileid: a.s.fileid, status: 1 });
    assert.equal(cat.row(a.s.fileid).size, 7 * MiB, 'the stored size');
    assert.deepEqual((await finish(b.s, b.body, user.token)).json(), { msg: '存储空间容量不足', status: -1 });
    assert.equal(cat.row(b.s.fileid), undefined);
    assert.equal(mock.item(`${base}/second.bin`), null, 'the refused item is deleted from OneDrive');
    assert.ok(mock.item(`${base}/first.bin`));
    assert.equal((await finish(b.s, b.body, user.token)).status, 400, 'its pending upload is gone');
    assert.equal(cat.rowsOf(drive).length, 1);
  });

  test('the finish callback: failure texts, the pending upload kept until it succeeds', async () => {
    const { user, drive, driveid, base } = odDrive();
    const other = odDrive();
    const second = cat.addDrive(user, drive.policy);
    const local = cat.addDrive(user, cat.addPolicy('local'));
    const s = await start(user, driveid, 'f.bin', LIMIT + 10);
    mock.seed(`${base}/f.bin`, 'f'.repeat(LIMIT + 10));
    const body = (extra = {}) => ({ hash: 'h'.repeat(40), filetype: 'x/y', driveid, ...extra });
    const old = mintToken(srv.key(), { id: String(user.id), iat: Math.floor(Date.now() / 1000) - 15 * 86400 });
    const cases = [
      ['driveid as a number', `{"hash":"h","driveid":${drive.id}}`, user.token, 400, '解析返回callback数据失败'],
      ['no body', '', user.token, 400, '解析返回callback数据失败'],
      ['no token', body(), null, 400, '获取缓存数据失败'],
      ['a token older than 14 days', body(), old, 400, '获取缓存数据失败'],
      ['another user', body(), other.user.token, 400, '获取缓存数据失败'],
      ['hash empty', body({ hash: '' }), user.token, 200, '参数错误'],
      ['another user\'s drive', body({ driveid: other.driveid }), user.token, 200, '获取存储空间失败'],
      ['a local drive of the user', body({ driveid: String(local.id) }), user.token, 200, '获取存储空间失败'],
      ['another OneDrive drive of the user', body({ driveid: String(second.id) }), user.token, 400, '获取缓存数据失败'],
    ];
    for (const [what, b, token, code, msg] of cases) {
      const res = await finish(s, b, token);
      assert.deepEqual([res.status, res.json()], [code, { msg, status: -1 }], what);
    }
    const unknown = await finish({ callback: `http://x/api/callback/onedrive/finish/${'0'.repeat(40)}` }, body(), user.token);
    assert.deepEqual([unknown.status, unknown.json()], [400, { msg: '获取缓存数据失败', status: -1 }]);
    assert.equal(cat.rowsOf(drive).length, 0);
    assert.equal((await finish(s, body(), user.token)).json().status, 1);
  });

  test('instant copy into the folder; the editor replaces content below 4 MiB', async () => {
    const { user, drive, driveid, base } = odDrive();
    mock.seed(`${base}/src.txt`, 'onedrive source');
    const src = cat.file(drive, 'src.txt', { content_hash: sha1('onedrive source') });
    const folder = (await up.create(user, { name: 'dst', driveid, p_file_id: 'root', type: 'folder' })).json();
    const copy = (await start(user, driveid, 'copy.txt', 15, { filehash: sha1('onedrive source'), p_file_id: folder.fileid }));
    assert.deepEqual([copy.status, copy.msg, copy.drivetype], [1, '秒传成功', 'onedrive']);
    assert.equal(cat.row(copy.fileid).object, `/karuv/${user.id}/dst/copy.txt`);
    assert.equal(mock.item(`${base}/dst/copy.txt`).content.toString(), 'onedrive source');

    const save = (content) => cat.post(user, '/api/file/saveeditor', { content, fileid: src.file_id, driveid }).then((r) => r.json());
    // Bytes of UTF-8 count: 1398101 Chinese characters are 4194303 bytes.
    const fits = `${'中'.repeat(1398101)}`;
    assert.equal(Buffer.byteLength(fits), LIMIT - 1);
    assert.deepEqual(await save(fits), { msg: '保存成功', status: 1 });
    assert.equal(mock.item(`${base}/src.txt`).content.toString(), fits);
    assert.deepEqual(await save(`${fits}a`), { msg: '大于4M文件无法编辑', status: -1 });
    assert.equal(cat.row(src.file_id).size, LIMIT - 1);
  });

  test('relay and editor failure texts', async () => {
    const { user, drive, driveid } = odDrive();
    const other = odDrive();
    const wrongPolicy = cat.addDrive(user, cat.addPolicy('local'), { type: 'onedrive' });
    const localDrive = cat.addDrive(user, cat.addPolicy('local'));
    const broken = odDrive({ endpoint: 'http://[::1' });
    const data = Buffer.from('r');
    const cases = [
      ['no file part', { filename: 'a.txt', driveid }, null, '请上传文件'],
      ['filehash empty', { filename: 'a.txt', driveid, filehash: '' }, data, '参数错误'],
      ['filesize empty', { filename: 'a.txt', driveid, filesize: '' }, data, '参数错误'],
      ['filename ../x.txt', { filename: '../x.txt', driveid }, data, '参数错误'],
      ['another user\'s drive', { filename: 'a.txt', driveid: other.driveid }, data, '获取存储空间失败'],
      ['the policy is no OneDrive policy', { filename: 'a.txt', driveid: String(wrongPolicy.id) }, data, '获取策略错误'],
      ['a local drive', { filename: 'a.txt', driveid: String(localDrive.id) }, data, '获取策略错误'],
      ['parent missing', { filename: 'a.txt', driveid, pfileid: 'b'.repeat(40) }, data, '获取数据失败'],
    ];
    for (const [what, fields, body, msg] of cases) assert.deepEqual(await relay(user, fields, body), { msg, status: -1 }, what);
    const tooBig = await up.form(user, '/api/file/uploadonedrive', { filename: 'big.bin', filesize: '1', pfileid: 'root', driveid, filehash: 'h' },
      [{ filename: 'big.bin', data: Buffer.alloc(LIMIT + (128 << 10)) }]);
    assert.equal(tooBig.status, 413, 'a relay body over 4 MiB is never read');
    assert.deepEqual(await relay(broken.user, { filename: 'a.txt', driveid: broken.driveid }, data),
      { msg: '无法初始化 OneDrive 客户端', status: -1 });
    const bf = cat.file(broken.drive, 'b.txt');
    assert.deepEqual((await cat.post(broken.user, '/api/file/saveeditor', { content: 'x', fileid: bf.file_id, driveid: broken.driveid })).json(),
      { msg: '无法初始化 OneDrive 客户端', status: -1 });
    const wf = cat.file(wrongPolicy, 'w.txt');
    assert.deepEqual((await cat.post(user, '/api/file/saveeditor', { content: 'x', fileid: wf.file_id, driveid: String(wrongPolicy.id) })).json(),
      { msg: '获取策略错误', status: -1 });
    const missing = cat.file(drive, 'missing.txt');
    assert.deepEqual((await cat.post(user, '/api/file/saveeditor', { content: 'x', fileid: missing.file_id, driveid })).json(),
      { msg: '上传文件错误', status: -1 });
    assert.deepEqual(await start(broken.user, broken.driveid, 'big.bin', LIMIT + 1), { msg: '无法初始化 OneDrive 客户端', status: -1 });
    assert.deepEqual(await start(user, String(wrongPolicy.id), 'big.bin', LIMIT + 1), { msg: '获取策略错误', status: -1 });
    assert.deepEqual((await up.create(user, { name: 'f', driveid: String(wrongPolicy.id), p_file_id: 'root', type: 'folder' })).json(),
      { msg: '获取策略错误', status: -1 });
  });

  test('a session for a name OneDrive holds is refused; rows that can not be written', async () => {
    const { user, drive, driveid, base } = odDrive();
    mock.seed(`${base}/held.bin`, 'held');
    assert.deepEqual(await start(user, driveid, 'held.bin', LIMIT + 1), { msg: '生成上传错误', status: -1 });

    const releaseRelay = failWritesOf(cat.db, 'doomed.txt');
    assert.deepEqual(await relay(user, { filename: 'doomed.txt', driveid }, Buffer.from('d')), { msg: '写入数据失败', status: -1 });
    releaseRelay();
    const release = failWritesOf(cat.db, 'doomed.bin', 'database is locked');
    try {
      const s = await start(user, driveid, 'doomed.bin', LIMIT + 1);
      mock.seed(`${base}/doomed.bin`, 'd'.repeat(LIMIT + 1));
      const body = { hash: 'h'.repeat(40), filetype: '', driveid };
      assert.deepEqual((await finish(s, body, user.token)).json(), { msg: '写入数据失败', status: -1 });
      release();
      assert.equal(cat.rowsOf(drive).length, 0);
      // The session's item is OneDrive's own; the pending upload stayed for a retry.
      assert.equal((await finish(s, body, user.token)).json().status, 1);
    } finally {
      try { release(); } catch { /* dropped already */ }
    }
  });
});
