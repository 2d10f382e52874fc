// Real WebDAV clients against the real binary: litmus (with the counts it
// must reach, failing only what this server rules out), rclone round trips
// of an awkward tree, a scripted cadaver session, and the Depth 1 PROPFIND
// of a large folder that desktop clients send. The catalogue must tell the
// disk's tree after each of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { startServer, makeWorkdir, mintToken } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, davRequest, hrefs } from './helpers/webdav.mjs';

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

function runWithInput(cmd, args, input, opts) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { ...opts, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, out }));
    child.stdin.end(input);
  });
}

test('litmus passes its suites but for what no dead properties and no shared locks rule out', { timeout: 300000 }, async () => {
  const admin = { id: 1, username: 'admin', headers: { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` } };
  const drive = cat.db.prepare("SELECT * FROM karuv_drive WHERE uid=1 AND type='local' ORDER BY id LIMIT 1").get();
  const policy = cat.db.prepare('SELECT path FROM karuv_ploy WHERE id=?').get(drive.ployid);
  fs.mkdirSync(path.join(srv.dir, policy.path, '1'), { recursive: true });
  const dav = await addMount(cat, admin, drive);
  const cwd = await makeWorkdir('litmus');
  // "--": a mount password may begin with "-", which the suites would read as an option.
  const { stdout } = await run('litmus', ['-k', '--', `http://127.0.0.1:${srv.port}/webdav/`, 'admin', dav.password], { cwd, maxBuffer: 1 << 24 })
    .catch((e) => e);
  const summary = {};
  for (const m of stdout.matchAll(/<- summary for `(\w+)': of (\d+) tests run: (\d+) passed, (\d+) failed/g)) {
    summary[m[1]] = { run: Number(m[2]), passed: Number(m[3]) };
  }
  const failed = {};
  let suite = '';
  for (const line of stdout.split('\n')) {
    const s = line.match(/^-> running `(\w+)'/);
    if (s) suite = s[1];
    const f = line.match(/^\s*\d+\.\s+(\w+)\.+\s.*FAIL/);
    if (f) (failed[suite] ??= new Set()).add(f[1]);
  }
  assert.deepEqual(summary.basic, { run: 16, passed: 16 }, stdout);
  assert.deepEqual(summary.copymove, { run: 13, passed: 13 }, stdout);
  assert.deepEqual(summary.http, { run: 4, passed: 4 }, stdout);
  assert.ok(summary.props.passed >= 10, stdout);
  assert.ok(summary.locks.passed >= 30, stdout);
  for (const name of failed.props ?? []) assert.ok(['propset', 'propget', 'propmanyns'].includes(name), `props: ${name}\n${stdout}`);
  for (const name of failed.locks ?? []) assert.ok(['owner_modify', 'lock_shared'].includes(name), `locks: ${name}\n${stdout}`);
  assert.doesNotMatch(stdout, /copy_nodestcoll.*WARNING/, 'a missing destination folder answers 409');
  const rows = cat.db.prepare('SELECT path FROM karuv_files WHERE uid=1 AND drive_id=?').all(drive.id).map((r) => r.path);
  const disk = fs.readdirSync(path.join(srv.dir, policy.path, '1'));
  assert.deepEqual(rows.sort(), disk.map((n) => `/${n}`).sort(), 'litmus cleans up after itself, rows included');
});

// A tree of Chinese names, blanks, "#", an empty file and several MiB.
function writeTree(root) {
  const files = {
    '中文 目录/文件 一.txt': '你好，世界\n',
    '中文 目录/子#目录/big #1.bin': crypto.randomBytes(5 << 20),
    '中文 目录/子#目录/空 文件': '',
    'a#b c.txt': 'hash and blank',
    'plain/deeper/n.md': '# title\n',
  };
  for (const [rel, content] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, rel)), { recursive: true });
    fs.writeFileSync(path.join(root, rel), content);
  }
  fs.mkdirSync(path.join(root, '空目录'), { recursive: true });
}

