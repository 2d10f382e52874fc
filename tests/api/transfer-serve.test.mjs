// The owner's stream routes of local drives (/d/file, /d/view) against the
// real binary: who gets which file, the download name, content types, and
// the range and conditional matrix of the file server.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { png } from './helpers/images.mjs';

let srv;
let cat;
let policy;
let alice; // { user, drive }
let bob;

const MTIME = 1600000000; // Sun, 13 Sep 2020 12:26:40 GMT
const LAST_MODIFIED = new Date(MTIME * 1000).toUTCString();
const before1 = new Date((MTIME - 1) * 1000).toUTCString();
const after1 = new Date((MTIME + 1) * 1000).toUTCString();
// Later than the server's clock: no date it could have sent.
const future = 'Fri, 01 Jan 2100 00:00:00 GMT';

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  policy = cat.addPolicy('local', { path: './files' });
  alice = cat.localDrive(policy);
  bob = cat.localDrive(policy);
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// A file row with its bytes on disk, modified at MTIME.
function put(owner, name, bytes, fields = {}) {
  const content = Buffer.isBuffer(bytes) ? bytes : Buffer.from(bytes);
  const row = cat.file(owner.drive, name, { size: content.length, ...fields });
  const p = cat.onDisk(owner.drive, row.path);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, content);
  fs.utimesSync(p, MTIME, MTIME);
  return row;
}

const get = (owner, p, headers = {}, method = 'GET') => srv.request({ method, path: p, headers: { ...owner.user.headers, ...headers } });
const fileUrl = (row, name = row.name) => `/d/file/${row.file_id}/${encodeURIComponent(name)}`;
const viewUrl = (row) => `/d/view/${row.file_id}/x`;

function assertRefused(res, msg) {
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.json(), { msg, status: -1 });
}

describe('/d/file and /d/view: which file', () => {
  test('the caller\'s own file, live or in the trash; never another user\'s; folders are not served', async () => {
    const mine = put(alice, 'mine.txt', 'alice bytes');
    const theirs = put(bob, 'theirs.txt', 'bob bytes');
    for (const url of [fileUrl, viewUrl]) {
      const res = await get(alice, url(mine));
      assert.equal(res.status, 200);
      assert.equal(res.text, 'alice bytes');
      assertRefused(await get(alice, url(theirs)), '获取文件失败');
      assertRefused(await get(alice, url({ file_id: crypto.randomBytes(20).toString('hex'), name: 'n' })), '获取文件失败');
    }
    const trashed = put(alice, 'old.txt', 'kept in the trash');
    cat.moveToTrash(trashed);
    fs.mkdirSync(cat.onDisk(alice.drive, '/trash'), { recursive: true });
    fs.renameSync(cat.onDisk(alice.drive, '/old.txt'), cat.onDisk(alice.drive, '/trash/old.txt'));
    assert.equal((await get(alice, fileUrl(trashed))).text, 'kept in the trash');
    assert.equal((await get(alice, viewUrl(trashed))).text, 'kept in the trash');

    const dir = cat.folder(alice.drive, 'docs');
    fs.mkdirSync(cat.onDisk(alice.drive, '/docs'), { recursive: true });
    assertRefused(await get(alice, fileUrl(dir)), '获取文件失败');
    assertRefused(await get(alice, viewUrl(dir)), '获取文件失败');

    // The token guard stands before both.
    const anon = await srv.request({ path: fileUrl(mine) });
    assert.equal(anon.status, 401);
  });

  test('drive and kind: another user\'s drive, a cloud drive', async () => {
    // A row of alice's that names bob's drive.
    const stray = put(alice, 'stray.txt', 'x');
    cat.set(stray, { drive_id: bob.drive.id });
    const oss = cat.addDrive(alice.user, cat.addPolicy('oss'));
    const cloud = cat.file(oss, 'cloud.txt');
    for (const url of [fileUrl, viewUrl]) {
      assertRefused(await get(alice, url(stray)), '获取存储空间失败');
      assertRefused(await get(alice, url(cloud)), '存储空间错误');
    }
  });

  test('bytes gone from the disk: /d/view refuses, /d/file is the file server\'s 404 with the name kept', async () => {
    const gone = put(alice, 'gone.txt', 'soon gone');
    fs.rmSync(cat.onDisk(alice.drive, gone.path));
    assertRefused(await get(alice, viewUrl(gone)), '打开文件失败');
    const res = await get(alice, fileUrl(gone));
    assert.equal(res.status, 404);
    assert.match(res.headers['content-type'], /^text\/plain/);
    assert.equal(res.headers['content-disposition'], 'attachment;filename="gone.txt"');
  });
});

