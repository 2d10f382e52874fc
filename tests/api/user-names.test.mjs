// User names a new account may take, on both roads that make one (the
// registration by mailed code, against a real SMTP peer, and the console's
// add user), against the real binary: names equal to a taken one after NFKC
// and case folding are taken, names drawn like a taken one (the same
// confusable skeleton) are refused, while an accent or another mark keeps a
// name its own; names with blanks at either end, control,
// zero-width or other invisible characters, slashes, look-alike mixes of
// scripts or more than 32 characters are refused with their reason. Accounts
// made before keep signing in with their names as they are.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import path from 'node:path';
import { makeWorkdir, mintToken, openDb, setTestClock, startServer } from './helpers/server.mjs';
import { codeOf, smtpSettings, startSmtp } from './helpers/smtp.mjs';

const MAIL_USER = 'noreply@karuv.test';
const MAIL_PASS = 'mail-secret-N7';
const TAKEN = '用户名或者邮箱已存在，请确认';
const BLANK = '用户名首尾不能有空格';
const INVISIBLE = '用户名不能包含控制字符或不可见字符';
const SLASH = '用户名不能包含斜杠';
const LONG = '用户名不能超过32个字符';
const SCRIPTS = '用户名不能混用多种文字';
const LOOKS = '用户名与已有用户的用户名形似，请换一个';

let srv;
let peer;
let admin;
let key;
let clockFile;
let shift = 0;

// Accounts made before the rules, with names they would refuse now.
const OLD = [
  { id: 27, username: 'c\u043eco', pw: 'pw-coco-cyr' },
  { id: 28, username: 'bob', pw: 'pw-bob' },
  { id: 29, username: 'coco', pw: 'pw-coco' },
  { id: 30, username: 'rita', pw: 'pw-rita' },
  { id: 31, username: 'fiona', pw: 'pw-fiona' },
  { id: 32, username: 'Straße', pw: 'pw-strasse' },
  { id: 33, username: ' old name ', pw: 'pw-old' },
  { id: 34, username: 'tab\tname', pw: 'pw-tab' },
];

const legacy = (pw) => crypto.createHash('sha1')
  .update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');

before(async () => {
  peer = await startSmtp({ mode: 'plain', user: MAIL_USER, pass: MAIL_PASS });
  const dir = await makeWorkdir('karuv-names');
  clockFile = path.join(dir, 'clock-shift');
  srv = await startServer({
    dir,
    // "boss" holds every right but has no account yet.
    settings: { reguser: '1', auth_admin_user: 'admin,boss', ...smtpSettings(peer, { user: MAIL_USER, pass: MAIL_PASS, name: 'karuv' }) },
    env: { KARUV_TEST_CLOCK_FILE: clockFile },
  });
  key = srv.key();
  admin = mintToken(key, { id: '1' });
  const db = openDb(srv.dir);
  const add = db.prepare('insert into karuv_users (id,group_id,username,email,password,regtime,status) values (?,1,?,?,?,1700000000,1)');
  for (const u of OLD) add.run(u.id, u.username, `old${u.id}@example.com`, legacy(u.pw));
  db.close();
});

after(async () => {
  await srv?.kill();
  await peer?.close();
});

