// Uploads from Chromium straight to the cloud kinds. S3: s3rver on loopback;
// the server opens the multipart upload and signs one link per part, the
// page PUTs each slice to the bucket and hands the ETags back (the bucket's
// CORS rules allow PUT and expose ETag, as a real bucket's must). OneDrive:
// the Graph stand-in; small files are relayed by the server, larger ones go
// in Content-Range pieces to the upload session. Upyun: a stand-in in the
// browser's network layer that checks the signature and the stages.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { mintToken, openDb } from '../api/helpers/server.mjs';
import { startGraphMock } from '../api/helpers/graph-mock.mjs';
import { WAIT_MS, launchBrowser, openPage, signIn, startFreshServer, waitSignedIn, query as queryDb } from './helpers/browser.mjs';
import { SLICE, sha1 } from './helpers/drive.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const { S3Client, GetObjectCommand } = require('@aws-sdk/client-s3');

const BUCKET = 'karuv-browser';
// s3rver knows this key pair only.
const S3_KEY = 'S3RVER';
const CORS = `<CORSConfiguration><CORSRule>
  <AllowedOrigin>*</AllowedOrigin>
  <AllowedMethod>GET</AllowedMethod>
  <AllowedMethod>PUT</AllowedMethod>
  <AllowedHeader>*</AllowedHeader>
  <ExposeHeader>ETag</ExposeHeader>
</CORSRule></CORSConfiguration>`;
const OD_CLIENT = '5c1f0e2a-2222-4333-8444-abcdefabcdef';
const OD_SECRET = 'od-secret';
const UPYUN = { operator: 'karuv-op', password: 'upyun-pass', service: 'karuv-svc' };

let srv;
let browser;
let s3rver;
let s3;
let graph;
let scratch;

async function admin(p, body) {
  const res = await srv.request({
    method: 'POST',
    path: p,
    headers: { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}`, 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.json();
}

async function addDrive(name, ployid) {
  const reply = await admin('/api/set/savedrive', { name, uid: '1', ployid: String(ployid), capacity: '1', unit: 'GB' });
  assert.equal(reply.status, 1, JSON.stringify(reply));
}

const ployId = (title) => queryDb(srv, 'select id from karuv_ploy where title=?', title)[0].id;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-cloud-browser-'));
  s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: path.join(scratch, 'store'),
    configureBuckets: [{ name: BUCKET, configs: [Buffer.from(CORS)] }],
  });
  const { port } = await s3rver.run();
  const endpoint = `http://127.0.0.1:${port}`;
  s3 = new S3Client({
    region: 'us-east-1', endpoint, forcePathStyle: true, credentials: { accessKeyId: S3_KEY, secretAccessKey: S3_KEY },
  });
  graph = await startGraphMock({ clientId: OD_CLIENT, clientSecret: OD_SECRET });
  graph.grantRefresh('rt-browser');
  srv = await startFreshServer();

  let reply = await admin('/api/set/saveploy', {
    title: 'S3 直传', name: 's3', status: '1', path: 'up', thumb: '0', endpoint,
    accesskeyid: S3_KEY, accesskeysecret: S3_KEY, bucket: BUCKET, domain: '', alc: 'private', region: 'us-east-1',
  });
  assert.equal(reply.status, 1, JSON.stringify(reply));
  await addDrive('对象存储', ployId('S3 直传'));

  reply = await admin('/api/set/saveploy', {
    title: '又拍云', name: 'upyun', status: '1', path: 'up', thumb: '0', endpoint: '',
    accesskeyid: UPYUN.operator, accesskeysecret: UPYUN.password, bucket: UPYUN.service,
    domain: 'https://cdn.example.com', alc: 'private', region: '',
  });
  assert.equal(reply.status, 1, JSON.stringify(reply));
  await addDrive('又拍云空间', ployId('又拍云'));

  const db = openDb(srv.dir);
  db.prepare(`insert into karuv_ploy (title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,odredirect,oddriver)
    values ('OneDrive','onedrive',1,'onedrive',?,'rt-browser',?,?,?,'private',?, '')`)
    .run(graph.authority, OD_SECRET, OD_CLIENT, graph.graph, `${srv.base}/api/callback/onedrive/auth`);
  db.close();
  await addDrive('微软网盘', ployId('OneDrive'));
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
  await s3rver?.close();
  await graph?.close();
  if (scratch) fs.rmSync(scratch, { recursive: true, force: true });
});

async function onDrive(t, name) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.getByTestId('drive-picker').click();
  await page.locator('.ant-select-item-option').filter({ hasText: name }).click();
  await page.getByTestId('current-drive').getByText(name).waitFor();
  await page.getByTestId('files-table').waitFor();
  return page;
}

function localFile(name, bytes) {
  const p = path.join(scratch, name);
  fs.writeFileSync(p, bytes);
  return p;
}

