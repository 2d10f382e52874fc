// OSS and OBS clients against the services' own SDKs: signed links must equal
// the SDK's byte for byte at the same fixed clock, and every request that our
// clients send to a recording stub must verify under the SDK's own signing.
// The clients are driven through the test tool ossobs_tool (JSON in, JSON out).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { obsSdk } from './helpers/object-stub.mjs';
import { BIN } from './helpers/server.mjs';
import { pause } from './helpers/waits.mjs';

const require = createRequire(import.meta.url);
const OSS = require('ali-oss');
const ossSign = require('ali-oss/lib/common/signUtils');
const { obj2xml } = require('ali-oss/lib/common/utils/obj2xml');
const ObsUtils = require('esdk-obs-nodejs/lib/utils');

const TOOL = path.join(process.env.KARUV_TOOLS_DIR || path.dirname(BIN), 'ossobs_tool');
const BUCKET = 'karuv-test';
const OSS_AK = 'LTAI5tTestKey';
const OBS_AK = 'HPUATestKey';
const SK = 'Test+Secret/=中';
const NOW = 1631000000;
const PART = 5242880;
const UPLOAD_ID = '0004B9894A22E5B1888A1E29F823****';

// Keys with blanks, "#", "+", "%", quotes, brackets, Chinese and a query-like tail.
const KEYS = [
  'a b.txt',
  'dir/a#b.txt',
  'c+d e.txt',
  '100%.txt',
  '中文 文件.png',
  "x/(1)!*'~.jpg",
  'q?x=1&y=2.txt',
  'files/2021/9/7/k3Jd8sPq0Z_report v2#final+%.pdf',
];
const COVER_OSS = 'image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80';
const PREVIEW = 'image/auto-orient,1/quality,q_80';
const COVER_OBS = 'image/resize,m_mfit,w_250,h_100/quality,q_80';
const disposition = (key) => `attachment;filename="${key.split('/').pop()}"`;

// esdk-obs's own encoder (encodeURIComponent per character, "/" kept, !*'() escaped).
const obsEncode = (s) => [...s].map((c) => (c === '/' ? c : encodeURIComponent(c))).join('')
  .replace(/[!*'()]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
const md5b64 = (buf) => crypto.createHash('md5').update(buf).digest('base64');

function withClock(seconds, fn) {
  const Real = Date;
  globalThis.Date = class extends Real {
    constructor(...a) { if (a.length === 0) super(seconds * 1000); else super(...a); }
    static now() { return seconds * 1000; }
  };
  try { return fn(); } finally { globalThis.Date = Real; }
}

function runTool(request) {
  return new Promise((resolve, reject) => {
    const child = spawn(TOOL, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`ossobs_tool exited ${code}: ${err}${out}`));
      try { resolve(JSON.parse(out)); } catch (e) { reject(new Error(`bad tool output ${out}`)); }
    });
    child.stdin.end(JSON.stringify(request));
  });
}

async function tool(kind, endpoint, ops, now = NOW) {
  const ak = kind === 'oss' ? OSS_AK : OBS_AK;
  const res = await runTool({
    kind, now, ops, config: { endpoint, accesskeyid: ak, accesskeysecret: SK, bucket: BUCKET },
  });
  assert.equal(res.new_ok, true, res.new_err);
  return res.results;
}

// ---- Recording stub of the two services ----

const stub = { server: null, port: 0, requests: [], failPart: null, forceError: null,
  partDelayMs: 0, inflight: 0, maxInflight: 0, uploads: 0 };

function keyOf(rec) {
  const p = rec.path;
  if (rec.host.startsWith(`${BUCKET}.`)) return p.slice(1);
  assert.ok(p.startsWith(`/${BUCKET}/`), `path-style path ${p}`);
  return p.slice(BUCKET.length + 2);
}

