// The roads that remove or replace entries on the disk, killed at every
// named point of their edit (KARUV_TEST_HALT, "<point>#<n>" for the n-th
// time) or while their files go, and started again: WebDAV DELETE of a big
// folder, MOVE and COPY over an existing folder or file, the trash's
// deletion for good and its emptying. The restart alone, without a rescan,
// must leave the rows of the database file, the lists' totals and the disk
// in agreement, the write done whole or not at all, no temporary or
// journal behind, and the PUT answered just before the kill kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { killWhen, mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { sha1 } from './helpers/uploads.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

let dir;
let srv;
let cat;
let owner;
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
  srv = await startServer();
  dir = srv.dir;
  cat = new Catalogue(srv);
  const policy = cat.addPolicy('local', { path: './files' });
  ({ user: owner, drive } = cat.localDrive(policy));
  dav = await addMount(cat, owner, drive);
});

after(close);

// ---- Fixtures: rows and files together ----

const text = (p) => `bytes of ${p}\n`;

// A folder at catalogue path `at` holding `n` files, with their rows.
function folderOf(at, n) {
  cat.db.transaction(() => {
    const name = path.posix.basename(at);
    const parentPath = path.posix.dirname(at);
    const parent = parentPath === '/' ? 'root' : cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, parentPath);
    const folder = cat.folder(drive, name, { parent });
    fs.mkdirSync(cat.onDisk(drive, at));
    for (let i = 0; i < n; i += 1) {
      const p = `${at}/f${i}.txt`;
      fs.writeFileSync(cat.onDisk(drive, p), text(p));
      cat.add(drive, `f${i}.txt`, 'file', { parent: folder, size: Buffer.byteLength(text(p)), content_hash: sha1(text(p)) });
    }
  })();
}

function fileAt(at) {
  const parentPath = path.posix.dirname(at);
  const parent = parentPath === '/' ? 'root' : cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, parentPath);
  fs.writeFileSync(cat.onDisk(drive, at), text(at));
  return cat.add(drive, path.posix.basename(at), 'file', { parent, size: Buffer.byteLength(text(at)), content_hash: sha1(text(at)) });
}

const rowAt = (p) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, p);

// The drive's disk as catalogue paths: a file's bytes, or "folder".
const diskTree = () => cat.diskTree(drive);

// `tree` with every path at or below `from` moved (or with `keep`, copied)
// to `to`, and what lay at or below `to` gone first.
function moved(tree, from, to, { keep = false } = {}) {
  const out = {};
  const under = (p, top) => p === top || p.startsWith(`${top}/`);
  for (const [p, v] of Object.entries(tree)) {
    if (!under(p, to) && (keep || !under(p, from))) out[p] = v;
  }
  for (const [p, v] of Object.entries(tree)) {
    if (under(p, from)) out[to + p.slice(from.length)] = v;
  }
  return out;
}

function dropped(tree, top) {
  return Object.fromEntries(Object.entries(tree).filter(([p]) => p !== top && !p.startsWith(`${top}/`)));
}

// Every path the rows name (the trash's too) is on the disk with the bytes
// its row tells, and nothing else is.
function assertRowsAreDisk(what) {
  const rows = cat.rowsOf(drive);
  const disk = diskTree();
  assert.deepEqual(rows.map((r) => r.path).sort(), Object.keys(disk).sort(), `${what}: rows and disk hold the same paths`);
  for (const r of rows) {
    if (r.type === 'folder') {
      assert.equal(disk[r.path], 'folder', `${what}: ${r.path} is a folder`);
    } else {
      assert.deepEqual([Buffer.byteLength(disk[r.path]), sha1(disk[r.path])], [r.size, r.content_hash], `${what}: ${r.path} row tells its bytes`);
    }
  }
  cat.assertAgree(drive);
}

// No temporary or journal anywhere in the working folder.
function assertNothingLeft(what) {
  const left = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (/^\.karuv-|\.journal/.test(e.name)) left.push(path.relative(dir, p));
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  assert.deepEqual(left, [], `${what}: nothing stranded`);
}

