// Preview and download links of the caller's own files against the real
// binary: the checks of every link route, the same-folder lists of pictures
// and audio, and the link of each storage kind. Signed links must equal the
// services' own SDKs at the clock the link was made (read back from its
// expiry); S3-family links also fetch their object from s3rver; OneDrive
// links come from the Graph mock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startServer } from './helpers/server.mjs';
import { Catalogue, newFileId } from './helpers/catalogue.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { obsSdk } from './helpers/object-stub.mjs';

const require = createRequire(import.meta.url);
const OSS = require('ali-oss');
const S3rver = require('s3rver');
const { S3Client, GetObjectCommand, PutObjectCommand } = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

const PREVIEW = 'image/auto-orient,1/quality,q_80';
// The one attachment text of downloads: quotes and backslashes escaped.
const disposition = (name) => `attachment;filename="${name.replace(/["\\]/g, '\\$&')}"`;
// The SDK as our links are made: no checksum parameters.
const s3sdk = (opts) => new S3Client({ requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED', ...opts });

let srv;
let cat;
let mock;
let s3rver;
let s3dir;
let s3port;
let alice;
let localPolicy;

before(async () => {
  mock = await startGraphMock();
  srv = await startServer();
  cat = new Catalogue(srv);
  alice = cat.addUser();
  localPolicy = cat.addPolicy('local', { path: './files' });
  s3dir = await fsp.mkdtemp(path.join(os.tmpdir(), 's3rver-links-'));
  s3rver = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: s3dir, configureBuckets: [{ name: 'karuv-links' }] });
  ({ port: s3port } = await s3rver.run());
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await mock?.close();
  await s3rver?.close();
  if (s3dir) await fsp.rm(s3dir, { recursive: true, force: true });
});

const base = () => `http://127.0.0.1:${srv.port}`;

async function call(route, body, user = alice, status = 200) {
  const res = await cat.post(user, `/api/file/${route}`, body);
  assert.equal(res.status, status, `${route}: ${res.text}`);
  return res.json();
}

async function refused(route, body, msg, { user = alice, status = 200 } = {}) {
  assert.deepEqual(await call(route, body, user, status), { msg, status: -1 }, `${route} ${JSON.stringify(body)}`);
}

const ROUTES = ['getpreview', 'getapppreview', 'getdownurl', 'getappdownurl'];
const bodyFor = (route, drive, row, extra = {}) => ({
  driveid: String(drive.id), fileid: row.file_id,
  ...(route === 'getpreview' ? { category: row.category, pfileid: row.p_file_id } : {}),
  ...extra,
});

function withClock(seconds, fn) {
  const Real = Date;
  globalThis.Date = class extends Real {
    constructor(...a) { if (a.length === 0) super(seconds * 1000); else super(...a); }
    static now() { return seconds * 1000; }
  };
  try { return fn(); } finally { globalThis.Date = Real; }
}

describe('checks of every link route', () => {
  let drive;
  let pic;
  before(() => {
    drive = cat.addDrive(alice, localPolicy);
    pic = cat.file(drive, 'a.jpg');
  });

  test('bodies: not an object of texts is HTTP 400, a missing value 参数错误', async () => {
    for (const route of ROUTES) {
      for (const body of ['', 'null', '[]', '{"driveid":5,"fileid":"x"}', 'not json']) {
        await refused(route, body, '绑定参数失败', { status: 400 });
      }
      await refused(route, {}, '参数错误');
      await refused(route, { driveid: String(drive.id) }, '参数错误');
    }
    // The web preview also needs category and pfileid.
    await refused('getpreview', { driveid: String(drive.id), fileid: pic.file_id, category: 'images' }, '参数错误');
    await refused('getpreview', { driveid: String(drive.id), fileid: pic.file_id, pfileid: 'root' }, '参数错误');
  });

  test('the drive must be the caller\'s; the row live, of that drive, not a folder', async () => {
    const bob = cat.addUser();
    const bobDrive = cat.addDrive(bob, localPolicy);
    const bobPic = cat.file(bobDrive, 'b.jpg');
    const second = cat.addDrive(alice, localPolicy);
    const elsewhere = cat.file(second, 'c.jpg');
    const trashed = cat.moveToTrash(cat.file(drive, 'old.jpg'));
    const folder = cat.folder(drive, 'photos');
    for (const route of ROUTES) {
      await refused(route, bodyFor(route, bobDrive, bobPic), '获取存储空间失败');
      await refused(route, bodyFor(route, drive, bobPic), '获取文件失败');
      await refused(route, bodyFor(route, drive, elsewhere), '获取文件失败');
      await refused(route, bodyFor(route, drive, { ...trashed, category: 'images', p_file_id: 'trash' }), '获取文件失败');
      await refused(route, bodyFor(route, drive, { ...folder, category: 'images' }), '获取文件失败');
      await refused(route, bodyFor(route, drive, folder, { category: 'x', pfileid: 'root' }), '获取文件失败');
    }
    // The web preview asks for the file's own category.
    await refused('getpreview', bodyFor('getpreview', drive, pic, { category: 'video' }), '获取文件失败');
  });

  test('a drive of no known kind: 获取错误', async () => {
    for (const type of ['ftp', 'OSS']) {
      const odd = cat.addDrive(alice, cat.addPolicy('oss'), { type });
      const row = cat.file(odd, 'a.jpg');
      for (const route of ROUTES) await refused(route, bodyFor(route, odd, row), '获取错误');
    }
  });
});

