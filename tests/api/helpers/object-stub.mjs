// A recording stand-in for Aliyun OSS, Huawei OBS and Upyun on loopback:
// it keeps the objects it is given, answers the multipart, copy, put, HEAD
// and delete requests the server sends, and checks every signature with the vendor's
// own SDK (ali-oss, esdk-obs-nodejs, upyun).
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';

import { pause } from './waits.mjs';

const require = createRequire(import.meta.url);
const ossSign = require('ali-oss/lib/common/signUtils');
const ObsClient = require('esdk-obs-nodejs');
const ObsUtils = require('esdk-obs-nodejs/lib/utils');
const upyun = require('upyun');

const etagOf = (b) => `"${crypto.createHash('md5').update(b).digest('hex')}"`;

// The SDKs read the clock through Date; pin it for one synchronous call.
function atClock(ms, fn) {
  const Real = Date;
  globalThis.Date = class extends Real {
    constructor(...a) { if (a.length === 0) super(ms); else super(...a); }
    static now() { return ms; }
  };
  try { return fn(); } finally { globalThis.Date = Real; }
}

// esdk-obs's own encoder (encodeURIComponent per character, "/" kept, !*'() escaped).
const obsEncode = (s) => [...s].map((c) => (c === '/' ? c : encodeURIComponent(c))).join('')
  .replace(/[!*'()]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);

const xml = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/xml' });
  res.end(body);
};

// kind: "oss", "obs" or "upyun"; bucket and keys as the policy holds them.
export async function startObjectStub({ kind, bucket, ak, sk }) {
  const stub = {
    kind, bucket, ak, sk, requests: [], objects: new Map(), uploads: new Map(), faults: [], refuse: null,
    port: 0,
    get endpoint() { return `http://localhost:${this.port}`; },
    // Upyun's REST host as a policy endpoint.
    get upyunEndpoint() { return `http://127.0.0.1:${this.port}`; },
    close() { return new Promise((r) => this.server.close(r)); },
    // What a browser PUT straight to the service leaves (OSS/OBS part links, Upyun's signed PUT).
    browserPut(url, body, headers = {}) { return browserPut(this, url, body, headers); },
  };
  stub.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const u = new URL(req.url, 'http://stub');
      const rawHeaders = {};
      for (let i = 0; i < req.rawHeaders.length; i += 2) rawHeaders[req.rawHeaders[i]] = req.rawHeaders[i + 1];
      const rec = {
        method: req.method, host: req.headers.host, rawPath: u.pathname, rawQuery: u.search,
        query: Object.fromEntries(u.searchParams), headers: req.headers, rawHeaders, body: Buffer.concat(chunks),
      };
      rec.key = keyOf(stub, rec);
      stub.requests.push(rec);
      try {
        checkSigned(stub, rec);
      } catch (e) {
        stub.faults.push(`${rec.method} ${rec.rawPath}${rec.rawQuery}: ${e.message}`);
        return xml(res, 403, '<Error><Code>SignatureDoesNotMatch</Code><Message>bad signature</Message></Error>');
      }
      if (stub.refuse && stub.refuse(rec)) {
        return xml(res, 500, '<Error><Code>InternalError</Code><Message>refused by the stub</Message></Error>');
      }
      answer(stub, rec, res);
    });
  });
  await new Promise((r) => stub.server.listen(0, '127.0.0.1', r));
  stub.port = stub.server.address().port;
  if (kind === 'obs') {
    stub.obsSdk = await obsSdk({ access_key_id: ak, secret_access_key: sk, server: stub.endpoint, signature: 'obs' });
  }
  return stub;
}

// esdk-obs's client, ready: its set-up finishes asynchronously, with nothing
// to wait on but the time it takes.
export async function obsSdk(options) {
  const sdk = new ObsClient(options);
  await pause(20);
  return sdk;
}

function keyOf(stub, rec) {
  const p = decodeURIComponent(rec.rawPath);
  if (stub.kind === 'upyun') return p.slice(stub.bucket.length + 2);
  if (rec.host.startsWith(`${stub.bucket}.`)) return p.slice(1);
  return p.slice(stub.bucket.length + 2);
}

