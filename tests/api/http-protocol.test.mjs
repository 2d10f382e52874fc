// The server's reading of HTTP/1.1 itself: requests whose length cannot be
// known or whose Host is missing or twice are refused (RFC 9112), and HEAD
// answers exactly what GET answers, without the body, on every road.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import zlib from 'node:zlib';
import { mintToken, request } from './helpers/server.mjs';
import { startSharing } from './helpers/shares.mjs';
import { addMount } from './helpers/webdav.mjs';

let srv;
let cat;
let sh;
let localPolicy;
before(async () => { ({ srv, cat, sh, localPolicy } = await startSharing()); });
after(async () => { await srv?.kill(); });

// Sends `text` on a connection of its own; what came back once the server
// closed its side.
function exchange(text) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port: srv.port, host: '127.0.0.1', allowHalfOpen: true });
    let got = '';
    sock.on('data', (d) => { got += d.toString('latin1'); });
    sock.on('end', () => { sock.destroy(); resolve(got); });
    sock.on('error', reject);
    sock.write(text);
  });
}

test('a request whose length cannot be known, or whose Host is not one, gets 400 and the connection ends', async (t) => {
  // Behind each request, one the server must never answer: a smuggled
  // request is one the server reads from another's body.
  const smuggled = 'GET /api/checktoken HTTP/1.1\r\nHost: x\r\n\r\n';
  const post = (fields, body = '') => `POST /api/nothing HTTP/1.1\r\n${fields.map((f) => `${f}\r\n`).join('')}\r\n${body}`;
  const cases = [
    { name: 'Transfer-Encoding xchunked with a Content-Length', text: post(['Host: x', 'Transfer-Encoding: xchunked', 'Content-Length: 5'], 'hello'), status: 400 },
    { name: 'Transfer-Encoding chunked, identity', text: post(['Host: x', 'Transfer-Encoding: chunked, identity', 'Content-Length: 5'], 'hello'), status: 400 },
    { name: 'Transfer-Encoding gzip alone', text: post(['Host: x', 'Transfer-Encoding: gzip'], '5\r\nhello\r\n0\r\n\r\n'), status: 400 },
    { name: 'HTTP/1.1 without Host', text: 'GET /api/checktoken HTTP/1.1\r\n\r\n', status: 400 },
    { name: 'HTTP/1.1 with two Host fields', text: 'GET /api/checktoken HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n', status: 400 },
    // What stays served.
    { name: 'Transfer-Encoding chunked', text: post(['Host: x', 'Transfer-Encoding: chunked'], '5\r\nhello\r\n0\r\n\r\n'), status: 200 },
    { name: 'Transfer-Encoding CHUNKED in capitals', text: post(['Host: x', 'Transfer-Encoding: CHUNKED'], '5\r\nhello\r\n0\r\n\r\n'), status: 200 },
    { name: 'HTTP/1.0 without Host', text: 'GET /api/checktoken HTTP/1.0\r\n\r\n', status: 200, alone: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const text = c.alone ? c.text : `${c.text}${smuggled.replace('\r\n\r\n', '\r\nConnection: close\r\n\r\n')}`;
      const got = await exchange(text);
      const statuses = [...got.matchAll(/^HTTP\/1\.[01] (\d{3})/gm)].map((m) => Number(m[1]));
      if (c.status === 400) {
        assert.deepEqual(statuses, [400], got.slice(0, 300));
        assert.match(got, /\r\nConnection: close\r\n/);
      } else {
        assert.equal(statuses[0], c.status, got.slice(0, 300));
        if (!c.alone) assert.deepEqual(statuses, [200, 200], 'the next request on the connection is answered');
      }
    });
  }
});