function answer(rec, res) {
  const q = rec.query;
  const xml = (status, body, headers = {}) => {
    res.writeHead(status, { 'Content-Type': 'application/xml', ...headers });
    res.end(body);
  };
  if (stub.forceError) {
    return xml(403, `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${stub.forceError}</Code>`
      + '<Message>refused by the stub</Message><RequestId>REQ1</RequestId></Error>');
  }
  if ('uploads' in q) {
    stub.uploads += 1;
    return xml(200, '<?xml version="1.0" encoding="UTF-8"?><InitiateMultipartUploadResult>'
      + `<Bucket>${BUCKET}</Bucket><Key>k</Key><UploadId>upload-${stub.uploads}</UploadId>`
      + '</InitiateMultipartUploadResult>');
  }
  if ('partNumber' in q) {
    if (stub.failPart === Number(q.partNumber)) {
      return xml(500, '<Error><Code>InternalError</Code><Message>part refused</Message></Error>');
    }
    const etag = `"${crypto.createHash('md5').update(rec.body).digest('hex')}"`;
    res.writeHead(200, { ETag: etag });
    return res.end();
  }
  if ('uploadId' in q && rec.method === 'DELETE') {
    res.writeHead(204);
    return res.end();
  }
  if ('uploadId' in q) {
    return xml(200, '<CompleteMultipartUploadResult><ETag>"done"</ETag></CompleteMultipartUploadResult>');
  }
  if ('delete' in q) {
    const keys = [...rec.body.toString().matchAll(/<Key>(.*?)<\/Key>/g)].map((m) => m[1]);
    const quiet = rec.body.toString().includes('<Quiet>true</Quiet>');
    return xml(200, `<DeleteResult>${quiet ? '' : keys.map((k) => `<Deleted><Key>${k}</Key></Deleted>`).join('')}</DeleteResult>`);
  }
  if (rec.method === 'PUT' && (rec.headers['x-oss-copy-source'] || rec.headers['x-obs-copy-source'])) {
    return xml(200, '<CopyObjectResult><ETag>"copy"</ETag></CopyObjectResult>');
  }
  if (rec.method === 'PUT') {
    res.writeHead(200, { ETag: `"${crypto.createHash('md5').update(rec.body).digest('hex')}"` });
    return res.end();
  }
  return xml(400, '<Error><Code>Unexpected</Code></Error>');
}

function resetStub() {
  stub.requests = [];
  stub.failPart = null;
  stub.forceError = null;
  stub.partDelayMs = 0;
  stub.inflight = 0;
  stub.maxInflight = 0;
}

before(async () => {
  assert.ok(fs.existsSync(TOOL), `test tool missing: ${TOOL} (set KARUV_TOOLS_DIR)`);
  stub.server = http.createServer((req, res) => {
    // In flight from the request's first byte to its answer.
    stub.inflight += 1;
    stub.maxInflight = Math.max(stub.maxInflight, stub.inflight);
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const u = new URL(req.url, 'http://stub');
      const rawHeaders = {};
      for (let i = 0; i < req.rawHeaders.length; i += 2) rawHeaders[req.rawHeaders[i]] = req.rawHeaders[i + 1];
      const rec = {
        method: req.method, host: req.headers.host, rawPath: u.pathname,
        path: decodeURIComponent(u.pathname), rawQuery: u.search,
        query: Object.fromEntries(u.searchParams), headers: req.headers, rawHeaders,
        body: Buffer.concat(chunks),
      };
      stub.requests.push(rec);
      if ('partNumber' in rec.query && stub.partDelayMs) {
        await pause(stub.partDelayMs);
      }
      answer(rec, res);
      stub.inflight -= 1;
    });
  });
  await new Promise((r) => stub.server.listen(0, '127.0.0.1', r));
  stub.port = stub.server.address().port;
});

after(() => stub.server?.close());

// Our Authorization must equal what the SDK computes for the request as sent.
function assertOssSigned(rec, key) {
  const cs = ossSign.buildCanonicalString(rec.method, `/${BUCKET}/${key}`,
    { headers: rec.headers, parameters: rec.query });
  assert.equal(rec.headers.authorization, ossSign.authorization(OSS_AK, SK, cs),
    `${rec.method} ${rec.rawPath}${rec.rawQuery}`);
  assert.equal(rec.headers.date, rec.headers['x-oss-date']);
}

function assertObsSigned(rec, key) {
  const headers = { ...rec.rawHeaders };
  delete headers.Authorization;
  const opt = { method: rec.method, headers, uri: obsEncode(`/${BUCKET}/${key}`), urlPath: rec.rawQuery };
  const ctx = { signature: 'obs', headerPrefix: 'x-obs-', headerMetaPrefix: 'x-obs-meta-',
    authPrefix: 'OBS', stsToken: 'x-obs-security-token' };
  ObsUtils.prototype.doAuth.call({ ak: OBS_AK, sk: SK, isCname: false, log: { isLevelEnabled: () => false } },
    opt, 'test', ctx);
  assert.equal(rec.rawHeaders.Authorization, opt.headers.Authorization,
    `${rec.method} ${rec.rawPath}${rec.rawQuery}`);
}

