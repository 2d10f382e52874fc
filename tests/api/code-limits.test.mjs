// The limits of e-mail codes against the real binary and a real SMTP peer
// (npm smtp-server on loopback): code mails of every kind at most one a
// minute and five an hour per address, twenty an hour per client (the
// address a proxy on loopback names in X-Forwarded-For, an IPv6 one by its
// /64) and a hundred an hour for the whole site, refused at once without a
// mail; a lookup that tells whether an address has an account counts as one
// of its client's mails; a code takes at most five wrong tries from one client and
// twenty in all, so another client's wrong tries never void the code in the
// owner's mail. The server's clock is moved on through the test clock file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { makeWorkdir, openDb, setTestClock, startServer } from './helpers/server.mjs';
import { codeOf, smtpSettings, startSmtp } from './helpers/smtp.mjs';

const MAIL_USER = 'noreply@karuv.test';
const MAIL_PASS = 'mail-secret-Q4';
const SENT = { msg: '验证码发送成功，有效期10分钟', status: 1 };
const TOO_MANY = { msg: '验证码发送过于频繁，请稍后再试', status: -1 };
const WRONG_CODE = { msg: '验证码错误', status: -1 };
const RESET = { msg: '重置密码成功，请登录', status: 1 };

let srv;
let peer;
let clockFile;
let shift = 0;

before(async () => {
  peer = await startSmtp({ mode: 'plain', user: MAIL_USER, pass: MAIL_PASS });
  const dir = await makeWorkdir('karuv-codes');
  clockFile = path.join(dir, 'clock-shift');
  srv = await startServer({
    dir,
    settings: { reguser: '1', ...smtpSettings(peer, { user: MAIL_USER, pass: MAIL_PASS, name: 'karuv' }) },
    env: { KARUV_TEST_CLOCK_FILE: clockFile },
  });
  const db = openDb(srv.dir);
  const add = db.prepare("insert into karuv_users (group_id,username,email,password,regtime,status) values (1,?,?,'x',1700000000,1)");
  for (let i = 0; i < 8; i += 1) add.run(`owner${i}`, `owner${i}@example.com`);
  db.close();
});

after(async () => {
  await srv?.kill();
  await peer?.close();
});

// Moves the server's clock on; each test starts an hour after the last.
function later(seconds) {
  shift += seconds;
  setTestClock(clockFile, String(shift));
}

const from = (client) => ({ 'x-forwarded-for': client });
let nets = 0;
function clients() {
  nets += 1;
  later(3601);
  return (i) => `192.0.${nets}.${i}`;
}

async function post(p, body, client) {
  const res = await srv.request({ method: 'POST', path: p, headers: { 'content-type': 'application/json', ...from(client) }, body: JSON.stringify(body) });
  const { status, msg } = res.json();
  return { status, msg };
}
const sendCode = (email, leixing, client) => post('/api/sendemailyanzhengma', { email, leixing }, client);
const reset = (email, code, client) => post('/api/resetpassword', { email, password: 'new-pw', repassword: 'new-pw', code }, client);
const register = (username, email, code, client) => post('/api/register', { username, email, password: 'p', repassword: 'p', code }, client);
const mailsTo = (email) => peer.log.messages.filter((m) => m.to.includes(email));

// A code mailed to `email`, as its owner reads it.
async function mailed(email, client, leixing = 'forget') {
  const before = mailsTo(email).length;
  assert.deepEqual(await sendCode(email, leixing, client), SENT, `code for ${email}`);
  const mails = mailsTo(email);
  assert.equal(mails.length, before + 1);
  return codeOf(mails.at(-1));
}
const wrongOf = (code) => String(code === '100000' ? 100001 : 100000);

