// The static front-end under /front: working-folder files over built-in ones,
// ranges, conditionals, HEAD, the compressed copies and cache lifetimes of
// the built-in files, and nothing outside assets/ disclosed.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';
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

const IMMUTABLE = 'public, max-age=31536000, immutable';
const decode = { gzip: zlib.gunzipSync, br: zlib.brotliDecompressSync };

// Every file the built-in front-end can load: the index page's script and
// style sheet, and whatever chunk a script names, followed to the end.
async function builtInAssets() {
  const page = parseIndexPage((await srv.get('/')).text);
  const found = new Set([page.script, page.stylesheet]);
  const queue = [page.script];
  while (queue.length) {
    const res = await srv.get(queue.shift());
    assert.equal(res.status, 200);
    for (const m of res.text.matchAll(/(?:\.\/|assets\/)([\w.-]+\.(?:js|css))\b/g)) {
      const p = `/front/assets/assets/${m[1]}`;
      if (found.has(p)) continue;
      found.add(p);
      if (p.endsWith('.js')) queue.push(p);
    }
  }
  return [...found];
}

test('built-in files go out compressed to clients that take it, their own bytes to the others', async (t) => {
  const assets = await builtInAssets();
  assert.ok(assets.length > 10, `the front-end comes in chunks: ${assets.join(' ')}`);
  const cases = [
    ['gzip', 'gzip'],
    ['br', 'br'],
    ['gzip, deflate, br, zstd', 'br'],
    ['br;q=0, gzip', 'gzip'],
    ['gzip;q=0.5, br;q=0.4', 'gzip'],
    ['*', 'br'],
    ['*;q=0, gzip', 'gzip'],
    ['x-gzip', 'gzip'],
    ['gzip;q=0', undefined],
    ['GZIP;Q=0, BR;Q=0.000', undefined],
    ['identity', undefined],
    ['deflate', undefined],
    [undefined, undefined],
  ];
  let saved = 0;
  let identityTotal = 0;
  for (const asset of assets) {
    await t.test(asset, async () => {
      const own = await srv.get(asset);
      assert.equal(own.status, 200);
      identityTotal += own.body.length;
      // A file of a few hundred bytes keeps a coded copy only where the
      // coding makes it smaller: whatever it is sent as, it is its bytes.
      if (own.body.length < 1024) {
        for (const accept of ['gzip', 'br']) {
          const res = await srv.get(asset, { 'accept-encoding': accept });
          const coding = res.headers['content-encoding'];
          assert.ok(coding === undefined || coding === accept, `${asset} with ${accept}: ${coding}`);
          if (coding) assert.ok(res.body.length < own.body.length, `${asset} with ${accept}: smaller`);
          assert.deepEqual(coding ? decode[coding](res.body) : res.body, own.body, `${asset} with ${accept}`);
        }
        return;
      }
      for (const [accept, coding] of cases) {
        const what = `${asset} with Accept-Encoding ${accept}`;
        const res = await srv.get(asset, accept === undefined ? {} : { 'accept-encoding': accept });
        assert.equal(res.status, 200, what);
        assert.ok(res.headerValues('vary').map((v) => v.toLowerCase()).includes('accept-encoding'), `${what}: Vary`);
        assert.equal(res.headers['content-encoding'], coding, what);
        assert.equal(Number(res.headers['content-length']), res.body.length, what);
        assert.equal(res.headers['cache-control'], IMMUTABLE, what);
        assert.equal(res.headers['content-type'], own.headers['content-type'], what);
        if (coding) {
          assert.ok(res.body.length < own.body.length, `${what}: smaller`);
          assert.deepEqual(decode[coding](res.body), own.body, `${what}: the file's bytes`);
          assert.equal(res.headers['accept-ranges'], undefined, `${what}: no ranges of coded bytes`);
          if (coding === 'br') saved += own.body.length - res.body.length;
        } else {
          assert.deepEqual(res.body, own.body, what);
        }
      }
      const head = await srv.request({ method: 'HEAD', path: asset, headers: { 'accept-encoding': 'gzip' } });
      const gz = await srv.get(asset, { 'accept-encoding': 'gzip' });
      assert.equal(head.headers['content-encoding'], 'gzip', `HEAD ${asset}`);
      assert.equal(head.headers['content-length'], gz.headers['content-length'], `HEAD ${asset}`);
      assert.equal(head.body.length, 0);
      // A range counts in the file's own bytes, whatever the client takes.
      const part = await srv.get(asset, { 'accept-encoding': 'gzip, br', range: 'bytes=10-99' });
      assert.equal(part.status, 206, `${asset} range`);
      assert.equal(part.headers['content-encoding'], undefined, `${asset} range`);
      assert.equal(part.headers['content-range'], `bytes 10-99/${own.body.length}`);
      assert.deepEqual(part.body, own.body.subarray(10, 100));
      const again = await srv.get(asset, { 'accept-encoding': 'br', 'if-modified-since': own.headers['last-modified'] });
      assert.equal(again.status, 304, `${asset} revalidated`);
      assert.equal(again.headers['cache-control'], IMMUTABLE);
      assert.ok(again.headerValues('vary').map((v) => v.toLowerCase()).includes('accept-encoding'));
    });
  }
  assert.ok(saved > identityTotal / 2, `brotli saves ${saved} of ${identityTotal} bytes`);
});