// Uploads the files and waits until each has ended; every one must succeed.
async function upload(page, files) {
  await page.getByTestId('upload-files-input').setInputFiles(files);
  for (const f of files) {
    const name = path.basename(f);
    const row = page.locator(`[data-testid^="upload-task-"][data-name="${name}"]`).last();
    await page.waitForFunction((n) => {
      const all = document.querySelectorAll(`[data-testid^="upload-task-"][data-name="${n}"]`);
      const el = all[all.length - 1];
      return el && ['done', 'error'].includes(el.dataset.state);
    }, name, { timeout: 4 * WAIT_MS });
    assert.equal(await row.getAttribute('data-state'), 'done', `${name}: ${await row.innerText()}`);
  }
}

const storedRow = (fileId) => queryDb(srv, 'select * from karuv_files where file_id=?', fileId)[0];
const driveOf = (name) => queryDb(srv, 'select id from karuv_drive where uid=1 and name=?', name)[0].id;

function expectRow(row, drive, name, bytes) {
  assert.ok(row, `no row for ${name}`);
  assert.deepEqual([row.drive_id, row.name, Number(row.size), row.content_hash, row.path], [drive, name, bytes.length, sha1(bytes), `/${name}`]);
}

test('S3: a multi-part file goes from the page to the bucket part by part and is recorded', async (t) => {
  const bytes = crypto.randomBytes(2 * SLICE + 777);
  const file = localFile('直传 大文件.bin', bytes);
  const page = await onDrive(t, '对象存储');
  const puts = [];
  page.on('request', (r) => {
    if (r.method() === 'PUT') puts.push({ url: r.url(), type: r.headers()['content-type'] });
  });
  const started = page.waitForResponse((r) => r.url().endsWith('/api/file/create'));
  const completed = page.waitForRequest((r) => r.url().endsWith('/api/file/complateuploadv2'));
  const done = upload(page, [file]);
  const start = await (await started).json();
  assert.deepEqual([start.status, start.drivetype], [2, 's3'], JSON.stringify(start));
  assert.deepEqual(start.partlist.map((p) => p.part_number), [1, 2, 3]);
  const completion = (await completed).postDataJSON();
  await done;

  // Each part went to its own signed link, without a content type.
  assert.deepEqual(puts.map((p) => p.url), start.partlist.map((p) => p.upload_url));
  assert.deepEqual(puts.map((p) => p.type), [undefined, undefined, undefined]);
  // The ETags went back as the bucket sent them, quotes and all.
  const md5 = (b) => `"${crypto.createHash('md5').update(b).digest('hex')}"`;
  assert.deepEqual(completion.partlist, [0, 1, 2].map((i) => ({
    part_number: i + 1, etag: md5(bytes.subarray(i * SLICE, (i + 1) * SLICE)),
  })));
  assert.deepEqual([completion.fileid, completion.uploadid], [start.fileid, start.uploadid]);

  const row = storedRow(start.fileid);
  expectRow(row, driveOf('对象存储'), '直传 大文件.bin', bytes);
  assert.match(row.object, /^up\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_直传 大文件\.bin$/);
  const got = await s3.send(new GetObjectCommand({ Bucket: BUCKET, Key: row.object }));
  assert.deepEqual(Buffer.from(await got.Body.transformToByteArray()), bytes);
  await page.getByTestId(`file-view-${start.fileid}`).waitFor();
});

test('OneDrive: small files are relayed, larger ones go in pieces to the upload session', async (t) => {
  const small = crypto.randomBytes(300000);
  const large = crypto.randomBytes(SLICE + 3 * 327680);
  const files = [localFile('relayed.bin', small), localFile('session 大.bin', large)];
  const page = await onDrive(t, '微软网盘');
  // The stand-in answers the browser's cross-origin pieces as Graph does.
  const pieces = [];
  await page.route(`${graph.origin}/upload/**`, async (route) => {
    pieces.push(route.request().headers()['content-range']);
    const res = await route.fetch();
    await route.fulfill({ response: res, headers: { ...res.headers(), 'access-control-allow-origin': '*' } });
  });
  const starts = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/file/create')) starts.push(await r.json());
  });
  await upload(page, [files[0]]);
  await upload(page, [files[1]]);

  const [relay, session] = starts;
  assert.deepEqual([relay.status, relay.msg, relay.fileid], [2, '小于4M本地上传', '']);
  assert.deepEqual([session.status, session.msg], [2, '直传']);
  assert.equal(session.callback, `${srv.base}/api/callback/onedrive/finish/${session.fileid}`);
  assert.deepEqual(pieces, [`bytes 0-${SLICE - 1}/${large.length}`, `bytes ${SLICE}-${large.length - 1}/${large.length}`]);

  const drive = driveOf('微软网盘');
  const [relayed] = queryDb(srv, "select * from karuv_files where drive_id=? and name='relayed.bin'", drive);
  expectRow(relayed, drive, 'relayed.bin', small);
  expectRow(storedRow(session.fileid), drive, 'session 大.bin', large);
  assert.deepEqual(graph.item('onedrive/1/relayed.bin').content, small);
  assert.deepEqual(graph.item('onedrive/1/session 大.bin').content, large);
});