// The lists count what the rows hold.
async function assertTotals(what, folders) {
  const count = (where, ...args) => cat.db.prepare(`SELECT count(*) n FROM karuv_files WHERE drive_id=? AND ${where}`).get(drive.id, ...args).n;
  const lists = [
    ['list', { p_file_id: 'root' }, count("status=1 AND p_file_id='root'")],
    ['search', {}, count("status=1 AND type='file'")],
    ['favlist', { type: 'trash' }, count("status=0 AND p_file_id='trash' AND deep=0")],
  ];
  for (const p of folders) {
    const row = rowAt(p);
    if (row?.type === 'folder') lists.push(['list', { p_file_id: row.file_id }, count('status=1 AND p_file_id=?', row.file_id)]);
  }
  for (const [route, body, want] of lists) {
    const reply = (await cat.post(owner, `/api/file/${route}`, { driveid: String(drive.id), page: 1, limit: 5, ...body })).json();
    assert.equal(reply.total, want, `${what}: the total of ${route} ${JSON.stringify(body)}`);
  }
}

// ---- The roads ----

const BIG = 1500;
const countIn = (p) => {
  try {
    return fs.readdirSync(cat.onDisk(drive, p)).length;
  } catch {
    return 0;
  }
};

function trashed(at) {
  const row = rowAt(at);
  const name = path.posix.basename(at);
  fs.mkdirSync(cat.onDisk(drive, '/trash'), { recursive: true });
  fs.renameSync(cat.onDisk(drive, at), cat.onDisk(drive, `/trash/${name}`));
  return cat.moveToTrash(row, { name });
}

const davTo = (p) => `${srv.base}/webdav${p}`;

// Each road: `make(c)` lays out its items below the case's folder c, `send`
// is its request, `done(tree)` the disk once it has happened, `going` the
// folder whose files its removal takes, and `points` where it is killed:
// `done` tells whether the write has happened once the restart settled it.
const ROADS = [
  {
    road: 'WebDAV DELETE of a folder',
    make: (c) => folderOf(`${c}/big`, BIG),
    send: (c) => ({ method: 'DELETE', path: `/webdav${c}/big`, headers: { authorization: dav.auth } }),
    done: (tree, c) => dropped(tree, `${c}/big`),
    going: (c) => `${c}/big`,
    points: [['edit.journalled', false], ['edit.committed', true], ['edit.removed#1', true], ['edit.removed#300', true], ['edit.removed#1200', true]],
  },
  {
    road: 'WebDAV MOVE of a folder over a folder',
    make: (c) => {
      folderOf(`${c}/src`, 60);
      folderOf(`${c}/dst`, 640);
    },
    send: (c) => ({ method: 'MOVE', path: `/webdav${c}/src`, headers: { authorization: dav.auth, destination: davTo(`${c}/dst`), overwrite: 'T' } }),
    done: (tree, c) => moved(tree, `${c}/src`, `${c}/dst`),
    going: (c) => `${c}/dst`,
    points: [['edit.journalled#1', false], ['edit.placed#1', false], ['edit.journalled#2', false], ['edit.placed#2', false],
      ['edit.committed', true], ['edit.removed#1', true], ['edit.removed#300', true]],
  },
  {
    road: 'WebDAV MOVE of a file over a file',
    make: (c) => {
      fileAt(`${c}/a.txt`);
      fileAt(`${c}/b.txt`);
    },
    send: (c) => ({ method: 'MOVE', path: `/webdav${c}/a.txt`, headers: { authorization: dav.auth, destination: davTo(`${c}/b.txt`), overwrite: 'T' } }),
    done: (tree, c) => moved(tree, `${c}/a.txt`, `${c}/b.txt`),
    points: [['edit.placed#1', false], ['edit.journalled#2', false], ['edit.placed#2', false], ['edit.committed', true]],
  },
  {
    road: 'WebDAV COPY of a folder over a folder',
    make: (c) => {
      folderOf(`${c}/src`, 60);
      folderOf(`${c}/dst`, 640);
    },
    send: (c) => ({ method: 'COPY', path: `/webdav${c}/src`, headers: { authorization: dav.auth, destination: davTo(`${c}/dst`), overwrite: 'T', depth: 'infinity' } }),
    done: (tree, c) => moved(tree, `${c}/src`, `${c}/dst`, { keep: true }),
    going: (c) => `${c}/dst`,
    points: [['edit.placed#1', false], ['edit.journalled#2', false], ['edit.placed#2', false], ['edit.committed', true], ['edit.removed#300', true]],
  },
  {
    road: 'WebDAV COPY of a file over a folder',
    make: (c) => {
      folderOf(`${c}/dst`, 640);
      fileAt(`${c}/a.txt`);
    },
    send: (c) => ({ method: 'COPY', path: `/webdav${c}/a.txt`, headers: { authorization: dav.auth, destination: davTo(`${c}/dst`), overwrite: 'T' } }),
    done: (tree, c) => moved(tree, `${c}/a.txt`, `${c}/dst`, { keep: true }),
    going: (c) => `${c}/dst`,
    points: [['edit.placed#1', false], ['edit.placed#2', false], ['edit.removed#300', true]],
  },
  {
    road: 'delete for good from the trash',
    make: (c) => {
      folderOf(`${c}/big`, BIG);
      trashed(`${c}/big`);
    },
    send: () => ({
      path: '/api/file/truedelete',
      headers: { ...owner.headers, 'content-type': 'application/json' },
      body: JSON.stringify({ fileids: [rowAt('/trash/big').file_id], driveid: String(drive.id) }),
    }),
    done: (tree) => dropped(tree, '/trash/big'),
    going: () => '/trash/big',
    points: [['edit.journalled', false], ['edit.removed#1200', true]],
  },
  {
    road: 'emptying the trash',
    make: (c) => {
      folderOf(`${c}/big`, BIG);
      trashed(`${c}/big`);
    },
    send: () => ({ path: '/api/file/cleartrash', headers: { ...owner.headers, 'content-type': 'application/json' }, body: JSON.stringify({ driveid: String(drive.id) }) }),
    done: (tree) => dropped(tree, '/trash/big'),
    going: () => '/trash/big',
    points: [['edit.removed#300', true]],
  },
];

