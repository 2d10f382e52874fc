// WebDAV benchmark driver (run by bench/webdav): karuv's /webdav on a root
// mount of user 1's local drive against Apache httpd with mod_dav, both with
// Basic authentication, on the same files, in alternating rounds after a
// warm-up. Measures PUT and GET of one large file with curl, rclone copies
// of many small files up and down, the latency of PROPFIND Depth 1 on a
// folder of many items, keep-alive PUTs of many new 1 KiB files, their
// overwrites and GETs on 1 and on 8 connections without any client's
// pacing, and karuv's resident-memory growth during the PUT.
// Prints a Markdown report on stdout.
//
//   node bench/webdav.mjs --bin build/bench/karuv [--size-mib 1024] [--rounds 3] [--small 1000] [--items 10000] [--kb-files 2000] [--only kb]
//
// With --only kb a round makes only the keep-alive PUTs, overwrites and GETs
// of 1 KiB.
// After every burst of PUTs karuv's rows of the folder are checked against
// its files on disk.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  callApi, canConnect, cliArgs, dieAs, freePort, median, repo, runMain, say, scratch, seconds, spawnGroup, startKaruv,
  waitFor, writeRandomFile,
} from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const SIZE = Number(args['size-mib'] || 1024) * 1024 * 1024;
const ROUNDS = Number(args.rounds || 3);
const SMALL = Number(args.small || 1000);
const ITEMS = Number(args.items || 10000);
const KB_FILES = Number(args['kb-files'] || 2000);
const ONLY_KB = args.only === 'kb';
const die = dieAs('bench/webdav');

const rssKib = (pid) => {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
};

function run(cmd, argv, env = process.env) {
  return new Promise((resolve) => {
    const c = spawnGroup(cmd, argv, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.stderr.on('data', (d) => { out += d; });
    c.on('close', (code) => resolve({ code, out }));
  });
}

async function curl(server, argv) {
  const { code, out } = await run('curl', ['-s', '-u', `${server.user}:${server.password}`, '-o', '/dev/null',
    '-w', '%{http_code} %{time_total}', ...argv]);
  if (code !== 0) die(`curl ${argv.join(' ')}: ${out}`);
  const [status, time] = out.trim().split(' ');
  return { status: Number(status), time: Number(time) };
}

async function startApache(dir, password) {
  for (const d of ['data', 'lock']) fs.mkdirSync(path.join(dir, d), { recursive: true });
  const port = await freePort();
  const root = process.getuid() === 0;
  const conf = fs.readFileSync(path.join(repo, 'bench', 'apache-dav.conf.in'), 'utf8')
    .replaceAll('@DIR@', dir).replaceAll('@PORT@', String(port))
    .replaceAll('@USER@', root ? 'www-data' : os.userInfo().username)
    .replaceAll('@GROUP@', root ? 'www-data' : String(os.userInfo().gid));
  fs.writeFileSync(path.join(dir, 'httpd.conf'), conf);
  execFileSync('htpasswd', ['-bc', path.join(dir, 'htpasswd'), 'admin', password], { stdio: 'ignore' });
  if (root) execFileSync('chown', ['-R', 'www-data:www-data', path.join(dir, 'data'), path.join(dir, 'lock')]);
  const child = spawnGroup('apache2', ['-f', path.join(dir, 'httpd.conf'), '-DFOREGROUND'], { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => canConnect(port), 'apache2', die);
  return { port, child };
}

// A root mount of the bench drive, made and read back through the mount API.
function addMount(karuv) {
  const call = (method, p, body) => callApi(karuv, method, p, body);
  return call('POST', '/api/file/addwebdav', { name: 'bench', fileid: 'root', driveid: String(karuv.drive) })
    .then(() => call('GET', `/api/file/getwebdavlist?driveid=${karuv.drive}`))
    .then((r) => r.data[0].password);
}

// `n` requests of `method` on the files f0.dat... of `folder`, kept busy on
// `conns` keep-alive connections: the rate per second and the median
// latency in ms.
async function burst(s, method, folder, conns, n, body) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: conns });
  const u = new URL(s.url);
  const auth = `Basic ${Buffer.from(`${s.user}:${s.password}`).toString('base64')}`;
  const lat = [];
  const one = (i) => new Promise((resolve, reject) => {
    const t = process.hrtime.bigint();
    const headers = { authorization: auth, ...(body ? { 'content-length': body.length } : {}) };
    const req = http.request({ agent, host: u.hostname, port: u.port, method, path: `${u.pathname}/${folder}/f${i}.dat`, headers }, (res) => {
      res.resume();
      res.on('end', () => { lat.push(seconds(t)); resolve(res.statusCode); });
    });
    req.on('error', reject);
    req.end(body);
  });
  let next = 0;
  const t0 = process.hrtime.bigint();
  await Promise.all(Array.from({ length: conns }, async () => {
    while (next < n) {
      const i = next;
      next += 1;
      const status = await one(i);
      if (status >= 300) die(`${method} ${folder}/f${i}.dat answered ${status}`);
    }
  }));
  const rate = n / seconds(t0);
  agent.destroy();
  return { rate, p50: median(lat) * 1000 };
}

