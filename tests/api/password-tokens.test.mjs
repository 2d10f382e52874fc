// A password change, an administrator's new password for an account and a
// reset by mailed code each end every token the account was issued before:
// a stolen session does not outlive the victim's reset. The changing session
// goes on with the token the change hands it; sign-ins after it work at once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { goJson, mintToken, openDb, startServer } from './helpers/server.mjs';
import { codeOf, smtpSettings, startSmtp } from './helpers/smtp.mjs';

const MAIL_USER = 'noreply@karuv.test';
const MAIL_PASS = 'mail-secret-T8';
const ENDED = { msg: '登录已失效，请重新登录', status: 401 };

let srv;
let key;
let mail;

const legacy = (pw) => crypto.createHash('sha1')
  .update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');

// One account per road; group 2 holds the seed rules, so the permission
// guard is asked too.
const PEOPLE = [
  { id: 20, username: 'paula', email: 'paula@example.com', pw: 'pw-paula' },
  { id: 21, username: 'rob', email: 'rob@example.com', pw: 'pw-rob' },
  { id: 22, username: 'mia', email: 'mia@example.com', pw: 'pw-mia' },
];

before(async () => {
  mail = await startSmtp({ mode: 'plain', user: MAIL_USER, pass: MAIL_PASS });
  srv = await startServer({ settings: smtpSettings(mail, { user: MAIL_USER, pass: MAIL_PASS, name: 'karuv' }) });
  key = srv.key();
  const db = openDb(srv.dir);
  const add = db.prepare('insert into karuv_users (id,group_id,username,email,password,status) values (?,2,?,?,?,1)');
  for (const p of PEOPLE) add.run(p.id, p.username, p.email, legacy(p.pw));
  db.close();
});

after(async () => {
  await srv?.kill();
  await mail?.close();
});

const bearer = (token) => ({ authorization: `Bearer ${token}` });

function post(p, body, headers = {}) {
  return srv.request({ method: 'POST', path: p, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
}

async function signIn(username, password) {
  const reply = (await srv.get(`/api/checklogin?${new URLSearchParams({ username, password })}`)).json();
  assert.equal(reply.status, 1, `${username}: ${JSON.stringify(reply)}`);
  return reply.token;
}

// What a token still opens, road by road of the guards and the token checks.
async function opens(token) {
  const qr = crypto.randomBytes(16).toString('hex');
  assert.equal((await post('/api/getloginqrcode', { code: qr })).json().status, 1);
  return {
    token: (await srv.get('/api/file/getusedcapacity?driveid=1', bearer(token))).text,
    rule: (await srv.get('/api/set/getpublicgroup', bearer(token))).text,
    check: (await srv.get('/api/checktoken', bearer(token))).json().msg,
    cookie: (await srv.get('/d/thumb/nothing', { cookie: `token=${token}` })).status,
    app: (await post('/api/appqrlogin', { code: qr, token })).text,
  };
}

function assertOpens(seen, what) {
  assert.match(seen.token, /"msg":"获取成功"/, `${what}: token guard`);
  assert.match(seen.rule, /"msg":"获取成功"/, `${what}: permission guard`);
  assert.equal(seen.check, '获取成功', `${what}: token check`);
  assert.notEqual(seen.cookie, 401, `${what}: file route by cookie`);
  assert.equal(seen.app, '{"status":1}', `${what}: QR hand-over`);
}

function assertEnded(seen, what) {
  assert.deepEqual(seen, {
    token: goJson(ENDED), rule: goJson(ENDED), check: '登录失效', cookie: 401, app: goJson({ msg: '登录失效', status: -1 }),
  }, what);
}

async function mailedCode(email) {
  const before = mail.log.messages.length;
  const sent = (await post('/api/sendemailyanzhengma', { email, leixing: 'forget' })).json();
  assert.equal(sent.status, 1, JSON.stringify(sent));
  assert.equal(mail.log.messages.length, before + 1);
  return codeOf(mail.log.messages.at(-1));
}

// Each road: how the password changes, and the token the changing session
// goes on with (none where someone else changed it).
const ROADS = [
  {
    name: 'own password change',
    who: PEOPLE[0],
    async change(person, sessionToken, password) {
      const reply = (await post('/api/file/changepassword', { oldpassword: person.pw, password, repassword: password }, bearer(sessionToken))).json();
      assert.deepEqual([reply.status, reply.msg, Object.keys(reply).sort()], [1, '修改密码成功', ['expire', 'msg', 'status', 'token']]);
      return reply.token;
    },
  },
  {
    name: "an administrator's new password",
    who: PEOPLE[1],
    async change(person, _sessionToken, password) {
      const admin = bearer(mintToken(key));
      const edit = (extra) => post('/api/set/adduser', { id: String(person.id), email: person.email, group_id: '2', status: '1', password: '', ...extra }, admin);
      // An edit that leaves the password alone ends nothing.
      assert.equal((await edit({})).json().msg, '编辑用户成功');
      assertOpens(await opens(_sessionToken), 'after an edit without a password');
      assert.equal((await edit({ password })).json().msg, '编辑用户成功');
      return null;
    },
  },
  {
    name: 'reset by mailed code',
    who: PEOPLE[2],
    async change(person, _sessionToken, password) {
      const code = await mailedCode(person.email);
      const reply = (await post('/api/resetpassword', { email: person.email, code, password, repassword: password })).json();
      assert.deepEqual(reply, { msg: '重置密码成功，请登录', status: 1 });
      return null;
    },
  },
];

test('a password change or reset ends every token issued before it', async (t) => {
  for (const road of ROADS) {
    await t.test(road.name, async () => {
      const person = road.who;
      // Two sessions: the one that changes (or the victim's) and a stolen one.
      const mine = await signIn(person.username, person.pw);
      const stolen = await signIn(person.email, person.pw);
      assertOpens(await opens(stolen), 'before');

      const password = `new-${person.pw}`;
      const handed = await road.change(person, mine, password);
      assertEnded(await opens(stolen), `${road.name}: the stolen token`);
      assertEnded(await opens(mine), `${road.name}: the session's own token`);
      if (handed) assertOpens(await opens(handed), `${road.name}: the token the change handed over`);

      // The new password signs in at once, in the same second as the change.
      assertOpens(await opens(await signIn(person.username, password)), `${road.name}: a new sign-in`);
    });
  }
});

test("another account's tokens are untouched", async () => {
  const other = bearer(mintToken(key, { id: '1' }));
  assert.match((await srv.get('/api/set/getpublicgroup', other)).text, /"msg":"获取成功"/);
});
