// Shared pieces of the Node benchmark drivers: free ports, karuv started in a
// scratch folder with a local drive of user 1, nginx serving a folder with
// sendfile, and the small timing helpers.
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

// A scratch folder removed at exit, with the children to kill then.
export function scratch(tag) {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), `karuv-bench-${tag}-`));
  fs.chmodSync(tmp, 0o755);  // nginx workers may run as another user
  const children = [];
  process.on('exit', () => {
    for (const c of children) { try { c.kill('SIGKILL'); } catch { /* gone */ } }
    fs.rmSync(tmp, { recursive: true, force: true });
  });
  return { tmp, children };
}

// karuv in `dir` (its first start makes the database), with a local drive
// of user 1 under ./files and tokens minted for any user.
export async function startKaruv({ bin, dir, children, die }) {
  fs.mkdirSync(path.join(dir, 'conf'), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'conf', 'setting.json'), JSON.stringify({
    auth_admin_user: 'admin', domain_url: 'http://127.0.0.1:3030', ossimagethumb: '1', port: String(port),
    timecycle: '0 0 31 2 *',  // no hourly rescan in the middle of a measure
  }));
  const child = spawn(bin, [], { cwd: dir, stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(child);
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
export async function startNginxFiles({ dir, root, children, die }) {
  for (const d of ['conf', 'logs', 'tmp']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'conf', 'nginx.conf'), `${process.getuid() === 0 ? 'user root;' : ''}
worker_processes ${os.cpus().length};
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
  const child = spawn('nginx', ['-p', `${dir}/`, '-e', `${dir}/logs/error.log`, '-c', `${dir}/conf/nginx.conf`, '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(child);
  await waitFor(() => canConnect(port), 'nginx', die);
  return { port, child };
}

// n parallel curl downloads of `url`, each checked for status 200 and
// `size` bytes; the rate is all bytes (MiB) over the wall time.
export function curlRate(url, headers, n, size, die) {
  const t0 = process.hrtime.bigint();
  return Promise.all(Array.from({ length: n }, () => new Promise((resolve) => {
    const hs = Object.entries(headers).flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
    const c = spawn('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download}', ...hs, url]);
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
