// Chunked-upload benchmark driver (run by bench/uploads): a 1 GiB file sent
// to karuv as the front-end sends it (the start, 205 chunk forms of 5 MiB
// one after another on one keep-alive connection, the completion that
// merges and hashes) against nginx receiving the same slices as WebDAV PUTs
// on one connection, in alternating rounds. Reports both rates, their ratio
// and karuv's resident-memory growth. Prints a Markdown report on stdout.
//
//   node bench/uploads.mjs --bin build/bench/karuv [--size-mib 1024] [--rounds 3]
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import {
  canConnect, chunkForm, cliArgs, dieAs, freePort, repo, say, scratch, seconds, startKaruv, waitFor,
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

// One request on the shared keep-alive agent.
function send(agent, port, { method, p, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, agent,
      headers: { ...headers, 'content-length': body ? body.length : 0 } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString() }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  const { tmp, children } = scratch('up');

  say(`writing the ${SIZE / 1048576} MiB file`);
  const data = crypto.randomBytes(SIZE);
  const hash = crypto.createHash('sha1').update(data).digest('hex');
  const parts = Math.ceil(SIZE / PART);

  const work = path.join(tmp, 'karuv');
  const karuv = await startKaruv({ bin: BIN, dir: work, children, die });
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
  const nginx = spawn('nginx', ['-p', `${ngx}/`, '-e', `${ngx}/logs/error.log`, '-c', `${ngx}/conf/nginx.conf`, '-g', 'daemon off;'],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  children.push(nginx);
  await waitFor(() => canConnect(nport), 'nginx', die);

  let round = 0;
  const results = { karuv: [], nginx: [] };
  const completions = [];
  let rssStart = 0;
  let rssPeak = 0;

  async function karuvRound() {
    round += 1;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const name = `big-${round}.bin`;
    const headers = { authorization: auth, 'content-type': 'application/json' };
    const t0 = process.hrtime.bigint();
    const start = JSON.parse((await send(agent, kport, { method: 'POST', p: '/api/file/create', headers,
      body: Buffer.from(JSON.stringify({ name, driveid, p_file_id: 'root', type: 'file', filesize: String(SIZE), filehash: hash })) })).text);
    if (start.status !== 2) die(`start: ${JSON.stringify(start)}`);
    for (let n = 0; n < parts; n += 1) {
      const form = chunkForm({ hash, filename: name, p_file_id: 'root', driveid }, n, data.subarray(n * PART, (n + 1) * PART));
      const r = await send(agent, kport, { method: 'POST', p: '/api/file/uploadchunkv2',
        headers: { authorization: auth, 'content-type': form.type }, body: form.body });
      if (r.status !== 200 || !r.text.startsWith('{"chunkList"')) die(`chunk ${n}: ${r.status} ${r.text.slice(0, 200)}`);
      rssPeak = Math.max(rssPeak, rssKib(karuv.child.pid));
    }
    const tc = process.hrtime.bigint();
    const done = JSON.parse((await send(agent, kport, { method: 'POST', p: '/api/file/complateuploadv2', headers,
      body: Buffer.from(JSON.stringify({ hash, filename: name, filesize: String(SIZE), p_file_id: 'root', driveid })) })).text);
    const t1 = process.hrtime.bigint();
    completions.push(seconds(tc));
    rssPeak = Math.max(rssPeak, rssKib(karuv.child.pid));
    if (done.status !== 1) die(`completion: ${JSON.stringify(done)}`);
    const row = db.prepare('SELECT size, content_hash FROM karuv_files WHERE file_id=?').get(done.fileid);
    if (row.size !== SIZE || row.content_hash !== hash) die('the merged file differs');
    agent.destroy();
    fs.rmSync(path.join(files, name));
    db.prepare('DELETE FROM karuv_files WHERE file_id=?').run(done.fileid);
    return Number(t1 - t0) / 1e9;
  }

  async function nginxRound() {
    round += 1;
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const t0 = process.hrtime.bigint();
    for (let n = 0; n < parts; n += 1) {
      const r = await send(agent, nport, { method: 'PUT', p: `/up/r${round}/${n}`, body: data.subarray(n * PART, (n + 1) * PART) });
      if (r.status !== 201 && r.status !== 204) die(`nginx PUT ${n}: ${r.status}`);
    }
    const t1 = process.hrtime.bigint();
    agent.destroy();
    fs.rmSync(path.join(ngx, 'store', 'up', `r${round}`), { recursive: true });
    return Number(t1 - t0) / 1e9;
  }

  // A warm-up of each, then the rounds in alternating order.
  say('warm-up');
  await nginxRound();
  await karuvRound();
  rssStart = rssKib(karuv.child.pid);
  rssPeak = rssStart;
  for (let r = 1; r <= ROUNDS; r += 1) {
    say(`round ${r}/${ROUNDS}`);
    const order = r % 2 ? ['karuv', 'nginx'] : ['nginx', 'karuv'];
    for (const who of order) results[who].push(who === 'karuv' ? await karuvRound() : await nginxRound());
  }

  const mibs = SIZE / 1048576;
  const rate = (xs) => mibs / (xs.reduce((a, b) => a + b, 0) / xs.length);
  const k = rate(results.karuv);
  const g = rate(results.nginx);
  const perRound = results.karuv.map((t, i) => results.nginx[i] / t);
  const growth = (rssPeak - rssStart) / 1024;
  console.log(`## Chunked upload of ${mibs} MiB (${parts} chunks, one keep-alive connection)\n`);
  console.log('| measure | karuv | nginx | karuv/nginx | per-round ratios |');
  console.log('|---|---:|---:|---:|---|');
  console.log(`| upload rate (MiB/s), karuv with completion (merge + SHA-1) | ${k.toFixed(0)} | ${g.toFixed(0)} | ${(k / g).toFixed(2)} | `
    + `${Math.min(...perRound).toFixed(2)} to ${Math.max(...perRound).toFixed(2)} |`);
  const mean = (xs) => xs.reduce((a, b) => a + b, 0) / xs.length;
  console.log(`| of which the completion (s) | ${mean(completions.slice(1)).toFixed(2)} | | | |`);
  console.log(`| karuv resident memory growth (MiB) | ${growth.toFixed(1)} | | | |\n`);
  console.log(`- ${k / g >= 0.8 ? 'met' : 'missed'}: at least 0.8 of nginx's rate (${(k / g).toFixed(2)})`);
  console.log(`- ${growth < 64 ? 'met' : 'missed'}: resident memory growth under 64 MiB (${growth.toFixed(1)} MiB)`);
  console.log(`\nmachine: ${os.cpus().length} cores, ${os.cpus()[0]?.model ?? 'unknown CPU'}, Linux ${os.release()}, `
    + `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')} at end; client and servers share the cores; `
    + `${ROUNDS} rounds after a warm-up`);
  process.exit(0);
}

main().catch((e) => die(e.stack || String(e)));
