// The WebDAV handler against the real binary: every method's answers and
// bodies, locks and the If header, the 207 and lock bodies byte for byte,
// and, after every write (refused and failed ones included), a catalogue
// that tells the same tree as the disk.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { killWhenChanged, mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, davRequest, hrefs, XML_DECL } from './helpers/webdav.mjs';
import { pause } from './helpers/waits.mjs';

let srv;
let cat;
let local;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  local = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');

// A user with a local drive, a mount of its root and the request function.
async function fixture(layout = {}) {
  const { user, drive } = cat.localDrive(local);
  const rows = cat.build(drive, layout);
  const dav = await addMount(cat, user, drive);
  const req = (method, p, opts) => davRequest(srv, dav, method, p, opts);
  const row = (p) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, p);
  const agree = () => cat.assertAgree(drive);
  const dest = (p) => `http://127.0.0.1:${srv.port}${p}`;
  return { user, drive, rows, dav, req, row, agree, dest };
}

function leftovers(dir) {
  const out = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.name.startsWith('.karuv-put-')) out.push(path.join(d, e.name));
      if (e.isDirectory()) walk(path.join(d, e.name));
    }
  };
  walk(dir);
  return out;
}

describe('PUT, GET and the catalogue', () => {
  test('a new file gets its row, an overwrite keeps the row with a new file id, hash and size', async () => {
    const f = await fixture({ docs: {} });
    const put = await f.req('PUT', '/webdav/docs/REPORT.PDF', { body: 'first' });
    assert.equal(put.status, 201);
    assert.equal(put.text, 'Created');
    assert.match(put.headers.etag, /^"[0-9a-f]+"$/);
    const r1 = f.row('/docs/REPORT.PDF');
    assert.deepEqual(
      [r1.uid, r1.p_file_id, r1.name, r1.file_extension, r1.category, r1.content_hash, r1.content_hash_name, r1.content_type, r1.size, r1.type, r1.deep, r1.status],
      [f.user.id, f.rows['/docs'].file_id, 'REPORT.PDF', 'pdf', 'doc', sha1('first'), 'sha1', 'application/pdf', 5, 'file', 2, 1]);
    assert.match(r1.file_id, /^[0-9a-f]{40}$/);
    const top = await f.req('PUT', '/webdav/.profile', { body: '' });
    assert.equal(top.status, 201);
    assert.deepEqual([f.row('/.profile').p_file_id, f.row('/.profile').deep, f.row('/.profile').file_extension], ['root', 1, 'profile']);

    const again = await f.req('PUT', '/webdav/docs/REPORT.PDF', { body: 'second, longer' });
    assert.deepEqual([again.status, again.text], [204, '']);
    const r2 = f.row('/docs/REPORT.PDF');
    assert.deepEqual([r2.id, r2.addtime, r2.name], [r1.id, r1.addtime, r1.name]);
    assert.notEqual(r2.file_id, r1.file_id);
    assert.deepEqual([r2.content_hash, r2.size], [sha1('second, longer'), 14]);
    const get = await f.req('GET', '/webdav/docs/REPORT.PDF');
    assert.equal(get.text, 'second, longer');
    assert.equal(get.headers.etag, again.headers.etag);
    f.agree();
  });

  test('a body spooled to disk is moved into place whole', async () => {
    const f = await fixture();
    const big = crypto.randomBytes(6 << 20);
    const put = await f.req('PUT', '/webdav/big.bin', { body: big, timeoutMs: 60000 });
    assert.equal(put.status, 201);
    assert.equal(f.row('/big.bin').content_hash, sha1(big));
    assert.equal(f.row('/big.bin').size, big.length);
    assert.ok(fs.readFileSync(cat.onDisk(f.drive, 'big.bin')).equals(big));
    assert.deepEqual(leftovers(cat.diskRoot(f.drive)), []);
    f.agree();
  });

  test('refused and failed PUTs leave the old file, its row and no temporary file', async () => {
    const f = await fixture({ 'keep.txt': 'old' });
    fs.mkdirSync(cat.onDisk(f.drive, 'norow'));
    const cases = [
      ['a folder on disk without a row', '/webdav/norow/x.txt', 500],
      ['a missing parent folder', '/webdav/missing/x.txt', 409],
      ['a file as parent folder', '/webdav/keep.txt/x.txt', 409],
      ['a folder as target', '/webdav/norow', 405],
      ['the mount root', '/webdav', 405],
      ['a name with a control character', '/webdav/a%0Ab.txt', 400],
    ];
    for (const [what, p, status] of cases) {
      const res = await f.req('PUT', p, { body: 'new' });
      assert.equal(res.status, status, what);
    }
    assert.ok(!fs.existsSync(cat.onDisk(f.drive, 'norow/x.txt')));
    fs.rmdirSync(cat.onDisk(f.drive, 'norow'));
    assert.deepEqual(leftovers(cat.diskRoot(f.drive)), []);
    f.agree();
  });

  test('a client that hangs up during a PUT changes nothing', async () => {
    const f = await fixture({ 'keep.txt': 'old' });
    const before = f.row('/keep.txt');
    await new Promise((resolve) => {
      const s = net.connect(srv.port, '127.0.0.1', () => {
        s.write(`PUT /webdav/keep.txt HTTP/1.1\r\nHost: x\r\nAuthorization: ${f.dav.auth}\r\nContent-Length: ${8 << 20}\r\n\r\n`);
        s.write(Buffer.alloc(2 << 20, 1), () => pause(200).then(() => { s.destroy(); resolve(); }));
      });
    });
    await pause(300); // time for a write, were one made
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'keep.txt'), 'utf8'), 'old');
    assert.deepEqual(f.row('/keep.txt'), before);
    assert.deepEqual(leftovers(cat.diskRoot(f.drive)), []);
    f.agree();
  });

  test('100-continue goes out only after the guard has admitted the request', async () => {
    const f = await fixture();
    const first = (auth) => new Promise((resolve, reject) => {
      const s = net.connect(srv.port, '127.0.0.1', () => {
        s.write(`PUT /webdav/e.txt HTTP/1.1\r\nHost: x\r\nAuthorization: ${auth}\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n`);
      });
      let got = '';
      s.on('data', (d) => {
        got += d;
        if (got.includes('\r\n\r\n')) {
          const line = got.split('\r\n')[0];
          if (line.includes(' 100 ')) {
            s.write('hello');
            got = '';
            return;
          }
          s.destroy();
          resolve(line);
        }
      });
      s.on('error', reject);
    });
    assert.match(await first('Basic bm9ib2R5OnNlY3JldA=='), /^HTTP\/1\.1 401/);
    assert.match(await first(f.dav.auth), /^HTTP\/1\.1 201/);
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'e.txt'), 'utf8'), 'hello');
    f.agree();
  });

  test('GET serves ranges and entity-tag conditions; folders and odd paths are refused', async () => {
    const f = await fixture({ d: { 'f.txt': '0123456789' } });
    const get = await f.req('GET', '/webdav/d/f.txt');
    const etag = get.headers.etag;
    assert.equal(get.headers['x-content-type-options'], 'nosniff');
    assert.equal((await f.req('GET', '/webdav/d/f.txt', { headers: { range: 'bytes=2-4' } })).text, '234');
    assert.equal((await f.req('GET', '/webdav/d/f.txt', { headers: { 'if-none-match': etag } })).status, 304);
    assert.equal((await f.req('GET', '/webdav/d/f.txt', { headers: { 'if-match': '"other"' } })).status, 412);
    assert.equal((await f.req('GET', '/webdav/d/f.txt', { headers: { 'if-match': etag } })).status, 200);
    const head = await f.req('HEAD', '/webdav/d/f.txt');
    assert.deepEqual([head.status, head.headers['content-length'], head.text], [200, '10', '']);
    const dir = await f.req('GET', '/webdav/d');
    assert.deepEqual([dir.status, dir.text], [405, 'Method Not Allowed']);
    assert.deepEqual([(await f.req('GET', '/webdav/d%5Cf.txt')).status, (await f.req('GET', '/webdav/nope')).text], [404, 'Not Found']);
    assert.equal((await f.req('GET', '/webdav/d/../../../etc/passwd')).status, 404);
    for (const m of ['PATCH', 'TRACE']) assert.deepEqual([(await f.req(m, '/webdav/d/f.txt')).status, (await f.req(m, '/webdav/d/f.txt')).text], [400, 'Bad Request'], m);
  });
});

