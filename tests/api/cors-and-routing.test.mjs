// The cross-origin layer in front of every route, unmatched paths and the
// trailing-slash redirects.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { HTML_TYPE, mintToken, parseIndexPage, startServer } from './helpers/server.mjs';

const SET = '/api/set/getpublicgroup';
const USED = '/api/file/getusedcapacity?driveid=1';

// The development origins the settings name (none by default: see
// the last test).
const ALLOWED = [
  'http://127.0.0.1:3000', 'http://127.0.0.1:5000', 'http://127.0.0.1:3030',
  'http://[::1]:3000', 'http://[::1]:5000', 'http://[::1]:3030',
  'http://localhost:3000', 'http://localhost:3030',
];
const REFUSED = [
  'http://evil.example',
  'http://192.168.1.1:3000', // private-network development origins are not trusted
  'http://localhost:5000',
  'https://127.0.0.1:3000',
  'http://127.0.0.1:3000/',
  'HTTP://127.0.0.1:3000',
  'http://127.0.0.1:30000',
  'null',
];

let srv;
before(async () => { srv = await startServer({ settings: { dev_origins: ALLOWED.join(', ') } }); });
after(async () => { await srv?.kill(); });

const corsHeaders = (res) => Object.keys(res.headers).filter((h) => h.startsWith('access-control-'));

function assertIndexPage(res, what) {
  assert.equal(res.status, 200, `${what}: ${res.status}`);
  assert.equal(res.headers['content-type'], HTML_TYPE, what);
  assert.ok(parseIndexPage(res.text).hasApp, `${what}: not the index page:\n${res.text.slice(0, 300)}`);
}

test('no Origin: passes without cross-origin headers', async () => {
  for (const p of ['/nowhere', SET]) {
    const res = await srv.get(p);
    assert.deepEqual(corsHeaders(res), [], p);
  }
  assert.equal((await srv.get(SET)).status, 401, 'the guard runs');
});

test('an Origin naming the request own Host is same-origin', async (t) => {
  const own = `127.0.0.1:${srv.port}`;
  const cases = [
    { origin: `http://${own}`, host: undefined, path: SET, status: 401 },
    { origin: `https://${own}`, host: undefined, path: SET, status: 401 },
    { origin: 'http://files.example:8443', host: 'files.example:8443', path: '/nowhere', status: 200 },
    { origin: 'http://files.example', host: 'files.example', path: '/nowhere', status: 200 },
  ];
  for (const c of cases) {
    await t.test(`${c.origin} with Host ${c.host ?? own}`, async () => {
      const headers = { origin: c.origin, ...(c.host ? { host: c.host } : {}) };
      const res = await srv.get(c.path, headers);
      assert.equal(res.status, c.status, res.text);
      assert.deepEqual(corsHeaders(res), []);
    });
  }
  await t.test('an Origin naming another host than the one asked is foreign', async () => {
    const res = await srv.get('/nowhere', { origin: 'http://files.example:8443' });
    assert.equal(res.status, 403);
    assert.equal(res.body.length, 0);
  });
});

test('a foreign origin gets 403 with an empty body on every path and method', async (t) => {
  const targets = [
    ['GET', '/nowhere'], ['GET', '/'], ['GET', '/api/bing'], ['GET', '/front/assets/favicon.ico'],
    ['GET', USED], ['GET', SET], ['POST', '/api/file/list'], ['OPTIONS', SET], ['OPTIONS', '/nowhere'],
    ['GET', '/api/bing/'],
  ];
  for (const origin of REFUSED) {
    await t.test(origin, async () => {
      for (const [method, p] of targets) {
        const res = await srv.request({ method, path: p, headers: { origin, 'access-control-request-method': 'GET' } });
        const what = `${origin} ${method} ${p}`;
        assert.equal(res.status, 403, `${what}: ${res.status} ${res.text.slice(0, 100)}`);
        assert.equal(res.body.length, 0, what);
        assert.deepEqual(corsHeaders(res), [], what);
        assert.equal(res.headers['www-authenticate'], undefined, `${what}: no guard ran`);
      }
    });
  }
});

