// The S3-compatible client (kinds s3, cos, qiniu) against s3rver on loopback,
// driven through the s3_tool test executable. s3rver does not check Signature
// Version 4, so every request passes a proxy that re-signs it with the AWS SDK
// (@smithy/signature-v4 for header-signed calls, @aws-sdk/s3-request-presigner
// for presigned links) and records what arrived.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { BIN } from './helpers/server.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const {
  S3Client, GetObjectCommand, PutObjectCommand, HeadObjectCommand, ListObjectsV2Command, UploadPartCommand,
} = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');
const { SignatureV4 } = require('@smithy/signature-v4');

const TOOL = path.join(process.env.KARUV_TOOLS_DIR || path.dirname(BIN), 's3_tool');
const HAVE_TOOL = fs.existsSync(TOOL);
const skip = HAVE_TOOL ? false : `s3_tool not built (${TOOL})`;

const BUCKET = 'karuv-test';
const REGION = 'us-east-1';
// s3rver knows this key pair only.
const KEY_ID = 'S3RVER';
const SECRET = 'S3RVER';
const PART = 5242880;

let s3rver;
let proxy;
let endpoint;        // what our client is given: the proxy
let direct;          // SDK client talking to s3rver itself, to inspect results
let tmpdir;
const seen = [];     // every request that reached the proxy: { method, url, headers, body }
const faults = [];   // signature or encoding faults found by the proxy

// Per-segment RFC 3986 encoding, the way the SDK and the service encode keys.
const encodeKey = (key) => key.split('/').map((s) => encodeURIComponent(s)
  .replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`)).join('/');

class NodeSha256 {
  constructor(secret) { this.h = secret ? crypto.createHmac('sha256', secret) : crypto.createHash('sha256'); }
  update(data) { this.h.update(data); }
  async digest() { return new Uint8Array(this.h.digest()); }
}

const amzToDate = (s) => new Date(`${s.slice(0, 4)}-${s.slice(4, 6)}-${s.slice(6, 8)}T${s.slice(9, 11)}:${s.slice(11, 13)}:${s.slice(13, 15)}Z`);

function parseQuery(raw) {
  const query = {};
  if (!raw) return query;
  for (const part of raw.split('&')) {
    const eq = part.indexOf('=');
    const k = decodeURIComponent(eq < 0 ? part : part.slice(0, eq));
    query[k] = eq < 0 ? '' : decodeURIComponent(part.slice(eq + 1));
  }
  return query;
}

function sdkClient(ep, region = REGION, keyId = KEY_ID, secret = SECRET, forcePathStyle = true) {
  return new S3Client({
    region, endpoint: ep, forcePathStyle,
    credentials: { accessKeyId: keyId, secretAccessKey: secret },
    requestChecksumCalculation: 'WHEN_REQUIRED', responseChecksumValidation: 'WHEN_REQUIRED',
  });
}

// Throws on the first fault; the proxy records it and answers 403.
async function verify(req, body) {
  const [rawPath, rawQuery = ''] = req.url.split('?');
  const decodedPath = rawPath.split('/').map((s) => decodeURIComponent(s)).join('/');
  if (encodeKey(decodedPath) !== rawPath) throw new Error(`path not canonically encoded: ${rawPath}`);
  const query = parseQuery(rawQuery);
  const host = req.headers.host;
  if ('X-Amz-Signature' in query) {
    // A presigned link must be exactly what the SDK would hand out.
    const [, bucket, ...rest] = decodedPath.split('/');
    const key = rest.join('/');
    const client = sdkClient(`http://${host}`, query['X-Amz-Credential'].split('/')[2]);
    let command;
    if (req.method === 'GET') {
      command = new GetObjectCommand({
        Bucket: bucket, Key: key, ResponseContentDisposition: query['response-content-disposition'],
      });
    } else if (req.method === 'PUT' && 'partNumber' in query) {
      command = new UploadPartCommand({
        Bucket: bucket, Key: key, PartNumber: Number(query.partNumber), UploadId: query.uploadId,
      });
    } else {
      throw new Error(`unexpected presigned ${req.method}`);
    }
    const want = await getSignedUrl(client, command, {
      expiresIn: Number(query['X-Amz-Expires']), signingDate: amzToDate(query['X-Amz-Date']),
    });
    if (`http://${host}${req.url}` !== want) throw new Error(`presigned link differs from the SDK's:\n${req.url}\n${want}`);
    return;
  }
  const auth = /^AWS4-HMAC-SHA256 Credential=([^/]+)\/(\d{8})\/([^/]+)\/s3\/aws4_request, SignedHeaders=([a-z0-9;-]+), Signature=([0-9a-f]{64})$/
    .exec(req.headers.authorization || '');
  if (!auth) throw new Error(`malformed Authorization: ${req.headers.authorization}`);
  const signedNames = auth[4].split(';');
  for (const name of Object.keys(req.headers)) {
    if ((name.startsWith('x-amz-') || name === 'content-md5' || name === 'host') && !signedNames.includes(name)) {
      throw new Error(`header ${name} not signed`);
    }
  }
  const sha = crypto.createHash('sha256').update(body).digest('hex');
  if (req.headers['x-amz-content-sha256'] !== sha) throw new Error('x-amz-content-sha256 is not the body hash');
  if ('content-md5' in req.headers &&
      req.headers['content-md5'] !== crypto.createHash('md5').update(body).digest('base64')) {
    throw new Error('Content-MD5 is not the body digest');
  }
  const headers = {};
  for (const name of signedNames) headers[name] = req.headers[name];
  const [hostname, port] = host.split(':');
  const signer = new SignatureV4({
    service: 's3', region: auth[3], sha256: NodeSha256, uriEscapePath: false, applyChecksum: false,
    credentials: { accessKeyId: KEY_ID, secretAccessKey: SECRET },
  });
  const signed = await signer.sign({
    method: req.method, protocol: 'http:', hostname, port: Number(port), path: rawPath, query, headers,
  }, { signingDate: amzToDate(req.headers['x-amz-date']) });
  if (signed.headers.authorization !== req.headers.authorization) {
    throw new Error(`signature differs from the SDK's:\n${req.headers.authorization}\n${signed.headers.authorization}`);
  }
}

