// Team-library benchmark driver (run by bench/library), against the Release
// binary in scratch folders, one run, Markdown on stdout:
//  1. karuv_libfiles of 1,000 / 100,000 / 1,000,000 rows (filled by SQL with
//     the library indexes dropped, made again by the next start): latency of
//     a filelist page of 50 in a folder of 10,000, the bin view and a
//     category view (median and p99 of sequential requests).
//  2. The rescan of a catalogued tree of 100,000 files (no inserts, so no
//     pauses) beside `find -type f | wc -l` on the same tree, and the
//     server's resident memory during the walk against idle.
//  3. Move and restore of a 1 GiB file and of a 10,000-file folder beside an
//     empty file within one file system, and restores across file systems
//     (into a tmpfs) beside `cp -r` of the same content.
//  4. The merge of a 1 GiB upload (205 chunks): resident memory against idle.
//
//   node bench/library.mjs --bin build/bench/karuv [--sizes 1000,100000,1000000]
//
// Knobs: BENCH_REQUESTS (200) samples per list measure; BENCH_SCAN_FILES
// (100000); BENCH_BIG_MIB (1024); BENCH_FOLDER_FILES (10000) files of the moved
// folder; BENCH_MOVE_REPEATS (20) folder moves after the
// first; BENCH_PARTS (lists,rescan,moves,merge) the
// parts to run. Needs root for the tmpfs (else part 3 across file systems is
// skipped, said in the report).
import { execFileSync, execSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Database, token } from './drive-fill.mjs';
import {
  atExit, canConnect, cliArgs, freePort, repo, say, scratchFolder, spawnGroup, waitFor,
} from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const SIZES = (args.sizes || '1000,100000,1000000').split(',').map(Number);
const REQUESTS = Number(process.env.BENCH_REQUESTS || 200);
const SCAN_FILES = Number(process.env.BENCH_SCAN_FILES || 100000);
const BIG_MIB = Number(process.env.BENCH_BIG_MIB || 1024);
const PARTS = (process.env.BENCH_PARTS || 'lists,rescan,moves,merge').split(',');
const CHUNK = 5242880;
const MOVE_REPEATS = Number(process.env.BENCH_MOVE_REPEATS || 20);
const FOLDER_FILES = Number(process.env.BENCH_FOLDER_FILES || 10000);
const FOLDER_LABEL = `${FOLDER_FILES.toLocaleString('en-US')}-file folder`;
const out = [];
const report = (s = '') => out.push(s);

