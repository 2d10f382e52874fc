// Wrong passwords against the real binary, counted per client (the address a
// proxy on loopback names in X-Forwarded-For) and per account on every route
// that checks one: the sign-in, the password change and WebDAV's Basic
// credentials. Past ten within ten minutes the client, or any client new to
// the account, is refused at once without a check; a client that signed in
// to the account before is never refused for the account's count. A name no
// account has is counted like a taken one. The server's clock is moved on
// through the test clock file instead of waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import path from 'node:path';
import { Catalogue } from './helpers/catalogue.mjs';
import { makeWorkdir, setTestClock, startServer } from './helpers/server.mjs';
import { addMount, basic, davRequest } from './helpers/webdav.mjs';

const TOO_MANY = { msg: '登录失败次数过多，请稍后再试', status: -1 };
const WRONG = { msg: '密码错误', status: -1 };
const UNKNOWN = { msg: '用户名不存在或禁用', status: -1 };

let srv;
let cat;
let local;
let clockFile;
let key;

before(async () => {
  const dir = await makeWorkdir();
  clockFile = path.join(dir, 'clock-shift');
  srv = await startServer({ dir, env: { KARUV_TEST_CLOCK_FILE: clockFile } });
  key = srv.key();
  cat = new Catalogue(srv);
  local = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

function shiftClock(seconds) {
  setTestClock(clockFile, String(seconds));
}

const legacy = (pw) => crypto.createHash('sha1')
  .update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');

// An account with a local drive and a password of its own.
function account() {
  const { user, drive } = cat.localDrive(local);
  user.password = `pw-${user.username}`;
  cat.db.prepare('UPDATE karuv_users SET password=? WHERE id=?').run(legacy(user.password), user.id);
  return { user, drive };
}

// Each test's clients are its own addresses, so that no count carries over.
let nets = 0;
function clients() {
  nets += 1;
  return (i) => `203.0.${nets}.${i}`;
}
const from = (client) => ({ 'x-forwarded-for': client });

async function signIn(username, password, client) {
  const res = await srv.get(`/api/checklogin?${new URLSearchParams({ username, password })}`, from(client));
  const { status, msg } = res.json();
  return { status, msg };
}
const signedIn = (r) => r.status === 1 && r.msg === '获取成功';

async function changePassword(user, oldpassword, client) {
  const res = await srv.request({
    method: 'POST',
    path: '/api/file/changepassword',
    headers: { ...user.headers, 'content-type': 'application/json', ...from(client) },
    body: JSON.stringify({ oldpassword, password: oldpassword, repassword: oldpassword }),
  });
  return res.json();
}

test('ten wrong passwords: the client is refused at once on every password route, with the right password too', async () => {
  const { user, drive } = account();
  const other = account();
  const dav = await addMount(cat, user, drive);
  const c = clients();
  const guesser = c(1);
  for (let i = 0; i < 10; i += 1) assert.deepEqual(await signIn(user.username, `wrong${i}`, guesser), WRONG, `try ${i}`);
  assert.deepEqual(await signIn(user.username, user.password, guesser), TOO_MANY, 'the right password');
  assert.deepEqual(await signIn(other.user.username, other.user.password, guesser), TOO_MANY, 'another account');
  assert.deepEqual(await signIn('nobody-at-all', 'x', guesser), TOO_MANY, 'an unknown name');
  assert.deepEqual(await changePassword(other.user, other.user.password, guesser), TOO_MANY, 'the password change');
  const davRefused = await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(guesser) } });
  assert.equal(davRefused.status, 429, 'WebDAV with the mount\'s own credentials');
  assert.ok(Number(davRefused.headers['retry-after']) > 0);
  // Another client signs in to the other account as ever.
  assert.ok(signedIn(await signIn(other.user.username, other.user.password, c(2))));
});

test('guessing an account never locks out a client that signed in to it before', async () => {
  const { user } = account();
  const c = clients();
  const owner = c(1);
  assert.ok(signedIn(await signIn(user.username, user.password, owner)));
  // Ten guessing clients, one wrong password each: the account's count is full.
  for (let i = 0; i < 10; i += 1) assert.deepEqual(await signIn(user.username, `wrong${i}`, c(10 + i)), WRONG, `guess ${i}`);
  assert.deepEqual(await signIn(user.username, user.password, c(50)), TOO_MANY, 'a client new to the account');
  assert.ok(signedIn(await signIn(user.username, user.password, owner)), 'the owner');
  assert.deepEqual(await signIn(user.username, 'typo', owner), WRONG, 'the owner\'s own mistakes are still checked');
  assert.ok(signedIn(await signIn(user.username, user.password, owner)));
  // Its e-mail address is the same account.
  cat.db.prepare('UPDATE karuv_users SET email=? WHERE id=?').run(`${user.username}@example.com`, user.id);
  assert.deepEqual(await signIn(`${user.username}@example.com`, user.password, c(51)), TOO_MANY, 'by another name');
});

