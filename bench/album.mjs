// Photo-backup and notes benchmark driver (run by bench/album), playing the
// mobile app over one keep-alive connection:
//   - the backed-up test at the start ("已备份") in drives of 1,000 and of
//     100,000 album items: median latency of each and their ratio;
//   - the notes list, a page of 50 for a user with 10,000 notes, with and
//     without a month filter: median latencies;
//   - 1,000 photos of about 100 KB backed up one chunk each (start, chunk,
//     completion), against `cp` of the same files into the same file system
//     as the floor: the backup's time minus cp's, per photo;
//   - a 200 MiB video backed up in 5 MiB chunks: karuv's resident-memory
//     growth while it runs.
// Prints a Markdown report on stdout.
//
//   node bench/album.mjs --bin build/bench/karuv [--rounds 3] [--requests 400]
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { chunkForm, cliArgs, dieAs, median, repo, runMain, say, scratch, seconds, startKaruv } from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const ROUNDS = Number(args.rounds || 3);
const REQUESTS = Number(args.requests || 400);
const PHOTOS = Number(args.photos || 1000);
const PHOTO_SIZE = 100 * 1024;
const VIDEO_SIZE = Number(args['video-mib'] || 200) * 1024 * 1024;
const PART = 5242880;
const die = dieAs('bench/album');

const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');
const rssKib = (pid) => {
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
};

function send(agent, port, { p, headers = {}, body, type = 'application/json' }) {
  const data = Buffer.isBuffer(body) ? body : Buffer.from(JSON.stringify(body));
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: p, agent,
      headers: { ...headers, 'content-type': type, 'content-length': data.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve(JSON.parse(Buffer.concat(chunks).toString())));
    });
    req.on('error', reject);
    req.end(data);
  });
}

