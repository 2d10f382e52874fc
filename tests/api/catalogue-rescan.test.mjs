// The local-disk rescan against the real binary: content put on a local
// drive's folder by hand gets catalogue rows, rows of content gone from the
// disk are removed, and the trash, ignored names and links stay out of it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { JSON_TYPE, LOGGED_LINE, mintToken, startServer } from './helpers/server.mjs';
import { Catalogue, now } from './helpers/catalogue.mjs';
import { pause, poll, until } from './helpers/waits.mjs';

const RESCAN = '/api/set/saomiaofile';
const STARTED = JSON.stringify({ msg: '已启动后台扫描', status: 1 });

let srv;
let cat;
let admin;
let localPolicy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
  localPolicy = cat.addPolicy('local'); // ./files in the server's working folder
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// A user with one local drive and that drive's folder on the disk (made
// unless told otherwise).
function localDrive({ makeFolder = true } = {}) {
  const user = cat.addUser();
  const drive = cat.addDrive(user, localPolicy);
  const dir = path.join(srv.dir, 'files', String(user.id));
  if (makeFolder) fs.mkdirSync(dir, { recursive: true });
  return { user, drive, dir };
}

function put(dir, rel, content = rel) {
  const p = path.join(dir, rel);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  return p;
}

const sha1 = (content) => crypto.createHash('sha1').update(content).digest('hex');
const rowsOf = (drive) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? ORDER BY id').all(drive.id);
const byPath = (rows) => Object.fromEntries(rows.map((r) => [r.path, r]));

// The rescan of every local drive, inside the request.
async function rescanAll() {
  const res = await srv.request({ path: RESCAN, headers: admin, timeoutMs: 120000 });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.headers['content-type'], JSON_TYPE);
  assert.equal(res.text, STARTED);
}

// Polls until `pred(rows)` holds for the drive's rows, then answers them.
function waitForRows(drive, pred, ms = 20000) {
  return until(() => {
    const rows = rowsOf(drive);
    return pred(rows) && rows;
  }, { ms, what: 'the rows', detail: () => `${JSON.stringify(rowsOf(drive).map((r) => r.path))}\n${srv.dump()}` });
}

test('the rescan is an administrator route', async () => {
  const { user, dir } = localDrive();
  put(dir, 'x.txt');
  const res = await srv.request({ path: `${RESCAN}?uid=${user.id}`, headers: user.headers });
  assert.equal(res.status, 403, res.text);
  assert.equal(res.text, JSON.stringify({ msg: '您没有访问权限', status: 403 }));
});