test('the pages are asked for again each time, built-in files without a hashed name are not kept for good', async () => {
  for (const p of ['/', '/nowhere', '/s/abc', '/front/assets/index.html', '/front/assets/nothing.js']) {
    for (const accept of [undefined, 'gzip, br']) {
      const res = await srv.get(p, accept ? { 'accept-encoding': accept } : {});
      assertIndexPage(res, p);
      assert.equal(res.headers['cache-control'], 'no-cache', p);
    }
  }
  const icon = await srv.get('/front/assets/favicon.ico', { 'accept-encoding': 'gzip, br' });
  assert.equal(icon.status, 200);
  assert.notEqual(icon.headers['cache-control'], IMMUTABLE);
});

test("an operator's own copy of a hashed file goes out as it is, with no lifetime", async () => {
  const script = parseIndexPage((await srv.get('/')).text).script;
  const own = `// the operator's build\nexport const own = ${Date.now()};\n`.repeat(40);
  const p = path.join(dir, script.replace(/^\/front\//, ''));
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, own);
  try {
    const res = await srv.get(script, { 'accept-encoding': 'gzip, br' });
    assert.equal(res.status, 200);
    assert.equal(res.text, own);
    assert.equal(res.headers['content-encoding'], undefined);
    assert.equal(res.headers['cache-control'], undefined);
  } finally {
    fs.rmSync(p);
  }
});

test('each coding of a built-in file has its own entity tag, which the conditional headers compare with', async (t) => {
  const script = parseIndexPage((await srv.get('/')).text).script;
  const codingOf = { br: 'br', gzip: 'gzip', identity: undefined };
  const acceptOf = { br: 'br', gzip: 'gzip', identity: 'identity' };
  const tags = {};
  let lastModified;
  for (const rep of Object.keys(codingOf)) {
    const res = await srv.get(script, { 'accept-encoding': acceptOf[rep] });
    assert.equal(res.headers['content-encoding'], codingOf[rep], rep);
    assert.match(res.headers.etag ?? '', /^"[\w-]+"$/, rep);
    tags[rep] = res.headers.etag;
    lastModified = res.headers['last-modified'];
    const again = await srv.get(script, { 'accept-encoding': acceptOf[rep] });
    assert.equal(again.headers.etag, tags[rep], `${rep}: the same tag each time`);
  }
  assert.equal(new Set(Object.values(tags)).size, 3, JSON.stringify(tags));

  // [taken coding, If-None-Match, status]; a date the file meets never
  // outweighs a tag list that names no current representation.
  const revalidations = [
    ['br', tags.br, 304],
    ['br', `W/${tags.br}`, 304],
    ['br', `"elsewhere", ${tags.br}`, 304],
    ['gzip', tags.gzip, 304],
    ['identity', tags.identity, 304],
    ['br', '*', 304],
    ['gzip', tags.br, 200],
    ['identity', tags.gzip, 200],
    ['br', '"elsewhere"', 200],
  ];
  for (const [rep, tag, status] of revalidations) {
    await t.test(`${rep}, If-None-Match ${tag}`, async () => {
      const res = await srv.get(script, {
        'accept-encoding': acceptOf[rep], 'if-none-match': tag, 'if-modified-since': lastModified,
      });
      assert.equal(res.status, status);
      assert.equal(res.headers.etag, tags[rep]);
      assert.equal(res.headers['cache-control'], IMMUTABLE);
      assert.ok(res.headerValues('vary').map((v) => v.toLowerCase()).includes('accept-encoding'));
      if (status === 304) assert.equal(res.body.length, 0);
      else assert.equal(res.headers['content-encoding'], codingOf[rep]);
    });
  }

  // If-Match compares strongly; If-Range holds for the file's own bytes only.
  const preconditions = [
    [{ 'if-match': tags.identity }, 200],
    [{ 'if-match': `"elsewhere", ${tags.identity}` }, 200],
    [{ 'if-match': '*' }, 200],
    [{ 'if-match': `W/${tags.identity}` }, 412],
    [{ 'if-match': '"elsewhere"' }, 412],
    [{ range: 'bytes=0-9', 'if-range': tags.identity }, 206],
    [{ range: 'bytes=0-9', 'if-range': `W/${tags.identity}` }, 200],
    [{ range: 'bytes=0-9', 'if-range': tags.gzip }, 200],
    [{ range: 'bytes=0-9', 'if-range': lastModified }, 206],
  ];
  for (const [headers, status] of preconditions) {
    await t.test(JSON.stringify(headers), async () => {
      const res = await srv.get(script, headers);
      assert.equal(res.status, status);
      if (status === 206) assert.equal(res.body.length, 10);
    });
  }
});