describe('MKCOL and DELETE', () => {
  test('MKCOL answers and records folders', async () => {
    const f = await fixture({ a: {} });
    const cases = [
      ['a new folder', '/webdav/a/b', {}, 201, 'Created'],
      ['an existing folder', '/webdav/a/b', {}, 405, 'Method Not Allowed'],
      ['a missing parent', '/webdav/x/y', {}, 409, 'Conflict'],
      ['a body', '/webdav/a/c', { body: '<x/>' }, 415, 'Unsupported Media Type'],
    ];
    for (const [what, p, opts, status, text] of cases) {
      const res = await f.req('MKCOL', p, opts);
      assert.deepEqual([res.status, res.text], [status, text], what);
    }
    const b = f.row('/a/b');
    assert.deepEqual([b.type, b.p_file_id, b.deep, b.name, b.status], ['folder', f.rows['/a'].file_id, 2, 'b', 1]);
    // A row of the name that is already there is kept, not doubled.
    const ghost = cat.folder(f.drive, 'ghost');
    assert.equal((await f.req('MKCOL', '/webdav/ghost')).status, 201);
    assert.equal(f.row('/ghost').file_id, ghost.file_id);
    // A folder on disk that the catalogue does not know: no folder below it stays.
    fs.mkdirSync(cat.onDisk(f.drive, 'norow'));
    assert.equal((await f.req('MKCOL', '/webdav/norow/sub')).status, 500);
    assert.ok(!fs.existsSync(cat.onDisk(f.drive, 'norow/sub')));
    fs.rmdirSync(cat.onDisk(f.drive, 'norow'));
    f.agree();
  });

  test('DELETE removes the item and every row below it', async () => {
    const f = await fixture({ a: { 'x.txt': 'x', s: { 'y.txt': 'y' } }, 'keep.txt': 'k' });
    const del = await f.req('DELETE', '/webdav/a');
    assert.deepEqual([del.status, del.text], [204, '']);
    assert.equal(cat.rowsOf(f.drive).length, 1);
    assert.equal((await f.req('DELETE', '/webdav/a')).status, 404);
    assert.deepEqual([(await f.req('DELETE', '/webdav')).status, (await f.req('DELETE', '/webdav/')).status], [405, 405]);
    fs.writeFileSync(cat.onDisk(f.drive, 'loose.txt'), 'no row');
    assert.equal((await f.req('DELETE', '/webdav/loose.txt')).status, 204);
    f.agree();
    assert.ok(fs.existsSync(cat.onDisk(f.drive, 'keep.txt')));
  });
});