test('a body in a transfer coding the server does not undo gets 501 and nothing of it is kept', async (t) => {
  const text = 'a line of the file\n'.repeat(170);
  const coded = { gzip: zlib.gzipSync(text), deflate: zlib.deflateSync(text), br: zlib.brotliCompressSync(text) };
  const chunked = (bytes) => Buffer.concat([Buffer.from(`${bytes.length.toString(16)}\r\n`), bytes, Buffer.from('\r\n0\r\n\r\n')]);
  const { user, drive } = cat.localDrive(localPolicy);
  const dav = await addMount(cat, user, drive);
  const smuggled = 'GET /api/checktoken HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n';
  const cases = [
    { fields: ['Transfer-Encoding: gzip, chunked'], coding: 'gzip' },
    { fields: ['Transfer-Encoding: deflate, chunked'], coding: 'deflate' },
    { fields: ['Transfer-Encoding: br, chunked'], coding: 'br' },
    { fields: ['Transfer-Encoding: gzip', 'Transfer-Encoding: chunked'], coding: 'gzip' },
    { fields: ['Transfer-Encoding: identity, chunked'], coding: 'gzip' },
  ];
  for (const c of cases) {
    for (const [method, p, auth] of [['POST', '/api/checktoken', []], ['PUT', `/webdav/${c.coding}-${cases.indexOf(c)}.txt`, [`Authorization: ${dav.auth}`]]]) {
      await t.test(`${method} ${p} with ${c.fields.join(' and ')}`, async () => {
        const head = `${method} ${p} HTTP/1.1\r\nHost: x\r\n${[...auth, ...c.fields].map((f) => `${f}\r\n`).join('')}\r\n`;
        const got = await exchange(Buffer.concat([Buffer.from(head), chunked(coded[c.coding]), Buffer.from(smuggled)]));
        const statuses = [...got.matchAll(/^HTTP\/1\.[01] (\d{3})/gm)].map((m) => Number(m[1]));
        assert.deepEqual(statuses, [501], got.slice(0, 300));
        assert.match(got, /\r\nConnection: close\r\n/);
        if (method === 'PUT') {
          assert.equal(fs.existsSync(cat.onDisk(drive, p.slice('/webdav'.length))), false, 'no file is stored');
          assert.equal(cat.db.prepare('SELECT COUNT(*) AS n FROM karuv_files WHERE drive_id=?').get(drive.id).n, 0, 'no row is written');
        }
      });
    }
  }
  // The same bodies framed by chunked alone are the client's bytes as sent.
  await t.test('PUT with Transfer-Encoding: chunked stores what was sent', async () => {
    const head = `PUT /webdav/plain.gz HTTP/1.1\r\nHost: x\r\nAuthorization: ${dav.auth}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n`;
    const got = await exchange(Buffer.concat([Buffer.from(head), chunked(coded.gzip)]));
    assert.match(got, /^HTTP\/1\.1 201 /, got.slice(0, 300));
    assert.deepEqual(fs.readFileSync(cat.onDisk(drive, '/plain.gz')), coded.gzip);
  });
});

// A response's head as a client sees it: status and fields in order, the
// Date left out (it may move on between two requests).
async function head(method, p, headers) {
  const res = await request(srv.port, { method, path: p, headers });
  const fields = [];
  for (let i = 0; i < res.rawHeaders.length; i += 2) {
    if (res.rawHeaders[i].toLowerCase() !== 'date') fields.push(`${res.rawHeaders[i]}: ${res.rawHeaders[i + 1]}`);
  }
  return { status: res.status, fields, body: res.body.length };
}

test('HEAD answers what GET answers, without the body, on every kind of route', async (t) => {
  const { user, drive } = cat.localDrive(localPolicy);
  const rows = cat.build(drive, { 'doc.txt': 'some text', dir: { 'inner.txt': 'inner' } });
  const file = rows['/doc.txt'];
  const share = sh.add(file, { hasview: 1, hasdown: 1 });
  const folderShare = sh.add(rows['/dir'], { hasview: 1, hasdown: 1 });
  const token = mintToken(srv.key(), { id: String(user.id) });
  const bearer = { Authorization: `Bearer ${token}` };
  const cases = [
    { name: 'a share with a trailing slash (redirected)', path: `/p/${share.share_id}/` },
    { name: 'an unknown share with a trailing slash', path: '/p/nothing/' },
    { name: 'a share of a file', path: `/p/${share.share_id}` },
    { name: 'a share of a folder', path: `/p/${folderShare.share_id}` },
    { name: 'a shared file downloaded', path: `/sdown/${share.share_id}/${file.file_id}/doc.txt` },
    { name: 'a shared file viewed', path: `/sview/${share.share_id}/${file.file_id}/doc.txt` },
    { name: 'an own file by token', path: `/d/file/${file.file_id}/doc.txt?token=${token}` },
    { name: 'an own file without a token', path: `/d/file/${file.file_id}/doc.txt` },
    { name: 'an API route', path: '/api/checktoken', headers: bearer },
    { name: 'a guarded API route refused', path: '/api/file/getusedcapacity?driveid=1' },
    { name: 'a guarded API route', path: `/api/file/getusedcapacity?driveid=${drive.id}`, headers: bearer },
    { name: 'a built-in front-end file', path: '/front/assets/favicon.ico' },
    { name: 'a path no route takes', path: '/nowhere/at/all' },
    { name: 'a POST route asked with GET', path: '/api/file/list' },
    { name: 'WebDAV without credentials', path: '/webdav/' },
    { name: 'the office viewer without a file', path: '/officepreview' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const get = await head('GET', c.path, c.headers);
      const hd = await head('HEAD', c.path, c.headers);
      assert.equal(hd.status, get.status);
      assert.deepEqual(hd.fields, get.fields);
      assert.equal(hd.body, 0);
    });
  }
});
