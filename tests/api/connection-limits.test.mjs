// What one client may hold of the server: its open connections, its share of
// the memory of unfinished headers, and the time its request bodies may take.
// The client is an address of this machine that is not loopback (loopback is
// a trusted proxy, counted only in all); the bystander is 127.0.0.2.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import os from 'node:os';
import { mintToken, startServer } from './helpers/server.mjs';
import { poll } from './helpers/waits.mjs';

const KiB = 1024;
const CAP = 6;
const BODY_SECONDS = 2;
const MIN_RATE = 1000;
const BYSTANDER = '127.0.0.2';

// An address of ours other than loopback, as a client on the network would come.
const OUTSIDE = Object.values(os.networkInterfaces()).flat()
  .filter((a) => !a.internal && (a.family === 'IPv4' || !a.address.startsWith('fe80')))
  .sort((a, b) => (a.family === b.family ? 0 : a.family === 'IPv4' ? -1 : 1))[0]?.address;

let srv;
before(async () => {
  srv = await startServer({
    settings: {
      http_client_connections: String(CAP),
      http_header_mib: '1', // a client's share: 128 KiB
      http_body_seconds: String(BODY_SECONDS),
      http_body_min_rate: String(MIN_RATE),
    },
  });
});
after(async () => { await srv?.kill(); });

// A connection from `from` that records what comes back and when it ends.
class Conn {
  constructor(from) {
    const host = from.startsWith('127.') ? '127.0.0.1' : from;
    this.data = '';
    this.ended = false;
    this.sock = net.connect({ port: srv.port, host, localAddress: from });
    this.opened = new Promise((resolve) => {
      this.sock.once('connect', resolve);
      this.sock.once('error', resolve);
    });
    this.sock.on('data', (d) => { this.data += d.toString('latin1'); });
    for (const e of ['end', 'close', 'error']) this.sock.on(e, () => { this.ended = true; });
  }

  write(text) { if (!this.ended) this.sock.write(text); }
  get statuses() { return [...this.data.matchAll(/^HTTP\/1\.1 (\d{3})/gm)].map((m) => Number(m[1])); }

  until(pred, ms = 10000) { return poll(() => pred(this), { ms, every: 10 }); }

  close() { this.sock.destroy(); }
}

const checktoken = 'GET /api/checktoken HTTP/1.1\r\nHost: x\r\n\r\n';

// One request from the bystander: answered at once.
async function bystanderServed() {
  const c = new Conn(BYSTANDER);
  try {
    await c.opened;
    c.write(checktoken);
    return (await c.until((x) => x.statuses.length > 0 || x.ended)) && c.statuses[0] === 200;
  } finally {
    c.close();
  }
}

// A connection that got a request answered and stays open.
async function served(from) {
  const c = new Conn(from);
  await c.opened;
  c.write(checktoken);
  await c.until((x) => x.statuses.length > 0 || x.ended);
  return c;
}

test('a client past its cap of connections is refused at once while others are served', { skip: !OUTSIDE && 'no address but loopback' }, async (t) => {
  const cases = [
    { name: 'a client', from: OUTSIDE, refusedAfter: CAP },
    // A trusted proxy carries many clients: it is not held to one client's cap.
    { name: 'a trusted proxy', from: '127.0.0.1', refusedAfter: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const held = [];
      try {
        for (let i = 0; i < CAP + 3; i++) {
          if (c.refusedAfter !== null && i >= c.refusedAfter) {
            // Refused on its connect, before it sends anything.
            const conn = new Conn(c.from);
            held.push(conn);
            assert.ok(await conn.until((x) => x.ended), `connection ${i + 1} is closed`);
            assert.deepEqual(conn.statuses, [503], `connection ${i + 1}: ${conn.data}`);
          } else {
            const conn = await served(c.from);
            held.push(conn);
            assert.deepEqual(conn.statuses, [200], `connection ${i + 1}: ${conn.data}`);
          }
        }
        assert.ok(await bystanderServed(), 'the bystander is served');
        // One connection fewer, and the client is served again.
        held.shift().close();
        let again;
        await poll(async () => {
          again = await served(c.from);
          held.push(again);
          return again.statuses[0] === 200;
        }, { ms: 10000, every: 0 });
        assert.deepEqual(again.statuses, [200]);
      } finally {
        for (const h of held) h.close();
      }
    });
  }
});

