// Uploads into OSS, OBS and Upyun (recording stand-ins that check every
// signature with the vendors' SDKs), the OSS relay, and the OSS upload
// callback with its RSA signature.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { makeWorkdir, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Uploads, failWritesOf, sha1, PART } from './helpers/uploads.mjs';
import { startObjectStub } from './helpers/object-stub.mjs';

let srv;
let cat;
let up;
let oss;
let obs;
let upy;
let keyServer;
let keyPem;
let privatePem;

const SK = 'Test+Secret/=中';

before(async () => {
  const dir = await makeWorkdir('oss-key');
  execFileSync('openssl', ['genrsa', '-out', path.join(dir, 'key.pem'), '2048'], { stdio: 'ignore' });
  execFileSync('openssl', ['rsa', '-in', path.join(dir, 'key.pem'), '-pubout', '-out', path.join(dir, 'pub.pem')], { stdio: 'ignore' });
  privatePem = fs.readFileSync(path.join(dir, 'key.pem'), 'utf8');
  keyPem = fs.readFileSync(path.join(dir, 'pub.pem'), 'utf8');
  keyServer = http.createServer((req, res) => {
    keyServer.hits = (keyServer.hits ?? 0) + 1;
    if (req.url !== '/callback_pub_key_v1.pem') { res.writeHead(404); return res.end(); }
    res.writeHead(200, { 'content-type': 'application/x-pem-file' });
    return res.end(keyPem);
  });
  await new Promise((r) => keyServer.listen(0, '127.0.0.1', r));
  srv = await startServer({ env: { KARUV_OSS_KEY_ORIGIN: `http://127.0.0.1:${keyServer.address().port}/` } });
  cat = new Catalogue(srv);
  up = new Uploads(cat);
  oss = await startObjectStub({ kind: 'oss', bucket: 'karuv-oss', ak: 'LTAI5tTest', sk: SK });
  obs = await startObjectStub({ kind: 'obs', bucket: 'karuv-obs', ak: 'HPUATest', sk: SK });
  upy = await startObjectStub({ kind: 'upyun', bucket: 'karuv-svc', ak: 'operator', sk: 'op-password' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await Promise.all([oss, obs, upy].map((s) => s?.close()));
  keyServer?.close();
});

function drive(kind, fields = {}, capacity = undefined) {
  const stub = { oss, obs, upyun: upy }[kind];
  const policy = cat.addPolicy(kind, kind === 'upyun'
    ? { path: 'up', endpoint: stub.upyunEndpoint, bucket: stub.bucket, accesskeyid: stub.ak, accesskeysecret: stub.sk, ...fields }
    : { path: 'up', endpoint: stub.endpoint, bucket: stub.bucket, accesskeyid: stub.ak, accesskeysecret: stub.sk, ...fields });
  const user = cat.addUser();
  const d = cat.addDrive(user, policy, { capacity });
  return { user, drive: d, driveid: String(d.id), stub };
}

const start = (user, driveid, name, data, extra = {}) => up.create(user, {
  name, driveid, p_file_id: 'root', type: 'file', filesize: String(data.length), filehash: sha1(data), ...extra,
}).then((r) => r.json());

const DATED = (name) => new RegExp(`^up/\\d{4}/\\d{1,2}/\\d{1,2}/[0-9A-Za-z]{10}_${name}$`);

function noFaults(stub) {
  assert.deepEqual(stub.faults, [], 'every request verifies under the SDK');
}

describe('OSS and OBS', () => {
  for (const kind of ['oss', 'obs']) {
    test(`${kind}: start, part links put by the browser, completion with the parts sorted`, async () => {
      const { user, driveid, stub } = drive(kind);
      const data = crypto.randomBytes(PART + 777);
      const s = await start(user, driveid, 'two parts.bin', data);
      assert.deepEqual([s.status, s.msg, s.drivetype, s.partlist.length], [2, '', kind, 2]);
      const init = stub.requests.at(-1);
      assert.equal(init.method, 'POST');
      assert.ok('uploads' in init.query);
      assert.match(init.key, DATED('two parts\\.bin'));

      const parts = [];
      for (const p of s.partlist) {
        const r = await stub.browserPut(p.upload_url, data.subarray((p.part_number - 1) * PART, p.part_number * PART));
        assert.equal(r.status, 200);
        parts.push({ part_number: p.part_number, etag: r.etag });
      }
      noFaults(stub);
      const done = (await up.complete(user, { hash: sha1(data), filename: 'two parts.bin', filesize: String(data.length),
        p_file_id: 'root', driveid, fileid: s.fileid, uploadid: s.uploadid, partlist: parts.reverse() })).json();
      assert.deepEqual(done, { fileid: s.fileid, status: 1 });
      noFaults(stub);
      const row = cat.row(s.fileid);
      assert.equal(row.object, init.key);
      assert.ok(stub.objects.get(row.object).equals(data));
    });

    test(`${kind}: instant copy, editor put, and the service's refusals`, async () => {
      const { user, drive: d, driveid, stub } = drive(kind);
      stub.objects.set('up/src.txt', Buffer.from('source'));
      cat.file(d, 'src.txt', { object: 'up/src.txt', content_hash: sha1('source') });
      const copy = await start(user, driveid, 'dst.txt', Buffer.from('source'));
      assert.deepEqual([copy.status, copy.msg, copy.drivetype], [1, '秒传成功', kind]);
      const row = cat.row(copy.fileid);
      assert.match(row.object, DATED('dst\\.txt'));
      assert.equal(stub.objects.get(row.object).toString(), 'source');

      assert.equal((await cat.post(user, '/api/file/saveeditor', { content: 'edited', fileid: copy.fileid, driveid })).json().status, 1);
      assert.equal(stub.objects.get(row.object).toString(), 'edited');
      noFaults(stub);

      stub.refuse = () => true;
      try {
        assert.deepEqual(await start(user, driveid, 'x.txt', Buffer.from('x')), { msg: '生成上传错误', status: -1 });
        assert.deepEqual(await start(user, driveid, 'y.txt', Buffer.from('source')), { msg: '秒传文件失败', status: -1 });
        assert.deepEqual((await cat.post(user, '/api/file/saveeditor', { content: 'no', fileid: copy.fileid, driveid })).json(),
          { msg: '保存文件失败', status: -1 });
      } finally {
        stub.refuse = null;
      }
      const s = await start(user, driveid, 'late.txt', Buffer.from('late'));
      const r = await stub.browserPut(s.partlist[0].upload_url, Buffer.from('late'));
      stub.refuse = (rec) => 'uploadId' in rec.query;
      const body = { hash: sha1('late'), filename: 'late.txt', filesize: '4', p_file_id: 'root', driveid,
        fileid: s.fileid, uploadid: s.uploadid, partlist: [{ part_number: 1, etag: r.etag }] };
      try {
        assert.deepEqual((await up.complete(user, body)).json(), { msg: '保存数据失败', status: -1 });
      } finally {
        stub.refuse = null;
      }
      const release = failWritesOf(cat.db, 'late.txt');
      try {
        assert.deepEqual((await up.complete(user, body)).json(), { msg: '写入数据失败', status: -1 });
      } finally {
        release();
      }
      assert.equal((await up.complete(user, body)).json().status, 1, 'the pending upload stays after a refusal');
    });
  }

  test('client set-up texts per kind', async () => {
    const badOss = drive('oss', { endpoint: '' });
    const badBucket = drive('oss', { bucket: 'Bad_Bucket' });
    const badObs = drive('obs', { endpoint: '' });
    const src = (d) => cat.file(d.drive, 'e.txt');
    const cases = [
      [badOss, '链接oss失败', '链接oss失败'],
      [badBucket, '获取bucket失败', '获取存储空间失败'],
      [badObs, '链接obs失败', '链接obs失败'],
    ];
    for (const [d, atStart, inEditor] of cases) {
      assert.deepEqual(await start(d.user, d.driveid, 'a.txt', Buffer.from('a')), { msg: atStart, status: -1 });
      const f = src(d);
      assert.deepEqual((await cat.post(d.user, '/api/file/saveeditor', { content: 'x', fileid: f.file_id, driveid: d.driveid })).json(),
        { msg: inEditor, status: -1 });
      assert.deepEqual((await up.complete(d.user, { hash: 'a', filename: 'a.txt', filesize: '1', p_file_id: 'root',
        driveid: d.driveid, fileid: 'f'.repeat(40), uploadid: '', partlist: [] })).json(), { msg: atStart, status: -1 });
    }
  });
});

describe('Upyun', () => {
  test('signed browser PUT of an escaped key, completion records the key unescaped', async () => {
    const { user, driveid, stub } = drive('upyun');
    const data = Buffer.from('upyun bytes');
    const s = await start(user, driveid, 'a b+c.txt', data);
    assert.deepEqual(Object.keys(s).sort(), ['drivetype', 'fileid', 'msg', 'status', 'upyunconf']);
    assert.deepEqual([s.status, s.msg, s.drivetype], [2, '', 'upyun']);
    const conf = s.upyunconf;
    assert.match(conf.savepath, /_a%20b%20c\.txt$/);
    assert.deepEqual([conf.bucket, conf.upyunbaseurl], [stub.bucket, stub.upyunEndpoint]);
    const put = await stub.browserPut(`/${conf.bucket}/${conf.savepath}`, data, { authorization: conf.upyunsign, 'x-date': conf.date });
    assert.equal(put.status, 200);
    noFaults(stub);

    const done = (await up.complete(user, { hash: sha1(data), filename: 'a b+c.txt', filesize: String(data.length),
      p_file_id: 'root', driveid, fileid: s.fileid })).json();
    assert.deepEqual(done, { fileid: s.fileid, status: 1 });
    const row = cat.row(s.fileid);
    assert.match(row.object, DATED('a b c\\.txt'));
    assert.ok(stub.objects.get(row.object).equals(data), 'the object lies where the row says');

    const copy = await start(user, driveid, 'copy.txt', data);
    assert.equal(copy.msg, '秒传成功');
    assert.ok(stub.objects.get(cat.row(copy.fileid).object).equals(data));
    assert.equal((await cat.post(user, '/api/file/saveeditor', { content: 'new text', fileid: copy.fileid, driveid })).json().status, 1);
    assert.equal(stub.objects.get(cat.row(copy.fileid).object).toString(), 'new text');
    noFaults(stub);
    stub.refuse = () => true;
    try {
      assert.deepEqual((await cat.post(user, '/api/file/saveeditor', { content: 'no', fileid: copy.fileid, driveid })).json(),
        { msg: '保存文件失败', status: -1 });
    } finally {
      stub.refuse = null;
    }
  });

  test('a pending upload of another kind, user or name is none', async () => {
    const a = drive('upyun');
    const o = drive('oss');
    const s3 = await start(o.user, o.driveid, 'm.txt', Buffer.from('m'));
    assert.equal(s3.status, 2, JSON.stringify(s3));
    const s = await start(a.user, a.driveid, 'u.txt', Buffer.from('u'));
    const body = (fileid, extra = {}) => ({ hash: 'h', filename: 'u.txt', filesize: '1', p_file_id: 'root', driveid: a.driveid, fileid, ...extra });
    for (const [who, b] of [
      [a.user, body(s3.fileid, { filename: 'm.txt' })],
      [o.user, { ...body(s.fileid), driveid: o.driveid, uploadid: '', partlist: [] }],
      [a.user, body(s.fileid, { filename: 'other.txt' })],
    ]) {
      assert.deepEqual((await up.complete(who, b)).json(), { msg: '获取缓存数据失败', status: -1 });
    }
    assert.deepEqual((await up.complete(a.user, body(''))).json(), { msg: '参数错误', status: -1 });
    const conf = s.upyunconf;
    await a.stub.browserPut(`/${conf.bucket}/${conf.savepath}`, Buffer.from('u'), { authorization: conf.upyunsign, 'x-date': conf.date });
    assert.equal((await up.complete(a.user, body(s.fileid))).json().status, 1);
  });
});

describe('the stored size of a direct upload', () => {
  // The browser's road for each kind: the object it stores, whatever the
  // size the start and the completion declare.
  const roads = {
    async oss(stub, s, data) {
      const r = await stub.browserPut(s.partlist[0].upload_url, data);
      return { uploadid: s.uploadid, partlist: [{ part_number: 1, etag: r.etag }] };
    },
    async upyun(stub, s, data) {
      const conf = s.upyunconf;
      await stub.browserPut(`/${conf.bucket}/${conf.savepath}`, data, { authorization: conf.upyunsign, 'x-date': conf.date });
      return {};
    },
  };
  roads.obs = roads.oss;
  for (const kind of ['oss', 'obs', 'upyun']) {
    test(`${kind}: the object's size is recorded, not the declared "1"; past the capacity the object goes`, async () => {
      const KiB = 1024;
      const { user, drive: d, driveid, stub } = drive(kind, {}, 100 * KiB);
      const before = new Set(stub.objects.keys());
      const uploads = [];
      for (const name of ['first.bin', 'second.bin']) {
        const data = crypto.randomBytes(60 * KiB);
        const s = await start(user, driveid, name, data, { filesize: '1' });
        assert.equal(s.status, 2, JSON.stringify(s));
        const extra = await roads[kind](stub, s, data);
        uploads.push({ name, data, body: { hash: sha1(data), filename: name, filesize: '1', p_file_id: 'root', driveid, fileid: s.fileid, ...extra } });
      }
      const [a, b] = uploads;
      assert.deepEqual((await up.complete(user, a.body)).json(), { fileid: a.body.fileid, status: 1 });
      assert.equal(cat.row(a.body.fileid).size, 60 * KiB, 'the stored size');
      assert.deepEqual((await up.complete(user, b.body)).json(), { msg: '存储空间容量不足', status: -1 });
      assert.equal(cat.row(b.body.fileid), undefined);
      const left = [...stub.objects.keys()].filter((k) => !before.has(k));
      assert.deepEqual(left, [cat.row(a.body.fileid).object], 'the refused object is deleted from the service');
      assert.deepEqual((await up.complete(user, b.body)).json(), { msg: '获取缓存数据失败', status: -1 }, 'its pending upload is gone');
      assert.equal(cat.db.prepare('SELECT SUM(size) AS n FROM karuv_files WHERE drive_id=?').get(d.id).n, 60 * KiB);
      noFaults(stub);
    });
  }
});

describe('OSS relay', () => {
  test('puts the part under a dated key; the row records the part size and the client type', async () => {
    const { user, driveid, stub } = drive('oss');
    const data = Buffer.from('relayed through the server');
    const res = (await up.form(user, '/api/file/uploadossfile', { filename: 'r.txt', filesize: '999', pfileid: 'root', driveid,
      filetype: 'text/x-client' }, [{ filename: 'r.txt', data }])).json();
    assert.deepEqual(Object.keys(res).sort(), ['fileid', 'msg', 'status']);
    assert.deepEqual([res.status, res.msg], [1, '上传文件成功']);
    const row = cat.row(res.fileid);
    assert.match(row.object, DATED('r\\.txt'));
    assert.deepEqual([row.size, row.content_type, row.content_hash, row.content_hash_name], [data.length, 'text/x-client', '', '']);
    assert.ok(stub.objects.get(row.object).equals(data));
    noFaults(stub);
    const bare = (await up.form(user, '/api/file/uploadossfile', { filename: 's.txt', filesize: '1', pfileid: 'root', driveid },
      [{ filename: 's.txt', data: 'x' }])).json();
    assert.equal(cat.row(bare.fileid).content_type, '');
  });

  test('failure texts', async () => {
    const { user, drive: d, driveid, stub } = drive('oss');
    const stranger = drive('oss');
    const local = cat.localDrive(cat.addPolicy('local'));
    const badBucket = drive('oss', { bucket: 'Bad_Bucket' });
    cat.file(d, 'taken.txt');
    const f = (extra) => ({ filename: 'f.txt', filesize: '1', pfileid: 'root', driveid, ...extra });
    const file = [{ filename: 'f.txt', data: 'x' }];
    const cases = [
      ['no file part', f(), [], '请上传文件'],
      ['filename empty', f({ filename: '' }), file, '参数错误'],
      ['filesize empty', f({ filesize: '' }), file, '参数错误'],
      ['pfileid empty', f({ pfileid: '' }), file, '参数错误'],
      ['filename ..', f({ filename: '..' }), file, '参数错误'],
      ['filename with a slash', f({ filename: 'a/b.txt' }), file, '参数错误'],
      ['filename trash', f({ filename: 'trash' }), file, '参数错误'],
      ['another user\'s drive', f({ driveid: stranger.driveid }), file, '获取存储空间失败'],
      ['a local drive', f({ driveid: local.driveid }), file, '获取存储空间失败'],
      ['parent missing', f({ pfileid: 'a'.repeat(40) }), file, '获取数据失败'],
      ['bucket name refused', f({ driveid: badBucket.driveid }), file, '获取bucket失败'],
      ['name taken', f({ filename: 'taken.txt' }), file, '文件已存在'],
    ];
    for (const [what, fields, files, msg] of cases) {
      const who = what === 'bucket name refused' ? badBucket.user : what === 'a local drive' ? local.user : user;
      assert.deepEqual((await up.form(who, '/api/file/uploadossfile', fields, files)).json(), { msg, status: -1 }, what);
    }
    stub.refuse = () => true;
    try {
      assert.deepEqual((await up.form(user, '/api/file/uploadossfile', f(), file)).json(), { msg: '上传文件错误', status: -1 });
    } finally {
      stub.refuse = null;
    }
    const release = failWritesOf(cat.db, 'f.txt');
    try {
      assert.deepEqual((await up.form(user, '/api/file/uploadossfile', f(), file)).json(), { msg: '写入数据失败', status: -1 });
    } finally {
      release();
    }
  });
});

describe('OSS upload callback', () => {
  const keyUrl = () => `http://127.0.0.1:${keyServer.address().port}/callback_pub_key_v1.pem`;
  const signed = (p, body, { url = keyUrl(), key = privatePem, text } = {}) => {
    const [pathname, query] = p.split('?');
    const toSign = text ?? `${decodeURIComponent(pathname)}${query ? `?${query}` : ''}\n${body}`;
    const signature = crypto.sign('md5', Buffer.from(toSign), key).toString('base64');
    return { authorization: signature, 'x-oss-pub-key-url': Buffer.from(url).toString('base64'), 'content-type': 'application/json' };
  };
  const post = (p, body, headers) => srv.request({ method: 'POST', path: p, headers, body });

  test('a valid signature reaches the entry lookup; nothing writes entries, so none is found', async () => {
    const body = JSON.stringify({ mimeType: 'text/plain', size: 3, pathname: 'up/a.txt' });
    const p = '/api/callback/oss/k%201?x=1';
    const res = await post(p, body, signed(p, body));
    assert.equal(res.status, 400);
    assert.deepEqual(res.json(), { msg: '获取缓存数据失败', status: -1 });
    const again = await post(p, body, signed(p, body));
    assert.equal(again.status, 400);
    assert.equal(keyServer.hits, 1, 'the key is fetched once');
  });

  test('refusals: "解析返回callback数据失败"', async () => {
    const body = '{"mimeType":"text/plain","size":"3","pathname":"up/a.txt"}';
    const p = '/api/callback/oss/key2';
    const { privateKey: other } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
    const cases = [
      ['no signature', {}],
      ['signed by another key', signed(p, body, { key: other })],
      ['another body signed', signed(p, '{"size":1}')],
      ['the key from anywhere else', signed(p, body, { url: 'https://gosspublic.alicdn.com.evil.example/k.pem' })],
      ['a key address that answers nothing', signed(p, body, { url: `http://127.0.0.1:${keyServer.address().port}/nope.pem` })],
    ];
    for (const [what, headers] of cases) {
      const res = await post(p, body, headers);
      assert.equal(res.status, 400, what);
      assert.deepEqual(res.json(), { msg: '解析返回callback数据失败', status: -1 }, what);
    }
    const notJson = 'size=3';
    const res = await post(p, notJson, signed(p, notJson));
    assert.deepEqual([res.status, res.json()], [400, { msg: '解析返回callback数据失败', status: -1 }]);
  });
});