function fillFolder(dir, n, size) {
  fs.mkdirSync(dir, { recursive: true });
  const block = crypto.randomBytes(size);
  for (let i = 0; i < n; i += 1) fs.writeFileSync(path.join(dir, `file-${String(i).padStart(5, '0')}.dat`), block.subarray(0, 1024 + (i % 7) * 1024));
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  const { tmp } = scratch('dav');
  fs.chmodSync(tmp, 0o755);

  const karuv = await startKaruv({ bin: BIN, dir: path.join(tmp, 'karuv'), die });
  const password = await addMount(karuv);
  const apacheDir = path.join(tmp, 'apache');
  const apache = await startApache(apacheDir, password);
  const servers = {
    karuv: { url: `http://127.0.0.1:${karuv.port}/webdav`, user: 'admin', password, folder: karuv.files },
    apache: { url: `http://127.0.0.1:${apache.port}/webdav`, user: 'admin', password, folder: path.join(apacheDir, 'data') },
  };

  const big = path.join(tmp, 'big.bin');
  const small = path.join(tmp, 'small');
  if (!ONLY_KB) {
    say(`writing the ${SIZE / 1048576} MiB file, ${SMALL} small files and ${ITEMS} items`);
    writeRandomFile(big, SIZE, crypto.randomBytes);
    fillFolder(small, SMALL, 8192);
    for (const s of Object.values(servers)) fillFolder(path.join(s.folder, 'many'), ITEMS, 1024);
    if (process.getuid() === 0) execFileSync('chown', ['-R', 'www-data:www-data', path.join(apacheDir, 'data')]);
    // karuv's catalogue knows the folder the PROPFIND lists; its files are on disk only.
    const now = Math.floor(Date.now() / 1000);
    karuv.db.prepare("INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,addtime,updatetime,status,type,path,deep) VALUES (1,?,?,'root','many',?,?,1,'folder','/many',1)")
      .run(karuv.drive, crypto.randomBytes(20).toString('hex'), now, now);
  }

  const rcloneEnv = { ...process.env, RCLONE_CONFIG: path.join(tmp, 'rclone.conf') };
  const obscured = execFileSync('rclone', ['obscure', '--', password], { encoding: 'utf8' }).trim();
  const remote = (s, sub) => `:webdav,url='${s.url}',user=${s.user},pass=${obscured}:${sub}`;

  // karuv's rows of a folder name exactly its files on disk, bytes equal.
  const rowsMatchDisk = (folder) => {
    const rows = karuv.db.prepare("SELECT name,size FROM karuv_files WHERE uid=1 AND drive_id=? AND path LIKE ? AND type='file'")
      .all(karuv.drive, `/${folder}/%`);
    const disk = fs.readdirSync(path.join(karuv.files, folder));
    const sizes = new Map(rows.map((r) => [r.name, r.size]));
    if (rows.length !== KB_FILES || disk.length !== KB_FILES
      || disk.some((n) => sizes.get(n) !== fs.statSync(path.join(karuv.files, folder, n)).size)) {
      die(`${folder}: ${rows.length} rows, ${disk.length} files on disk, ${KB_FILES} PUTs`);
    }
  };
  const results = { karuv: {}, apache: {} };
  const note = (who, k, v) => { (results[who][k] ??= []).push(v); };
  let rssGrowth = 0;

  async function round(who, tag, record) {
    const s = servers[who];
    const kb = crypto.randomBytes(1024);
    const road = {};
    for (const conns of [1, 8]) {
      const folder = `kb-${tag}-${conns}`;
      const made = await curl(s, ['-X', 'MKCOL', `${s.url}/${folder}`]);
      if (made.status !== 201) die(`${who} MKCOL answered ${made.status}`);
      road[`put${conns}`] = await burst(s, 'PUT', folder, conns, KB_FILES, kb);
      if (who === 'karuv') rowsMatchDisk(folder);
      // The same files overwritten, with other bytes of the same size.
      road[`over${conns}`] = await burst(s, 'PUT', folder, conns, KB_FILES, crypto.randomBytes(1024));
      if (who === 'karuv') rowsMatchDisk(folder);
      road[`get${conns}`] = await burst(s, 'GET', folder, conns, KB_FILES);
    }
    if (record) {
      for (const [k, v] of Object.entries(road)) {
        note(who, k, v.rate);
        note(who, `${k}p50`, v.p50);
      }
    }
    if (ONLY_KB) return;
    let peak = 0;
    let sampler = null;
    const base = who === 'karuv' ? rssKib(karuv.child.pid) : 0;
    if (who === 'karuv') sampler = setInterval(() => { peak = Math.max(peak, rssKib(karuv.child.pid)); }, 20);
    const put = await curl(s, ['-T', big, `${s.url}/big-${tag}.bin`]);
    if (sampler) clearInterval(sampler);
    if (put.status !== 201) die(`${who} PUT answered ${put.status}`);
    if (who === 'karuv') rssGrowth = Math.max(rssGrowth, (Math.max(peak, rssKib(karuv.child.pid)) - base) / 1024);
    const get = await curl(s, [`${s.url}/big-${tag}.bin`]);
    if (get.status !== 200) die(`${who} GET answered ${get.status}`);
    const lat = [];
    for (let i = 0; i < 5; i += 1) {
      const p = await curl(s, ['-X', 'PROPFIND', '-H', 'Depth: 1', '-H', 'Content-Type: application/xml',
        '--data', '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>', `${s.url}/many/`]);
      if (p.status !== 207) die(`${who} PROPFIND answered ${p.status}`);
      lat.push(p.time);
    }
    let t0 = process.hrtime.bigint();
    const up = await run('rclone', ['copy', small, remote(s, `small-${tag}`)], rcloneEnv);
    if (up.code !== 0) die(`${who} rclone up: ${up.out}`);
    const upRate = SMALL / seconds(t0);
    const back = path.join(tmp, `back-${who}-${tag}`);
    t0 = process.hrtime.bigint();
    const down = await run('rclone', ['copy', remote(s, `small-${tag}`), back], rcloneEnv);
    if (down.code !== 0) die(`${who} rclone down: ${down.out}`);
    const downRate = SMALL / seconds(t0);
    if (fs.readdirSync(back).length !== SMALL) die(`${who} rclone down: ${fs.readdirSync(back).length} files`);
    fs.rmSync(back, { recursive: true });
    await curl(s, ['-X', 'DELETE', `${s.url}/big-${tag}.bin`]);
    if (!record) return;
    note(who, 'put', SIZE / 1048576 / put.time);
    note(who, 'get', SIZE / 1048576 / get.time);
    note(who, 'propfind', median(lat) * 1000);
    note(who, 'up', upRate);
    note(who, 'down', downRate);
  }

  say('warm-up');
  await round('apache', 'w', false);
  await round('karuv', 'w', false);
  rssGrowth = 0;
  for (let r = 1; r <= ROUNDS; r += 1) {
    say(`round ${r}/${ROUNDS}`);
    const order = r % 2 ? ['karuv', 'apache'] : ['apache', 'karuv'];
    for (const who of order) await round(who, String(r), true);
  }

  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const rows = [
    ['put', `PUT of ${SIZE / 1048576} MiB (MiB/s)`, 0, 'at least 0.8 of Apache', (k, a) => k / a >= 0.8],
    ['get', `GET of ${SIZE / 1048576} MiB (MiB/s)`, 0, 'at least 0.95 of Apache', (k, a) => k / a >= 0.95],
    ['up', `rclone copy of ${SMALL} small files up (files/s)`, 1, 'at least 0.7 of Apache', (k, a) => k / a >= 0.7],
    ['down', `rclone copy of ${SMALL} small files down (files/s)`, 1, 'at least 0.7 of Apache', (k, a) => k / a >= 0.7],
    ['propfind', `PROPFIND Depth 1 of ${ITEMS} items, median latency (ms)`, 0, 'within 2× of Apache', (k, a) => k <= 2 * a],
    ['put1', `keep-alive PUTs of ${KB_FILES} files of 1 KiB, 1 connection (files/s)`, 0, 'at least 0.8 of Apache', (k, a) => k / a >= 0.8],
    ['put1p50', 'the same, median latency (ms)', 2, 'reported', () => true],
    ['put8', `keep-alive PUTs of ${KB_FILES} files of 1 KiB, 8 connections (files/s)`, 0, 'at least 0.8 of Apache', (k, a) => k / a >= 0.8],
    ['over1', `keep-alive overwrites of those ${KB_FILES} files, 1 connection (files/s)`, 0, 'at least 0.8 of Apache', (k, a) => k / a >= 0.8],
    ['over1p50', 'the same, median latency (ms)', 2, 'reported', () => true],
    ['over8', `keep-alive overwrites of those ${KB_FILES} files, 8 connections (files/s)`, 0, 'at least 0.8 of Apache', (k, a) => k / a >= 0.8],
    ['get1', `keep-alive GETs of ${KB_FILES} files of 1 KiB, 1 connection (files/s)`, 0, 'at least 1.0 of Apache', (k, a) => k / a >= 1.0],
    ['get8', `keep-alive GETs of ${KB_FILES} files of 1 KiB, 8 connections (files/s)`, 0, 'at least 1.0 of Apache', (k, a) => k / a >= 1.0],
  ];
  console.log(`## WebDAV against Apache httpd mod_dav\n`);
  console.log('| measure | karuv | Apache | karuv/Apache | per-round ratios |');
  console.log('|---|---:|---:|---:|---|');
  const verdicts = [];
  for (const [key, label, digits, goal, ok] of rows) {
    if (!results.karuv[key]) continue;
    const k = mean(results.karuv[key]);
    const a = mean(results.apache[key]);
    const per = results.karuv[key].map((v, i) => v / results.apache[key][i]);
    console.log(`| ${label} | ${k.toFixed(digits)} | ${a.toFixed(digits)} | ${(k / a).toFixed(2)} | ${Math.min(...per).toFixed(2)} to ${Math.max(...per).toFixed(2)} |`);
    verdicts.push(`- ${ok(k, a) ? 'met' : 'missed'}: ${label.replace(/ \(.*\)$/, '')} ${goal} (${(k / a).toFixed(2)})`);
  }
  // Overwrites on 8 connections against karuv's own new files of the same runs.
  const own = mean(results.karuv.over8) / mean(results.karuv.put8);
  const ownPer = results.karuv.over8.map((v, i) => v / results.karuv.put8[i]);
  console.log(`| karuv's overwrites against its new files, 8 connections | ${own.toFixed(2)} | | | ${Math.min(...ownPer).toFixed(2)} to ${Math.max(...ownPer).toFixed(2)} |`);
  verdicts.push(`- ${own >= 0.8 ? 'met' : 'missed'}: keep-alive overwrites on 8 connections at least 0.8 of karuv's new files (${own.toFixed(2)})`);
  if (!ONLY_KB) {
    console.log(`| karuv resident memory growth during the PUT (MiB) | ${rssGrowth.toFixed(1)} | | | |`);
    verdicts.push(`- ${rssGrowth < 64 ? 'met' : 'missed'}: resident memory growth under 64 MiB during the PUT (${rssGrowth.toFixed(1)} MiB)`);
  }
  console.log(`\n${verdicts.join('\n')}`);
  console.log(`\nmachine: ${os.availableParallelism()} cores, ${os.cpus()[0]?.model ?? 'unknown CPU'}, Linux ${os.release()}, `
    + `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} at end; client and servers share the cores; `
    + `${ROUNDS} rounds after a warm-up; karuv records every file in its catalogue, Apache keeps none`);
  process.exit(0);
}

runMain(main, die);