function startProxy(target) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      seen.push({ method: req.method, url: req.url, headers: { ...req.headers }, body });
      try {
        await verify(req, body);
      } catch (e) {
        faults.push(`${req.method} ${req.url}: ${e.message}`);
        res.writeHead(403, { 'content-type': 'application/xml' });
        res.end('<?xml version="1.0" encoding="UTF-8"?><Error><Code>ProxyRefused</Code><Message>see faults</Message></Error>');
        return;
      }
      const headers = { ...req.headers };
      // The service decodes the copy source fully; s3rver only applies
      // decodeURI, which leaves %23, %2B and the like alone.
      if (headers['x-amz-copy-source']) {
        headers['x-amz-copy-source'] = encodeURI(decodeURIComponent(headers['x-amz-copy-source']));
      }
      delete headers.expect;
      headers['content-length'] = String(body.length);
      const up = http.request({ host: '127.0.0.1', port: target, method: req.method, path: req.url, headers }, (r) => {
        res.writeHead(r.statusCode, r.headers);
        r.pipe(res);
      });
      up.on('error', (e) => { res.writeHead(502); res.end(String(e)); });
      up.end(body);
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Asynchronous: the proxy runs in this process and must keep answering.
function tool(req) {
  return new Promise((resolve, reject) => {
    const child = spawn(TOOL, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`s3_tool exited ${code}: ${err}`));
      else resolve(JSON.parse(out));
    });
    const one = (r) => ({ endpoint, region: REGION, key: KEY_ID, secret: SECRET, bucket: BUCKET, ...r });
    child.stdin.end(JSON.stringify(Array.isArray(req) ? req.map(one) : one(req)));
  });
}

const nowSeconds = () => Math.floor(Date.now() / 1000);

async function readObject(key) {
  const r = await direct.send(new GetObjectCommand({ Bucket: BUCKET, Key: key }));
  return Buffer.from(await r.Body.transformToByteArray());
}

async function exists(key) {
  try {
    await direct.send(new HeadObjectCommand({ Bucket: BUCKET, Key: key }));
    return true;
  } catch (e) {
    if (e.$metadata?.httpStatusCode === 404) return false;
    throw e;
  }
}

const since = (mark) => seen.slice(mark);

before(async () => {
  if (!HAVE_TOOL) return;
  tmpdir = await fsp.mkdtemp(path.join(os.tmpdir(), 's3rver-'));
  s3rver = new S3rver({
    address: '127.0.0.1', port: 0, silent: true, directory: path.join(tmpdir, 'store'),
    configureBuckets: [{ name: BUCKET }],
  });
  const { port } = await s3rver.run();
  proxy = await startProxy(port);
  endpoint = `http://127.0.0.1:${proxy.address().port}`;
  direct = sdkClient(`http://127.0.0.1:${port}`);
});

