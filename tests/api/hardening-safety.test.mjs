// Safety of what the server reaches on disk and outside: local policy
// folders away from what it serves, no symbolic link followed under /front,
// one outgoing fetch for a burst of background-picture calls, and names
// that are no UTF-8 refused.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { HTML_TYPE, JSON_TYPE, mintToken, openDb, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { pause, until } from './helpers/waits.mjs';

let srv;
let admin;
let db;

before(async () => {
  srv = await startServer();
  admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
  db = openDb(srv.dir);
});

after(async () => {
  db?.close();
  await srv?.kill();
});

function post(p, body, headers = admin) {
  return srv.request({
    method: 'POST', path: p, headers: { ...headers, 'content-type': 'application/json' },
    body: Buffer.isBuffer(body) ? body : JSON.stringify(body),
  });
}


describe('local policy folders', () => {
  test('a folder inside assets or thumb is refused, also through a link, and adds no row', async () => {
    fs.mkdirSync(path.join(srv.dir, 'assets', 'css'), { recursive: true });
    fs.mkdirSync(path.join(srv.dir, 'thumb', '2024'), { recursive: true });
    fs.symlinkSync('assets', path.join(srv.dir, 'site'));
    fs.symlinkSync(path.join(srv.dir, 'thumb', '2024'), path.join(srv.dir, 'pictures'));
    const count = () => db.prepare('select count(*) n from karuv_ploy').get().n;
    const before = count();
    const paths = ['assets', './assets', 'assets/', 'assets/css', 'assets/new/deeper', `${srv.dir}/assets/css`,
      'thumb', './thumb/2024', 'thumb/2024/5', 'site', 'site/css', 'pictures', 'pictures/x'];
    for (const [i, p] of paths.entries()) {
      const res = await post('/api/set/saveploy', { title: `served-${i}`, name: 'local', status: '1', path: p });
      assert.equal(res.text, JSON.stringify({ msg: '本地存储路径不合法', status: -1 }), p);
    }
    assert.equal(count(), before);
    // Names that merely begin like them are folders of their own.
    for (const p of ['./assets2', './thumbnails']) {
      const res = await post('/api/set/saveploy', { title: `own-${p}`, name: 'local', status: '1', path: p });
      assert.equal(res.json().status, 1, `${p}: ${res.text}`);
    }
  });

  test('an edit cannot move a local policy into assets or thumb', async () => {
    const row = db.prepare("select * from karuv_ploy where path='./assets2'").get();
    for (const p of ['./assets/css', 'thumb/2024']) {
      const res = await post('/api/set/saveploy', { id: String(row.id), title: row.title, name: 'local', status: '1', path: p });
      assert.equal(res.text, JSON.stringify({ msg: '本地存储路径不合法', status: -1 }), p);
    }
    assert.equal(db.prepare('select path from karuv_ploy where id=?').get(row.id).path, './assets2');
  });
});

describe('/front and symbolic links', () => {
  before(() => {
    const assets = path.join(srv.dir, 'assets');
    fs.mkdirSync(path.join(assets, 'real'), { recursive: true });
    fs.writeFileSync(path.join(assets, 'own.txt'), 'own file');
    fs.writeFileSync(path.join(assets, 'real', 'inner.txt'), 'inner file');
    fs.symlinkSync('../conf/setting.json', path.join(assets, 'settings.json'));
    fs.symlinkSync(path.join(srv.dir, 'conf'), path.join(assets, 'confdir'));
    fs.symlinkSync('../data/karuv.db', path.join(assets, 'db.bin'));
    fs.symlinkSync('own.txt', path.join(assets, 'alias.txt'));
    fs.symlinkSync('real', path.join(assets, 'linkdir'));
  });

  test('a plain file of the working folder is served', async () => {
    for (const [p, text] of [['/front/assets/own.txt', 'own file'], ['/front/assets/real/inner.txt', 'inner file']]) {
      const res = await srv.get(p);
      assert.equal(res.status, 200, p);
      assert.equal(res.text, text, p);
    }
  });

  test('no link is followed, wherever it points: the index page answers as for a missing file', async () => {
    const secret = srv.key();
    for (const p of ['/front/assets/settings.json', '/front/assets/confdir/setting.json', '/front/assets/db.bin',
      '/front/assets/alias.txt', '/front/assets/linkdir/inner.txt']) {
      for (const method of ['GET', 'HEAD']) {
        const res = await srv.request({ method, path: p });
        assert.equal(res.status, 200, `${method} ${p}`);
        assert.equal(res.headers['content-type'], HTML_TYPE, `${method} ${p}: ${res.text.slice(0, 80)}`);
        assert.ok(!res.text.includes(secret) && !res.text.includes('passwordkey'), `${method} ${p} disclosed the settings`);
      }
    }
  });

  test('a linked assets folder is not followed either', async () => {
    const assets = path.join(srv.dir, 'assets');
    const moved = path.join(srv.dir, 'assets-real');
    fs.renameSync(assets, moved);
    fs.symlinkSync('assets-real', assets);
    try {
      const res = await srv.get('/front/assets/own.txt');
      assert.equal(res.headers['content-type'], HTML_TYPE, res.text.slice(0, 80));
      // The built-in files still answer.
      assert.equal((await srv.get('/front/assets/favicon.ico')).status, 200);
    } finally {
      fs.unlinkSync(assets);
      fs.renameSync(moved, assets);
    }
  });
});

