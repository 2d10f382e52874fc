// Offline-download benchmark (bench/offline): aria2c and a local source on
// this machine, karuv following the tasks over a WebSocket.
//  1. 1 GiB downloaded into a local drive: the transfer step (status 4 seen
//     until the transfer is recorded) against aria2's download time in the
//     same run, and the inode of the file, which a rename keeps.
//  2. The same into an s3rver drive: karuv's RSS growth during the transfer.
//  3. 1,000 followed tasks at a 1 s interval: karuv's CPU per second against
//     the CPU (engine and caller) of one aria2.tellActive of the same 1,000
//     tasks per second.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import {
  cliArgs, dieAs, freePort, repo, say, scratch, seconds, spawnGroup, startKaruv, waitFor, writeRandomFile,
} from './lib.mjs';

const require = createRequire(path.join(repo, 'tests', 'package.json'));
const S3rver = require('s3rver');

const args = cliArgs();
const die = dieAs('offline');
const bin = args.bin;
const sizeMib = Number(args['size-mib'] || 1024);
const tasks = Number(args.tasks || 1000);
const followSeconds = Number(args['follow-seconds'] || 20);
const { tmp } = scratch('offline');

const secret = crypto.randomBytes(8).toString('hex');
const ariaPort = await freePort();

function cpuOf(pid) {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) / 100;  // utime + stime, clock ticks of 1/100 s
}
function rssOf(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) * 1024 : 0;
}

async function startAria(extra = []) {
  const child = spawnGroup('aria2c', ['--enable-rpc', `--rpc-listen-port=${ariaPort}`, `--rpc-secret=${secret}`, '--seed-time=0',
    '--enable-dht=false', '--bt-enable-lpd=false', '--max-tries=1', '--no-conf', '--quiet=true', '--file-allocation=none',
    `--dir=${tmp}/aria-default`, ...extra], { stdio: 'ignore' });
  await waitFor(async () => {
    try { await rpc('aria2.getVersion'); return true; } catch { return false; }
  }, 'aria2c', die);
  return child;
}

async function rpc(method, ...params) {
  const res = await fetch(`http://127.0.0.1:${ariaPort}/jsonrpc`, {
    method: 'POST', body: JSON.stringify({ jsonrpc: '2.0', id: 'b', method, params: [`token:${secret}`, ...params] }),
  });
  const body = await res.json();
  if (body.error) throw new Error(body.error.message);
  return body.result;
}

async function startSource(root) {
  const child = spawnGroup('python3', [path.join(repo, 'tests/api/helpers/source_server.py'), root], { stdio: ['ignore', 'pipe', 'inherit'] });
  return new Promise((resolve) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = /^(\d+)\n/.exec(out);
      if (m) resolve(Number(m[1]));
    });
  });
}

const source = path.join(tmp, 'source');
fs.mkdirSync(source, { recursive: true });
say(`writing ${sizeMib} MiB`);
writeRandomFile(path.join(source, 'big.bin'), sizeMib * 1048576, crypto.randomBytes);
fs.writeFileSync(path.join(source, 'small.bin'), crypto.randomBytes(1 << 20));
const sourcePort = await startSource(source);

const kdir = path.join(tmp, 'karuv');
const k = await startKaruv({ bin, dir: kdir, die });
const settingsFile = path.join(kdir, 'conf', 'setting.json');
function setSettings(patch) {
  const s = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
  fs.writeFileSync(`${settingsFile}.t`, JSON.stringify({ ...s, ...patch }));
  fs.renameSync(`${settingsFile}.t`, settingsFile);
}
// The download folders lie on the same file system as the drive.
const ariaTmp = path.join(kdir, 'aria-tmp');
setSettings({
  aria2_rpcurl: `ws://127.0.0.1:${ariaPort}/jsonrpc`, aria2_token: secret, aria2_tmp_dir: ariaTmp, aria2_interval: '1',
  aria2_allow_private: '1',
});
let aria = await startAria(['--max-concurrent-downloads=5']);
const post = async (route, body) => {
  const res = await fetch(`http://127.0.0.1:${k.port}${route}`, {
    method: 'POST', headers: { ...k.auth(1), 'content-type': 'application/json' }, body: JSON.stringify(body),
  });
  return res.json();
};
const test = await post('/api/aria2/testaria2', {});
if (test.status !== 1) die(`connection test: ${JSON.stringify(test)}`);

const rowOf = (id) => k.db.prepare('SELECT * FROM karuv_download WHERE id=?').get(id);
const lastRow = () => k.db.prepare('SELECT * FROM karuv_download ORDER BY id DESC LIMIT 1').get();

