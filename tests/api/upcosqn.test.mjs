// Upyun, COS and Qiniu signers against the official npm SDKs with fixed
// clocks, and the Upyun REST client against a recording stub of the service.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { BIN, makeWorkdir } from './helpers/server.mjs';

const require = createRequire(import.meta.url);
const upyun = require('upyun');
const COS = require('cos-nodejs-sdk-v5');
const qiniu = require('qiniu');

const TOOL = path.join(process.env.KARUV_TOOLS_DIR || path.dirname(BIN), 'upcosqn_tool');

// Runs the tool on one request (or an array of them) and answers its JSON.
function tool(input, env = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(TOOL, [], { env: { ...process.env, ...env } });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) return reject(new Error(`tool exited ${code}: ${err}${out}`));
      try { resolve(JSON.parse(out)); } catch (e) { reject(new Error(`bad tool output ${out}`)); }
    });
    child.stdin.end(JSON.stringify(input));
  });
}

async function result(input, env) {
  const r = await tool(input, env);
  assert.equal(r.ok, true, r.error);
  return r.result;
}

const md5 = (s) => crypto.createHash('md5').update(s).digest('hex');
const T = 1630996205; // Tue, 07 Sep 2021 06:30:05 GMT

// The SDK's clock is Date.now; pin it for one synchronous call.
function atTime(ms, fn) {
  const real = Date.now;
  Date.now = () => ms;
  try { return fn(); } finally { Date.now = real; }
}

// ---- Upyun signing ------------------------------------------------------

test('UpyunSign equals the upyun SDK signature, empty parts left out', async () => {
  const service = new upyun.Service('bucket-a', 'op1', 'pa55word');
  const date = new Date(T * 1000).toGMTString();
  const cases = [
    { method: 'PUT', path: '/bucket-a/files/2021/9/7/Ab_a%20b%20c.txt', date },
    { method: 'PUT', path: '/bucket-a/x.bin', date, contentMd5: md5('abc') },
    { method: 'POST', path: '/bucket-a', date, policy: 'eyJzYXZlLWtleSI6Ii9hIn0=' },
    { method: 'POST', path: '/bucket-a', date, policy: 'eyJhIjoxfQ==', contentMd5: md5('x') },
    { method: 'DELETE', path: '/bucket-a/%E4%B8%AD.txt' },
    { method: 'GET', path: '/bucket-a/a', contentMd5: md5('') },
  ];
  const ours = await tool(cases.map((c) => ({
    op: 'upyun_sign', key: 'op1', secret: md5('pa55word'), method: c.method, uri: c.path,
    date: c.date || '', policy: c.policy || '', md5: c.contentMd5 || '',
  })));
  cases.forEach((c, i) => {
    assert.equal(ours[i].result, upyun.sign.genSign(service, c), JSON.stringify(c));
  });
});

test('MakeRFC1123Date is the GMT text of the instant in every zone', async () => {
  const times = [0, T, 951782400, 1735689599, 2147483647, 4102444800];
  for (const TZ of ['Asia/Shanghai', 'America/New_York', 'UTC', 'Pacific/Kiritimati']) {
    const ours = await tool(times.map((now) => ({ op: 'rfc1123', now })), { TZ });
    times.forEach((now, i) => {
      assert.equal(ours[i].result, new Date(now * 1000).toUTCString(), `${TZ} ${now}`);
    });
  }
});