test('a preflight from an allowed origin is answered at once, before any guard', async (t) => {
  for (const origin of ALLOWED) {
    await t.test(origin, async () => {
      for (const p of [SET, USED, '/nowhere']) {
        const res = await srv.request({
          method: 'OPTIONS',
          path: p,
          headers: { origin, 'access-control-request-method': 'DELETE', 'access-control-request-headers': 'x-anything' },
        });
        const what = `${origin} ${p}`;
        assert.equal(res.status, 204, what);
        assert.equal(res.body.length, 0, what);
        assert.equal(res.headers['access-control-allow-origin'], origin, what);
        assert.equal(res.headers['access-control-allow-credentials'], 'true', what);
        assert.equal(res.headers['access-control-allow-methods'], 'PUT,PATCH,GET,POST,OPTIONS', what);
        assert.equal(res.headers['access-control-allow-headers'], 'Origin,Content-Length,Content-Type,Authorization,Cookie', what);
        assert.equal(res.headers['access-control-max-age'], '43200', what);
        assert.deepEqual(res.headerValues('vary').sort(), ['Access-Control-Request-Headers', 'Access-Control-Request-Method', 'Origin'], what);
        assert.equal(res.headers['www-authenticate'], undefined, what);
        assert.equal(res.headers['access-control-expose-headers'], undefined, what);
      }
    });
  }
});

test('other methods from an allowed origin carry the cross-origin headers, refusals included', async (t) => {
  for (const origin of ALLOWED) {
    await t.test(origin, async () => {
      const page = await srv.get('/nowhere', { origin });
      assertIndexPage(page, origin);
      const refused = await srv.get(SET, { origin });
      assert.equal(refused.status, 401);
      const posted = await srv.request({ method: 'POST', path: '/nowhere', headers: { origin, 'content-type': 'text/plain' }, body: 'x' });
      assertIndexPage(posted, `${origin} POST`);
      for (const res of [page, refused, posted]) {
        assert.equal(res.headers['access-control-allow-origin'], origin);
        assert.equal(res.headers['access-control-allow-credentials'], 'true');
        assert.ok(res.headerValues('vary').includes('Origin'), `Vary: ${res.headerValues('vary')}`);
        assert.equal(res.headers['access-control-max-age'], undefined);
      }
    });
  }
});

test('every request no route takes answers the index page', async (t) => {
  const cases = [
    ['GET', '/nowhere'],
    ['GET', '/'],
    ['GET', '/api/nowhere'],
    ['GET', '/api/file/list'],
    ['GET', '/s/0123456789abcdef'],
    ['GET', '/API/BING'],
    ['GET', '/api/set/nosuchroute'],
    ['POST', '/api/file/getusedcapacity'],
    ['POST', '/api/file/getusedcapacity/'],
    ['POST', SET],
    ['PUT', '/api/bing'],
    ['DELETE', '/front/assets/favicon.ico'],
    ['PATCH', '/'],
    ['OPTIONS', '/api/file/getpublicgroup'],
    ['GET', '/nowhere/deeper/still?x=1'],
  ];
  for (const [method, p] of cases) {
    await t.test(`${method} ${p}`, async () => {
      const body = method === 'GET' ? undefined : '{"a":1}';
      const res = await srv.request({ method, path: p, headers: body ? { 'content-type': 'application/json' } : {}, body });
      assertIndexPage(res, `${method} ${p}`);
      assert.equal(res.headers['www-authenticate'], undefined, 'no guard runs');
    });
  }
  await t.test('a large body to an unmatched path', async () => {
    const res = await srv.request({ method: 'POST', path: '/nowhere', headers: { 'content-type': 'application/octet-stream' }, body: Buffer.alloc(3 * 1024 * 1024, 7) });
    assertIndexPage(res, 'POST 3 MiB');
  });
  await t.test('HEAD of an unmatched path', async () => {
    const res = await srv.request({ method: 'HEAD', path: '/nowhere' });
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-type'], HTML_TYPE);
    assert.equal(res.body.length, 0);
  });
});

