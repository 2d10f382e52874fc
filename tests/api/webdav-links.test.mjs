// Symbolic links planted in a mount's folder against the real binary: a link
// is no resource to any method, as the last name, as a folder on the way or
// as a Destination, whatever it points at (a file outside, /etc, another
// user's folder, the server's settings), and nothing it points at is ever
// read, written, listed, moved, copied or catalogued.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer, settingsPath } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { addMount, davRequest, hrefs } from './helpers/webdav.mjs';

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

const lockBody = '<?xml version="1.0" encoding="utf-8"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope>'
  + '<D:locktype><D:write/></D:locktype></D:lockinfo>';
const propset = '<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:" xmlns:Z="http://example.com/z/"><D:set><D:prop><Z:a>1</Z:a></D:prop></D:set></D:propertyupdate>';

// Every path below `dir` with what it is: a link's target, a file's content,
// or "folder"; links are not followed.
function tree(dir) {
  const out = {};
  const walk = (d, rel) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const r = `${rel}/${e.name}`;
      if (e.isSymbolicLink()) out[r] = `-> ${fs.readlinkSync(p)}`;
      else if (e.isDirectory()) { out[r] = 'folder'; walk(p, r); }
      else out[r] = fs.readFileSync(p, 'utf8');
    }
  };
  walk(dir, '');
  return out;
}

// A user whose folder holds real items and links to a file and a folder
// outside every user's folder, to /etc, to another user's folder and to the
// server's settings (a relative link); "swapped" is a catalogued folder that
// became a link on the disk.
async function planted() {
  const { user, drive } = cat.localDrive(local);
  cat.build(drive, { d: { 'real.txt': 'real' }, 'top.txt': 'top', swapped: {} });
  const other = cat.localDrive(local);
  cat.build(other.drive, { 'their.txt': 'theirs' });
  const outside = fs.mkdtempSync(path.join(srv.dir, 'outside-'));
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  fs.mkdirSync(path.join(outside, 'dir'));
  fs.writeFileSync(path.join(outside, 'dir', 'inner.txt'), 'inner');
  const root = cat.diskRoot(drive);
  fs.rmdirSync(path.join(root, 'swapped'));
  const links = {
    'd/secret.txt': path.join(outside, 'secret.txt'),
    'd/sub': path.join(outside, 'dir'),
    etc: '/etc',
    other: cat.diskRoot(other.drive),
    'setting.json': path.relative(root, path.resolve(settingsPath(srv.dir))),
    via: path.join(outside, 'dir'),
    swapped: path.join(outside, 'dir'),
  };
  for (const [at, to] of Object.entries(links)) fs.symlinkSync(to, path.join(root, at));
  const dav = await addMount(cat, user, drive);
  const req = (method, p, opts) => davRequest(srv, dav, method, p, opts);
  const dest = (p) => `http://127.0.0.1:${srv.port}${p}`;
  // What must never change: everything the links point at, and the links
  // but those `gone`.
  const state = (gone = []) => ({
    outside: tree(outside),
    other: tree(cat.diskRoot(other.drive)),
    otherRows: cat.rowsOf(other.drive).map((r) => [r.path, r.size, r.content_hash]),
    settings: fs.readFileSync(settingsPath(srv.dir), 'utf8'),
    links: Object.fromEntries(Object.keys(links).filter((l) => !gone.includes(l)).map((l) => [l, fs.readlinkSync(path.join(root, l))])),
  });
  const paths = () => cat.rowsOf(drive).map((r) => r.path).sort();
  return { user, drive, root, links, req, dest, state, paths };
}

