// The server's side of hostile and careless clients: bodies decided on their
// header (guards and per-route limits before anything is read or stored),
// spool leftovers, the lanes that keep slow or memory-heavy routes off the
// general workers, bounded password hashing and the descriptor limit.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  BIN, LISTEN_LINE, START_TIMEOUT_MS, canConnect, defaultSettings, freePort, makeWorkdir, mintToken, request, startServer,
  writeSettings,
} from './helpers/server.mjs';
import { pause, poll } from './helpers/waits.mjs';

const MiB = 1024 * 1024;
const KiB = 1024;

let srv;
let admin; // token of user 1
before(async () => {
  srv = await startServer({ settings: { dev_origins: 'http://127.0.0.1:3000' } });
  admin = mintToken(srv.key(), { id: '1' });
});
after(async () => { await srv?.kill(); });

// The server's spooled bodies in its tmp/ and their sizes.
function spooled(dir) {
  const tmp = path.join(dir, 'tmp');
  if (!fs.existsSync(tmp)) return [];
  return fs.readdirSync(tmp).filter((n) => n.startsWith('body-'))
    .map((n) => ({ name: n, size: fs.statSync(path.join(tmp, n), { throwIfNoEntry: false })?.size ?? 0 }));
}
const spooledBytes = (dir) => spooled(dir).reduce((n, f) => n + f.size, 0);

// Complete responses in what a raw connection received (interim ones included).
function responses(buf) {
  const out = [];
  let at = 0;
  for (;;) {
    const end = buf.indexOf('\r\n\r\n', at);
    if (end < 0) return out;
    const lines = buf.toString('latin1', at, end).split('\r\n');
    const status = Number(lines[0].split(' ')[1]);
    const headers = {};
    for (const l of lines.slice(1)) {
      const c = l.indexOf(':');
      headers[l.slice(0, c).trim().toLowerCase()] = l.slice(c + 1).trim();
    }
    const len = status < 200 ? 0 : Number(headers['content-length'] || 0);
    if (buf.length < end + 4 + len) return out;
    out.push({ status, headers, text: buf.toString('utf8', end + 4, end + 4 + len) });
    at = end + 4 + len;
  }
}

// A raw client connection that records what comes back.
class Raw {
  constructor(port) {
    this.data = Buffer.alloc(0);
    this.ended = false;
    // Keeps sending after the server's half-close, as a client busy with its body would.
    this.sock = net.connect({ port, host: '127.0.0.1', allowHalfOpen: true });
    this.sock.on('data', (d) => { this.data = Buffer.concat([this.data, d]); });
    this.sock.on('end', () => { this.ended = true; });
    this.sock.on('close', () => { this.ended = true; });
    this.sock.on('error', () => { this.ended = true; });
  }

  get replies() { return responses(this.data); }
  get final() { return this.replies.find((r) => r.status >= 200); }

  // Resolves once the kernel took the bytes (false when the peer is gone).
  write(buf) {
    const sock = this.sock;
    if (sock.destroyed || !sock.writable) return Promise.resolve(false);
    return new Promise((resolve) => {
      const gone = () => settle(false);
      const drained = () => settle(true);
      const settle = (v) => {
        sock.off('drain', drained);
        sock.off('close', gone);
        sock.off('error', gone);
        resolve(v);
      };
      if (sock.write(buf, (err) => { if (err) gone(); })) return settle(true);
      sock.on('drain', drained);
      sock.on('close', gone);
      sock.on('error', gone);
    });
  }

  until(pred, ms) { return poll(() => pred(this), { ms, every: 10 }); }

  close() { this.sock.destroy(); }
}

function head(method, p, headers) {
  return `${method} ${p} HTTP/1.1\r\nHost: 127.0.0.1\r\n${Object.entries(headers).map(([k, v]) => `${k}: ${v}\r\n`).join('')}\r\n`;
}
const chunk = (buf) => Buffer.concat([Buffer.from(`${buf.length.toString(16)}\r\n`), buf, Buffer.from('\r\n')]);