function checkSigned(stub, rec) {
  if (stub.kind === 'oss') {
    if ('Signature' in rec.query) {
      // A part link: the query signature of ali-oss for that expiry.
      const params = { partNumber: rec.query.partNumber, uploadId: rec.query.uploadId };
      const cs = ossSign.buildCanonicalString(rec.method, `/${stub.bucket}/${rec.key}`,
        { headers: { 'content-type': rec.headers['content-type'] ?? '' }, parameters: params }, rec.query.Expires);
      assert.equal(rec.query.Signature, ossSign.computeSignature(stub.sk, cs), 'part link signature');
      assert.ok(Number(rec.query.Expires) > Date.now() / 1000, 'part link expired');
      return;
    }
    const cs = ossSign.buildCanonicalString(rec.method, `/${stub.bucket}/${rec.key}`,
      { headers: rec.headers, parameters: rec.query });
    assert.equal(rec.headers.authorization, ossSign.authorization(stub.ak, stub.sk, cs), 'authorization');
    return;
  }
  if (stub.kind === 'obs') {
    if ('Signature' in rec.query) {
      // A part link: esdk-obs's signed URL for the same expiry.
      const { Signature, Expires, AccessKeyId, ...params } = rec.query;
      const lifetime = 86400;
      const url = atClock((Number(Expires) - lifetime) * 1000, () => stub.obsSdk.createSignedUrlSync({
        Method: rec.method, Bucket: stub.bucket, Key: rec.key, Expires: lifetime, QueryParams: params,
      }).SignedUrl);
      assert.equal(AccessKeyId, stub.ak);
      assert.equal(Signature, new URL(url).searchParams.get('Signature'), 'part link signature');
      return;
    }
    const headers = { ...rec.rawHeaders };
    delete headers.Authorization;
    const opt = { method: rec.method, headers, uri: obsEncode(`/${stub.bucket}/${rec.key}`), urlPath: rec.rawQuery };
    const ctx = { signature: 'obs', headerPrefix: 'x-obs-', headerMetaPrefix: 'x-obs-meta-', authPrefix: 'OBS', stsToken: 'x-obs-security-token' };
    ObsUtils.prototype.doAuth.call({ ak: stub.ak, sk: stub.sk, isCname: false, log: { isLevelEnabled: () => false } }, opt, 'test', ctx);
    assert.equal(rec.rawHeaders.Authorization, opt.headers.Authorization, 'authorization');
    return;
  }
  const service = new upyun.Service(stub.bucket, stub.ak, stub.sk);
  const want = upyun.sign.genSign(service, {
    method: rec.method, path: rec.rawPath, date: rec.headers['x-date'] ?? rec.headers.date,
    contentMd5: rec.headers['content-md5'],
  });
  assert.equal(rec.headers.authorization, want, 'authorization');
}