after(async () => {
  if (!HAVE_TOOL) return;
  await new Promise((r) => proxy.close(r));
  await s3rver.close();
  await fsp.rm(tmpdir, { recursive: true, force: true });
  assert.deepEqual(faults, []);
});

const KEYS = [
  'files/2024/3/5/x7Gk2PqL0a_plain.txt',
  'files/2024/3/5/x7Gk2PqL0a_a b  c.txt',
  'files/2024/3/5/x7Gk2PqL0a_报告 中文.txt',
  'files/2024/3/5/x7Gk2PqL0a_no#hash.txt',
  'files/2024/3/5/x7Gk2PqL0a_a+b.txt',
  'files/2024/3/5/x7Gk2PqL0a_100%.txt',
  'files/2024/3/5/x7Gk2PqL0a_%20literal.txt',
  "files/2024/3/5/x7Gk2PqL0a_mix (1)!'*~&=;,$@.txt",
];

test('puts whole content and whole files, keys encoded as the service expects', { skip }, async () => {
  for (const key of KEYS) {
    const mark = seen.length;
    const r = await tool({ op: 'put', object: key, content: `body of ${key}` });
    assert.equal(r.ok, true, `${key}: ${r.error}`);
    const [put] = since(mark);
    assert.equal(put.method, 'PUT');
    assert.equal(put.url, `/${BUCKET}/${encodeKey(key)}`);
    assert.deepEqual(await readObject(key), Buffer.from(`body of ${key}`));
  }
  const file = path.join(tmpdir, 'download.bin');
  const bytes = crypto.randomBytes(3 * 1024 * 1024 + 17);
  await fsp.writeFile(file, bytes);
  const mark = seen.length;
  assert.equal((await tool({ op: 'put', object: 'dl/2024/3/5/abcdefghij_download.bin', file })).ok, true);
  assert.equal(since(mark).length, 1, 'a file goes up in one request');
  assert.deepEqual(await readObject('dl/2024/3/5/abcdefghij_download.bin'), bytes);

  const empty = path.join(tmpdir, 'empty.bin');
  await fsp.writeFile(empty, '');
  assert.equal((await tool({ op: 'put', object: 'dl/empty.bin', file: empty })).ok, true);
  assert.equal((await readObject('dl/empty.bin')).length, 0);

  const missing = await tool({ op: 'put', object: 'dl/never.bin', file: path.join(tmpdir, 'nope') });
  assert.equal(missing.ok, false);
  assert.equal(await exists('dl/never.bin'), false);
});

test('a transfer put sends a file of many parts in one request, streamed from disk', { skip }, async () => {
  const file = path.join(tmpdir, 'big download.bin');
  const size = 6 * PART + 4321;
  const bytes = crypto.randomBytes(size);
  await fsp.writeFile(file, bytes);
  const key = 'dl/2024/3/5/Bg0aQ9zK1b_big download #1+%.bin';
  const mark = seen.length;
  const r = await tool({ op: 'put', object: key, file });
  assert.equal(r.ok, true, r.error);
  const sent = since(mark);
  assert.equal(sent.length, 1, 'one request');
  assert.equal(sent[0].headers['content-length'], String(size));
  assert.equal(sent[0].headers['content-type'], 'application/octet-stream');
  assert.equal(sent[0].headers['transfer-encoding'], undefined);
  assert.deepEqual(await readObject(key), bytes);
  // Read from the file as it is sent, never held whole.
  assert.ok(r.rss_growth_kb < size / 1024 / 4, `peak memory grew by ${r.rss_growth_kb} KiB for a file of ${size} bytes`);
});

test('copies inside the bucket with the copy source percent-encoded', { skip }, async () => {
  for (const key of KEYS) {
    await direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: key, Body: `source ${key}` }));
    const dest = `copy/${key.split('/').pop()}`;
    const mark = seen.length;
    const r = await tool({ op: 'copy', source: key, object: dest });
    assert.equal(r.ok, true, `${key}: ${r.error}`);
    const [copy] = since(mark);
    assert.equal(copy.headers['x-amz-copy-source'], `/${BUCKET}/${encodeKey(key)}`);
    assert.deepEqual(await readObject(dest), Buffer.from(`source ${key}`));
  }
  const missing = await tool({ op: 'copy', source: 'no/such/key', object: 'copy/never' });
  assert.equal(missing.ok, false);
  assert.match(missing.error, /NoSuchKey/);
});