describe('local drives', () => {
  let drive;
  before(() => { drive = cat.addDrive(alice, localPolicy); });

  test('downloads: /d/file with the name as stored; the app adds the record', async () => {
    const row = cat.file(drive, 'a b.txt', { size: 2048, content_type: 'text/plain', content_hash: 'f'.repeat(40) });
    assert.deepEqual(await call('getdownurl', bodyFor('getdownurl', drive, row)), { data: `${base()}/d/file/${row.file_id}/a b.txt`, status: 1 });
    const app = await call('getappdownurl', bodyFor('getappdownurl', drive, row));
    assert.deepEqual(app, {
      data: `${base()}/d/file/${row.file_id}/a b.txt`,
      info: { name: 'a b.txt', total: 2048, filehash: 'f'.repeat(40), fileid: row.file_id, filetype: 'text/plain', extension: 'txt', category: 'doc', drivetype: 'local' },
      status: 1,
    });
    // The own base address follows the request.
    const res = await srv.request({
      method: 'POST', path: '/api/file/getdownurl', headers: { ...alice.headers, host: 'files.example.org', 'x-forwarded-proto': 'https' },
      body: JSON.stringify(bodyFor('getdownurl', drive, row)),
    });
    assert.equal(res.json().data, `https://files.example.org/d/file/${row.file_id}/a b.txt`);
  });

  test('pictures: the middle thumbnail, the folder\'s live pictures in the order asked', async () => {
    const folder = cat.folder(drive, 'pics');
    const a = cat.file(drive, 'a.jpg', { parent: folder });
    const b = cat.file(drive, 'b.jpg', { parent: folder });
    const c = cat.file(drive, 'c.jpg', { parent: folder });
    cat.moveToTrash(cat.file(drive, 'd.jpg', { parent: folder }));
    cat.file(drive, 'song.mp3', { parent: folder });
    cat.file(drive, 'top.jpg');
    const thumbOf = (r) => `${base()}/d/thumb/${r.content_hash}?type=mid`;
    const ask = (extra) => call('getpreview', bodyFor('getpreview', drive, b, extra));
    const ids = (rows) => rows.map((r) => r.file_id);
    assert.deepEqual(await ask({}), { preview: thumbOf(b), previewidlist: ids([c, b, a]), previewlist: [c, b, a].map(thumbOf), previewnamelist: null, status: 1 });
    assert.deepEqual((await ask({ order_by: 'name', order_direction: 'ascend' })).previewlist, [a, b, c].map(thumbOf));
    assert.deepEqual((await ask({ order_by: 'name', order_direction: 'descend' })).previewlist, [c, b, a].map(thumbOf));
    assert.deepEqual((await ask({ order_by: 'nope', pfileid: 'elsewhere' })).previewlist, [c, b, a].map(thumbOf), 'no direction: the default; pfileid is not the folder');
    for (const order_by of ['nope', '', 'name;drop table karuv_files', 'name desc']) {
      await refused('getpreview', bodyFor('getpreview', drive, b, { order_by, order_direction: 'ascend' }), '获取文件列表失败');
    }
    // The app form: one link, the viewer kind.
    assert.deepEqual(await call('getapppreview', bodyFor('getapppreview', drive, b)), { data: thumbOf(b), officeviewtype: 'custom', status: 1 });
    srv.updateSettings({ office_view_type: 'onlyoffice' });
    try {
      assert.equal((await call('getapppreview', bodyFor('getapppreview', drive, b))).officeviewtype, 'onlyoffice');
      srv.updateSettings({ office_view_type: '' });
      assert.equal((await call('getapppreview', bodyFor('getapppreview', drive, b))).officeviewtype, 'custom');
    } finally {
      srv.updateSettings({ office_view_type: undefined });
    }
  });

  test('pictures whose update times tie: each link comes with its own row\'s file id', async () => {
    const folder = cat.folder(drive, 'tied');
    const copy = 'c0'.repeat(20);
    const rows = [['色条.png', copy], ['色条副本.png', copy], ['竖图2.jpg', 'd1'.repeat(20)], ['照片1.jpg', 'e2'.repeat(20)]]
      .map(([name, content_hash]) => cat.file(drive, name, { parent: folder, content_hash, updatetime: 5000 }));
    const thumbOf = (r) => `${base()}/d/thumb/${r.content_hash}?type=mid`;
    for (const row of rows) {
      const got = await call('getpreview', bodyFor('getpreview', drive, row));
      assert.deepEqual([...got.previewidlist].sort(), rows.map((r) => r.file_id).sort(), row.name);
      assert.deepEqual(got.previewlist, got.previewidlist.map((id) => thumbOf(rows.find((r) => r.file_id === id))), row.name);
    }
  });

  test('audio: the /d/view list with names; other categories: one link, no lists', async () => {
    const folder = cat.folder(drive, 'music');
    const one = cat.file(drive, 'one.mp3', { parent: folder });
    const two = cat.file(drive, 'two.wav', { parent: folder });
    const view = (r) => `${base()}/d/view/${r.file_id}/${r.name}`;
    assert.deepEqual(await call('getpreview', bodyFor('getpreview', drive, one)), {
      preview: view(one), previewidlist: [two.file_id, one.file_id], previewlist: [view(two), view(one)], previewnamelist: ['two.wav', 'one.mp3'], status: 1,
    });
    for (const name of ['clip.mp4', 'doc.pdf', 'x.bin']) {
      const row = cat.file(drive, name, { parent: folder });
      assert.deepEqual(await call('getpreview', bodyFor('getpreview', drive, row)), { preview: view(row), previewidlist: null, previewlist: null, previewnamelist: null, status: 1 });
      assert.equal((await call('getapppreview', bodyFor('getapppreview', drive, row, { category: 'images' }))).data, view(row), 'the app goes by the row\'s category');
    }
  });
});

