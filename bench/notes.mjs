// Notes memory benchmark driver (run by bench/notes): user 1 holds as many
// notes of the largest size as the bound on a user's notes allows, and
// three POST /api/notes/list {"page":1,"limit":1000} run at once. Before
// each round the kernel's peak counter is reset (clear_refs 5), so VmHWM
// afterwards is the peak of that round alone. Prints a Markdown report.
//
//   node bench/notes.mjs --bin build/bench/karuv
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { cliArgs, dieAs, repo, say, scratch, seconds, startKaruv } from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const die = dieAs('bench/notes');
const MiB = 1024 * 1024;
const NOTE = MiB;            // the largest note
const USER_BOUND = 64 * MiB; // a user's notes in all

const status = (pid) => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
const field = (pid, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status(pid))[1]) * 1024;
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
const pause = (ms) => new Promise((r) => { setTimeout(r, ms); });

function post(port, p, headers, body) {
  const data = Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, method: 'POST', agent: false,
      headers: { ...headers, 'content-type': 'application/json', 'content-length': data.length } }, (res) => {
      let size = 0;
      const parts = [];
      res.on('data', (c) => { size += c.length; if (parts.length < 1) parts.push(c); });
      res.on('end', () => resolve({ status: res.statusCode, size, head: Buffer.concat(parts).subarray(0, 200).toString() }));
    });
    req.on('error', reject);
    req.end(data);
  });
}

const { tmp } = scratch('notes');
const dir = path.join(tmp, 'karuv');
fs.mkdirSync(dir);
const srv = await startKaruv({ bin: BIN, dir, die });
const pid = srv.child.pid;
const headers = srv.auth(1);

async function fill(char) {
  // The server keeps user 1's tally: empty and fill through the routes.
  for (const { id } of srv.db.prepare('SELECT id FROM karuv_notes').all()) {
    await post(srv.port, '/api/notes/deletenote', headers, { id });
  }
  const title = 'n';
  const content = char.repeat((NOTE - title.length) / Buffer.byteLength(char));
  let n = 0;
  for (;;) {
    const res = await post(srv.port, '/api/notes/savenote', headers, { title, content, addtimefmt: '2024-05-03' });
    if (!res.head.includes('添加成功')) break;
    n += 1;
  }
  return n;
}

async function round() {
  await pause(1000);
  const idle = field(pid, 'VmRSS');
  resetPeak(pid);
  const t0 = process.hrtime.bigint();
  const replies = await Promise.all([1, 2, 3].map(() => post(srv.port, '/api/notes/list', headers, { page: 1, limit: 1000 })));
  const took = seconds(t0);
  const peak = field(pid, 'VmHWM');
  await pause(1000);
  const after = field(pid, 'VmRSS');
  for (const r of replies) if (r.status !== 200 || !r.head.startsWith('{"data":[')) die(`list failed: ${r.status} ${r.head}`);
  return { idle, peak, after, took, size: replies[0].size };
}

const rows = [];
// Plain text, then control characters (six bytes each in JSON).
for (const [what, char] of [['plain text', 'a'], ['control characters', '\u0001']]) {
  const count = await fill(char);
  say(`${what}: ${count} notes`);
  rows.push({ what, count, ...(await round()) });
}
await srv.db.close();
const fmt = (b) => (b / MiB).toFixed(1);
console.log(`Notes: user 1 holds as many 1 MiB notes as its ${USER_BOUND / MiB} MiB allow; three lists of 1000 at once.\n`);
console.log('| notes | reply each | idle (MiB) | peak above idle (MiB) | after, above idle (MiB) | time |');
console.log('|---|---:|---:|---:|---:|---:|');
for (const r of rows) {
  console.log(`| ${r.count} of ${r.what} | ${fmt(r.size)} MiB | ${fmt(r.idle)} | ${fmt(r.peak - r.idle)} | ${fmt(r.after - r.idle)} | ${r.took.toFixed(2)} s |`);
}
const worst = Math.max(...rows.map((r) => r.peak - r.idle));
console.log(`\nGoal: peak under 128 MiB above idle: ${worst < 128 * MiB ? 'met' : 'MISSED'}`);
process.exit(0);