async function start(dir, port) {
  const child = spawnGroup(BIN, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let text = '';
  child.stdout.on('data', (d) => { text += d; });
  child.stderr.on('data', (d) => { text += d; });
  for (let i = 0; i < 6000; i += 1) {
    if (child.exitCode !== null) throw new Error('karuv exited');
    if (text.includes(`系统启动成功,监听端口: ${port}`)) {
      // The line comes just before the listener opens.
      await waitFor(() => canConnect(port), 'karuv\'s port', (s) => { throw new Error(s); });
      return { child, port, output: () => text };
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error('karuv did not start');
}

async function stop(server) {
  if (server.child.exitCode !== null) return;
  const gone = new Promise((r) => server.child.once('exit', r));
  server.child.kill('SIGKILL');
  await gone;
}

// A working folder with settings and a database made by a first start.
async function workdir(tag) {
  const dir = scratchFolder(fs.mkdtempSync(path.join(os.tmpdir(), `karuv-libbench-${tag}-`)));
  const port = await freePort();
  fs.mkdirSync(path.join(dir, 'conf'), { mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'conf', 'setting.json'), JSON.stringify({ auth_admin_user: 'admin', port: String(port) }), { mode: 0o600 });
  await stop(await start(dir, port));
  const key = JSON.parse(fs.readFileSync(path.join(dir, 'conf', 'setting.json'), 'utf8')).passwordkey;
  return { dir, port, auth: `Bearer ${token(key)}`, db: path.join(dir, 'data', 'karuv.db') };
}

function post(w, route, body, agent) {
  const data = JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: w.port, path: route, method: 'POST', agent,
      headers: { authorization: w.auth, 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const rss = (pid) => Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;
const mib = (b) => (b / 1048576).toFixed(1);
const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;
const q = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];

// Samples the server's memory every 10 ms while `fn` runs; answers the peak.
async function peakDuring(pid, fn) {
  let peak = rss(pid);
  const timer = setInterval(() => { try { peak = Math.max(peak, rss(pid)); } catch { /* gone */ } }, 10);
  const result = await fn();
  clearInterval(timer);
  return { peak, result };
}

const fid = (prefix, n) => `${prefix}${String(n).padStart(40 - prefix.length, '0')}`;

// ---- 1. Lists ----

function fillLists(db, total) {
  const folderRows = Math.min(10000, Math.floor(total / 2));
  const rest = total - folderRows - 1;
  const binRows = Math.max(1, Math.floor(rest / 100));
  const t = Math.floor(Date.now() / 1000);
  const cats = "CASE x % 5 WHEN 0 THEN 'images' WHEN 1 THEN 'video' WHEN 2 THEN 'audio' WHEN 3 THEN 'doc' ELSE 'others' END";
  db.exec('BEGIN');
  db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,status,path,deep,updatetime) VALUES (1,?,'root','big','folder',1,'/big',1,?)").run('b'.repeat(40), t);
  db.exec(`WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM s WHERE x < ${folderRows})
    INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,status,category,file_extension,path,deep,updatetime,content_hash)
    SELECT 1, printf('c%039d', x), '${'b'.repeat(40)}', 'f' || x || '.dat', CASE WHEN x <= 100 THEN 'folder' ELSE 'file' END, 1,
      ${cats}, 'dat', '/big/f' || x || '.dat', 2, ${t} - x, printf('%040d', x) FROM s`);
  db.exec(`WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM s WHERE x < ${rest})
    INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,status,category,file_extension,path,deep,updatetime)
    SELECT 1 + (x % 3 = 0), printf('r%039d', x), CASE WHEN x <= ${binRows} THEN 'trash' ELSE printf('p%039d', x % 100) END,
      'r' || x || '.dat', 'file', CASE WHEN x <= ${binRows} THEN 0 ELSE 1 END, ${cats}, 'dat',
      CASE WHEN x <= ${binRows} THEN '/trash/r' || x || '.dat' ELSE '/p/r' || x || '.dat' END,
      CASE WHEN x <= ${binRows} THEN 0 ELSE 2 END, ${t} - x FROM s`);
  db.exec('COMMIT');
}

async function lists() {
  report('### Lists');
  report();
  report('| rows | filelist page 1 of 50, folder of 10,000 (median / p99 ms) | bin view (median / p99 ms) | category "images" (median / p99 ms) |');
  report('|---|---|---|---|');
  for (const total of SIZES) {
    const w = await workdir(`list${total}`);
    const db = new Database(w.db);
    db.pragma('journal_mode = WAL');
    db.prepare("INSERT INTO karuv_library (id,uid,name,path,status) VALUES (1,1,'bench',?,1),(2,1,'other',?,1)")
      .run(path.join(w.dir, 'lib'), path.join(w.dir, 'lib2'));
    const dropped = db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='karuv_libfiles' AND sql IS NOT NULL").all();
    for (const { name } of dropped) db.exec(`DROP INDEX ${name}`);
    // and the triggers that keep the views' counts: the next start counts the rows
    for (const { name } of db.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='karuv_libfiles'").all()) {
      db.exec(`DROP TRIGGER ${name}`);
    }
    say(`lists: filling ${total} rows`);
    fillLists(db, total);
    db.close();
    const server = await start(w.dir, w.port);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const cells = [];
    for (const body of [
      { libid: '1', p_file_id: 'b'.repeat(40), page: 1, limit: 50 },
      { libid: '', p_file_id: 'trash', type: 'trash', page: 1, limit: 50 },
      { libid: '1', p_file_id: 'root', category: 'images', page: 1, limit: 50 },
    ]) {
      const first = await post(w, '/api/library/filelist', body, agent);
      if (first.status !== 1 || first.data.length === 0) throw new Error(`filelist ${JSON.stringify(body)}: ${JSON.stringify(first).slice(0, 200)}`);
      for (let i = 0; i < 5; i += 1) await post(w, '/api/library/filelist', body, agent);
      const times = [];
      for (let i = 0; i < REQUESTS; i += 1) {
        const t0 = process.hrtime.bigint();
        await post(w, '/api/library/filelist', body, agent);
        times.push(ms(t0));
      }
      times.sort((a, b) => a - b);
      cells.push(`${q(times, 0.5).toFixed(2)} / ${q(times, 0.99).toFixed(2)}`);
    }
    agent.destroy();
    await stop(server);
    report(`| ${total.toLocaleString('en')} | ${cells.join(' | ')} |`);
    fs.rmSync(w.dir, { recursive: true, force: true });
  }
  report();
}

// ---- 2. Rescan ----

async function rescan() {
  const w = await workdir('scan');
  const lib = path.join(w.dir, 'lib');
  const folders = 100;
  const per = Math.ceil(SCAN_FILES / folders);
  say(`rescan: ${folders * per} files on the disk and in the catalogue`);
  const db = new Database(w.db);
  db.prepare("INSERT INTO karuv_library (id,uid,name,path,status) VALUES (1,1,'scan',?,1)").run(lib);
  const ins = db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,status,path,deep) VALUES (1,?,?,?,?,1,?,?)");
  db.exec('BEGIN');
  for (let f = 0; f < folders; f += 1) {
    const d = `d${f}`;
    fs.mkdirSync(path.join(lib, d), { recursive: true });
    ins.run(fid('d', f), 'root', d, 'folder', `/${d}`, 1);
    for (let i = 0; i < per; i += 1) {
      const n = `f${i}.txt`;
      fs.writeFileSync(path.join(lib, d, n), '');
      ins.run(fid(`e${f}x`, i), fid('d', f), n, 'file', `/${d}/${n}`, 2);
    }
  }
  db.exec('COMMIT');
  db.close();
  execSync(`sync; find ${lib} -type f | wc -l`, { stdio: 'ignore' });  // warm the cache for both
  const times = { find: [], scan: [] };
  const server = await start(w.dir, w.port);
  await new Promise((r) => setTimeout(r, 500));
  const idle = rss(server.child.pid);
  let peak = idle;
  for (let round = 0; round < 3; round += 1) {
    let t0 = process.hrtime.bigint();
    execSync(`find ${lib} -type f | wc -l`, { stdio: 'ignore' });
    times.find.push(ms(t0));
    const mark = server.output().length;
    t0 = process.hrtime.bigint();
    const { peak: p } = await peakDuring(server.child.pid, async () => {
      await new Promise((resolve, reject) => {
        http.get({ host: '127.0.0.1', port: w.port, path: '/api/library/saomiaolibrary?id=1', headers: { authorization: w.auth } }, (res) => res.resume().on('end', resolve)).on('error', reject);
      });
      while (!server.output().slice(mark).includes('资料库扫描')) await new Promise((r) => setTimeout(r, 5));
    });
    times.scan.push(ms(t0));
    peak = Math.max(peak, p);
    if (!server.output().slice(mark).includes('资料库扫描结束: 1')) throw new Error(`scan: ${server.output().slice(mark)}`);
  }
  const check = new Database(w.db, { readonly: true });
  const rows = check.prepare('SELECT count(*) AS n FROM karuv_libfiles').get().n;
  check.close();
  await stop(server);
  const med = (a) => [...a].sort((x, y) => x - y)[1];
  report('### Rescan of a catalogued tree');
  report();
  report(`${(folders * per).toLocaleString('en')} empty files in ${folders} folders, every one catalogued (no insert, no pause); ${rows.toLocaleString('en')} rows after the scans. Median of 3 rounds, each \`find\` then the scan:`);
  report();
  report('| `find -type f \\| wc -l` (ms) | scan, request to its closing line (ms) | ratio | server RSS idle → peak during the walks (MiB) |');
  report('|---|---|---|---|');
  report(`| ${med(times.find).toFixed(0)} | ${med(times.scan).toFixed(0)} | ${(med(times.scan) / med(times.find)).toFixed(1)}× | ${mib(idle)} → ${mib(peak)} (+${mib(peak - idle)}) |`);
  report();
  fs.rmSync(w.dir, { recursive: true, force: true });
}

// ---- 3. Moves and restores ----

function mountTmpfs(dir, size) {
  fs.mkdirSync(dir, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}`, 'tmpfs', dir], { stdio: 'ignore' });
    // A bench cut short unmounts it too, before its folder goes.
    atExit(() => { if (fs.existsSync(dir)) execFileSync('umount', ['-l', dir], { stdio: 'ignore' }); });
    return true;
  } catch {
    return false;
  }
}

async function moves() {
  const w = await workdir('move');
  const a = path.join(w.dir, 'liba');
  const mnt = path.join(w.dir, 'tmpfs');
  const across = mountTmpfs(mnt, `${BIG_MIB + 256}m`);
  const b = path.join(mnt, 'libb');
  fs.mkdirSync(path.join(a, 'dst'), { recursive: true });
  fs.mkdirSync(b, { recursive: true });
  say(`moves: writing a ${BIG_MIB} MiB file and a ${FOLDER_LABEL}`);
  execSync(`head -c ${BIG_MIB}M /dev/urandom > ${path.join(a, 'big.bin')}`);
  fs.writeFileSync(path.join(a, 'empty.bin'), '');
  fs.mkdirSync(path.join(a, 'many'));
  const db = new Database(w.db);
  db.prepare("INSERT INTO karuv_library (id,uid,name,path,status) VALUES (1,1,'a',?,1),(2,1,'b',?,1)").run(a, b);
  const ins = db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,status,path,deep) VALUES (1,?,?,?,?,1,?,?)");
  db.exec('BEGIN');
  ins.run(fid('a', 1), 'root', 'dst', 'folder', '/dst', 1);
  ins.run(fid('a', 2), 'root', 'big.bin', 'file', '/big.bin', 1);
  ins.run(fid('a', 3), 'root', 'empty.bin', 'file', '/empty.bin', 1);
  ins.run(fid('a', 4), 'root', 'many', 'folder', '/many', 1);
  for (let i = 0; i < FOLDER_FILES; i += 1) {
    fs.writeFileSync(path.join(a, 'many', `m${i}.txt`), `${i}`);
    ins.run(fid('m', i), fid('a', 4), `m${i}.txt`, 'file', `/many/m${i}.txt`, 2);
  }
  db.exec('COMMIT');
  db.close();
  execSync('sync');
  const server = await start(w.dir, w.port);
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const call = async (route, body) => {
    const t0 = process.hrtime.bigint();
    const r = await post(w, route, body, agent);
    if (r.status !== 1) throw new Error(`${route}: ${JSON.stringify(r)}`);
    return ms(t0);
  };
  const items = [['empty file', fid('a', 3)], [`${BIG_MIB} MiB file`, fid('a', 2)], [FOLDER_LABEL, fid('a', 4)]];
  report('### Moves and restores');
  report();
  report('Each request timed from send to reply (ms); within one file system the disk step is one rename.');
  report();
  report('| item | move into a folder | back to the top | into the bin | restore (same file system) |' + (across ? ' restore into a tmpfs library | `cp -r` of the same to the tmpfs | ratio |' : ''));
  report('|---|---|---|---|---|' + (across ? '---|---|---|' : ''));
  let repeated = '';
  for (const [label, id] of items) {
    const cells = [];
    cells.push(await call('/api/library/filesmoveto', { file_ids: [id], libid: '1', to_file_id: fid('a', 1) }));
    cells.push(await call('/api/library/filesmoveto', { file_ids: [id], libid: '1', to_file_id: 'root' }));
    if (id === fid('a', 4)) {
      // The moves in the table are each the first of its kind since the
      // start; a server that has run a while has its database's log grown.
      const there = [];
      const back = [];
      for (let i = 0; i < MOVE_REPEATS; i += 1) {
        there.push(await call('/api/library/filesmoveto', { file_ids: [id], libid: '1', to_file_id: fid('a', 1) }));
        back.push(await call('/api/library/filesmoveto', { file_ids: [id], libid: '1', to_file_id: 'root' }));
      }
      const spread = (xs) => {
        const sorted = [...xs].sort((x, y) => x - y);
        return `${q(sorted, 0.5).toFixed(1)} / ${q(sorted, 0.9).toFixed(1)}`;
      };
      repeated = `After its first two moves, the ${FOLDER_LABEL} was moved into the folder and back ${MOVE_REPEATS} times more `
        + `(median / p90 ms): into the folder ${spread(there)}, back to the top ${spread(back)}.`;
    }
    cells.push(await call('/api/library/deletefiles', { fileids: [id], libid: '1' }));
    cells.push(await call('/api/library/restore', { file_ids: [id], p_file_id: 'trash', to_file_id: 'root', tolibid: '1' }));
    if (across) {
      await call('/api/library/deletefiles', { fileids: [id], libid: '1' });
      const name = fs.readdirSync(path.join(a, 'trash')).find((n) => n.startsWith(label === FOLDER_LABEL ? 'many' : label.startsWith('empty') ? 'empty' : 'big'));
      const t0 = process.hrtime.bigint();
      execFileSync('cp', ['-r', path.join(a, 'trash', name), path.join(mnt, 'cp-copy')]);
      const cp = ms(t0);
      fs.rmSync(path.join(mnt, 'cp-copy'), { recursive: true, force: true });
      const restore = await call('/api/library/restore', { file_ids: [id], p_file_id: 'trash', to_file_id: 'root', tolibid: '2' });
      cells.push(restore, cp);
      report(`| ${label} | ${cells.map((c) => c.toFixed(1)).join(' | ')} | ${(restore / cp).toFixed(2)}× |`);
      // back for the next item's free space
      const back = await call('/api/library/deletefiles', { fileids: [id], libid: '2' });
      void back;
      await call('/api/library/truedelete', { fileids: [id] });
    } else {
      report(`| ${label} | ${cells.map((c) => c.toFixed(1)).join(' | ')} |`);
    }
  }
  if (!across) report('\nNo tmpfs could be mounted here: restores across file systems were not measured.');
  report();
  if (repeated) {
    report(repeated);
    report();
  }
  agent.destroy();
  await stop(server);
  if (across) execFileSync('umount', ['-l', mnt]);
  fs.rmSync(w.dir, { recursive: true, force: true });
}

// ---- 4. The merge ----

async function merge() {
  const w = await workdir('merge');
  const lib = path.join(w.dir, 'lib');
  fs.mkdirSync(lib, { recursive: true });
  const db = new Database(w.db);
  db.prepare("INSERT INTO karuv_library (id,uid,name,path,status) VALUES (1,1,'m',?,1)").run(lib);
  db.close();
  const name = 'merged.bin';
  const hash = crypto.randomBytes(20).toString('hex');
  const identity = ['library', '1', '1', 'root', hash, name].map((v) => `${Buffer.byteLength(v)}:${v}`).join('');
  const dir = path.join(w.dir, 'tmp', crypto.createHash('sha1').update(identity).digest('hex'));
  fs.mkdirSync(dir, { recursive: true });
  const chunks = Math.ceil((BIG_MIB * 1048576) / CHUNK);
  say(`merge: writing ${chunks} chunks`);
  const block = crypto.randomBytes(CHUNK);
  for (let i = 0; i < chunks; i += 1) fs.writeFileSync(path.join(dir, String(i)), i === chunks - 1 ? block.subarray(0, BIG_MIB * 1048576 - i * CHUNK) : block);
  execSync('sync');
  const server = await start(w.dir, w.port);
  await new Promise((r) => setTimeout(r, 500));
  const idle = rss(server.child.pid);
  const t0 = process.hrtime.bigint();
  const { peak, result } = await peakDuring(server.child.pid, () => post(w, '/api/library/complateupload',
    { hash, filename: name, filesize: String(BIG_MIB * 1048576), p_file_id: 'root', libid: '1' }));
  const took = ms(t0);
  if (result.status !== 1) throw new Error(`merge: ${JSON.stringify(result)}`);
  await stop(server);
  report('### The merge of an upload');
  report();
  report('| upload | chunks | completion (ms) | server RSS idle → peak (MiB) | above idle | goal: one chunk + 16 MiB |');
  report('|---|---|---|---|---|---|');
  report(`| ${BIG_MIB} MiB | ${chunks} | ${took.toFixed(0)} | ${mib(idle)} → ${mib(peak)} | ${mib(peak - idle)} MiB | ${mib(CHUNK + 16 * 1048576)} MiB |`);
  report();
  fs.rmSync(w.dir, { recursive: true, force: true });
}

const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
report(`Library benchmark, ${new Date().toISOString()}, ${os.availableParallelism()} cores, load ${load}, binary ${path.relative(repo, BIN)}.`);
report();
for (const [name, part] of [['lists', lists], ['rescan', rescan], ['moves', moves], ['merge', merge]]) {
  if (PARTS.includes(name)) await part();
}
process.stdout.write(`${out.join('\n')}\n`);