// Sends the header, then body pieces until a final reply arrives or `cap`
// bytes have gone; calls `sample` after each piece.
async function sendUntilReply(port, header, { piece = 64 * KiB, cap, chunked = false, sample = () => {} }) {
  const c = new Raw(port);
  await c.write(header);
  const block = Buffer.alloc(piece, 0x61);
  let sent = 0;
  while (!c.final && !c.ended && sent < cap) {
    if (!(await c.write(chunked ? chunk(block) : block))) break;
    sent += piece;
    sample();
    await pause(1); // lets a reply, if one came, be read before the next piece
  }
  await c.until((x) => x.final || x.ended, 10000);
  return { c, sent };
}

test('a body the guards refuse is answered on its header, never read or stored', async (t) => {
  const key = srv.key();
  const cases = [
    { name: 'no token', path: '/api/file/list', headers: {}, status: 401, msg: 'auth header is empty' },
    // The token is sound, but the user check (a database read) refuses it.
    { name: 'a user that does not exist', path: '/api/file/list', headers: { Authorization: `Bearer ${mintToken(key, { id: '999' })}` }, status: 403, msg: '您没有访问权限' },
    { name: 'no rule for the path', path: '/api/set/getuserlist', headers: { Authorization: `Bearer ${mintToken(key, { id: '0' })}` }, status: 403, msg: '您没有访问权限' },
  ];
  const bodies = [
    { name: '64 MiB announced, waiting for 100 Continue', headers: { 'Content-Length': String(64 * MiB), Expect: '100-continue' }, cap: 0 },
    { name: '64 MiB announced and sent', headers: { 'Content-Length': String(64 * MiB) }, cap: 8 * MiB },
    { name: 'an endless chunked body', headers: { 'Transfer-Encoding': 'chunked' }, cap: 8 * MiB, chunked: true },
  ];
  for (const g of cases) {
    for (const b of bodies) {
      await t.test(`${g.name}: ${b.name}`, async () => {
        const before = spooled(srv.dir);
        let worst = 0;
        const { c } = await sendUntilReply(srv.port, head('POST', g.path, { ...g.headers, ...b.headers }), {
          cap: b.cap, chunked: b.chunked, sample: () => { worst = Math.max(worst, spooledBytes(srv.dir)); },
        });
        try {
          const r = c.final;
          assert.ok(r, `no reply: ${c.data.toString('latin1', 0, 300)}`);
          assert.equal(r.status, g.status);
          assert.deepEqual(JSON.parse(r.text), { msg: g.msg, status: g.status });
          assert.equal(r.headers['www-authenticate'], 'JWT realm=karuvspace');
          assert.equal(r.headers.connection, 'close');
          assert.ok(!c.replies.some((x) => x.status === 100), 'no 100 Continue before a refusal');
          assert.equal(worst, 0, 'nothing spooled while the body arrived');
          assert.deepEqual(spooled(srv.dir), before);
          // The server ends the connection after the reply.
          assert.ok(await c.until((x) => x.ended, 10000), 'connection closed');
        } finally {
          c.close();
        }
      });
    }
  }
});