async function followOne(driveid, { sample } = {}) {
  const t0 = process.hrtime.bigint();
  const added = await post('/api/aria2/add', { driveid: String(driveid), url: `http://127.0.0.1:${sourcePort}/big.bin`, dst: '/', pfileid: 'root' });
  if (added.status !== 1) die(`add: ${JSON.stringify(added)}`);
  const id = lastRow().id;
  let downloaded = null;
  let inode = null;
  let done = null;
  let rssBase = rssOf(k.child.pid);
  let rssPeak = rssBase;
  while (!done) {
    const r = rowOf(id);
    if (!inode && r.parent) {
      try { inode = fs.statSync(path.join(r.parent, 'big.bin')).ino; } catch { /* not yet */ }
    }
    if (!downloaded && r.status === 4) {
      downloaded = seconds(t0);
      rssBase = rssOf(k.child.pid);
    }
    if (r.status === 3 || r.zcstatus === 3) die(`task failed: ${r.error}`);
    if (r.zcstatus === 1) done = seconds(t0);
    if (sample) rssPeak = Math.max(rssPeak, rssOf(k.child.pid));
    await new Promise((res) => setTimeout(res, 5));
  }
  return { id, downloaded, transfer: done - downloaded, inode, rssGrowth: rssPeak - rssBase };
}

// 1. Local drive.
say('1 GiB into a local drive');
const local = await followOne(k.drive);
const landed = fs.statSync(path.join(k.files, 'big.bin'));
console.log(`local: aria2 download ${local.downloaded.toFixed(2)} s, transfer step ${(local.transfer * 1000).toFixed(0)} ms `
  + `= ${((local.transfer / local.downloaded) * 100).toFixed(2)} % (goal < 2 %), inode kept: ${landed.ino === local.inode}`);

// 2. s3rver drive.
say('1 GiB into an s3rver drive');
const s3 = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: path.join(tmp, 's3'), configureBuckets: [{ name: 'bench' }] });
const { port: s3port } = await s3.run();
const policy = k.db.prepare(`INSERT INTO karuv_ploy (title,name,status,path,endpoint,bucket,region,accesskeyid,accesskeysecret)
  VALUES ('s3','s3',1,'dl',?, 'bench','us-east-1','S3RVER','S3RVER')`).run(`http://127.0.0.1:${s3port}`).lastInsertRowid;
const s3drive = k.db.prepare("INSERT INTO karuv_drive (uid,ployid,name,type,capacity) VALUES (1,?,'s3','s3',?)").run(policy, 1e15).lastInsertRowid;
const cloud = await followOne(s3drive, { sample: true });
console.log(`s3rver: transfer ${cloud.transfer.toFixed(2)} s, RSS growth ${(cloud.rssGrowth / 1048576).toFixed(1)} MiB (goal < 64 MiB)`);
await s3.close();

// 3. Followed tasks.
say(`${tasks} followed tasks`);
aria.kill('SIGKILL');
await new Promise((r) => aria.once('exit', r));
aria = await startAria([`--max-concurrent-downloads=${tasks}`]);
const reload = await post('/api/aria2/testaria2', {});
if (reload.status !== 1) die(`reload: ${JSON.stringify(reload)}`);
const lines = Array.from({ length: tasks }, (_, i) => `http://127.0.0.1:${sourcePort}/slow1/small.bin?${i}`).join('\n');
const many = await post('/api/aria2/add', { driveid: String(k.drive), url: lines, dst: '/', pfileid: 'root' });
if (many.status !== 1) die(`add many: ${JSON.stringify(many)}`);
await waitFor(async () => (await rpc('aria2.tellActive', ['gid'])).length === tasks, 'all tasks active', die, 120000);
await new Promise((r) => setTimeout(r, 3000));
let c0 = cpuOf(k.child.pid);
let t0 = process.hrtime.bigint();
await new Promise((r) => setTimeout(r, followSeconds * 1000));
const karuvCps = (cpuOf(k.child.pid) - c0) / seconds(t0);

// The same engine answering one tellActive of every task per second, with
// karuv's polling stopped (its connection points elsewhere).
setSettings({ aria2_rpcurl: `http://127.0.0.1:${await freePort()}/jsonrpc` });
k.child.kill('SIGSTOP');
await new Promise((r) => setTimeout(r, 2000));
const idle0 = cpuOf(aria.pid);
t0 = process.hrtime.bigint();
await new Promise((r) => setTimeout(r, 5000));
const ariaIdle = (cpuOf(aria.pid) - idle0) / seconds(t0);
c0 = cpuOf(aria.pid);
const me0 = process.cpuUsage();
t0 = process.hrtime.bigint();
let calls = 0;
while (seconds(t0) < followSeconds) {
  const started = process.hrtime.bigint();
  const active = await rpc('aria2.tellActive');
  if (active.length !== tasks) die(`tellActive answered ${active.length}`);
  calls += 1;
  const spent = seconds(started);
  await new Promise((r) => setTimeout(r, Math.max(0, 1000 - spent * 1000)));
}
const wall = seconds(t0);
const me = process.cpuUsage(me0);
const callCps = ((cpuOf(aria.pid) - c0) / wall - ariaIdle) + (me.user + me.system) / 1e6 / wall;
k.child.kill('SIGCONT');
console.log(`follow: karuv ${(karuvCps * 1000).toFixed(1)} ms CPU/s for ${tasks} tasks; one tellActive of ${tasks} per second `
  + `${(callCps * 1000).toFixed(1)} ms CPU/s (${calls} calls); ratio ${(karuvCps / callCps).toFixed(2)} (goal < 3)`);
process.exit(0);
