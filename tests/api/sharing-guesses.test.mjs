// Passcode guesses against the real binary, counted per share and client
// and per share: ten wrong passcodes within ten minutes lock their client out
// of that share; ten on one share within a minute, from wherever, close it
// for the rest of that minute to clients that have not given its right
// passcode; and once a share has had ten within ten minutes, a client with a
// wrong try on it in that time is locked out while a client new to it still
// has its try. This holds on every route that takes a passcode (the landing,
// the link routes, /sdown with its zip and /sview); a visitor who gave the
// right passcode is never locked out by others, and one who has it gets in
// within a minute however long the share is guessed. The server's clock is
// moved on through the test clock file instead of waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Catalogue } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { makeWorkdir, setTestClock, startServer } from './helpers/server.mjs';

const LOCKED = '提取码错误次数过多，请稍后再试';
const PASS = 'Gu3$';

let srv;
let cat;
let sh;
let drive;
let clockFile;

before(async () => {
  const dir = await makeWorkdir();
  clockFile = path.join(dir, 'clock-shift');
  srv = await startServer({ dir, env: { KARUV_TEST_CLOCK_FILE: clockFile } });
  cat = new Catalogue(srv);
  sh = new Shares(cat);
  ({ drive } = cat.localDrive(cat.addPolicy('local', { path: './files' })));
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// Moves the server's clock `seconds` ahead of the real one.
function shiftClock(seconds) {
  setTestClock(clockFile, String(seconds));
}

// A passcode share of a folder holding one file.
let shares = 0;
function folderShare(passcode = PASS) {
  shares += 1;
  const rows = cat.build(drive, { [`dir${shares}`]: { 'in.txt': `inside ${shares}` } });
  const file = rows[`/dir${shares}/in.txt`];
  return { share: sh.add(rows[`/dir${shares}`], { passcode }), file };
}

const enc = encodeURIComponent;
// A reply as { status, msg } when it is JSON, else the bytes served.
function answer(res) {
  return /^application\/json/.test(res.headers['content-type'] || '') ? (({ status, msg }) => ({ status, msg }))(res.json()) : { served: res.text };
}

// Every route that takes a share's passcode: its name, its call from a
// client address (as a proxy on loopback names it), and its status for a
// refused passcode.
function routes({ share, file }) {
  const id = share.share_id;
  const from = (client) => ({ 'x-forwarded-for': client });
  const post = (route, body, client) => srv.request({
    method: 'POST', path: route, headers: { 'content-type': 'application/json', ...from(client) }, body: JSON.stringify(body),
  });
  const get = (p, client) => srv.request({ path: p, headers: from(client) });
  return [
    ['getshare', 2, (pc, c) => get(`/api/getshare?${new URLSearchParams({ shareid: id, passcode: pc })}`, c)],
    ['getsview', -1, (pc, c) => post(`/api/getsview/${id}`, { shareid: id, fileid: file.file_id, passcode: pc, category: file.category }, c)],
    ['getsviewv2', -1, (pc, c) => post(`/api/getsviewv2/${id}`, { shareid: id, fileid: file.file_id, passcode: pc }, c)],
    ['getsdown', -1, (pc, c) => post(`/api/getsdown/${id}`, { shareid: id, fileid: '', passcode: pc }, c)],
    ['/sdown (zip)', -1, (pc, c) => get(`/sdown/${id}?passcode=${enc(pc)}`, c)],
    ['/sdown item', -1, (pc, c) => get(`/sdown/${id}/${file.file_id}/in.txt?passcode=${enc(pc)}`, c)],
    ['/sview', -1, (pc, c) => get(`/sview/${id}/${file.file_id}/in.txt?passcode=${enc(pc)}`, c)],
  ];
}

const refusedMsg = (status) => (status === 2 ? '请输入提取码' : '没有权限');

async function expectLocked(target, why, client) {
  for (const [name, status, call] of routes(target)) {
    for (const pc of [PASS, 'nope']) {
      assert.deepEqual(answer(await call(pc, client)), { status, msg: LOCKED }, `${why}: ${name} with ${pc} from ${client}`);
    }
  }
}

async function expectOpen(target, why, client, passcode = PASS) {
  for (const [name, , call] of routes(target)) {
    const got = answer(await call(passcode, client));
    assert.ok(got.served !== undefined || got.status === 1, `${why}: ${name} from ${client} ${JSON.stringify(got)}`);
  }
}

// Wrong passcodes spread over the routes, the i-th from client(i).
async function guess(target, n, client) {
  const list = routes(target);
  for (let i = 0; i < n; i += 1) {
    const [name, status, call] = list[i % list.length];
    const got = answer(await call(`wrong${i}`, client(i)));
    assert.deepEqual(got, { status, msg: refusedMsg(status) }, `guess ${i} on ${name}`);
  }
}
// Each test's clients are its own addresses, so that no count carries over.
let nets = 0;
function clients() {
  nets += 1;
  return (i) => `198.51.${nets}.${i}`;
}

test('ten wrong passcodes from many clients close the share to newcomers on every route, and only that share', async () => {
  const target = folderShare();
  const other = folderShare();
  const from = clients();
  const newcomer = from(200);
  await expectOpen(target, 'before', from(100));
  const counts = sh.row(target.share.share_id);
  await guess(target, 10, from);
  await expectLocked(target, 'after ten wrong', newcomer);
  // The landing still names the share while locked, as for a wrong passcode.
  const landing = (await routes(target)[0][2](PASS, newcomer)).json();
  assert.deepEqual(Object.keys(landing.data).sort(), ['drivetype', 'endtime', 'libid', 'name', 'size', 'starttime', 'username']);
  const after = sh.row(target.share.share_id);
  assert.deepEqual([after.hasview, after.hasdown], [counts.hasview, counts.hasdown], 'a locked share counts nothing');
  await expectOpen(other, 'another share of the same folder', newcomer);
  await expectOpen(target, 'the visitor who gave the right passcode before', from(100));
});

test('one visitor\'s wrong passcodes lock that visitor out, never one who gave the right passcode', async () => {
  const target = folderShare();
  const other = folderShare();
  const from = clients();
  const [visitor, guesser] = [from(1), from(2)];
  await expectOpen(target, 'before', visitor);
  await guess(target, 10, () => guesser);
  await expectLocked(target, 'the guesser, right passcode included', guesser);
  await expectOpen(other, 'the guesser on another share', guesser);
  await expectOpen(target, 'the visitor', visitor);
  await expectOpen(other, 'another share for a newcomer', from(3));
  // The share's own ceiling still bounds guessing from everywhere else.
  await expectLocked(target, 'a newcomer while the share is over its count', from(4));
});

test('concurrent guesses from one client never pass the bound', async () => {
  const target = folderShare();
  const client = clients()(1);
  const [, , call] = routes(target)[2];
  const got = await Promise.all(Array.from({ length: 40 }, (_, i) => call(`w${i}`, client).then(answer)));
  const msgs = got.map((g) => g.msg);
  assert.equal(msgs.filter((m) => m === '没有权限').length, 10, JSON.stringify(msgs));
  assert.equal(msgs.filter((m) => m === LOCKED).length, 30);
  await expectLocked(target, 'after the burst', client);
});

test('the window: a newcomer waits at most a minute, the guessers ten, and the counts start anew', async () => {
  const target = folderShare();
  const from = clients();
  const newcomer = from(200);
  // The refusals of the JSON routes say, last, how long the client must wait.
  const waits = async (client) => {
    const got = [];
    for (const [name, , call] of routes(target).slice(0, 3)) {
      const reply = (await call(PASS, client)).json();
      assert.equal(Object.keys(reply).at(-1), 'wait', name);
      got.push(reply.wait);
    }
    return got;
  };
  shiftClock(0);
  await guess(target, 10, from);
  await expectLocked(target, 'at once', newcomer);
  for (const wait of await waits(newcomer)) assert.ok(wait > 0 && wait <= 60, `a newcomer at once: ${wait}`);
  for (const wait of await waits(from(3))) assert.ok(wait > 9 * 60 && wait <= 10 * 60, `a guesser at once: ${wait}`);
  shiftClock(60);
  for (const wait of await waits(from(3))) assert.ok(wait > 8 * 60 && wait <= 9 * 60, `a guesser a minute on: ${wait}`);
  await expectOpen(target, 'a newcomer a minute on', newcomer);
  shiftClock(9 * 60);
  await expectLocked(target, 'a guesser nine minutes on', from(3));
  shiftClock(10 * 60);
  await expectOpen(target, 'a guesser ten minutes on', from(3));
  // The earlier guesses have left the window: ten new ones lock again.
  await guess(target, 10, (i) => from(i + 10));
  await expectLocked(target, 'ten new wrong ones', from(201));
  shiftClock(11 * 60);
  await expectOpen(target, 'a minute after them', from(201));
  shiftClock(0);
});

test('a visitor with the right passcode gets in within a minute while the share is being guessed', async () => {
  const target = folderShare();
  const from = clients();
  const guessers = [0, 1, 2, 3, 4].map(from);
  const visitor = from(100);
  const [, , call] = routes(target)[2];
  shiftClock(0);
  for (let i = 0; i < 10; i += 1) {
    assert.deepEqual(answer(await call(`w${i}`, guessers[i % 5])), { status: -1, msg: '没有权限' }, `guess ${i}`);
  }
  await expectLocked(target, 'the visitor in the minute of the burst', visitor);
  // The same addresses guess on every minute: none of their passcodes is
  // compared any more, so the share does not stay closed.
  for (let minute = 1; minute <= 5; minute += 1) {
    shiftClock(60 * minute);
    for (const g of guessers) {
      assert.deepEqual(answer(await call(`m${minute}`, g)), { status: -1, msg: LOCKED }, `minute ${minute}: ${g}`);
    }
  }
  shiftClock(60);
  await expectOpen(target, 'the visitor a minute on', visitor);
  // A client new to the share still has its one try while it is guessed.
  const fresh = from(101);
  assert.deepEqual(answer(await call('fresh', fresh)), { status: -1, msg: '没有权限' }, 'a new client\'s try');
  assert.deepEqual(answer(await call(PASS, fresh)), { status: -1, msg: LOCKED }, 'and no second one');
  await expectOpen(target, 'the visitor still', visitor);
  shiftClock(0);
});

test('guessing stays bounded: ten passcodes of a share compared a minute, from however many clients', async () => {
  const target = folderShare();
  const from = clients();
  const [, , call] = routes(target)[2];
  let n = 0;
  for (let minute = 0; minute < 4; minute += 1) {
    shiftClock(60 * minute);
    const got = [];
    for (let i = 0; i < 25; i += 1) got.push(answer(await call(`w${n}`, from(n += 1))).msg);
    assert.equal(got.filter((m) => m === '没有权限').length, 10, `minute ${minute}: ${JSON.stringify(got)}`);
    assert.equal(got.filter((m) => m === LOCKED).length, 15, `minute ${minute}`);
  }
  // Ten new addresses a minute are what it takes to keep newcomers out.
  await expectLocked(target, 'a newcomer in the last minute of guessing', from(250));
  shiftClock(4 * 60);
  await expectOpen(target, 'a newcomer once the guessing stops', from(250));
  shiftClock(0);
});

test('a share without a passcode is never locked by wrong ones', async () => {
  const open = folderShare('');
  const client = clients()(1);
  for (const [name, status, call] of routes(open)) {
    if (status === 2) continue;
    for (let i = 0; i < 3; i += 1) assert.deepEqual(answer(await call(`wrong${i}`, client)), { status, msg: '没有权限' }, name);
  }
  await expectOpen(open, 'after many wrong passcodes', client, '');
});

test('visits without a passcode are no guesses: reloading the page locks no one out, a lock still shows', async () => {
  const target = folderShare();
  const from = clients();
  const [landing, , ] = routes(target);
  const call = landing[2];
  for (let i = 0; i < 15; i += 1) {
    assert.deepEqual(answer(await call('', from(1))), { status: 2, msg: '请输入提取码' }, `visit ${i}`);
  }
  await expectOpen(target, 'after fifteen visits', from(1));
  await guess(target, 10, () => from(2));
  assert.deepEqual(answer(await call('', from(2))), { status: 2, msg: LOCKED }, 'a locked visitor sees the lock at once');
});