test('a name no account has is counted as a taken one is', async () => {
  const c = clients();
  for (let i = 0; i < 10; i += 1) assert.deepEqual(await signIn('no-such-user', `wrong${i}`, c(i)), UNKNOWN, `try ${i}`);
  assert.deepEqual(await signIn('no-such-user', 'x', c(50)), TOO_MANY);
  assert.deepEqual(await signIn('no-such-user-2', 'x', c(50)), UNKNOWN);
});

test('the /64s of one IPv6 /56 have thirty wrong passwords in all, those of one /48 a hundred', async () => {
  nets += 1;
  const hex = (n) => n.toString(16).padStart(2, '0');
  // The /64 `n64` of the /56 `n56` of this test's /48.
  const at = (n56, n64) => `2001:db8:${(0x500 + nets).toString(16)}:${hex(n56)}${hex(n64)}::1`;
  let names = 0;
  const guess = (client) => signIn(`nobody-${nets}-${names++}`, 'x', client);
  for (let i = 0; i < 30; i += 1) assert.deepEqual(await guess(at(0, Math.floor(i / 10))), UNKNOWN, `try ${i}`);
  assert.deepEqual(await guess(at(0, 3)), TOO_MANY, 'a fourth /64 of the /56');
  // Two more /56s full and a third in part: the /48's hundred.
  for (let i = 0; i < 70; i += 1) {
    assert.deepEqual(await guess(at(1 + Math.floor(i / 30), Math.floor(i / 10) % 3)), UNKNOWN, `try ${30 + i}`);
  }
  assert.deepEqual(await guess(at(3, 7)), TOO_MANY, 'a /64 of that /56 with room of its own');
  assert.deepEqual(await guess(at(9, 0)), TOO_MANY, 'a new /56 of the /48');
  assert.deepEqual(await guess(`2001:db8:${(0x600 + nets).toString(16)}::1`), UNKNOWN, 'another /48');
});

test('concurrent wrong passwords never pass the bound, from one client or from many', async () => {
  const one = account();
  const many = account();
  const c = clients();
  const fromOne = await Promise.all(Array.from({ length: 30 }, (_, i) => signIn(one.user.username, `w${i}`, c(1))));
  assert.equal(fromOne.filter((r) => r.msg === WRONG.msg).length, 10, JSON.stringify(fromOne));
  assert.equal(fromOne.filter((r) => r.msg === TOO_MANY.msg).length, 20);
  const fromMany = await Promise.all(Array.from({ length: 30 }, (_, i) => signIn(many.user.username, `w${i}`, c(100 + i))));
  assert.equal(fromMany.filter((r) => r.msg === WRONG.msg).length, 10, JSON.stringify(fromMany));
  assert.equal(fromMany.filter((r) => r.msg === TOO_MANY.msg).length, 20);
});

test('the window: refused for ten minutes from the oldest wrong password, refusals not counted', async () => {
  const { user } = account();
  const client = clients()(1);
  shiftClock(0);
  const first = Date.now();
  for (let i = 0; i < 10; i += 1) assert.deepEqual(await signIn(user.username, `wrong${i}`, client), WRONG);
  // Nine minutes after the first wrong password, however long the ten took:
  // on a loaded machine they can take longer than any fixed margin.
  shiftClock(9 * 60 - Math.ceil((Date.now() - first) / 1000));
  for (let i = 0; i < 5; i += 1) assert.deepEqual(await signIn(user.username, user.password, client), TOO_MANY);
  shiftClock(10 * 60 + 5);
  assert.ok(signedIn(await signIn(user.username, user.password, client)), 'the window has passed');
  shiftClock(0);
});