// Every road at each of its points, and each road that removes a folder
// once more killed from outside while that folder's files go, when it may
// or may not have committed yet.
const CASES = ROADS.flatMap((road) => [
  ...road.points.map(([point, done]) => ({ road, point, done })),
  ...(road.going ? [{ road, watch: true, done: null }] : []),
]);

let serial = 0;

// The point as the killed request reaches it: the PUT answered before it
// passes each point of its own edit once.
function afterPut(point) {
  const [name, n = '1'] = point.split('#');
  return ['edit.journalled', 'edit.placed', 'edit.committed'].includes(name) ? `${name}#${Number(n) + 1}` : point;
}

test('a kill at any moment of a removal leaves rows, totals and disk in agreement after the restart', async () => {
  await close();
  for (const c of CASES) {
    const what = `${c.road.road} killed ${c.watch ? 'while its files go' : `at ${c.point}`}`;
    serial += 1;
    const at = `/c${serial}`;
    await open(c.watch ? {} : { KARUV_TEST_HALT: afterPut(c.point) });
    fs.mkdirSync(cat.onDisk(drive, at), { recursive: true });
    cat.folder(drive, `c${serial}`);
    c.road.make(at);
    // An answered write just before the kill.
    const put = await davRequest(srv, dav, 'PUT', `/webdav${at}/kept.txt`, { body: text(`${at}/kept.txt`) });
    assert.equal(put.status, 201, `${what}: the PUT before it`);
    const before = diskTree();
    const req = c.road.send(at);
    if (c.watch) {
      const going = c.road.going(at);
      const start = countIn(going);
      await killWhen(srv, { method: 'POST', ...req }, () => countIn(going) < start - 100);
    } else {
      const res = await srv.request({ method: 'POST', ...req, timeoutMs: 120000 }).catch((e) => ({ error: e }));
      assert.ok(res.error, `${what}: the process died there, no reply came (${res.status} ${res.text})`);
      await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
      assert.equal(srv.exited.signal, 'SIGKILL', `${what}: killed`);
    }
    await close();
    await open();
    const got = diskTree();
    const after = c.road.done(before, at);
    const done = c.done ?? Object.keys(got).length === Object.keys(after).length;
    const want = done ? after : before;
    assert.deepEqual(Object.keys(got).filter((p) => !(p in want)).slice(0, 5), [], `${what}: nothing more than ${done ? 'the write made' : 'there was'}`);
    assert.deepEqual(Object.keys(want).filter((p) => !(p in got)).slice(0, 5), [], `${what}: nothing lost`);
    assert.deepEqual(got, want, `${what}: the disk ${done ? 'after' : 'before'} the write`);
    assertRowsAreDisk(what);
    assertNothingLeft(what);
    await assertTotals(what, [at, `${at}/big`, `${at}/dst`, `${at}/src`]);
    // Each case leaves the drive as it found it, so that the next one reads
    // no more than its own.
    for (const top of [at, '/trash/big']) {
      fs.rmSync(cat.onDisk(drive, top), { recursive: true, force: true });
      cat.db.prepare("DELETE FROM karuv_files WHERE drive_id=? AND (path=? OR path LIKE ? || '/%')").run(drive.id, top, top);
    }
    await close();
  }
  await open();
});

