// One client holding all it can of the server's connections (run by
// bench/connections): a bystander's GET /api/checktoken and the server's
// resident size while the client holds them, side by side with the same
// bystander on the idle server, and what the server keeps once the client
// has gone. Prints a Markdown report on stdout.
//
//   node bench/connections.mjs --bin build/bench/karuv [--tries 3000] [--hold 30]
//
// The client is an address of this machine that is not loopback (loopback
// is a trusted proxy, held only to the limits of all); the bystander comes
// from 127.0.0.2. The client tries --tries connections of each of three
// kinds: idle ones, ones with 60 KiB of header and
// no end to it, and slow bodies (Content-Length 65536 to
// /api/sendemailyanzhengma, 10 bytes every 2 s), the three in turn in waves
// of 99 until a whole wave is refused. It keeps what the server lets it keep
// for --hold seconds, trying a new connection for every one that ends, while
// the bystander asks 4 times a second on a new connection each time.
//
// Then many addresses, each in a round on a server of its own, in a network
// namespace of its own (the addresses on its loopback device; needs root):
// 200 /64s of one IPv6 /56, and 200 IPv4 addresses, each address opening
// --each idle keep-alive connections (one GET /api/checktoken each) and
// opening one anew whenever the server ends a served one, against a server
// under --nofile descriptors, which they outnumber; the bystander (an
// address of another /48, or another IPv4 address) asks as above.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { cliArgs, dieAs, freePort, median, repo, runMain, say, scratch, seconds, spawnGroup, startKaruv, stopGroup } from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const TRIES = Number(args.tries || 3000);
const HOLD = Number(args.hold || 30);
const EACH = Number(args.each || 48);
const NOFILE = Number(args.nofile || 8192);
const die = dieAs('bench/connections');
const MiB = 1024 * 1024;
const pause = (ms) => new Promise((r) => { setTimeout(r, ms); });

const OUTSIDE = Object.values(os.networkInterfaces()).flat()
  .filter((a) => !a.internal && (a.family === 'IPv4' || !a.address.startsWith('fe80')))
  .sort((a, b) => (a.family === b.family ? 0 : a.family === 'IPv4' ? -1 : 1))[0]?.address;

const rss = (pid) => Number(/^VmRSS:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

// The bystander's request on a new connection: its time in ms, or null when
// it was not answered within 10 s.
function bystander(port) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    const s = net.connect({ port, host: '127.0.0.1', localAddress: '127.0.0.2' });
    let got = '';
    const done = (v) => { clearTimeout(timer); s.destroy(); resolve(v); };
    const timer = setTimeout(() => done(null), 10000);
    s.on('connect', () => s.write('GET /api/checktoken HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'));
    s.on('data', (d) => { got += d; if (/\r\n\r\n[\s\S]*\}/.test(got)) done(seconds(t0) * 1000); });
    s.on('error', () => done(null));
    s.on('close', () => done(/^HTTP\/1\.1 200/.test(got) ? seconds(t0) * 1000 : null));
  });
}

// Asks 4 times a second until `until` resolves; the times.
async function bystanderWhile(port, until) {
  const times = [];
  let over = false;
  until.then(() => { over = true; });
  while (!over) {
    times.push(await bystander(port));
    await pause(250);
  }
  return times;
}

const summary = (times) => {
  const ok = times.filter((t) => t !== null);
  return { n: times.length, failed: times.length - ok.length, median: median(ok), max: Math.max(...ok) };
};

// The client's connections of one kind. Each is held until the server ends
// it or the hold is over; a connection the server refuses (503 or a close)
// counts as refused.
class Attack {
  constructor(port, from) {
    this.port = port;
    this.from = from;
    this.open = new Set();
    this.admitted = 0;
    this.refused = 0;
    this.ended = 0;
    this.stopping = false;
  }

  connect(kind) {
    return new Promise((resolve) => {
      const s = net.connect({ port: this.port, host: this.from, localAddress: this.from });
      let got = '';
      let settled = false;
      let trickle;
      const settle = (admitted) => {
        if (settled) return;
        settled = true;
        if (admitted) this.admitted += 1; else this.refused += 1;
        resolve(admitted);
      };
      s.on('data', (d) => { got += d; if (got.startsWith('HTTP/1.1 503')) settle(false); });
      s.on('error', () => {});
      s.on('close', () => {
        clearInterval(trickle);
        this.open.delete(s);
        if (!settled) return settle(false);
        if (this.stopping || got.startsWith('HTTP/1.1 503')) return;
        // Ended by the server (a body past its time): the client comes back.
        this.ended += 1;
        this.connect(kind);
      });
      s.on('connect', () => {
        this.open.add(s);
        if (kind === 'header') s.write(`GET /api/checktoken HTTP/1.1\r\nHost: x\r\nX-Pad: ${'a'.repeat(60 * 1024)}`);
        if (kind === 'body') {
          s.write('POST /api/sendemailyanzhengma HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n');
          trickle = setInterval(() => s.write('x'.repeat(10)), 2000);
        }
        // A refusal comes at once; what is still open after a moment is held.
        setTimeout(() => settle(!s.destroyed), 200);
      });
    });
  }