test('Upyun link tokens follow the anti-leech scheme', async () => {
  const cases = [
    ['s3cret', 'files/2021/9/7/k3Jd8sPq0Z_a.jpg', T],
    ['s3cret', 'files/2021/9/7/k3Jd8sPq0Z_a.jpg!/fw/250', T],
    ['s3cret', 'files/2021/9/7/k3Jd8sPq0Z_a.jpg!/fwfh/1200x1200', T],
    ['另一个', 'dir/a b#c+d%e 中.png', T + 1],
  ];
  const ours = await tool(cases.map(([secret, p, now]) => ({
    op: 'upyun_token', secret, path: p, lifetime: 600, now,
  })));
  cases.forEach(([secret, p, now], i) => {
    const etime = now + 600;
    const want = md5(`${secret}&${etime}&/${p}`).slice(12, 20) + etime;
    assert.equal(ours[i].result, want);
    assert.match(ours[i].result, /^[0-9a-f]{8}\d+$/);
  });
  assert.notEqual(ours[0].result, ours[1].result);
  assert.notEqual(ours[1].result, ours[2].result);
});

test('upyunconf signs the browser PUT of the escaped savepath', async () => {
  const name = 'a b+c #1 报告.txt';
  const escaped = await result({ op: 'upyun_escape', name });
  assert.equal(escaped, 'a%20b%20c%20%231%20%E6%8A%A5%E5%91%8A.txt');
  const savepath = `files/2021/9/7/k3Jd8sPq0Z_${escaped}`;
  const conf = await result({
    op: 'upyun_conf', operator: 'op1', password: 'pa55word', bucket: 'bucket-a',
    endpoint: 'v0.api.upyun.com', savepath, now: T,
  }, { TZ: 'Asia/Shanghai' });
  assert.deepEqual(Object.keys(conf), ['upyunsign', 'upyunbaseurl', 'bucket', 'savepath', 'date']);
  assert.equal(conf.date, 'Tue, 07 Sep 2021 06:30:05 GMT');
  assert.equal(conf.savepath, savepath);
  assert.equal(conf.upyunbaseurl, 'v0.api.upyun.com');
  assert.equal(conf.bucket, 'bucket-a');
  const service = new upyun.Service('bucket-a', 'op1', 'pa55word');
  assert.equal(conf.upyunsign, upyun.sign.genSign(service, {
    method: 'PUT', path: `/bucket-a/${savepath}`, date: conf.date,
  }));
  // What the completion stores: the escapes decoded, "+" now a blank.
  assert.equal(decodeURIComponent(conf.savepath), 'files/2021/9/7/k3Jd8sPq0Z_a b c #1 报告.txt');
});

// ---- COS ----------------------------------------------------------------

test('COS presigned cover links equal getObjectUrl of cos-nodejs-sdk-v5', async () => {
  const bucket = 'pics-1250000000';
  const region = 'ap-guangzhou';
  const keys = [
    'files/2021/9/7/k3Jd8sPq0Z_a.jpg',
    'files/2021/9/7/k3Jd8sPq0Z_a b#c+d%e.png',
    'files/2021/9/7/k3Jd8sPq0Z_中文 名字.jpeg',
    "odd/!'()*~-_.;,=@$&.gif",
  ];
  const ours = await tool(keys.map((key) => ({
    op: 'cos_presign', bucket, region, secret_id: 'AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE',
    secret_key: 'Gu5t9xGARNpq86cd98joQYCN3EXAMPLE', key, now: T,
  })));
  const cos = new COS({
    SecretId: 'AKIDz8krbsJ5yKBZQpn74WFkmLPx3EXAMPLE', SecretKey: 'Gu5t9xGARNpq86cd98joQYCN3EXAMPLE',
  });
  keys.forEach((key, i) => {
    // The SDK starts its signature one second before its clock.
    const want = atTime((T + 1) * 1000, () => cos.getObjectUrl(
      { Bucket: bucket, Region: region, Key: key, Sign: true, Expires: 3600 }, () => {}));
    assert.equal(ours[i].result, want, key);
    assert.ok(ours[i].result.startsWith(`https://${bucket}.cos.${region}.myqcloud.com/`));
    assert.match(ours[i].result, new RegExp(`q-sign-time=${T};${T + 3600}&`));
  });
  const refused = await tool({ op: 'cos_presign', bucket, region, secret_id: '', secret_key: 'k', key: 'a', now: T });
  assert.equal(refused.ok, false);
});

