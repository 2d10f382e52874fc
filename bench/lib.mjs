// Shared pieces of the Node benchmark drivers: the exit that stops whatever a
// driver started, free ports, karuv started in a scratch folder with a local
// drive of user 1, nginx serving a folder with sendfile, and the small timing
// helpers.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

export const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(repo, 'tests', 'package.json'));
export const Database = require('better-sqlite3');
const jwt = require('jsonwebtoken');

// --name value pairs of the command line.
export const cliArgs = () => Object.fromEntries(process.argv.slice(2).reduce((acc, a, i, all) => {
  if (a.startsWith('--')) acc.push([a.slice(2), all[i + 1]]);
  return acc;
}, []));

export const say = (s) => process.stderr.write(`${s}\n`);
export function dieAs(name) {
  return (s) => { say(`${name}: ${s}`); process.exit(1); };
}
export const seconds = (t0) => Number(process.hrtime.bigint() - t0) / 1e9;
export const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

export const canConnect = (port) => new Promise((resolve) => {
  const s = net.connect(port, '127.0.0.1');
  s.once('connect', () => { s.destroy(); resolve(true); });
  s.once('error', () => resolve(false));
});

export async function waitFor(pred, what, die, ms = 60000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await pred()) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  die(`${what} did not come up`);
}

// ------------------------------------------------------------------ the exit
// Every process a driver starts is spawned detached, so it leads a process
// group of its own, and the group is tracked: a signal to it also reaches what
// the process forked (nginx's workers, the commands of a shell). However the
// driver ends (its last line, process.exit, an uncaught error, SIGINT,
// SIGTERM, SIGHUP), every tracked group gets SIGTERM (and SIGCONT, for one
// stopped on purpose), up to 5 s to go, then SIGKILL; the exit steps (the
// scratch folders) come after. Chromium leads a group of playwright's, which
// playwright kills at exit.
const groups = new Set();
const exitSteps = [];

const signalGroup = (id, sig) => { try { process.kill(-id, sig); } catch { /* gone */ } };

// Processes of these groups still running (a zombie has ended; nobody reaps
// while the exit handler runs).
function liveIn(ids) {
  let live = 0;
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let stat;
    try { stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8'); } catch { continue; }
    const [state, , pgrp] = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (state !== 'Z' && ids.has(Number(pgrp))) live += 1;
  }
  return live;
}

function stopEverything() {
  const ids = new Set(groups);
  groups.clear();
  for (const id of ids) { signalGroup(id, 'SIGTERM'); signalGroup(id, 'SIGCONT'); }
  const pause = new Int32Array(new SharedArrayBuffer(4));
  const end = Date.now() + 5000;
  while (ids.size && liveIn(ids) > 0 && Date.now() < end) Atomics.wait(pause, 0, 0, 50);
  for (const id of ids) signalGroup(id, 'SIGKILL');
  for (const step of exitSteps.splice(0).reverse()) {
    try { step(); } catch (e) { process.stderr.write(`bench: at exit: ${e.message}\n`); }
  }
}

process.on('exit', stopEverything);
for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(sig, () => {
    process.stderr.write(`\nbench: ${sig}, stopping what the bench started\n`);
    process.exit(128 + os.constants.signals[sig]);
  });
}
const fatal = (e) => { process.stderr.write(`bench: ${e?.stack || e}\n`); process.exit(1); };
process.on('uncaughtException', fatal);
process.on('unhandledRejection', fatal);

// Runs a driver's main: its end, or its failure, ends the process, which
// stops what it started (a child left running would keep Node waiting).
export function runMain(main, die) {
  main().then(() => process.exit(0), (e) => die(e.stack || String(e)));
}

// spawn() in a tracked group of its own. A group whose leader has ended is
// killed whole at once: what is left in it has lost its parent (nginx's
// workers once their master is gone).
export function spawnGroup(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { ...opts, detached: true });
  if (child.pid) {
    const id = child.pid;
    groups.add(id);
    child.once('exit', () => { signalGroup(id, 'SIGKILL'); groups.delete(id); });
  }
  return child;
}

// Stops one tracked process as the exit does, and waits for its end.
export async function stopGroup(child, ms = 5000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const gone = new Promise((r) => child.once('exit', r));
  signalGroup(child.pid, 'SIGTERM');
  signalGroup(child.pid, 'SIGCONT');
  const timer = setTimeout(() => signalGroup(child.pid, 'SIGKILL'), ms);
  await gone;
  clearTimeout(timer);
}

// A step for the exit, once the processes have gone; the last one added
// runs first (an unmount before the removal of the folder around it).
export function atExit(step) {
  exitSteps.push(step);
}

