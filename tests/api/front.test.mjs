// The static front-end under /front: working-folder files over built-in ones,
// ranges, conditionals, HEAD, and nothing outside assets/ disclosed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { HTML_TYPE, makeWorkdir, parseIndexPage, startServer } from './helpers/server.mjs';

const DATA = Buffer.from('0123456789'.repeat(10));
const ICO_MAGIC = Buffer.from([0, 0, 1, 0]);
// Larger than the socket buffers and than several sendfile turns, and no
// multiple of any block size.
const LARGE = crypto.randomBytes((7 << 20) + 123);

let srv;
let dir;

before(async () => {
  dir = await makeWorkdir('karuv-front');
  const put = (rel, content) => {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  };
  put('assets/data.bin', DATA);
  put('assets/large.bin', LARGE);
  put('assets/my file.txt', 'blank in the name');
  put('assets/文档 资料.txt', '中文名字');
  put('assets/a+b.txt', 'plus');
  put('assets/sub/nested.txt', 'nested');
  put('other.txt', 'outside assets');
  for (const ext of ['css', 'js', 'json', 'svg', 'png', 'woff2', 'html']) put(`assets/kinds/f.${ext}`, `kind ${ext}`);
  srv = await startServer({ dir });
});

after(async () => { await srv?.kill(); });

function assertIndexPage(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.status}`);
  assert.equal(res.headers['content-type'], HTML_TYPE, what);
  assert.ok(parseIndexPage(res.text).hasApp, `${what}: not the index page`);
}

test('the built-in icon', async () => {
  for (const method of ['GET', 'HEAD']) {
    const res = await srv.request({ method, path: '/front/assets/favicon.ico' });
    assert.equal(res.status, 200, method);
    assert.equal(res.headers['content-type'], 'image/vnd.microsoft.icon', method);
    if (method === 'GET') {
      assert.deepEqual(res.body.subarray(0, 4), ICO_MAGIC);
      assert.equal(Number(res.headers['content-length']), res.body.length);
    } else {
      assert.equal(res.body.length, 0);
      assert.ok(Number(res.headers['content-length']) > 4);
    }
  }
});

test('a working-folder file takes the place of the built-in one', async () => {
  const script = parseIndexPage((await srv.get('/nowhere')).text).script;
  assert.ok(script, 'the index page names its script');
  const builtIn = await srv.get(script);
  assert.equal(builtIn.status, 200);
  const own = `// the operator's build\nexport const own = ${Date.now()};\n`;
  const p = path.join(dir, script.replace(/^\/front\//, ''));
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, own);
  try {
    const res = await srv.get(script);
    assert.equal(res.status, 200);
    assert.equal(res.text, own);
    assert.match(res.headers['content-type'], /javascript/);
  } finally {
    fs.rmSync(p);
  }
  assert.deepEqual((await srv.get(script)).body, builtIn.body, 'the built-in file again once the own one is gone');
});

test('working-folder files with blanks, plus signs and Chinese names', async (t) => {
  const cases = [
    ['/front/assets/my%20file.txt', 'blank in the name'],
    [`/front/assets/${encodeURIComponent('文档 资料.txt')}`, '中文名字'],
    ['/front/assets/a+b.txt', 'plus'],
    ['/front/assets/a%2Bb.txt', 'plus'],
    ['/front/assets/sub/nested.txt', 'nested'],
    ['/front/assets/./sub/nested.txt', 'nested'],
  ];
  for (const [p, body] of cases) {
    await t.test(p, async () => {
      const res = await srv.get(p);
      assert.equal(res.status, 200, res.text.slice(0, 100));
      assert.equal(res.text, body);
      assert.match(res.headers['content-type'], /^text\/plain/);
    });
  }
});

test('content types come from the extension', async (t) => {
  const cases = [
    ['css', /^text\/css/], ['js', /javascript/], ['json', /^application\/json/], ['svg', /^image\/svg\+xml/],
    ['png', /^image\/png$/], ['woff2', /^font\/woff2$/], ['html', /^text\/html/],
  ];
  for (const [ext, type] of cases) {
    await t.test(ext, async () => {
      const res = await srv.get(`/front/assets/kinds/f.${ext}`);
      assert.equal(res.status, 200);
      assert.equal(res.text, `kind ${ext}`, 'the file itself, not a page made from it');
      assert.match(res.headers['content-type'] ?? '', type);
    });
  }
});

test('a NUL in the path is not a file name', async () => {
  for (const p of ['/front/assets/data.bin%00', '/front/assets/data.bin%00.txt', '/front/%00/../conf/setting.json']) {
    const res = await srv.get(p);
    assert.ok(res.status === 200 || res.status === 400, `${p}: ${res.status}`);
    assert.ok(!res.text.includes('0123456789'), `${p} served the file`);
  }
  assert.equal((await srv.get('/front/assets/data.bin')).status, 200, 'the server goes on');
});