test('wrong old passwords and wrong WebDAV credentials count as wrong passwords', async () => {
  const { user } = account();
  const mine = account();
  const dav = await addMount(cat, mine.user, mine.drive);
  const c = clients();
  const [changer, mounter, mounted] = [c(1), c(2), c(3)];
  assert.equal((await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(mounted) } })).status, 207);
  for (let i = 0; i < 10; i += 1) {
    assert.deepEqual(await changePassword(user, `wrong${i}`, changer), { msg: '原密码不正确', status: -1 }, `change ${i}`);
  }
  assert.deepEqual(await changePassword(user, user.password, changer), TOO_MANY);
  assert.deepEqual(await signIn(user.username, user.password, changer), TOO_MANY);

  // Requests without credentials are WebDAV's challenge, not a wrong password.
  for (let i = 0; i < 12; i += 1) {
    assert.equal((await davRequest(srv, null, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(mounter) } })).status, 401);
  }
  const wrongDav = { ...dav, auth: basic(mine.user.username, 'not-the-mount-password') };
  for (let i = 0; i < 10; i += 1) {
    assert.equal((await davRequest(srv, wrongDav, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(mounter) } })).status, 401, `dav ${i}`);
  }
  assert.equal((await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(mounter) } })).status, 429);
  assert.deepEqual(await signIn(mine.user.username, mine.user.password, mounter), TOO_MANY);
  // The account has had ten wrong passwords; the client that mounted it goes on.
  for (let i = 0; i < 3; i += 1) {
    assert.equal((await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(mounted) } })).status, 207);
  }
});

// `n` requests written at the same moment, each on a connection opened
// beforehand, so that their checks overlap: the status and body of each.
async function together(n, method, p, headers) {
  const head = [`${method} ${p} HTTP/1.1`, 'Host: 127.0.0.1', 'Connection: close', 'Content-Length: 0',
    ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), '', ''].join('\r\n');
  const socks = await Promise.all(Array.from({ length: n }, () => new Promise((resolve, reject) => {
    const sock = net.connect({ port: srv.port, host: '127.0.0.1' });
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  })));
  const answers = socks.map((sock) => new Promise((resolve, reject) => {
    let text = '';
    sock.setEncoding('latin1');
    sock.on('data', (d) => { text += d; });
    sock.once('error', reject);
    sock.once('close', () => {
      const status = Number(text.slice(9, 12));
      resolve({ status, body: Buffer.from(text.slice(text.indexOf('\r\n\r\n') + 4), 'latin1').toString() });
    });
  }));
  for (const sock of socks) sock.write(head);
  return Promise.all(answers);
}

// A client that has made `wrong` wrong tries and then sends a burst of
// checks at once with the right password, on one road: each check is
// answered as a right one. The tries under way are counted only once found
// wrong.
const roads = [
  {
    name: 'WebDAV',
    burst: 24,
    setUp: async ({ user, drive }) => {
      const dav = await addMount(cat, user, drive);
      const propfind = (auth, client) => davRequest(srv, { auth }, 'PROPFIND', '/webdav/', { headers: { depth: '0', ...from(client) } })
        .then((r) => r.status);
      return {
        right: (client, n) => together(n, 'PROPFIND', '/webdav/', { authorization: dav.auth, depth: '0', ...from(client) })
          .then((all) => all.map((a) => a.status)),
        wrong: (client) => propfind(basic(user.username, 'not-the-mount-password'), client),
        answers: { right: 207, wrong: 401, refused: 429 },
      };
    },
  },
  {
    name: 'the sign-in',
    // Each right one stores the password's new hash, and the hashes that
    // follow take their time.
    burst: 8,
    setUp: async ({ user }) => {
      const answer = (r) => (signedIn(r) ? 'right' : r.msg);
      const query = new URLSearchParams({ username: user.username, password: user.password });
      return {
        right: (client, n) => together(n, 'GET', `/api/checklogin?${query}`, from(client))
          .then((all) => all.map((a) => answer(JSON.parse(a.body)))),
        wrong: (client) => signIn(user.username, 'not-it', client).then(answer),
        answers: { right: 'right', wrong: WRONG.msg, refused: TOO_MANY.msg },
      };
    },
  },
];

for (const road of roads) {
  test(`${road.name}: right passwords sent together are never refused, after no wrong try or nine`, async () => {
    for (const wrong of [0, 9]) {
      const r = await road.setUp(account());
      const client = clients()(1);
      for (let i = 0; i < wrong; i += 1) assert.equal(await r.wrong(client), r.answers.wrong, `wrong ${i}`);
      assert.deepEqual(await r.right(client, road.burst), Array(road.burst).fill(r.answers.right), `after ${wrong} wrong`);
    }
  });
}

test('wrong WebDAV credentials sent together stop at the bound, as the sign-in\'s do', async () => {
  const r = await roads[0].setUp(account());
  const client = clients()(1);
  const burst = await Promise.all(Array.from({ length: 24 }, () => r.wrong(client)));
  assert.equal(burst.filter((a) => a === r.answers.wrong).length, 10, JSON.stringify(burst));
  assert.equal(burst.filter((a) => a === r.answers.refused).length, 14, JSON.stringify(burst));
});