function assertBody(rec) {
  if (rec.body.length === 0) return;
  assert.equal(rec.headers['content-md5'], md5b64(rec.body), `${rec.method} ${rec.rawPath}`);
}

// ---- Signed links ----

test('OSS signed links equal ali-oss signatureUrl at the same clock', async () => {
  for (const endpoint of ['https://oss-cn-hangzhou.aliyuncs.com', 'http://oss-cn-beijing.aliyuncs.com']) {
    const ours = endpoint.replace('https://', '');
    const sdk = new OSS({ endpoint, accessKeyId: OSS_AK, accessKeySecret: SK, bucket: BUCKET,
      secure: endpoint.startsWith('https') });
    const ops = [];
    const expected = [];
    withClock(NOW, () => {
      for (const key of KEYS) {
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 600,
          params: [['response-content-disposition', disposition(key)]] });
        expected.push(sdk.signatureUrl(key, { expires: 600, response: { 'content-disposition': disposition(key) } }));
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 600, params: [['x-oss-process', COVER_OSS]] });
        expected.push(sdk.signatureUrl(key, { expires: 600, process: COVER_OSS }));
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 600, params: [] });
        expected.push(sdk.signatureUrl(key, { expires: 600 }));
        ops.push({ op: 'sign_part_url', key, upload_id: UPLOAD_ID, part_number: 3, lifetime: 86400 });
        expected.push(sdk.signatureUrl(key, { method: 'PUT', expires: 86400,
          subResource: { partNumber: '3', uploadId: UPLOAD_ID } }));
      }
    });
    const got = await tool('oss', ours, ops);
    got.forEach((r, i) => assert.equal(r.url, expected[i], `${ops[i].op} ${ops[i].key}`));
  }
});

test('OBS signed links equal esdk-obs createSignedUrlSync at the same clock', async () => {
  for (const server of ['https://obs.cn-north-4.myhuaweicloud.com', 'http://obs.example.com:8080']) {
    const sdk = await obsSdk({ access_key_id: OBS_AK, secret_access_key: SK, server, signature: 'obs' });
    const ops = [];
    const expected = [];
    withClock(NOW, () => {
      const sign = (p) => sdk.createSignedUrlSync({ Bucket: BUCKET, ...p }).SignedUrl;
      for (const key of KEYS) {
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 600,
          params: [['response-content-disposition', disposition(key)]] });
        expected.push(sign({ Method: 'GET', Key: key, Expires: 600,
          QueryParams: { 'response-content-disposition': disposition(key) } }));
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 3600, params: [['x-image-process', COVER_OBS]] });
        expected.push(sign({ Method: 'GET', Key: key, Expires: 3600, QueryParams: { 'x-image-process': COVER_OBS } }));
        ops.push({ op: 'sign_url', method: 'GET', key, lifetime: 600, params: [['x-image-process', PREVIEW]] });
        expected.push(sign({ Method: 'GET', Key: key, Expires: 600, QueryParams: { 'x-image-process': PREVIEW } }));
        ops.push({ op: 'sign_part_url', key, upload_id: 'up/1+2', part_number: 7, lifetime: 86400 });
        expected.push(sign({ Method: 'PUT', Key: key, Expires: 86400,
          QueryParams: { uploadId: 'up/1+2', partNumber: '7' } }));
      }
    });
    const got = await tool('obs', server, ops);
    got.forEach((r, i) => assert.equal(r.url, expected[i], `${ops[i].op} ${ops[i].key}`));
  }
});

// ---- Requests ----