  close() {
    this.stopping = true;
    for (const s of this.open) s.destroy();
  }
}

// One round on a server of its own: the idle bystander, the attack from
// `from` held, and what is left after.
async function round(from) {
  const { tmp } = scratch('connections');
  const k = await startKaruv({ bin: BIN, dir: tmp, die });
  const pid = k.child.pid;
  await pause(2000);
  const idleRss = rss(pid);
  const idle = summary(await bystanderWhile(k.port, pause(10000)));

  const attack = new Attack(k.port, from);
  let peak = rss(pid);
  let sampling = true;
  const sampler = (async () => {
    while (sampling) { peak = Math.max(peak, rss(pid)); await pause(20); }
  })();
  const t0 = process.hrtime.bigint();
  // In waves of 99 at once, the three kinds in turn, until the tries are
  // spent or a whole wave is refused.
  const KINDS = ['idle', 'header', 'body'];
  const kinds = { idle: 0, header: 0, body: 0 };
  for (let tried = 0; tried < 3 * TRIES; tried += 99) {
    const wave = await Promise.all(Array.from({ length: Math.min(99, 3 * TRIES - tried) }, (_, i) => {
      const kind = KINDS[i % 3];
      return attack.connect(kind).then((ok) => { if (ok) kinds[kind] += 1; return ok; });
    }));
    if (!wave.some(Boolean)) break;
  }
  say(`held ${kinds.idle} idle, ${kinds.header} headers, ${kinds.body} bodies; ${attack.refused} refused`);
  const openedIn = seconds(t0);
  const held = kinds.idle + kinds.header + kinds.body;
  const during = summary(await bystanderWhile(k.port, pause(HOLD * 1000)));
  const stillOpen = attack.open.size;
  attack.close();
  sampling = false;
  await sampler;
  // The server's look for memory to give back comes every 10 s.
  await pause(12000);
  const afterRss = rss(pid);
  await stopGroup(k.child);
  return { kinds, held, openedIn, refused: attack.refused, stillOpen, ended: attack.ended, idle, idleRss, during, peak, afterRss };
}

// ---- Many addresses ----

const NS = `karuv-bench-conn-${process.pid}`;
const CROWD = path.join(repo, 'tests', 'api', 'helpers', 'crowd.mjs');
const hex = (n) => n.toString(16).padStart(2, '0');
const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));
const CROWDS = [
  { name: '200 /64s of one IPv6 /56', from: range(200, (i) => `2001:db8:5:1${hex(i)}::1`), bystander: '2001:db8:9::1' },
  { name: '200 IPv4 addresses', from: range(200, (i) => `10.5.0.${i + 1}`), bystander: '10.9.0.1' },
];

function makeNamespace() {
  const ip = (a, input) => execFileSync('ip', a, { input, stdio: ['pipe', 'ignore', 'inherit'] });
  ip(['netns', 'add', NS]);
  ip(['-n', NS, 'link', 'set', 'lo', 'up']);
  const lines = CROWDS.flatMap((c) => [...c.from, c.bystander])
    .map((a) => (a.includes(':') ? `address add ${a}/128 dev lo nodad` : `address add ${a}/32 dev lo`));
  ip(['-n', NS, '-batch', '-'], `${lines.join('\n')}\n`);
}
const dropNamespace = () => execFileSync('ip', ['netns', 'delete', NS]);