test('a link reads as missing to every method, as the last name and as a folder on the way', async () => {
  const f = await planted();
  const start = f.state();
  const rows = f.paths();
  const cases = [
    ['GET', '/webdav/d/secret.txt', {}, 404],
    ['GET', '/webdav/setting.json', {}, 404],
    ['GET', '/webdav/etc/passwd', {}, 404],
    ['HEAD', '/webdav/etc/passwd', {}, 404],
    ['GET', '/webdav/other/their.txt', {}, 404],
    ['GET', '/webdav/via/inner.txt', {}, 404],
    ['GET', '/webdav/swapped/inner.txt', {}, 404],
    ['GET', '/webdav/d/sub/inner.txt', {}, 404],
    ['PROPFIND', '/webdav/etc', { headers: { depth: '0' } }, 404],
    ['PROPFIND', '/webdav/etc/', { headers: { depth: '1' } }, 404],
    ['PROPFIND', '/webdav/d/secret.txt', { headers: { depth: '0' } }, 404],
    ['PROPFIND', '/webdav/other/their.txt', { headers: { depth: '0' } }, 404],
    ['PROPFIND', '/webdav/swapped', { headers: { depth: 'infinity' } }, 404],
    ['PROPPATCH', '/webdav/d/secret.txt', { body: propset }, 404],
    ['PROPPATCH', '/webdav/via/inner.txt', { body: propset }, 404],
    ['PUT', '/webdav/d/secret.txt', { body: 'x' }, 409],
    ['PUT', '/webdav/setting.json', { body: '{}' }, 409],
    ['PUT', '/webdav/via/new.txt', { body: 'x' }, 409],
    ['PUT', '/webdav/swapped/new.txt', { body: 'x' }, 409],
    ['PUT', '/webdav/other/their.txt', { body: 'x' }, 409],
    ['MKCOL', '/webdav/via/new', {}, 409],
    ['MKCOL', '/webdav/swapped/new', {}, 409],
    ['MKCOL', '/webdav/etc', {}, 405],
    ['DELETE', '/webdav/d/secret.txt', {}, 404],
    ['DELETE', '/webdav/via', {}, 404],
    ['DELETE', '/webdav/other/their.txt', {}, 404],
    ['DELETE', '/webdav/via/inner.txt', {}, 404],
    ['LOCK', '/webdav/d/secret.txt', { body: lockBody }, 409],
    ['LOCK', '/webdav/setting.json', { body: lockBody }, 409],
    ['LOCK', '/webdav/swapped/new.txt', { body: lockBody }, 409],
    ['LOCK', '/webdav/via/inner.txt', { body: lockBody }, 409],
    ['COPY', '/webdav/d/secret.txt', { headers: { destination: f.dest('/webdav/d/copied.txt') } }, 404],
    ['COPY', '/webdav/other/their.txt', { headers: { destination: f.dest('/webdav/other/copied.txt') } }, 404],
    ['COPY', '/webdav/d/sub', { headers: { destination: f.dest('/webdav/d/sub2') } }, 404],
    ['COPY', '/webdav/top.txt', { headers: { destination: f.dest('/webdav/setting.json'), overwrite: 'T' } }, 409],
    ['COPY', '/webdav/top.txt', { headers: { destination: f.dest('/webdav/via'), overwrite: 'T' } }, 409],
    ['COPY', '/webdav/d', { headers: { destination: f.dest('/webdav/swapped'), overwrite: 'T' } }, 403],
    ['MOVE', '/webdav/d/secret.txt', { headers: { destination: f.dest('/webdav/d/moved.txt') } }, 404],
    ['MOVE', '/webdav/other/their.txt', { headers: { destination: f.dest('/webdav/stolen.txt') } }, 404],
    ['MOVE', '/webdav/via/inner.txt', { headers: { destination: f.dest('/webdav/inner.txt') } }, 404],
    ['MOVE', '/webdav/via', { headers: { destination: f.dest('/webdav/via2') } }, 404],
    ['MOVE', '/webdav/top.txt', { headers: { destination: f.dest('/webdav/swapped/top.txt') } }, 403],
    ['MOVE', '/webdav/top.txt', { headers: { destination: f.dest('/webdav/setting.json'), overwrite: 'T' } }, 403],
  ];
  const wrong = [];
  for (const [method, p, opts, status] of cases) {
    const res = await f.req(method, p, opts);
    if (res.status !== status || /secret|inner|theirs|passwordkey|root:/.test(res.text)) {
      wrong.push(`${method} ${p}: ${res.status} ${res.text.slice(0, 80)}`);
    }
  }
  assert.deepEqual(wrong, [], 'every answer as for a missing path, giving nothing away');
  const options = await f.req('OPTIONS', '/webdav/d/secret.txt');
  assert.equal(options.headers.allow, 'OPTIONS, LOCK, PUT, MKCOL', 'a link has the methods of a missing path');
  assert.deepEqual(f.state(), start, 'nothing a link points at changed, and every link stayed');
  assert.deepEqual(f.paths(), rows, 'nothing was catalogued');
  assert.deepEqual(fs.readdirSync(path.join(f.root, 'd')).sort(), ['real.txt', 'secret.txt', 'sub']);
});