test('OSS writes: paths, copy source, XML and Content-MD5 verify under ali-oss signing', async () => {
  resetStub();
  const endpoint = `http://localhost:${stub.port}`;
  const src = 'src dir/a#b+c%d 中.txt';
  const dst = 'files/2021/9/7/k3Jd8sPq0Z_a b+c.txt';
  const results = await tool('oss', endpoint, [
    { op: 'initiate', key: dst },
    { op: 'complete', key: dst, upload_id: 'upload-1', parts: [[2, '"e2"'], [1, '"e1"'], [3, '"e&3"']] },
    { op: 'copy', source_key: src, key: dst },
    { op: 'put', key: '中文/编辑 1.txt', content: '第一行\nline two' },
    { op: 'put', key: 'empty.bin', content: '' },
  ]);
  results.forEach((r, i) => assert.equal(r.ok, true, `op ${i}: ${r.err}`));
  assert.equal(results[0].upload_id, 'upload-1');
  assert.equal(results[0].key, dst);
  const [init, complete, copy, put, empty] = stub.requests;
  for (const rec of stub.requests) {
    assert.equal(rec.host, `${BUCKET}.localhost:${stub.port}`);
    assertOssSigned(rec, keyOf(rec));
    assertBody(rec);
  }
  assert.equal(init.method, 'POST');
  assert.equal(keyOf(init), dst);
  assert.deepEqual(Object.keys(init.query), ['uploads']);
  assert.equal(init.headers['content-type'], 'text/plain; charset=utf-8');

  assert.equal(complete.method, 'POST');
  assert.deepEqual(complete.query, { uploadId: 'upload-1' });
  assert.equal(complete.headers['content-type'], 'application/xml');
  assert.equal(complete.body.toString(), '<?xml version="1.0" encoding="UTF-8"?>\n<CompleteMultipartUpload>\n'
    + '<Part>\n<PartNumber>1</PartNumber>\n<ETag>"e1"</ETag>\n</Part>\n'
    + '<Part>\n<PartNumber>2</PartNumber>\n<ETag>"e2"</ETag>\n</Part>\n'
    + '<Part>\n<PartNumber>3</PartNumber>\n<ETag>"e&amp;3"</ETag>\n</Part>\n'
    + '</CompleteMultipartUpload>');

  assert.equal(copy.method, 'PUT');
  assert.equal(keyOf(copy), dst);
  const sdk = new OSS({ endpoint: 'https://oss-cn-hangzhou.aliyuncs.com', accessKeyId: OSS_AK,
    accessKeySecret: SK, bucket: BUCKET });
  assert.equal(copy.headers['x-oss-copy-source'], sdk._getSourceName(src));
  assert.equal(decodeURIComponent(copy.headers['x-oss-copy-source']), `/${BUCKET}/${src}`);
  assert.equal(copy.body.length, 0);

  assert.equal(keyOf(put), '中文/编辑 1.txt');
  assert.equal(put.body.toString(), '第一行\nline two');
  assert.equal(empty.body.length, 0);
  assert.equal(empty.headers['content-md5'], undefined);
  assert.equal(empty.headers['content-type'], 'application/octet-stream');
});

test('OSS deletes: batches of at most 500 in order, not quiet, none for no keys', async () => {
  resetStub();
  const keys = (n, tag) => Array.from({ length: n }, (_, i) => `${tag}/${i} a&b<${i}>.txt`);
  const lists = { none: keys(0, 'n'), one: keys(1, 'o'), full: keys(500, 'f'), over: keys(501, 'v'), big: keys(1200, 'b') };
  const results = await tool('oss', `http://localhost:${stub.port}`,
    Object.values(lists).map((k) => ({ op: 'delete', keys: k })));
  assert.deepEqual(results.map((r) => r.printed), [[], [1], [500], [500, 1], [500, 500, 200]]);
  for (const r of results) for (const b of r.batches) assert.equal(b.ok, true, b.error);
  assert.equal(stub.requests.length, 1 + 1 + 2 + 3);
  const sent = [];
  for (const rec of stub.requests) {
    assert.equal(rec.method, 'POST');
    assert.equal(rec.rawPath, '/');
    assert.deepEqual(rec.query, { delete: '' });
    assertOssSigned(rec, '');
    assert.ok(rec.headers['content-md5'], 'Content-MD5 is required on deletes');
    assertBody(rec);
    const body = rec.body.toString();
    const inBody = [...body.matchAll(/<Key>(.*?)<\/Key>/g)].map((m) => m[1]);
    assert.ok(inBody.length > 0 && inBody.length <= 500);
    sent.push(...inBody);
  }
  const all = Object.values(lists).flat();
  const utility = require('utility');
  assert.deepEqual(sent, all.map((k) => utility.escape(k)));
  // Byte for byte the body ali-oss's deleteMulti would send for the first batch of "big".
  const bigFirst = stub.requests[4].body.toString();
  assert.equal(bigFirst, obj2xml({ Delete: { Quiet: false, Object: lists.big.slice(0, 500).map((k) => ({ Key: utility.escape(k) })) } },
    { headers: true }));
});

