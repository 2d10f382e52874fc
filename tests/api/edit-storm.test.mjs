// Concurrent tree edits of one local drive: many clients rename, move, trash
// and restore the same items at once. Afterwards every row's path on disk
// holds that row's bytes, every file on disk lies under exactly one row, and
// the catalogue keeps its relations. The same must hold when the server is
// killed in the middle of the storm and started again.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer, openDb, mintToken } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { pause } from './helpers/waits.mjs';

const CLIENTS = 32;
const FOLDERS = 10;
const FILES = 200;

// 10 folders (two of them nested) with 200 files among them and the top;
// each file's bytes name it.
function layout() {
  const top = {};
  const folders = [];
  for (let i = 0; i < FOLDERS; i += 1) {
    const f = {};
    (i >= 8 ? folders[i - 8] : top)[`f${i}`] = f;
    folders.push(f);
  }
  for (let i = 0; i < FILES; i += 1) {
    const where = i < 20 ? top : folders[i % FOLDERS];
    where[`file${i}.txt`] = `content of file ${i}\n`;
  }
  return top;
}

const pick = (list) => list[Math.floor(Math.random() * list.length)];

// One client's endless round of edits until `stop()` says so. Refusals and
// broken connections (the kill) are part of the storm.
async function client(cat, user, driveid, items, folders, stop) {
  while (!stop()) {
    const item = pick(items);
    const target = Math.random() < 0.2 ? 'root' : pick(folders).file_id;
    const r = Math.random();
    let route;
    let body;
    if (r < 0.35) {
      const name = `n${Math.floor(Math.random() * 12)}${item.type === 'folder' ? '' : '.txt'}`;
      route = 'rename';
      body = { driveid, fileid: item.file_id, name };
    } else if (r < 0.65) {
      route = 'filesmoveto';
      body = { driveid, file_ids: [item.file_id, pick(items).file_id], to_file_id: target };
    } else if (r < 0.8) {
      route = 'delete';
      body = { driveid, fileids: [item.file_id] };
    } else {
      route = 'restore';
      body = { driveid, file_ids: [item.file_id], p_file_id: 'trash', to_file_id: target };
    }
    try {
      const res = await cat.post(user, `/api/file/${route}`, body);
      assert.equal(res.status, 200, `${route}: ${res.text}`);
    } catch (e) {
      if (!stop.killed) throw e;
    }
  }
}

// Rows and disk agree, and each file row's path holds the bytes the file
// was made with.
function assertIntact(cat, drive, bytes) {
  cat.assertAgree(drive);
  const rows = cat.rowsOf(drive).filter((r) => r.type === 'file');
  assert.equal(rows.length, FILES, 'no file row lost or added');
  for (const r of rows) {
    assert.equal(fs.readFileSync(cat.onDisk(drive, r.path), 'utf8'), bytes.get(r.file_id), `${r.path} holds its own bytes`);
  }
}

function seed(cat, policy) {
  const { user, drive, driveid } = cat.localDrive(policy);
  const rows = Object.values(cat.build(drive, layout()));
  const bytes = new Map(rows.filter((r) => r.type === 'file').map((r) => [r.file_id, fs.readFileSync(cat.onDisk(drive, r.path), 'utf8')]));
  return { user, drive, driveid, items: rows, folders: rows.filter((r) => r.type === 'folder'), bytes };
}

async function storm(cat, s, stop) {
  return Promise.all(Array.from({ length: CLIENTS }, () => client(cat, s.user, s.driveid, s.items, s.folders, stop)));
}

describe('edit storm', () => {
  let srv;
  let cat;
  let policy;

  before(async () => {
    srv = await startServer();
    cat = new Catalogue(srv);
    policy = cat.addPolicy('local', { path: './files' });
  });

  after(async () => {
    cat?.close();
    await srv?.kill();
  });

  test('32 clients for 10 s leave disk and catalogue in agreement', async () => {
    const s = seed(cat, policy);
    const end = Date.now() + 10000;
    const stop = () => Date.now() > end;
    await storm(cat, s, stop);
    assertIntact(cat, s.drive, s.bytes);
  });

  test('a rescan after the storm keeps every row and id', async () => {
    const s = seed(cat, policy);
    const end = Date.now() + 3000;
    await storm(cat, s, () => Date.now() > end);
    const before = cat.rowsOf(s.drive).map((r) => [r.file_id, r.path]).sort();
    const admin = { headers: { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` } };
    // The rescan runs inside the request when no uid is given.
    const res = await cat.get(admin, '/api/set/saomiaofile');
    assert.equal(res.status, 200, res.text);
    assert.deepEqual(cat.rowsOf(s.drive).map((r) => [r.file_id, r.path]).sort(), before);
  });
});

describe('kill -9 in the middle of the storm', () => {
  test('after a restart the database is sound and disk and catalogue agree', async () => {
    let srv = await startServer();
    let cat = new Catalogue(srv);
    const policy = cat.addPolicy('local', { path: './files' });
    const s = seed(cat, policy);
    const stop = () => stop.killed;
    const running = storm(cat, s, stop);
    await pause(1500 + Math.random() * 1500); // the kill lands somewhere in the storm
    stop.killed = true;
    await srv.kill();
    await running;
    cat.close();

    srv = await startServer({ dir: srv.dir });
    try {
      const db = openDb(srv.dir);
      assert.equal(db.prepare('PRAGMA integrity_check').pluck().get(), 'ok');
      db.close();
      cat = new Catalogue(srv);
      assertIntact(cat, s.drive, s.bytes);
      assert.deepEqual(fs.readdirSync(`${srv.dir}/data`).filter((n) => n.endsWith('.journal')), [], 'journals settled');
      cat.close();
    } finally {
      await srv.kill();
    }
  });
});

describe('journals left by a killed edit', () => {
  // Two drives, each with a folder whose rename reached the disk: the first
  // edit committed (its row has the new path), the second did not.
  test('are settled at the next start: committed renames stay, the rest are undone', async () => {
    let srv = await startServer();
    let cat = new Catalogue(srv);
    const policy = cat.addPolicy('local', { path: './files' });
    const made = [];
    for (const committed of [true, false]) {
      const { drive } = cat.localDrive(policy);
      const rows = cat.build(drive, { old: { 'a.txt': 'a' } });
      const folder = rows['/old'];
      const from = cat.onDisk(drive, '/old');
      const to = cat.onDisk(drive, '/new');
      fs.renameSync(from, to);
      if (committed) {
        cat.set(folder, { name: 'new', path: '/new' });
        cat.set(rows['/old/a.txt'], { path: '/new/a.txt' });
      }
      const entry = { file_id: folder.file_id, path: '/new', from: `./files/${drive.uid}/old`, to: `./files/${drive.uid}/new` };
      fs.writeFileSync(`${srv.dir}/data/edits-${drive.id}.journal`, `${JSON.stringify(entry)}\n{"file_id":"cut sho`);
      made.push(drive);
    }
    await srv.kill();
    cat.close();

    srv = await startServer({ dir: srv.dir });
    cat = new Catalogue(srv);
    try {
      for (const drive of made) cat.assertAgree(drive);
      assert.deepEqual(Object.keys(cat.diskTree(made[0])).sort(), ['/new', '/new/a.txt']);
      assert.deepEqual(Object.keys(cat.diskTree(made[1])).sort(), ['/old', '/old/a.txt']);
      assert.deepEqual(fs.readdirSync(`${srv.dir}/data`).filter((n) => n.endsWith('.journal')), []);
    } finally {
      cat.close();
      await srv.kill();
    }
  });
});