test('new content gets rows of the catalogue form, in byte order of the names', async () => {
  const { drive, dir } = localDrive();
  const photo = 'jpeg bytes';
  put(dir, 'Photo.JPG', photo);
  put(dir, 'README', 'plain');
  put(dir, 'a.txt');
  put(dir, 'B.txt');
  put(dir, 'docs/inner.md', '# inner');
  put(dir, '.DS_Store');
  put(dir, 'docs/.DS_Store');
  put(dir, 'trash/thrown.txt'); // the user's trash folder
  put(dir, 'docs/trash/deep.txt'); // "trash" is passed over at every depth
  const mark = srv.mark();
  const t0 = now();
  await rescanAll();
  const t1 = now();

  const rows = rowsOf(drive);
  assert.deepEqual(rows.map((r) => r.path).sort(), ['/B.txt', '/Photo.JPG', '/README', '/a.txt', '/docs', '/docs/inner.md']);
  const p = byPath(rows);
  // Entries are taken in byte order, and a folder's content right after it.
  assert.deepEqual(rows.map((r) => r.path), ['/B.txt', '/Photo.JPG', '/README', '/a.txt', '/docs', '/docs/inner.md']);

  const jpg = p['/Photo.JPG'];
  assert.match(jpg.file_id, /^[0-9a-f]{40}$/);
  assert.ok(jpg.addtime >= t0 && jpg.addtime <= t1, `addtime ${jpg.addtime}`);
  assert.deepEqual(
    { ...jpg, id: undefined, file_id: undefined, addtime: undefined },
    {
      id: undefined, file_id: undefined, addtime: undefined,
      uid: drive.uid, drive_id: drive.id, p_file_id: 'root', name: 'Photo.JPG', file_extension: 'jpg',
      updatetime: jpg.addtime, status: 1, category: 'images', content_hash: sha1(photo), content_hash_name: 'sha1',
      content_type: 'image/jpeg', download_url: '', size: photo.length, thumbnail: '', type: 'file', url: '',
      labels: '', path: '/Photo.JPG', deep: 1, special: 0, public: 0, share: 0, favorite: 0, object: '',
      origin_p_file_id: null, // a live row has no trash origin
    },
  );
  const readme = p['/README'];
  assert.deepEqual([readme.file_extension, readme.category, readme.content_type, readme.content_hash, readme.size],
    ['', 'others', 'application/octet-stream', sha1('plain'), 5]);

  const docs = p['/docs'];
  assert.deepEqual(
    [docs.type, docs.p_file_id, docs.deep, docs.status, docs.size, docs.file_extension, docs.category, docs.content_hash, docs.content_hash_name, docs.content_type],
    ['folder', 'root', 1, 1, 0, '', '', '', '', ''],
  );
  const inner = p['/docs/inner.md'];
  assert.deepEqual([inner.p_file_id, inner.deep, inner.category, inner.content_type], [docs.file_id, 2, 'doc', 'application/octet-stream']);

  // The specified console lines, as logged lines.
  const lines = srv.since(mark).split('\n');
  for (const want of ['新建文件夹: docs', ' 添加文件: Photo.JPG pfileid: root', `添加文件: inner.md pfileid: ${docs.file_id}`]) {
    const line = lines.find((l) => l.includes(want));
    assert.ok(line && LOGGED_LINE.test(line), `${want}\n${srv.dump()}`);
  }

  // A second run finds every entry catalogued and changes nothing, not even
  // the row of a file whose content was replaced on disk.
  put(dir, 'README', 'different and longer');
  await rescanAll();
  assert.deepEqual(rowsOf(drive), rows);
});

test('rows of content gone from the disk go; a renamed folder gets new rows; trash and ignored names stay', async () => {
  const { drive, dir } = localDrive();
  put(dir, 'keep/k.txt');
  put(dir, 'old/o.txt');
  put(dir, 'old/sub/s.txt');
  put(dir, 'gone.txt');
  await rescanAll();
  const first = byPath(rowsOf(drive));
  assert.equal(Object.keys(first).length, 7);

  // Marks of the old folder that must not pass to the new rows.
  cat.set(first['/old'], { favorite: 1, share: 1 });
  // Rows the rescan never removes: the trash, and the ignored names.
  const thrown = cat.folder(drive, 'thrown');
  const below = cat.file(drive, 'below.txt', { parent: thrown });
  cat.moveToTrash(thrown);
  const dsStore = cat.file(drive, '.DS_Store');
  const trashRow = cat.folder(drive, 'trash');
  const subDs = cat.file(drive, '.DS_Store', { parent: first['/keep'] });

  fs.renameSync(path.join(dir, 'old'), path.join(dir, 'new'));
  fs.rmSync(path.join(dir, 'gone.txt'));
  await rescanAll();

  const rows = rowsOf(drive);
  const p = byPath(rows);
  assert.deepEqual(Object.keys(p).sort(), [
    '/.DS_Store', '/keep', '/keep/.DS_Store', '/keep/k.txt', '/new', '/new/o.txt', '/new/sub', '/new/sub/s.txt',
    '/trash', '/trash/thrown', '/trash/thrown/below.txt',
  ]);
  for (const r of [first['/keep'], first['/keep/k.txt'], dsStore, trashRow, subDs, thrown, below]) {
    assert.ok(rows.some((x) => x.id === r.id), `row ${r.path} stays`);
  }
  const oldIds = new Set(Object.values(first).map((r) => r.file_id));
  for (const q of ['/new', '/new/o.txt', '/new/sub', '/new/sub/s.txt']) {
    assert.ok(!oldIds.has(p[q].file_id), `${q} has a new file_id`);
    assert.deepEqual([p[q].favorite, p[q].share, p[q].status], [0, 0, 1], q);
  }
  assert.equal(p['/new/sub/s.txt'].p_file_id, p['/new/sub'].file_id);
  assert.equal(p['/new/sub/s.txt'].deep, 3);
});

