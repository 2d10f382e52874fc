// PUTs of one drive that arrive together are committed together, new files
// and overwrites alike, against the real binary: each is answered only once
// its row is durable, one that fails drops out alone, the drive's capacity
// holds for the whole group, and a kill at any point of a shared commit
// (KARUV_TEST_HALT=<point>#<n>, the n-th time an edit reaches it) leaves,
// after the next start, every answered PUT on disk with its bytes and its
// row, no file without its row, no temporary or journal behind, and the
// kept counts and the name index equal to the rows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { makeWorkdir, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { sha1 } from './helpers/uploads.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

let dir;
let srv;
let cat;
let user;
let drive;
let dav;

async function open(env = {}) {
  srv = await startServer({ dir, env });
  cat = new Catalogue(srv);
}

async function close() {
  cat?.close();
  await srv?.kill();
}

before(async () => {
  dir = await makeWorkdir('puts');
  await open();
  ({ user, drive } = cat.localDrive(cat.addPolicy('local', { path: './files' })));
  dav = await addMount(cat, user, drive);
});

after(close);

const put = (p, body) => davRequest(srv, dav, 'PUT', `/webdav${p}`, { body, timeoutMs: 60000 })
  .catch((error) => ({ error }));

// Every file below `root`, by its path from there.
function filesBelow(root) {
  const out = {};
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name), `${rel}/${e.name}`);
      else out[`${rel}/${e.name}`] = fs.readFileSync(path.join(d, e.name));
    }
  };
  walk(root, '');
  return out;
}

// The rows equal the disk, byte for byte; the kept counts of the drive
// equal COUNT(*) and SUM(size) of its rows; the name index is whole.
function assertSound(what) {
  const rows = cat.db.prepare("SELECT * FROM karuv_files WHERE drive_id=? AND type='file'").all(drive.id);
  const disk = filesBelow(cat.diskRoot(drive));
  for (const r of rows) {
    assert.ok(disk[r.path], `${what}: ${r.path} has its content`);
    assert.deepEqual([disk[r.path].length, sha1(disk[r.path])], [r.size, r.content_hash], `${what}: ${r.path}'s row`);
  }
  assert.deepEqual(Object.keys(disk).sort(), rows.map((r) => r.path).sort(), `${what}: no file without its row`);
  // A journal stays between edits, emptied: it may hold no entry.
  const files = filesBelow(dir);
  const left = Object.keys(files).filter((p) => /\/\.karuv-/.test(p) || (/\.journal$/.test(p) && files[p][0] !== 0x0a));
  assert.deepEqual(left, [], `${what}: nothing stranded`);
  const kept = cat.db.prepare("SELECT key,type,n FROM catalogue_counts WHERE drive_id=? AND grp='p' AND n<>0 ORDER BY key,type")
    .all(drive.id);
  const counted = cat.db.prepare('SELECT p_file_id key,type,count(*) n FROM karuv_files WHERE drive_id=? AND status=1 GROUP BY key,type ORDER BY key,type')
    .all(drive.id);
  assert.deepEqual(kept, counted, `${what}: the kept counts of each folder`);
  const bytes = cat.db.prepare("SELECT COALESCE(SUM(n),0) n FROM catalogue_counts WHERE drive_id=? AND grp='s'").get(drive.id).n;
  const summed = cat.db.prepare('SELECT COALESCE(SUM(size),0) n FROM karuv_files WHERE drive_id=?').get(drive.id).n;
  assert.equal(bytes, summed, `${what}: the kept bytes`);
  cat.db.exec("INSERT INTO catalogue_names(catalogue_names) VALUES('integrity-check')");
}