test('unfinished headers are refused past a client\'s share and past the budget of all', { skip: !OUTSIDE && 'no address but loopback' }, async (t) => {
  // 60 KiB of header each (a buffer of 64 to 80 KiB): a client's share of
  // 128 KiB holds one or two, the budget of 1 MiB twelve to sixteen.
  const cases = [
    { name: 'one client', from: OUTSIDE, conns: CAP, most: 2 },
    { name: 'a trusted proxy, held only by the budget', from: '127.0.0.1', conns: 24, most: 16 },
  ];
  const pad = `GET /api/checktoken HTTP/1.1\r\nHost: x\r\nX-Pad: ${'a'.repeat(60 * KiB)}`;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const conns = [];
      try {
        for (let i = 0; i < c.conns; i++) {
          const conn = new Conn(c.from);
          await conn.opened;
          conn.write(pad);
          conns.push(conn);
        }
        const refused = () => conns.filter((x) => x.ended).length;
        assert.ok(await conns[0].until(() => refused() >= c.conns - c.most), `refused ${refused()} of ${c.conns}`);
        for (const x of conns.filter((y) => y.ended)) assert.match(x.data, /^(HTTP\/1\.1 503 .*)?$/s);
        assert.ok(await bystanderServed(), 'the bystander is served');
        // Those held were kept whole: their requests are answered once their
        // headers end. A connection not refused yet may still be one the
        // server has not read to its end (on a busy machine), so each ends
        // either answered or refused, and the budget held a header at all.
        const open = conns.filter((x) => !x.ended);
        for (const k of open) k.write('\r\n\r\n');
        for (const k of open) {
          assert.ok(await k.until((x) => x.statuses.length > 0 || x.ended), 'the connection is answered');
          assert.match(k.data, /^(HTTP\/1\.1 (200|503) .*)?$/s, k.data.slice(0, 100));
        }
        assert.ok(open.some((k) => k.statuses[0] === 200), 'the budget holds a header at all');
      } finally {
        for (const x of conns) x.close();
      }
    });
  }
});

test('a body that trickles is cut off, one that keeps a fair rate is read', async (t) => {
  const token = mintToken(srv.key(), { id: '1' });
  const list = (length) => `POST /api/file/list HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ${token}\r\n` +
    `Content-Type: application/json\r\nContent-Length: ${length}\r\n\r\n`;
  const json = JSON.stringify({ driveid: '1', p_file_id: 'root', page: 1, limit: 50, keywords: 'k'.repeat(12000) });
  const cases = [
    {
      name: 'a route without sign-in: 10 bytes every 100 ms',
      header: 'POST /api/sendemailyanzhengma HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 65536\r\n\r\n',
      body: 'x'.repeat(65536), piece: 10, status: null,
    },
    {
      name: 'a signed-in route: 10 bytes every 100 ms',
      header: list(1 << 20), body: 'x'.repeat(1 << 20), piece: 10, status: null,
    },
    // 4,000 bytes a second for three seconds: past the time of its own, at
    // four times the least rate.
    { name: 'a signed-in route at a fair rate', header: list(json.length), body: json, piece: 400, status: 200 },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const conn = new Conn('127.0.0.1');
      await conn.opened;
      conn.write(c.header);
      let at = 0;
      const pace = setInterval(() => {
        if (at < c.body.length) conn.write(c.body.slice(at, at += c.piece));
      }, 100);
      try {
        assert.ok(await conn.until((x) => x.ended || x.statuses.length > 0, 20000), 'the server decided');
        if (c.status === null) {
          assert.ok(await conn.until((x) => x.ended), 'the connection is closed');
          assert.deepEqual(conn.statuses, [], conn.data.slice(0, 200));
          assert.ok(at < c.body.length, 'before the body was whole');
        } else {
          assert.equal(conn.statuses[0], c.status, conn.data.slice(0, 300));
        }
      } finally {
        clearInterval(pace);
        conn.close();
      }
    });
  }
});
