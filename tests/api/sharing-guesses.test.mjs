// Passcode guesses against the real binary: ten wrong passcodes within ten
// minutes lock the share on every route that takes its passcode (the
// landing, the link routes, /sdown with its zip and /sview), whatever
// address the guesses come from, and only that share; the right passcode
// works again once the window has passed. The server's clock is moved on
// through the test clock file instead of waiting.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Catalogue } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { makeWorkdir, startServer } from './helpers/server.mjs';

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
  fs.writeFileSync(`${clockFile}.tmp`, String(seconds));
  fs.renameSync(`${clockFile}.tmp`, clockFile);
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

// Every route that takes a share's passcode: its name, its call, and its
// status for a refused passcode.
function routes({ share, file }) {
  const id = share.share_id;
  const post = (route, body, headers) => srv.request({
    method: 'POST', path: route, headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body),
  });
  const get = (p, headers) => srv.request({ path: p, headers });
  return [
    ['getshare', 2, (pc, h) => get(`/api/getshare?${new URLSearchParams({ shareid: id, passcode: pc })}`, h)],
    ['getsview', -1, (pc, h) => post(`/api/getsview/${id}`, { shareid: id, fileid: file.file_id, passcode: pc, category: file.category }, h)],
    ['getsviewv2', -1, (pc, h) => post(`/api/getsviewv2/${id}`, { shareid: id, fileid: file.file_id, passcode: pc }, h)],
    ['getsdown', -1, (pc, h) => post(`/api/getsdown/${id}`, { shareid: id, fileid: '', passcode: pc }, h)],
    ['/sdown (zip)', -1, (pc, h) => get(`/sdown/${id}?passcode=${enc(pc)}`, h)],
    ['/sdown item', -1, (pc, h) => get(`/sdown/${id}/${file.file_id}/in.txt?passcode=${enc(pc)}`, h)],
    ['/sview', -1, (pc, h) => get(`/sview/${id}/${file.file_id}/in.txt?passcode=${enc(pc)}`, h)],
  ];
}

const refusedMsg = (status) => (status === 2 ? '请输入提取码' : '没有权限');

async function expectLocked(target, why) {
  for (const [name, status, call] of routes(target)) {
    for (const pc of [PASS, 'nope']) {
      assert.deepEqual(answer(await call(pc)), { status, msg: LOCKED }, `${why}: ${name} with ${pc}`);
    }
  }
}

async function expectOpen(target, why, passcode = PASS) {
  for (const [name, , call] of routes(target)) {
    const got = answer(await call(passcode));
    assert.ok(got.served !== undefined || got.status === 1, `${why}: ${name} ${JSON.stringify(got)}`);
  }
}

// Ten wrong passcodes spread over the routes, each from another address.
async function guessTen(target) {
  const list = routes(target);
  for (let i = 0; i < 10; i += 1) {
    const [name, status, call] = list[i % list.length];
    const got = answer(await call(`wrong${i}`, { 'x-forwarded-for': `198.51.100.${i}`, 'x-real-ip': `198.51.100.${i}` }));
    assert.deepEqual(got, { status, msg: refusedMsg(status) }, `guess ${i} on ${name}`);
  }
}

test('ten wrong passcodes lock every passcode route of that share, and only that share', async () => {
  const target = folderShare();
  const other = folderShare();
  await expectOpen(target, 'before');
  const counts = sh.row(target.share.share_id);
  await guessTen(target);
  await expectLocked(target, 'after ten wrong');
  // The landing still names the share while locked, as for a wrong passcode.
  const landing = (await routes(target)[0][2](PASS)).json();
  assert.deepEqual(Object.keys(landing.data).sort(), ['drivetype', 'endtime', 'libid', 'name', 'size', 'starttime', 'username']);
  const after = sh.row(target.share.share_id);
  assert.deepEqual([after.hasview, after.hasdown], [counts.hasview, counts.hasdown], 'a locked share counts nothing');
  await expectOpen(other, 'another share of the same folder');
});

test('concurrent guesses never pass the bound', async () => {
  const target = folderShare();
  const [, , call] = routes(target)[2];
  const got = await Promise.all(Array.from({ length: 40 }, (_, i) => call(`w${i}`).then(answer)));
  const msgs = got.map((g) => g.msg);
  assert.equal(msgs.filter((m) => m === '没有权限').length, 10, JSON.stringify(msgs));
  assert.equal(msgs.filter((m) => m === LOCKED).length, 30);
  await expectLocked(target, 'after the burst');
});

test('the window: still locked after nine minutes, open after ten, counted anew', async () => {
  const target = folderShare();
  shiftClock(0);
  await guessTen(target);
  await expectLocked(target, 'at once');
  shiftClock(9 * 60);
  await expectLocked(target, 'nine minutes on');
  shiftClock(10 * 60);
  await expectOpen(target, 'ten minutes on');
  // The earlier guesses have left the window: ten new ones lock again.
  await guessTen(target);
  await expectLocked(target, 'ten new wrong ones');
  shiftClock(20 * 60);
  await expectOpen(target, 'after the second window');
});

test('a share without a passcode is never locked by wrong ones', async () => {
  const open = folderShare('');
  for (const [name, status, call] of routes(open)) {
    if (status === 2) continue;
    for (let i = 0; i < 3; i += 1) assert.deepEqual(answer(await call(`wrong${i}`)), { status, msg: '没有权限' }, name);
  }
  await expectOpen(open, 'after many wrong passcodes', '');
});