describe('MOVE and COPY', () => {
  test('MOVE of a folder rewrites its row and every row below it in one step', async () => {
    const { user, drive } = cat.localDrive(local);
    const rows = cat.build(drive, { docs: { a: { 'x.txt': 'x', s: { 'y.txt': 'y' } }, b: {} } });
    const dav = await addMount(cat, user, drive, { fileid: rows['/docs'].file_id });
    const res = await davRequest(srv, dav, 'MOVE', '/webdav/a', { headers: { destination: `http://127.0.0.1:${srv.port}/webdav/b/a` } });
    assert.equal(res.status, 201);
    const byPath = Object.fromEntries(cat.rowsOf(drive).map((r) => [r.path, r]));
    assert.deepEqual(byPath['/docs/b/a'].p_file_id, rows['/docs/b'].file_id);
    for (const [from, to, deep] of [['/docs/a', '/docs/b/a', 3], ['/docs/a/x.txt', '/docs/b/a/x.txt', 4], ['/docs/a/s', '/docs/b/a/s', 4], ['/docs/a/s/y.txt', '/docs/b/a/s/y.txt', 5]]) {
      assert.deepEqual([byPath[to].file_id, byPath[to].deep, byPath[to].status], [rows[from].file_id, deep, 1], to);
    }
    cat.assertAgree(drive);
  });

  test('MOVE answers its refusals and changes nothing with them', async () => {
    const f = await fixture({ a: { 'x.txt': 'x' }, b: {}, 'f.txt': 'f', 'g.txt': 'g' });
    fs.mkdirSync(cat.onDisk(f.drive, 'norow'));
    const cases = [
      ['onto an existing file with Overwrite F', '/webdav/f.txt', f.dest('/webdav/g.txt'), { overwrite: 'F' }, 412],
      ['into a folder without a row', '/webdav/f.txt', f.dest('/webdav/norow/f.txt'), {}, 403],
      ['into itself', '/webdav/a', f.dest('/webdav/a/in'), {}, 403],
      ['onto its own ancestor', '/webdav/a/x.txt', f.dest('/webdav/a'), { overwrite: 'T' }, 403],
      ['onto itself', '/webdav/a', f.dest('/webdav/a/'), {}, 403],
      ['a missing source', '/webdav/none', f.dest('/webdav/n2'), {}, 404],
      ['Depth 0', '/webdav/a', f.dest('/webdav/c'), { depth: '0' }, 400],
      ['another host', '/webdav/a', 'http://elsewhere.example/webdav/c', {}, 502],
      ['outside the prefix', '/webdav/a', f.dest('/other/c'), {}, 404],
      ['the prefix alone', '/webdav/a', f.dest('/webdav'), {}, 502],
      ['no destination', '/webdav/a', undefined, {}, 400],
    ];
    for (const [what, src, destination, headers, status] of cases) {
      const h = { ...headers };
      if (destination) h.destination = destination;
      assert.equal((await f.req('MOVE', src, { headers: h })).status, status, what);
    }
    fs.rmdirSync(cat.onDisk(f.drive, 'norow'));
    f.agree();
  });

  test('MOVE accepts a Destination without a host, keeps "#" literal, and replaces what it overwrites', async () => {
    const f = await fixture({ a: { 'x.txt': 'x' }, b: { 'old.txt': 'o', deep: { 'z.txt': 'z' } }, 'f.txt': 'f' });
    assert.equal((await f.req('MOVE', '/webdav/f.txt', { headers: { destination: '/webdav/a/f%20%231.txt' } })).status, 201);
    assert.equal(f.row('/a/f #1.txt').file_id, f.rows['/f.txt'].file_id);
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'a/f #1.txt'), 'utf8'), 'f');
    const res = await f.req('MOVE', '/webdav/a', { headers: { destination: f.dest('/webdav/b'), overwrite: 'T' } });
    assert.equal(res.status, 204);
    assert.equal(f.row('/b').file_id, f.rows['/a'].file_id);
    assert.equal(f.row('/b/old.txt'), undefined, 'the replaced rows are gone');
    assert.equal(f.row('/b/deep/z.txt'), undefined);
    f.agree();
    // A file of the mount root becomes a top-level item.
    assert.equal((await f.req('MOVE', '/webdav/b/x.txt', { headers: { destination: f.dest('/webdav/top.txt') } })).status, 201);
    assert.deepEqual([f.row('/top.txt').p_file_id, f.row('/top.txt').deep], ['root', 1]);
    f.agree();
  });

  test('COPY writes rows for everything it makes, and reuses or replaces rows', async () => {
    const f = await fixture({ d: { 'Report.PDF': 'pdf', sub: { 'in.txt': 'in', deeper: { 'z.md': 'z' } }, 'plain': 'p' }, other: {} });
    const copy = (src, dst, headers = {}) => f.req('COPY', src, { headers: { destination: f.dest(dst), ...headers } });
    assert.equal((await copy('/webdav/d/Report.PDF', '/webdav/d/Report copy.PDF')).status, 201);
    const c = f.row('/d/Report copy.PDF');
    assert.deepEqual([c.file_extension, c.category, c.content_hash_name, c.content_type, c.content_hash, c.size, c.deep],
      ['pdf', 'doc', 'sha1', 'application/pdf', sha1('pdf'), 3, 2]);
    assert.equal((await copy('/webdav/d/plain', '/webdav/d/plain2')).status, 201);
    assert.equal(f.row('/d/plain2').file_extension, '');
    const cases = [
      ['a missing source', '/webdav/d/none', '/webdav/d/none2', {}, 404],
      ['Depth 1', '/webdav/d/sub', '/webdav/d/sub2', { depth: '1' }, 400],
      ['onto a file with Overwrite F', '/webdav/d/plain', '/webdav/d/plain2', { overwrite: 'F' }, 412],
    ];
    for (const [what, src, dst, headers, status] of cases) assert.equal((await copy(src, dst, headers)).status, status, what);

    // A file over a file keeps that row, with a new file id.
    const before = f.row('/d/plain2');
    assert.equal((await copy('/webdav/d/Report.PDF', '/webdav/d/plain2')).status, 204);
    const after = f.row('/d/plain2');
    assert.equal(after.id, before.id);
    assert.notEqual(after.file_id, before.file_id);
    assert.deepEqual([after.content_hash, after.size], [sha1('pdf'), 3]);

    assert.equal((await copy('/webdav/d/sub', '/webdav/d/flat', { depth: '0' })).status, 201);
    assert.deepEqual(cat.rowsOf(f.drive).filter((r) => r.path.startsWith('/d/flat')).map((r) => r.path), ['/d/flat']);
    assert.equal((await copy('/webdav/d/sub', '/webdav/d/tree')).status, 201);
    assert.ok(f.row('/d/tree/deeper/z.md'));
    // A folder over a folder replaces its rows.
    assert.equal((await copy('/webdav/d/sub', '/webdav/d/flat')).status, 204);
    assert.ok(f.row('/d/flat/deeper/z.md'));
    // A file over a folder: the folder's rows go.
    assert.equal((await copy('/webdav/d/plain', '/webdav/d/tree')).status, 204);
    assert.equal(f.row('/d/tree').type, 'file');
    assert.equal(f.row('/d/tree/deeper/z.md'), undefined);
    f.agree();
  });
});