test('PUTs that arrive together are all answered, each with its row, and one that fails drops out alone', async () => {
  assert.equal((await davRequest(srv, dav, 'MKCOL', '/webdav/many')).status, 201);
  assert.equal((await put('/many/old.txt', 'old content')).status, 201);
  // A name taken on disk behind the server's back, which a PUT into it
  // must not take (a folder answers 405).
  fs.mkdirSync(path.join(cat.diskRoot(drive), 'many', 'taken'));
  const writes = [
    ...Array.from({ length: 24 }, (_, i) => ({ p: `/many/f${i}.dat`, body: crypto.randomBytes(1024 + i), status: 201 })),
    { p: '/many/old.txt', body: 'new content', status: 204 },
    { p: '/many/taken', body: 'x', status: 405 },
  ];
  // Two PUTs of one new name: the first makes it; the second replaces it,
  // or is refused while the first holds the name (423).
  const twins = [{ p: '/many/twin.txt', body: 'one' }, { p: '/many/twin.txt', body: 'two' }];
  const answers = await Promise.all([...writes, ...twins].map((w) => put(w.p, w.body)));
  writes.forEach((w, i) => assert.equal(answers[i].status, w.status, `${w.p}: ${answers[i].status} ${answers[i].text}`));
  const twinAnswers = answers.slice(writes.length);
  const made = twinAnswers.map((a) => a.status).sort();
  assert.ok(made[0] === 201 && [204, 423].includes(made[1]), `the twins: ${made}`);
  const disk = cat.diskRoot(drive);
  for (const w of writes.filter((x) => x.status < 300)) {
    assert.deepEqual(fs.readFileSync(path.join(disk, w.p)), Buffer.from(w.body), `${w.p} holds its bytes`);
  }
  const kept = twins.filter((t, i) => twinAnswers[i].status < 300).map((t) => t.body);
  assert.ok(kept.includes(fs.readFileSync(path.join(disk, 'many', 'twin.txt'), 'utf8')), 'a twin\'s bytes');
  fs.rmdirSync(path.join(disk, 'many', 'taken'));
  assertSound('PUTs together');
});

// The named points of an edit, each the n-th time an edit reaches it: the
// MKCOL's (its folder journalled and named too) and the first PUT's, which
// arrives alone, come first.
const POINTS = ['edit.journalled#3', 'edit.journalled#4', 'edit.placed#4', 'edit.placed#10', 'edit.committed#3', 'edit.committed#4'];

