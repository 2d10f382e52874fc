// Sharing benchmark driver (run by bench/sharing), everything side by side in
// one run. Prints a Markdown report on stdout.
//
//   node bench/sharing.mjs --bin build/bench/karuv [--rounds 3] [--zip-mib 1024] [--file-mib 1024] [--rows 1000000]
//     [--zip-files 1000] [--landing-items 10000]
//
// - Folder zip: GET /sdown of a shared folder of 1,000 files (half text-like,
//   half random) against `zip -q -r -6 - dir >/dev/null` (the archive's level),
//   the karuv process's RSS growth while it zips, and 4 downloads at once.
// - Landing: GET /api/getshare of a shared folder of 10,000 items in a
//   catalogue of 1,000,000 rows against the owner's POST /api/file/list of the
//   same folder with limit 10000.
// - /d/share of a large file to its recipient against nginx sendfile, with
//   the RSS before and after.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  cliArgs, curlRate, dieAs, median, repo, runMain, say, scratch, seconds, spawnGroup, startKaruv, startNginxFiles,
  writeRandomFile,
} from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const ROUNDS = Number(args.rounds || 3);
const ZIP_SIZE = Number(args['zip-mib'] || 1024) * 1048576;
const FILE_SIZE = Number(args['file-mib'] || 1024) * 1048576;
const ZIP_FILES = Number(args['zip-files'] || 1000);
const LANDING_ITEMS = Number(args['landing-items'] || 10000);
const CATALOGUE_ROWS = Math.max(Number(args.rows || 1000000), LANDING_ITEMS);
const LANDING_CALLS = 31;

const die = dieAs('bench/sharing');
const hex = (n) => crypto.randomBytes(n).toString('hex');
const rssKib = (pid) => Number((fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m) || [0, 0])[1]);

function request(agent, port, method, p, headers = {}, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

// A curl download to /dev/null; answers [status, bytes].
function curl(url, headers = {}) {
  return new Promise((resolve) => {
    const hs = Object.entries(headers).flatMap(([k, v]) => ['-H', `${k}: ${v}`]);
    const c = spawnGroup('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code} %{size_download}', ...hs, url]);
    let out = '';
    c.stdout.on('data', (d) => { out += d; });
    c.on('close', () => resolve(out.split(' ').map(Number)));
  });
}

// Samples the RSS of `pid` every 20 ms while `work` runs; answers the peak.
async function peakRss(pid, work) {
  let peak = rssKib(pid);
  const timer = setInterval(() => { peak = Math.max(peak, rssKib(pid)); }, 20);
  try {
    const result = await work();
    return { result, peak: Math.max(peak, rssKib(pid)) };
  } finally {
    clearInterval(timer);
  }
}