async function putParts(key, uploadId, content) {
  const parts = [];
  const count = Math.ceil(content.length / PART);
  for (let n = 1; n <= count; n++) {
    const signed = await tool({ op: 'presign_part', object: key, part_number: n, upload_id: uploadId, now: nowSeconds() });
    assert.equal(signed.ok, true, signed.error);
    const url = new URL(signed.url);
    assert.equal(url.searchParams.get('X-Amz-Expires'), '86400');
    const res = await fetch(signed.url, { method: 'PUT', body: content.subarray((n - 1) * PART, n * PART) });
    assert.equal(res.status, 200, await res.text());
    parts.push({ part_number: n, etag: res.headers.get('etag') });
  }
  return parts;
}

test('multipart upload: create, presigned part PUTs, complete', { skip }, async () => {
  const key = 'files/2024/3/5/Mp0aQ9zK1b_大 文件 #1+2%.bin';
  const created = await tool({ op: 'create', object: key });
  assert.equal(created.ok, true, created.error);
  assert.ok(created.upload_id);
  const content = crypto.randomBytes(2 * PART + 1234);
  const parts = await putParts(key, created.upload_id, content);
  assert.equal(parts.length, 3);

  const unknown = await tool({ op: 'complete', object: key, upload_id: 'no-such-upload', parts });
  assert.equal(unknown.ok, false);

  const mark = seen.length;
  const done = await tool({ op: 'complete', object: key, upload_id: created.upload_id, parts });
  assert.equal(done.ok, true, done.error);
  const [complete] = since(mark);
  assert.equal(complete.method, 'POST');
  assert.equal(complete.url, `/${BUCKET}/${encodeKey(key)}?uploadId=${encodeURIComponent(created.upload_id)}`);
  const xml = complete.body.toString();
  const listed = [...xml.matchAll(/<Part><ETag>([^<]*)<\/ETag><PartNumber>(\d+)<\/PartNumber><\/Part>/g)]
    .map((m) => ({ part_number: Number(m[2]), etag: m[1] }));
  assert.deepEqual(listed, parts, 'parts in the order given, ETags with their quotes');
  assert.deepEqual(await readObject(key), content);
});

test('multipart upload of a zero-byte file still completes', { skip }, async () => {
  const key = 'files/2024/3/5/Zr0aQ9zK1b_empty file.txt';
  const created = await tool({ op: 'create', object: key });
  assert.equal(created.ok, true, created.error);
  const done = await tool({ op: 'complete', object: key, upload_id: created.upload_id, parts: [] });
  assert.equal(done.ok, true, done.error);
  assert.equal(await exists(key), true);
  assert.equal((await readObject(key)).length, 0);
});

test('batch delete: quiet mode, at most 500 keys a request, no empty batch', { skip }, async () => {
  const keys = Array.from({ length: 1200 }, (_, i) => `del/2024/3/5/k${String(i).padStart(4, '0')}_f ${i}#+.txt`);
  for (let i = 0; i < keys.length; i += 50) {
    await Promise.all(keys.slice(i, i + 50).map((k) => direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: k, Body: 'x' }))));
  }
  // Also keeps s3rver's folder from vanishing under its own concurrent deletes.
  await direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: 'del/2024/3/5/keep.txt', Body: 'keep' }));
  // Folders carry empty keys and are not sent.
  const withFolders = [...keys.slice(0, 600), '', ...keys.slice(600), ''];
  let mark = seen.length;
  const r = await tool({ op: 'delete', objects: withFolders });
  assert.equal(r.ok, true, JSON.stringify(r));
  const sent = since(mark);
  assert.equal(sent.length, 3);
  assert.deepEqual(r.batches.map((b) => b.keys), [500, 500, 200]);
  const sentKeys = [];
  for (const req of sent) {
    assert.equal(req.method, 'POST');
    assert.equal(req.url, `/${BUCKET}?delete=`);
    const xml = req.body.toString();
    assert.match(xml, /<Quiet>true<\/Quiet>/);
    for (const m of xml.matchAll(/<Key>([^<]*)<\/Key>/g)) sentKeys.push(m[1]);
  }
  assert.deepEqual(sentKeys, keys, 'every key once, in list order');
  const left = await direct.send(new ListObjectsV2Command({ Bucket: BUCKET, Prefix: 'del/' }));
  assert.deepEqual((left.Contents || []).map((o) => o.Key), ['del/2024/3/5/keep.txt']);

  for (const none of [[], ['', '']]) {
    mark = seen.length;
    const empty = await tool({ op: 'delete', objects: none });
    assert.equal(empty.ok, true);
    assert.deepEqual(empty.batches, []);
    assert.equal(since(mark).length, 0);
  }
  mark = seen.length;
  assert.deepEqual((await tool({ op: 'delete', objects: keys.slice(0, 1000) })).batches.map((b) => b.keys), [500, 500]);
  assert.equal(since(mark).length, 2);
});

