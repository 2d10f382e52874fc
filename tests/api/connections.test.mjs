// The connection side of the server: peers that go away mid-transfer,
// pipelined requests and large request bodies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { makeWorkdir, request, startServer } from './helpers/server.mjs';

let srv;
let dir;

before(async () => {
  dir = await makeWorkdir('karuv-conn');
  fs.mkdirSync(path.join(dir, 'assets'), { recursive: true });
  // Large enough that sendfile cannot finish before the peer closes.
  const fd = fs.openSync(path.join(dir, 'assets', 'big.bin'), 'w');
  fs.ftruncateSync(fd, 256 * 1024 * 1024);
  fs.closeSync(fd);
  srv = await startServer({ dir });
});

after(async () => { await srv?.kill(); });

function rawExchange(port, text, { closeAfterBytes } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    let got = 0;
    sock.on('data', (d) => {
      chunks.push(d);
      got += d.length;
      if (closeAfterBytes && got >= closeAfterBytes) {
        sock.resetAndDestroy();
        resolve(Buffer.concat(chunks));
      }
    });
    sock.on('end', () => resolve(Buffer.concat(chunks)));
    sock.on('close', () => resolve(Buffer.concat(chunks)));
    sock.on('error', (e) => (closeAfterBytes ? resolve(Buffer.concat(chunks)) : reject(e)));
    sock.write(text);
  });
}

test('a peer that drops a large download leaves the server serving', async () => {
  for (let i = 0; i < 5; i++) {
    const got = await rawExchange(srv.port, 'GET /front/assets/big.bin HTTP/1.1\r\nHost: x\r\n\r\n', { closeAfterBytes: 64 * 1024 });
    assert.match(got.toString('latin1', 0, 20), /^HTTP\/1\.1 200 /);
  }
  const res = await request(srv.port, { path: '/' });
  assert.equal(res.status, 200);
  assert.equal(srv.exited, null, srv.dump());
});

test('pipelined requests are answered in order on one connection', async () => {
  const text = 'GET /front/assets/favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n' +
    'HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n' +
    'GET /api/file/getusedcapacity?driveid=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n';
  const got = (await rawExchange(srv.port, text)).toString('latin1');
  const statuses = [...got.matchAll(/HTTP\/1\.1 (\d{3})/g)].map((m) => m[1]);
  assert.deepEqual(statuses, ['200', '200', '401']);
  assert.ok(got.endsWith('{"msg":"auth header is empty","status":401}'));
});

test('bodies above the in-memory limit are spooled and removed afterwards', async () => {
  const body = Buffer.alloc(3 * 1024 * 1024, 0x61);
  for (const headers of [{ 'Content-Length': String(body.length) }, { 'Transfer-Encoding': 'chunked' }]) {
    const res = await request(srv.port, { method: 'POST', path: '/api/nothing', headers, body });
    assert.equal(res.status, 200);
  }
  const spool = path.join(dir, 'tmp');
  assert.deepEqual(fs.existsSync(spool) ? fs.readdirSync(spool) : [], []);
});

test('a malformed request line gets 400 and the connection closes', async () => {
  const got = (await rawExchange(srv.port, 'GARBAGE\r\n\r\n')).toString('latin1');
  assert.match(got, /^HTTP\/1\.1 400 /);
});

test('request headers up to 64 KiB are read; larger ones answer 431', async () => {
  for (const [size, status] of [[7 * 1024, 200], [40 * 1024, 200], [63 * 1024, 200], [70 * 1024, 431]]) {
    const reply = await rawExchange(srv.port,
      `GET /api/checktoken HTTP/1.1\r\nHost: x\r\nX-Pad: ${'a'.repeat(size)}\r\nConnection: close\r\n\r\n`);
    assert.equal(reply.toString('latin1').split(' ')[1], String(status), `headers of ${size} bytes`);
  }
});