function writeBytes(file, size, random) {
  const fd = fs.openSync(file, 'w');
  const block = random ? crypto.randomBytes(1 << 20)
    : Buffer.from(Array.from({ length: 20000 }, (_, i) => `line ${i} of a text that repeats itself often enough\n`).join('').slice(0, 1 << 20));
  for (let at = 0; at < size; at += block.length) fs.writeSync(fd, block, 0, Math.min(block.length, size - at));
  fs.closeSync(fd);
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  for (const tool of ['zip', 'nginx', 'curl']) {
    try { execFileSync('sh', ['-c', `command -v ${tool}`]); } catch { die(`${tool} is missing (KARUV_SETUP_BENCH=1 scripts/setup)`); }
  }
  const { tmp } = scratch('share');
  const { port: kport, child: karuv, db, drive, auth: token, files } = await startKaruv({ bin: BIN, dir: path.join(tmp, 'karuv'), die });
  const now = Math.floor(Date.now() / 1000);
  db.prepare("INSERT INTO karuv_users (id,group_id,username,email,status,password) VALUES (2,1,'recipient','r@example.com',1,'x')").run();
  const insertRow = db.prepare(`INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
    content_hash,size,type,path,deep) VALUES (1,?,?,?,?,?,?,?,1,?,?,?,?,?,?)`);
  const row = (parent, name, type, size = 0) => {
    const id = hex(20);
    insertRow.run(drive, id, parent ? parent.id : 'root', name, type === 'file' ? path.extname(name).slice(1) : '', now, now,
      type === 'file' ? 'doc' : '', type === 'file' ? hex(20) : '', size, type, `${parent ? parent.path : ''}/${name}`, parent ? parent.deep + 1 : 1);
    return { id, path: `${parent ? parent.path : ''}/${name}`, deep: parent ? parent.deep + 1 : 1 };
  };
  const share = (fileId, sharetype, extra = {}) => {
    const id = hex(20);
    db.prepare(`INSERT INTO karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,touid,groupid)
      VALUES (1,?,?,?,'',?,0,?,?,0)`).run(drive, id, fileId, now, sharetype, extra.touid ?? 0);
    return id;
  };

  // ------------------------------------------------------------- folder zip
  say(`writing the folder: ${ZIP_FILES} files, ${ZIP_SIZE / 1048576} MiB`);
  const zipDir = row(null, 'zipped', 'folder');
  fs.mkdirSync(path.join(files, 'zipped'));
  const per = Math.floor(ZIP_SIZE / ZIP_FILES);
  const insertMany = db.transaction(() => {
    for (let i = 0; i < ZIP_FILES; i += 1) {
      const name = `f${String(i).padStart(4, '0')}.${i % 2 ? 'bin' : 'txt'}`;
      writeBytes(path.join(files, 'zipped', name), per, i % 2 === 1);
      row(zipDir, name, 'file', per);
    }
  });
  insertMany();
  execFileSync('sync');
  const zipShare = share(zipDir.id, 'public');
  const zipUrl = `http://127.0.0.1:${kport}/sdown/${zipShare}`;
  const zipCli = () => new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const c = spawnGroup('sh', ['-c', 'zip -q -r -6 - zipped >/dev/null'], { cwd: files });
    c.on('close', (code) => { if (code !== 0) die(`zip ended with ${code}`); resolve(seconds(t0)); });
  });
  const zipKaruv = async () => {
    const t0 = process.hrtime.bigint();
    const [status, bytes] = await curl(zipUrl);
    if (status !== 200 || bytes < 1000) die(`/sdown: ${status} ${bytes}`);
    return seconds(t0);
  };
  say(`folder zip: ${ROUNDS} rounds`);
  await zipKaruv();
  await zipCli();
  const zipTimes = { karuv: [], zip: [], rss: [] };
  for (let r = 0; r < ROUNDS; r += 1) {
    const before = rssKib(karuv.pid);
    const first = r % 2 === 0;
    if (!first) zipTimes.zip.push(await zipCli());
    const { result, peak } = await peakRss(karuv.pid, zipKaruv);
    zipTimes.karuv.push(result);
    zipTimes.rss.push((peak - before) / 1024);
    if (first) zipTimes.zip.push(await zipCli());
  }
  const four = await Promise.all(Array.from({ length: 4 }, () => curl(zipUrl)));
  const fourOk = four.every(([s, b]) => s === 200 && b === four[0][1]);
  const leftInTmp = fs.readdirSync(path.join(tmp, 'karuv', 'tmp')).filter((n) => n.includes('.zip')).length;
  fs.rmSync(path.join(files, 'zipped'), { recursive: true, force: true });

  // --------------------------------------------------------------- landing
  say(`landing: a folder of ${LANDING_ITEMS} in ${CATALOGUE_ROWS} rows`);
  const folder = row(null, 'landing', 'folder');
  const fill = db.prepare(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < ?)
    INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,size,type,path,deep)
    SELECT 1, ?, lower(hex(randomblob(20))), ?, ?||i||'.txt', 'txt', ?, ?+i, 1, 'doc', lower(hex(randomblob(20))), i, 'file', ?||i||'.txt', ?
    FROM n`);
  // Other folders fill the catalogue, a thousand rows each.
  db.transaction(() => {
    fill.run(LANDING_ITEMS, drive, folder.id, 'item', now, now, '/landing/item', 2);
    for (let k = 0; k < (CATALOGUE_ROWS - LANDING_ITEMS) / 1000; k += 1) {
      const other = row(null, `other${k}`, 'folder');
      fill.run(1000, drive, other.id, 'x', now, now, `/other${k}/x`, 2);
    }
  })();
  db.exec('ANALYZE');
  const landingShare = share(folder.id, 'passcode');
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const owner = token(1);
  const listBody = JSON.stringify({ driveid: String(drive), p_file_id: folder.id, page: 1, limit: LANDING_ITEMS });
  const landing = async () => {
    const t0 = process.hrtime.bigint();
    const r = await request(agent, kport, 'GET', `/api/getshare?shareid=${landingShare}&passcode=`);
    const t = seconds(t0);
    const j = JSON.parse(r.body);
    if (j.status !== 1 || j.data.filelist.length !== LANDING_ITEMS) die(`landing: ${r.body.slice(0, 200)}`);
    return t;
  };
  const list = async () => {
    const t0 = process.hrtime.bigint();
    const r = await request(agent, kport, 'POST', '/api/file/list', { ...owner, 'content-type': 'application/json' }, listBody);
    const t = seconds(t0);
    const j = JSON.parse(r.body);
    if (j.status !== 1 || j.data.length !== LANDING_ITEMS) die(`list: ${r.body.slice(0, 200)}`);
    return t;
  };
  for (let i = 0; i < 3; i += 1) { await landing(); await list(); }
  const landTimes = { landing: [], list: [] };
  for (let i = 0; i < LANDING_CALLS; i += 1) {
    if (i % 2 === 0) { landTimes.landing.push(await landing()); landTimes.list.push(await list()); } else { landTimes.list.push(await list()); landTimes.landing.push(await landing()); }
  }
  agent.destroy();

  // ------------------------------------------------------------ /d/share
  say(`writing the ${FILE_SIZE / 1048576} MiB file`);
  writeRandomFile(path.join(files, 'big.bin'), FILE_SIZE, crypto.randomBytes);
  const bigRow = row(null, 'big.bin', 'file', FILE_SIZE);
  const bigShare = share(bigRow.id, 'user', { touid: 2 });
  const { port: nport } = await startNginxFiles({ dir: path.join(tmp, 'nginx'), root: files, die });
  const recipient = token(2);
  const kUrl = `http://127.0.0.1:${kport}/d/share/${bigShare}/${bigRow.id}/big.bin`;
  const nUrl = `http://127.0.0.1:${nport}/files/big.bin`;
  const rate = (url, headers) => curlRate(url, headers, 1, FILE_SIZE, die);
  say(`/d/share: ${ROUNDS} rounds`);
  await rate(kUrl, recipient);
  await rate(nUrl, {});
  const fileRates = { karuv: [], nginx: [], rss: [] };
  for (let r = 0; r < ROUNDS; r += 1) {
    const before = rssKib(karuv.pid);
    if (r % 2 === 1) fileRates.nginx.push(await rate(nUrl, {}));
    const { result, peak } = await peakRss(karuv.pid, () => rate(kUrl, recipient));
    fileRates.karuv.push(result);
    fileRates.rss.push((peak - before) / 1024);
    if (r % 2 === 0) fileRates.nginx.push(await rate(nUrl, {}));
  }

  // ---------------------------------------------------------------- report
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const zk = median(zipTimes.karuv);
  const zz = median(zipTimes.zip);
  const zipRatio = zz / zk;
  const rssGrowth = Math.max(...zipTimes.rss);
  const lk = median(landTimes.landing) * 1000;
  const ll = median(landTimes.list) * 1000;
  const fk = median(fileRates.karuv);
  const fn = median(fileRates.nginx);
  const mib = (ZIP_SIZE / 1048576).toFixed(0);
  const lines = [];
  lines.push(`Machine: ${os.availableParallelism()} cores (${os.cpus()[0].model.trim()}), load average ${load} at the end; medians of ${ROUNDS} rounds (landing: ${LANDING_CALLS} calls).`);
  lines.push('');
  lines.push('| measure | karuv | peer | figure | goal |');
  lines.push('|---|---|---|---|---|');
  lines.push(`| zip of a ${mib} MiB folder (${ZIP_FILES} files, half compressible) | /sdown ${(ZIP_SIZE / 1048576 / zk).toFixed(0)} MiB/s (${zk.toFixed(2)} s) | zip -q -r -6 ${(ZIP_SIZE / 1048576 / zz).toFixed(0)} MiB/s (${zz.toFixed(2)} s) | ${zipRatio.toFixed(2)} of zip's throughput ${zipRatio >= 0.8 ? '✓' : '✗'} | ≥ 0.8 |`);
  lines.push(`| RSS growth while zipping | ${rssGrowth.toFixed(1)} MiB | | | < 64 MiB ${rssGrowth < 64 ? '✓' : '✗'} |`);
  lines.push(`| 4 zips at once | ${fourOk ? 'all complete, equal lengths' : 'FAILED'} | | archives left in tmp: ${leftInTmp} | complete ${fourOk && leftInTmp === 0 ? '✓' : '✗'} |`);
  lines.push(`| landing of ${LANDING_ITEMS} items in ${CATALOGUE_ROWS} rows | ${lk.toFixed(1)} ms | owner's list, limit ${LANDING_ITEMS}: ${ll.toFixed(1)} ms | ${(lk / ll).toFixed(2)} of the list's time | < 30 ms ${lk < 30 ? '✓' : '✗'}, ≤ 1.0 ${lk <= ll ? '✓' : '✗'} |`);
  lines.push(`| /d/share of ${(FILE_SIZE / 1048576).toFixed(0)} MiB | ${fk.toFixed(0)} MiB/s, RSS growth ${Math.max(...fileRates.rss).toFixed(1)} MiB | nginx sendfile ${fn.toFixed(0)} MiB/s | ${(fk / fn).toFixed(2)} of nginx ${fk / fn >= 0.5 ? '✓' : '✗'} | ≥ 0.5 |`);
  process.stdout.write(`${lines.join('\n')}\n`);
  // the scratch folder's servers go with the exit handler
  process.exit(0);
}

runMain(main, die);