test('Upyun: a signed PUT, in stages above one slice, then the completion', async (t) => {
  const small = crypto.randomBytes(4000);
  const large = crypto.randomBytes(SLICE + 1536 * 1024 + 5);
  const files = [localFile('a b+c.txt', small), localFile('stages.bin', large)];
  const page = await onDrive(t, '又拍云空间');
  const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');
  const sign = (uri, date, method = 'PUT') => `UPYUN ${UPYUN.operator}:${crypto.createHmac('sha1', md5(UPYUN.password)).update(`${method}&${uri}&${date}`).digest('base64')}`;
  const seen = [];
  const stored = new Map();
  let multi = null;
  const cors = {
    'access-control-allow-origin': '*',
    'access-control-allow-methods': 'PUT',
    'access-control-allow-headers': 'authorization, x-date, x-upyun-multi-stage, x-upyun-multi-length, x-upyun-multi-type, x-upyun-multi-uuid, x-upyun-part-id, content-type',
    'access-control-expose-headers': 'x-upyun-multi-uuid, x-upyun-next-part-id',
  };
  const fake = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const answer = (status, headers = {}, body = '') => {
        res.writeHead(status, { ...cors, ...headers });
        res.end(body);
      };
      if (req.method === 'OPTIONS') return answer(204);
      const h = req.headers;
      const uri = req.url;
      // The completion asks the service for the size it stored.
      if (req.method === 'HEAD') {
        if (h.authorization !== sign(uri, h.date, 'HEAD')) return answer(401);
        if (!stored.has(uri)) return answer(404);
        return answer(200, { 'x-upyun-file-size': String(stored.get(uri).length), 'x-upyun-file-type': 'file' });
      }
      const body = Buffer.concat(chunks);
      const stage = h['x-upyun-multi-stage'] || 'put';
      const signed = h.authorization === sign(uri, h['x-date']);
      seen.push({ stage, uri, signed, part: h['x-upyun-part-id'], length: body.length });
      if (!signed) return answer(401, {}, '{"code":40100002}');
      if (stage === 'put') {
        stored.set(uri, body);
        return answer(200);
      }
      if (stage === 'initiate') {
        multi = { uuid: crypto.randomUUID(), length: Number(h['x-upyun-multi-length']), parts: [] };
        return answer(204, { 'x-upyun-multi-uuid': multi.uuid, 'x-upyun-next-part-id': '0' });
      }
      if (h['x-upyun-multi-uuid'] !== multi?.uuid) return answer(400, {}, 'unknown upload');
      if (stage === 'upload') {
        multi.parts[Number(h['x-upyun-part-id'])] = body;
        return answer(204, { 'x-upyun-next-part-id': String(Number(h['x-upyun-part-id']) + 1) });
      }
      stored.set(uri, Buffer.concat(multi.parts));
      return answer(204);
    });
  });
  await new Promise((r) => fake.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => {
    fake.close(r);
    fake.closeAllConnections();
  }));
  // Upyun's REST host, answered by the stand-in on loopback: the server
  // asks it the stored size, the browser sends it the bytes.
  const db = openDb(srv.dir);
  db.prepare("update karuv_ploy set endpoint=? where title='又拍云'").run(`http://127.0.0.1:${fake.address().port}`);
  db.close();
  const starts = [];
  page.on('response', async (r) => {
    if (r.url().endsWith('/api/file/create')) starts.push(await r.json());
  });
  await upload(page, [files[0]]);
  await upload(page, [files[1]]);

  assert.ok(seen.every((s) => s.signed), JSON.stringify(seen));
  const [one, staged] = starts;
  for (const s of starts) assert.deepEqual([s.status, s.drivetype], [2, 'upyun'], JSON.stringify(s));
  assert.match(one.upyunconf.savepath, /^up\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_a%20b%20c\.txt$/);
  const uriOf = (s) => `/${UPYUN.service}/${s.upyunconf.savepath}`;
  assert.deepEqual(seen.map((s) => [s.stage, s.uri, s.part]), [
    ['put', uriOf(one), undefined],
    ['initiate', uriOf(staged), undefined],
    ...[0, 1, 2, 3, 4, 5, 6].map((n) => ['upload', uriOf(staged), String(n)]),
    ['complete', uriOf(staged), undefined],
  ]);
  assert.equal(multi.length, large.length);
  assert.deepEqual(stored.get(uriOf(one)), small);
  assert.deepEqual(stored.get(uriOf(staged)), large);

  const drive = driveOf('又拍云空间');
  const row = storedRow(one.fileid);
  expectRow(row, drive, 'a b+c.txt', small);
  assert.equal(row.object, decodeURIComponent(one.upyunconf.savepath));
  expectRow(storedRow(staged.fileid), drive, 'stages.bin', large);
});