describe('OSS and OBS: signed as the SDKs sign', () => {
  test('OSS: download with the attachment, picture previews processed, the rest plain; 600 s', async () => {
    const policy = cat.addPolicy('oss');
    const drive = cat.addDrive(alice, policy);
    const pic = cat.file(drive, '照片 "#1".jpg');
    const sdk = new OSS({ endpoint: `https://${policy.endpoint}`, accessKeyId: policy.accesskeyid, accessKeySecret: policy.accesskeysecret, bucket: policy.bucket, secure: true });
    const sign = (link, opts) => {
      const expires = Number(new URL(link).searchParams.get('Expires'));
      assert.ok(Math.abs(expires - (Date.now() / 1000 + 600)) < 30, `600 s: ${link}`);
      return withClock(expires - 600, () => sdk.signatureUrl(pic.object, { expires: 600, ...opts }));
    };
    const down = (await call('getdownurl', bodyFor('getdownurl', drive, pic))).data;
    assert.equal(down, sign(down, { response: { 'content-disposition': disposition(pic.name) } }));
    const preview = await call('getpreview', bodyFor('getpreview', drive, pic));
    assert.equal(preview.preview, sign(preview.preview, { process: PREVIEW }));
    assert.deepEqual(preview.previewlist, [preview.preview]);
    const app = (await call('getapppreview', bodyFor('getapppreview', drive, pic, { category: 'images' }))).data;
    assert.equal(app, sign(app, { process: PREVIEW }));
    const plain = (await call('getapppreview', bodyFor('getapppreview', drive, pic))).data;
    assert.equal(plain, sign(plain, {}), 'no category: the plain link');
  });

  test('OBS: the same, with x-image-process', async () => {
    const policy = cat.addPolicy('obs');
    const drive = cat.addDrive(alice, policy);
    const doc = cat.file(drive, 'report v2.pdf');
    const pic = cat.file(drive, 'p.png');
    const sdk = await obsSdk({ access_key_id: policy.accesskeyid, secret_access_key: policy.accesskeysecret, server: `https://${policy.endpoint}`, signature: 'obs' });
    const sign = (link, row, query) => {
      const expires = Number(new URL(link).searchParams.get('Expires'));
      assert.ok(Math.abs(expires - (Date.now() / 1000 + 600)) < 30, `600 s: ${link}`);
      return withClock(expires - 600, () => sdk.createSignedUrlSync({ Method: 'GET', Bucket: policy.bucket, Key: row.object, Expires: 600, ...(query ? { QueryParams: query } : {}) }).SignedUrl);
    };
    const down = (await call('getdownurl', bodyFor('getdownurl', drive, doc))).data;
    assert.equal(down, sign(down, doc, { 'response-content-disposition': disposition(doc.name) }));
    const view = (await call('getpreview', bodyFor('getpreview', drive, doc))).preview;
    assert.equal(view, sign(view, doc));
    const p = (await call('getpreview', bodyFor('getpreview', drive, pic))).preview;
    assert.equal(p, sign(p, pic, { 'x-image-process': PREVIEW }));
  });

  test('set-up failures', async () => {
    const cases = [
      ['oss', { endpoint: '' }, '链接oss失败'],
      ['oss', { bucket: 'Bad_Bucket' }, '获取存储空间失败'],
      ['obs', { endpoint: '' }, '链接obs失败'],
      ['s3', { region: '' }, 'aws初始错误'],
      ['cos', { accesskeyid: '' }, 'aws初始错误'],
    ];
    for (const [kind, fields, msg] of cases) {
      const drive = cat.addDrive(alice, cat.addPolicy(kind, fields));
      const row = cat.file(drive, 'a.jpg');
      for (const route of ROUTES) await refused(route, bodyFor(route, drive, row), msg);
    }
  });
});

