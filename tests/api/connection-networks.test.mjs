// One party with many addresses: the /64s of one IPv6 /56 or /48 are held
// to caps of their own, and a server near its descriptor limit ends the
// connections that wait longest, so that a newcomer is still served. The
// server and its clients run in a network namespace of their own, the
// addresses on its loopback device (none of them loopback addresses, which
// would be a trusted proxy); the clients are tests/api/helpers/crowd.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startServer } from './helpers/server.mjs';

const NS = `karuv-conn-${process.pid}`;
const CROWD = path.join(path.dirname(fileURLToPath(import.meta.url)), 'helpers', 'crowd.mjs');
const hex = (n) => n.toString(16).padStart(2, '0');
const range = (n, f) => Array.from({ length: n }, (_, i) => f(i));

// 200 /64s of the /56 2001:db8:5:100::/56, 200 IPv4 addresses, and
// bystanders far from both.
const SLASH56 = range(200, (i) => `2001:db8:5:1${hex(i)}::1`);
const IPV4 = range(200, (i) => `10.5.0.${i + 1}`);
const BYSTANDER6 = '2001:db8:9::1';
const BYSTANDER4 = '10.9.0.1';
// For the caps: 4 /64s of one /56, and one /64 in each of 4 /56s of one /48.
const FOUR64 = range(4, (i) => `2001:db8:6:1${hex(i)}::1`);
const FOUR56 = range(4, (i) => `2001:db8:7:${i + 1}00::1`);
const FOUR4 = range(4, (i) => `10.7.0.${i + 1}`);

const ip = (args, input) => execFileSync('ip', args, { input, stdio: ['pipe', 'ignore', 'inherit'] });

before(() => {
  ip(['netns', 'add', NS]);
  ip(['-n', NS, 'link', 'set', 'lo', 'up']);
  const all = [...SLASH56, BYSTANDER6, ...FOUR64, ...FOUR56];
  const lines = [
    ...all.map((a) => `address add ${a}/128 dev lo nodad`),
    ...[...IPV4, BYSTANDER4, ...FOUR4].map((a) => `address add ${a}/32 dev lo`),
  ];
  ip(['-n', NS, '-batch', '-'], `${lines.join('\n')}\n`);
});
after(() => { ip(['netns', 'delete', NS]); });

// The clients, inside the namespace: each call answers its command's reply.
function crowd() {
  const child = spawn('ip', ['netns', 'exec', NS, process.execPath, CROWD], { stdio: ['pipe', 'pipe', 'inherit'] });
  const replies = [];
  const waiting = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const r = JSON.parse(line);
    if (waiting.length) waiting.shift()(r); else replies.push(r);
  });
  const call = (cmd) => {
    child.stdin.write(`${JSON.stringify(cmd)}\n`);
    return replies.length ? Promise.resolve(replies.shift()) : new Promise((r) => waiting.push(r));
  };
  call.end = () => new Promise((r) => { child.once('exit', r); child.kill(); });
  return call;
}

// `promise`, or a failure naming `what` once `ms` have passed without it.
function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`no answer within ${ms} ms: ${what}`)), ms); });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

test('a crowd of addresses holding the descriptors leaves room for a newcomer', async (t) => {
  // 2,048 descriptors: 2,400 connections would take them all.
  const cases = [
    { name: '200 /64s of one /56, 12 connections each', from: SLASH56, bystander: BYSTANDER6, admitted: 512 },
    { name: '200 IPv4 addresses, 12 connections each', from: IPV4, bystander: BYSTANDER4 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const srv = await startServer({ settings: {}, netns: NS, nofile: 2048 });
      const call = crowd();
      try {
        assert.deepEqual(await call({ op: 'hold', port: srv.port, from: c.from, each: 12 }), { opened: 2400 });
        const asked = await within(call({ op: 'ask', port: srv.port, from: c.bystander }), 30000, 'the bystander');
        assert.equal(asked.status, 200, JSON.stringify(asked));
        const settled = await within(call({ op: 'settle' }), 60000, 'a reply for every held connection');
        if (c.admitted) {
          // The /56's cap, below every limit of descriptors.
          assert.deepEqual(settled.statuses, { 200: c.admitted, 503: 2400 - c.admitted }, JSON.stringify(settled));
        } else {
          assert.equal(settled.statuses[503], undefined, JSON.stringify(settled));
        }
        assert.equal(srv.exited, null, srv.dump());
      } finally {
        await call.end();
        await srv.kill();
      }
    });
  }
});

test('the /64s of one /56 and the /56s of one /48 are held to their own caps', async (t) => {
  const srv = await startServer({
    settings: { http_client_connections: '3', http_network56_connections: '5', http_network48_connections: '8' },
    netns: NS,
  });
  const call = crowd();
  try {
    const cases = [
      { name: '4 /64s of one /56, 2 connections each', from: FOUR64, each: 2, statuses: { 200: 5, 503: 3 } },
      { name: 'a /64 in each of 4 /56s of one /48, 3 connections each', from: FOUR56, each: 3, statuses: { 200: 8, 503: 4 } },
      // IPv4 has no networks counted: 4 addresses, each within its own cap.
      { name: '4 IPv4 addresses of one /24, 3 connections each', from: FOUR4, each: 3, statuses: { 200: 12 } },
    ];
    for (const c of cases) {
      await t.test(c.name, async () => {
        try {
          await call({ op: 'hold', port: srv.port, from: c.from, each: c.each });
          const settled = await within(call({ op: 'settle' }), 30000, 'a reply for every connection');
          assert.deepEqual(settled.statuses, c.statuses, JSON.stringify(settled));
          // Another /48 is not held to the caps of these.
          assert.equal((await within(call({ op: 'ask', port: srv.port, from: BYSTANDER6 }), 10000, 'the bystander')).status, 200);
        } finally {
          await call({ op: 'drop' });
        }
      });
    }
  } finally {
    await call.end();
    await srv.kill();
  }
});