describe('PROPFIND and PROPPATCH', () => {
  const allprop = '<?xml version="1.0" encoding="utf-8"?><D:propfind xmlns:D="DAV:"><D:allprop/></D:propfind>';

  test('Depth 1 lists the folder and its children, escaped hrefs, folders ending in "/"', async () => {
    const f = await fixture({ '目录 #1': { 'a&b.txt': 'x', 'sub': {} } });
    const res = await f.req('PROPFIND', '/webdav/%E7%9B%AE%E5%BD%95%20%231/', { headers: { depth: '1' } });
    assert.equal(res.status, 207);
    assert.equal(res.headers['content-type'], 'text/xml; charset=utf-8');
    assert.ok(res.text.startsWith(`${XML_DECL}<D:multistatus xmlns:D="DAV:"><D:response><D:href>`), res.text.slice(0, 120));
    assert.ok(res.text.includes('<D:href>/webdav/%E7%9B%AE%E5%BD%95%20%231/</D:href>'));
    assert.deepEqual(hrefs(res.text).sort(), ['/webdav/目录 #1/', '/webdav/目录 #1/a&b.txt', '/webdav/目录 #1/sub/']);
    assert.ok(res.text.includes('<D:displayname>a&amp;b.txt</D:displayname>'));
    const root = await f.req('PROPFIND', '/webdav', { headers: { depth: '0' } });
    assert.deepEqual(hrefs(root.text), ['/webdav/']);
    assert.ok(root.text.includes('<D:displayname></D:displayname>'), 'the mount root has an empty display name');
    assert.equal((await f.req('PROPFIND', '/webdav/none', { headers: { depth: '0' } })).status, 404);
  });

  test('allprop of a folder and a file answer their live properties byte for byte', async () => {
    const f = await fixture({ dir: { 'f.txt': 'x'.repeat(1024) } });
    const file = cat.onDisk(f.drive, 'dir/f.txt');
    const when = new Date('2021-01-01T00:00:00Z');
    fs.utimesSync(file, when, when);
    fs.utimesSync(cat.onDisk(f.drive, 'dir'), when, when);
    const lock = '<D:lockentry xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>';
    const date = 'Fri, 01 Jan 2021 00:00:00 GMT';
    const dirRes = await f.req('PROPFIND', '/webdav/dir', { headers: { depth: '0' }, body: allprop });
    assert.equal(dirRes.text, `${XML_DECL}<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/dir/</D:href><D:propstat><D:prop>`
      + '<D:resourcetype><D:collection xmlns:D="DAV:"/></D:resourcetype><D:displayname>dir</D:displayname>'
      + `<D:getlastmodified>${date}</D:getlastmodified><D:supportedlock>${lock}</D:supportedlock>`
      + '<D:lockdiscovery></D:lockdiscovery></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>');
    const fileRes = await f.req('PROPFIND', '/webdav/dir/f.txt', { headers: { depth: '0' } });
    assert.equal(fileRes.text, `${XML_DECL}<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/dir/f.txt</D:href><D:propstat><D:prop>`
      + '<D:resourcetype></D:resourcetype><D:displayname>f.txt</D:displayname><D:getcontentlength>1024</D:getcontentlength>'
      + `<D:getlastmodified>${date}</D:getlastmodified><D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>`
      + `<D:getetag>"1655f29d787c0000400"</D:getetag><D:supportedlock>${lock}</D:supportedlock>`
      + '<D:lockdiscovery></D:lockdiscovery></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>');
  });

  test('named properties split into found and not found; bodies are read strictly', async () => {
    const f = await fixture({ dir: { 'f.bin': 'x' } });
    const named = '<?xml version="1.0"?><propfind xmlns="DAV:"><prop><getcontentlength/><creationdate/><x:foo xmlns:x="http://example.com/ns/"/></prop></propfind>';
    const res = await f.req('PROPFIND', '/webdav/dir', { headers: { depth: '0' }, body: named });
    assert.ok(res.text.includes('<D:propstat><D:prop><D:getcontentlength></D:getcontentlength><D:creationdate></D:creationdate>'
      + '<ns:foo xmlns:ns="http://example.com/ns/"></ns:foo></D:prop><D:status>HTTP/1.1 404 Not Found</D:status>'), res.text);
    const names = await f.req('PROPFIND', '/webdav/dir/f.bin', { headers: { depth: '0' }, body: '<propfind xmlns="DAV:"><propname/></propfind>' });
    assert.ok(names.text.includes('<D:getetag></D:getetag>') && names.text.includes('<D:getcontentlength></D:getcontentlength>'), 'names without values');
    const bad = [
      ['white space only', ' '],
      ['a comment only', '<!-- x -->'],
      ['another root', '<D:propertyupdate xmlns:D="DAV:"/>'],
      ['a property with content', '<propfind xmlns="DAV:"><prop><getetag> </getetag></prop></propfind>'],
      ['an empty prop', '<propfind xmlns="DAV:"><prop/></propfind>'],
      ['include without allprop', '<propfind xmlns="DAV:"><include><getetag/></include></propfind>'],
      ['allprop and prop', '<propfind xmlns="DAV:"><allprop/><prop><getetag/></prop></propfind>'],
      ['an undeclared namespace prefix', '<propfind xmlns="DAV:" xmlns:bar=""><prop><bar:foo/></prop></propfind>'],
      ['a version other than 1.0', '<?xml version="1.1"?><propfind xmlns="DAV:"><allprop/></propfind>'],
      ['another encoding', '<?xml version="1.0" encoding="ISO-8859-1"?><propfind xmlns="DAV:"><allprop/></propfind>'],
      ['an entity declaration', '<!DOCTYPE p [<!ENTITY e "x">]><propfind xmlns="DAV:"><allprop/>&e;</propfind>'],
      ['an invalid Depth', null],
    ];
    for (const [what, body] of bad) {
      const r = body === null
        ? await f.req('PROPFIND', '/webdav/dir', { headers: { depth: '2' } })
        : await f.req('PROPFIND', '/webdav/dir', { headers: { depth: '0' }, body });
      assert.deepEqual([r.status, r.text], [400, 'Bad Request'], what);
    }
    const ok = await f.req('PROPFIND', '/webdav/dir', { headers: { depth: '0' }, body: '<propfind xmlns="DAV:"><allprop/><include><getetag/></include></propfind>trailing <junk' });
    assert.equal(ok.status, 207, 'nothing after the root element is read');
  });

  test('PROPPATCH refuses every change: protected names 403 with their error, the rest 424 or 403', async () => {
    const f = await fixture({ dir: { 'f.txt': 'x' } });
    const set = (props) => `<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://example.com/z/"><D:set><D:prop>${props}</D:prop></D:set></D:propertyupdate>`;
    const res = await f.req('PROPPATCH', '/webdav/dir/f.txt', { body: set('<D:displayname>n</D:displayname><Z:a>1</Z:a>') });
    assert.equal(res.status, 207);
    assert.equal(res.text, `${XML_DECL}<D:multistatus xmlns:D="DAV:"><D:response><D:href>/webdav/dir/f.txt</D:href>`
      + '<D:propstat><D:prop><D:displayname></D:displayname></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status>'
      + '<D:error><D:cannot-modify-protected-property xmlns:D="DAV:"/></D:error></D:propstat>'
      + '<D:propstat><D:prop><z:a xmlns:z="http://example.com/z/"></z:a></D:prop><D:status>HTTP/1.1 424 Failed Dependency</D:status></D:propstat>'
      + '</D:response></D:multistatus>');
    const other = await f.req('PROPPATCH', '/webdav/dir/f.txt', { body: set('<Z:a>1</Z:a><Z:b/>') });
    assert.ok(other.text.includes('<D:propstat><D:prop><z:a xmlns:z="http://example.com/z/"></z:a><z:b xmlns:z="http://example.com/z/"></z:b></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>'));
    const none = await f.req('PROPPATCH', '/webdav/dir/f.txt', { body: '<D:propertyupdate xmlns:D="DAV:"/>' });
    assert.ok(none.text.includes('<D:propstat><D:prop></D:prop><D:status>HTTP/1.1 403 Forbidden</D:status></D:propstat>'));
    for (const body of ['', '<D:propertyupdate xmlns:D="DAV:"><D:other/></D:propertyupdate>',
      '<D:propertyupdate xmlns:D="DAV:"><D:remove><D:prop><Z:a xmlns:Z="z:"> </Z:a></D:prop></D:remove></D:propertyupdate>']) {
      assert.equal((await f.req('PROPPATCH', '/webdav/dir/f.txt', { body })).status, 400, body);
    }
  });
});