describe('Upyun', () => {
  const token = (link, objectPath) => {
    const m = /[?&]_upt=([0-9a-f]{8})(\d+)$/.exec(link);
    assert.ok(m, link);
    assert.ok(Math.abs(Number(m[2]) - (Date.now() / 1000 + 600)) < 30, '600 s');
    assert.equal(m[1], crypto.createHash('md5').update(`leech-secret&${m[2]}&/${objectPath}`).digest('hex').slice(12, 20));
    return m[0].slice(1);
  };

  test('with a token secret: the download action, the fit-within picture form, each signed over its own path', async () => {
    const drive = cat.addDrive(alice, cat.addPolicy('upyun'));
    const pic = cat.file(drive, 'a b.jpg');
    const down = (await call('getdownurl', bodyFor('getdownurl', drive, pic))).data;
    assert.equal(down, `https://up.example.com/${pic.object}?action=download&${token(down, pic.object)}`);
    const p = (await call('getpreview', bodyFor('getpreview', drive, pic))).preview;
    assert.equal(p, `https://up.example.com/${pic.object}!/fwfh/1200x1200?${token(p, `${pic.object}!/fwfh/1200x1200`)}`);
    const plain = (await call('getapppreview', bodyFor('getapppreview', drive, pic))).data;
    assert.equal(plain, `https://up.example.com/${pic.object}?${token(plain, pic.object)}`);
  });

  test('without one: unsigned', async () => {
    const drive = cat.addDrive(alice, cat.addPolicy('upyun', { region: '' }));
    const pic = cat.file(drive, 'a.jpg');
    assert.equal((await call('getdownurl', bodyFor('getdownurl', drive, pic))).data, `https://up.example.com/${pic.object}?action=download`);
    assert.equal((await call('getpreview', bodyFor('getpreview', drive, pic))).preview, `https://up.example.com/${pic.object}!/fwfh/1200x1200`);
  });
});

