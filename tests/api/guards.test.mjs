// Access tokens, the token guard and the permission guard, on the guarded
// routes that exist: their refusals and the replies behind them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { JSON_TYPE, goJson, mintToken, openDb, startServer } from './helpers/server.mjs';

const USED = '/api/file/getusedcapacity?driveid=1'; // token guard
const PUBLIC = '/api/file/getpublicgroup'; // token guard
const SET = '/api/set/getpublicgroup'; // token and rule
// A route of file bytes: the token guard looking in the cookie and the query
// too (every /api route takes the header alone).
const THUMB = '/d/thumb/0000000000000000000000000000000000000000';

// The seed groups and the one the fixture adds, rules blanked.
const GROUPS_BODY = '{"data":[{"id":1,"title":"默认分组","status":1,"rules":""},{"id":2,"title":"管理员","status":1,"rules":""},{"id":3,"title":"ops","status":1,"rules":""}],"msg":"获取成功","status":1}';

let srv;
let key;
let seedGroups;
const now = () => Math.floor(Date.now() / 1000);
const day = 24 * 3600;

before(async () => {
  srv = await startServer();
  key = srv.key();
  seedGroups = await srv.get(PUBLIC, bearer(mintToken(key)));
  const db = openDb(srv.dir);
  const addUser = db.prepare('insert into karuv_users (id, group_id, username, password, status) values (?, ?, ?, ?, ?)');
  addUser.run(2, 2, 'dave', 'x', 0); // disabled administrator-group member
  addUser.run(3, 1, 'bob', 'x', 1); // default group: no rules
  addUser.run(4, 2, 'erin', 'x', 1); // administrators' group with the seed rules
  addUser.run(5, 3, 'frank', 'x', 1); // own group with one rule, plus an extra row
  addUser.run(6, 99, 'gina', 'x', 1); // group that does not exist
  db.prepare("insert into karuv_auth_group (id, title, status, rules) values (3, 'ops', 1, '1')").run();
  db.prepare("insert into karuv_auth_user (uid, rules) values (5, '17'), (3, '17')").run();
  const addFile = db.prepare('insert into karuv_files (uid, drive_id, file_id, name, size, status) values (?, ?, ?, ?, ?, ?)');
  addFile.run(1, 1, 'a', 'a.bin', 100, 1);
  addFile.run(1, 1, 'b', 'b.bin', 23, 0); // in the trash: still counts
  addFile.run(1, 2, 'c', 'c.bin', 50, 1);
  addFile.run(3, 1, 'd', 'd.bin', 1000, 1);
  db.prepare("insert into karuv_album (uid, drive_id, file_id, resourceSize) values (1, 1, 'e', '7')").run();
  db.close();
});

after(async () => { await srv?.kill(); });

function bearer(token) { return { authorization: `Bearer ${token}` }; }

// The token with other claims but the original signature.
function swapPayload(token, claims) {
  const [h, , sig] = token.split('.');
  return `${h}.${Buffer.from(JSON.stringify(claims)).toString('base64url')}.${sig}`;
}

async function assertRefused(res, status, msg, what) {
  const info = `${what}: ${res.status} ${res.text}`;
  assert.equal(res.status, status, info);
  assert.equal(res.headers['www-authenticate'], 'JWT realm=karuvspace', info);
  assert.equal(res.headers['content-type'], JSON_TYPE, info);
  if (msg === undefined) {
    assert.deepEqual(Object.keys(res.json()).sort(), ['msg', 'status'], info);
    assert.equal(res.json().status, status, info);
  } else {
    assert.equal(res.text, goJson({ msg, status }), info);
  }
}

test('the public group list of a fresh database', () => {
  assert.equal(seedGroups.status, 200);
  assert.equal(seedGroups.headers['content-type'], JSON_TYPE);
  assert.equal(seedGroups.text, '{"data":[{"id":1,"title":"默认分组","status":1,"rules":""},{"id":2,"title":"管理员","status":1,"rules":""}],"msg":"获取成功","status":1}');
});

