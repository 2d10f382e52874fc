// Writers that meet another request's short lock wait for it, against the
// real binary: many connections writing the same names, or making the same
// folders, at once are each answered as they would be one after another
// (the first 201, the others 204 or 405), never 423 Locked, and rclone with
// many transfers and no retries copies a tree whose folders it makes in
// parallel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { makeWorkdir, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

const run = promisify(execFile);

let srv;
let cat;
let local;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  local = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

async function mounted() {
  const { user, drive } = cat.localDrive(local);
  const dav = await addMount(cat, user, drive);
  const req = (method, p, opts = {}) => davRequest(srv, dav, method, p, { timeoutMs: 60000, ...opts });
  return { user, drive, dav, req };
}

// Each of `connections` sends every one of `names` to `send`, all at once:
// the answers by name.
async function together(connections, names, send) {
  const answers = Object.fromEntries(names.map((n) => [n, []]));
  await Promise.all(Array.from({ length: connections }, async (_, c) => {
    await Promise.all(names.map(async (n) => { answers[n].push((await send(n, c)).status); }));
  }));
  return answers;
}

const counts = (statuses) => statuses.reduce((o, s) => ({ ...o, [s]: (o[s] ?? 0) + 1 }), {});

test('many connections writing the same names, or making the same folders, are answered as one after another', async () => {
  const { drive, req } = await mounted();
  assert.equal((await req('MKCOL', '/webdav/same')).status, 201);
  const bodies = new Map();
  const body = (n, c) => {
    const b = crypto.randomBytes(2048 + c);
    bodies.set(`${n}#${c}`, b);
    return b;
  };
  const cases = [
    {
      what: 'PUTs of 20 names from 16 connections',
      connections: 16,
      names: Array.from({ length: 20 }, (_, i) => `/same/f${i}.bin`),
      send: (n, c) => req('PUT', `/webdav${n}`, { body: body(n, c) }),
      answers: { 201: 1, 204: 15 },
    },
    {
      what: 'MKCOLs of 8 folders from 16 connections',
      connections: 16,
      names: Array.from({ length: 8 }, (_, i) => `/same/d${i}`),
      send: (n) => req('MKCOL', `/webdav${n}`),
      answers: { 201: 1, 405: 15 },
    },
  ];
  for (const k of cases) {
    const answers = await together(k.connections, k.names, k.send);
    for (const n of k.names) assert.deepEqual(counts(answers[n]), k.answers, `${k.what}: ${n}`);
  }
  // Each name holds the whole body of one of its writers.
  const disk = cat.diskRoot(drive);
  for (const n of cases[0].names) {
    const held = fs.readFileSync(path.join(disk, n));
    const sent = [...bodies].filter(([k]) => k.startsWith(`${n}#`)).map(([, b]) => b);
    assert.ok(sent.some((b) => b.equals(held)), `${n} holds one body`);
    assert.equal(cat.db.prepare('SELECT size FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, n).size, held.length);
  }
});

test('rclone with 16 transfers and no retries copies a tree whose folders it makes together', { timeout: 180000 }, async () => {
  const { user, drive, dav } = await mounted();
  const work = await makeWorkdir('rclone-busy');
  const src = path.join(work, 'src');
  for (let d = 0; d < 4; d += 1) {
    for (let i = 0; i < 16; i += 1) {
      const dir = path.join(src, 'deep', `d${d}`);
      fs.mkdirSync(dir, { recursive: true });
      fs.writeFileSync(path.join(dir, `f${i}.bin`), crypto.randomBytes(512 + i));
    }
  }
  const { stdout: obscured } = await run('rclone', ['obscure', '--', dav.password]);
  const remote = `:webdav,url='http://127.0.0.1:${srv.port}/webdav',user=${user.username},pass=${obscured.trim()}:up`;
  const env = { ...process.env, RCLONE_CONFIG: path.join(work, 'rclone.conf') };
  await run('rclone', ['copy', src, remote, '--transfers', '16', '--checkers', '16', '--low-level-retries', '1', '--retries', '1'],
    { env, maxBuffer: 1 << 24 });
  const disk = path.join(cat.diskRoot(drive), 'up', 'deep');
  for (let d = 0; d < 4; d += 1) {
    for (let i = 0; i < 16; i += 1) {
      const rel = path.join(`d${d}`, `f${i}.bin`);
      assert.deepEqual(fs.readFileSync(path.join(disk, rel)), fs.readFileSync(path.join(src, 'deep', rel)), rel);
    }
  }
});