function readTree(root) {
  const out = {};
  const walk = (dir, rel) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = rel ? `${rel}/${e.name}` : e.name;
      if (e.isDirectory()) {
        out[p] = 'dir';
        walk(path.join(dir, e.name), p);
      } else {
        out[p] = crypto.createHash('sha1').update(fs.readFileSync(path.join(dir, e.name))).digest('hex');
      }
    }
  };
  walk(root, '');
  return out;
}

test('rclone copies up, checks by download, copies down and syncs a tree that compares equal', { timeout: 180000 }, async () => {
  const { user, drive } = cat.localDrive(local);
  const dav = await addMount(cat, user, drive);
  const work = await makeWorkdir('rclone');
  const src = path.join(work, 'src');
  const down = path.join(work, 'down');
  writeTree(src);
  const { stdout: obscured } = await run('rclone', ['obscure', '--', dav.password]);
  const remote = `:webdav,url='http://127.0.0.1:${srv.port}/webdav',user=${user.username},pass=${obscured.trim()}:up`;
  const env = { ...process.env, RCLONE_CONFIG: path.join(work, 'rclone.conf') };
  const rclone = (cmd, ...args) =>
    run('rclone', [cmd, ...args, ...(cmd === 'check' ? [] : ['--create-empty-src-dirs'])], { env, maxBuffer: 1 << 24 });

  await rclone('copy', src, remote);
  await rclone('check', '--download', src, remote);
  cat.assertAgree(drive);
  // A server-side copy into another folder, as rclone copyto makes it.
  const { stderr: dumped } = await run('rclone', ['copyto', `${remote}/a#b c.txt`, `${remote}/plain/deeper/copied.txt`, '--dump', 'headers'], { env, maxBuffer: 1 << 24 });
  assert.match(dumped, /COPY \/webdav\/up\/a%23b%20c\.txt/, dumped);
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'up/plain/deeper/copied.txt'), 'utf8'), 'hash and blank');
  cat.assertAgree(drive);
  fs.writeFileSync(path.join(src, 'plain/deeper/copied.txt'), 'hash and blank');
  await rclone('copy', remote, down);
  assert.deepEqual(readTree(down), readTree(src));

  fs.writeFileSync(path.join(src, 'a#b c.txt'), 'changed content');
  fs.rmSync(path.join(src, 'plain'), { recursive: true });
  fs.writeFileSync(path.join(src, '中文 目录/新的 #2.txt'), 'new');
  await rclone('sync', src, remote);
  await rclone('check', '--download', src, remote);
  cat.assertAgree(drive);
  const row = cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, '/up/a#b c.txt');
  assert.equal(row.content_hash, crypto.createHash('sha1').update('changed content').digest('hex'));
  assert.equal(cat.db.prepare("SELECT count(*) AS n FROM karuv_files WHERE drive_id=? AND path LIKE '/up/plain%'").get(drive.id).n, 0);
});

test('a scripted cadaver session puts, gets, makes, copies, moves, locks and unlocks', { timeout: 60000 }, async () => {
  const { user, drive } = cat.localDrive(local);
  const dav = await addMount(cat, user, drive);
  const home = await makeWorkdir('cadaver');
  fs.writeFileSync(path.join(home, '.netrc'), `machine 127.0.0.1\nlogin ${user.username}\npassword ${dav.password}\n`, { mode: 0o600 });
  fs.writeFileSync(path.join(home, 'local.txt'), 'from cadaver\n');
  const script = [
    `open http://127.0.0.1:${srv.port}/webdav/`,
    'mkcol work', 'cd work',
    `put ${path.join(home, 'local.txt')} one.txt`,
    `get one.txt ${path.join(home, 'back.txt')}`,
    'copy one.txt two.txt', 'mkcol sub', 'move two.txt sub/three.txt', 'copy one.txt sub/f1copy.txt',
    'lock one.txt', 'discover one.txt', 'unlock one.txt', 'discover one.txt', 'ls', 'quit', '',
  ].join('\n');
  const { out } = await runWithInput('cadaver', ['-t'], script, { cwd: home, env: { ...process.env, HOME: home } });
  assert.doesNotMatch(out, /failed/i, out);
  assert.equal(fs.readFileSync(path.join(home, 'back.txt'), 'utf8'), 'from cadaver\n');
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'work/sub/three.txt'), 'utf8'), 'from cadaver\n');
  assert.ok(!fs.existsSync(cat.onDisk(drive, 'work/two.txt')));
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'work/sub/f1copy.txt'), 'utf8'), 'from cadaver\n');
  // The held lock is discovered; once unlocked there is none.
  assert.match(out, /Lock token <urn:uuid:[0-9a-f-]+>:\s+Depth \S+ on/, out);
  assert.match(out, /no locks found/i, out);
  cat.assertAgree(drive);
});