function answer(stub, rec, res) {
  const q = rec.query;
  if (stub.kind === 'upyun') {
    if (rec.method === 'PUT' && rec.headers['x-upyun-copy-source']) {
      const from = decodeURIComponent(rec.headers['x-upyun-copy-source']).slice(stub.bucket.length + 2);
      if (!stub.objects.has(from)) { res.writeHead(404); return res.end('{"msg":"file or directory not found"}'); }
      stub.objects.set(rec.key, stub.objects.get(from));
    } else if (rec.method === 'PUT') {
      stub.objects.set(rec.key, rec.body);
    } else if (rec.method === 'HEAD') {
      if (!stub.objects.has(rec.key)) { res.writeHead(404); return res.end(); }
      res.writeHead(200, { 'x-upyun-file-size': String(stub.objects.get(rec.key).length), 'x-upyun-file-type': 'file' });
      return res.end();
    } else if (rec.method === 'DELETE') {
      stub.objects.delete(rec.key);
    }
    res.writeHead(200);
    return res.end();
  }
  if (rec.method === 'HEAD') {
    if (!stub.objects.has(rec.key)) { res.writeHead(404); return res.end(); }
    res.writeHead(200, { 'Content-Length': stub.objects.get(rec.key).length, ETag: etagOf(stub.objects.get(rec.key)) });
    return res.end();
  }
  if ('delete' in q && rec.method === 'POST') {
    const keys = [...rec.body.toString().matchAll(/<Key>(.*?)<\/Key>/g)].map((m) => m[1]
      .replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&apos;|&#39;/g, "'").replace(/&amp;/g, '&'));
    for (const k of keys) stub.objects.delete(k);
    return xml(res, 200, `<DeleteResult>${keys.map((k) => `<Deleted><Key>${k}</Key></Deleted>`).join('')}</DeleteResult>`);
  }
  if ('uploads' in q) {
    const id = `upload-${stub.uploads.size + 1}`;
    stub.uploads.set(id, { key: rec.key, parts: new Map() });
    return xml(res, 200, `<?xml version="1.0" encoding="UTF-8"?><InitiateMultipartUploadResult><Bucket>${stub.bucket}</Bucket>`
      + `<Key>${rec.key}</Key><UploadId>${id}</UploadId></InitiateMultipartUploadResult>`);
  }
  if ('partNumber' in q) {
    const up = stub.uploads.get(q.uploadId);
    if (!up) return xml(res, 404, '<Error><Code>NoSuchUpload</Code></Error>');
    up.parts.set(Number(q.partNumber), rec.body);
    res.writeHead(200, { ETag: etagOf(rec.body) });
    return res.end();
  }
  if ('uploadId' in q && rec.method === 'POST') {
    const up = stub.uploads.get(q.uploadId);
    if (!up) return xml(res, 404, '<Error><Code>NoSuchUpload</Code></Error>');
    const listed = [...rec.body.toString().matchAll(/<PartNumber>(\d+)<\/PartNumber>\s*<ETag>(.*?)<\/ETag>/g)]
      .map((m) => [Number(m[1]), m[2].replace(/&quot;/g, '"')]);
    const numbers = listed.map(([n]) => n);
    if (numbers.some((n, i) => i > 0 && n <= numbers[i - 1])) return xml(res, 400, '<Error><Code>InvalidPartOrder</Code></Error>');
    for (const [n, etag] of listed) {
      if (!up.parts.has(n) || etagOf(up.parts.get(n)) !== etag) return xml(res, 400, '<Error><Code>InvalidPart</Code></Error>');
    }
    stub.objects.set(up.key, Buffer.concat(numbers.map((n) => up.parts.get(n))));
    stub.uploads.delete(q.uploadId);
    return xml(res, 200, '<CompleteMultipartUploadResult><ETag>"done"</ETag></CompleteMultipartUploadResult>');
  }
  const copy = rec.headers['x-oss-copy-source'] || rec.headers['x-obs-copy-source'];
  if (rec.method === 'PUT' && copy) {
    const from = decodeURIComponent(copy).slice(stub.bucket.length + 2);
    if (!stub.objects.has(from)) return xml(res, 404, '<Error><Code>NoSuchKey</Code></Error>');
    stub.objects.set(rec.key, stub.objects.get(from));
    return xml(res, 200, '<CopyObjectResult><ETag>"copy"</ETag></CopyObjectResult>');
  }
  if (rec.method === 'PUT') {
    stub.objects.set(rec.key, rec.body);
    res.writeHead(200, { ETag: etagOf(rec.body) });
    return res.end();
  }
  return xml(res, 400, '<Error><Code>Unexpected</Code></Error>');
}

// PUT to a link of the stub, whatever host name the link carries.
function browserPut(stub, url, body, headers) {
  const u = new URL(url, `http://127.0.0.1:${stub.port}`);
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: stub.port, method: 'PUT', path: `${u.pathname}${u.search}`,
      headers: { host: u.host, 'content-length': body.length, ...headers }, agent: false,
    }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, etag: res.headers.etag }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