describe('/d/file: the download name', () => {
  test('the name of the link, not the catalogue\'s, escaped as one quoted text', async () => {
    const row = put(alice, 'report.txt', 'report');
    const cases = [
      ['other.txt', 'attachment;filename="other.txt"'],
      ['a b.txt', 'attachment;filename="a b.txt"'],
      ['say "hi".txt', 'attachment;filename="say \\"hi\\".txt"'],
      ['back\\slash.txt', 'attachment;filename="back\\\\slash.txt"'],
      ['two\r\nlines.txt', 'attachment;filename="two  lines.txt"'],
      ['bell\x07\ttab.txt', 'attachment;filename="belltab.txt"'],
    ];
    for (const [name, want] of cases) {
      const res = await get(alice, fileUrl(row, name));
      assert.equal(res.status, 200, name);
      assert.equal(res.headers['content-disposition'], want, JSON.stringify(name));
      assert.equal(res.text, 'report');
    }
    // Non-ASCII names go out as UTF-8 bytes.
    const res = await get(alice, fileUrl(row, '报告.txt'));
    const raw = res.rawHeaders[res.rawHeaders.findIndex((h) => h.toLowerCase() === 'content-disposition') + 1];
    assert.equal(Buffer.from(raw, 'latin1').toString('utf8'), 'attachment;filename="报告.txt"');
  });
});

describe('/d/view: types', () => {
  test('by extension, else sniffed; user content is never sniffed by the browser, active types sandboxed', async () => {
    const picture = png(2, 2, 3, () => [255, 0, 0]);
    const cases = [
      ['a.png', picture, 'image/png', false],
      ['a.pdf', '%PDF-1.4\n%', 'application/pdf', false],
      ['a.mp4', 'not really', 'video/mp4', false],
      ['a.txt', 'plain', 'text/plain; charset=utf-8', false],
      ['main.go', 'package main\n', 'text/plain; charset=utf-8', false],
      ['blob.dat', picture, 'image/png', false],
      ['noext', Buffer.from([0, 1, 2, 3, 255]), 'application/octet-stream', false],
      ['page.html', '<html><script>alert(1)</script></html>', 'text/html; charset=utf-8', true],
      ['page.bin', '  <!DOCTYPE html><p>x', 'text/html; charset=utf-8', true],
      ['pic.svg', '<svg xmlns="http://www.w3.org/2000/svg"/>', 'image/svg+xml', true],
    ];
    for (const [name, bytes, type, sandboxed] of cases) {
      const row = put(alice, name, bytes);
      const res = await get(alice, viewUrl(row));
      assert.equal(res.status, 200, name);
      assert.equal(res.headers['content-type'], type, name);
      assert.equal(res.headers['x-content-type-options'], 'nosniff', name);
      assert.equal(res.headers['content-security-policy'], sandboxed ? 'sandbox' : undefined, name);
      assert.equal(res.headers['content-disposition'], undefined, name);
      assert.deepEqual(res.body, Buffer.from(bytes), name);
    }
  });
});