test('listings at every depth leave links out, and copies and deletes of a folder never follow them', async () => {
  const f = await planted();
  const start = f.state();
  for (const depth of ['1', 'infinity']) {
    const res = await f.req('PROPFIND', '/webdav/', { headers: { depth } });
    assert.equal(res.status, 207, depth);
    const want = ['/webdav/', '/webdav/d/', '/webdav/top.txt'];
    if (depth === 'infinity') want.push('/webdav/d/real.txt');
    assert.deepEqual(hrefs(res.text).sort(), want.sort(), `Depth ${depth}`);
  }
  const d = await f.req('PROPFIND', '/webdav/d', { headers: { depth: 'infinity' } });
  assert.deepEqual(hrefs(d.text).sort(), ['/webdav/d/', '/webdav/d/real.txt']);

  for (const depth of ['0', 'infinity']) {
    const copy = await f.req('COPY', '/webdav/d', { headers: { destination: f.dest(`/webdav/copy-${depth}`), depth } });
    assert.equal(copy.status, 201, depth);
  }
  assert.deepEqual(tree(path.join(f.root, 'copy-infinity')), { '/real.txt': 'real' }, 'the links were not copied');
  assert.deepEqual(tree(path.join(f.root, 'copy-0')), {});
  assert.deepEqual(f.paths(), ['/copy-0', '/copy-infinity', '/copy-infinity/real.txt', '/d', '/d/real.txt', '/swapped', '/top.txt']);

  // A folder holding links goes with them; what they point at stays.
  assert.equal((await f.req('DELETE', '/webdav/d')).status, 204);
  assert.ok(!fs.existsSync(path.join(f.root, 'd')));
  const gone = ['d/secret.txt', 'd/sub'];
  for (const l of gone) delete start.links[l];
  assert.deepEqual(f.state(gone), start);
  // Once the links are gone and "swapped" is a folder again, rows and disk agree.
  for (const l of Object.keys(f.links).filter((l) => !l.startsWith('d/'))) fs.unlinkSync(path.join(f.root, l));
  fs.mkdirSync(path.join(f.root, 'swapped'));
  cat.assertAgree(f.drive);
});

test('a mount whose folder became a link opens nothing', async () => {
  const { user, drive } = cat.localDrive(local);
  const rows = cat.build(drive, { docs: {} });
  const outside = fs.mkdtempSync(path.join(srv.dir, 'outside-'));
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  fs.rmdirSync(cat.onDisk(drive, 'docs'));
  fs.symlinkSync(outside, cat.onDisk(drive, 'docs'));
  const dav = await addMount(cat, user, drive, { fileid: rows['/docs'].file_id });
  const req = (method, p, opts) => davRequest(srv, dav, method, p, opts);
  assert.equal((await req('PROPFIND', '/webdav/', { headers: { depth: '1' } })).status, 404);
  assert.equal((await req('GET', '/webdav/secret.txt')).status, 404);
  assert.equal((await req('PUT', '/webdav/new.txt', { body: 'x' })).status, 409);
  assert.equal((await req('MKCOL', '/webdav/new')).status, 409);
  assert.deepEqual(tree(outside), { '/secret.txt': 'secret' });
  assert.deepEqual(cat.rowsOf(drive).map((r) => r.path), ['/docs']);
});