// Median milliseconds of `n` sequential calls of `call`, which checks its reply.
async function medianMs(n, call) {
  const times = [];
  for (let i = 0; i < n; i += 1) {
    const t0 = process.hrtime.bigint();
    await call(i);
    times.push(seconds(t0) * 1000);
  }
  return median(times);
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  const { tmp } = scratch('album');
  const work = path.join(tmp, 'karuv');
  const karuv = await startKaruv({ bin: BIN, dir: work, die });
  const { db, port } = karuv;
  const headers = karuv.auth();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const post = (p, body, type) => send(agent, port, { p, headers, body, type });
  const policy = db.prepare('SELECT ployid FROM karuv_drive WHERE id=?').get(karuv.drive).ployid;
  const newDrive = () => String(db.prepare("INSERT INTO karuv_drive (uid,ployid,name,type,capacity) VALUES (1,?,'album','local',?)")
    .run(policy, 1e15).lastInsertRowid);

  // ---- backed-up test in drives of 1,000 and 100,000 items
  say('filling two drives with 1,000 and 100,000 album items');
  const fill = db.prepare(`INSERT INTO karuv_album (uid,drive_id,file_id,cover,path,name,extension,filehash,resourceSize,
    creationDate,resourceType,localIdentifier) VALUES (1,?,?,'',?,?,'heic',?,'102400',?,'image',?)`);
  const drives = {};
  for (const count of [1000, 100000]) {
    const driveid = newDrive();
    const hashes = [];
    db.transaction(() => {
      for (let i = 0; i < count; i += 1) {
        const h = sha1(`${driveid}-${i}`);
        hashes.push(h);
        fill.run(driveid, crypto.randomBytes(20).toString('hex'), `./files/album/1/2024/5/3/IMG_${i}.HEIC`, `IMG_${i}.HEIC`, h,
          String(1700000000 + i), `dev-${i}`);
      }
    })();
    drives[count] = { driveid, hashes };
  }
  const backedUpTest = (count) => medianMs(REQUESTS, async (i) => {
    const { driveid, hashes } = drives[count];
    const r = await post('/api/file/albumcreate', {
      name: `IMG_${i}.HEIC`, driveid, filehash: hashes[(i * 7919) % hashes.length], filesize: '102400', localIdentifier: `dev-${i}`,
    });
    if (r.msg !== '已备份') die(`start in ${count}: ${JSON.stringify(r)}`);
  });
  const dup = { 1000: [], 100000: [] };
  for (let round = 0; round < ROUNDS; round += 1) {
    for (const count of round % 2 ? [100000, 1000] : [1000, 100000]) dup[count].push(await backedUpTest(count));
  }

  // ---- notes list
  say('writing 10,000 notes');
  const note = db.prepare("INSERT INTO karuv_notes (uid,title,content,addtime,edittime,feel) VALUES (1,?,?,?,?,1)");
  const day0 = Math.floor(new Date(2020, 0, 1).getTime() / 1000);
  db.transaction(() => {
    for (let i = 0; i < 10000; i += 1) note.run(`note ${i}`, `text ${i} `.repeat(20), day0 + Math.floor(i / 5) * 86400, day0);
  })();
  const notesList = (body) => medianMs(REQUESTS, async () => {
    const r = await post('/api/notes/list', body);
    if (r.status !== 1 || r.data.length !== 50) die(`notes list ${JSON.stringify(body)}: ${JSON.stringify(r).slice(0, 200)}`);
  });
  const notesPlain = [];
  const notesMonth = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    notesPlain.push(await notesList({ page: 3, limit: 50 }));
    notesMonth.push(await notesList({ month: '2021-03', page: 1, limit: 50 }));
  }

  // ---- 1,000 photos against cp
  say(`writing ${PHOTOS} photos of ${PHOTO_SIZE / 1024} KiB`);
  const photos = path.join(tmp, 'photos');
  fs.mkdirSync(photos);
  const names = [];
  for (let i = 0; i < PHOTOS; i += 1) {
    const name = `IMG_${String(i).padStart(4, '0')}.HEIC`;
    fs.writeFileSync(path.join(photos, name), crypto.randomBytes(PHOTO_SIZE));
    names.push(name);
  }
  spawnSync('sync');
  const backupRound = async (round) => {
    const driveid = newDrive();
    const t0 = process.hrtime.bigint();
    for (const name of names) {
      const data = fs.readFileSync(path.join(photos, name));
      const hash = sha1(data);
      const localIdentifier = `${round}-${name}`;
      const s = await post('/api/file/albumcreate', { name, driveid, filehash: hash, filesize: String(data.length), localIdentifier });
      if (s.status !== 2) die(`start: ${JSON.stringify(s)}`);
      const form = chunkForm({ hash, filename: name, localIdentifier, driveid }, 0, data);
      const c = await post('/api/file/albumuploadchunk', form.body, form.type);
      if (c.status !== 1) die(`chunk: ${JSON.stringify(c)}`);
      const d = await post('/api/file/albumcomplateupload', {
        hash, filename: name, filesize: String(data.length), localIdentifier, driveid, createDate: `2024-05-${String(round + 1).padStart(2, '0')} 10:20:30`, thumbcover: '',
      });
      if (d.status !== 1) die(`completion: ${JSON.stringify(d)}`);
    }
    return seconds(t0);
  };
  const cpRound = (round) => {
    const to = path.join(work, 'files', `cp-${round}`);
    fs.mkdirSync(to);
    const t0 = process.hrtime.bigint();
    const r = spawnSync('sh', ['-c', `cp "$1"/* "$2"/`, 'cp', photos, to]);
    if (r.status !== 0) die(`cp: ${r.stderr}`);
    return seconds(t0);
  };
  const backupTimes = [];
  const cpTimes = [];
  for (let round = 0; round < ROUNDS; round += 1) {
    if (round % 2) {
      cpTimes.push(cpRound(round));
      backupTimes.push(await backupRound(round));
    } else {
      backupTimes.push(await backupRound(round));
      cpTimes.push(cpRound(round));
    }
  }

  // ---- memory while a 200 MiB video goes up in 5 MiB chunks
  say('backing up a 200 MiB video in 5 MiB chunks');
  const video = crypto.randomBytes(VIDEO_SIZE);
  const vhash = sha1(video);
  const vdrive = newDrive();
  const rss0 = rssKib(karuv.child.pid);
  let peak = rss0;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKib(karuv.child.pid)); }, 10);
  const vname = 'MOV_0001.MOV';
  const vs = await post('/api/file/albumcreate', { name: vname, driveid: vdrive, filehash: vhash, filesize: String(VIDEO_SIZE), localIdentifier: 'v' });
  if (vs.status !== 2) die(`video start: ${JSON.stringify(vs)}`);
  for (let n = 0; n * PART < VIDEO_SIZE; n += 1) {
    const form = chunkForm({ hash: vhash, filename: vname, localIdentifier: 'v', driveid: vdrive }, n, video.subarray(n * PART, (n + 1) * PART));
    const c = await post('/api/file/albumuploadchunk', form.body, form.type);
    if (c.status !== 1) die(`video chunk: ${JSON.stringify(c)}`);
  }
  const vd = await post('/api/file/albumcomplateupload', {
    hash: vhash, filename: vname, filesize: String(VIDEO_SIZE), localIdentifier: 'v', driveid: vdrive, createDate: '2024-05-03 10:20:30',
  });
  if (vd.status !== 1) die(`video completion: ${JSON.stringify(vd)}`);
  clearInterval(sampler);
  peak = Math.max(peak, rssKib(karuv.child.pid));

  const f = (x, d = 2) => x.toFixed(d);
  const d1 = median(dup[1000]);
  const d100 = median(dup[100000]);
  const perPhoto = backupTimes.map((b, i) => ((b - cpTimes[i]) / PHOTOS) * 1000);
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  console.log(`| measure | figure | goal |
|---|---|---|
| "已备份" start, 1,000 items (median of ${ROUNDS} rounds of ${REQUESTS}) | ${f(d1, 3)} ms | < 5 ms |
| "已备份" start, 100,000 items | ${f(d100, 3)} ms (${f(d100 / d1)}× the 1,000 figure) | < 5 ms, ≤ 1.5× |
| notes list, page 3 of 50 of 10,000 notes | ${f(median(notesPlain), 3)} ms | < 5 ms |
| notes list, one month, page of 50 | ${f(median(notesMonth), 3)} ms | < 5 ms |
| ${PHOTOS} photos of ${PHOTO_SIZE / 1024} KiB, backup (median round) | ${f(median(backupTimes), 3)} s | |
| the same files with cp (median round) | ${f(median(cpTimes), 3)} s | |
| backup minus cp, per photo (rounds: ${perPhoto.map((x) => f(x)).join(', ')}) | ${f(median(perPhoto))} ms | < 2 ms |
| resident growth, 200 MiB video in 5 MiB chunks | ${f((peak - rss0) / 1024, 1)} MiB (from ${f(rss0 / 1024, 1)} MiB) | < 64 MiB |

Load average at the end: ${load}.`);
  agent.destroy();
}

runMain(main, die);
