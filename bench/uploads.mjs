// Chunked-upload benchmark driver (run by bench/uploads): a 1 GiB file sent
// to karuv as the front-end sends it (the start, 205 chunk forms of 5 MiB
// one after another on one keep-alive connection, the completion that
// merges and hashes), into a local drive and into a team library, against
// nginx receiving the same slices as WebDAV PUTs on one connection, in
// rounds that take turns going first. Reports the rates, their ratios and
// karuv's resident-memory growth. Prints a Markdown report on stdout.
//
//   node bench/uploads.mjs --bin build/bench/karuv [--size-mib 1024] [--rounds 3]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  canConnect, chunkForm, cliArgs, dieAs, freePort, median, repo, runMain, say, scratch, seconds, spawnGroup,
  startKaruv, waitFor,
} from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const SIZE = Number(args['size-mib'] || 1024) * 1024 * 1024;
const ROUNDS = Number(args.rounds || 3);
const PART = 5242880;
const die = dieAs('bench/uploads');

const rssKib = (pid) => {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
};

// One request on the shared keep-alive agent; a body of `parts` is written
// piece by piece, as a browser streams a form with a file slice.
function send(agent, port, { method, p, headers = {}, body, parts = body ? [body] : [] }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, agent,
      headers: { ...headers, 'content-length': parts.reduce((n, b) => n + b.length, 0) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    for (const b of parts.slice(0, -1)) req.write(b);
    req.end(parts[parts.length - 1]);
  });
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  const { tmp } = scratch('up');

  say(`writing the ${SIZE / 1048576} MiB file`);
  const data = crypto.randomBytes(SIZE);
  const hash = crypto.createHash('sha1').update(data).digest('hex');
  const parts = Math.ceil(SIZE / PART);

  const work = path.join(tmp, 'karuv');
  const karuv = await startKaruv({ bin: BIN, dir: work, die });
  const { db, files } = karuv;
  const kport = karuv.port;
  const auth = karuv.auth().authorization;
  const driveid = String(karuv.drive);

  // nginx: WebDAV PUTs stored as files, one body at a time.
  const ngx = path.join(tmp, 'nginx');
  for (const d of ['conf', 'logs', 'tmp', 'store']) fs.mkdirSync(path.join(ngx, d), { recursive: true });
  const nport = await freePort();
  fs.writeFileSync(path.join(ngx, 'conf', 'nginx.conf'), `${process.getuid() === 0 ? 'user root;' : ''}
worker_processes 1;
pid ${ngx}/logs/nginx.pid;
error_log ${ngx}/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  keepalive_requests 100000;
  client_body_temp_path ${ngx}/tmp;
  server {
    listen 127.0.0.1:${nport};
    location /up/ {
      root ${ngx}/store;
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 6m;
      client_body_buffer_size 64k;
    }
  }
}
`);
  const nginx = spawnGroup('nginx', ['-p', `${ngx}/`, '-e', `${ngx}/logs/error.log`, '-c', `${ngx}/conf/nginx.conf`, '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  await waitFor(() => canConnect(nport), 'nginx', die);

  // A team library of user 1 in its own folder.
  const libDir = path.join(work, 'library');
  fs.mkdirSync(libDir, { recursive: true });
  db.prepare("INSERT INTO karuv_library (id,uid,name,path,status) VALUES (1,1,'bench',?,1)").run(libDir);

  // The two roads: what differs between a drive's and a library's upload.
  const roads = {
    drive: {
      start: (name) => ['/api/file/create', { name, driveid, p_file_id: 'root', type: 'file', filesize: String(SIZE), filehash: hash }],
      chunk: (name) => ['/api/file/uploadchunkv2', { hash, filename: name, p_file_id: 'root', driveid }],
      complete: (name) => ['/api/file/complateuploadv2', { hash, filename: name, filesize: String(SIZE), p_file_id: 'root', driveid }],
      table: 'karuv_files',
      file: (name) => path.join(files, name),
    },
    library: {
      start: (name) => ['/api/library/createfile', { name, libid: '1', p_file_id: 'root', type: 'file', filehash: hash }],
      chunk: (name) => ['/api/library/uploadchunk', { hash, filename: name, p_file_id: 'root', libid: '1' }],
      complete: (name) => ['/api/library/complateupload', { hash, filename: name, filesize: String(SIZE), p_file_id: 'root', libid: '1' }],
      table: 'karuv_libfiles',
      file: (name) => path.join(libDir, name),
    },
  };

  let round = 0;
  const results = { drive: [], library: [], nginx: [] };
  const completions = { drive: [], library: [] };
  const chunkTimes = { drive: [], library: [], nginx: [] };  // of each request, in ms
  const peaks = { drive: 0, library: 0 };
  let rssStart = 0;

  async function karuvRound(which) {
    const road = roads[which];
    round += 1;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const name = `big-${round}.bin`;
    const headers = { authorization: auth, 'content-type': 'application/json' };
    const post = ([p, body]) => send(agent, kport, { method: 'POST', p, headers, body: Buffer.from(JSON.stringify(body)) })
      .then((r) => JSON.parse(r.text));
    let peak = 0;
    const t0 = process.hrtime.bigint();
    const start = await post(road.start(name));
    if (start.status !== 2) die(`${which} start: ${JSON.stringify(start)}`);
    const [chunkPath, fields] = road.chunk(name);
    for (let n = 0; n < parts; n += 1) {
      const form = chunkForm(fields, n, data.subarray(n * PART, (n + 1) * PART));
      const tn = process.hrtime.bigint();
      const r = await send(agent, kport, { method: 'POST', p: chunkPath, headers: { authorization: auth, 'content-type': form.type }, parts: form.parts });
      if (r.status !== 200 || !r.text.startsWith('{"chunkList"')) die(`${which} chunk ${n}: ${r.status} ${r.text.slice(0, 200)}`);
      chunkTimes[which].push(seconds(tn) * 1000);
      peak = Math.max(peak, rssKib(karuv.child.pid));
    }
    const tc = process.hrtime.bigint();
    const done = await post(road.complete(name));
    const t1 = process.hrtime.bigint();
    completions[which].push(seconds(tc));
    peaks[which] = Math.max(peaks[which], peak, rssKib(karuv.child.pid));
    if (done.status !== 1) die(`${which} completion: ${JSON.stringify(done)}`);
    const row = db.prepare(`SELECT size, content_hash FROM ${road.table} WHERE file_id=?`).get(done.fileid);
    if (row.size !== SIZE || row.content_hash !== hash) die(`${which}: the merged file differs`);
    agent.destroy();
    fs.rmSync(road.file(name));
    db.prepare(`DELETE FROM ${road.table} WHERE file_id=?`).run(done.fileid);
    return Number(t1 - t0) / 1e9;
  }

  async function nginxRound() {
    round += 1;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const t0 = process.hrtime.bigint();
    for (let n = 0; n < parts; n += 1) {
      const tn = process.hrtime.bigint();
      const r = await send(agent, nport, { method: 'PUT', p: `/up/r${round}/${n}`, body: data.subarray(n * PART, (n + 1) * PART) });
      if (r.status !== 201 && r.status !== 204) die(`nginx PUT ${n}: ${r.status}`);
      chunkTimes.nginx.push(seconds(tn) * 1000);
    }
    const t1 = process.hrtime.bigint();
    agent.destroy();
    fs.rmSync(path.join(ngx, 'store', 'up', `r${round}`), { recursive: true });
    return Number(t1 - t0) / 1e9;
  }

  // A warm-up of each, then the rounds, each server and road going first in turn.
  say('warm-up');
  await nginxRound();
  await karuvRound('drive');
  await karuvRound('library');
  completions.drive.length = 0;
  completions.library.length = 0;
  for (const xs of Object.values(chunkTimes)) xs.length = 0;
  rssStart = rssKib(karuv.child.pid);
  peaks.drive = rssStart;
  peaks.library = rssStart;
  const turns = ['drive', 'library', 'nginx'];
  for (let r = 1; r <= ROUNDS; r += 1) {
    say(`round ${r}/${ROUNDS}`);
    const order = turns.map((_, i) => turns[(i + r - 1) % turns.length]);
    for (const who of order) results[who].push(who === 'nginx' ? await nginxRound() : await karuvRound(who));
  }

  const mibs = SIZE / 1048576;
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  const rate = (xs) => mibs / mean(xs);
  const g = rate(results.nginx);
  console.log(`## Chunked upload of ${mibs} MiB (${parts} chunks, one keep-alive connection)\n`);
  console.log('| road | karuv (MiB/s) | nginx (MiB/s) | karuv/nginx | per-round ratios | of which the completion (s) | median chunk, karuv/nginx (ms) | resident growth (MiB) |');
  console.log('|---|---:|---:|---:|---|---:|---:|---:|');
  const verdicts = [];
  for (const which of ['drive', 'library']) {
    const k = rate(results[which]);
    const perRound = results[which].map((t, i) => results.nginx[i] / t);
    const growth = (peaks[which] - rssStart) / 1024;
    console.log(`| ${which}, with completion (merge + SHA-1) | ${k.toFixed(0)} | ${g.toFixed(0)} | ${(k / g).toFixed(2)} | `
      + `${Math.min(...perRound).toFixed(2)} to ${Math.max(...perRound).toFixed(2)} | ${mean(completions[which]).toFixed(2)} | `
      + `${median(chunkTimes[which]).toFixed(1)} / ${median(chunkTimes.nginx).toFixed(1)} | ${growth.toFixed(1)} |`);
    verdicts.push(`- ${which}: ${k / g >= 0.8 ? 'met' : 'missed'}: at least 0.8 of nginx's rate (${(k / g).toFixed(2)}); `
      + `${growth < 64 ? 'met' : 'missed'}: resident memory growth under 64 MiB (${growth.toFixed(1)} MiB)`);
  }
  console.log(`\n${verdicts.join('\n')}`);
  console.log(`\nmachine: ${os.availableParallelism()} cores, ${os.cpus()[0]?.model ?? 'unknown CPU'}, Linux ${os.release()}, `
    + `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} at end; client and servers share the cores; `
    + `${ROUNDS} rounds after a warm-up`);
  process.exit(0);
}

runMain(main, die);