test('refusals of the guards', async (t) => {
  const good = mintToken(key);
  const expired = mintToken(key, { iat: now() - 8 * day });
  const cases = [
    { name: 'no token anywhere', paths: [USED, PUBLIC, SET], headers: {}, status: 401, msg: 'auth header is empty' },
    { name: 'no token anywhere', paths: [THUMB], headers: {}, status: 401, msg: 'query token is empty' },
    { name: 'lower-case bearer only', paths: [USED, SET], headers: { authorization: `bearer ${good}` }, status: 401, msg: 'auth header is invalid' },
    { name: 'lower-case bearer only', paths: [THUMB], headers: { authorization: `bearer ${good}` }, status: 401, msg: 'query token is empty' },
    { name: 'head word without a token', paths: [USED], headers: { authorization: 'Bearer' }, status: 401, msg: 'auth header is invalid' },
    { name: 'a good cookie alone', paths: [USED, PUBLIC, SET], headers: { cookie: `token=${good}` }, status: 401, msg: 'auth header is empty' },
    { name: 'a good cookie beside a lower-case bearer', paths: [SET], headers: { authorization: `bearer ${good}`, cookie: `token=${good}` }, status: 401, msg: 'auth header is invalid' },
    { name: 'good cookie, expired header token', paths: [USED, SET], headers: { ...bearer(expired), cookie: `token=${good}` }, status: 401, msg: 'Token is expired' },
    { name: 'issued 8 days ago', paths: [USED, SET], headers: bearer(expired), status: 401, msg: 'Token is expired' },
    { name: 'expired two seconds ago', paths: [USED], headers: bearer(mintToken(key, { exp: now() - 2 })), status: 401, msg: 'Token is expired' },
    { name: 'another key', paths: [USED, SET], headers: bearer(mintToken('0'.repeat(40))), status: 401, msg: 'signature is invalid' },
    { name: 'another key and expired', paths: [USED], headers: bearer(mintToken('0'.repeat(40), { iat: now() - 8 * day })), status: 401, msg: 'signature is invalid' },
    { name: 'HS512 with the right key', paths: [USED, SET], headers: bearer(mintToken(key, { algorithm: 'HS512' })), status: 401, msg: 'invalid signing algorithm' },
    { name: 'not a token', paths: [USED, SET], headers: bearer('abc'), status: 401, msg: 'token contains an invalid number of segments' },
    { name: 'not a token, in the cookie', paths: [THUMB], headers: { cookie: 'token=abc' }, status: 401, msg: 'token contains an invalid number of segments' },
    { name: 'unsigned (alg none)', paths: [USED, SET], headers: bearer(mintToken(null, { algorithm: 'none' })), status: 401 },
    { name: 'numeric id claim', paths: [USED, SET], headers: bearer(mintToken(key, { claims: { exp: now() + day, fzid: '', id: 1, orig_iat: now() } })), status: 401 },
    { name: 'no fzid claim', paths: [USED], headers: bearer(mintToken(key, { claims: { exp: now() + day, id: '1', orig_iat: now() } })), status: 401 },
    { name: 'two blanks after the head word', paths: [USED], headers: { authorization: `Bearer  ${good}` }, status: 401 },
    { name: 'not valid before a future nbf', paths: [USED, SET], headers: bearer(mintToken(key, { claims: { exp: now() + day, fzid: '', id: '1', orig_iat: now(), nbf: now() + 3600 } })), status: 401 },
    { name: 'issued in the future (iat)', paths: [USED], headers: bearer(mintToken(key, { claims: { exp: now() + day, fzid: '', id: '1', orig_iat: now(), iat: now() + 3600 } })), status: 401 },
    { name: 'signature cut off', paths: [USED], headers: bearer(good.slice(0, good.lastIndexOf('.') + 1)), status: 401 },
    { name: 'claims swapped under a good signature', paths: [USED], headers: bearer(swapPayload(good, { exp: now() + day, fzid: '', id: '2', orig_iat: now() })), status: 401, msg: 'signature is invalid' },
    { name: 'id "0"', paths: [USED, PUBLIC, SET], headers: bearer(mintToken(key, { id: '0' })), status: 403, msg: '您没有访问权限' },
    { name: 'id "-1"', paths: [USED, SET], headers: bearer(mintToken(key, { id: '-1' })), status: 403, msg: '您没有访问权限' },
    { name: 'id that is no number', paths: [USED, SET], headers: bearer(mintToken(key, { id: 'admin' })), status: 403, msg: '您没有访问权限' },
    { name: 'user that does not exist', paths: [USED, SET], headers: bearer(mintToken(key, { id: '999' })), status: 403, msg: '您没有访问权限' },
    { name: 'disabled user', paths: [USED, PUBLIC], headers: bearer(mintToken(key, { id: '2' })), status: 403, msg: '您没有访问权限' },
    { name: 'default-group user on a rule route', paths: [SET], headers: bearer(mintToken(key, { id: '3' })), status: 403, msg: '您没有访问权限' },
    { name: 'user whose group does not exist', paths: [SET], headers: bearer(mintToken(key, { id: '6' })), status: 403, msg: '您没有访问权限' },
  ];
  for (const c of cases) {
    for (const p of c.paths) {
      await t.test(`${c.name} on ${p}`, async () => {
        await assertRefused(await srv.get(p, c.headers), c.status, c.msg, `${c.name} ${p}`);
      });
    }
  }
});