describe("the drive's trash folder", () => {
  const lockinfo = '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>';

  test('is no resource: never listed, missing for every method, and its own name cannot be made', async () => {
    const f = await fixture({ 'keep.txt': 'k', 'gone.txt': 'g', box: { 'in.txt': 'i' } });
    const trashed = await cat.post(f.user, '/api/file/delete', { driveid: String(f.drive.id), fileids: [f.rows['/gone.txt'].file_id, f.rows['/box'].file_id] });
    assert.equal(trashed.json().status, 1, trashed.text);
    assert.ok(fs.existsSync(cat.onDisk(f.drive, 'trash/box/in.txt')));
    for (const depth of ['1', 'infinity']) {
      const list = await f.req('PROPFIND', '/webdav/', { headers: { depth } });
      assert.equal(list.status, 207);
      assert.deepEqual(hrefs(list.text).sort(), ['/webdav/', '/webdav/keep.txt'], `depth ${depth}`);
    }
    const missing = (await f.req('OPTIONS', '/webdav/none')).headers.allow;
    assert.equal((await f.req('OPTIONS', '/webdav/trash/gone.txt')).headers.allow, missing, 'OPTIONS tells nothing is there');

    const to = (p) => ({ headers: { destination: f.dest(p) } });
    const cases = [
      ['GET', '/webdav/trash/gone.txt', {}, 404],
      ['HEAD', '/webdav/trash/gone.txt', {}, 404],
      ['PROPFIND', '/webdav/trash', { headers: { depth: '1' } }, 404],
      ['PROPFIND', '/webdav/trash/box/', { headers: { depth: '0' } }, 404],
      ['PROPPATCH', '/webdav/trash/gone.txt', { body: '<D:propertyupdate xmlns:D="DAV:"/>' }, 404],
      ['DELETE', '/webdav/trash/gone.txt', {}, 404],
      ['DELETE', '/webdav/trash', {}, 404],
      ['PUT', '/webdav/trash/gone.txt', { body: 'over' }, 404],
      ['PUT', '/webdav/trash/new.txt', { body: 'new' }, 404],
      ['MKCOL', '/webdav/trash/sub', {}, 404],
      ['LOCK', '/webdav/trash/new.txt', { headers: { depth: '0' }, body: lockinfo }, 404],
      ['COPY', '/webdav/trash/gone.txt', to('/webdav/back.txt'), 404],
      ['MOVE', '/webdav/trash/box', to('/webdav/box'), 404],
      ['MOVE', '/webdav/keep.txt', to('/webdav/trash/keep.txt'), 404],
      ['COPY', '/webdav/keep.txt', to('/webdav/trash/box/keep.txt'), 404],
      // The name itself is refused, as the other routes refuse it.
      ['MKCOL', '/webdav/trash', {}, 403],
      ['PUT', '/webdav/trash', { body: 'x' }, 403],
      ['LOCK', '/webdav/trash', { headers: { depth: '0' }, body: lockinfo }, 403],
      ['COPY', '/webdav/keep.txt', to('/webdav/trash'), 403],
      ['MOVE', '/webdav/keep.txt', to('/webdav/trash/'), 403],
    ];
    const was = { rows: cat.rowsOf(f.drive), disk: cat.diskTree(f.drive) };
    for (const [method, p, opts, status] of cases) {
      assert.equal((await f.req(method, p, opts)).status, status, `${method} ${p}`);
      assert.deepEqual({ rows: cat.rowsOf(f.drive), disk: cat.diskTree(f.drive) }, was, `${method} ${p} changed nothing`);
    }
    f.agree();
  });

  test('a folder named trash below a mounted folder is an ordinary folder', async () => {
    const f = await fixture({ docs: { trash: { 't.txt': 't' } } });
    const dav = await addMount(cat, f.user, f.drive, { name: 'docs', fileid: f.rows['/docs'].file_id });
    const list = await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: 'infinity' } });
    assert.deepEqual(hrefs(list.text).sort(), ['/webdav/', '/webdav/trash/', '/webdav/trash/t.txt']);
    assert.equal((await davRequest(srv, dav, 'GET', '/webdav/trash/t.txt')).text, 't');
  });
});