test('OBS writes: paths, copy source, XML and Content-MD5 verify under esdk-obs signing', async () => {
  resetStub();
  const src = 'src dir/a#b+c%d 中.txt';
  const dst = 'files/2021/9/7/k3Jd8sPq0Z_a b+c.txt';
  const sdk = await obsSdk({ access_key_id: OBS_AK, secret_access_key: SK,
    server: 'https://obs.cn-north-4.myhuaweicloud.com', signature: 'obs' });
  for (const endpoint of [`http://localhost:${stub.port}`, `http://127.0.0.1:${stub.port}`]) {
    stub.requests = [];
    const parts = [[2, '"e2"'], [1, '"e1"']];
    const results = await tool('obs', endpoint, [
      { op: 'initiate', key: dst },
      { op: 'complete', key: dst, upload_id: 'upload/1', parts },
      { op: 'copy', source_key: src, key: dst },
      { op: 'put', key: '中文/编辑 1.txt', content: '第一行' },
      { op: 'delete', keys: [src, dst, "it's & more.txt"] },
    ]);
    results.slice(0, 4).forEach((r, i) => assert.equal(r.ok, true, `op ${i}: ${r.err}`));
    assert.equal(results[4].batches[0].ok, true, results[4].batches[0].error);
    const [init, complete, copy, put, del] = stub.requests;
    for (const rec of stub.requests) {
      if (endpoint.includes('localhost')) assert.equal(rec.host, `${BUCKET}.localhost:${stub.port}`);
      else assert.ok(rec.rawPath.startsWith(`/${BUCKET}/`), rec.rawPath);
      assertObsSigned(rec, keyOf(rec));
      assertBody(rec);
    }
    assert.equal(keyOf(init), dst);
    assert.deepEqual(Object.keys(init.query), ['uploads']);
    assert.deepEqual(complete.query, { uploadId: 'upload/1' });
    // Parts go in the order given; the body is the one esdk-obs composes.
    const sdkComplete = sdk.util.makeParam('CompleteMultipartUpload', { Bucket: BUCKET, Key: dst, UploadId: 'upload/1',
      Parts: parts.map(([n, e]) => ({ PartNumber: n, ETag: e })) });
    assert.equal(complete.body.toString(), sdkComplete.xml);
    assert.equal(copy.headers['x-obs-copy-source'], `/${BUCKET}/${obsEncode(src)}`);
    assert.equal(decodeURIComponent(copy.headers['x-obs-copy-source']), `/${BUCKET}/${src}`);
    assert.equal(put.body.toString(), '第一行');
    assert.equal(keyOf(del), '');
    assert.deepEqual(del.query, { delete: '' });
    const sdkDelete = sdk.util.makeParam('DeleteObjects', { Bucket: BUCKET, Quiet: true,
      Objects: [src, dst, "it's & more.txt"].map((Key) => ({ Key })) });
    assert.equal(del.body.toString(), sdkDelete.xml);
    assert.equal(del.headers['content-md5'], sdkDelete.headers['Content-MD5']);
  }
});

test('OBS deletes: quiet batches of at most 500, none for no keys', async () => {
  resetStub();
  const keys = (n) => Array.from({ length: n }, (_, i) => `k/${i}.txt`);
  const results = await tool('obs', `http://localhost:${stub.port}`,
    [0, 1, 500, 501, 1200].map((n) => ({ op: 'delete', keys: keys(n) })));
  assert.deepEqual(results.map((r) => r.batches.map((b) => b.count)), [[], [1], [500], [500, 1], [500, 500, 200]]);
  assert.deepEqual(results[4].batches.map((b) => b.first), ['k/0.txt', 'k/500.txt', 'k/1000.txt']);
  assert.equal(stub.requests.length, 7);
  for (const rec of stub.requests) {
    assert.ok(rec.body.toString().startsWith('<Delete><Quiet>true</Quiet>'));
    assert.ok(rec.headers['content-md5']);
    assertBody(rec);
    assertObsSigned(rec, '');
  }
});

test('a refused request reports the service error', async () => {
  resetStub();
  stub.forceError = 'SignatureDoesNotMatch';
  const [oss] = await tool('oss', `http://localhost:${stub.port}`, [{ op: 'put', key: 'a.txt', content: 'x' }]);
  const [obs] = await tool('obs', `http://localhost:${stub.port}`, [{ op: 'put', key: 'a.txt', content: 'x' }]);
  for (const r of [oss, obs]) {
    assert.equal(r.ok, false);
    assert.match(r.err, /403/);
    assert.match(r.err, /SignatureDoesNotMatch/);
  }
  assert.ok(!oss.err.includes(SK) && !obs.err.includes(SK));
});