test('admitted requests', async (t) => {
  const good = mintToken(key);
  const cases = [
    { name: 'Bearer header', headers: bearer(good) },
    { name: 'header wins over a bad query token', headers: bearer(good), query: 'token=abc' },
    { name: 'header beside a bad cookie', headers: { ...bearer(good), cookie: 'token=abc' } },
    { name: 'expiring in a minute', headers: bearer(mintToken(key, { exp: now() + 60 })) },
    { name: 'issued 13 days ago but not expired', headers: bearer(mintToken(key, { iat: now() - 13 * day, exp: now() + 60 })) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const q = c.query ? `?${c.query}` : '';
      const res = await srv.get(SET + q, c.headers);
      assert.equal(res.status, 200, `${c.name}: ${res.text}`);
      assert.equal(res.headers['content-type'], JSON_TYPE);
      assert.equal(res.text, GROUPS_BODY);
      assert.equal(res.headers['www-authenticate'], undefined);
    });
  }
});

test('the routes of file bytes take the cookie and the query token as well', async (t) => {
  const good = mintToken(key);
  const cases = [
    { name: 'Bearer header', headers: bearer(good) },
    { name: 'cookie only', headers: { cookie: `token=${good}` } },
    { name: 'cookie among others', headers: { cookie: `a=1; token=${good}; b=2` } },
    { name: 'lower-case bearer header with a good cookie', headers: { authorization: `bearer ${mintToken('0'.repeat(40))}`, cookie: `token=${good}` } },
    { name: 'query only', headers: {}, query: `token=${good}` },
    { name: 'URL-encoded cookie', headers: { cookie: `token=${good.replace(/\./g, '%2E')}` } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const q = c.query ? `?${c.query}` : '';
      const res = await srv.get(THUMB + q, c.headers);
      // The thumbnail's own answer for a hash it does not know: the guard let it through.
      assert.equal(res.status, 200, `${c.name}: ${res.text}`);
      assert.equal(res.headers['www-authenticate'], undefined);
      assert.equal(res.json().status, -1, res.text);
    });
  }
});

test('the permission guard follows the rights of groups and extra rows', async (t) => {
  const cases = [
    { user: '1', who: 'super administrator', status: 200 },
    { user: '4', who: 'administrators group with the seed rules', status: 200 },
    { user: '3', who: 'default group: its extra row is not consulted', status: 403 },
    { user: '5', who: 'group with rules, extra row adds the rule', status: 200 },
  ];
  for (const c of cases) {
    await t.test(c.who, async () => {
      const res = await srv.get(SET, bearer(mintToken(key, { id: c.user })));
      assert.equal(res.status, c.status, `${c.who}: ${res.text}`);
    });
  }
  await t.test('the token guard admits any active user', async () => {
    const res = await srv.get(PUBLIC, bearer(mintToken(key, { id: '3' })));
    assert.equal(res.status, 200, res.text);
    assert.equal(res.text, GROUPS_BODY);
  });
});

