// E-mail codes, self-registration and the password reset, against the real
// binary and real SMTP peers (npm smtp-server) on loopback: TLS from the
// first byte on port 465, STARTTLS, and a peer without STARTTLS. Code mails
// are limited per address and per client (code-limits.test.mjs): the
// server's clock is moved on before each code request.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { JSON_TYPE, goJson, makeWorkdir, openDb, setTestClock, startServer } from './helpers/server.mjs';
import { codeOf, decodeWords, makeCertificates, parseMail, smtpSettings, startSmtp } from './helpers/smtp.mjs';

const require = createRequire(import.meta.url);
const jwt = require('jsonwebtoken');

const WEEK = 7 * 24 * 3600;
// The server's clock: the real one moved on by `shift` seconds.
let shift = 0;
let clockFile;
const now = () => Math.floor(Date.now() / 1000) + shift;
function later(seconds) {
  shift += seconds;
  setTestClock(clockFile, String(shift));
}

// Port 465 on an address of its own, so that other suites' peers never collide with it.
const TLS_HOST = '127.46.5.1';
// Reaches this machine's loopback listeners, but is no loopback name: karuv
// treats a server there as one on another host.
const REMOTE = '0.0.0.0';
const MAIL_USER = 'noreply@karuv.test';
const MAIL_PASS = 'mail-secret-Z9';
const MAIL_NAME = 'karuv 云盘';
const SITE_TITLE = '测试云盘';

const SENT = { msg: '验证码发送成功，有效期10分钟', status: 1 };
const refusal = (msg) => ({ msg, status: -1 });

let srv;
let key;
let certs;
let tls465 = null;
let tls465Skip = '';
let starttls;
let plain;
let untrusted;
let misnamed;

const legacy = (pw) => crypto.createHash('sha1')
  .update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');

// Accounts beside the administrator: rita (active), olga (disabled).
const PEOPLE = [
  { id: 20, username: 'rita', email: 'rita@example.com', pw: 'pw-rita', status: 1 },
  { id: 21, username: 'olga', email: 'olga@example.com', pw: 'pw-olga', status: 0 },
];

before(async () => {
  const work = await makeWorkdir('karuv-mail');
  certs = makeCertificates(path.join(work, 'certs'), { dns: ['localhost'], ips: ['127.0.0.1', REMOTE, TLS_HOST] });
  const common = { key: certs.key, cert: certs.cert, user: MAIL_USER, pass: MAIL_PASS };
  try {
    tls465 = await startSmtp({ mode: 'tls', host: TLS_HOST, port: 465, ...common });
  } catch (e) {
    tls465Skip = `port 465 cannot be bound here (${e.code || e.message})`;
  }
  starttls = await startSmtp({ mode: 'starttls', ...common });
  plain = await startSmtp({ mode: 'plain', ...common });
  untrusted = await startSmtp({ mode: 'starttls', ...common, key: certs.untrustedKey, cert: certs.untrustedCert });
  // A trusted certificate, but not for this address.
  misnamed = await startSmtp({ mode: 'starttls', host: '127.0.0.2', ...common });

  clockFile = path.join(work, 'clock-shift');
  srv = await startServer({
    settings: { reguser: '1', domain_title: SITE_TITLE, ...mailTo(starttls) },
    env: { KARUV_EXTRA_CA: certs.caFile, KARUV_TEST_CLOCK_FILE: clockFile },
  });
  key = srv.key();
  const db = openDb(srv.dir);
  const add = db.prepare('insert into karuv_users (id,group_id,username,email,password,regtime,status) values (?,1,?,?,?,1700000000,?)');
  for (const p of PEOPLE) add.run(p.id, p.username, p.email, legacy(p.pw), p.status);
  db.close();
});

after(async () => {
  await srv?.kill();
  for (const p of [tls465, starttls, plain, untrusted, misnamed]) await p?.close();
});

function mailTo(peer, host = peer.host) {
  return smtpSettings(peer, { host, user: MAIL_USER, pass: MAIL_PASS, name: MAIL_NAME });
}

function useMail(peer, host) {
  srv.updateSettings(mailTo(peer, host));
  for (const p of [tls465, starttls, plain, untrusted, misnamed]) p?.reset();
}