// A folder removed at exit.
export function scratchFolder(dir) {
  atExit(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A new scratch folder under the system's temporary folder.
export function scratch(tag) {
  const tmp = scratchFolder(fs.mkdtempSync(path.join(os.tmpdir(), `karuv-bench-${tag}-`)));
  fs.chmodSync(tmp, 0o755);  // nginx workers may run as another user
  return { tmp };
}

// karuv in `dir` (its first start makes the database), with a local drive
// of user 1 under ./files and tokens minted for any user.
export async function startKaruv({ bin, dir, die }) {
  fs.mkdirSync(path.join(dir, 'conf'), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'conf', 'setting.json'), JSON.stringify({
    auth_admin_user: 'admin', domain_url: 'http://127.0.0.1:3030', ossimagethumb: '1', port: String(port),
    timecycle: '0 0 31 2 *',  // no hourly rescan in the middle of a measure
  }));
  const child = spawnGroup(bin, [], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => canConnect(port), 'karuv', die);
  const db = new Database(path.join(dir, 'data', 'karuv.db'));
  db.pragma('busy_timeout = 5000');
  const policy = db.prepare("INSERT INTO karuv_ploy (title,name,status,path) VALUES ('bench','local',1,'./files')").run().lastInsertRowid;
  const drive = db.prepare("INSERT INTO karuv_drive (uid,ployid,name,type,capacity) VALUES (1,?,'bench','local',?)")
    .run(policy, 1e15).lastInsertRowid;
  const key = JSON.parse(fs.readFileSync(path.join(dir, 'conf', 'setting.json'), 'utf8')).passwordkey;
  const auth = (uid = 1) => {
    const now = Math.floor(Date.now() / 1000);
    return { authorization: `Bearer ${jwt.sign({ exp: now + 86400, fzid: '', id: String(uid), orig_iat: now }, key, { noTimestamp: true })}` };
  };
  const files = path.join(dir, 'files', '1');
  fs.mkdirSync(files, { recursive: true });
  return { port, child, db, drive, auth, files };
}

// One JSON call to karuv as user 1; the reply's JSON.
export function callApi(karuv, method, p, body) {
  return new Promise((resolve, reject) => {
    const data = body ? JSON.stringify(body) : undefined;
    const req = http.request({ host: '127.0.0.1', port: karuv.port, method, path: p,
      headers: { ...karuv.auth(), ...(data ? { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } : {}) } }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve(JSON.parse(text)));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// nginx serving `root` under /files/ with sendfile, one worker per core.
export async function startNginxFiles({ dir, root, die }) {
  for (const d of ['conf', 'logs', 'tmp']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'conf', 'nginx.conf'), `${process.getuid() === 0 ? 'user root;' : ''}
worker_processes ${os.availableParallelism()};
pid ${dir}/logs/nginx.pid;
error_log ${dir}/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path ${dir}/tmp;
  server {
    listen 127.0.0.1:${port};
    location /files/ { alias ${root}/; }
  }
}
`);
  const child = spawnGroup('nginx', ['-p', `${dir}/`, '-e', `${dir}/logs/error.log`, '-c', `${dir}/conf/nginx.conf`, '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => canConnect(port), 'nginx', die);
  return { port, child };
}

// n parallel curl downloads of `url`, each checked for status 200 and
// `size` bytes; the rate is all bytes (MiB) over the wall time.
export function curlRate(url, headers, n, size, die) {
  const t0 = process.hrtime.bigint();
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const hs = Object.entries(headers).flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
    const c = spawnGroup('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download}', ...hs, url]);
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('close', () => resolve(out));
  }))).then((outs) => {
    for (const o of outs) if (o !== `200 ${size}`) die(`download ${url}: ${o}`);
    return (n * size) / 1048576 / seconds(t0);
  });
}

// A file of `size` random bytes, synced so that no writeback runs during
// the measures.
export function writeRandomFile(file, size, randomBytes) {
  const fd = fs.openSync(file, 'w');
  const block = randomBytes(16 * 1024 * 1024);
  for (let at = 0; at < size; at += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - at));
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.chmodSync(file, 0o644);
}

// The multipart form of one chunk, as the front-end and the app build it:
// the fields, then the part "file" named by the chunk's number.
export function chunkForm(fields, number, data) {
  const boundary = '----karuvbench7MA4YWxkTrZu0gW';
  const head = Object.entries(fields).map(([k, v]) =>
    `--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n${v}\r\n`).join('');
  // The pieces as a browser sends them, the slice itself not copied.
  const parts = [
    Buffer.from(`${head}--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${number}"\r\n`
      + 'Content-Type: application/octet-stream\r\n\r\n'),
    data, Buffer.from(`\r\n--${boundary}--\r\n`)];
  return {
    type: `multipart/form-data; boundary=${boundary}`,
    parts,
    length: parts.reduce((n, b) => n + b.length, 0),
    get body() { return Buffer.concat(parts); },
  };
}
