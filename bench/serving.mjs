// Serving benchmark driver (run by bench/serving): thumbnails made through
// GET /d/thumb against vipsthumbnail making the same copies, and a 1 GiB
// local file through GET /d/file against nginx sendfile, on 1 and 4
// connections, in alternating rounds. Prints a Markdown report on stdout.
//
//   node bench/serving.mjs --bin build/bench/karuv [--rounds 3] [--images 6] [--size-mib 1024]
//
// Thumbnails: each round gives karuv fresh content hashes, so every request
// decodes its source once and writes the 250- and the 1200-pixel copy (JPEG
// Q95), as the first request for an image does. vipsthumbnail gets the same
// sources in one process per copy width (its start-up shared by the batch)
// and writes the same two copies; its shrink-on-load is left on.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  cliArgs, curlRate, dieAs, median, repo, runMain, say, scratch, seconds, startKaruv, startNginxFiles, writeRandomFile,
} from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const ROUNDS = Number(args.rounds || 3);
const IMAGES = Number(args.images || 6);
const SIZE = Number(args['size-mib'] || 1024) * 1024 * 1024;
const SETS = [['jpg', 1201, 900], ['jpg', 4000, 3000], ['png', 1201, 900], ['png', 4000, 3000]];
const die = dieAs('bench/serving');

