// What another page of the same site can make a browser send with the
// user's cookie (an <img>, a form, a fetch): the JSON API takes the token
// only from the Authorization header, which only our own scripts set, while
// the routes a browser navigates to for a file's bytes still take the cookie
// or the query token.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { png } from './helpers/images.mjs';

let srv;
let cat;
let policy;
let alice; // { user, drive }
let admin;
let text; // alice's text file
let picture; // alice's picture

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  policy = cat.addPolicy('local', { path: './files' });
  alice = cat.localDrive(policy);
  admin = mintToken(srv.key(), { id: '1' });
  text = put('notes.txt', 'the notes');
  const bytes = png(40, 30, 3, (x, y) => [x * 6, y * 8, 90]);
  picture = put('pic.png', bytes, { content_hash: crypto.createHash('sha1').update(bytes).digest('hex') });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

function put(name, content, fields = {}) {
  const bytes = Buffer.from(content);
  const row = cat.file(alice.drive, name, { size: bytes.length, ...fields });
  const p = cat.onDisk(alice.drive, row.path);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return row;
}

const userExists = (id) => Boolean(cat.db.prepare('select id from karuv_users where id=?').get(id));

// How a request carries the token: the header our scripts send, or what a
// page of another port of this host gets the browser to send.
const CARRIERS = {
  header: (token) => ({ headers: { authorization: `Bearer ${token}` }, query: '' }),
  cookie: (token) => ({ headers: { cookie: `token=${encodeURIComponent(token)}` }, query: '' }),
  query: (token) => ({ headers: {}, query: `token=${encodeURIComponent(token)}` }),
};

function send({ method, p, body }, token, carrier) {
  const { headers, query } = CARRIERS[carrier](token);
  const sep = p.includes('?') ? '&' : '?';
  return srv.request({
    method,
    path: query ? `${p}${sep}${query}` : p,
    headers: body === undefined ? headers : { ...headers, 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

test('every /api route takes the token from the Authorization header alone', async (t) => {
  // Guarded routes of every kind: the token guard and the permission guard,
  // reads and the GET routes that change something.
  const ROUTES = [
    { method: 'GET', p: '/api/file/getusedcapacity?driveid=1' },
    { method: 'GET', p: '/api/file/getdrivelist' },
    { method: 'POST', p: '/api/file/list', body: { driveid: '1', p_file_id: 'root' } },
    { method: 'GET', p: '/api/file/delwebdav?id=999999' },
    { method: 'POST', p: '/api/notes/list', body: { page: 1, limit: 10 } },
    { method: 'GET', p: '/api/set/getpublicgroup' },
    { method: 'POST', p: '/api/set/getuserlist', body: { page: 1, limit: 10 } },
    { method: 'POST', p: '/api/set/setting', body: {} },
    { method: 'GET', p: '/api/set/delgroup?id=999999' },
    { method: 'GET', p: '/api/set/delploy?id=999999' },
    { method: 'POST', p: '/api/library/list', body: {} },
  ];
  for (const r of ROUTES) {
    await t.test(`${r.method} ${r.p}`, async () => {
      for (const carrier of ['cookie', 'query']) {
        const res = await send(r, admin, carrier);
        assert.equal(res.status, 401, `${carrier}: ${res.text}`);
        assert.equal(res.headers['www-authenticate'], 'JWT realm=karuvspace', carrier);
        assert.deepEqual(res.json(), { msg: 'auth header is empty', status: 401 }, carrier);
      }
      const served = await send(r, admin, 'header');
      assert.equal(served.status, 200, served.text);
      assert.equal(served.headers['www-authenticate'], undefined, served.text);
    });
  }

  await t.test('the token check', async () => {
    const r = { method: 'GET', p: '/api/checktoken' };
    for (const carrier of ['cookie', 'query']) assert.equal((await send(r, admin, carrier)).json().msg, '登录失效', carrier);
    assert.equal((await send(r, admin, 'header')).json().msg, '获取成功');
  });
});

test("a GET that deletes a user is refused with the administrator's cookie", async () => {
  const victim = cat.localDrive(policy).user;
  const r = { method: 'GET', p: `/api/set/deluser?id=${victim.id}` };
  for (const carrier of ['cookie', 'query']) {
    assert.equal((await send(r, admin, carrier)).status, 401, carrier);
    assert.ok(userExists(victim.id), `${carrier}: the user is still there`);
  }
  const res = await send(r, admin, 'header');
  assert.equal(res.json().status, 1, res.text);
  assert.ok(!userExists(victim.id), 'the header deletes it');
});

test('the cookie and the query token still open the routes of file bytes', async (t) => {
  const ROUTES = [
    { p: `/d/file/${text.file_id}/notes.txt`, bytes: Buffer.from('the notes') },
    { p: `/d/view/${text.file_id}/notes.txt`, bytes: Buffer.from('the notes') },
    { p: `/d/thumb/${picture.content_hash}`, bytes: fs.readFileSync(cat.onDisk(alice.drive, picture.path)) },
  ];
  for (const r of ROUTES) {
    for (const carrier of ['header', 'cookie', 'query']) {
      await t.test(`${r.p} by ${carrier}`, async () => {
        const res = await send({ method: 'GET', p: r.p }, alice.user.token, carrier);
        assert.equal(res.status, 200, res.text);
        assert.ok(res.body.equals(r.bytes), res.text.slice(0, 80));
      });
    }
  }
});
