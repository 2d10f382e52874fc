// Catalogue list benchmark driver (run by bench/catalogue): for each drive
// size it starts karuv in a scratch folder, fills one drive's catalogue with
// SQL in one transaction (with the catalogue indexes dropped, so that the
// next start has to make them as it does for an existing database), starts
// karuv again, and measures the list routes over HTTP: latency of requests
// sent one after another on one keep-alive connection (median, p99), and
// requests per second under wrk. Prints a Markdown report on stdout.
//
//   node bench/catalogue.mjs --bin build/bench/karuv [--sizes 1000,100000,1000000]
//
// Environment knobs: BENCH_REQUESTS (300) latency samples per measure (fewer
// when BENCH_SAMPLE_SECONDS, 5, run out first, never fewer than 20);
// BENCH_SECONDS (3), BENCH_THREADS (2) and BENCH_CONNS (16) for wrk.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Database, bigId, coversOn, dropIndexes, fill, token } from './drive-fill.mjs';
import {
  canConnect, cliArgs, freePort, repo, say, scratchFolder, spawnGroup, stopGroup, waitFor,
} from './lib.mjs';


const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const SIZES = (args.sizes || '1000,100000,1000000').split(',').map(Number);
const REQUESTS = Number(process.env.BENCH_REQUESTS || 300);
const SAMPLE_SECONDS = Number(process.env.BENCH_SAMPLE_SECONDS || 5);
const WRK_SECONDS = Number(process.env.BENCH_SECONDS || 3);
const WRK_THREADS = Number(process.env.BENCH_THREADS || 2);
const WRK_CONNS = Number(process.env.BENCH_CONNS || 16);

const BIG_ID = bigId(1);

// Starts karuv in dir; resolves once it listens, with the milliseconds it took.
async function start(dir, port) {
  const t0 = process.hrtime.bigint();
  const child = spawnGroup(BIN, [], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const line = `系统启动成功,监听端口: ${port}`;
  for (let i = 0; i < 6000; i += 1) {
    if (child.exitCode !== null) throw new Error(`karuv exited: ${out.split('\n').filter((l) => !l.includes('密码')).join('\n')}`);
    if (out.includes(line)) {
      const ms = Number(process.hrtime.bigint() - t0) / 1e6;
      // The line comes just before the listener opens.
      await waitFor(() => canConnect(port), 'karuv\'s port', (s) => { throw new Error(s); });
      return { child, ms, output: () => out };
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  child.kill('SIGKILL');
  throw new Error('karuv did not start');
}

const stop = (server) => stopGroup(server.child);

// The requests measured at one size.
function measures(total, folderRows, rest) {
  const lastPage = Math.max(1, Math.ceil(folderRows / 50));
  // The newest report of the rest: found at once, but only a scan of the
  // whole drive can tell that no other name matches.
  const rare = `report-${Math.max(0, Math.floor((rest - 14) / 100)) * 100 + 13}.pdf`;
  return [
    { label: 'list: page 1 of 50 in the folder', path: '/api/file/list', body: { driveid: '1', p_file_id: BIG_ID, page: 1, limit: 50 }, rows: 50 },
    { label: 'list: last page of the folder', note: `page ${lastPage}`, path: '/api/file/list', body: { driveid: '1', p_file_id: BIG_ID, page: lastPage, limit: 50 } },
    // Page 3: past the folder's 100 subfolders, so its files are sorted too.
    { label: 'list: folder ordered by name, page 3', path: '/api/file/list', body: { driveid: '1', p_file_id: BIG_ID, page: 3, limit: 50, order_by: 'name', order_direction: 'ascend' }, rows: 50 },
    { label: 'list: category "images", whole drive', path: '/api/file/list', body: { driveid: '1', p_file_id: 'root', category: 'images', page: 1, limit: 50 }, rows: 50 },
    { label: 'search: all files, page 1', path: '/api/file/search', body: { driveid: '1', page: 1, limit: 50 }, rows: 50 },
    { label: 'search: "report" (1 % of the rest)', path: '/api/file/search', body: { driveid: '1', keywords: 'report', page: 1, limit: 50 } },
    { label: 'search: one name', note: rare, path: '/api/file/search', body: { driveid: '1', keywords: rare, page: 1, limit: 50 } },
    { label: 'favlist: favourites', path: '/api/file/favlist', body: { driveid: '1', type: 'favorite', page: 1, limit: 50 } },
    { label: 'favlist: trash', path: '/api/file/favlist', body: { driveid: '1', type: 'trash', page: 1, limit: 50 } },
    { label: 'get: one item by file id', path: '/api/file/get', body: { driveid: '1', file_id: `${'0'.repeat(37)}100` } },
    // The fixed cost of a guarded JSON request (token, account check, worker), for scale.
    { label: 'baseline: GET /api/file/getdrivelist', method: 'GET', path: '/api/file/getdrivelist' },
  ].map((m) => ({ ...m, total }));
}

function send(agent, port, auth, m) {
  const data = m.body === undefined ? '' : JSON.stringify(m.body);
  const headers = { authorization: auth };
  if (m.body !== undefined) Object.assign(headers, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(data) });
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: m.path, method: m.method || 'POST', agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(data);
  });
}