// The clients inside the namespace; each call answers its command's reply.
function crowd() {
  const child = spawn('ip', ['netns', 'exec', NS, process.execPath, CROWD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => waiting.shift()(JSON.parse(line)));
  const call = (cmd) => new Promise((r) => { waiting.push(r); child.stdin.write(`${JSON.stringify(cmd)}\n`); });
  call.end = () => new Promise((r) => { child.once('exit', r); child.kill(); });
  return call;
}

// Asks 4 times a second through the crowd until `until` resolves; the times.
async function askWhile(call, port, from, until) {
  const times = [];
  let over = false;
  until.then(() => { over = true; });
  while (!over) {
    const r = await call({ op: 'ask', port, from, ms: 10000 });
    times.push(r.status === 200 ? r.ms : null);
    await pause(250);
  }
  return times;
}

async function crowdRound(c) {
  const { tmp } = scratch('connections-crowd');
  fs.mkdirSync(path.join(tmp, 'conf'), { recursive: true });
  const port = await freePort();
  fs.writeFileSync(path.join(tmp, 'conf', 'setting.json'), JSON.stringify({
    auth_admin_user: 'admin', domain_url: 'http://127.0.0.1:3030', ossimagethumb: '1', port: String(port), timecycle: '0 0 31 2 *',
  }));
  const server = spawnGroup('ip', ['netns', 'exec', NS, 'prlimit', `--nofile=${NOFILE}:${NOFILE}`, '--', BIN],
    { cwd: tmp, stdio: ['ignore', 'ignore', 'inherit'] });
  const call = crowd();
  try {
    // The first answer tells that it listens.
    const first = await call({ op: 'ask', port, from: c.bystander, ms: 60000 });
    if (first.status !== 200) die(`karuv did not answer in the namespace: ${JSON.stringify(first)}`);
    await pause(2000);
    const pid = server.pid;
    const idleRss = rss(pid);
    const idle = summary(await askWhile(call, port, c.bystander, pause(10000)));
    let peak = rss(pid);
    let sampling = true;
    const sampler = (async () => {
      while (sampling) { peak = Math.max(peak, rss(pid)); await pause(20); }
    })();
    const t0 = process.hrtime.bigint();
    const { opened } = await call({ op: 'hold', port, from: c.from, each: EACH, again: true });
    const openedIn = seconds(t0);
    const during = summary(await askWhile(call, port, c.bystander, pause(HOLD * 1000)));
    const { open, again, refused } = await call({ op: 'count' });
    await call({ op: 'drop' });
    sampling = false;
    await sampler;
    // The server's look for memory to give back comes every 10 s.
    await pause(12000);
    const afterRss = rss(pid);
    return { opened, openedIn, open, again, refused, idle, idleRss, during, peak, afterRss };
  } finally {
    await call.end();
    await stopGroup(server);
  }
}

async function main() {
  if (!OUTSIDE) die('this machine has no address but loopback');
  const mib = (b) => (b / MiB).toFixed(1);
  const ms = (x) => (Number.isFinite(x) ? x.toFixed(1) : '-');
  console.log(`A Release server on ${os.availableParallelism()} cores, default limits; ${TRIES} tries of each kind, held ${HOLD} s.\n`);
  console.log('| attack | held: idle / 60 KiB headers / slow bodies | refused | bystander on the idle server: median, max (ms) |'
    + ' bystander during the hold: median, max (ms), unanswered | resident: idle, peak, 12 s after (MiB) |');
  console.log('|---|---:|---:|---:|---:|---:|');
  for (const [name, from] of [[`one client (${OUTSIDE})`, OUTSIDE], ['many clients behind a trusted proxy (loopback)', '127.0.0.1']]) {
    const r = await round(from);
    say(`${name}: ${JSON.stringify(r)}`);
    console.log(`| ${name} | ${r.kinds.idle} / ${r.kinds.header} / ${r.kinds.body} (${r.ended} bodies ended by the server and tried again) | ${r.refused} |`
      + ` ${ms(r.idle.median)}, ${ms(r.idle.max)} | ${ms(r.during.median)}, ${ms(r.during.max)}, ${r.during.failed} of ${r.during.n} |`
      + ` ${mib(r.idleRss)}, ${mib(r.peak)}, ${mib(r.afterRss)} |`);
  }

  console.log(`\nMany addresses, each opening ${EACH} idle connections (opened anew when the server ends one), against a server under ${NOFILE} descriptors; held ${HOLD} s.\n`);
  console.log('| crowd | opened; refused (503); still open at the end; opened anew | bystander on the idle server: median, max (ms) |'
    + ' bystander during the hold: median, max (ms), unanswered | resident: idle, peak, 12 s after (MiB) |');
  console.log('|---|---:|---:|---:|---:|');
  makeNamespace();
  try {
    for (const c of CROWDS) {
      const r = await crowdRound(c);
      say(`${c.name}: ${JSON.stringify(r)}`);
      console.log(`| ${c.name} | ${r.opened}; ${r.refused}; ${r.open}; ${r.again} |`
        + ` ${ms(r.idle.median)}, ${ms(r.idle.max)} | ${ms(r.during.median)}, ${ms(r.during.max)}, ${r.during.failed} of ${r.during.n} |`
        + ` ${mib(r.idleRss)}, ${mib(r.peak)}, ${mib(r.afterRss)} |`);
    }
  } finally {
    dropNamespace();
  }
}

runMain(main, die);
