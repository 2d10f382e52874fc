// Direct uploads into the S3 family against s3rver: the start opens a
// multipart upload and hands out presigned part links (equal to the AWS
// SDK's), the parts go straight to the service, the completion records the
// file; instant copies and the editor's put reach the same service. Bytes
// are compared with what the service holds.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Uploads, sha1, PART } from './helpers/uploads.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const { S3Client, GetObjectCommand, UploadPartCommand } = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

const BUCKET = 'karuv-up';
let s3rver;
let endpoint;
let direct;
let tmpdir;
let srv;
let cat;
let up;

const sdk = (region = 'us-east-1') => new S3Client({
  region, endpoint, forcePathStyle: true, credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
  requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
});

async function objectBytes(key) {
  const res = await direct.send(new GetObjectCommand({ Bucket: BUCKET, Key: key }));
  return Buffer.from(await res.Body.transformToByteArray());
}

before(async () => {
  tmpdir = await fsp.mkdtemp(path.join(os.tmpdir(), 's3rver-up-'));
  s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: path.join(tmpdir, 'store'),
    configureBuckets: [{ name: BUCKET }],
  });
  const { port } = await s3rver.run();
  endpoint = `http://127.0.0.1:${port}`;
  direct = sdk();
  srv = await startServer();
  cat = new Catalogue(srv);
  up = new Uploads(cat);
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await s3rver?.close();
  await fsp.rm(tmpdir, { recursive: true, force: true });
});

function s3Drive(kind = 's3', fields = {}, capacity = 1 << 30) {
  const policy = cat.addPolicy(kind, {
    path: 'up', endpoint, bucket: BUCKET, region: 'us-east-1', accesskeyid: 'S3RVER', accesskeysecret: 'S3RVER', ...fields,
  });
  const user = cat.addUser();
  const drive = cat.addDrive(user, policy, { capacity });
  return { user, drive, driveid: String(drive.id) };
}

const start = (user, driveid, name, data, extra = {}) => up.create(user, {
  name, driveid, p_file_id: 'root', type: 'file', filesize: String(data.length), filehash: sha1(data), ...extra,
}).then((r) => r.json());

// The browser's part: a PUT without a content type; the ETag as received.
async function putPart(url, bytes) {
  const res = await fetch(url, { method: 'PUT', body: bytes });
  assert.equal(res.status, 200, await res.text());
  return res.headers.get('etag');
}

async function sendParts(s, data) {
  const parts = [];
  for (const p of s.partlist) {
    const slice = data.subarray((p.part_number - 1) * PART, p.part_number * PART);
    parts.push({ part_number: p.part_number, etag: await putPart(p.upload_url, slice), uploaded: true, upload_url: p.upload_url });
  }
  return parts;
}

const completion = (s, name, data, partlist, extra = {}) => ({
  hash: sha1(data), filename: name, filesize: String(data.length), p_file_id: 'root', driveid: extra.driveid,
  fileid: s.fileid, uploadid: s.uploadid, partlist, filetype: '', extension: '', ...extra,
});