test('a kill at any point of PUTs committed together loses no answered PUT', async () => {
  for (const [k, point] of POINTS.entries()) {
    await close();
    await open({ KARUV_TEST_HALT: point });
    const folder = `/k${k}`;
    assert.equal((await davRequest(srv, dav, 'MKCOL', `/webdav${folder}`)).status, 201);
    // Rounds of PUTs at once until one of them reaches the point.
    const sent = [];
    for (let round = 0; !srv.exited && round < 20; round += 1) {
      const writes = Array.from({ length: 16 }, (_, i) => ({ p: `${folder}/r${round}-${i}.dat`, body: crypto.randomBytes(2048 + i) }));
      await Promise.all(writes.map(async (w) => { w.answer = await put(w.p, w.body); }));
      sent.push(...writes);
    }
    if (sent.some((w) => w.answer.error)) await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    assert.equal(srv.exited?.signal, 'SIGKILL', `killed at ${point}\n${srv.dump()}`);
    assert.ok(sent.every((w) => w.answer.error || w.answer.status === 201), `${point}: ${sent.map((w) => w.answer.status)}`);
    await close();
    await open();
    for (const w of sent.filter((x) => x.answer.status === 201)) {
      assert.deepEqual(fs.readFileSync(path.join(cat.diskRoot(drive), w.p)), w.body, `${point}: answered ${w.p} holds its bytes`);
      assert.ok(cat.db.prepare('SELECT 1 FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, w.p), `${point}: ${w.p}'s row`);
    }
    assertSound(`killed at ${point}`);
  }
});

// The bytes and the row of the file at `p` of the drive, as a pair to compare.
function heldAt(p) {
  const row = cat.db.prepare("SELECT size,content_hash FROM karuv_files WHERE drive_id=? AND path=? AND type='file'").get(drive.id, p);
  const bytes = fs.readFileSync(path.join(cat.diskRoot(drive), p));
  return { bytes, row: row && [row.size, row.content_hash] };
}

test('overwrites that arrive together each keep their bytes and row, weighed together against the capacity', async () => {
  assert.equal((await davRequest(srv, dav, 'MKCOL', '/webdav/over')).status, 201);
  const names = Array.from({ length: 24 }, (_, i) => `/over/o${i}.dat`);
  const old = new Map(names.map((p) => [p, crypto.randomBytes(1024)]));
  for (const p of names) assert.equal((await put(p, old.get(p))).status, 201, p);
  // Room for ten of the overwrites, each 1 KiB larger than the file it
  // replaces, however they are grouped.
  const used = cat.db.prepare('SELECT SUM(size) n FROM karuv_files WHERE drive_id=?').get(drive.id).n;
  cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(used + 10 * 1024 + 512, drive.id);
  try {
    const next = new Map(names.map((p) => [p, crypto.randomBytes(2048)]));
    const answers = await Promise.all(names.map((p) => put(p, next.get(p))));
    const statuses = answers.map((a) => a.status);
    assert.equal(statuses.filter((s) => s === 204).length, 10, `ten fit: ${statuses}`);
    assert.ok(statuses.every((s) => s === 204 || s === 507), `${statuses}`);
    names.forEach((p, i) => {
      const body = statuses[i] === 204 ? next.get(p) : old.get(p);
      assert.deepEqual(heldAt(p), { bytes: body, row: [body.length, sha1(body)] }, `${p} answered ${statuses[i]}`);
    });
  } finally {
    cat.db.prepare('UPDATE karuv_drive SET capacity=? WHERE id=?').run(drive.capacity, drive.id);
  }
  // Overwrites, new files and a name written twice, all at once.
  const mixed = [
    ...names.slice(0, 12).map((p) => ({ p, body: crypto.randomBytes(900), status: 204 })),
    ...Array.from({ length: 6 }, (_, i) => ({ p: `/over/n${i}.dat`, body: crypto.randomBytes(700 + i), status: 201 })),
  ];
  const twin = { p: names[0], body: crypto.randomBytes(800) };
  const answers = await Promise.all([...mixed, twin].map((w) => put(w.p, w.body)));
  mixed.forEach((w, i) => {
    if (w.p === twin.p) return;
    assert.equal(answers[i].status, w.status, `${w.p}: ${answers[i].text}`);
    assert.deepEqual(heldAt(w.p).bytes, w.body, `${w.p} holds its bytes`);
  });
  // The name written twice: one replaced it, the other after it or refused
  // while the first held the name.
  const twins = [[mixed[0], answers[0].status], [twin, answers[mixed.length].status]];
  assert.ok(twins.some(([, st]) => st === 204) && twins.every(([, st]) => [204, 423].includes(st)), `the twins: ${twins.map(([, st]) => st)}`);
  assert.ok(twins.some(([w, st]) => st === 204 && w.body.equals(heldAt(twin.p).bytes)), 'the name written twice holds an answered body');
  assertSound('overwrites together');
});

// The points of the overwrites' edits alone: the files they replace are
// made before the server that halts starts.
const OVERWRITE_POINTS = [
  ['edit.journalled#1', false], ['edit.journalled#2', false], ['edit.placed#1', false], ['edit.placed#6', false],
  ['edit.committed#1', true], ['edit.committed#2', true], ['edit.replaced#1', true], ['edit.replaced#9', true],
];

test('a kill at any point of overwrites committed together loses no answered overwrite', async () => {
  for (const [k, [point, committed]] of OVERWRITE_POINTS.entries()) {
    const folder = `/ko${k}`;
    assert.equal((await davRequest(srv, dav, 'MKCOL', `/webdav${folder}`)).status, 201);
    const rounds = Array.from({ length: 4 }, (_, round) => Array.from({ length: 16 }, (_, i) => ({
      p: `${folder}/r${round}-${i}.dat`, old: crypto.randomBytes(1500 + i), body: crypto.randomBytes(2500 + i),
    })));
    for (const w of rounds.flat()) assert.equal((await put(w.p, w.old)).status, 201, w.p);
    await close();
    await open({ KARUV_TEST_HALT: point });
    const sent = [];
    for (const writes of rounds) {
      if (srv.exited) break;
      await Promise.all(writes.map(async (w) => { w.answer = await put(w.p, w.body); }));
      sent.push(...writes);
    }
    if (sent.some((w) => w.answer.error)) await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    assert.equal(srv.exited?.signal, 'SIGKILL', `killed at ${point}\n${srv.dump()}`);
    assert.ok(sent.every((w) => w.answer.error || w.answer.status === 204), `${point}: ${sent.map((w) => w.answer.status)}`);
    await close();
    await open();
    const kept = [];
    for (const w of rounds.flat()) {
      const held = heldAt(w.p);
      const answered = w.answer?.status === 204;
      const body = answered || held.bytes.equals(w.body) ? w.body : w.old;
      assert.deepEqual(held, { bytes: body, row: [body.length, sha1(body)] }, `${point}: ${w.p} (${answered ? 'answered' : 'unanswered'})`);
      if (!answered && body === w.old && w.answer) kept.push(w.p);
    }
    // Killed before its commit, the group it stopped keeps the old content.
    if (!committed) assert.ok(kept.length > 0, `${point}: an unanswered overwrite keeps its old bytes`);
    assertSound(`overwrites killed at ${point}`);
  }
});