test('one kept-alive connection carries GET, HEAD, 206, 304 and 416 answers in turn', async () => {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const sockets = new Set();
  const one = (method, p, headers = {}) => new Promise((resolve, reject) => {
    const req = http.request({ port: srv.port, host: '127.0.0.1', method, path: p, headers, agent }, (res) => {
      sockets.add(res.socket);
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    req.end();
  });
  try {
    const first = await one('GET', '/front/assets/data.bin');
    const lm = first.headers['last-modified'];
    const steps = [
      ['HEAD', '/front/assets/data.bin', {}, 200, Buffer.alloc(0)],
      ['GET', '/front/assets/large.bin', {}, 200, LARGE],
      ['GET', '/front/assets/data.bin', { range: 'bytes=0-9' }, 206, DATA.subarray(0, 10)],
      ['GET', '/front/assets/large.bin', { range: 'bytes=1048577-6291455' }, 206, LARGE.subarray(1048577, 6291456)],
      ['HEAD', '/front/assets/large.bin', {}, 200, Buffer.alloc(0)],
      ['GET', '/front/assets/data.bin', { 'if-modified-since': lm }, 304, Buffer.alloc(0)],
      ['GET', '/front/assets/data.bin', { range: 'bytes=500-' }, 416, undefined],
      ['HEAD', '/nowhere', {}, 200, Buffer.alloc(0)],
      ['GET', '/front/assets/data.bin', {}, 200, DATA],
      ['GET', '/api/file/getusedcapacity?driveid=1', {}, 401, undefined],
      ['GET', '/front/assets/data.bin', { range: 'bytes=-3' }, 206, DATA.subarray(97)],
    ];
    for (const [method, p, headers, status, body] of steps) {
      const res = await one(method, p, headers);
      assert.equal(res.status, status, `${method} ${p} ${JSON.stringify(headers)}`);
      if (body) assert.deepEqual(res.body, body, `${method} ${p} ${JSON.stringify(headers)}`);
    }
    assert.equal(sockets.size, 1, 'every answer came on the same connection');
  } finally {
    agent.destroy();
  }
});

test('byte ranges', async (t) => {
  const cases = [
    { range: 'bytes=0-9', status: 206, contentRange: 'bytes 0-9/100', body: DATA.subarray(0, 10) },
    { range: 'bytes=5-', status: 206, contentRange: 'bytes 5-99/100', body: DATA.subarray(5) },
    { range: 'bytes=-3', status: 206, contentRange: 'bytes 97-99/100', body: DATA.subarray(97) },
    { range: 'bytes=90-200', status: 206, contentRange: 'bytes 90-99/100', body: DATA.subarray(90) },
    { range: 'bytes=99-99', status: 206, contentRange: 'bytes 99-99/100', body: DATA.subarray(99) },
    { range: 'bytes=999999-', status: 416, contentRange: 'bytes */100' },
    { range: 'bytes=100-', status: 416, contentRange: 'bytes */100' },
    { range: undefined, status: 200, body: DATA },
  ];
  for (const c of cases) {
    await t.test(c.range ?? 'no range', async () => {
      const res = await srv.get('/front/assets/data.bin', c.range ? { range: c.range } : {});
      assert.equal(res.status, c.status);
      if (c.contentRange) assert.equal(res.headers['content-range'], c.contentRange);
      if (c.body) {
        assert.deepEqual(res.body, c.body);
        assert.equal(Number(res.headers['content-length']), c.body.length);
      }
    });
  }
  await t.test('a range of a built-in file', async () => {
    const res = await srv.get('/front/assets/favicon.ico', { range: 'bytes=0-3' });
    assert.equal(res.status, 206);
    assert.deepEqual(res.body, ICO_MAGIC);
    assert.match(res.headers['content-range'] ?? '', /^bytes 0-3\/\d+$/);
  });
});

test('conditional requests by modification time', async () => {
  for (const p of ['/front/assets/data.bin', '/front/assets/favicon.ico']) {
    const first = await srv.get(p);
    const lm = first.headers['last-modified'];
    if (!lm && p.endsWith('favicon.ico')) continue; // built-in files may carry no time
    assert.ok(lm, `${p}: Last-Modified`);
    const same = await srv.get(p, { 'if-modified-since': lm });
    assert.equal(same.status, 304, p);
    assert.equal(same.body.length, 0, p);
    const older = new Date(Date.parse(lm) - 24 * 3600 * 1000).toUTCString();
    const changed = await srv.get(p, { 'if-modified-since': older });
    assert.equal(changed.status, 200, p);
    assert.deepEqual(changed.body, first.body, p);
  }
});

test('HEAD answers the headers of GET without a body', async () => {
  const res = await srv.request({ method: 'HEAD', path: '/front/assets/data.bin' });
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-length'], '100');
  assert.equal(res.body.length, 0);
  assert.ok(res.headers['last-modified']);
});

test('nothing outside assets/ and the built-in files is disclosed', async (t) => {
  const key = srv.key();
  const raw = [
    '/front/conf/setting.json',
    '/front/../conf/setting.json',
    '/front/./conf/setting.json',
    '/front//conf/setting.json',
    '/front/assets/../conf/setting.json',
    '/front/assets/../../conf/setting.json',
    '/front/assets/..%2f..%2fconf/setting.json',
    '/front/assets/..%2F..%2Fconf%2Fsetting.json',
    '/front/%2e%2e/conf/setting.json',
    '/front/assets/%2e%2e/%2e%2e/conf/setting.json',
    '/front/assets/..%5c..%5cconf%5csetting.json',
    '/front/assets/%2e%2e%2fconf%2fsetting.json',
    '/front/data/karuv.db',
    '/front/assets/../data/karuv.db',
    '/front/other.txt',
    '/front/assets/../other.txt',
    '/front/assets/../../../../../../../../etc/passwd',
    '/front/assets/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd',
  ];
  for (const p of raw) {
    await t.test(p, async () => {
      for (const method of ['GET', 'HEAD']) {
        const res = await srv.request({ method, path: p });
        const what = `${method} ${p}`;
        assert.ok(!res.text.includes(key), `${what} shows the settings`);
        assert.ok(!res.text.includes('SQLite format'), `${what} shows the database`);
        assert.ok(!res.text.includes('outside assets'), `${what} shows a file outside assets/`);
        assert.doesNotMatch(res.text, /root:.*:0:0:/, `${what} shows /etc/passwd`);
        if (method === 'GET') assertIndexPage(res, what);
        else assert.equal(res.status, 200, what);
      }
    });
  }
});