// The server-side ends of the connections from `ports` have had their bytes
// read (receive queues empty), so the server has parsed those requests.
function requestsRead(serverPort, ports) {
  const seen = new Map();
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(file, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 5) continue;
      const local = parseInt(f[1].split(':')[1], 16);
      const remote = parseInt(f[2].split(':')[1], 16);
      const rx = parseInt(f[4].split(':')[1], 16);
      if (local === serverPort && ports.has(remote)) seen.set(remote, rx);
    }
  }
  return seen.size === ports.size && [...seen.values()].every((rx) => rx === 0);
}

describe('/api/bing', () => {
  let stub;
  let calls = 0;
  let release;
  let held;
  const archive = { images: [{ url: '/th?id=OHR.Shared_1920x1080.jpg', copyright: 'one fetch' }] };

  before(async () => {
    stub = http.createServer(async (req, res) => {
      calls += 1;
      await held;
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ...archive, n: calls }));
    });
    await new Promise((r) => stub.listen(0, '127.0.0.1', r));
    srv.updateSettings({ bing_url: `http://127.0.0.1:${stub.address().port}` });
  });

  after(() => stub?.close());

  test('20 calls at once make one outgoing fetch and share its reply; a later call fetches anew', async () => {
    calls = 0;
    held = new Promise((r) => { release = r; });
    const ports = new Set();
    const written = [];
    const replies = [];
    for (let i = 0; i < 20; i++) {
      replies.push(new Promise((resolve, reject) => {
        const req = http.get({ host: '127.0.0.1', port: srv.port, path: '/api/bing', agent: false }, (res) => {
          let body = '';
          res.setEncoding('utf8');
          res.on('data', (d) => { body += d; });
          res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
        });
        req.on('error', reject);
        written.push(new Promise((r) => req.on('finish', r)));
        req.on('socket', (s) => s.on('connect', () => ports.add(s.localPort)));
      }));
    }
    await Promise.all(written);
    await until(() => ports.size === 20 && calls > 0 && requestsRead(srv.port, ports), { every: 20, what: 'the 20 requests read' });
    await pause(200); // time for a second fetch, were one made
    release();
    const got = await Promise.all(replies);
    assert.equal(calls, 1, 'outgoing fetches');
    for (const r of got) {
      assert.equal(r.status, 200);
      assert.equal(r.type, JSON_TYPE);
      assert.deepEqual(JSON.parse(r.body), { ...archive, n: 1 });
    }
    // A call after the shared fetch has ended is no call that waited for it.
    const later = await srv.get('/api/bing');
    assert.deepEqual(later.json(), { ...archive, n: 2 });
    assert.equal(calls, 2);
  });
});

describe('names that are no UTF-8', () => {
  test('a rename to such bytes is refused and changes nothing', async () => {
    const cat = new Catalogue(srv);
    try {
      const policy = cat.addPolicy('local', { path: './files' });
      const { user, drive, driveid } = cat.localDrive(policy);
      const rows = cat.build(drive, { 'a.txt': 'alpha', docs: { 'b.txt': 'beta' } });
      const body = (name) => Buffer.concat([
        Buffer.from(`{"driveid":"${driveid}","fileid":"`),
        Buffer.from(rows['/a.txt'].file_id),
        Buffer.from('","name":"'),
        name,
        Buffer.from('"}'),
      ]);
      const bad = [
        ['stray bytes', [0xff, 0xfe]],
        ['a lone continuation byte', [0x61, 0x80, 0x62]],
        ['an overlong slash', [0xc0, 0xaf]],
        ['an overlong three-byte form', [0xe0, 0x80, 0xaf]],
        ['an overlong four-byte form', [0xf0, 0x80, 0x80, 0xaf]],
        ['a surrogate', [0xed, 0xa0, 0x80]],
        ['beyond U+10FFFF', [0xf4, 0x90, 0x80, 0x80]],
        ['a cut-off sequence', [0x78, 0xe4, 0xb8]],
        ['a cut-off sequence before the extension', [0xe4, 0xb8, 0x2e, 0x74, 0x78, 0x74]],
      ];
      const before = { rows: cat.rowsOf(drive), disk: cat.diskTree(drive) };
      for (const [what, bytes] of bad) {
        const res = await post('/api/file/rename', body(Buffer.from(bytes)), user.headers);
        assert.equal(res.status, 200, what);
        assert.equal(res.text, JSON.stringify({ msg: '不能包含特殊字符', status: -1 }), what);
      }
      assert.deepEqual({ rows: cat.rowsOf(drive), disk: cat.diskTree(drive) }, before);
      // A name in UTF-8 is taken, four-byte characters too.
      const res = await post('/api/file/rename', body(Buffer.from('新名字😀.txt')), user.headers);
      assert.equal(res.text, JSON.stringify({ msg: '成功', status: 1 }));
      assert.equal(cat.row(rows['/a.txt'].file_id).name, '新名字😀.txt');
      cat.assertAgree(drive);
    } finally {
      cat.close();
    }
  });
});