// ---- Qiniu --------------------------------------------------------------

test('Qiniu private covers equal privateDownloadUrl of the qiniu SDK', async () => {
  const base = 'https://img.example.com';
  const deadline = T + 600;
  const keys = [
    'files/2021/9/7/k3Jd8sPq0Z_a.jpg',
    'files/2021/9/7/k3Jd8sPq0Z_a b.jpg',
    'files/2021/9/7/k3Jd8sPq0Z_中文.png',
    "files/x+y!$&'()*,;=:@~.webp",
  ];
  const mac = new qiniu.auth.digest.Mac('qiniuAK', 'qiniuSK/with+chars');
  const bm = new qiniu.rs.BucketManager(mac, new qiniu.conf.Config());
  const ours = await tool(keys.map((key) => ({
    op: 'qiniu_cover', base, key, access_key: 'qiniuAK', secret_key: 'qiniuSK/with+chars', deadline,
  })));
  keys.forEach((key, i) => {
    assert.equal(ours[i].result,
      bm.privateDownloadUrl(base, `${key}?imageView2/2/w/250/q/75`, deadline), key);
  });
});

test('Qiniu keys with "#", "%" or "?" stay one path, and the token covers the link sent', async () => {
  const base = 'https://img.example.com';
  const deadline = T + 600;
  const key = 'files/a#b%20c?d.jpg';
  const link = await result({ op: 'qiniu_cover', base, key, access_key: 'ak', secret_key: 'sk', deadline });
  const url = new URL(link);
  assert.equal(decodeURIComponent(url.pathname), `/${key}`);
  assert.equal(url.hash, '');
  const [signed, token] = link.split('&token=');
  assert.equal(signed, `${base}/files/a%23b%2520c%3Fd.jpg?imageView2/2/w/250/q/75&e=${deadline}`);
  const sig = qiniu.util.base64ToUrlSafe(qiniu.util.hmacSha1(signed, 'sk'));
  assert.equal(token, `ak:${sig}`);
});

// ---- Upyun REST client against a recording stub ----------------------------

const stub = { requests: [], failPart: new Map(), status: null, server: null, base: '' };
let workdir;

before(async () => {
  workdir = await makeWorkdir('upcosqn');
  stub.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks);
      const h = req.headers;
      stub.requests.push({ method: req.method, url: req.url, headers: h, body });
      if (stub.status) { res.writeHead(stub.status); res.end('{"msg":"refused","code":40100001}'); return; }
      const stage = h['x-upyun-multi-stage'];
      if (stage === 'initiate') {
        res.writeHead(204, { 'X-Upyun-Multi-Uuid': 'b0a3d2f1-uuid', 'X-Upyun-Next-Part-Id': '0' });
        res.end();
      } else if (stage === 'upload') {
        const id = Number(h['x-upyun-part-id']);
        const left = stub.failPart.get(id) || 0;
        if (left > 0) {
          stub.failPart.set(id, left - 1);
          res.writeHead(500);
          res.end('busy');
          return;
        }
        res.writeHead(204, { 'X-Upyun-Next-Part-Id': String(id + 1) });
        res.end();
      } else if (stage === 'complete') {
        res.writeHead(201);
        res.end();
      } else {
        res.writeHead(200);
        res.end();
      }
    });
  });
  await new Promise((r) => stub.server.listen(0, '127.0.0.1', r));
  stub.base = `http://127.0.0.1:${stub.server.address().port}`;
});

after(() => new Promise((r) => stub.server.close(r)));

function reset() {
  stub.requests = [];
  stub.failPart = new Map();
  stub.status = null;
}

const ACCOUNT = { bucket: 'svc-1', operator: 'karuv-op', password: 'Secr3t-Pass' };
const service = new upyun.Service(ACCOUNT.bucket, ACCOUNT.operator, ACCOUNT.password);

function upyunOp(op, extra) {
  return tool({ op, ...ACCOUNT, endpoint: stub.base, now: T, ...extra });
}

