// PUTs of one drive that arrive together are committed together, against
// the real binary: each is answered only once its row is durable, one that
// fails drops out alone, and a kill at any point of a shared commit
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