describe('locks', () => {
  const lockBody = (owner = '<D:href>http://example.com/me</D:href>', scope = '<D:exclusive/>') =>
    `<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope>${scope}</D:lockscope><D:locktype><D:write/></D:locktype><D:owner>${owner}</D:owner></D:lockinfo>`;

  test('LOCK of a missing path makes an empty file with its row and answers the lock byte for byte', async () => {
    const f = await fixture({ d: {} });
    const res = await f.req('LOCK', '/webdav/d/new.txt', { headers: { timeout: 'Second-3600', depth: '0' }, body: lockBody() });
    assert.equal(res.status, 201);
    const token = res.headers['lock-token'].slice(1, -1);
    assert.match(token, /^urn:uuid:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(res.headers['content-type'], 'application/xml; charset=utf-8');
    assert.equal(res.text, '<?xml version="1.0" encoding="utf-8"?>\n<D:prop xmlns:D="DAV:"><D:lockdiscovery><D:activelock>\n'
      + '\t<D:locktype><D:write/></D:locktype>\n\t<D:lockscope><D:exclusive/></D:lockscope>\n\t<D:depth>0</D:depth>\n'
      + '\t<D:owner><D:href>http://example.com/me</D:href></D:owner>\n\t<D:timeout>Second-3600</D:timeout>\n'
      + `\t<D:locktoken><D:href>${token}</D:href></D:locktoken>\n\t<D:lockroot><D:href>/d/new.txt</D:href></D:lockroot>\n`
      + '</D:activelock></D:lockdiscovery></D:prop>');
    assert.deepEqual([f.row('/d/new.txt').size, f.row('/d/new.txt').content_hash], [0, sha1('')]);
    f.agree();

    assert.equal((await f.req('LOCK', '/webdav/d/new.txt', { body: lockBody() })).status, 423);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'x' })).status, 423);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'x', headers: { if: '(<urn:uuid:00000000-0000-4000-8000-000000000000>)' } })).status, 412);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'x', headers: { if: `(<${token}>)` } })).status, 204);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'y', headers: { if: `<${f.dest('/webdav/d/new.txt')}> (<${token}>)` } })).status, 204);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'x', headers: { if: '(<broken' } })).status, 400);

    const refresh = await f.req('LOCK', '/webdav/d/new.txt', { headers: { if: `(<${token}>)`, timeout: 'Infinite' } });
    assert.equal(refresh.status, 200);
    assert.ok(refresh.text.includes('<D:timeout>Infinite</D:timeout>') && refresh.text.includes('<D:owner><D:href>http://example.com/me</D:href></D:owner>'));
    assert.equal((await f.req('LOCK', '/webdav/d/new.txt', { headers: { if: '(<nope>)' } })).status, 412);
    assert.equal((await f.req('LOCK', '/webdav/d/new.txt')).status, 400);

    assert.equal((await f.req('UNLOCK', '/webdav/d/new.txt', { headers: { 'lock-token': token } })).status, 400);
    assert.equal((await f.req('UNLOCK', '/webdav/d/new.txt', { headers: { 'lock-token': '<nope>' } })).status, 409);
    assert.equal((await f.req('UNLOCK', '/webdav/d/new.txt', { headers: { 'lock-token': `<${token}>` } })).status, 204);
    assert.equal((await f.req('UNLOCK', '/webdav/d/new.txt', { headers: { 'lock-token': `<${token}>` } })).status, 409);
    assert.equal((await f.req('PUT', '/webdav/d/new.txt', { body: 'free' })).status, 204);
    f.agree();
  });

  test('LOCK of a path whose folder is missing answers 409 and keeps no lock', async () => {
    const f = await fixture({ d: { 'f.txt': 'f' } });
    for (const p of ['/webdav/missing/new.txt', '/webdav/d/missing/new.txt', '/webdav/d/f.txt/new.txt']) {
      const res = await f.req('LOCK', p, { headers: { timeout: 'Second-600' }, body: lockBody() });
      assert.deepEqual([res.status, res.text], [409, 'Conflict'], p);
      assert.equal(res.headers['lock-token'], undefined, p);
    }
    f.agree();
    assert.equal((await f.req('MKCOL', '/webdav/missing')).status, 201);
    assert.equal((await f.req('LOCK', '/webdav/missing/new.txt', { body: lockBody() })).status, 201, 'the refused lock is gone');
    f.agree();
  });

  test('lock bodies and headers: shared 501, other namespaces accepted, invalid timeouts 400, depth infinity', async () => {
    const f = await fixture({ d: { 'f.txt': 'f' } });
    assert.equal((await f.req('LOCK', '/webdav/d/f.txt', { body: lockBody('', '<D:shared/>') })).status, 501);
    assert.equal((await f.req('LOCK', '/webdav/d/f.txt', { body: '<lockinfo xmlns="DAV:"><lockscope><exclusive/></lockscope></lockinfo>' })).status, 501);
    assert.equal((await f.req('LOCK', '/webdav/d/f.txt', { body: ' ' })).status, 400);
    for (const timeout of ['second-10', 'Second-', 'Second-4294967296', 'infinite']) {
      assert.equal((await f.req('LOCK', '/webdav/d/f.txt', { headers: { timeout }, body: lockBody() })).status, 400, timeout);
    }
    const ns = await f.req('LOCK', '/webdav/d', { body: '<l:lockinfo xmlns:l="urn:x"><l:lockscope><l:exclusive/></l:lockscope><l:locktype><l:write/></l:locktype><l:owner>me &amp; you</l:owner></l:lockinfo>' });
    assert.equal(ns.status, 200);
    assert.ok(ns.text.includes('<D:depth>infinity</D:depth>') && ns.text.includes('<D:owner>me &amp; you</D:owner>') && ns.text.includes('<D:timeout>Infinite</D:timeout>'));
    const token = ns.headers['lock-token'].slice(1, -1);
    assert.equal((await f.req('DELETE', '/webdav/d/f.txt')).status, 423, 'the folder lock holds what lies below it');
    assert.equal((await f.req('LOCK', '/webdav/d/f.txt', { body: lockBody() })).status, 423);
    assert.equal((await f.req('DELETE', '/webdav/d/f.txt', { headers: { if: `(<${token}>)` } })).status, 204);
    assert.equal((await f.req('UNLOCK', '/webdav/d', { headers: { 'lock-token': `<${token}>` } })).status, 204);
    f.agree();
  });

  test('a lock holds the file in every mount that reaches it, and its token works only inside its mount', async () => {
    const { user, drive } = cat.localDrive(local);
    const rows = cat.build(drive, { docs: { 'f.txt': 'f' }, 'top.txt': 't' });
    const root = await addMount(cat, user, drive);
    const docs = await addMount(cat, user, drive, { fileid: rows['/docs'].file_id });
    const other = cat.localDrive(local);
    cat.build(other.drive, { docs: { 'f.txt': 'f' } });
    const stranger = await addMount(cat, other.user, other.drive);
    const lock = await davRequest(srv, docs, 'LOCK', '/webdav/f.txt', { body: lockBody() });
    assert.equal(lock.status, 200);
    assert.ok(lock.text.includes('<D:lockroot><D:href>/f.txt</D:href></D:lockroot>'), 'the lock root is mount-relative');
    const token = lock.headers['lock-token'];
    assert.equal((await davRequest(srv, root, 'PUT', '/webdav/docs/f.txt', { body: 'x' })).status, 423);
    assert.equal((await davRequest(srv, stranger, 'PUT', '/webdav/docs/f.txt', { body: 'x' })).status, 204, 'the same relative path elsewhere is free');
    assert.equal((await davRequest(srv, root, 'PUT', '/webdav/docs/f.txt', { body: 'x', headers: { if: `(${token})` } })).status, 204);
    assert.equal((await davRequest(srv, stranger, 'UNLOCK', '/webdav/docs/f.txt', { headers: { 'lock-token': token } })).status, 409);
    assert.equal((await davRequest(srv, stranger, 'LOCK', '/webdav/docs/f.txt', { headers: { if: `(${token})` } })).status, 412);
    assert.equal((await davRequest(srv, root, 'UNLOCK', '/webdav/docs/f.txt', { headers: { 'lock-token': token } })).status, 204);
    cat.assertAgree(drive);
  });
});