// ---- A damaged journal ----

// Three files moved into a folder, killed once all three renames reached
// the disk and before the commit: the journal holds three renames to undo.
// One of its lines is then damaged.
const flip = (line) => line.slice(0, 14) + String.fromCharCode(line.charCodeAt(14) ^ 0x04) + line.slice(15);
const DAMAGES = [
  ['a line cut short', 1, (line) => line.slice(0, 25)],
  ['a flipped byte', 1, flip],
  ['random bytes', 1, () => '\u00e9\u0001garbage\u00ff{"file_id":'],
  ['a flipped byte in the first line', 0, flip],
];

test('a damaged journal is kept, told on the console, and its whole lines are settled', async () => {
  await close();
  await open();
  const other = cat.localDrive(cat.addPolicy('local', { path: './damaged' }));
  const journal = path.join(dir, 'data', `edits-${other.drive.id}.journal`);
  for (const [what, bad, damage] of DAMAGES) {
    serial += 1;
    const top = cat.folder(other.drive, `d${serial}`);
    const to = cat.folder(other.drive, 'to', { parent: top });
    fs.mkdirSync(cat.onDisk(other.drive, to.path), { recursive: true });
    const files = ['a.txt', 'b.txt', 'c.txt'].map((name) => {
      fs.writeFileSync(cat.onDisk(other.drive, `${top.path}/${name}`), name);
      return cat.add(other.drive, name, 'file', { parent: top, size: name.length, content_hash: sha1(name) });
    });
    await close();
    await open({ KARUV_TEST_HALT: 'edit.placed#3' });
    const res = await cat.post(other.user, '/api/file/filesmoveto', { driveid: other.driveid, file_ids: files.map((f) => f.file_id), to_file_id: to.file_id })
      .catch((e) => ({ error: e }));
    assert.ok(res.error, `${what}: killed before the move answered`);
    await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    await close();

    const lines = fs.readFileSync(journal, 'utf8').split('\n');
    const entries = lines.slice(0, 3).map((l) => JSON.parse(l.split('\t')[0]));
    assert.deepEqual(entries.map((e) => e.file_id).sort(), files.map((f) => f.file_id).sort(), `${what}: three renames journalled`);
    lines[bad] = damage(lines[bad]);
    const damaged = Buffer.from(lines.join('\n'), 'latin1');
    fs.writeFileSync(journal, damaged);

    await open();
    const named = `编辑日志已损坏: data/edits-${other.drive.id}.journal，第 ${bad + 1} 行未处理`;
    assert.ok(srv.console.includes(named), `${what}: the console names the journal and its line\n${srv.dump()}`);
    assert.ok(srv.console.includes(`未处理的编辑日志行 data/edits-${other.drive.id}.journal:${bad + 1} `), `${what}: and shows it`);
    const copies = fs.readdirSync(path.join(dir, 'data')).filter((n) => n.startsWith(`edits-${other.drive.id}.journal.damaged-`));
    assert.equal(copies.length, 1, `${what}: one copy kept beside`);
    assert.deepEqual(fs.readFileSync(path.join(dir, 'data', copies[0])), damaged, `${what}: the copy holds the journal as it was`);
    assert.ok(!fs.existsSync(journal), `${what}: the journal itself is settled`);
    entries.forEach((e, i) => {
      const [from, where] = [fs.existsSync(path.resolve(dir, e.from)), fs.existsSync(path.resolve(dir, e.to))];
      assert.deepEqual([from, where], i === bad ? [false, true] : [true, false], `${what}: line ${i + 1} ${i === bad ? 'set aside' : 'undone'}`);
    });
    fs.rmSync(path.join(dir, 'data', copies[0]));
  }
});