// GET, body drained; answers status, type and byte count.
function get(agent, port, p, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: p, agent, headers }, (res) => {
      let bytes = 0;
      res.on('data', (c) => { bytes += c.length; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], bytes }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  for (const tool of ['vips', 'vipsthumbnail', 'nginx', 'curl']) {
    try { execFileSync('sh', ['-c', `command -v ${tool}`]); } catch { die(`${tool} is missing (KARUV_SETUP_BENCH=1 scripts/setup)`); }
  }
  const { tmp } = scratch('serve');
  const { port: kport, db, drive, auth: authOf, files } = await startKaruv({ bin: BIN, dir: path.join(tmp, 'karuv'), die });
  const auth = authOf(1);
  const addRow = (name, hash, size) => {
    const fileId = crypto.randomBytes(20).toString('hex');
    db.prepare(`INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,category,content_hash,size,type,path,deep)
      VALUES (1,?,?,'root',?,?,1,?,?,?,'file',?,1)`)
      .run(drive, fileId, name, path.extname(name).slice(1), /\.(jpg|png)$/.test(name) ? 'images' : 'others', hash, size, `/${name}`);
    return fileId;
  };

  // ------------------------------------------------------------ thumbnails
  say('making the source pictures');
  const sources = {};
  for (const [ext, w, h] of SETS) {
    const set = `${ext} ${w}x${h}`;
    sources[set] = [];
    for (let i = 0; i < IMAGES; i += 1) {
      // Grey noise in three bands: photo-like entropy, distinct content per picture.
      const base = path.join(tmp, `src-${ext}-${w}-${i}`);
      execFileSync('vips', ['gaussnoise', `${base}.n.v`, String(w), String(h), '--sigma', '18', '--mean', String(100 + i)]);
      execFileSync('vips', ['bandjoin', `${base}.n.v ${base}.n.v ${base}.n.v`, `${base}.v`]);
      execFileSync('vips', ['cast', `${base}.v`, `${base}.u.v`, 'uchar']);
      const name = `${path.basename(base)}.${ext}`;
      execFileSync('vips', ['copy', `${base}.u.v`, path.join(files, `${name}${ext === 'jpg' ? '[Q=90]' : ''}`)]);
      for (const f of [`${base}.n.v`, `${base}.v`, `${base}.u.v`]) fs.rmSync(f);
      sources[set].push(name);
    }
  }
  const thumbResults = Object.fromEntries(Object.keys(sources).map((s) => [s, { karuv: [], vips: [], vips250: [] }]));
  let round = 0;

  async function karuvThumbs(set) {
    round += 1;
    const hashes = sources[set].map((name) => {
      const hash = crypto.createHash('sha1').update(`${name}-${round}`).digest('hex');
      addRow(name.replace(/(\.\w+)$/, `-${round}$1`), hash, 0);
      return hash;
    });
    // Rows name the file by path: point them at the source.
    for (const name of sources[set]) {
      const renamed = name.replace(/(\.\w+)$/, `-${round}$1`);
      fs.linkSync(path.join(files, name), path.join(files, renamed));
    }
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const t0 = process.hrtime.bigint();
    for (const hash of hashes) {
      const r = await get(agent, kport, `/d/thumb/${hash}`, auth);
      if (r.status !== 200 || r.type !== 'image/jpeg') die(`thumb ${set}: ${r.status} ${r.type}`);
    }
    const t = seconds(t0);
    agent.destroy();
    const rows = db.prepare(`SELECT count(*) n FROM karuv_thumb WHERE hash IN (${hashes.map(() => '?').join(',')}) AND middle<>''`).get(...hashes).n;
    if (rows !== hashes.length) die(`${set}: ${rows} of ${hashes.length} pictures got both copies`);
    return t;
  }

  function vipsThumbs(set, widths) {
    const out = path.join(tmp, 'vips-out');
    fs.rmSync(out, { recursive: true, force: true });
    fs.mkdirSync(out);
    const inputs = sources[set].map((n) => path.join(files, n));
    const t0 = process.hrtime.bigint();
    for (const w of widths) {
      execFileSync('vipsthumbnail', [...inputs, '-s', String(w), '-o', `${out}/%s_${w}.jpg[Q=95,strip]`]);
    }
    return seconds(t0);
  }

  say(`thumbnails: ${IMAGES} pictures per set, ${ROUNDS} rounds`);
  for (const set of Object.keys(sources)) {
    await karuvThumbs(set);  // warm-up
    vipsThumbs(set, [250, 1200]);
    for (let r = 0; r < ROUNDS; r += 1) {
      const karuvFirst = r % 2 === 0;
      if (karuvFirst) thumbResults[set].karuv.push(await karuvThumbs(set));
      thumbResults[set].vips.push(vipsThumbs(set, [250, 1200]));
      thumbResults[set].vips250.push(vipsThumbs(set, [250]));
      if (!karuvFirst) thumbResults[set].karuv.push(await karuvThumbs(set));
    }
    say(`  ${set}: karuv ${median(thumbResults[set].karuv).toFixed(3)} s, vipsthumbnail ${median(thumbResults[set].vips).toFixed(3)} s`);
  }

  // ------------------------------------------------------------ large file
  say(`writing the ${SIZE / 1048576} MiB file`);
  writeRandomFile(path.join(files, 'big.bin'), SIZE, crypto.randomBytes);
  const bigId = addRow('big.bin', 'b'.repeat(40), SIZE);
  const { port: nport } = await startNginxFiles({ dir: path.join(tmp, 'nginx'), root: files, die });
  const download = (url, headers, n) => curlRate(url, headers, n, SIZE, die);
  const kUrl = `http://127.0.0.1:${kport}/d/file/${bigId}/big.bin`;
  const nUrl = `http://127.0.0.1:${nport}/files/big.bin`;
  const fileResults = { 1: { karuv: [], nginx: [] }, 4: { karuv: [], nginx: [] } };
  say(`large file: ${ROUNDS} rounds on 1 and 4 connections`);
  await download(kUrl, auth, 1);
  await download(nUrl, {}, 1);
  for (const n of [1, 4]) {
    for (let r = 0; r < ROUNDS; r += 1) {
      if (r % 2 === 0) {
        fileResults[n].karuv.push(await download(kUrl, auth, n));
        fileResults[n].nginx.push(await download(nUrl, {}, n));
      } else {
        fileResults[n].nginx.push(await download(nUrl, {}, n));
        fileResults[n].karuv.push(await download(kUrl, auth, n));
      }
    }
  }

  // ---------------------------------------------------------------- report
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const lines = [];
  lines.push(`Machine: ${os.availableParallelism()} cores (${os.cpus()[0].model.trim()}), load average ${load} at the end; medians of ${ROUNDS} rounds.`);
  lines.push('');
  lines.push(`| thumbnails (${IMAGES} pictures, both copies) | karuv /d/thumb | vipsthumbnail 250 + 1200 | ratio (goal ≤ 1.5) | vipsthumbnail 250 only |`);
  lines.push('|---|---|---|---|---|');
  for (const [set, r] of Object.entries(thumbResults)) {
    const k = median(r.karuv);
    const v = median(r.vips);
    lines.push(`| ${set} | ${(k / IMAGES * 1000).toFixed(0)} ms each | ${(v / IMAGES * 1000).toFixed(0)} ms each | ${(k / v).toFixed(2)} ${k / v <= 1.5 ? '✓' : '✗'} | ${(median(r.vips250) / IMAGES * 1000).toFixed(0)} ms each |`);
  }
  lines.push('');
  lines.push(`| /d/file ${SIZE / 1048576} MiB | karuv | nginx sendfile | ratio (goal ≥ 0.9) |`);
  lines.push('|---|---|---|---|');
  for (const n of [1, 4]) {
    const k = median(fileResults[n].karuv);
    const v = median(fileResults[n].nginx);
    lines.push(`| ${n} connection${n > 1 ? 's' : ''} | ${k.toFixed(0)} MiB/s | ${v.toFixed(0)} MiB/s | ${(k / v).toFixed(2)} ${k / v >= 0.9 ? '✓' : '✗'} |`);
  }
  process.stdout.write(`${lines.join('\n')}\n`);
}

runMain(main, die);