describe('what clients rely on', () => {
  const lockBody = '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
    + '<D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>';

  test('a PUT with Content-Range is refused and the file stays whole', async () => {
    const whole = 'abcdefghijklmnopqrstuvwxyz0123456789';
    const f = await fixture({ 'f.txt': whole });
    const before = f.row('/f.txt');
    const res = await f.req('PUT', '/webdav/f.txt', { body: 'XYZ', headers: { 'content-range': 'bytes 0-2/36' } });
    assert.equal(res.status, 400);
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'f.txt'), 'utf8'), whole);
    assert.deepEqual(f.row('/f.txt'), before);
    f.agree();
  });

  test('If-Match, If-None-Match and If-Unmodified-Since hold back PUT, DELETE, COPY and MOVE', async () => {
    const f = await fixture({ 'f.txt': 'old', 'g.txt': 'g' });
    const file = cat.onDisk(f.drive, 'f.txt');
    const when = new Date('2024-01-01T00:00:00Z');
    fs.utimesSync(file, when, when);
    const etag = (await f.req('HEAD', '/webdav/f.txt')).headers.etag;
    const before = f.row('/f.txt');
    const past = 'Sun, 31 Dec 2023 00:00:00 GMT';
    const refused = [
      ['PUT If-Match another tag', 'PUT', { 'if-match': '"nope"' }],
      ['PUT If-Match a weak form of the tag', 'PUT', { 'if-match': `W/${etag}` }],
      ['PUT If-None-Match * on a file that exists', 'PUT', { 'if-none-match': '*' }],
      ['PUT If-None-Match the tag', 'PUT', { 'if-none-match': etag }],
      ['PUT If-Unmodified-Since before the change', 'PUT', { 'if-unmodified-since': past }],
      ['DELETE If-Match another tag', 'DELETE', { 'if-match': '"nope"' }],
      ['COPY If-Match another tag', 'COPY', { 'if-match': '"nope"', destination: f.dest('/webdav/c.txt') }],
      ['MOVE If-None-Match *', 'MOVE', { 'if-none-match': '*', destination: f.dest('/webdav/m.txt') }],
      ['MOVE If-Unmodified-Since before the change', 'MOVE', { 'if-unmodified-since': past, destination: f.dest('/webdav/m.txt') }],
    ];
    for (const [what, method, headers] of refused) {
      const res = await f.req(method, '/webdav/f.txt', { headers, body: method === 'PUT' ? 'new' : undefined });
      assert.equal(res.status, 412, what);
    }
    assert.equal(fs.readFileSync(file, 'utf8'), 'old');
    assert.deepEqual(f.row('/f.txt'), before);
    assert.ok(!fs.existsSync(cat.onDisk(f.drive, 'c.txt')) && !fs.existsSync(cat.onDisk(f.drive, 'm.txt')));
    f.agree();
    const passed = [
      ['PUT If-None-Match * on a new file', 'PUT', '/webdav/new.txt', { 'if-none-match': '*' }, 201],
      ['PUT If-Match * on a missing file', 'PUT', '/webdav/missing.txt', { 'if-match': '*' }, 412],
      ['PUT If-Match the tag', 'PUT', '/webdav/f.txt', { 'if-match': etag }, 204],
      ['DELETE If-Match *', 'DELETE', '/webdav/g.txt', { 'if-match': '*' }, 204],
    ];
    for (const [what, method, p, headers, status] of passed) {
      const res = await f.req(method, p, { headers, body: method === 'PUT' ? 'new' : undefined });
      assert.equal(res.status, status, what);
    }
    assert.equal(fs.readFileSync(file, 'utf8'), 'new');
    assert.ok(!fs.existsSync(cat.onDisk(f.drive, 'missing.txt')));
    f.agree();
  });

  test('PUT answers 201 for a new file and 204 for a replaced one, 409 below a missing folder and 405 onto a folder', async () => {
    const f = await fixture({ d: { 'f.txt': 'f' } });
    const cases = [
      ['a new file', '/webdav/d/n.txt', 201, 'Created'],
      ['a replaced file', '/webdav/d/f.txt', 204, ''],
      ['below a missing folder', '/webdav/none/n.txt', 409, 'Conflict'],
      ['onto a folder', '/webdav/d', 405, 'Method Not Allowed'],
    ];
    for (const [what, p, status, text] of cases) {
      const res = await f.req('PUT', p, { body: 'x' });
      assert.deepEqual([res.status, res.text], [status, text], what);
      if (status < 300) assert.match(res.headers.etag, /^"[0-9a-f]+"$/, what);
    }
    f.agree();
  });

  test('COPY into another folder writes the rows under the destination folder; a missing folder answers 409', async () => {
    const f = await fixture({ d: { 'f.txt': 'f', sub: { 'in.txt': 'in', deeper: { 'z.md': 'z' } } }, other: { nested: {} } });
    const copy = (src, dst, headers = {}) => f.req('COPY', src, { headers: { destination: f.dest(dst), ...headers } });
    const cases = [
      ['a file into another folder', '/webdav/d/f.txt', '/webdav/other/f copy.txt', 201],
      ['a file into the mount root', '/webdav/d/f.txt', '/webdav/top.txt', 201],
      ['a tree into a deeper folder', '/webdav/d/sub', '/webdav/other/nested/sub', 201],
      ['a file over a file elsewhere', '/webdav/d/sub/in.txt', '/webdav/other/f copy.txt', 204],
      ['into a missing folder', '/webdav/d/f.txt', '/webdav/none/f.txt', 409],
    ];
    for (const [what, src, dst, status] of cases) assert.equal((await copy(src, dst)).status, status, what);
    const other = f.row('/other');
    assert.deepEqual([f.row('/other/f copy.txt').p_file_id, f.row('/other/f copy.txt').deep, f.row('/other/f copy.txt').content_hash],
      [other.file_id, 2, sha1('in')]);
    assert.deepEqual([f.row('/top.txt').p_file_id, f.row('/top.txt').deep], ['root', 1]);
    const sub = f.row('/other/nested/sub');
    assert.deepEqual([sub.p_file_id, sub.deep], [f.row('/other/nested').file_id, 3]);
    assert.deepEqual([f.row('/other/nested/sub/deeper/z.md').p_file_id, f.row('/other/nested/sub/deeper/z.md').deep],
      [f.row('/other/nested/sub/deeper').file_id, 5]);
    f.agree();
  });

  test('MOVE and COPY without Overwrite replace what lies at the destination', async () => {
    const f = await fixture({ 'a.txt': 'a', 'b.txt': 'b', 'c.txt': 'c' });
    assert.equal((await f.req('MOVE', '/webdav/a.txt', { headers: { destination: f.dest('/webdav/b.txt') } })).status, 204);
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'b.txt'), 'utf8'), 'a');
    assert.equal(f.row('/b.txt').file_id, f.rows['/a.txt'].file_id);
    assert.equal((await f.req('COPY', '/webdav/c.txt', { headers: { destination: f.dest('/webdav/b.txt') } })).status, 204);
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'b.txt'), 'utf8'), 'c');
    f.agree();
  });

  test('the If header: tagged lists name their own resource, Not and entity tags count, a lock needs its own token', async () => {
    const f = await fixture({ d: { 'r1.txt': 'one', 'free.txt': 'free', 'other.txt': 'o' } });
    const lock = async (p) => (await f.req('LOCK', p, { headers: { timeout: 'Second-600', depth: '0' }, body: lockBody })).headers['lock-token'];
    const t1 = await lock('/webdav/d/r1.txt');
    const tOther = await lock('/webdav/d/other.txt');
    const etag = (await f.req('HEAD', '/webdav/d/r1.txt')).headers.etag;
    const tag = (p) => `<${f.dest(p)}>`;
    const cases = [
      ['PUT: the held token with a wrong entity tag', 'PUT', '/webdav/d/r1.txt', {}, `(${t1} ["wrong"])`, 412],
      ['PUT: Not the held token', 'PUT', '/webdav/d/r1.txt', {}, `(Not ${t1})`, 412],
      ['PUT: a token no lock has', 'PUT', '/webdav/d/r1.txt', {}, '(<urn:uuid:00000000-0000-4000-8000-000000000000>)', 412],
      ['PUT: a list that holds without the lock\'s token', 'PUT', '/webdav/d/r1.txt', {}, '(Not <DAV:no-lock>)', 423],
      ['MOVE of a locked file naming only the destination with its token', 'MOVE', '/webdav/d/r1.txt',
        { destination: f.dest('/webdav/d/other.txt') }, `${tag('/webdav/d/other.txt')} (${tOther})`, 423],
      ['PUT: the token with the right entity tag', 'PUT', '/webdav/d/r1.txt', {}, `(${t1} [${etag}])`, 204],
      ['PUT of a file without a lock: an untagged list that holds', 'PUT', '/webdav/d/free.txt', {}, '(Not <DAV:no-lock>)', 204],
      ['PUT of a file without a lock: a tagged list about a locked file', 'PUT', '/webdav/d/free.txt', {}, `${tag('/webdav/d/r1.txt')} (${t1})`, 204],
      ['the lock holder renames its file, as davfs2 does', 'MOVE', '/webdav/d/r1.txt',
        { destination: f.dest('/webdav/d/r2.txt') }, `${tag('/webdav/d/r1.txt')} (${t1})`, 201],
    ];
    for (const [what, method, p, headers, ifHeader, status] of cases) {
      const res = await f.req(method, p, { headers: { ...headers, if: ifHeader }, body: method === 'PUT' ? 'changed' : undefined });
      assert.equal(res.status, status, `${what}: ${ifHeader}`);
    }
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'd/r2.txt'), 'utf8'), 'changed');
    assert.equal(fs.readFileSync(cat.onDisk(f.drive, 'd/other.txt'), 'utf8'), 'o');
    f.agree();
  });

  test('DAV:lockdiscovery shows the active lock, and is present but empty without one', async () => {
    const f = await fixture({ d: { 'f.txt': 'f', 'g.txt': 'g' } });
    const lock = await f.req('LOCK', '/webdav/d/f.txt', { headers: { timeout: 'Second-600' }, body: lockBody });
    const token = lock.headers['lock-token'].slice(1, -1);
    const ask = '<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:lockdiscovery/></D:prop></D:propfind>';
    const res = await f.req('PROPFIND', '/webdav/d', { headers: { depth: '1' }, body: ask });
    assert.equal(res.status, 207);
    const byHref = Object.fromEntries(res.text.split('<D:response>').slice(1).map((r) => [hrefs(r)[0], r]));
    assert.ok(byHref['/webdav/d/f.txt'].includes('<D:prop><D:lockdiscovery><D:activelock>'), byHref['/webdav/d/f.txt']);
    assert.ok(byHref['/webdav/d/f.txt'].includes(`<D:locktoken><D:href>${token}</D:href></D:locktoken>`));
    assert.ok(byHref['/webdav/d/f.txt'].includes('<D:owner>me</D:owner>') && byHref['/webdav/d/f.txt'].includes('HTTP/1.1 200 OK'));
    for (const h of ['/webdav/d/', '/webdav/d/g.txt']) {
      assert.ok(byHref[h].includes('<D:prop><D:lockdiscovery></D:lockdiscovery></D:prop><D:status>HTTP/1.1 200 OK'), byHref[h]);
    }
  });

  test('PROPPATCH of a folder answers 207 with each property\'s status, as Windows sends it after MKCOL', async () => {
    const f = await fixture({ dir: {} });
    const body = '<?xml version="1.0" encoding="utf-8"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="urn:schemas-microsoft-com:"><D:set><D:prop>'
      + '<Z:Win32CreationTime>Mon, 01 Jan 2024 00:00:00 GMT</Z:Win32CreationTime><Z:Win32FileAttributes>00000010</Z:Win32FileAttributes>'
      + '</D:prop></D:set></D:propertyupdate>';
    const res = await f.req('PROPPATCH', '/webdav/dir', { body });
    assert.equal(res.status, 207);
    assert.deepEqual(hrefs(res.text), ['/webdav/dir']);
    assert.ok(res.text.includes('Win32CreationTime') && res.text.includes('Win32FileAttributes') && res.text.includes('<D:status>HTTP/1.1 403 Forbidden</D:status>'), res.text);
  });

  test('a mount of the drive root works on a fresh install, before anything made the folders', async () => {
    const fresh = cat.addPolicy('local', { path: './fresh-files' });
    const user = cat.addUser();
    const drive = cat.addDrive(user, fresh);
    assert.ok(!fs.existsSync(path.join(srv.dir, 'fresh-files')));
    const dav = await addMount(cat, user, drive);
    const res = await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '1' } });
    assert.equal(res.status, 207);
    assert.equal((await davRequest(srv, dav, 'PUT', '/webdav/first.txt', { body: 'first' })).status, 201);
    assert.equal(fs.readFileSync(path.join(srv.dir, 'fresh-files', String(user.id), 'first.txt'), 'utf8'), 'first');
  });
});