function post(p, body) {
  return srv.request({
    method: 'POST',
    path: p,
    headers: { 'content-type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

function assertReply(res, expected, what, httpStatus = 200) {
  const info = `${what}: ${res.status} ${res.text}\n${srv.dump().slice(-2000)}`;
  assert.equal(res.status, httpStatus, info);
  assert.equal(res.headers['content-type'], JSON_TYPE, info);
  assert.equal(res.text, goJson(expected), info);
}

// Twelve minutes on by default, so that no address gets more than five codes
// an hour; an earlier code has expired by then.
function sendCode(email, leixing, { after = 721 } = {}) {
  later(after);
  return post('/api/sendemailyanzhengma', { email, leixing });
}

// Requests a code and answers it with the message that carried it.
async function mailedCode(peer, email, leixing) {
  const before = peer.log.messages.length;
  assertReply(await sendCode(email, leixing), SENT, `${leixing} code for ${email}`);
  assert.equal(peer.log.messages.length, before + 1, 'one message arrived');
  const message = peer.log.messages.at(-1);
  return { code: codeOf(message), message };
}

const register = (fields) => post('/api/register', { repassword: fields.password, ...fields });
const reset = (fields) => post('/api/resetpassword', { repassword: fields.password, ...fields });

function signIn(username, password) {
  return srv.get(`/api/checklogin?${new URLSearchParams({ username, password })}`);
}

function query(sql, ...args) {
  const db = openDb(srv.dir, { readonly: true });
  try {
    return db.prepare(sql).all(...args);
  } finally {
    db.close();
  }
}

function exec(sql, ...args) {
  const db = openDb(srv.dir);
  try {
    db.prepare(sql).run(...args);
  } finally {
    db.close();
  }
}

const userJson = (u) => `{"id":${u.id},"group_id":0,"groupname":"","username":${goJson(u.username)},"nickname":"","email":${goJson(u.email)},"password":"","regtime":${u.regtime},"lastlogintime":${u.lastlogintime},"localcapacity":0,"capacity":0,"login":0,"status":0}`;
const driveJson = (d) => `{"id":${d.id},"uid":0,"username":"","ployid":${d.ployid},"ployname":"","name":"默认空间","type":${goJson(d.type)},"path":"","addby":"","capacity":${d.capacity},"addtime":${d.addtime},"region":"","endpoint":"","accesskeyid":"","accesskeysecret":"","bucket":"","domain":"","alc":${goJson(d.alc)},"thumb":0}`;

test('a registration code over TLS from the first byte, the message as received, and the registration it allows',
  { skip: tls465Skip || false }, async (t) => {
    if (!tls465) return t.skip(tls465Skip);
    useMail(tls465);
    const email = 'new.user@example.com';
    const t0 = now();
    const { code, message } = await mailedCode(tls465, email, 'reg');

    // Envelope and session: TLS throughout, one login with the settings' credentials.
    assert.equal(message.from, MAIL_USER);
    assert.deepEqual(message.to, [email]);
    assert.equal(message.secure, true);
    assert.deepEqual(tls465.log.auths.map(({ username, password, secure }) => ({ username, password, secure })),
      [{ username: MAIL_USER, password: MAIL_PASS, secure: true }]);

    // The message itself.
    const mail = parseMail(message.raw);
    assert.equal(mail.bareLf, false, 'CRLF line ends only');
    assert.match(mail.header('subject'), /^=\?UTF-8\?B\?/);
    assert.equal(decodeWords(mail.header('subject')), '邮箱验证');
    assert.match(mail.header('from'), /^=\?UTF-8\?B\?[^ ]+\?= <noreply@karuv\.test>$/);
    assert.equal(decodeWords(mail.header('from')), `${MAIL_NAME} <${MAIL_USER}>`);
    assert.equal(mail.header('to'), `<${email}>`);
    assert.equal(mail.header('mime-version'), '1.0');
    assert.equal(mail.header('content-type'), 'multipart/alternative; boundary="=_karuv_alternative"');
    assert.deepEqual(mail.parts.map((p) => [p.header('content-type'), p.header('content-transfer-encoding')]),
      [['text/plain; charset=UTF-8', 'base64'], ['text/html; charset=UTF-8', 'base64']]);
    assert.equal(mail.parts[0].body, `感谢注册${SITE_TITLE}\r\n本次验证码为：${code}，请妥善保管，有效期为十分钟。\r\n感谢您的注册`);
    assert.match(mail.header('message-id'), /^<[0-9A-Za-z]{16,}@karuv\.test>$/);
    const date = Date.parse(mail.header('date')) / 1000;
    assert.ok(date >= t0 - 1 && date <= now() + 1, `Date ${mail.header('date')}`);
    assert.equal(mail.body, `感谢注册${SITE_TITLE} <br> 本次验证码为：${code}，请妥善保管，有效期为十分钟。<br>感谢您的注册`);
    assert.ok(Number(code) >= 100000 && Number(code) <= 999998, code);

    // Registration signs the new user in at once.
    const password = 'pw-新的-1';
    const t1 = now();
    const res = await register({ username: 'newbie', email, password, code });
    const t2 = now();
    const reply = res.json();
    assert.equal(reply.status, 1, res.text);
    const [row] = query('select * from karuv_users where username=?', 'newbie');
    assert.equal(row.email, email);
    assert.equal(row.group_id, 1);
    assert.equal(row.status, 1);
    assert.equal(row.login, 1);
    assert.match(row.password, /^\$argon2id\$/);
    assert.ok(row.regtime >= t1 && row.regtime <= t2);
    assert.equal(row.lastlogintime, row.regtime);
    const drives = query('select * from karuv_drive where uid=?', row.id);
    assert.equal(drives.length, 1);
    assert.deepEqual({ ...drives[0], id: 0, addtime: 0 },
      { id: 0, uid: row.id, ployid: 1, name: '默认空间', type: 'local', addby: 'user', capacity: 50 * 2 ** 20, addtime: 0 });
    assert.equal(drives[0].addtime, row.regtime);

    // The password sign-in reply without canaria2; the account as read before the login was counted.
    assert.equal(res.headers['content-type'], JSON_TYPE);
    assert.equal(res.text,
      `{"data":${userJson({ id: row.id, username: 'newbie', email, regtime: row.regtime, lastlogintime: 0 })},`
      + `"domaintitle":${goJson(SITE_TITLE)},"domainurl":"http://127.0.0.1:${srv.port}",`
      + `"drivelist":[${driveJson({ id: drives[0].id, ployid: 1, type: 'local', capacity: 52428800, addtime: drives[0].addtime, alc: '' })}],`
      + `"expire":${reply.expire},"msg":"获取成功","status":1,"token":${goJson(reply.token)},"version":"1.9.6"}`);
    const claims = jwt.verify(reply.token, key, { algorithms: ['HS256'] });
    assert.deepEqual(claims, { exp: reply.expire, fzid: '', id: String(row.id), orig_iat: claims.orig_iat });
    assert.equal(claims.exp - claims.orig_iat, WEEK);
    const check = (await srv.get('/api/checktoken', { authorization: `Bearer ${reply.token}` })).json();
    assert.equal(check.status, 1);
    assert.equal(check.data.username, 'newbie');

    // The new password signs in and shows the drive; the code is gone.
    const signed = (await signIn('newbie', password)).json();
    assert.equal(signed.status, 1);
    assert.deepEqual(signed.drivelist.map((d) => [d.name, d.capacity]), [['默认空间', 52428800]]);
    assertReply(await register({ username: 'newbie2', email, password, code }), refusal('获取缓存失败'), 'used code');
  });

test('STARTTLS when offered, and a password reset by code', async () => {
  useMail(starttls);
  const rita = PEOPLE[0];
  const { code, message } = await mailedCode(starttls, rita.email, 'forget');
  assert.equal(message.secure, true);
  assert.deepEqual(starttls.log.auths.map((a) => a.secure), [true], 'AUTH only after STARTTLS');
  const mail = parseMail(message.raw);
  assert.equal(decodeWords(mail.header('subject')), '找回密码');
  assert.equal(mail.body, `您正在通过邮箱找回密码，验证码为：${code}，如不是您亲自操作请忽略。请妥善保管，有效期十分钟。感谢您的支持！`);

  const wrong = String((Number(code) - 100000 + 1) % 899999 + 100000);
  assertReply(await reset({ email: rita.email, password: 'pw-rita-2', code: wrong }), refusal('验证码错误'), 'wrong code');
  assertReply(await reset({ email: rita.email, password: 'pw-rita-2', code }), { msg: '重置密码成功，请登录', status: 1 }, 'reset');
  assert.equal((await signIn('rita', 'pw-rita-2')).json().status, 1);
  assert.equal((await signIn('rita', rita.pw)).json().msg, '密码错误');
  assert.match(query('select password from karuv_users where id=?', rita.id)[0].password, /^\$argon2id\$/);
  assertReply(await reset({ email: rita.email, password: 'pw-rita-3', code }), refusal('验证码错误'), 'used code');
  rita.pw = 'pw-rita-2';
});

test('without STARTTLS, credentials go only to a loopback server; off loopback TLS is required', async () => {
  // Loopback: the plain connection is used, with its login.
  useMail(plain);
  const { message, code } = await mailedCode(plain, 'bind@example.com', 'bangding');
  assert.equal(message.secure, false);
  assert.deepEqual(plain.log.auths.map((a) => [a.username, a.secure]), [[MAIL_USER, false]]);
  assert.equal(decodeWords(parseMail(message.raw).header('subject')), '用户绑定邮箱验证');

  // Another host without STARTTLS: refused after the greeting, before any AUTH.
  useMail(plain, REMOTE);
  const mark = srv.mark();
  assertReply(await sendCode('bind@example.com', 'bangding', { after: 61 }), refusal('验证码发送失败'), 'plain peer off loopback');
  assert.equal(plain.log.connections, 1, 'the server was reached');
  assert.deepEqual(plain.log.auths, []);
  assert.deepEqual(plain.log.messages, []);
  const logged = await srv.waitForLine(mark, (l) => /^\d{4}\/\d\d\/\d\d /.test(l));
  assert.ok(logged.length > 0, 'the failure is logged');
  assert.ok(!srv.since(mark).includes(MAIL_PASS), 'the password is never printed');
  // A failed sending stores nothing: the earlier code still holds.
  assert.equal((await register({ username: 'binder', email: 'bind@example.com', password: 'p', code })).json().status, 1);

  // Another host with STARTTLS: upgraded before the login.
  useMail(starttls, REMOTE);
  const remote = await mailedCode(starttls, 'bind@example.com', 'bangding');
  assert.equal(remote.message.secure, true);
  assert.deepEqual(starttls.log.auths.map((a) => a.secure), [true]);
});

test('certificates are checked: an untrusted one or a wrong name fails before any login', async () => {
  const cases = [
    { name: 'untrusted certificate on loopback', peer: untrusted, host: '127.0.0.1' },
    { name: 'untrusted certificate off loopback', peer: untrusted, host: REMOTE },
    { name: 'certificate for other names', peer: misnamed, host: '127.0.0.2' },
  ];
  for (const c of cases) {
    useMail(c.peer, c.host);
    assertReply(await sendCode('cert@example.com', 'bangding'), refusal('验证码发送失败'), c.name);
    assert.equal(c.peer.log.connections, 1, c.name);
    assert.deepEqual(c.peer.log.auths, [], c.name);
    assert.deepEqual(c.peer.log.messages, [], c.name);
  }
});

test('a client\'s tries at a code end after five wrong ones', async () => {
  useMail(starttls);
  const rita = PEOPLE[0];
  const wrongOf = (code) => String(code === '100000' ? 100001 : 100000);

  // Four wrong tries leave the code usable.
  let { code } = await mailedCode(starttls, rita.email, 'forget');
  for (let i = 0; i < 4; i += 1) {
    assertReply(await reset({ email: rita.email, password: 'x', code: wrongOf(code) }), refusal('验证码错误'), `try ${i + 1}`);
  }
  assertReply(await reset({ email: rita.email, password: 'pw-rita-4', code }), { msg: '重置密码成功，请登录', status: 1 }, 'after four');
  rita.pw = 'pw-rita-4';

  // The fifth wrong try ends this client's tries: the right code then finds nothing.
  ({ code } = await mailedCode(starttls, rita.email, 'forget'));
  for (let i = 0; i < 5; i += 1) {
    assertReply(await reset({ email: rita.email, password: 'x', code: wrongOf(code) }), refusal('验证码错误'), `try ${i + 1}`);
  }
  assertReply(await reset({ email: rita.email, password: 'pw-rita-5', code }), refusal('验证码错误'), 'right code after five');
  assert.equal((await signIn('rita', rita.pw)).json().status, 1, 'password unchanged');

  // Registration counts wrong tries alike, and answers the text of a missing code.
  const email = 'five@example.com';
  ({ code } = await mailedCode(starttls, email, 'reg'));
  for (let i = 0; i < 5; i += 1) {
    assertReply(await register({ username: 'five', email, password: 'p', code: wrongOf(code) }), refusal('验证码错误'), `reg try ${i + 1}`);
  }
  assertReply(await register({ username: 'five', email, password: 'p', code }), refusal('获取缓存失败'), 'right code after five');
  assert.deepEqual(query('select id from karuv_users where username=?', 'five'), []);
  // A new code starts afresh.
  ({ code } = await mailedCode(starttls, email, 'reg'));
  assert.equal((await register({ username: 'five', email, password: 'p', code })).json().status, 1);
});

test('recipients that are not exactly one address are refused before any connection', async () => {
  useMail(starttls);
  const recipients = [
    'a@example.com\r\nRCPT TO:<b@example.com>',
    'a@example.com\nb',
    'a@example.com\rb',
    'a@example.com\u0000',
    'a@example.com, b@example.com',
    'a@example.com b@example.com',
    'Bob <a@example.com>',
    'write to a@example.com',
  ];
  for (const email of recipients) {
    assertReply(await sendCode(email, 'bangding'), refusal('验证码发送失败'), JSON.stringify(email));
    assertReply(await reset({ email, password: 'p', code: '123456' }), refusal('验证码错误'), `nothing stored for ${JSON.stringify(email)}`);
  }
  assert.equal(starttls.log.connections, 0);
});

test('code requests: binding, address test, kinds and the registration switch', async () => {
  useMail(starttls);
  const bad = { msg: '参数错误', status: -1 };
  const all = ['/api/sendemailyanzhengma', '/api/register', '/api/resetpassword'];
  const binds = [
    ['not json', all], ['[]', all], ['"x"', all], ['{"email":1,"leixing":"reg"}', all],
    ['{"email":["a@b.cn"],"code":"1"}', all],
    ['{"email":"a@b.cn","leixing":{"k":"reg"}}', ['/api/sendemailyanzhengma']],
    ['{"email":"a@b.cn","code":123456}', ['/api/register', '/api/resetpassword']],
    ['{"username":true,"email":"a@b.cn"}', ['/api/register']],
  ];
  for (const [body, routes] of binds) {
    for (const route of routes) assertReply(await post(route, body), bad, `${route} ${body}`, 400);
  }
  const cases = [
    [{ email: 'no-at-sign.example.com', leixing: 'bangding' }, '请输入正确的Email地址'],
    [{ email: 'bob@example', leixing: 'reg' }, '请输入正确的Email地址'],
    [{ email: '', leixing: 'reg' }, '请输入正确的Email地址'],
    [{ email: 'bob@example.com', leixing: 'other' }, '请选择验证码类型'],
    [{ email: 'bob@example.com', leixing: '' }, '请选择验证码类型'],
    [{ email: 'bob@example.com' }, '请选择验证码类型'],
    [{ email: 'rita@example.com', leixing: 'reg' }, '用户已经存在,请登录'],
    [{ email: 'olga@example.com', leixing: 'reg' }, '用户已经存在,请登录'],
    [{ email: 'nobody@example.com', leixing: 'forget' }, '注册邮箱不存在'],
    [{ email: 'RITA@example.com', leixing: 'forget' }, '注册邮箱不存在'],
  ];
  for (const [body, msg] of cases) {
    assertReply(await post('/api/sendemailyanzhengma', body), refusal(msg), JSON.stringify(body));
  }
  assert.equal(starttls.log.connections, 0);
  // A disabled account still gets its reset code.
  await mailedCode(starttls, 'olga@example.com', 'forget');

  // Registration closed: "reg" codes and registration refused, the rest works.
  try {
    for (const reguser of ['0', 'true', ' 1', '1 ', undefined]) {
      srv.updateSettings({ reguser });
      const what = `reguser ${JSON.stringify(reguser)}`;
      assertReply(await sendCode('closed@example.com', 'reg'), refusal('系统禁止注册，请联系管理员'), what);
      assertReply(await post('/api/register', 'not even json'), refusal('系统禁止注册，请联系管理员'), `${what}, before the body`);
      await mailedCode(starttls, 'closed@example.com', 'bangding');
    }
    const rita = PEOPLE[0];
    const { code } = await mailedCode(starttls, rita.email, 'forget');
    assertReply(await reset({ email: rita.email, password: 'pw-rita-6', code }), { msg: '重置密码成功，请登录', status: 1 }, 'reset while closed');
    rita.pw = 'pw-rita-6';
  } finally {
    srv.updateSettings({ reguser: '1' });
  }

  // Incomplete or unusable mail settings.
  for (const patch of [{ smtppass: undefined }, { smtpname: undefined }, { smtpport: 'abc' }, { smtpport: '0' }, { smtpuser: 'not an address' }, { smtphost: 'bad host/x' }]) {
    useMail(starttls);
    srv.updateSettings(patch);
    assertReply(await sendCode('bob@example.com', 'bangding'), refusal('验证码发送失败'), JSON.stringify(patch));
    assert.equal(starttls.log.connections, 0, JSON.stringify(patch));
  }
  useMail(starttls);
  // A wrong password at the server fails the sending.
  srv.updateSettings({ smtppass: 'wrong' });
  assertReply(await sendCode('bob@example.com', 'bangding'), refusal('验证码发送失败'), 'refused login');
  assert.deepEqual(starttls.log.messages, []);
  useMail(starttls);
});

test('the signed-out token check tells whether a reset by mail can work, whatever the registration switch, and nothing of the mail settings', async () => {
  const told = async (what) => {
    const res = await srv.get('/api/checktoken');
    const reply = res.json();
    assert.equal(reply.status, -1, what);
    for (const secret of [MAIL_USER, MAIL_PASS, MAIL_NAME, starttls.host, String(starttls.port)]) assert.ok(!res.text.includes(secret), `${what}: ${res.text}`);
    return reply.mailreset;
  };
  try {
    for (const reguser of ['1', '0']) {
      useMail(starttls);
      srv.updateSettings({ reguser });
      assert.equal(await told(`set up, reguser ${reguser}`), true);
      for (const key of ['smtphost', 'smtpport', 'smtpuser', 'smtppass', 'smtpname']) {
        for (const value of [undefined, '']) {
          useMail(starttls);
          srv.updateSettings({ [key]: value });
          assert.equal(await told(`${key} ${JSON.stringify(value)}, reguser ${reguser}`), false);
        }
      }
    }
  } finally {
    useMail(starttls);
    srv.updateSettings({ reguser: '1' });
  }
});

test('registration refusals, and codes that stay valid through them', async () => {
  useMail(starttls);
  const email = 'fresh@example.com';
  const empty = [
    { username: '', email, password: 'p', code: '1' },
    { username: 'u', email: '', password: 'p', code: '1' },
    { username: 'u', email, password: '', code: '1' },
    { username: 'u', email, password: 'p', code: '' },
  ];
  for (const body of empty) assertReply(await register(body), refusal('信息不能有空'), JSON.stringify(body));
  assertReply(await post('/api/register', { username: 'u', email, password: 'p', code: '1' }), refusal('两次密码输入不一致'), 'no repassword');
  assertReply(await register({ username: 'u', email, password: 'p', repassword: 'P', code: '1' }), refusal('两次密码输入不一致'), 'differ, before the code');
  assertReply(await register({ username: 'u', email, password: 'p', code: '123456' }), refusal('获取缓存失败'), 'no code');

  // A second code replaces the first.
  const first = await mailedCode(starttls, email, 'reg');
  let { code } = await mailedCode(starttls, email, 'reg');
  if (first.code !== code) {
    assertReply(await register({ username: 'fresh', email, password: 'p', code: first.code }), refusal('验证码错误'), 'replaced code');
  }
  // Taken names, and the super administrators' names, leave the code valid.
  srv.updateSettings({ auth_admin_user: 'admin,boss' });
  try {
    for (const username of ['rita', 'olga', 'boss']) {
      assertReply(await register({ username, email, password: 'p', code }), refusal('用户名或者邮箱已存在，请确认'), username);
    }
  } finally {
    srv.updateSettings({ auth_admin_user: 'admin' });
  }
  assertReply(await register({ username: 'fresh2', email: 'rita@example.com', password: 'p', code }), refusal('获取缓存失败'), 'the code belongs to its address');
  assert.equal((await register({ username: 'fresh', email, password: 'p', code })).json().status, 1);

  // A code of any kind serves registration.
  ({ code } = await mailedCode(starttls, 'anykind@example.com', 'bangding'));
  assert.equal((await register({ username: 'anykind', email: 'anykind@example.com', password: 'p', code })).json().status, 1);

  // A reset for a disabled account leaves the code in place.
  ({ code } = await mailedCode(starttls, 'olga@example.com', 'forget'));
  assertReply(await reset({ email: 'olga@example.com', password: 'pw-olga-2', code }), refusal('用户不存在或禁用'), 'disabled');
  exec('update karuv_users set status=1 where id=21');
  try {
    assertReply(await reset({ email: 'olga@example.com', password: 'pw-olga-2', code }), { msg: '重置密码成功，请登录', status: 1 }, 'enabled');
  } finally {
    exec('update karuv_users set status=0 where id=21');
  }
  for (const body of [{ email: '', password: 'p', code: '1' }, { email: 'a@b.cn', password: '', code: '1' }, { email: 'a@b.cn', password: 'p', code: '' }]) {
    assertReply(await reset(body), refusal('信息不能有空'), JSON.stringify(body));
  }
  assertReply(await reset({ email: 'a@b.cn', password: 'p', repassword: 'q', code: '1' }), refusal('两次密码输入不一致'), 'reset differ');
});

async function registerWithCode(username) {
  const email = `${username}@example.com`;
  const { code } = await mailedCode(starttls, email, 'reg');
  const res = await register({ username, email, password: 'p', code });
  return { res, reply: res.json(), email, code };
}

const driveOf = (username) => query('select d.* from karuv_drive d join karuv_users u on u.id=d.uid where u.username=?', username);

test('the first drive follows the default policy and its capacity', async () => {
  useMail(starttls);
  const opts = (o) => JSON.stringify(o);
  exec("insert into karuv_ploy (id,title,name,status,options,alc) values (2,'big','local',1,?,'private')", opts({ capacity: '50', def: 1, unit: 'GB' }));
  exec("insert into karuv_ploy (id,title,name,status,options) values (3,'off','oss',0,?)", opts({ capacity: '1', def: 1, unit: 'MB' }));
  try {
    // Two defaults: the higher id wins; an inactive one does not count.
    let { reply } = await registerWithCode('biggb');
    assert.equal(reply.status, 1);
    assert.deepEqual(reply.drivelist.map((d) => [d.ployid, d.capacity, d.alc, d.type]), [[2, 50 * 2 ** 30, 'private', 'local']]);
    assert.equal(driveOf('biggb')[0].capacity, 50 * 2 ** 30);

    exec('update karuv_ploy set options=? where id=2', opts({ capacity: '', def: 1, unit: 'GB' }));
    ({ reply } = await registerWithCode('zerocap'));
    assert.deepEqual(reply.drivelist.map((d) => d.capacity), [0]);

    // No default policy: nothing is left behind, and the code holds for a later try.
    exec('update karuv_ploy set options=? where id in (1,2)', opts({ capacity: '1', def: 0, unit: 'MB' }));
    const first = await registerWithCode('nodefault');
    assertReply(first.res, refusal('系统没有设置默认存储策略，请联系管理员确认'), 'no default');
    assert.deepEqual(query('select id from karuv_users where username=?', 'nodefault'), [], 'rolled back');
    exec('update karuv_ploy set options=? where id=1', opts({ capacity: '50', def: 1, unit: 'MB' }));
    const again = await register({ username: 'nodefault', email: first.email, password: 'p', code: first.code });
    assert.equal(again.json().status, 1, again.text);
    assert.equal(driveOf('nodefault')[0].ployid, 1);
  } finally {
    exec('update karuv_ploy set options=? where id=1', opts({ capacity: '50', def: 1, unit: 'MB' }));
    exec('delete from karuv_ploy where id in (2,3)');
  }
});

// A Graph service for one policy: token endpoint, item lookup, folder creation.
async function startGraph() {
  const seen = [];
  let failCreate = null;
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
      const send = (status, obj) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      if (req.method === 'POST' && req.url === '/common/oauth2/v2.0/token') {
        return send(200, { token_type: 'Bearer', expires_in: 3600, scope: 'Files.ReadWrite.All', access_token: 'graph-access' });
      }
      if (req.method === 'GET' && req.url === '/v1.0/me/drive/root:/karuv/users') {
        return send(200, { id: 'PARENT', name: 'users', folder: { childCount: 0 } });
      }
      if (req.method === 'POST' && req.url === '/v1.0/me/drive/items/PARENT/children') {
        if (failCreate) return send(409, { error: { code: 'nameAlreadyExists', message: failCreate } });
        const { name } = JSON.parse(body);
        return send(201, { id: `ID-${name}`, name, folder: { childCount: 0 } });
      }
      return send(404, { error: { code: 'itemNotFound', message: 'not here' } });
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    seen,
    failWith(msg) { failCreate = msg; },
    close: () => new Promise((r) => server.close(r)),
  };
}

test('a OneDrive default policy: the user\'s folder is made under the policy path', async () => {
  useMail(starttls);
  const graph = await startGraph();
  exec(`insert into karuv_ploy (id,title,name,status,options,endpoint,domain,bucket,accesskeyid,accesskeysecret,path,alc)
        values (4,'od','onedrive',1,?,?,?,'client-1','refresh-1','app-secret','/karuv/users/','private')`,
  JSON.stringify({ capacity: '1', def: 1, unit: 'GB' }), graph.base, `${graph.base}/v1.0`);
  try {
    const { reply } = await registerWithCode('cloudy');
    assert.equal(reply.status, 1, JSON.stringify(reply));
    const [drive] = driveOf('cloudy');
    assert.equal(drive.type, 'onedrive');
    assert.equal(drive.capacity, 2 ** 30);
    const create = graph.seen.find((r) => r.url.endsWith('/children'));
    assert.ok(create, JSON.stringify(graph.seen));
    assert.equal(create.auth, 'Bearer graph-access');
    assert.deepEqual(JSON.parse(create.body), { name: String(drive.uid), folder: {}, '@microsoft.graph.conflictBehavior': 'fail' });
    const token = new URLSearchParams(graph.seen.find((r) => r.url.includes('/token')).body);
    assert.equal(token.get('grant_type'), 'refresh_token');
    assert.equal(token.get('refresh_token'), 'refresh-1');

    // The service refuses the folder: its text is answered, the account stays and can sign in.
    graph.failWith('Name already exists');
    const failed = await registerWithCode('cloudy2');
    assertReply(failed.res, refusal('Name already exists'), 'folder refused');
    assert.equal(driveOf('cloudy2').length, 1);
    assert.equal((await signIn('cloudy2', 'p')).json().status, 1);

    // No client can be built from the policy.
    exec("update karuv_ploy set endpoint='%zz' where id=4");
    const noClient = await registerWithCode('cloudy3');
    assertReply(noClient.res, refusal('无法初始化 OneDrive 客户端'), 'no client');
    assert.equal(driveOf('cloudy3').length, 1);
  } finally {
    exec('delete from karuv_ploy where id=4');
    await graph.close();
  }
});

test('concurrent uses of one code: only one reset gets through', async () => {
  useMail(starttls);
  const rita = PEOPLE[0];
  const { code } = await mailedCode(starttls, rita.email, 'forget');
  const passwords = ['race-1', 'race-2', 'race-3', 'race-4'];
  const replies = await Promise.all(passwords.map((password) => reset({ email: rita.email, password, code }).then((r) => r.json())));
  const won = replies.map((r, i) => (r.status === 1 ? passwords[i] : null)).filter(Boolean);
  assert.equal(won.length, 1, JSON.stringify(replies));
  for (const r of replies) {
    if (r.status !== 1) assert.deepEqual(r, refusal('验证码错误'));
  }
  assert.equal((await signIn('rita', won[0])).json().status, 1);
  rita.pw = won[0];
});