test('an admitted body gets 100 Continue and reaches its handler', async (t) => {
  await t.test('small body after 100 Continue', async () => {
    const body = Buffer.from(JSON.stringify({ driveid: '1', p_file_id: 'root', page: 1, limit: 50 }));
    const c = new Raw(srv.port);
    try {
      await c.write(head('POST', '/api/file/list', {
        Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json', 'Content-Length': body.length, Expect: '100-continue',
      }));
      assert.ok(await c.until((x) => x.replies.length > 0, 10000), 'an interim reply');
      assert.equal(c.replies[0].status, 100);
      await c.write(body);
      assert.ok(await c.until((x) => x.final, 10000));
      assert.equal(c.final.status, 200);
      assert.equal(JSON.parse(c.final.text).status, 1, c.final.text);
      assert.notEqual(c.final.headers.connection, 'close', 'the connection stays open');
    } finally {
      c.close();
    }
  });
  await t.test('a 3 MiB body is spooled, read by the handler and removed', async () => {
    const body = JSON.stringify({ driveid: '1', p_file_id: 'root', page: 1, limit: 50, keywords: 'k'.repeat(3 * MiB) });
    for (const headers of [{ 'Content-Length': String(Buffer.byteLength(body)) }, { 'Transfer-Encoding': 'chunked' }]) {
      const res = await request(srv.port, {
        method: 'POST', path: '/api/file/list', body, headers: { Authorization: `Bearer ${admin}`, 'Content-Type': 'application/json', ...headers },
      });
      assert.equal(res.status, 200);
      assert.equal(res.json().status, 1, res.text.slice(0, 200));
    }
    assert.deepEqual(spooled(srv.dir), []);
  });
});

test('a body beyond its route limit gets 413 without being stored', async (t) => {
  const auth = { Authorization: `Bearer ${admin}` };
  const announced = [
    { name: 'signed-in JSON route, 16 MiB + 1', path: '/api/file/list', headers: auth, length: 16 * MiB + 1 },
    { name: 'open route, 64 KiB + 1', path: '/api/register', headers: {}, length: 64 * KiB + 1 },
  ];
  for (const a of announced) {
    await t.test(`${a.name}, by Content-Length`, async () => {
      const c = new Raw(srv.port);
      try {
        await c.write(head('POST', a.path, {
          ...a.headers, 'Content-Length': a.length, Expect: '100-continue', Origin: 'http://127.0.0.1:3000',
        }));
        assert.ok(await c.until((x) => x.final, 10000), c.data.toString('latin1'));
        assert.ok(!c.replies.some((x) => x.status === 100), 'no 100 Continue for a body that will not be taken');
        assert.equal(c.final.status, 413);
        assert.equal(c.final.headers.connection, 'close');
        assert.equal(c.final.headers['access-control-allow-origin'], 'http://127.0.0.1:3000');
      } finally {
        c.close();
      }
    });
  }
  const chunkedCases = [
    { name: 'signed-in JSON route', path: '/api/file/list', headers: auth, limit: 16 * MiB },
    { name: 'open route', path: '/api/register', headers: {}, limit: 64 * KiB },
  ];
  for (const k of chunkedCases) {
    await t.test(`${k.name}, an endless chunked body`, async () => {
      let worst = 0;
      const { c, sent } = await sendUntilReply(srv.port, head('POST', k.path, { ...k.headers, 'Transfer-Encoding': 'chunked' }), {
        cap: 64 * MiB, chunked: true, sample: () => { worst = Math.max(worst, spooledBytes(srv.dir)); },
      });
      try {
        assert.ok(c.final, `no reply after ${sent} bytes`);
        assert.equal(c.final.status, 413);
        assert.ok(worst <= k.limit, `at most the limit spooled: ${worst}`);
        assert.deepEqual(spooled(srv.dir), []);
      } finally {
        c.close();
      }
    });
  }
  await t.test('bodies at the limit are taken', async () => {
    const pad = (obj, size) => {
      const s = JSON.stringify({ ...obj, pad: '' });
      return `${s.slice(0, -2)}${'p'.repeat(size - s.length)}"}`;
    };
    const cases = [
      { path: '/api/register', headers: {}, body: pad({ username: 'x' }, 64 * KiB) },
      { path: '/api/file/list', headers: auth, body: pad({ driveid: '1', p_file_id: 'root' }, 16 * MiB) },
    ];
    for (const c of cases) {
      assert.equal(Buffer.byteLength(c.body), c.path === '/api/register' ? 64 * KiB : 16 * MiB);
      const res = await request(srv.port, { method: 'POST', path: c.path, body: c.body, headers: { ...c.headers, 'Content-Type': 'application/json' }, timeoutMs: 30000 });
      assert.notEqual(res.status, 413, c.path);
      assert.ok(res.headers['content-type'].startsWith('application/json'), `${c.path}: the handler answered`);
    }
  });
});