test('a PUT killed mid-way leaves no temporary file: nothing listed, nothing catalogued after the next start', { timeout: 120000 }, async () => {
  const own = await startServer();
  const c = new Catalogue(own);
  try {
    const policy = c.addPolicy('local', { path: './files' });
    const { user, drive } = c.localDrive(policy);
    c.build(drive, { d: {} });
    const dav = await addMount(c, user, drive);
    const folder = c.onDisk(drive, 'd');
    // The kill lands at the first change of the folder: the old road's
    // temporary file, or the new content taking its name.
    await killWhenChanged(own, { method: 'PUT', path: '/webdav/d/big.bin', headers: { authorization: dav.auth }, body: crypto.randomBytes(16 << 20) }, folder);
    const again = await startServer({ dir: own.dir });
    try {
      assert.deepEqual(leftovers(c.diskRoot(drive)), []);
      assert.deepEqual(fs.readdirSync(path.join(own.dir, 'tmp')).filter((n) => n.startsWith('body-')), []);
      const list = await davRequest(again, dav, 'PROPFIND', '/webdav/d', { headers: { depth: '1' } });
      assert.ok(hrefs(list.text).every((h) => !h.includes('.karuv-put-')), list.text);
      const admin = { authorization: `Bearer ${mintToken(again.key(), { id: '1' })}` };
      // Without a user the rescan of every local drive runs inside the request.
      assert.equal((await again.request({ path: '/api/set/saomiaofile', headers: admin, timeoutMs: 60000 })).status, 200);
      c.assertAgree(drive);
      const names = c.rowsOf(drive).map((r) => r.name);
      assert.ok(names.every((n) => !n.startsWith('.karuv-put-')), names.join(' '));
    } finally {
      await again.kill();
    }
  } finally {
    c.close();
    await own.kill();
  }
});