test('PROPFIND Depth 1 allprop of a folder of thousands of files lists every one', { timeout: 120000 }, async () => {
  const { user, drive } = cat.localDrive(local);
  const dir = cat.onDisk(drive, 'many');
  fs.mkdirSync(dir, { recursive: true });
  const n = 4000;
  for (let i = 0; i < n; i += 1) fs.writeFileSync(path.join(dir, `file ${i}.dat`), String(i));
  const dav = await addMount(cat, user, drive);
  const res = await davRequest(srv, dav, 'PROPFIND', '/webdav/many/', {
    headers: { depth: '1' }, body: '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>', timeoutMs: 60000,
  });
  assert.equal(res.status, 207);
  assert.ok(res.body.length > 1 << 20, 'a body larger than the in-memory part');
  assert.ok(res.text.endsWith('</D:multistatus>'));
  const listed = hrefs(res.text);
  assert.equal(listed.length, n + 1);
  assert.equal(new Set(listed).size, n + 1);
  assert.ok(listed.includes('/webdav/many/file 3999.dat'));
});

test('a davfs2 mount writes a file, renames it under its lock and sees the rename', { timeout: 120000 }, async () => {
  const { user, drive } = cat.localDrive(local);
  cat.build(drive, { dav: {} });
  const dav = await addMount(cat, user, drive, { fileid: cat.db.prepare('SELECT file_id FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, '/dav').file_id });
  const work = await makeWorkdir('davfs2');
  const mnt = path.join(work, 'mnt');
  fs.mkdirSync(mnt);
  const url = `http://127.0.0.1:${srv.port}/webdav/`;
  // Quoted: a mount password may hold characters the file's own syntax reads.
  fs.writeFileSync(path.join(work, 'secrets'), `${mnt} ${user.username} "${dav.password}"\n`, { mode: 0o600 });
  fs.writeFileSync(path.join(work, 'davfs2.conf'), [`secrets ${path.join(work, 'secrets')}`,
    // buf_size: Linux 6.16 and later refuse davfs2's directory reads with its default buffer.
    'use_locks 1', 'delay_upload 0', 'file_refresh 0', 'dir_refresh 0', 'buf_size 64', ''].join('\n'));
  await run('mount.davfs', ['-o', `conf=${path.join(work, 'davfs2.conf')}`, url, mnt]);
  try {
    fs.writeFileSync(path.join(mnt, 'r1.txt'), 'written through davfs2\n');
    fs.renameSync(path.join(mnt, 'r1.txt'), path.join(mnt, 'r2.txt'));
    assert.deepEqual(fs.readdirSync(mnt).filter((n) => n !== 'lost+found').sort(), ['r2.txt']);
  } finally {
    // The unmount waits for davfs2 to send what it still holds.
    await run('umount', [mnt]);
  }
  assert.equal(fs.readFileSync(cat.onDisk(drive, 'dav/r2.txt'), 'utf8'), 'written through davfs2\n');
  assert.ok(!fs.existsSync(cat.onDisk(drive, 'dav/r1.txt')));
  cat.assertAgree(drive);
});