const quantile = (sorted, q) => sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(q * sorted.length) - 1))];

// Sequential requests on one keep-alive connection.
async function latency(port, auth, m, { requests = REQUESTS, seconds = SAMPLE_SECONDS } = {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const first = await send(agent, port, auth, m);
  const reply = JSON.parse(first.text);
  if (first.status !== 200 || reply.status !== 1) throw new Error(`${m.label}: ${first.text.slice(0, 200)}`);
  const answered = Array.isArray(reply.data) ? reply.data.length : 1;
  if (m.rows !== undefined && answered !== m.rows) throw new Error(`${m.label}: ${answered} rows`);
  for (let i = 0; i < 5; i += 1) await send(agent, port, auth, m);
  const times = [];
  const deadline = Date.now() + seconds * 1000;
  while (times.length < requests && (times.length < 20 || Date.now() < deadline)) {
    const t0 = process.hrtime.bigint();
    await send(agent, port, auth, m);
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  agent.destroy();
  times.sort((a, b) => a - b);
  return { n: times.length, p50: quantile(times, 0.5), p99: quantile(times, 0.99), rowsAnswered: answered };
}

function wrkRate(port, auth, m, tmp) {
  const script = path.join(tmp, 'post.lua');
  const lua = (s) => `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
  const body = m.body === undefined ? '' : `wrk.body = ${lua(JSON.stringify(m.body))}
wrk.headers["Content-Type"] = "application/json"
`;
  fs.writeFileSync(script, `wrk.method = "${m.method || 'POST'}"
${body}wrk.headers["Authorization"] = ${lua(auth)}
done = function(s, latency, requests)
  local e = s.errors
  io.write(string.format("BENCH %d %d %d %d\\n", s.requests, s.duration, e.connect + e.read + e.write + e.timeout, e.status))
end
`);
  const out = execFileSync('wrk', [`-t${WRK_THREADS}`, `-c${WRK_CONNS}`, `-d${WRK_SECONDS}s`, '--timeout', '30s', '-s', script,
    `http://127.0.0.1:${port}${m.path}`], { encoding: 'utf8' });
  const line = out.split('\n').find((l) => l.startsWith('BENCH '));
  if (!line) throw new Error(`wrk: ${out}`);
  const [, req, us, err, non2xx] = line.split(' ').map(Number);
  if (err || non2xx) throw new Error(`${m.label}: wrk saw ${err} socket errors, ${non2xx} bad statuses`);
  return req / (us / 1e6);
}

async function runSize(total) {
  const tmp = scratchFolder(fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-catbench-')));
  try {
    const port = await freePort();
    fs.mkdirSync(path.join(tmp, 'conf'), { mode: 0o700 });
    // The rows have no files: the hourly rescan is moved to February 31st.
    fs.writeFileSync(path.join(tmp, 'conf', 'setting.json'),
      JSON.stringify({ auth_admin_user: 'admin', domain_url: 'http://127.0.0.1:3030', ossimagethumb: '1', port: String(port), timecycle: '0 0 31 2 *' }), { mode: 0o600 });
    say(`${total} rows: first start`);
    await stop(await start(tmp, port));
    const key = JSON.parse(fs.readFileSync(path.join(tmp, 'conf', 'setting.json'), 'utf8')).passwordkey;
    const dbFile = path.join(tmp, 'data', 'karuv.db');

    const db = new Database(dbFile);
    db.pragma('journal_mode = WAL');
    const indexes = dropIndexes(db);
    say(`${total} rows: filling`);
    let t0 = process.hrtime.bigint();
    const { folderRows, rest } = fill(db, total);
    coversOn(db);
    const fillMs = Number(process.hrtime.bigint() - t0) / 1e6;
    db.pragma('wal_checkpoint(TRUNCATE)');
    db.close();
    const dbBytes = fs.statSync(dbFile).size;

    say(`${total} rows: start with an existing database (the indexes are made)`);
    const server = await start(tmp, port);
    const check = new Database(dbFile, { readonly: true });
    const made = check.prepare("SELECT count(*) AS n FROM sqlite_master WHERE type='index' AND tbl_name='karuv_files'").get().n;
    check.close();
    if (made !== indexes.length) throw new Error(`start-up made ${made} of ${indexes.length} indexes`);
    const dbBytesIndexed = fs.statSync(dbFile).size;
    const auth = `Bearer ${token(key)}`;
    const results = [];
    try {
      for (const m of measures(total, folderRows, rest)) {
        say(`${total} rows: ${m.label}`);
        const lat = await latency(port, auth, m);
        const rate = wrkRate(port, auth, m, tmp);
        results.push({ ...m, ...lat, rate });
      }
      // The same folder page once the indexes are gone (a database before
      // this change), to show what they buy.
      const db2 = new Database(dbFile);
      for (const name of indexes) db2.exec(`DROP INDEX ${name}`);
      db2.close();
      const m = measures(total, folderRows, rest)[0];
      say(`${total} rows: ${m.label}, without the indexes`);
      const lat = await latency(port, auth, m, { requests: 50, seconds: 10 });
      results.push({ ...m, label: `${m.label}, without the indexes`, ...lat, rate: null });
    } finally {
      await stop(server);
    }
    return { total, folderRows, fillMs, startMs: server.ms, dbBytes, dbBytesIndexed, results };
  } finally {
    fs.rmSync(tmp, { recursive: true, force: true });
  }
}

const runs = [];
for (const total of SIZES) runs.push(await runSize(total));

const cpu = (fs.readFileSync('/proc/cpuinfo', 'utf8').match(/^model name\s*:\s*(.*)$/m) || [])[1] || 'unknown CPU';
const f = (x, d = 2) => (x === null || x === undefined ? '-' : x.toFixed(d));
const mib = (b) => (b / 1048576).toFixed(1);
console.log(`karuv catalogue bench, ${new Date().toISOString().slice(0, 16).replace('T', ' ')} UTC`);
console.log(`machine: ${os.availableParallelism()} cores, ${cpu}, Linux ${os.release()}, load average ${os.loadavg().map((l) => l.toFixed(2)).join(' ')} at the end;`
  + ' load generator and server share the cores');
console.log(`karuv ${BIN}; latency: up to ${REQUESTS} sequential requests on one keep-alive connection per measure;`
  + ` rate: wrk -t${WRK_THREADS} -c${WRK_CONNS} -d${WRK_SECONDS}s`);
console.log('');
console.log('| rows in the drive | fill (one transaction) | start-up making the indexes | database file without / with indexes |');
console.log('|---:|---:|---:|---:|');
for (const r of runs) {
  console.log(`| ${r.total} | ${f(r.fillMs / 1000)} s | ${f(r.startMs / 1000)} s | ${mib(r.dbBytes)} / ${mib(r.dbBytesIndexed)} MiB |`);
}
console.log('');
console.log(`| measure | ${runs.map((r) => `${r.total} rows: p50 / p99 ms, req/s`).join(' | ')} |`);
console.log(`|---|${runs.map(() => '---:').join('|')}|`);
const labels = [];
for (const r of runs) for (const x of r.results) if (!labels.includes(x.label)) labels.push(x.label);
for (const label of labels) {
  const cells = runs.map((r) => {
    const x = r.results.find((y) => y.label === label);
    if (!x) return '-';
    return `${f(x.p50)} / ${f(x.p99)}${x.rate === null ? '' : `, ${f(x.rate, x.rate < 10 ? 1 : 0)}`}`;
  });
  console.log(`| ${label} | ${cells.join(' | ')} |`);
}
console.log('');
for (const r of runs) {
  const page = r.results[0];
  const goal = r.total >= 1000000 ? ` (goal: under 5 ms: ${page.p50 < 5 ? 'met' : 'missed'})` : '';
  const notes = r.results.filter((x) => x.note).map((x) => `${x.label}: ${x.note}`).join('; ');
  console.log(`- ${r.total} rows: folder of ${r.folderRows}, list page p50 ${f(page.p50)} ms${goal}; ${notes}; rows answered per measure: `
    + r.results.map((x) => x.rowsAnswered).join(', '));
}