describe('S3 family: presigned as the SDK presigns, 900 s', () => {
  const amzDate = (link) => {
    const s = new URL(link).searchParams.get('X-Amz-Date');
    return new Date(`${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6, 8)}T${s.slice(9, 11)}:${s.slice(11, 13)}:${s.slice(13, 15)}Z`);
  };

  test('s3 on s3rver: the link equals the SDK\'s and fetches the object as an attachment', async () => {
    const endpoint = `http://127.0.0.1:${s3port}`;
    const policy = cat.addPolicy('s3', { endpoint, bucket: 'karuv-links', region: 'us-east-1', accesskeyid: 'S3RVER', accesskeysecret: 'S3RVER' });
    const drive = cat.addDrive(alice, policy);
    const row = cat.file(drive, 'data "file".bin');
    const client = s3sdk({ region: 'us-east-1', endpoint, forcePathStyle: true, credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' } });
    const content = crypto.randomBytes(3000);
    await client.send(new PutObjectCommand({ Bucket: 'karuv-links', Key: row.object, Body: content }));

    const down = (await call('getdownurl', bodyFor('getdownurl', drive, row))).data;
    assert.equal(new URL(down).searchParams.get('X-Amz-Expires'), '900');
    assert.equal(down, await getSignedUrl(client, new GetObjectCommand({ Bucket: 'karuv-links', Key: row.object, ResponseContentDisposition: disposition(row.name) }), { expiresIn: 900, signingDate: amzDate(down) }));
    const res = await fetch(down);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-disposition'), disposition(row.name));
    assert.ok(Buffer.from(await res.arrayBuffer()).equals(content));

    const view = (await call('getpreview', bodyFor('getpreview', drive, row))).preview;
    assert.equal(view, await getSignedUrl(client, new GetObjectCommand({ Bucket: 'karuv-links', Key: row.object }), { expiresIn: 900, signingDate: amzDate(view) }));
    assert.ok(Buffer.from(await (await fetch(view)).arrayBuffer()).equals(content));
  });

  for (const kind of ['cos', 'qiniu']) {
    test(`${kind}: the same presigned form on its endpoint, pictures unprocessed`, async () => {
      const policy = cat.addPolicy(kind);
      const drive = cat.addDrive(alice, policy);
      const pic = cat.file(drive, 'p.jpg');
      const client = s3sdk({ region: policy.region, endpoint: `https://${policy.endpoint}`, credentials: { accessKeyId: policy.accesskeyid, secretAccessKey: policy.accesskeysecret } });
      const down = (await call('getdownurl', bodyFor('getdownurl', drive, pic))).data;
      assert.equal(down, await getSignedUrl(client, new GetObjectCommand({ Bucket: policy.bucket, Key: pic.object, ResponseContentDisposition: disposition(pic.name) }), { expiresIn: 900, signingDate: amzDate(down) }));
      const p = (await call('getpreview', bodyFor('getpreview', drive, pic))).preview;
      assert.equal(p, await getSignedUrl(client, new GetObjectCommand({ Bucket: policy.bucket, Key: pic.object }), { expiresIn: 900, signingDate: amzDate(p) }));
      assert.equal((await call('getapppreview', bodyFor('getapppreview', drive, pic, { category: 'images' }))).data.split('?')[0], p.split('?')[0]);
    });
  }
});

describe('OneDrive', () => {
  test('links are the items\' download URLs; failed lookups name the file or the list entry', async () => {
    const policy = cat.addOneDrivePolicy(mock);
    const drive = cat.addDrive(alice, policy);
    const a = cat.file(drive, 'a.jpg');
    const b = cat.file(drive, 'b.jpg');
    const song = cat.file(drive, 'song.mp3');
    for (const r of [a, b, song]) mock.seed(r.object.replace(/^\//, ''), 'x');
    const urlOf = (r) => `${mock.origin}/download/${mock.item(r.object.replace(/^\//, '')).id}?tempauth=t`;
    assert.equal((await call('getdownurl', bodyFor('getdownurl', drive, a))).data, urlOf(a));
    assert.deepEqual(await call('getpreview', bodyFor('getpreview', drive, a)), { preview: urlOf(a), previewidlist: [b.file_id, a.file_id], previewlist: [urlOf(b), urlOf(a)], previewnamelist: null, status: 1 });
    assert.equal((await call('getapppreview', bodyFor('getapppreview', drive, song))).data, urlOf(song));

    const gone = cat.file(drive, 'gone.jpg');
    for (const route of ROUTES) await refused(route, bodyFor(route, drive, gone), '获取文件错误');
    // The list now holds gone.jpg too: b's own link is found, the entry's is not.
    await refused('getpreview', bodyFor('getpreview', drive, b), '获取文件链接失败');
  });

  test('policy and client failures', async () => {
    const wrong = cat.addDrive(alice, cat.addPolicy('local'), { type: 'onedrive' });
    const broken = cat.addDrive(alice, cat.addOneDrivePolicy(mock, { endpoint: '::no url::' }));
    for (const [drive, msg] of [[wrong, '获取策略错误'], [broken, '无法初始化 OneDrive 客户端']]) {
      const row = cat.file(drive, 'a.jpg', { object: `/karuv/${newFileId()}` });
      for (const route of ROUTES) await refused(route, bodyFor(route, drive, row), msg);
    }
  });
});