// ---- Uploads of local files ----

function tempFile(size) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-ossobs-'));
  const file = path.join(dir, 'down load #1.bin');
  const data = crypto.randomBytes(size);
  fs.writeFileSync(file, data);
  return { dir, file, data };
}

function partsOf() {
  return stub.requests.filter((r) => r.method === 'PUT' && 'partNumber' in r.query);
}

test('OSS managed upload: 5 MiB parts, three at once, progress, no checkpoint file', async () => {
  resetStub();
  stub.partDelayMs = 1500;
  const { dir, file, data } = tempFile(3 * PART + 1234);
  try {
    const key = 'dl/2024/3/5/x7Gk2PqL0a_down load #1.bin';
    const [r] = await tool('oss', `http://localhost:${stub.port}`, [{ op: 'upload_file', key, path: file }]);
    assert.equal(r.ok, true, r.err);
    const parts = partsOf();
    assert.equal(parts.length, 4);
    assert.equal(stub.maxInflight, 3, 'three parts in flight at most, and at once');
    for (const p of parts) {
      const n = Number(p.query.partNumber);
      assert.equal(p.query.uploadId, 'upload-' + stub.uploads);
      assert.ok(p.body.equals(data.subarray((n - 1) * PART, n * PART)), `part ${n} bytes`);
      assertOssSigned(p, key);
      assertBody(p);
      assert.equal(p.headers.expect, undefined);
    }
    const complete = stub.requests.at(-1);
    assertOssSigned(complete, key);
    const listed = [...complete.body.toString().matchAll(/<PartNumber>(\d+)<\/PartNumber>\n<ETag>(.*?)<\/ETag>/g)];
    assert.deepEqual(listed.map((m) => Number(m[1])), [1, 2, 3, 4]);
    listed.forEach((m) => {
      const n = Number(m[1]);
      const slice = data.subarray((n - 1) * PART, n * PART);
      assert.equal(m[2], `"${crypto.createHash('md5').update(slice).digest('hex')}"`);
    });
    const total = data.length;
    assert.deepEqual(r.events[0], ['started', 0, total]);
    assert.deepEqual(r.events.at(-1), ['completed', total, total]);
    const consumed = r.events.filter((e) => e[0] === 'data').map((e) => e[1]);
    assert.equal(consumed.length, 4);
    assert.deepEqual([...consumed].sort((a, b) => a - b), consumed);
    assert.equal(consumed.at(-1), total);
    assert.deepEqual(fs.readdirSync(dir), [path.basename(file)]);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('OSS managed upload: a refused part fails the upload, which is then aborted', async () => {
  resetStub();
  stub.failPart = 2;
  const { dir, file, data } = tempFile(2 * PART + 1);
  try {
    const key = 'dl/fail.bin';
    const [r] = await tool('oss', `http://localhost:${stub.port}`, [{ op: 'upload_file', key, path: file }]);
    assert.equal(r.ok, false);
    assert.match(r.err, /InternalError/);
    assert.equal(r.events.at(-1)[0], 'failed');
    assert.equal(r.events.at(-1)[2], data.length);
    const abort = stub.requests.at(-1);
    assert.equal(abort.method, 'DELETE');
    assert.deepEqual(abort.query, { uploadId: `upload-${stub.uploads}` });
    assert.equal(abort.headers['content-type'], undefined);
    for (const rec of stub.requests) assertOssSigned(rec, key);
    assert.ok(!stub.requests.some((rec) => 'uploadId' in rec.query && rec.method === 'POST'), 'no completion');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('OBS resumable upload keeps its record beside the file and resumes from it', async () => {
  resetStub();
  stub.partDelayMs = 1500;
  stub.failPart = 2;
  const { dir, file, data } = tempFile(5 * PART + 100);
  const record = `${file}.uploadfile_record`;
  const key = 'dl/2024/3/5/x7Gk2PqL0a_down load #1.bin';
  try {
    const [first] = await tool('obs', `http://localhost:${stub.port}`, [{ op: 'upload_file', key, path: file }]);
    assert.equal(first.ok, false);
    assert.match(first.err, /InternalError/);
    assert.equal(stub.maxInflight, 5, 'five parts in flight at once');
    const saved = JSON.parse(fs.readFileSync(record, 'utf8'));
    const uploadId = `upload-${stub.uploads}`;
    assert.equal(saved.upload_id, uploadId);
    const done = saved.parts.map((p) => p.part_number).sort((a, b) => a - b);
    assert.ok(!done.includes(2) && done.length >= 1, `stored parts ${done}`);
    for (const rec of stub.requests) assertObsSigned(rec, keyOf(rec));

    stub.requests = [];
    stub.failPart = null;
    const uploadsBefore = stub.uploads;
    const [second] = await tool('obs', `http://localhost:${stub.port}`, [{ op: 'upload_file', key, path: file }]);
    assert.equal(second.ok, true, second.err);
    assert.equal(stub.uploads, uploadsBefore, 'no new multipart upload');
    const resent = partsOf().map((p) => Number(p.query.partNumber)).sort((a, b) => a - b);
    const expected = [1, 2, 3, 4, 5, 6].filter((n) => !done.includes(n));
    assert.deepEqual(resent, expected);
    for (const p of partsOf()) {
      const n = Number(p.query.partNumber);
      assert.equal(p.query.uploadId, uploadId);
      assert.ok(p.body.equals(data.subarray((n - 1) * PART, n * PART)));
      assertObsSigned(p, key);
      assertBody(p);
    }
    const complete = stub.requests.at(-1);
    assert.deepEqual(complete.query, { uploadId });
    assertObsSigned(complete, key);
    const listed = [...complete.body.toString().matchAll(/<PartNumber>(\d+)<\/PartNumber><ETag>(.*?)<\/ETag>/g)];
    assert.deepEqual(listed.map((m) => Number(m[1])), [1, 2, 3, 4, 5, 6]);
    listed.forEach((m) => {
      const n = Number(m[1]);
      const slice = data.subarray((n - 1) * PART, n * PART);
      assert.equal(m[2], `&quot;${crypto.createHash('md5').update(slice).digest('hex')}&quot;`);
    });
    assert.equal(fs.existsSync(record), false, 'record removed after completion');
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('managed uploads send each part from the file, never holding it', async () => {
  for (const kind of ['oss', 'obs']) {
    resetStub();
    const { dir, file, data } = tempFile(6 * PART + 777);
    try {
      const key = 'dl/2024/3/5/x7Gk2PqL0a_stream #2.bin';
      const [r] = await tool(kind, `http://localhost:${stub.port}`, [{ op: 'upload_file', key, path: file }]);
      assert.equal(r.ok, true, r.err);
      const parts = partsOf().sort((a, b) => Number(a.query.partNumber) - Number(b.query.partNumber));
      assert.deepEqual(parts.map((p) => Number(p.query.partNumber)), [1, 2, 3, 4, 5, 6, 7]);
      for (const p of parts) {
        assert.equal(p.headers['content-length'], String(p.body.length));
        assertBody(p);
        if (kind === 'oss') assertOssSigned(p, key); else assertObsSigned(p, key);
      }
      assert.ok(Buffer.concat(parts.map((p) => p.body)).equals(data), `${kind}: the parts make the file`);
      // Three (OSS) or five (OBS) parts in flight would hold 15 or 25 MiB if read into memory.
      assert.ok(r.rss_growth_kb < 8 * 1024, `${kind}: peak memory grew by ${r.rss_growth_kb} KiB`);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});

test('zero-byte files are stored by one plain put on both kinds', async () => {
  for (const kind of ['oss', 'obs']) {
    resetStub();
    const { dir, file } = tempFile(0);
    try {
      const [r] = await tool(kind, `http://localhost:${stub.port}`, [{ op: 'upload_file', key: 'e/empty.txt', path: file }]);
      assert.equal(r.ok, true, r.err);
      assert.equal(stub.requests.length, 1);
      const [put] = stub.requests;
      assert.equal(put.method, 'PUT');
      assert.equal(put.rawQuery, '');
      assert.equal(put.body.length, 0);
      if (kind === 'oss') {
        assertOssSigned(put, 'e/empty.txt');
        assert.deepEqual(r.events, [['started', 0, 0], ['completed', 0, 0]]);
      } else {
        assertObsSigned(put, 'e/empty.txt');
      }
      assert.deepEqual(fs.readdirSync(dir), [path.basename(file)]);
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
});