test('used capacity sums the files and album rows of the user and drive', async (t) => {
  const cases = [
    { user: '1', q: 'driveid=1', body: { data: 130, msg: '获取成功', status: 1 } },
    { user: '1', q: 'driveid=2', body: { data: 50, msg: '获取成功', status: 1 } },
    { user: '1', q: 'driveid=7', body: { data: 0, msg: '获取成功', status: 1 } },
    { user: '3', q: 'driveid=1', body: { data: 1000, msg: '获取成功', status: 1 } },
    { user: '1', q: 'driveid=', body: { msg: '存储空间错误', status: -1 } },
    { user: '1', q: '', body: { msg: '存储空间错误', status: -1 } },
  ];
  for (const c of cases) {
    await t.test(`user ${c.user} ?${c.q}`, async () => {
      const res = await srv.get(`/api/file/getusedcapacity?${c.q}`, bearer(mintToken(key, { id: c.user })));
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], JSON_TYPE);
      assert.equal(res.text, goJson(c.body));
    });
  }
});

test('super administrators are read from the settings at every request', async () => {
  const token = bearer(mintToken(key));
  const cases = [
    { admins: 'root,Admin, admin,admin ', status: 403 }, // letter case and blanks count
    { admins: '', status: 403 },
    { admins: 'root,admin', status: 200 },
    { admins: 'admin', status: 200 },
  ];
  try {
    for (const c of cases) {
      srv.updateSettings({ auth_admin_user: c.admins });
      const res = await srv.get(SET, token);
      assert.equal(res.status, c.status, `auth_admin_user ${JSON.stringify(c.admins)}: ${res.text}`);
      if (c.status === 403) await assertRefused(res, 403, '您没有访问权限', c.admins);
      // The token guard does not look at super administrators.
      assert.equal((await srv.get(PUBLIC, token)).status, 200);
    }
  } finally {
    srv.updateSettings({ auth_admin_user: 'admin' });
  }
});

test('spellings of a guarded path never reach the handler without the right', async (t) => {
  const bob = bearer(mintToken(key, { id: '3' }));
  const cases = [
    // no token at all
    ...[
      '/api/file/getusedcapacit%79?driveid=1', '/api/file//getusedcapacity?driveid=1', '/api/file/./getusedcapacity?driveid=1',
      '/api/./file/getpublicgroup', '/api/set/../file/getpublicgroup', '/API/file/getpublicgroup', '/api/file/getpublicgroup%2f',
      '/api/file%2fgetpublicgroup', '/api/set/%67etpublicgroup', '/api/set/getpublicgroup;x', '/api/set/getpublicgroup%00',
    ].map((p) => ({ p, headers: {} })),
    // a default-group user on the rule route
    ...[
      '/api/set/getpublicgroup', '/API/SET/GETPUBLICGROUP', '/api/SET/getpublicgroup', '/api/set//getpublicgroup',
      '/api/set/./getpublicgroup', '/api/set/getpublic%67roup', '/api/set/getpublicgroup?x=/api/file/getpublicgroup',
      '/api/file/../set/getpublicgroup', '/api//set/getpublicgroup',
    ].map((p) => ({ p, headers: bob })),
  ];
  for (const c of cases) {
    await t.test(`${c.headers.authorization ? 'bob' : 'anonymous'} ${c.p}`, async () => {
      const res = await srv.get(c.p, c.headers);
      assert.ok(!res.text.includes('获取成功'), `${c.p}: ${res.status} ${res.text.slice(0, 120)}`);
    });
  }
});

test('many requests at once are all answered rightly', async () => {
  const admin = bearer(mintToken(key));
  const jobs = [];
  for (let i = 0; i < 120; i += 1) {
    const kind = i % 4;
    if (kind === 0) jobs.push(srv.get(SET, admin).then((r) => assert.equal(r.text, GROUPS_BODY)));
    if (kind === 1) jobs.push(srv.get(USED, admin).then((r) => assert.equal(r.text, '{"data":130,"msg":"获取成功","status":1}')));
    if (kind === 2) jobs.push(srv.get(SET, bearer(mintToken(key, { id: '3' }))).then((r) => assert.equal(r.status, 403)));
    if (kind === 3) jobs.push(srv.get('/nowhere').then((r) => assert.equal(r.status, 200)));
  }
  await Promise.all(jobs);
});