test('one code mail a minute and five an hour per address, whatever the kind or the spelling', async () => {
  const c = clients();
  const email = 'owner0@example.com';
  await mailed(email, c(1));
  const sentBefore = peer.log.messages.length;
  for (const [leixing, address, client] of [['forget', email, c(1)], ['bangding', email, c(2)], ['forget', 'OWNER0@example.com', c(3)]]) {
    assert.deepEqual(await sendCode(address, leixing, client), TOO_MANY, `${leixing} to ${address} within the minute`);
  }
  assert.equal(peer.log.messages.length, sentBefore, 'nothing was sent');
  for (let i = 0; i < 4; i += 1) {
    later(61);
    await mailed(email, c(10 + i), i % 2 ? 'bangding' : 'forget');
  }
  later(61);
  assert.deepEqual(await sendCode(email, 'forget', c(20)), TOO_MANY, 'the sixth within the hour');
  assert.equal(mailsTo(email).length, 5);
  // Refusals that send nothing keep their own answers.
  assert.deepEqual(await sendCode('nobody@example.com', 'forget', c(21)), { msg: '注册邮箱不存在', status: -1 });
  later(3600 - 4 * 61);
  await mailed(email, c(22));
});

test('twenty code mails an hour per client, to any addresses', async () => {
  const c = clients();
  for (let i = 0; i < 20; i += 1) await mailed(`stranger${i}@example.net`, c(1), 'bangding');
  assert.deepEqual(await sendCode('stranger20@example.net', 'bangding', c(1)), TOO_MANY);
  assert.equal(mailsTo('stranger20@example.net').length, 0);
  await mailed('stranger20@example.net', c(2), 'bangding');
  later(3600);
  await mailed('stranger21@example.net', c(1), 'bangding');
});

test('the twenty mails an hour of a client are those of its whole IPv6 /64', async () => {
  later(3601);
  for (let i = 0; i < 20; i += 1) await mailed(`neighbour${i}@example.net`, `2001:db8:77:1::${i + 1}`, 'bangding');
  assert.deepEqual(await sendCode('neighbour20@example.net', 'bangding', '2001:db8:77:1:ffff::1'), TOO_MANY);
  assert.equal(mailsTo('neighbour20@example.net').length, 0);
  await mailed('neighbour20@example.net', '2001:db8:77:2::1', 'bangding');
});

test('the /64s of one IPv6 /56 have forty code mails an hour in all, those of one /48 sixty', async () => {
  later(3601);
  // Lookups that mail nothing count as mails and cost no SMTP round.
  let n = 0;
  const lookup = (client) => sendCode(`nobody${n++}@example.org`, 'forget', client);
  const NONE = { msg: '注册邮箱不存在', status: -1 };
  for (let i = 0; i < 40; i += 1) assert.deepEqual(await lookup(`2001:db8:78:1${i < 20 ? '00' : '01'}::1`), NONE, `lookup ${i}`);
  assert.deepEqual(await lookup('2001:db8:78:102::1'), TOO_MANY, 'a third /64 of the /56');
  for (let i = 0; i < 20; i += 1) assert.deepEqual(await lookup(`2001:db8:78:2${i < 10 ? '00' : '01'}::1`), NONE, `lookup ${40 + i}`);
  assert.deepEqual(await lookup('2001:db8:78:300::1'), TOO_MANY, 'a new /56 of the /48');
  assert.deepEqual(await lookup('2001:db8:79::1'), NONE, 'another /48');
});

test('lookups that mail nothing count against the client\'s twenty mails an hour', async () => {
  const lookups = [
    ['forget for an address no account has', (i) => ['forget', `unknown${i}@example.org`], '注册邮箱不存在'],
    ['reg for an address an account has', () => ['reg', 'owner5@example.com'], '用户已经存在,请登录'],
  ];
  for (const [why, lookup, answer] of lookups) {
    const c = clients();
    for (let i = 0; i < 20; i += 1) {
      assert.deepEqual(await sendCode(lookup(i)[1], lookup(i)[0], c(1)), { msg: answer, status: -1 }, `${why} ${i}`);
    }
    assert.deepEqual(await sendCode(lookup(20)[1], lookup(20)[0], c(1)), TOO_MANY, `${why}: the 21st`);
    assert.deepEqual(await sendCode('fresh@example.net', 'bangding', c(1)), TOO_MANY, `${why}: then a mail`);
    assert.equal(mailsTo('fresh@example.net').length, 0);
    assert.deepEqual(await sendCode(lookup(21)[1], lookup(21)[0], c(2)), { msg: answer, status: -1 }, `${why}: another client`);
  }
});