// Every request is signed over the path as sent, with the fixed date.
function assertSigned(r) {
  assert.equal(r.headers.date, 'Tue, 07 Sep 2021 06:30:05 GMT');
  assert.equal(r.headers.authorization, upyun.sign.genSign(service, {
    method: r.method, path: r.url, date: r.headers.date, contentMd5: r.headers['content-md5'],
  }));
}

// Key and its path on the wire; only unreserved bytes and "/" travel raw.
const KEYS = [
  ['files/2021/9/7/Ab12_plain.txt', '/svc-1/files/2021/9/7/Ab12_plain.txt'],
  ['files/2021/9/7/Ab12_a b#c+d%e.txt', '/svc-1/files/2021/9/7/Ab12_a%20b%23c%2Bd%25e.txt'],
  ['files/2021/9/7/Ab12_中文 报告.pdf',
    '/svc-1/files/2021/9/7/Ab12_%E4%B8%AD%E6%96%87%20%E6%8A%A5%E5%91%8A.pdf'],
  ['/2021/9/7/Ab12_?&=;.txt', '/svc-1/2021/9/7/Ab12_%3F%26%3D%3B.txt'],
];

test('Upyun put: path encoding, date, signature with Content-MD5, body', async () => {
  for (const [key, wire] of KEYS) {
    reset();
    const content = `content of ${key}\n`;
    const r = await upyunOp('upyun_put', { key, content });
    assert.equal(r.ok, true, r.error);
    assert.equal(stub.requests.length, 1);
    const [req] = stub.requests;
    assert.equal(req.method, 'PUT');
    assert.equal(req.url, wire);
    assert.equal(decodeURIComponent(req.url), `/svc-1/${key.replace(/^\/+/, '')}`);
    assert.equal(req.headers['content-md5'], md5(content));
    assert.equal(req.headers['content-type'], undefined);
    assert.equal(req.body.toString(), content);
    assertSigned(req);
  }
  reset();
  const typed = await upyunOp('upyun_put', { key: 'a.txt', content: '', content_type: 'text/plain; charset=utf-8' });
  assert.equal(typed.ok, true, typed.error);
  assert.equal(stub.requests[0].headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(stub.requests[0].headers['content-length'], '0');
  assertSigned(stub.requests[0]);
});

test('Upyun copy names the encoded source; delete is asynchronous', async () => {
  for (const [key, wire] of KEYS) {
    reset();
    const dest = `${key}.copy`;
    const c = await upyunOp('upyun_copy', { source: key, key: dest });
    assert.equal(c.ok, true, c.error);
    const [req] = stub.requests;
    assert.equal(req.method, 'PUT');
    assert.equal(req.url, `${wire}.copy`);
    assert.equal(req.headers['x-upyun-copy-source'], wire);
    assert.equal(req.headers['content-length'], '0');
    assert.equal(req.body.length, 0);
    assertSigned(req);

    reset();
    const d = await upyunOp('upyun_delete', { key });
    assert.equal(d.ok, true, d.error);
    const [del] = stub.requests;
    assert.equal(del.method, 'DELETE');
    assert.equal(del.url, wire);
    assert.equal(del.headers['x-upyun-async'], 'true');
    assertSigned(del);
  }
});

test('Upyun refusals come back as errors', async () => {
  reset();
  stub.status = 401;
  for (const [op, extra] of [['upyun_put', { key: 'a', content: 'x' }], ['upyun_copy', { source: 'a', key: 'b' }], ['upyun_delete', { key: 'a' }]]) {
    const r = await upyunOp(op, extra);
    assert.equal(r.ok, false, op);
    assert.match(r.error, /401/);
  }
});

function makeFile(name, size) {
  const p = path.join(workdir, name);
  const buf = Buffer.alloc(size);
  for (let i = 0; i < size; i += 4096) buf.writeUInt32LE(i >>> 0, i);
  fs.writeFileSync(p, buf);
  return { path: p, buf };
}

test('Upyun transfer below 10 MiB goes in one PUT', async () => {
  reset();
  const f = makeFile('small.bin', 10485759);
  const r = await upyunOp('upyun_putfile', { key: 'dl/2024/3/5/x7Gk2PqL0a_small one.bin', path: f.path });
  assert.equal(r.ok, true, r.error);
  assert.equal(stub.requests.length, 1);
  const [req] = stub.requests;
  assert.equal(req.method, 'PUT');
  assert.equal(req.url, '/svc-1/dl/2024/3/5/x7Gk2PqL0a_small%20one.bin');
  assert.equal(req.headers['x-upyun-multi-stage'], undefined);
  assert.ok(req.body.equals(f.buf));
  assert.equal(req.headers['content-md5'], md5(f.buf));
  assertSigned(req);
  // Sent from the file, not read into memory first.
  assert.ok(r.rss_growth_kb < 4096, `peak memory grew by ${r.rss_growth_kb} KiB`);
});

test('Upyun transfer from 10 MiB on: initiate, 5 MiB parts in order, complete', async () => {
  reset();
  const size = 2 * 5242880 + 1000;
  const f = makeFile('big.bin', size);
  const key = 'dl/2024/3/5/x7Gk2PqL0a_大 文件#1.bin';
  const wire = '/svc-1/dl/2024/3/5/x7Gk2PqL0a_%E5%A4%A7%20%E6%96%87%E4%BB%B6%231.bin';
  stub.failPart.set(1, 2); // the second part succeeds on its third try
  const r = await upyunOp('upyun_putfile', { key, path: f.path });
  assert.equal(r.ok, true, r.error);
  const seq = stub.requests.map((q) => `${q.headers['x-upyun-multi-stage']}:${q.headers['x-upyun-part-id'] ?? ''}`);
  assert.deepEqual(seq, ['initiate:', 'upload:0', 'upload:1', 'upload:1', 'upload:1', 'upload:2', 'complete:']);
  for (const q of stub.requests) {
    assert.equal(q.method, 'PUT');
    assert.equal(q.url, wire);
    assertSigned(q);
  }
  const [init] = stub.requests;
  assert.equal(init.headers['x-upyun-multi-length'], String(size));
  assert.equal(init.headers['x-upyun-multi-part-size'], '5242880');
  assert.ok(init.headers['x-upyun-multi-type']);
  assert.equal(init.body.length, 0);
  const uploads = stub.requests.filter((q) => q.headers['x-upyun-multi-stage'] === 'upload');
  for (const q of uploads) assert.equal(q.headers['x-upyun-multi-uuid'], 'b0a3d2f1-uuid');
  const done = [uploads[0], uploads[3], uploads[4]];
  assert.deepEqual(done.map((q) => q.body.length), [5242880, 5242880, 1000]);
  assert.ok(Buffer.concat(done.map((q) => q.body)).equals(f.buf));
  assert.ok(r.rss_growth_kb < 4096, `peak memory grew by ${r.rss_growth_kb} KiB`);
  const complete = stub.requests.at(-1);
  assert.equal(complete.headers['x-upyun-multi-uuid'], 'b0a3d2f1-uuid');
  assert.equal(complete.body.length, 0);
});

test('Upyun transfer gives up after 5 tries of one part and never completes', async () => {
  reset();
  const f = makeFile('exact.bin', 2 * 5242880);
  stub.failPart.set(1, 100);
  const r = await upyunOp('upyun_putfile', { key: 'dl/x.bin', path: f.path });
  assert.equal(r.ok, false);
  assert.match(r.error, /500/);
  const seq = stub.requests.map((q) => `${q.headers['x-upyun-multi-stage']}:${q.headers['x-upyun-part-id'] ?? ''}`);
  assert.deepEqual(seq, ['initiate:', 'upload:0', 'upload:1', 'upload:1', 'upload:1', 'upload:1', 'upload:1']);
});
