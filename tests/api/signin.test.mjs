// Sign-in by password, the token check, QR sign-in through the app and the
// password change, against the real binary.
import { test, before, beforeEach, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { JSON_TYPE, goJson, mintToken, openDb, startServer } from './helpers/server.mjs';
import { pause } from './helpers/waits.mjs';

const require = createRequire(import.meta.url);
const jwt = require('jsonwebtoken');

const OFFICE_DEFAULT = 'https://view.officeapps.live.com/op/embed.aspx?src=';
const WEEK = 7 * 24 * 3600;
const DAY = 24 * 3600;
const now = () => Math.floor(Date.now() / 1000);

let srv;
let key;
let adminPassword;
let adminRegtime;
let drive1Addtime;
// Set in before(): QR entries whose lifetime the last test watches, and
// the secrets their browser was given.
let qrStart;
const qrSecrets = {};
const QR_EXPIRES = 'expire-waiting-0001';
const QR_RENEWED = 'expire-renewed-0001';
const QR_HANDED = 'expire-handedover1';

const legacy = (pw) => crypto.createHash('sha1')
  .update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');

// Accounts beside the seeded administrator (legacy hashes, as an older
// installation holds them):
//   2 carol  group 2, e-mail and mobile number as further sign-in names, two drives
//   3 olga   disabled, e-mail "twin"
//   4 tom    mobile "twin"
//   5 twin   user name "twin"
//   6 demo   the preview account
//   7 dan    for password changes
//   8 sym    a password with characters that need escaping in a query
//   9 lee    keeps its older hash until the sign-in without a passwordkey
const USERS = [
  { id: 2, group: 2, username: 'carol', email: 'carol@example.com', mobile: '13800000000', pw: 'pw-carol', status: 1, nickname: 'Carol <C>', regtime: 1700000000, last: 1700000100 },
  { id: 3, group: 1, username: 'olga', email: 'twin', mobile: '', pw: 'pw-olga', status: 0 },
  { id: 4, group: 1, username: 'tom', email: '', mobile: 'twin', pw: 'pw-four', status: 1 },
  { id: 5, group: 1, username: 'twin', email: '', mobile: '', pw: 'pw-five', status: 1 },
  { id: 6, group: 1, username: 'demo', email: '', mobile: '', pw: 'demo-pw', status: 1 },
  { id: 7, group: 1, username: 'dan', email: '', mobile: '', pw: 'pw-dan', status: 1 },
  { id: 8, group: 1, username: 'sym', email: '', mobile: '', pw: 'p&w+d %x=?#', status: 1 },
  { id: 9, group: 1, username: 'lee', email: '', mobile: '', pw: 'pw-lee', status: 1 },
];
const user = (name) => USERS.find((u) => u.username === name);

before(async () => {
  srv = await startServer();
  key = srv.key();
  const m = srv.stdout.match(/初始管理员密码: (\S+)/);
  assert.ok(m, srv.dump());
  adminPassword = m[1];

  const db = openDb(srv.dir);
  const add = db.prepare('insert into karuv_users (id,group_id,username,nickname,email,mobile,password,regtime,lastlogintime,status,login) values (?,?,?,?,?,?,?,?,?,?,0)');
  for (const u of USERS) {
    add.run(u.id, u.group, u.username, u.nickname ?? '', u.email, u.mobile, legacy(u.pw), u.regtime ?? 0, u.last ?? 0, u.status);
  }
  db.prepare("insert into karuv_ploy (id,title,name,status,alc,path,bucket,accesskeysecret) values (2,'oss1','oss',1,'private','pre','bkt','secret')").run();
  const addDrive = db.prepare('insert into karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?,?)');
  addDrive.run(2, 2, 2, 'oss drive', 'oss', 'back', 5 << 20, 1700000200);
  addDrive.run(3, 2, 99, 'orphan', 'local', 'back', 1, 1700000300); // its policy is gone
  addDrive.run(4, 2, 1, '默认空间', 'local', 'admin', 52428800, 1700000400);
  adminRegtime = db.prepare('select regtime from karuv_users where id=1').get().regtime;
  drive1Addtime = db.prepare('select addtime from karuv_drive where id=1').get().addtime;
  db.close();

  await makeExpiryEntries();
});

// The entries whose expiry the last test watches, written now.
async function makeExpiryEntries() {
  qrStart = Date.now();
  for (const code of [QR_EXPIRES, QR_RENEWED, QR_HANDED]) {
    const made = (await postJson('/api/getloginqrcode', { code, secret: qrSecrets[code] })).json();
    assert.equal(made.status, 1);
    qrSecrets[code] = made.secret;
  }
  const res = await postJson('/api/appqrlogin', { code: QR_HANDED, token: mintToken(key) });
  assert.equal(res.text, '{"status":1}');
}

after(async () => { await srv?.kill(); });

// Each test signs in from a client address of its own (as a proxy on
// loopback names it), so that the wrong passwords of one test never reach
// the per-client limit of the next (signin-guesses.test.mjs).
let clients = 0;
let client = '';
beforeEach(() => {
  clients += 1;
  client = `192.0.2.${clients}`;
});

function signIn(username, password, headers = {}) {
  const q = new URLSearchParams();
  if (username !== undefined) q.set('username', username);
  if (password !== undefined) q.set('password', password);
  return srv.get(`/api/checklogin?${q}`, { 'x-forwarded-for': client, ...headers });
}

function postJson(path, body, headers = {}) {
  return srv.request({
    method: 'POST',
    path,
    headers: { 'content-type': 'application/json', 'x-forwarded-for': client, ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

const bearer = (t) => ({ authorization: `Bearer ${t}` });
const checkToken = (headers = {}, query = '') => srv.get(`/api/checktoken${query}`, headers);

function assertReply(res, expected, what, httpStatus = 200) {
  const info = `${what}: ${res.status} ${res.text}`;
  assert.equal(res.status, httpStatus, info);
  assert.equal(res.headers['content-type'], JSON_TYPE, info);
  assert.equal(res.text, typeof expected === 'string' ? expected : goJson(expected), info);
}

function row(id) {
  const db = openDb(srv.dir, { readonly: true });
  try {
    return db.prepare('select * from karuv_users where id=?').get(id);
  } finally {
    db.close();
  }
}

// Records keep their declared key order.
const userJson = (u) => `{"id":${u.id},"group_id":0,"groupname":"","username":${goJson(u.username)},"nickname":${goJson(u.nickname)},"email":${goJson(u.email)},"password":"","regtime":${u.regtime},"lastlogintime":${u.lastlogintime},"localcapacity":0,"capacity":0,"login":0,"status":0}`;
const driveJson = (d) => `{"id":${d.id},"uid":0,"username":"","ployid":${d.ployid},"ployname":"","name":${goJson(d.name)},"type":${goJson(d.type)},"path":"","addby":"","capacity":${d.capacity},"addtime":${d.addtime},"region":"","endpoint":"","accesskeyid":"","accesskeysecret":"","bucket":"","domain":"","alc":${goJson(d.alc)},"thumb":0}`;

const adminDrives = () => `[${driveJson({ id: 1, ployid: 1, name: '本地磁盘', type: 'local', capacity: 1099511627776, addtime: drive1Addtime, alc: '' })}]`;
const carolDrives = `[${driveJson({ id: 2, ployid: 2, name: 'oss drive', type: 'oss', capacity: 5242880, addtime: 1700000200, alc: 'private' })},${driveJson({ id: 4, ployid: 1, name: '默认空间', type: 'local', capacity: 52428800, addtime: 1700000400, alc: '' })}]`;

function assertTokenOf(token, exp, id, from, to) {
  const claims = jwt.verify(token, key, { algorithms: ['HS256'] });
  assert.deepEqual(Object.keys(claims), ['exp', 'fzid', 'id', 'orig_iat']);
  assert.equal(claims.id, id);
  assert.equal(claims.fzid, '');
  assert.equal(claims.exp, exp);
  assert.equal(claims.exp - claims.orig_iat, WEEK);
  assert.ok(claims.orig_iat >= from && claims.orig_iat <= to, `orig_iat ${claims.orig_iat} not in [${from}, ${to}]`);
}

test('password sign-in of the seeded administrator, twice', async () => {
  const t0 = now();
  const first = await signIn('admin', adminPassword);
  const t1 = now();
  const a = first.json();
  assertTokenOf(a.token, a.expire, '1', t0, t1);
  const admin = { id: 1, username: 'admin', nickname: '', email: '', regtime: adminRegtime };
  assertReply(first,
    `{"canaria2":true,"data":${userJson({ ...admin, lastlogintime: 1612844127 })},"domaintitle":null,`
    + `"domainurl":"http://127.0.0.1:${srv.port}","drivelist":${adminDrives()},"expire":${a.expire},`
    + `"msg":"获取成功","status":1,"token":${goJson(a.token)},"version":"1.9.6"}`,
    'first sign-in');
  let r = row(1);
  assert.equal(r.login, 5);
  assert.ok(r.lastlogintime >= t0 && r.lastlogintime <= t1);
  const firstTime = r.lastlogintime;
  assert.match(r.password, /^\$argon2id\$/);

  // The second sign-in shows the time of the first; the base address follows
  // X-Forwarded-Proto and the title setting is passed as it stands.
  srv.updateSettings({ domain_title: 'Team <Drive> & co' });
  try {
    const second = await signIn('admin', adminPassword, { 'x-forwarded-proto': 'https' });
    const b = second.json();
    assertReply(second,
      `{"canaria2":true,"data":${userJson({ ...admin, lastlogintime: firstTime })},`
      + `"domaintitle":"Team \\u003cDrive\\u003e \\u0026 co","domainurl":"https://127.0.0.1:${srv.port}",`
      + `"drivelist":${adminDrives()},"expire":${b.expire},"msg":"获取成功","status":1,`
      + `"token":${goJson(b.token)},"version":"1.9.6"}`,
      'second sign-in');
  } finally {
    srv.updateSettings({ domain_title: undefined });
  }
  r = row(1);
  assert.equal(r.login, 6);
});

test('password sign-in refusals and the names an account answers to', async () => {
  const refusals = [
    { name: 'no query at all', user: undefined, pw: undefined, msg: '登录失败' },
    { name: 'empty user name', user: '', pw: adminPassword, msg: '登录失败' },
    { name: 'no password', user: 'admin', pw: undefined, msg: '登录失败' },
    { name: 'unknown name', user: 'nobody', pw: 'x', msg: '用户名不存在或禁用' },
    { name: 'wrong password', user: 'admin', pw: `${adminPassword}x`, msg: '密码错误' },
    { name: 'password in another case', user: 'carol', pw: 'PW-CAROL', msg: '密码错误' },
    { name: 'user name in another case', user: 'CAROL', pw: 'pw-carol', msg: '用户名不存在或禁用' },
    { name: 'disabled, right password', user: 'olga', pw: 'pw-olga', msg: '用户名不存在或禁用' },
    { name: 'several matches: the lowest active id is checked', user: 'twin', pw: 'pw-five', msg: '密码错误' },
    { name: 'the hash itself as the password', user: 'dan', pw: legacy('pw-dan'), msg: '密码错误' },
  ];
  const before = row(1).login;
  for (const c of refusals) {
    assertReply(await signIn(c.user, c.pw), { msg: c.msg, status: -1 }, c.name);
  }
  assert.equal(row(1).login, before, 'a refused sign-in is not counted');
  assert.equal(row(8).password, legacy(user('sym').pw), 'a refused sign-in upgrades nothing');

  const accepted = [
    { name: 'e-mail address', user: 'carol@example.com', pw: 'pw-carol', id: 2 },
    { name: 'mobile number', user: '13800000000', pw: 'pw-carol', id: 2 },
    { name: 'several matches: the lowest active id', user: 'twin', pw: 'pw-four', id: 4 },
    { name: 'escaped characters in the query', user: 'sym', pw: user('sym').pw, id: 8 },
  ];
  for (const c of accepted) {
    const res = await signIn(c.user, c.pw);
    const info = `${c.name}: ${res.text}`;
    assert.equal(res.json().status, 1, info);
    assert.equal(res.json().data.id, c.id, info);
    assert.equal(jwt.verify(res.json().token, key).id, String(c.id), info);
  }
  // "verify" is accepted and ignored.
  const res = await srv.get(`/api/checklogin?username=twin&password=pw-four&verify=${encodeURIComponent('{"x":1}')}`);
  assert.equal(res.json().status, 1, res.text);
});

test('a member of group 2 signs in with canaria2 false and its drives', async () => {
  const t0 = now();
  const res = await signIn('carol', 'pw-carol');
  const r = res.json();
  assertTokenOf(r.token, r.expire, '2', t0, now());
  // carol signed in by e-mail and mobile number above.
  const last = row(2).lastlogintime;
  assert.ok(last >= t0);
  assert.equal(typeof r.data.lastlogintime, 'number');
  assertReply(res,
    `{"canaria2":false,"data":${userJson({ id: 2, username: 'carol', nickname: 'Carol <C>', email: 'carol@example.com', regtime: 1700000000, lastlogintime: r.data.lastlogintime })},`
    + `"domaintitle":null,"domainurl":"http://127.0.0.1:${srv.port}","drivelist":${carolDrives},`
    + `"expire":${r.expire},"msg":"获取成功","status":1,"token":${goJson(r.token)},"version":"1.9.6"}`,
    'carol');
  assert.ok(r.data.lastlogintime >= t0 - 60 && r.data.lastlogintime <= last);
});

test('an older stored hash is upgraded at the sign-in that proves it', async () => {
  const u = user('dan');
  assert.equal(row(7).password, legacy(u.pw));
  assert.equal((await signIn('dan', 'wrong')).json().msg, '密码错误');
  assert.equal(row(7).password, legacy(u.pw), 'a wrong password leaves the old hash');

  assert.equal((await signIn('dan', u.pw)).json().status, 1);
  const upgraded = row(7).password;
  assert.match(upgraded, /^\$argon2id\$v=19\$m=19456,t=2,p=1\$/);
  assert.equal(row(7).login, 1);

  // The new hash proves the same password, and is not hashed again.
  assert.equal((await signIn('dan', u.pw)).json().status, 1);
  assert.equal(row(7).password, upgraded);
  assert.equal((await signIn('dan', 'wrong')).json().msg, '密码错误');
});

test('a sign-in without a passwordkey gets no token', async () => {
  const saved = srv.key();
  const before = row(1).login;
  srv.updateSettings({ passwordkey: '' });
  try {
    assertReply(await signIn('admin', adminPassword), { code: -1, message: '获取Token失败' }, 'empty key');
    // Without the key the older hashes cannot be proved at all.
    assertReply(await signIn('lee', 'pw-lee'), { msg: '密码错误', status: -1 }, 'older hash, no key');
  } finally {
    srv.updateSettings({ passwordkey: saved });
  }
  assert.equal(row(1).login, before);
  assert.equal(row(9).password, legacy('pw-lee'));
  assert.equal((await signIn('lee', 'pw-lee')).json().status, 1);
});

test('the token check: success, lookup order and settings', async () => {
  const admin = row(1);
  const token = mintToken(key);
  const expected = (s = {}) => `{"canaria2":true,"data":${userJson({ id: 1, username: 'admin', nickname: '', email: '', regtime: admin.regtime, lastlogintime: admin.lastlogintime })},`
    + `"domaintitle":${s.title ?? 'null'},"domainurl":"http://127.0.0.1:${srv.port}","drivelist":${adminDrives()},`
    + `"msg":"获取成功","officeviewtype":${goJson(s.type ?? 'custom')},"officeviewurl":${goJson(s.url ?? OFFICE_DEFAULT)},`
    + `"reguser":${goJson(s.reguser ?? '0')},"status":1,"version":"1.9.6"}`;

  assertReply(await checkToken(bearer(token)), expected(), 'header');
  // The header alone: a cookie or a query token is what another page of the
  // site can make the browser send.
  assertReply(await checkToken({}, `?token=${token}`), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'query');
  assertReply(await checkToken({ cookie: `a=b; token=${token}` }), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'cookie');
  assertReply(await checkToken(bearer('abc'), `?token=${token}`), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'bad header, good query');
  assertReply(await checkToken({ cookie: `token=${token}` }, '?token=abc'), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'bad query, good cookie');
  assertReply(await checkToken({ authorization: `bearer ${token}` }), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'lower-case head only');
  // The check writes nothing.
  assert.deepEqual(row(1), admin);

  srv.updateSettings({ reguser: '1', office_view_url: 'http://oo.local/view?u=', office_view_type: 'onlyoffice', domain_title: 'T' });
  try {
    assertReply(await checkToken(bearer(token)), expected({ reguser: '1', url: 'http://oo.local/view?u=', type: 'onlyoffice', title: '"T"' }), 'settings set');
    srv.updateSettings({ reguser: '', office_view_url: '', office_view_type: '' });
    assertReply(await checkToken(bearer(token)), expected({ reguser: '', title: '"T"' }), 'settings empty');
    assertReply(await checkToken(), { mailreset: false, msg: '登录失效', reguser: '', status: -1 }, 'no token, empty reguser');
    srv.updateSettings({ reguser: '1' });
    assertReply(await checkToken(), { mailreset: false, msg: '登录失效', reguser: '1', status: -1 }, 'no token, reguser 1');
  } finally {
    srv.updateSettings({ reguser: undefined, office_view_url: undefined, office_view_type: undefined, domain_title: undefined });
  }

  const carol = row(2);
  assertReply(await checkToken(bearer(mintToken(key, { id: '2' }))),
    `{"canaria2":false,"data":${userJson({ id: 2, username: 'carol', nickname: 'Carol <C>', email: 'carol@example.com', regtime: 1700000000, lastlogintime: carol.lastlogintime })},`
    + `"domaintitle":null,"domainurl":"http://127.0.0.1:${srv.port}","drivelist":${carolDrives},"msg":"获取成功",`
    + `"officeviewtype":"custom","officeviewurl":${goJson(OFFICE_DEFAULT)},"reguser":"0","status":1,"version":"1.9.6"}`,
    'group-2 member');
});

test('the token check refuses', async () => {
  const lapsed = { mailreset: false, msg: '登录失效', reguser: '0', status: -1 };
  const gone = { msg: '用户不存在或者禁用', status: -1 };
  const cases = [
    { name: 'no token', headers: {}, want: lapsed },
    { name: 'not a token', headers: bearer('abc'), want: lapsed },
    { name: 'expired (issued 8 days ago)', headers: bearer(mintToken(key, { iat: now() - 8 * DAY })), want: lapsed },
    { name: 'expired two seconds ago', headers: bearer(mintToken(key, { exp: now() - 2 })), want: lapsed },
    { name: 'issued 15 days ago, still unexpired', headers: bearer(mintToken(key, { iat: now() - 15 * DAY, exp: now() + DAY })), want: lapsed },
    { name: 'another key', headers: bearer(mintToken('k'.repeat(40))), want: lapsed },
    { name: 'HS512', headers: bearer(mintToken(key, { algorithm: 'HS512' })), want: lapsed },
    { name: 'numeric id claim', headers: bearer(mintToken(key, { claims: { exp: now() + DAY, fzid: '', id: 1, orig_iat: now() } })), want: lapsed },
    { name: 'disabled user', headers: bearer(mintToken(key, { id: '3' })), want: gone },
    { name: 'unknown user', headers: bearer(mintToken(key, { id: '999' })), want: gone },
    { name: 'id 0', headers: bearer(mintToken(key, { id: '0' })), want: gone },
    { name: 'id that is no number', headers: bearer(mintToken(key, { id: 'admin' })), want: gone },
  ];
  for (const c of cases) assertReply(await checkToken(c.headers), c.want, c.name);
  // Issued 13 days ago with a fresh expiry: still inside the 14 days.
  assert.equal((await checkToken(bearer(mintToken(key, { iat: now() - 13 * DAY, exp: now() + DAY })))).json().status, 1);
});

test('an unreadable drive list fails both sign-in and check', async () => {
  const db = openDb(srv.dir);
  const before = row(4);
  db.exec('alter table karuv_ploy rename to karuv_ploy_away');
  try {
    assertReply(await signIn('twin', 'pw-four'), { msg: '获取存储空间失败', status: -1 }, 'sign-in');
    assertReply(await checkToken(bearer(mintToken(key, { id: '4' }))), { msg: '获取存储空间失败', status: -1 }, 'check');
  } finally {
    db.exec('alter table karuv_ploy_away rename to karuv_ploy');
    db.close();
  }
  assert.equal(row(4).login, before.login, 'the failed sign-in is not counted');
  assert.match(srv.stdout, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} .*karuv_ploy/m, 'the error is logged');
  assert.equal((await signIn('twin', 'pw-four')).json().status, 1);
});

// ---- QR sign-in ----

// Chunks of a PNG, with every CRC checked.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function decodePng(buf) {
  assert.deepEqual([...buf.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const chunks = [];
  for (let at = 8; at < buf.length;) {
    const len = buf.readUInt32BE(at);
    const type = buf.toString('latin1', at + 4, at + 8);
    assert.equal(crc32(buf.subarray(at + 4, at + 8 + len)), buf.readUInt32BE(at + 8 + len), `CRC of ${type}`);
    chunks.push({ type, data: buf.subarray(at + 8, at + 8 + len) });
    at += 12 + len;
  }
  assert.deepEqual(chunks.map((c) => c.type), ['IHDR', 'IDAT', 'IEND']);
  const ihdr = chunks[0].data;
  const width = ihdr.readUInt32BE(0);
  const height = ihdr.readUInt32BE(4);
  assert.deepEqual([...ihdr.subarray(8)], [8, 0, 0, 0, 0], '8-bit gray, not interlaced');
  const raw = zlib.inflateSync(chunks[1].data);
  assert.equal(raw.length, (width + 1) * height);
  const px = [];
  for (let y = 0; y < height; y++) {
    assert.equal(raw[y * (width + 1)], 0, `filter of row ${y}`);
    px.push(raw.subarray(y * (width + 1) + 1, (y + 1) * (width + 1)));
  }
  return { width, height, px };
}

const getQr = (code, secret) => postJson('/api/getloginqrcode', { code, secret });
const pollQr = (code, secret) => postJson('/api/checkloginqrcode', { code, secret });
const handOver = (code, token) => postJson('/api/appqrlogin', { code, token });
const EXPIRED_QR = { msg: '二维码过期', status: 2 };
const WAITING = { data: '1', status: 1 };

test('the QR image', async () => {
  const code = crypto.randomBytes(12).toString('hex');
  const res = await getQr(code);
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], JSON_TYPE);
  const body = res.json();
  assert.deepEqual(Object.keys(body), ['data', 'secret', 'status']);
  assert.equal(body.status, 1);
  assert.match(body.secret, /^[0-9a-zA-Z]{32}$/);
  const prefix = 'data:image/png;base64,';
  assert.ok(body.data.startsWith(prefix), body.data.slice(0, 40));
  const b64 = body.data.slice(prefix.length);
  const png = Buffer.from(b64, 'base64');
  assert.equal(png.toString('base64'), b64, 'standard, padded Base64 of the bytes');
  const { width, height, px } = decodePng(png);
  assert.equal(width, 200);
  assert.equal(height, 200);
  for (const line of px) for (const v of line) assert.ok(v === 0 || v === 255, `pixel ${v}`);
  // Finder patterns reach the corners: no quiet zone.
  assert.equal(px[0][0], 0);
  assert.equal(px[0][199], 0);
  assert.equal(px[199][0], 0);
  assertReply(res, `{"data":${goJson(body.data)},"secret":"${body.secret}","status":1}`, 'envelope');
});

test('QR sign-in end to end, the app playing its part', async () => {
  const code = crypto.randomBytes(16).toString('base64url');
  assertReply(await pollQr(code), EXPIRED_QR, 'poll before the image');
  assertReply(await handOver(code, mintToken(key)), { msg: '二维码过期', status: -1 }, 'app before the image');
  assertReply(await pollQr(code), EXPIRED_QR, 'the app made no entry');

  const made = (await getQr(code)).json();
  assert.equal(made.status, 1);
  const { secret } = made;
  assertReply(await pollQr(code, secret), WAITING, 'waiting');
  assertReply(await pollQr(code, secret), WAITING, 'still waiting');
  // Someone who read the code off the screen, without the browser's secret.
  const watcher = [undefined, '', 'x'.repeat(32), secret.toLowerCase() === secret ? secret.toUpperCase() : secret.toLowerCase(), `${secret} `];
  for (const s of watcher) assertReply(await pollQr(code, s), EXPIRED_QR, `a watcher's poll with ${JSON.stringify(s)}`);
  assertReply(await getQr(code), { msg: '二维码已被使用，请刷新二维码', status: -1 }, 'a watcher remaking the code');
  assertReply(await getQr(code, 'x'.repeat(32)), { msg: '二维码已被使用，请刷新二维码', status: -1 }, 'a watcher remaking it with a guess');

  // The app signs in by password, then hands its token over.
  const app = (await signIn('carol', 'pw-carol')).json();
  assert.equal(app.status, 1);
  const bad = [
    { name: 'not a token', token: 'abc' },
    { name: 'expired', token: mintToken(key, { id: '2', iat: now() - 8 * DAY }) },
    { name: 'another key', token: mintToken('z'.repeat(40), { id: '2' }) },
    { name: 'id 0', token: mintToken(key, { id: '0' }) },
    { name: 'disabled user', token: mintToken(key, { id: '3' }) },
    { name: 'unknown user', token: mintToken(key, { id: '999' }) },
    { name: 'no fzid claim', token: mintToken(key, { claims: { exp: now() + DAY, id: '2', orig_iat: now() } }) },
  ];
  for (const c of bad) {
    assertReply(await handOver(code, c.token), { msg: '登录失效', status: -1 }, c.name);
    assertReply(await pollQr(code, secret), WAITING, `after ${c.name}`);
  }
  assertReply(await handOver(code, app.token), '{"status":1}', 'hand-over');

  // A watcher polling now gets nothing and takes nothing away.
  for (const s of watcher) assertReply(await pollQr(code, s), EXPIRED_QR, `a watcher's poll after the hand-over, ${JSON.stringify(s)}`);
  // The browser's poll receives the token once, and uses it as its own.
  assertReply(await pollQr(code, secret), { data: app.token, status: 1 }, 'poll after the hand-over');
  assertReply(await pollQr(code, secret), EXPIRED_QR, 'second poll');
  const check = (await checkToken(bearer(app.token))).json();
  assert.equal(check.status, 1);
  assert.equal(check.data.username, 'carol');
});

test('QR entries go back to waiting and take the latest token', async () => {
  const code = `again-${crypto.randomBytes(8).toString('hex')}`;
  const { secret } = (await getQr(code)).json();
  assertReply(await handOver(code, mintToken(key, { id: '4' })), '{"status":1}', 'first hand-over');
  // A new image for the same code, asked by its browser, puts it back to waiting.
  const again = (await getQr(code, secret)).json();
  assert.deepEqual([again.status, again.secret], [1, secret]);
  assertReply(await pollQr(code, secret), WAITING, 'after the new image');
  const t5 = mintToken(key, { id: '5' });
  assertReply(await handOver(code, mintToken(key, { id: '4' })), '{"status":1}', 'hand-over');
  assertReply(await handOver(code, t5), '{"status":1}', 'second hand-over replaces the token');
  assertReply(await pollQr(code, secret), { data: t5, status: 1 }, 'latest token');
});

test('QR codes and bodies that are refused', async () => {
  const routes = [
    { path: '/api/getloginqrcode', extra: {} },
    { path: '/api/checkloginqrcode', extra: {} },
    { path: '/api/appqrlogin', extra: { token: mintToken(key) } },
  ];
  const refused = { msg: '参数错误', status: -1 };
  for (const r of routes) {
    const cases = [
      { name: 'no code', body: { ...r.extra } },
      { name: 'empty code', body: { ...r.extra, code: '' } },
      { name: 'null code', body: { ...r.extra, code: null } },
      { name: '15 characters', body: { ...r.extra, code: 'a'.repeat(15) } },
      { name: '15 characters of several bytes each', body: { ...r.extra, code: '码'.repeat(15) } },
    ];
    for (const c of cases) assertReply(await postJson(r.path, c.body), refused, `${r.path} ${c.name}`);
    const bad = [
      { name: 'empty body', body: '' },
      { name: 'not JSON', body: 'code=abcdefghijklmnopq' },
      { name: 'an array', body: '[{"code":"abcdefghijklmnopq"}]' },
      { name: 'a text', body: '"abcdefghijklmnopq"' },
      { name: 'numeric code', body: JSON.stringify({ ...r.extra, code: 12345678901234567 }) },
      { name: 'code in a list', body: JSON.stringify({ ...r.extra, code: ['abcdefghijklmnopq'] }) },
    ];
    for (const c of bad) assertReply(await postJson(r.path, c.body), refused, `${r.path} ${c.name}`, 400);
  }
  // The app's token must be a text too, and present.
  assertReply(await postJson('/api/appqrlogin', { code: QR_EXPIRES, token: 5 }), refused, 'numeric token', 400);
  assertReply(await postJson('/api/appqrlogin', { code: QR_EXPIRES }), refused, 'no token');
  assertReply(await postJson('/api/appqrlogin', { code: QR_EXPIRES, token: '' }), refused, 'empty token');

  // Exactly 16 characters are enough; a code too long for any QR symbol is refused and leaves no entry.
  const sixteen = (await getQr('码'.repeat(16))).json();
  assert.equal(sixteen.status, 1);
  assertReply(await pollQr('码'.repeat(16), sixteen.secret), WAITING, '16 characters');
  const long = 'l'.repeat(3000); // 8-bit data: beyond the 2331 bytes of version 40
  assertReply(await getQr(long), refused, 'too long');
  assertReply(await pollQr(long), EXPIRED_QR, 'no entry for the long code');
});

// ---- Password change ----

const change = (token, body) => postJson('/api/file/changepassword', body, bearer(token));

test('password change refusals', async () => {
  const dan = mintToken(key, { id: '7' });
  const before = row(7).password;
  const res = await postJson('/api/file/changepassword', { oldpassword: 'a', password: 'b', repassword: 'b' });
  assert.equal(res.status, 401, 'behind the token guard');

  const cases = [
    { name: 'empty body', body: '', http: 400, msg: '数据提交错误' },
    { name: 'not JSON', body: 'oldpassword=a', http: 400, msg: '数据提交错误' },
    { name: 'an array', body: '[]', http: 400, msg: '数据提交错误' },
    { name: 'numeric password', body: { oldpassword: 'pw-dan', password: 123456, repassword: '123456' }, http: 400, msg: '数据提交错误' },
    { name: 'boolean old password', body: { oldpassword: true, password: 'x', repassword: 'x' }, http: 400, msg: '数据提交错误' },
    { name: 'nothing', body: {}, msg: '信息不能有空' },
    { name: 'no old password', body: { password: 'n', repassword: 'n' }, msg: '信息不能有空' },
    { name: 'empty repeat', body: { oldpassword: 'pw-dan', password: 'n', repassword: '' }, msg: '信息不能有空' },
    { name: 'repeat differs', body: { oldpassword: 'pw-dan', password: 'new pw', repassword: 'new pw ' }, msg: '两次密码输入不一致' },
    { name: 'repeat differs in case', body: { oldpassword: 'pw-dan', password: 'abc', repassword: 'ABC' }, msg: '两次密码输入不一致' },
    { name: 'wrong old password', body: { oldpassword: 'pw-dan!', password: 'n', repassword: 'n' }, msg: '原密码不正确' },
    { name: 'the stored hash as the old password', body: { oldpassword: before, password: 'n', repassword: 'n' }, msg: '原密码不正确' },
  ];
  for (const c of cases) {
    assertReply(await change(dan, c.body), { msg: c.msg, status: -1 }, c.name, c.http ?? 200);
  }
  assert.equal(row(7).password, before);

  // The preview account: a wrong old password is named first; a right one changes nothing.
  const demo = mintToken(key, { id: '6' });
  const demoHash = row(6).password;
  assertReply(await change(demo, { oldpassword: 'nope', password: 'n', repassword: 'n' }), { msg: '原密码不正确', status: -1 }, 'demo, wrong old');
  assertReply(await change(demo, { oldpassword: 'demo-pw', password: 'n', repassword: 'n' }), { msg: '预览用户不支持修改密码', status: -1 }, 'demo, right old');
  assert.equal(row(6).password, demoHash);
  assert.equal((await signIn('demo', 'demo-pw')).json().status, 1);
});

test('password change stores a new hash; earlier tokens end, the reply carries the next one', async () => {
  const u = user('sym');
  const token = (await signIn('sym', u.pw)).json().token;
  const first = row(8).password;
  assert.match(first, /^\$argon2id\$/);
  const changed = (await change(token, { oldpassword: u.pw, password: 'Zweites Passwort <2>', repassword: 'Zweites Passwort <2>' })).json();
  assert.deepEqual(Object.keys(changed), ['expire', 'msg', 'status', 'token']);
  assert.deepEqual([changed.msg, changed.status], ['修改密码成功', 1]);
  const next = jwt.verify(changed.token, key);
  assert.deepEqual([next.id, next.fzid, next.exp], ['8', '', changed.expire]);
  const second = row(8).password;
  assert.match(second, /^\$argon2id\$/);
  assert.notEqual(second, first);
  assertReply(await signIn('sym', u.pw), { msg: '密码错误', status: -1 }, 'old password');
  assert.equal((await signIn('sym', 'Zweites Passwort <2>')).json().status, 1);
  assertReply(await checkToken(bearer(token)), { mailreset: false, msg: '登录失效', reguser: '0', status: -1 }, 'the earlier token ends');
  assert.equal((await checkToken(bearer(changed.token))).json().status, 1, 'the handed token checks');

  // An account still holding the older hash form proves its old password too.
  const db = openDb(srv.dir);
  db.prepare('update karuv_users set password=? where id=8').run(legacy('old form'));
  db.close();
  assert.equal((await change(changed.token, { oldpassword: 'old form', password: 'third', repassword: 'third' })).json().msg, '修改密码成功', 'from the older form');
  assert.match(row(8).password, /^\$argon2id\$/);
  assert.equal((await signIn('sym', 'third')).json().status, 1);
});

// Last: QR entries made in before() live 60 seconds from their last write.
test('QR entries expire 60 seconds after their last write', async () => {
  const at = (s) => pause(Math.max(0, qrStart + s * 1000 - Date.now()));
  // On a slow machine the tests before this one may outlast the entries.
  if (Date.now() - qrStart > 30000) await makeExpiryEntries();
  await at(40);
  assertReply(await pollQr(QR_EXPIRES, qrSecrets[QR_EXPIRES]), WAITING, 'at 40 s');
  assert.equal((await getQr(QR_RENEWED, qrSecrets[QR_RENEWED])).json().status, 1);
  await at(62);
  assertReply(await pollQr(QR_EXPIRES, qrSecrets[QR_EXPIRES]), EXPIRED_QR, 'at 62 s');
  assertReply(await pollQr(QR_HANDED, qrSecrets[QR_HANDED]), EXPIRED_QR, 'handed over, at 62 s');
  assertReply(await handOver(QR_HANDED, mintToken(key)), { msg: '二维码过期', status: -1 }, 'hand-over after expiry');
  assertReply(await pollQr(QR_RENEWED, qrSecrets[QR_RENEWED]), WAITING, 'renewed at 40 s, still waiting at 62 s');
});