test('a hundred code mails an hour for the whole site, from any clients', async () => {
  const c = clients();
  for (let k = 0; k < 5; k += 1) {
    for (let i = 0; i < 20; i += 1) await mailed(`relay${k}-${i}@example.org`, c(k), 'bangding');
  }
  const sent = peer.log.messages.length;
  assert.deepEqual(await sendCode('relay-next@example.org', 'bangding', c(50)), TOO_MANY, 'a new client past the hundred');
  assert.deepEqual(await sendCode('owner6@example.com', 'forget', c(51)), TOO_MANY, 'any kind');
  assert.equal(peer.log.messages.length, sent, 'nothing was sent');
  later(3600);
  await mailed('relay-next@example.org', c(50), 'bangding');
});

test('another client\'s five wrong tries leave the owner\'s code valid', async () => {
  const c = clients();
  const [owner, guesser] = [c(1), c(2)];
  const email = 'owner1@example.com';
  const code = await mailed(email, owner);
  for (let i = 0; i < 5; i += 1) assert.deepEqual(await reset(email, wrongOf(code), guesser), WRONG_CODE, `guess ${i}`);
  assert.deepEqual(await reset(email, code, guesser), WRONG_CODE, 'the guesser\'s tries are used up, right code included');
  assert.deepEqual(await reset(email, code, owner), RESET, 'the owner');

  // Registration codes alike.
  later(61);
  const newcomer = 'newcomer@example.com';
  const reg = await mailed(newcomer, owner, 'reg');
  for (let i = 0; i < 5; i += 1) assert.deepEqual(await register('newcomer', newcomer, wrongOf(reg), guesser), WRONG_CODE);
  assert.deepEqual(await register('newcomer', newcomer, reg, guesser), { msg: '获取缓存失败', status: -1 });
  assert.equal((await register('newcomer', newcomer, reg, owner)).status, 1);
});

test('a code takes twenty wrong tries in all, then it is void', async () => {
  const c = clients();
  const owner = c(100);
  for (const [email, wrong, voided] of [['owner2@example.com', 19, false], ['owner3@example.com', 20, true]]) {
    const code = await mailed(email, owner);
    for (let i = 0; i < wrong; i += 1) assert.deepEqual(await reset(email, wrongOf(code), c(Math.floor(i / 5))), WRONG_CODE);
    assert.deepEqual(await reset(email, code, owner), voided ? WRONG_CODE : RESET, `after ${wrong} wrong tries`);
  }
});

test('the figure: code guesses that reach one address in an hour under twenty clients', async (t) => {
  const c = clients();
  const email = 'owner4@example.com';
  // Whether the code is live for a probe: the right code with a name that
  // registration refuses after the code, which leaves the code in place.
  const live = async (code) => (await register('admin', email, code, c(99))).msg === '用户名或者邮箱已存在，请确认';
  // Each minute of an hour, each of twenty clients asks for a code for the
  // address; each code that arrives is guessed by all twenty until it is void.
  let mails = 0;
  let reached = 0;
  for (let minute = 0; minute < 60; minute += 1) {
    for (let k = 0; k < 20; k += 1) {
      if ((await sendCode(email, 'forget', c(k))).status !== 1) continue;
      mails += 1;
      const code = codeOf(mailsTo(email).at(-1));
      for (let guess = 0; guess < 100 && await live(code); guess += 1) {
        await reset(email, wrongOf(code), c(guess % 20));
        reached += 1;
      }
    }
    later(60);
  }
  t.diagnostic(`${mails} code mails reached the address in an hour, ${reached} wrong guesses reached a live code`);
  assert.equal(mails, 5);
  assert.ok(reached <= 100, `${reached} guesses`);
});