// ---- Deleting a drive, or its owner ----

// A user with a drive on the shared policy and one of 800 files on a policy
// of its own; the second drive, or the user, is deleted.
const DRIVE_CASES = [
  ...[['edit.journalled', false], ['edit.placed', false], ['edit.committed', true], ['edit.removed#1', true], ['edit.removed#700', true], [null, null]]
    .map(([point, done]) => ({ point, done, route: 'deldrive' })),
  ...[['edit.placed', false], ['edit.committed', true]].map(([point, done]) => ({ point, done, route: 'deldrive', backup: true })),
  ...[['edit.placed', false], ['edit.removed#300', true]].map(([point, done]) => ({ point, done, route: 'deluser' })),
];

test('a kill at any moment of a drive\'s deletion leaves the drive whole or gone', async () => {
  await close();
  for (const c of DRIVE_CASES) {
    const what = `${c.route}${c.backup ? ' with backup' : ''} killed ${c.point ? `at ${c.point}` : 'while its files go'}`;
    serial += 1;
    await open(c.point ? { KARUV_TEST_HALT: c.point } : {});
    const admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
    const own = cat.addPolicy('local', { path: `./own${serial}` });
    const user = cat.addUser();
    const first = cat.addDrive(user, drive.policy);
    fs.mkdirSync(cat.diskRoot(first), { recursive: true });
    const gone = cat.addDrive(user, own);
    const root = path.join(dir, `own${serial}`, String(user.id));
    fs.mkdirSync(root, { recursive: true });
    cat.db.transaction(() => {
      const folder = cat.folder(gone, 'docs');
      fs.mkdirSync(path.join(root, 'docs'));
      for (let i = 0; i < 800; i += 1) {
        fs.writeFileSync(path.join(root, 'docs', `f${i}.txt`), `f${i}`);
        cat.add(gone, `f${i}.txt`, 'file', { parent: folder, size: `f${i}`.length });
      }
    })();
    const query = c.route === 'deldrive' ? `id=${gone.id}${c.backup ? '&backup=true' : ''}` : `id=${user.id}`;
    const req = { method: 'GET', path: `/api/set/${c.route}?${query}`, headers: admin };
    if (c.point) {
      const res = await srv.request({ ...req, timeoutMs: 120000 }).catch((e) => ({ error: e }));
      assert.ok(res.error, `${what}: the process died there, no reply came (${res.text})`);
      await new Promise((r) => (srv.exited ? r() : srv.child.once('exit', r)));
    } else {
      await killWhen(srv, req, () => !fs.existsSync(path.join(root, 'docs', 'f0.txt')));
    }
    await close();
    await open();
    const rows = cat.db.prepare('SELECT count(*) n FROM karuv_files WHERE drive_id=?').get(gone.id).n;
    const record = cat.db.prepare('SELECT count(*) n FROM karuv_drive WHERE id=?').get(gone.id).n;
    const files = fs.existsSync(path.join(root, 'docs')) ? fs.readdirSync(path.join(root, 'docs')).length : 0;
    const beside = fs.readdirSync(path.join(dir, `own${serial}`)).filter((n) => n !== String(user.id));
    const done = c.done ?? record === 0;
    if (!done) {
      assert.deepEqual({ record, rows, files, beside }, { record: 1, rows: 801, files: 800, beside: [] }, `${what}: the drive whole`);
    } else if (c.backup) {
      assert.deepEqual({ record, rows, files, beside: beside.length }, { record: 0, rows: 0, files: 0, beside: 1 }, `${what}: gone, its folder kept`);
      assert.equal(fs.readdirSync(path.join(dir, `own${serial}`, beside[0], 'docs')).length, 800, `${what}: the backup whole`);
    } else {
      assert.deepEqual({ record, rows, files, beside }, { record: 0, rows: 0, files: 0, beside: [] }, `${what}: the drive gone`);
    }
    assertNothingLeft(what);
    assert.ok(cat.db.prepare('SELECT count(*) n FROM karuv_drive WHERE id=?').get(first.id).n === 1 || c.route === 'deluser', `${what}: the other drive stays`);
    await close();
  }
  await open();
});
