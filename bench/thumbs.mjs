// Thumbnail memory benchmark driver (run by bench/thumbs): the resident size
// of a Release server while GET /d/thumb makes the copies of large pictures,
// one at a time and four at once, and what it keeps afterwards. Prints a
// Markdown report on stdout.
//
//   node bench/thumbs.mjs --bin build/bench/karuv [--side 9999]
//
// Each picture is black, side x side pixels (the largest square under the
// 100-megapixel cap by default), small on disk, with a content hash of its
// own. Before each request the kernel's peak counter is reset (clear_refs
// 5), so VmHWM afterwards is the peak of that request alone; VmRSS is also
// sampled every few milliseconds while it runs. "After" is VmRSS once the
// reply is in and the server has been idle for a second.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { cliArgs, dieAs, repo, say, scratch, seconds, startKaruv } from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const SIDE = Number(args.side || 9999);
const die = dieAs('bench/thumbs');
const MiB = 1024 * 1024;

const status = (pid) => fs.readFileSync(`/proc/${pid}/status`, 'utf8');
const field = (pid, name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status(pid))[1]) * 1024;
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');
const pause = (ms) => new Promise((r) => { setTimeout(r, ms); });

function get(port, p, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, headers, agent: false }, (res) => {
      const parts = [];
      res.on('data', (c) => parts.push(c));
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body: Buffer.concat(parts) }));
    });
    req.on('error', reject);
    req.end();
  });
}

const { tmp } = scratch('thumbs');
const dir = path.join(tmp, 'karuv');
fs.mkdirSync(dir);
const srv = await startKaruv({ bin: BIN, dir, die });
const pid = srv.child.pid;

// A picture made by vips in `files`, recorded as an image row of drive 1.
let made = 0;
function picture(name, make) {
  made += 1;
  const file = path.join(srv.files, `${made}-${name}`);
  make(file);
  const bytes = fs.readFileSync(file);
  const hash = crypto.createHash('sha1').update(bytes).update(String(made)).digest('hex');
  const ext = name.slice(name.lastIndexOf('.') + 1);
  srv.db.prepare(`INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,type,path,size,status)
    VALUES (1,?,?,'root',?,?,'images',?,'file',?,?,1)`)
    .run(srv.drive, crypto.randomBytes(16).toString('hex'), path.basename(file), ext, hash, `/${path.basename(file)}`, bytes.length);
  return { name, hash, size: bytes.length };
}
const vips = (...a) => execFileSync('vips', a, { stdio: ['ignore', 'ignore', 'inherit'] });
const black = (w, h, options = '') => (file) => vips('black', `${file}${options}`, String(w), String(h), '--bands', '3');

say(`making the pictures (${SIDE}x${SIDE})`);
const t0 = process.hrtime.bigint();
const SETS = [
  ['baseline.jpg', black(SIDE, SIDE, '[Q=75]')],
  ['progressive.jpg', black(SIDE, SIDE, '[interlace,Q=75]')],
  ['big.gif', black(SIDE, SIDE)],
  ['rows.png', black(SIDE, SIDE)],
  ['interlaced.png', black(SIDE, SIDE, '[interlace]')],
  ['deflate.tif', black(SIDE, SIDE, '[compression=deflate]')],
  ['bmp 4000x3000.bmp', black(4000, 3000)],
  ['bmp 3000x2000.bmp', black(3000, 2000)],
  ['gif 4000x4000.gif', black(4000, 4000)],
  ['progressive 5000x5000.jpg', black(5000, 5000, '[interlace,Q=75]')],
].map(([name, make]) => picture(name.replace(/ /g, '-'), make));
const warm = picture('warm.jpg', black(400, 300));
const four = Array.from({ length: 4 }, (_, i) => picture(`four${i}.gif`, black(4000, 4000)));
say(`made in ${seconds(t0).toFixed(1)} s`);

const headers = srv.auth(1);
const thumb = (p) => get(srv.port, `/d/thumb/${p.hash}`, headers);
const outcome = (res) => (res.type === 'image/jpeg' ? 'copies' : JSON.parse(res.body.toString()).msg);

// Runs `fn` while sampling VmRSS; the peak of the run and VmRSS a second after.
async function measure(fn) {
  resetPeak(pid);
  let sampled = field(pid, 'VmRSS');
  let running = true;
  const sampler = (async () => {
    while (running) {
      sampled = Math.max(sampled, field(pid, 'VmRSS'));
      await pause(3);
    }
  })();
  const t = process.hrtime.bigint();
  const result = await fn();
  const took = seconds(t);
  running = false;
  await sampler;
  const peak = Math.max(sampled, field(pid, 'VmHWM'));
  await pause(1000);
  return { result, peak, after: field(pid, 'VmRSS'), anon: field(pid, 'RssAnon'), took };
}

await pause(1000);
const idle = field(pid, 'VmRSS');
const idleAnon = field(pid, 'RssAnon');
const w = await measure(() => thumb(warm));
if (outcome(w.result) !== 'copies') die(`warm-up: ${outcome(w.result)}`);
const rows = [];
for (const p of SETS) {
  const m = await measure(() => thumb(p));
  rows.push([p.name, `${(p.size / 1024).toFixed(0)} KiB`, outcome(m.result), m.peak, m.after, m.anon, m.took]);
}
const m4 = await measure(() => Promise.all(four.map(thumb)));
rows.push(['4 x gif 4000x4000 at once', '', m4.result.map(outcome).join(', '), m4.peak, m4.after, m4.anon, m4.took]);

const fmt = (b) => `${((b - idle) / MiB).toFixed(1)}`;
const fmtAnon = (b) => `${((b - idleAnon) / MiB).toFixed(1)}`;
console.log(`Idle before any thumbnail: ${(idle / MiB).toFixed(1)} MiB resident (RssAnon ${(idleAnon / MiB).toFixed(1)});`
  + ` after a first small thumbnail (libvips opened): ${(w.after / MiB).toFixed(1)} MiB (${fmt(w.after)} above idle,`
  + ` RssAnon ${fmtAnon(w.anon)} of it).\n`);
console.log('| picture | on disk | reply | peak above idle (MiB) | after, above idle (MiB) | of it anonymous (MiB) | time |');
console.log('|---|---:|---|---:|---:|---:|---:|');
for (const [name, size, reply, peak, after, anon, took] of rows) {
  console.log(`| ${name} | ${size} | ${reply} | ${fmt(peak)} | ${fmt(after)} | ${fmtAnon(anon)} | ${took.toFixed(2)} s |`);
}
const worstPeak = Math.max(...rows.map((r) => r[3])) - idle;
const worstAfter = Math.max(...rows.map((r) => r[4])) - idle;
console.log(`\nGoals: peak under 200 MiB above idle: ${worstPeak < 200 * MiB ? 'met' : 'MISSED'}`
  + ` (${(worstPeak / MiB).toFixed(1)}); back within 32 MiB of idle: ${worstAfter < 32 * MiB ? 'met' : 'MISSED'}`
  + ` (${(worstAfter / MiB).toFixed(1)}).`);
process.exit(0);  // stops the server