// Every case on a road: the name, and the refusal it gets (null: accepted).
// Accepted names carry the road's tag, so each road makes its own.
function cases(tag) {
  // Registration takes no look-alike of a super administrator's name; the
  // console's super administrator may make one.
  const boss = tag === 'r' ? TAKEN : null;
  return [
    ['BOSS', boss], ['ｂｏｓｓ', TAKEN],
    ['Rita', TAKEN], ['RITA', TAKEN], ['ｒｉｔａ', TAKEN], ['ADMIN', TAKEN], ['ａｄｍｉｎ', TAKEN],
    ['ﬁona', TAKEN], ['STRASSE', TAKEN],
    ['admin ', BLANK], [' admin', BLANK], ['admin\t', BLANK], ['\u3000rita2', BLANK], ['rita2\u00a0', BLANK],
    ['admin\u200b', INVISIBLE], ['ad\u200dmin', INVISIBLE], ['admin\u0000', INVISIBLE], ['ad\u202emin', INVISIBLE],
    ['\u3164', INVISIBLE], ['ad\u0007min', INVISIBLE], ['a\ufe0fdmin', INVISIBLE],
    ['../../etc', SLASH], ['a\\b', SLASH],
    ['аdmin', SCRIPTS], ['rita\u0455', SCRIPTS],
    ['a'.repeat(33), LONG], ['名'.repeat(33), LONG], ['x'.repeat(300), LONG],
    // Drawn like admin, coco or bob: Latin look-alikes, all Cyrillic, all
    // Greek, small capitals, syllabics.
    ['adm\u0131n', LOOKS], ['\u0251dmin', LOOKS], ['adrnin', LOOKS], ['\u0251drn\u0131n', LOOKS],
    ['\u0441\u043e\u0441\u043e', LOOKS], ['\u03f2\u03bf\u03f2\u03bf', LOOKS], ['\u1d04\u1d0f\u1d04\u1d0f', LOOKS],
    ['b\u1d0fb', LOOKS], ['\u14b2ob', SCRIPTS],
    // An accent or a mark makes a name of its own.
    ...(tag === 'r' ? [['\u00e1dmin', null], ['bob\u0308', null]] : [['\u00e0dmin', null], ['b\u00f3b', null]]),
    [`张三 Li${tag}`, null], [`${'x'.repeat(31)}${tag}`, null], [`Zoë-${tag}`, null], [`${tag}山田たろう`, null],
  ];
}

const from = (i) => ({ 'x-forwarded-for': `192.0.2.${i}` });
async function post(p, body, headers = {}) {
  const res = await srv.request({ method: 'POST', path: p, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
  const { status, msg } = res.json();
  return { status, msg };
}

let mails = 0;
// Registers `username` with a code mailed to an address of its own.
async function register(username) {
  mails += 1;
  shift += 61;
  setTestClock(clockFile, String(shift));
  const email = `new${mails}@example.org`;
  const client = from(mails % 200);
  assert.deepEqual(await post('/api/sendemailyanzhengma', { email, leixing: 'reg' }, client), { msg: '验证码发送成功，有效期10分钟', status: 1 });
  const code = codeOf(peer.log.messages.filter((m) => m.to.includes(email)).at(-1));
  return post('/api/register', { username, email, password: 'p', repassword: 'p', code }, client);
}

const addUser = (username) => {
  mails += 1;
  return post('/api/set/adduser', {
    username, email: `console${mails}@example.org`, password: 'p', group_id: '1', status: '1', ployid: '1', capacity: '10', unit: 'MB',
  }, { authorization: `Bearer ${admin}` });
};

const roads = [
  ['registration', 'r', register, { msg: '获取成功', status: 1 }],
  ['the console', 'c', addUser, { msg: '添加用户成功', status: 1 }],
];

for (const [road, tag, make, made] of roads) {
  test(`${road}: look-alikes of taken names are taken, names that hide what they are are refused`, async () => {
    for (const [name, refusal] of cases(tag)) {
      const expected = refusal ? { msg: refusal, status: -1 } : made;
      assert.deepEqual(await make(name), expected, JSON.stringify(name));
    }
    const db = openDb(srv.dir, { readonly: true });
    const stored = db.prepare('select username from karuv_users where id > 34').all().map((r) => r.username);
    db.close();
    for (const [name, refusal] of cases(tag)) {
      assert.equal(stored.includes(name), !refusal, `${JSON.stringify(name)} stored`);
    }
  });
}

test('accounts made before the rules sign in with their names as they are', async () => {
  for (const u of OLD) {
    const res = await srv.get(`/api/checklogin?${new URLSearchParams({ username: u.username, password: u.pw })}`);
    const { status, msg } = res.json();
    assert.deepEqual({ status, msg }, { status: 1, msg: '获取成功' }, JSON.stringify(u.username));
  }
});
