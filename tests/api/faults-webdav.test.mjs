// WebDAV failures told as what they are: 507 Insufficient Storage when the
// disk of the files or of the database is full (each on a small tmpfs of its
// own), 404 for a MOVE or COPY of a missing source, and never the engine's
// or the C library's text in a reply.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { mountTmpfs, unmount } from './helpers/disks.mjs';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

const mounted = [];
after(() => {
  for (const m of mounted.reverse()) {
    unmount(m);
    fs.rmSync(m, { recursive: true, force: true });
  }
});

function mountFull(at, size) {
  if (!mountTmpfs(at, size, 'nr_inodes=4096,mode=0755')) throw new Error(`cannot mount a tmpfs at ${at}`);
  mounted.push(at);
}

// Fills the file system of `folder` to the last block and inode; answers
// what frees it again.
function fill(folder) {
  const filler = path.join(folder, '.filler');
  fs.mkdirSync(filler);
  const fd = fs.openSync(path.join(filler, 'blocks'), 'w');
  for (const size of [1 << 20, 4096, 1]) {
    const block = Buffer.alloc(size, 1);
    for (;;) {
      try { fs.writeSync(fd, block); } catch (e) { if (e.code === 'ENOSPC') break; throw e; }
    }
  }
  fs.closeSync(fd);
  for (let i = 0; ; i += 1) {
    try { fs.writeFileSync(path.join(filler, `i${i}`), ''); } catch (e) { if (e.code === 'ENOSPC') break; throw e; }
  }
  return () => fs.rmSync(filler, { recursive: true });
}

// Texts of the engine or the C library that a reply must never carry.
const FOREIGN = /no space left|disk is full|database|sqlite|errno|failed/i;

const writes = [
  { method: 'PUT', p: '/webdav/new.txt', body: 'n'.repeat(65536), done: 201 },
  { method: 'PUT', p: '/webdav/a.txt', body: 'r'.repeat(65536), done: 204 },
  { method: 'MKCOL', p: '/webdav/e', done: 201 },
  { method: 'COPY', p: '/webdav/a.txt', headers: { destination: '/webdav/c.txt' }, done: 201 },
  { method: 'COPY', p: '/webdav/d', headers: { destination: '/webdav/d2' }, done: 201 },
  { method: 'MOVE', p: '/webdav/d', headers: { destination: '/webdav/m' }, done: 201 },
];

for (const where of ['the working folder', 'data/']) {
  test(`with ${where} full, every write answers 507, and succeeds again once there is room`, async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-full-'));
    mounted.push(dir);
    const full = where === 'data/' ? path.join(dir, 'data') : dir;
    mountFull(full, where === 'data/' ? '8m' : '48m');
    const srv = await startServer({ dir });
    const cat = new Catalogue(srv);
    try {
      const user = cat.addUser();
      const drive = cat.addDrive(user, cat.addPolicy('local', { path: './files' }));
      fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
      const dav = await addMount(cat, user, drive);
      const dav1 = (method, p, opts) => davRequest(srv, dav, method, p, opts);
      assert.equal((await dav1('PUT', '/webdav/a.txt', { body: 'old bytes' })).status, 201);
      assert.equal((await dav1('MKCOL', '/webdav/d')).status, 201);
      assert.equal((await dav1('PUT', '/webdav/d/x.txt', { body: 'x' })).status, 201);
      const a = path.join(cat.diskRoot(drive), 'a.txt');
      const free = fill(full);
      for (const w of writes) {
        const res = await dav1(w.method, w.p, { headers: w.headers, body: w.body });
        assert.equal(res.status, 507, `${w.method} ${w.p}: ${res.status} ${res.text}\n${srv.dump()}`);
        assert.doesNotMatch(res.text, FOREIGN, `${w.method} ${w.p}`);
        // With data/ alone full the content is on a disk with room: that
        // the old bytes stay there when the row cannot be written is the
        // replace's own rule, tested with the write roads.
        if (full === dir) assert.equal(fs.readFileSync(a, 'utf8'), 'old bytes', `${w.method} ${w.p} leaves a.txt`);
      }
      free();
      for (const w of writes) {
        const res = await dav1(w.method, w.p, { headers: w.headers, body: w.body });
        assert.equal(res.status, w.done, `${w.method} ${w.p} once there is room: ${res.text}\n${srv.dump()}`);
      }
    } finally {
      cat.close();
      await srv.kill();
    }
  });
}

test('MOVE and COPY of a missing source answer 404', async () => {
  const srv = await startServer();
  const cat = new Catalogue(srv);
  try {
    const user = cat.addUser();
    const drive = cat.addDrive(user, cat.addPolicy('local', { path: './files' }));
    fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
    const dav = await addMount(cat, user, drive);
    for (const [method, p] of [['MOVE', '/webdav/nope.txt'], ['COPY', '/webdav/nope.txt'], ['MOVE', '/webdav/no/such'], ['COPY', '/webdav/no/such']]) {
      const res = await davRequest(srv, dav, method, p, { headers: { destination: '/webdav/target.txt' } });
      assert.equal(res.status, 404, `${method} ${p}: ${res.text}`);
    }
    assert.equal(fs.existsSync(path.join(cat.diskRoot(drive), 'target.txt')), false);
  } finally {
    cat.close();
    await srv.kill();
  }
});