test('spooled bodies and chunk folders on their way out, left by a killed server, are removed at start-up, nothing else', async () => {
  const dir = await makeWorkdir('karuv-spool');
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp, { recursive: true });
  const outside = path.join(dir, 'outside.txt');
  fs.writeFileSync(outside, 'keep');
  const outsideDir = path.join(dir, 'outside');
  fs.mkdirSync(outsideDir);
  fs.writeFileSync(path.join(outsideDir, '0'), 'keep');
  for (const n of ['body-Ab12Cd', 'body-zzzzzz']) fs.writeFileSync(path.join(tmp, n), 'x'.repeat(1000));
  const kept = ['body-keep.txt', 'body-abc', 'body-Ab12Cd7', 'chunk-Ab12Cd', 'upload.part', '.gone-file'];
  for (const n of kept) fs.writeFileSync(path.join(tmp, n), 'x');
  fs.mkdirSync(path.join(tmp, 'body-folder'));
  fs.symlinkSync(outside, path.join(tmp, 'body-Link00'));
  fs.mkdirSync(path.join(tmp, '.gone-Ab12Cd34', 'sub'), { recursive: true });
  fs.writeFileSync(path.join(tmp, '.gone-Ab12Cd34', '0'), 'x'.repeat(1000));
  fs.symlinkSync(outsideDir, path.join(tmp, '.gone-link'));
  const s = await startServer({ dir });
  try {
    await poll(() => !fs.existsSync(path.join(tmp, '.gone-Ab12Cd34')), { ms: 10000, every: 100 });
    assert.deepEqual(fs.readdirSync(tmp).sort(), [...kept, 'body-Link00', 'body-folder', '.gone-link'].sort());
    assert.equal(fs.readFileSync(outside, 'utf8'), 'keep');
    assert.equal(fs.readFileSync(path.join(outsideDir, '0'), 'utf8'), 'keep');
  } finally {
    await s.kill();
  }
});

// A peer that accepts and never answers; counts connections open at once.
async function silentPeer() {
  const peer = { open: 0, most: 0, seen: 0, sockets: new Set() };
  peer.server = net.createServer((sock) => {
    peer.sockets.add(sock);
    peer.seen += 1;
    peer.open += 1;
    peer.most = Math.max(peer.most, peer.open);
    sock.on('error', () => {});
    sock.on('close', () => { peer.open -= 1; peer.sockets.delete(sock); });
  });
  await new Promise((r) => peer.server.listen(0, '127.0.0.1', r));
  peer.port = peer.server.address().port;
  peer.close = () => { for (const s of peer.sockets) s.destroy(); peer.server.close(); };
  return peer;
}

test('a silent background-picture archive holds one worker, never the others', async () => {
  const peer = await silentPeer();
  const s = await startServer({ settings: { bing_url: `http://127.0.0.1:${peer.port}` } });
  const pending = [];
  try {
    for (let i = 0; i < 20; i++) pending.push(s.request({ path: '/api/bing', timeoutMs: 60000 }).catch(() => null));
    await poll(() => peer.seen > 0, { ms: 10000, every: 10 });
    assert.ok(peer.seen > 0, 'the relay called the archive');
    // The archive holds its calls for 10 s; other routes answer meanwhile.
    const t0 = Date.now();
    const res = await s.request({ path: '/api/checktoken', timeoutMs: 30000 });
    const took = Date.now() - t0;
    assert.equal(res.status, 200);
    assert.equal(res.json().msg, '登录失效');
    assert.ok(took < 5000, `the token check waited ${took} ms behind the relay`);
    await pause(300); // time for a second call, were one made
    assert.equal(peer.most, 1, 'one outgoing call at a time');
  } finally {
    await s.kill();
    peer.close();
    await Promise.all(pending);
  }
});

// Peak resident memory of a process, in bytes.
function peakResident(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB/m);
  return Number(m[1]) * 1024;
}

