// The chunk form of a local drive against the real binary. Its four fields
// name the chunk folder twice over: for the body sink, which writes the file
// part into that folder as it arrives, and for the handler, which puts the
// chunk in place. Wherever the fields stand in the form and whichever of them
// are missing, both read them alike: a chunk lands only in the started
// upload the fields name, and a refusal leaves tmp as it was.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Uploads, sha1, tmpUsage } from './helpers/uploads.mjs';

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

// A chunk form of plain fields ([name, value]) and file parts (a chunk
// number, its bytes from `parts`) in the order given.
function sendParts(user, entries) {
  const boundary = '----karuvparts';
  const body = [];
  for (const e of entries) {
    if (typeof e === 'number') {
      body.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${e}"\r\n`
        + 'Content-Type: application/octet-stream\r\n\r\n'), parts[e], Buffer.from('\r\n'));
    } else {
      body.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${e[0]}"\r\n\r\n${e[1]}\r\n`));
    }
  }
  body.push(Buffer.from(`--${boundary}--\r\n`));
  const buf = Buffer.concat(body);
  return srv.request({ method: 'POST', path: '/api/file/uploadchunkv2', body: buf,
    headers: { ...user.headers, 'content-type': `multipart/form-data; boundary=${boundary}`, 'content-length': buf.length } })
    .then((r) => r.json());
}

const parts = ['part zero|', 'part one|', 'part two|', 'part three'].map((t) => Buffer.from(t));

test('the fields name one folder for the sink and the handler, wherever they stand', async () => {
  const { user, drive, driveid } = cat.localDrive(policy);
  const whole = Buffer.concat(parts);
  const ids = { hash: sha1(whole), filename: 'form.bin', p_file_id: 'root', driveid };
  const started = await up.create(user, { name: ids.filename, driveid, p_file_id: 'root', type: 'file',
    filesize: String(whole.length), filehash: ids.hash });
  assert.equal(started.json().status, 2);
  const send = (fields, n, opts) => up.form(user, '/api/file/uploadchunkv2', fields, [{ filename: String(n), data: parts[n] ?? 'x' }], opts)
    .then((r) => r.json());

  const before = tmpUsage(srv.dir);
  const refused = [
    ['no driveid', { ...ids, driveid: undefined }, '参数错误'],
    ['no hash', { ...ids, hash: undefined }, '参数错误'],
    ['no file name', { ...ids, filename: undefined }, '参数错误'],
    ['no parent', { ...ids, p_file_id: undefined }, '参数错误'],
    ['no fields at all', {}, '参数错误'],
    ['a driveid that is no number', { ...ids, driveid: 'x' }, '获取存储空间失败'],
    ['a parent that joins into two names', { ...ids, p_file_id: 'ro/ot' }, '参数错误'],
  ];
  for (const [what, fields, msg] of refused) {
    for (const filesFirst of [false, true]) {
      assert.deepEqual(await send(fields, 0, { filesFirst }), { msg, status: -1 }, `${what}, file ${filesFirst ? 'first' : 'last'}`);
    }
  }
  assert.deepEqual(tmpUsage(srv.dir), before, 'the refusals left tmp as it was');

  // Before the file part, after it, and split around it: the same folder.
  assert.deepEqual(await send(ids, 0), { chunkList: ['0'], status: 1 });
  assert.deepEqual(await send(ids, 1, { filesFirst: true }), { chunkList: ['0', '1'], status: 1 });
  const { driveid: late, ...early } = ids;
  assert.deepEqual(await sendParts(user, [...Object.entries(early), 2, ['driveid', late]]),
    { chunkList: ['0', '1', '2'], status: 1 });
  // A field sent twice: the first counts, for both readers.
  const rest = ['filename', 'p_file_id', 'driveid'].map((k) => [k, ids[k]]);
  assert.deepEqual(await sendParts(user, [['hash', ''], ['hash', ids.hash], ...rest, 3]), { msg: '参数错误', status: -1 });
  assert.deepEqual(await sendParts(user, [['hash', ids.hash], ['hash', ''], ...rest, 3]),
    { chunkList: ['0', '1', '2', '3'], status: 1 });

  const done = await up.complete(user, { hash: ids.hash, filename: ids.filename, filesize: String(whole.length), p_file_id: 'root', driveid });
  assert.equal(done.json().status, 1);
  assert.deepEqual(fs.readFileSync(cat.onDisk(drive, ids.filename)), whole);
  cat.assertAgree(drive);
});