test('presigned GetObject link downloads with the content disposition', { skip }, async () => {
  const key = 'files/2024/3/5/Dl0aQ9zK1b_季度 报告#1+%.txt';
  await direct.send(new PutObjectCommand({ Bucket: BUCKET, Key: key, Body: 'quarterly' }));
  const disposition = 'attachment;filename="a b+c#.txt"';
  const r = await tool({ op: 'presign_get', object: key, disposition, now: nowSeconds() });
  assert.equal(r.ok, true, r.error);
  const url = new URL(r.url);
  assert.equal(url.searchParams.get('X-Amz-Expires'), '900');
  assert.equal(url.searchParams.get('response-content-disposition'), disposition);
  const res = await fetch(r.url);
  assert.equal(res.status, 200);
  assert.equal(res.headers.get('content-disposition'), disposition);
  assert.equal(await res.text(), 'quarterly');

  const plain = await tool({ op: 'presign_get', object: key, now: nowSeconds() });
  assert.equal(new URL(plain.url).searchParams.has('response-content-disposition'), false);
  const res2 = await fetch(plain.url);
  assert.equal(res2.status, 200);
  assert.equal(await res2.text(), 'quarterly');
});

test('presigned links equal the AWS SDK presigner byte for byte', { skip }, async () => {
  const signingDate = new Date(Date.UTC(2021, 8, 7, 6, 30, 5));
  const now = Math.floor(signingDate.getTime() / 1000);
  const keyId = 'AKIAIOSFODNN7EXAMPLE';
  const secret = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY';
  const setups = [
    { endpoint: 's3.amazonaws.com', sdk: 'https://s3.amazonaws.com', region: 'us-east-1', bucket: 'examplebucket', path: false },
    { endpoint: 'cos.ap-guangzhou.myqcloud.com', sdk: 'https://cos.ap-guangzhou.myqcloud.com', region: 'ap-guangzhou', bucket: 'pics-1250000000', path: false },
    { endpoint: 's3.cn-east-1.qiniucs.com', sdk: 'https://s3.cn-east-1.qiniucs.com', region: 'cn-east-1', bucket: 'qn-bucket', path: false },
    { endpoint: 'http://127.0.0.1:4568', sdk: 'http://127.0.0.1:4568', region: 'us-east-1', bucket: 'examplebucket', path: true },
    { endpoint: 'http://localhost:4568', sdk: 'http://localhost:4568', region: 'us-east-1', bucket: 'examplebucket', path: true },
  ];
  const dispositions = ['', 'attachment;filename="report.pdf"', 'attachment;filename="报告 #1+2%.pdf"'];
  const uploadId = 'VXBsb2FkIElE+/=~';
  for (const s of setups) {
    const client = sdkClient(s.sdk, s.region, keyId, secret, s.path);
    const base = { endpoint: s.endpoint, region: s.region, key: keyId, secret, bucket: s.bucket, now };
    const requests = [];
    const expected = [];
    for (const key of [...KEYS, 'a//double/slash', 'trailing/']) {
      for (const disposition of dispositions) {
        requests.push({ ...base, op: 'presign_get', object: key, disposition, expires: 900 });
        expected.push(await getSignedUrl(client, new GetObjectCommand({
          Bucket: s.bucket, Key: key, ResponseContentDisposition: disposition || undefined,
        }), { expiresIn: 900, signingDate }));
      }
      requests.push({ ...base, op: 'presign_part', object: key, part_number: 7, upload_id: uploadId, expires: 86400 });
      expected.push(await getSignedUrl(client, new UploadPartCommand({
        Bucket: s.bucket, Key: key, PartNumber: 7, UploadId: uploadId,
      }), { expiresIn: 86400, signingDate }));
    }
    const ours = await tool(requests);
    ours.forEach((r, i) => assert.equal(r.url, expected[i], `${s.endpoint} ${JSON.stringify(requests[i].object)}`));
  }
});

test('set-up refuses what cannot make a client', { skip }, async () => {
  for (const bad of [{ endpoint: '' }, { endpoint: 'ftp://host' }, { endpoint: 'host/path' }, { region: '' },
    { key: '' }, { secret: '' }, { bucket: '' }]) {
    const r = await tool({ op: 'new', ...bad });
    assert.equal(r.ok, false, JSON.stringify(bad));
  }
  assert.equal((await tool({ op: 'new' })).ok, true);
});