test('a drive whose folder is not on the disk keeps all its rows', async () => {
  const { drive } = localDrive({ makeFolder: false });
  const docs = cat.folder(drive, 'docs');
  cat.file(drive, 'a.txt', { parent: docs });
  cat.file(drive, 'b.txt');
  const before = rowsOf(drive);
  await rescanAll();
  assert.deepEqual(rowsOf(drive), before);
});

test('a folder whose own disk folder is missing loses its rows with everything below it', async () => {
  // The walk of the top folder finds no "docs" on the disk: its row goes, and
  // with it every row below it, at any depth.
  const { drive, dir } = localDrive();
  put(dir, 'here.txt');
  const docs = cat.folder(drive, 'docs');
  const sub = cat.folder(drive, 'sub', { parent: docs });
  cat.file(drive, 'deep.txt', { parent: sub });
  cat.file(drive, 'a.txt', { parent: docs });
  await rescanAll();
  assert.deepEqual(rowsOf(drive).map((r) => r.path), ['/here.txt']);
});

test('an entry that cannot be added stops the walk of its folder only', async () => {
  const { drive, dir } = localDrive();
  put(dir, 'box/a.txt');
  put(dir, 'box/b.txt');
  put(dir, 'box/c.txt');
  put(dir, 'z.txt');
  const box = cat.folder(drive, 'box');
  const stale = cat.file(drive, 'stale.txt', { parent: box });
  // The database refuses the row of box/b.txt.
  cat.db.exec(`CREATE TRIGGER refuse_b BEFORE INSERT ON karuv_files
    WHEN NEW.name='b.txt' AND NEW.drive_id=${drive.id} BEGIN SELECT RAISE(ABORT, 'refused'); END`);
  try {
    await rescanAll();
  } finally {
    cat.db.exec('DROP TRIGGER refuse_b');
  }
  // a.txt came before the failure; c.txt after it gets nothing; the stale row
  // of the stopped folder stays; the top folder went on with z.txt and kept box.
  assert.deepEqual(rowsOf(drive).map((r) => r.path).sort(), ['/box', '/box/a.txt', '/box/stale.txt', '/z.txt']);
  assert.ok(rowsOf(drive).some((r) => r.id === stale.id));

  await rescanAll();
  assert.deepEqual(rowsOf(drive).map((r) => r.path).sort(), ['/box', '/box/a.txt', '/box/b.txt', '/box/c.txt', '/z.txt']);
});

test('a file that cannot be read stops the walk of its folder', { skip: process.getuid?.() === 0 && 'runs as root, who reads a file of mode 000' }, async () => {
  const { drive, dir } = localDrive();
  put(dir, 'a.txt');
  const locked = put(dir, 'b.txt');
  put(dir, 'c.txt');
  cat.file(drive, 'stale.txt');
  fs.chmodSync(locked, 0o000);
  try {
    await rescanAll();
    assert.deepEqual(rowsOf(drive).map((r) => r.path).sort(), ['/a.txt', '/stale.txt']);
  } finally {
    fs.chmodSync(locked, 0o644);
  }
  await rescanAll();
  assert.deepEqual(rowsOf(drive).map((r) => r.path).sort(), ['/a.txt', '/b.txt', '/c.txt']);
});