describe('S3 family', () => {
  test('a three-part upload: SDK-equal part links, parts sent in any order, bytes as stored', async () => {
    const { user, drive, driveid } = s3Drive();
    const data = crypto.randomBytes(2 * PART + 4321);
    const s = await start(user, driveid, 'big data.bin', data);
    assert.deepEqual(Object.keys(s).sort(), ['drivetype', 'fileid', 'msg', 'partlist', 'status', 'uploadid']);
    assert.deepEqual([s.status, s.msg, s.drivetype], [2, '', 's3']);
    assert.deepEqual(s.partlist.map((p) => [p.part_number, p.uploaded]), [[1, false], [2, false], [3, false]]);

    const pending = cat.db.prepare('SELECT 1 FROM karuv_files WHERE file_id=?').get(s.fileid);
    assert.equal(pending, undefined, 'nothing is recorded before the completion');
    for (const p of s.partlist) {
      const u = new URL(p.upload_url);
      const key = decodeURIComponent(u.pathname.slice(BUCKET.length + 2));
      assert.match(key, /^up\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_big data\.bin$/);
      const q = u.searchParams;
      assert.equal(q.get('X-Amz-Expires'), '86400', 'part links live as long as the pending upload');
      const d = q.get('X-Amz-Date');
      const want = await getSignedUrl(sdk(), new UploadPartCommand({ Bucket: BUCKET, Key: key, PartNumber: p.part_number, UploadId: s.uploadid }), {
        expiresIn: 86400, signingDate: new Date(`${d.slice(0, 4)}-${d.slice(4, 6)}-${d.slice(6, 8)}T${d.slice(9, 11)}:${d.slice(11, 13)}:${d.slice(13, 15)}Z`),
      });
      assert.equal(p.upload_url, want);
    }

    const parts = (await sendParts(s, data)).reverse();
    const done = (await up.complete(user, completion(s, 'big data.bin', data, parts, { driveid }))).json();
    assert.deepEqual(done, { fileid: s.fileid, status: 1 });
    const row = cat.row(s.fileid);
    assert.deepEqual([row.name, row.size, row.content_hash, row.category, row.content_type, row.path, row.deep, row.drive_id],
      ['big data.bin', data.length, sha1(data), 'others', 'application/octet-stream', '/big data.bin', 1, drive.id]);
    assert.ok((await objectBytes(row.object)).equals(data));

    assert.deepEqual((await up.complete(user, completion(s, 'big data.bin', data, parts, { driveid }))).json(),
      { msg: '获取缓存数据失败', status: -1 }, 'the pending upload is gone');
  });

  test('the pending upload belongs to its user, drive, parent and name', async () => {
    const a = s3Drive();
    const b = s3Drive();
    const second = cat.addDrive(a.user, a.drive.policy);
    const data = Buffer.from('mine alone');
    const s = await start(a.user, a.driveid, 'own.txt', data);
    const parts = await sendParts(s, data);
    const docs = cat.folder(a.drive, 'docs');
    for (const [who, body] of [
      [b.user, completion(s, 'own.txt', data, parts, { driveid: b.driveid })],
      [a.user, completion(s, 'own.txt', data, parts, { driveid: String(second.id) })],
      [a.user, completion(s, 'renamed.txt', data, parts, { driveid: a.driveid })],
      [a.user, completion(s, 'own.txt', data, parts, { driveid: a.driveid, p_file_id: docs.file_id })],
    ]) {
      assert.deepEqual((await up.complete(who, body)).json(), { msg: '获取缓存数据失败', status: -1 });
    }
    assert.equal((await up.complete(a.user, completion(s, 'own.txt', data, parts, { driveid: a.driveid }))).json().status, 1);
  });

  test('the stored object\'s size is recorded and weighed, not the declared one; past the capacity the object goes', async () => {
    const MiB = 1024 * 1024;
    const { user, drive, driveid } = s3Drive('s3', {}, 10 * MiB);
    const listed = async () => {
      const { ListObjectsV2Command } = require('@aws-sdk/client-s3');
      const res = await direct.send(new ListObjectsV2Command({ Bucket: BUCKET, Prefix: 'up/' }));
      return (res.Contents || []).map((o) => o.Key);
    };
    const before = await listed();
    // Each declares one byte and sends 6 MiB in its one part.
    const uploads = [];
    for (const name of ['first.bin', 'second.bin']) {
      const data = crypto.randomBytes(6 * MiB);
      const s = await start(user, driveid, name, data, { filesize: '1' });
      assert.equal(s.status, 2, JSON.stringify(s));
      assert.equal(s.partlist.length, 1);
      const etag = await putPart(s.partlist[0].upload_url, data);
      uploads.push({ s, name, data, parts: [{ part_number: 1, etag, uploaded: true, upload_url: s.partlist[0].upload_url }] });
    }
    const [a, b] = uploads;
    assert.deepEqual((await up.complete(user, completion(a.s, a.name, a.data, a.parts, { driveid, filesize: '1' }))).json(), { fileid: a.s.fileid, status: 1 });
    assert.equal(cat.row(a.s.fileid).size, 6 * MiB, 'the stored size');
    assert.deepEqual((await up.complete(user, completion(b.s, b.name, b.data, b.parts, { driveid, filesize: '1' }))).json(), { msg: '存储空间容量不足', status: -1 });
    assert.equal(cat.row(b.s.fileid), undefined);
    const now = (await listed()).filter((k) => !before.includes(k));
    assert.deepEqual(now, [cat.row(a.s.fileid).object], 'the refused object is deleted from the bucket');
    assert.equal(cat.db.prepare('SELECT SUM(size) AS n FROM karuv_files WHERE drive_id=?').get(drive.id).n, 6 * MiB);
  });

  test('a completion the service does not answer: "保存数据失败", the pending upload kept for a retry', async () => {
    const { user, drive, driveid } = s3Drive();
    const data = Buffer.from('retry me');
    const s = await start(user, driveid, 'retry.txt', data);
    const parts = await sendParts(s, data);
    cat.updatePolicy(drive.policy, { endpoint: 'http://127.0.0.1:1' });
    assert.deepEqual((await up.complete(user, completion(s, 'retry.txt', data, parts, { driveid }))).json(),
      { msg: '保存数据失败', status: -1 });
    assert.equal(cat.row(s.fileid), undefined);
    cat.updatePolicy(drive.policy, { endpoint });
    assert.equal((await up.complete(user, completion(s, 'retry.txt', data, parts, { driveid }))).json().status, 1);
    assert.ok((await objectBytes(cat.row(s.fileid).object)).equals(data));
  });

  test('a zero-byte file: no part, an empty object', async () => {
    const { user, driveid } = s3Drive();
    const data = Buffer.alloc(0);
    const s = await start(user, driveid, 'zero.txt', data);
    assert.deepEqual(s.partlist, []);
    const done = (await up.complete(user, completion(s, 'zero.txt', data, [], { driveid }))).json();
    assert.equal(done.status, 1, JSON.stringify(done));
    assert.equal((await objectBytes(cat.row(s.fileid).object)).length, 0);
  });

  test('COS and Qiniu drives go the same road and answer drivetype "s3"', async () => {
    for (const kind of ['cos', 'qiniu']) {
      const { user, driveid } = s3Drive(kind);
      const data = Buffer.from(`through ${kind}`);
      const s = await start(user, driveid, `${kind}.txt`, data);
      assert.equal(s.drivetype, 's3', kind);
      const parts = await sendParts(s, data);
      assert.equal((await up.complete(user, completion(s, `${kind}.txt`, data, parts, { driveid }))).json().status, 1, kind);
      assert.ok((await objectBytes(cat.row(s.fileid).object)).equals(data), kind);
    }
  });

  test('instant upload copies inside the bucket; the editor puts the new text', async () => {
    const { user, drive, driveid } = s3Drive();
    const data = Buffer.from('copied inside the service');
    const s = await start(user, driveid, 'orig.txt', data);
    await up.complete(user, completion(s, 'orig.txt', data, await sendParts(s, data), { driveid }));
    const copy = await start(user, driveid, 'copy.md', data);
    assert.deepEqual([copy.status, copy.msg, copy.drivetype], [1, '秒传成功', 's3']);
    const row = cat.row(copy.fileid);
    assert.notEqual(row.object, cat.row(s.fileid).object);
    assert.match(row.object, /^up\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_copy\.md$/);
    assert.deepEqual([row.file_extension, row.category], ['md', 'doc']);
    assert.ok((await objectBytes(row.object)).equals(data));

    const saved = (await cat.post(user, '/api/file/saveeditor', { content: '新的 text', fileid: copy.fileid, driveid })).json();
    assert.deepEqual(saved, { msg: '保存成功', status: 1 });
    assert.equal((await objectBytes(row.object)).toString(), '新的 text');
    assert.deepEqual([cat.row(copy.fileid).size, cat.row(copy.fileid).content_hash], [Buffer.byteLength('新的 text'), sha1('新的 text')]);
    assert.ok(drive);
  });

  test('failure texts of the start, the completion and the editor', async () => {
    const { user, drive, driveid } = s3Drive('s3', {}, 1e15);
    const unknown = s3Drive('s3', { bucket: 'no-such-bucket' });
    const refused = s3Drive('s3', { endpoint: 'not a url' });
    const s = await start(user, driveid, 'p.txt', Buffer.from('p'));
    const base = completion(s, 'p.txt', Buffer.from('p'), [{ part_number: 1, etag: '"x"' }], { driveid });
    const parts = (list) => ({ ...base, partlist: list });
    const many = Array.from({ length: 10001 }, (_, i) => ({ part_number: (i % 10000) + 1, etag: '"e"' }));
    const cases = [
      ['start: over 10000 parts', () => start(user, driveid, 'huge.bin', Buffer.alloc(0), { filesize: String(10000 * PART + 1) }), '参数错误'],
      ['start: the bucket does not exist', () => start(unknown.user, unknown.driveid, 'a.txt', Buffer.from('a')), '创建任务失败'],
      ['start: the client can not be made', () => start(refused.user, refused.driveid, 'a.txt', Buffer.from('a')), 'aws初始错误'],
      ['fileid missing', () => up.complete(user, { ...base, fileid: undefined }).then((r) => r.json()), '参数错误'],
      ['uploadid missing', () => up.complete(user, { ...base, uploadid: undefined }).then((r) => r.json()), '参数错误'],
      ['partlist missing', () => up.complete(user, { ...base, partlist: undefined }).then((r) => r.json()), '参数错误'],
      ['part number 0', () => up.complete(user, parts([{ part_number: 0, etag: '"e"' }])).then((r) => r.json()), '参数错误'],
      ['part number 10001', () => up.complete(user, parts([{ part_number: 10001, etag: '"e"' }])).then((r) => r.json()), '参数错误'],
      ['part number 1.5', () => up.complete(user, parts([{ part_number: 1.5, etag: '"e"' }])).then((r) => r.json()), '参数错误'],
      ['part number as text', () => up.complete(user, parts([{ part_number: '1', etag: '"e"' }])).then((r) => r.json()), '参数错误'],
      ['etag as a number', () => up.complete(user, parts([{ part_number: 1, etag: 7 }])).then((r) => r.json()), '参数错误'],
      ['a part that is no object', () => up.complete(user, parts(['1'])).then((r) => r.json()), '参数错误'],
      ['10001 parts', () => up.complete(user, parts(many)).then((r) => r.json()), '参数错误'],
      ['no pending upload', () => up.complete(user, { ...base, fileid: 'a'.repeat(40) }).then((r) => r.json()), '获取缓存数据失败'],
      ['editor: a file of another drive', () => cat.post(user, '/api/file/saveeditor', { content: 'x', fileid: cat.file(refused.drive, 'n.txt').file_id, driveid }).then((r) => r.json()), '获取文件信息失败'],
    ];
    for (const [what, run, msg] of cases) assert.deepEqual(await run(), { msg, status: -1 }, what);
    const badClient = cat.file(refused.drive, 'r.txt');
    assert.deepEqual((await cat.post(refused.user, '/api/file/saveeditor', { content: 'x', fileid: badClient.file_id, driveid: refused.driveid })).json(),
      { msg: 'aws初始错误', status: -1 });
    const lost = cat.file(unknown.drive, 'l.txt', { object: 'up/l.txt' });
    assert.deepEqual((await cat.post(unknown.user, '/api/file/saveeditor', { content: 'x', fileid: lost.file_id, driveid: unknown.driveid })).json(),
      { msg: '保存文件失败', status: -1 });
  });
});