describe('ranges and conditions', () => {
  const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => 'abcdefghijklmnopqrstuvwxyz'[i % 26]).join(''));
  let row;
  before(() => { row = put(alice, 'letters.txt', bytes); });

  // name | request headers | status | body (range of the file, or '') | Content-Range
  const CASES = [
    ['whole', {}, 200, [0, 1000], undefined],
    ['first 100', { range: 'bytes=0-99' }, 206, [0, 100], 'bytes 0-99/1000'],
    ['middle', { range: 'bytes=500-509' }, 206, [500, 510], 'bytes 500-509/1000'],
    ['open end', { range: 'bytes=990-' }, 206, [990, 1000], 'bytes 990-999/1000'],
    ['suffix', { range: 'bytes=-10' }, 206, [990, 1000], 'bytes 990-999/1000'],
    ['past the end is cut', { range: 'bytes=995-5000' }, 206, [995, 1000], 'bytes 995-999/1000'],
    ['past what 64 bits hold is cut', { range: 'bytes=995-99999999999999999999' }, 206, [995, 1000], 'bytes 995-999/1000'],
    ['suffix longer than the file', { range: 'bytes=-5000' }, 206, [0, 1000], 'bytes 0-999/1000'],
    ['suffix longer than 64 bits hold', { range: 'bytes=-99999999999999999999' }, 206, [0, 1000], 'bytes 0-999/1000'],
    ['unsatisfiable', { range: 'bytes=1000-' }, 416, null, 'bytes */1000'],
    ['first byte past what 64 bits hold', { range: 'bytes=99999999999999999999-' }, 416, null, 'bytes */1000'],
    ['other unit is ignored', { range: 'items=0-9' }, 200, [0, 1000], undefined],
    ['unit names are case-insensitive', { range: 'Bytes=0-9' }, 206, [0, 10], 'bytes 0-9/1000'],
    ['overlapping set larger than the file goes whole', { range: 'bytes=0-999,0-999' }, 200, [0, 1000], undefined],
    ['If-Range at Last-Modified', { range: 'bytes=0-9', 'if-range': LAST_MODIFIED }, 206, [0, 10], 'bytes 0-9/1000'],
    ['If-Range older', { range: 'bytes=0-9', 'if-range': before1 }, 200, [0, 1000], undefined],
    ['If-Range newer', { range: 'bytes=0-9', 'if-range': after1 }, 200, [0, 1000], undefined],
    ['If-Range entity tag', { range: 'bytes=0-9', 'if-range': '"abc"' }, 200, [0, 1000], undefined],
    ['If-Unmodified-Since older', { 'if-unmodified-since': before1 }, 412, null, undefined],
    ['If-Unmodified-Since equal', { 'if-unmodified-since': LAST_MODIFIED, range: 'bytes=0-0' }, 206, [0, 1], 'bytes 0-0/1000'],
    ['If-Match other tag', { 'if-match': '"abc"' }, 412, null, undefined],
    ['If-Match any', { 'if-match': '*', range: 'bytes=1-1' }, 206, [1, 2], 'bytes 1-1/1000'],
    ['If-Modified-Since equal', { 'if-modified-since': LAST_MODIFIED }, 304, [0, 0], undefined],
    ['If-Modified-Since later', { 'if-modified-since': after1 }, 304, [0, 0], undefined],
    ['If-Modified-Since older', { 'if-modified-since': before1 }, 200, [0, 1000], undefined],
    ['If-Modified-Since later than now is ignored', { 'if-modified-since': future }, 200, [0, 1000], undefined],
    ['If-None-Match any', { 'if-none-match': '*' }, 304, [0, 0], undefined],
    ['If-None-Match other tag outweighs If-Modified-Since', { 'if-none-match': '"abc"', 'if-modified-since': LAST_MODIFIED }, 200, [0, 1000], undefined],
  ];

  for (const route of ['file', 'view']) {
    test(`/d/${route}: the matrix`, async () => {
      const url = route === 'file' ? fileUrl(row) : viewUrl(row);
      for (const [name, headers, status, span, contentRange] of CASES) {
        const res = await get(alice, url, headers);
        assert.equal(res.status, status, `${name}: ${res.text.slice(0, 80)}`);
        assert.equal(res.headers['content-range'], contentRange, name);
        if (span) {
          assert.deepEqual(res.body, bytes.subarray(...span), name);
          if (status !== 304) assert.equal(res.headers['content-length'], String(span[1] - span[0]), name);
        }
        if (status === 200 || status === 206 || status === 304) {
          assert.equal(res.headers['last-modified'], LAST_MODIFIED, name);
          // Saves replace these files in place: a browser asks again each time.
          assert.equal(res.headers['cache-control'], 'no-cache', name);
        }
        if (status === 200 || status === 206) {
          assert.equal(res.headers['accept-ranges'], 'bytes', name);
          assert.equal(res.headers['content-type'], 'text/plain; charset=utf-8', name);
        }
      }
    });
  }

  test('HEAD: the headers of GET, no body', async () => {
    for (const [headers, status, length] of [[{}, 200, '1000'], [{ range: 'bytes=0-99' }, 206, '100']]) {
      const res = await get(alice, fileUrl(row), headers, 'HEAD');
      assert.equal(res.status, status);
      assert.equal(res.headers['content-length'], length);
      assert.equal(res.headers['content-disposition'], 'attachment;filename="letters.txt"');
      assert.equal(res.body.length, 0);
    }
  });

  // Parts of a multipart/byteranges body: [{ headers, body }].
  function parts(res) {
    const m = /^multipart\/byteranges; boundary=(\S+)$/.exec(res.headers['content-type']);
    assert.ok(m, res.headers['content-type']);
    const text = res.body.toString('latin1');
    const sections = text.split(`--${m[1]}`);
    assert.equal(sections[0], '', 'the body opens with the first boundary');
    assert.equal(sections.at(-1), '--\r\n', 'and ends with the closing one');
    return sections.slice(1, -1).map((s) => {
      assert.ok(s.startsWith('\r\n') && s.endsWith('\r\n'), 'boundaries on lines of their own');
      const [head, ...rest] = s.slice(2, -2).split('\r\n\r\n');
      const headers = Object.fromEntries(head.split('\r\n').map((l) => l.split(': ')));
      return { headers, body: Buffer.from(rest.join('\r\n\r\n'), 'latin1') };
    });
  }

  test('several ranges: one multipart/byteranges body, in the order asked', async () => {
    const res = await get(alice, viewUrl(row), { range: 'bytes=0-9, 500-504,-3' });
    assert.equal(res.status, 206);
    assert.equal(res.headers['content-range'], undefined);
    assert.equal(Number(res.headers['content-length']), res.body.length);
    const got = parts(res);
    assert.deepEqual(got.map((p) => p.headers['Content-Range']), ['bytes 0-9/1000', 'bytes 500-504/1000', 'bytes 997-999/1000']);
    assert.ok(got.every((p) => p.headers['Content-Type'] === 'text/plain; charset=utf-8'));
    assert.deepEqual(got.map((p) => p.body.toString()), [bytes.subarray(0, 10), bytes.subarray(500, 505), bytes.subarray(997)].map(String));
  });

  test('several large ranges are streamed, not held', async () => {
    const big = crypto.randomBytes(3 * 1024 * 1024);
    const large = put(alice, 'large.bin', big);
    const res = await get(alice, fileUrl(large), { range: 'bytes=0-1499999,2000000-' });
    assert.equal(res.status, 206);
    const got = parts(res);
    assert.equal(got.length, 2);
    assert.equal(got[0].headers['Content-Range'], `bytes 0-1499999/${big.length}`);
    assert.equal(got[1].headers['Content-Range'], `bytes 2000000-${big.length - 1}/${big.length}`);
    assert.ok(got[0].body.equals(big.subarray(0, 1500000)));
    assert.ok(got[1].body.equals(big.subarray(2000000)));
    assert.equal(got[0].headers['Content-Type'], 'application/octet-stream');
    // Nothing is left behind in tmp.
    const tmp = path.join(srv.dir, 'tmp');
    assert.deepEqual(fs.existsSync(tmp) ? fs.readdirSync(tmp) : [], []);
  });

  test('an empty file: whole 200, any range 416', async () => {
    const empty = put(alice, 'empty.txt', '');
    const whole = await get(alice, viewUrl(empty));
    assert.equal(whole.status, 200);
    assert.equal(whole.headers['content-length'], '0');
    const ranged = await get(alice, viewUrl(empty), { range: 'bytes=0-' });
    assert.equal(ranged.status, 416);
    assert.equal(ranged.headers['content-range'], 'bytes */0');
  });
});