test('symbolic links are never followed', async () => {
  const { drive, dir } = localDrive();
  const outside = path.join(srv.dir, `outside-${drive.id}`);
  put(outside, 'secret.txt', 'secret');
  put(outside, 'nested/more.txt');
  put(dir, 'real/r.txt');
  fs.symlinkSync(outside, path.join(dir, 'linked-dir'));
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(dir, 'linked-file'));
  fs.symlinkSync(path.join(dir, 'real', 'r.txt'), path.join(dir, 'inside-link'));
  // A folder row whose stored path leads through a link: the walk goes by
  // that path, and must not pass the link either.
  fs.mkdirSync(path.join(dir, 'odd'));
  cat.folder(drive, 'odd', { path: '/linked-dir' });
  await rescanAll();
  const rows = rowsOf(drive);
  assert.deepEqual(rows.map((r) => r.path).sort(), ['/linked-dir', '/real', '/real/r.txt']);
  assert.ok(!rows.some((r) => ['secret.txt', 'more.txt', 'nested', 'linked-file', 'inside-link'].includes(r.name)), JSON.stringify(rows));
});

test('with uid the rescan runs in the background for that user\'s local drives only', async () => {
  const { user, drive, dir } = localDrive();
  const names = ['1.txt', '2.txt', '3.txt', '4.txt', '5.txt'];
  for (const n of names) put(dir, n);
  // The same user's drive of another kind on the same folder is not walked.
  const other = cat.addDrive(user, localPolicy, { type: 'oss' });

  const res = await srv.request({ path: `${RESCAN}?uid=${user.id}`, headers: admin });
  assert.equal(res.text, STARTED);
  // Five new rows take a second of pauses; the reply did not wait for them.
  assert.ok(rowsOf(drive).length < names.length);
  const rows = await waitForRows(drive, (r) => r.length === names.length);
  assert.deepEqual(rows.map((r) => r.name), names);
  assert.deepEqual(rowsOf(other), []);

  // A user without local drives: nothing to walk, the same answer.
  const bare = cat.addUser();
  put(path.join(srv.dir, 'files', String(bare.id)), 'x.txt');
  const ossOnly = cat.addDrive(bare, localPolicy, { type: 'oss' });
  const res2 = await srv.request({ path: `${RESCAN}?uid=${bare.id}`, headers: admin });
  assert.equal(res2.text, STARTED);
  await pause(600); // time for a walk to write rows, were one started
  assert.deepEqual(rowsOf(ossOnly), []);
});

test('walks of one drive never overlap: each new entry gets one row', async () => {
  const { user, drive, dir } = localDrive();
  const names = ['a.txt', 'b.txt', 'c.txt', 'd.txt', 'f/e.txt'];
  for (const n of names) put(dir, n);
  const ask = () => srv.request({ path: `${RESCAN}?uid=${user.id}`, headers: admin });
  // Three background walks and one inside a request, all at once.
  const replies = await Promise.all([ask(), ask(), ask(), rescanAll()]);
  for (const r of replies.slice(0, 3)) assert.equal(r.text, STARTED);
  await waitForRows(drive, (r) => r.length >= 6);
  // Time for any lagging walk to write what it would.
  await pause(1500);
  const rows = rowsOf(drive);
  assert.deepEqual(rows.map((r) => r.path).sort(), ['/a.txt', '/b.txt', '/c.txt', '/d.txt', '/f', '/f/e.txt']);
});

test('the scheduled job walks the local drives at each tick', async () => {
  // Its own server: a tick every second, while one run takes longer than that,
  // so that runs overlap.
  const timed = await startServer({ settings: { timecycle: '@every 1s' } });
  const c = new Catalogue(timed);
  try {
    const user = c.addUser();
    const drive = c.addDrive(user, c.addPolicy('local'));
    const dir = path.join(timed.dir, 'files', String(user.id));
    const names = ['1.txt', '2.txt', '3.txt', '4.txt', '5.txt', '6.txt', '7.txt', '8.txt'];
    for (const n of names) put(dir, n);
    const rowsNow = () => c.db.prepare('SELECT name FROM karuv_files WHERE drive_id=? ORDER BY id').all(drive.id).map((r) => r.name);
    await poll(() => rowsNow().length >= names.length, { ms: 20000, every: 100 });
    await pause(2500); // more ticks, each finding everything catalogued
    assert.deepEqual(rowsNow(), names, timed.dump());
  } finally {
    c.close();
    await timed.kill();
  }
});