test('a burst of sign-ins runs a bounded number of password hashes at once', async () => {
  // Freed blocks go back at once, so the peak counts only hashes in flight.
  const asan = [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':');
  const s = await startServer({ env: { ASAN_OPTIONS: asan } });
  try {
    const pw = s.stdout.match(/初始管理员密码: (\S+)/)[1];
    // Each from a client of its own: one client's sign-ins take one hash slot at a time.
    const signIn = (_, i = 0) => s.request({
      path: `/api/checklogin?username=admin&password=${encodeURIComponent(pw)}`,
      headers: { 'x-forwarded-for': `192.0.2.${i}` },
      timeoutMs: 120000,
    });
    assert.equal((await signIn()).json().status, 1);
    const base = peakResident(s.child.pid);
    const replies = await Promise.all(Array.from({ length: 32 }, signIn));
    assert.ok(replies.every((r) => r.json().status === 1));
    const grown = peakResident(s.child.pid) - base;
    // Each hash holds 19 MiB; at most four run at once (sixteen did).
    assert.ok(grown < 160 * MiB, `peak grew by ${Math.round(grown / MiB)} MiB`);
  } finally {
    await s.kill();
  }
});

// Starts the binary under `sh -c "<limits>; exec karuv"`, so that it starts
// with the descriptor limits the shell set.
async function startLimited(limits) {
  const dir = await makeWorkdir('karuv-limits');
  const port = await freePort();
  writeSettings(dir, defaultSettings(port));
  const child = spawn('sh', ['-c', `${limits} && exec "$0"`, BIN], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const gone = new Promise((r) => child.once('exit', r));
  const stop = async () => { child.kill('SIGKILL'); await gone; };
  // The listen line comes before the bind: then the port must accept.
  const listening = () => out.includes(LISTEN_LINE(port));
  await poll(() => listening() || child.exitCode !== null, { ms: START_TIMEOUT_MS });
  if (!listening() || !(await poll(() => child.exitCode === null && canConnect(port), { ms: START_TIMEOUT_MS }))) {
    await stop();
    throw new Error(`karuv did not start:\n${out}`);
  }
  return { dir, port, pid: child.pid, stop, output: () => out };
}

function openFileLimits(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  const [soft, hard] = line.slice('Max open files'.length).trim().split(/\s+/);
  return { soft, hard };
}

test('the soft descriptor limit is raised to the hard one at start-up', async () => {
  const s = await startLimited('ulimit -Sn 256');
  try {
    const { soft, hard } = openFileLimits(s.pid);
    assert.notEqual(hard, '256');
    assert.equal(soft, hard);
  } finally {
    await s.stop();
  }
});

// CPU seconds the process has used (user and system).
function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

test('near the descriptor limit the server waits instead of spinning, keeps some over, and serves again', async () => {
  const s = await startLimited('ulimit -n 128');
  const socks = [];
  try {
    assert.deepEqual(openFileLimits(s.pid), { soft: '128', hard: '128' });
    for (let i = 0; i < 200; i++) {
      const c = net.connect(s.port, '127.0.0.1');
      c.on('error', () => {});
      socks.push(c);
    }
    await Promise.all(socks.map((c) => new Promise((r) => { c.once('connect', r); c.once('error', r); })));
    await pause(500); // time to take what it would of them
    const open = fs.readdirSync(`/proc/${s.pid}/fd`).length;
    assert.ok(open < 128, `${open} descriptors open: none left for the requests' own files`);
    const t0 = cpuSeconds(s.pid);
    await pause(2000); // the measured stretch
    const used = cpuSeconds(s.pid) - t0;
    assert.ok(used < 0.5, `${used} s of CPU in 2 s while out of descriptors`);
    for (const c of socks) c.destroy();
    const res = await request(s.port, { path: '/api/checktoken', timeoutMs: 30000 });
    assert.equal(res.status, 200);
  } finally {
    for (const c of socks) c.destroy();
    await s.stop();
  }
});
