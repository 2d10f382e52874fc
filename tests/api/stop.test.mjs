// The stop at SIGTERM and SIGINT, against the real binary: requests in
// flight finish, nothing new is taken, the database file is left whole and
// folded (no -wal), and the process ends with code 0 after one console line.
// Under the sanitizers a clean end also runs the leak check, whose finding
// would end the process with another code.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { canConnect, dbPath, makeWorkdir, openDb, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { until } from './helpers/waits.mjs';

const STOPPED = '系统已停止';

// The end of the process, with its console read to the end.
function ended(srv) {
  return new Promise((resolve) => srv.child.once('close', (code, signal) => resolve({ code, signal })));
}

// The listener is closed once the stop has begun.
const untilRefused = (port) => until(async () => !(await canConnect(port)), { every: 20, what: 'the listener closed' });

function assertStopped(srv, { code, signal }) {
  assert.deepEqual({ code, signal }, { code: 0, signal: null }, srv.dump());
  const lines = srv.stdout.split('\n').filter((l) => l !== '');
  assert.equal(lines.filter((l) => l === STOPPED).length, 1, srv.dump());
  assert.equal(lines.at(-1), STOPPED, srv.dump());
}

// No write-ahead log is left, and the file passes the engine's own check.
function assertDatabaseWhole(dir) {
  assert.equal(fs.existsSync(`${dbPath(dir)}-wal`), false, 'the log is folded into the file');
  const db = openDb(dir);
  try {
    assert.equal(db.pragma('integrity_check', { simple: true }), 'ok');
  } finally {
    db.close();
  }
}

// A 48 MiB file under assets/, served by /front with sendfile: more than the
// socket buffers hold, so a reader that pauses holds its request in flight.
function bigAsset(dir) {
  const block = crypto.randomBytes(1 << 20);
  const data = Buffer.concat(Array.from({ length: 48 }, () => block));
  fs.mkdirSync(path.join(dir, 'assets'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'assets', 'big.bin'), data);
  fs.writeFileSync(path.join(dir, 'assets', 'small.txt'), 'small');
  return crypto.createHash('sha256').update(data).digest('hex');
}

// A download whose response has begun and whose body is not read yet.
function pausedDownload(port) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/front/assets/big.bin', agent: false }, (res) => {
      res.pause();
      resolve({ req, res });
    });
    req.on('error', reject);
  });
}

function readAll(res) {
  return new Promise((resolve, reject) => {
    const hash = crypto.createHash('sha256');
    let bytes = 0;
    res.on('data', (c) => { hash.update(c); bytes += c.length; });
    res.on('end', () => resolve({ bytes, sha256: hash.digest('hex') }));
    res.on('error', reject);
    res.resume();
  });
}

test('SIGTERM: a slow download finishes, an idle connection is closed, nothing new is taken', async () => {
  const srv = await startServer();
  const end = ended(srv);
  const sha256 = bigAsset(srv.dir);

  // A kept-alive connection that has had its answer and waits.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const idle = await new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: srv.port, path: '/front/assets/small.txt', agent }, (res) => {
      res.resume();
      res.on('end', () => resolve(req.socket));
    });
    req.on('error', reject);
  });
  const idleClosed = new Promise((r) => idle.once('close', r));
  const { res } = await pausedDownload(srv.port);
  assert.equal(res.statusCode, 200);
  assert.equal(res.headers['content-length'], String(48 << 20));

  srv.child.kill('SIGTERM');
  await untilRefused(srv.port);
  await idleClosed;
  assert.deepEqual(await readAll(res), { bytes: 48 << 20, sha256 });
  assertStopped(srv, await end);
  assertDatabaseWhole(srv.dir);
  agent.destroy();
});

test('SIGTERM: a request body still arriving is read, and its edit is answered and kept', async () => {
  let srv = await startServer();
  const cat = new Catalogue(srv);
  const { user, drive, driveid } = cat.localDrive(cat.addPolicy('local', { path: './files' }));
  const a = cat.build(drive, { 'a.txt': 'a' })['/a.txt'];
  cat.close();
  const end = ended(srv);

  // The header first, with "Expect: 100-continue": the interim answer tells
  // that the request was taken and its body is awaited.
  const body = Buffer.from(JSON.stringify({ driveid, fileid: a.file_id, name: 'b.txt' }));
  const sock = net.connect({ port: srv.port, host: '127.0.0.1' });
  let got = '';
  sock.setEncoding('utf8');
  sock.on('data', (d) => { got += d; });
  const closed = new Promise((r) => sock.once('close', r));
  sock.write(['POST /api/file/rename HTTP/1.1', 'Host: 127.0.0.1', `Authorization: Bearer ${user.token}`,
    'Content-Type: application/json', `Content-Length: ${body.length}`, 'Expect: 100-continue', '', ''].join('\r\n'));
  await until(() => got.includes('100 Continue'), { every: 10, what: 'the interim answer' });
  sock.write(body.subarray(0, 10));

  srv.child.kill('SIGTERM');
  await untilRefused(srv.port);
  sock.write(body.subarray(10));
  await closed;
  const reply = got.slice(got.indexOf('\r\n\r\n') + 4);
  assert.match(reply, /^HTTP\/1\.1 200 OK\r\n/);
  assert.match(reply, /\r\nConnection: close\r\n/);
  assert.deepEqual(JSON.parse(reply.slice(reply.indexOf('\r\n\r\n') + 4)), { msg: '成功', status: 1 });
  assertStopped(srv, await end);
  assertDatabaseWhole(srv.dir);

  srv = await startServer({ dir: srv.dir });
  const again = new Catalogue(srv);
  try {
    assert.equal(again.row(a.file_id).name, 'b.txt');
    again.assertAgree(drive);
  } finally {
    again.close();
    await srv.kill();
  }
});

test('SIGINT ends an idle server the same way', async () => {
  const srv = await startServer();
  const end = ended(srv);
  srv.child.kill('SIGINT');
  assertStopped(srv, await end);
  assertDatabaseWhole(srv.dir);
});

// Whoever sees the port accept may stop the server at once, while its
// start-up still clears what an earlier run left in tmp/.
test('SIGTERM as soon as the port accepts, during the start-up clean-up, is a clean stop', async () => {
  const dir = await makeWorkdir();
  const tmp = path.join(dir, 'tmp');
  const old = Date.now() / 1000 - 8 * 86400;
  for (let i = 0; i < 3000; i += 1) {
    const d = path.join(tmp, crypto.createHash('sha1').update(String(i)).digest('hex'));
    fs.mkdirSync(d, { recursive: true });
    fs.writeFileSync(path.join(d, '0'), 'x');
    fs.utimesSync(d, old, old);
  }
  const srv = await startServer({ dir });
  const end = ended(srv);
  srv.child.kill('SIGTERM');
  assertStopped(srv, await end);
  assertDatabaseWhole(srv.dir);
});

test('a download that is never read does not hold the stop past its time', async () => {
  const srv = await startServer();
  const end = ended(srv);
  bigAsset(srv.dir);
  const { req } = await pausedDownload(srv.port);
  srv.child.kill('SIGTERM');
  assertStopped(srv, await end);
  assertDatabaseWhole(srv.dir);
  req.destroy();
});