test('a path that differs from a route only by a trailing slash is redirected', async (t) => {
  const cases = [
    { method: 'GET', path: '/api/file/getusedcapacity/', status: 301, location: '/api/file/getusedcapacity' },
    { method: 'GET', path: '/api/file/getusedcapacity/?driveid=1&x=a%20b', status: 301, location: '/api/file/getusedcapacity?driveid=1&x=a%20b' },
    { method: 'GET', path: `${SET}/`, status: 301, location: SET },
    { method: 'GET', path: '/api/bing/', status: 301, location: '/api/bing' },
    { method: 'GET', path: '/front', status: 301, location: '/front/' },
    { method: 'GET', path: '/front?v=2', status: 301, location: '/front/?v=2' },
    // HEAD is answered as GET.
    { method: 'HEAD', path: '/front', status: 301, location: '/front/' },
    { method: 'POST', path: '/api/file/list/', status: 307, location: '/api/file/list' },
    // The query is passed on as sent: encoded line breaks stay encoded.
    { method: 'GET', path: '/api/bing/?a=%0D%0ASet-Cookie:%20x=1', status: 301, location: '/api/bing?a=%0D%0ASet-Cookie:%20x=1' },
  ];
  for (const c of cases) {
    await t.test(`${c.method} ${c.path}`, async () => {
      const res = await srv.request({ method: c.method, path: c.path });
      assert.equal(res.status, c.status, res.text.slice(0, 200));
      assert.equal(res.headers.location, c.location);
      assert.equal(res.headers['www-authenticate'], undefined, 'the redirect comes before any guard');
      assert.equal(res.headers['set-cookie'], undefined);
    });
  }
});

const DEV = 'http://127.0.0.1:3000';

test('development origins are admitted only when dev_origins names them', async (t) => {
  const preflight = (origin) => srv.request({
    method: 'OPTIONS',
    path: '/api/set/adduser',
    headers: { origin, 'access-control-request-method': 'POST', 'access-control-request-headers': 'authorization,content-type' },
  });
  const read = (origin) => srv.request({ method: 'POST', path: '/api/set/getdrivelist', headers: { origin, authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}`, 'content-type': 'application/json' }, body: '{}' });
  const CASES = [
    { setting: undefined, admitted: [], refused: [DEV, 'http://localhost:3000', 'http://[::1]:3000'] },
    { setting: '', admitted: [], refused: [DEV] },
    { setting: DEV, admitted: [DEV], refused: ['http://localhost:3000', 'http://127.0.0.1:3001'] },
    { setting: ` http://dev.example:8080 ,${DEV}, `, admitted: ['http://dev.example:8080', DEV], refused: ['http://dev.example'] },
  ];
  try {
    for (const c of CASES) {
      await t.test(`dev_origins ${JSON.stringify(c.setting)}`, async () => {
        srv.updateSettings({ dev_origins: c.setting });
        for (const origin of c.refused) {
          const res = await preflight(origin);
          assert.deepEqual([res.status, res.text, res.headers['access-control-allow-origin']], [403, '', undefined], `preflight ${origin}`);
          const r = await read(origin);
          assert.deepEqual([r.status, r.text], [403, ''], `request ${origin}`);
        }
        for (const origin of c.admitted) {
          const res = await preflight(origin);
          assert.equal(res.status, 204, `preflight ${origin}`);
          assert.equal(res.headers['access-control-allow-origin'], origin);
          const r = await read(origin);
          assert.equal(r.status, 200, r.text);
          assert.equal(r.headers['access-control-allow-origin'], origin);
        }
      });
    }
  } finally {
    srv.updateSettings({ dev_origins: ALLOWED.join(', ') });
  }
});
