// Team-library fixture: accounts with chosen library rules, libraries made
// through the API on folders of the test's working directory, rows and disk
// read back, and the one agreement check every library test runs after each
// edit, scan, upload and failure: the rows of a library and its folder on the
// disk describe the same tree, by the library tree rules.
//
//   const L = new Libraries(srv);
//   const admin = L.admin();
//   const lib = await L.addLibrary(admin, 'team');     // { id, name, path }
//   const res = await L.call(admin, 'createfolder', { name: 'a', libid: String(lib.id), p_file_id: 'root', type: 'folder' });
//   L.agree(lib);
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, openDb } from './server.mjs';
import { until } from './waits.mjs';

export const sha1 = (data) => crypto.createHash('sha1').update(data).digest('hex');
export const STAMP = '\\d{8}_\\d{6}';

export class Libraries {
  constructor(srv) {
    this.srv = srv;
    this.db = openDb(srv.dir);
    this.nextUser = 5000 + Math.floor(Math.random() * 1000) * 10;
    this.nextGroup = 100 + Math.floor(Math.random() * 1000);
  }

  close() { this.db.close(); }

  tokenFor(id) {
    const token = mintToken(this.srv.key(), { id: String(id) });
    return { id, token, headers: { authorization: `Bearer ${token}` } };
  }

  // The administrator (every right by name).
  admin() { return { ...this.tokenFor(1), username: 'admin' }; }

  // A user whose group holds exactly `rules` (rule ids).
  user(rules = []) {
    const group = this.nextGroup++;
    this.db.prepare('INSERT INTO karuv_auth_group (id,title,rules,status) VALUES (?,?,?,1)').run(group, `g${group}`, rules.join(','));
    const id = this.nextUser++;
    this.db.prepare("INSERT INTO karuv_users (id,group_id,username,email,status,password) VALUES (?,?,?,?,1,'x')")
      .run(id, group, `libuser${id}`, `libuser${id}@example.com`);
    return { ...this.tokenFor(id), username: `libuser${id}`, group };
  }

  post(user, route, body) {
    return this.srv.request({
      method: 'POST', path: route.startsWith('/') ? route : `/api/library/${route}`,
      headers: { ...user.headers, 'content-type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  }

  // The JSON reply of a library route, asserting its HTTP status.
  async call(user, route, body, { http = 200 } = {}) {
    const res = await this.post(user, route, body);
    assert.equal(res.status, http, `${route} ${JSON.stringify(body)}: ${res.text}`);
    return res.json();
  }

  async ok(user, route, body, msg) {
    const reply = await this.call(user, route, body);
    assert.equal(reply.status, 1, `${route} ${JSON.stringify(body)}: ${JSON.stringify(reply)}`);
    if (msg !== undefined) assert.equal(reply.msg, msg);
    return reply;
  }

  async refused(user, route, body, msg, http = 200) {
    const reply = await this.call(user, route, body, { http });
    assert.deepEqual(reply, { msg, status: -1 }, `${route} ${JSON.stringify(body)}`);
  }

  // A library made through the API on a fresh folder below the working directory.
  async addLibrary(admin, name = `lib${crypto.randomBytes(3).toString('hex')}`, { mkdir = true } = {}) {
    const dir = path.join(this.srv.dir, 'libraries', name);
    if (mkdir) fs.mkdirSync(dir, { recursive: true });
    await this.ok(admin, 'save', { name, path: dir }, '添加资料库成功');
    const row = this.db.prepare('SELECT id FROM karuv_library WHERE name=?').get(name);
    return { id: row.id, name, path: dir, libid: String(row.id) };
  }

  rows(lib) { return this.db.prepare('SELECT * FROM karuv_libfiles WHERE libid=? ORDER BY id').all(lib.id); }
  row(fileId) { return this.db.prepare('SELECT * FROM karuv_libfiles WHERE file_id=?').get(fileId); }
  byPath(lib, p) { return this.db.prepare('SELECT * FROM karuv_libfiles WHERE libid=? AND path=?').get(lib.id, p); }

  // Every entry below the library folder as "path type", links left out;
  // `skip` names temporary entries to ignore.
  disk(lib) {
    const out = new Set();
    const walk = (rel) => {
      let entries;
      try { entries = fs.readdirSync(path.join(lib.path, rel), { withFileTypes: true }); } catch { return; }
      for (const e of entries) {
        const p = `${rel}/${e.name}`;
        if (e.isDirectory()) { out.add(`${p} folder`); walk(p); } else if (e.isFile()) out.add(`${p} file`);
      }
    };
    walk('');
    out.delete('/trash folder');
    return out;
  }

  // Rows and disk tell the same tree, and the rows keep the tree rules.
  agree(lib, what = '') {
    const rows = this.rows(lib);
    const byId = new Map(rows.map((r) => [r.file_id, r]));
    const fromRows = new Set();
    for (const r of rows) {
      fromRows.add(`${r.path} ${r.type}`);
      if (r.status === 1) {
        if (r.p_file_id === 'root') {
          assert.equal(r.path, `/${r.name}`, `${what} top path ${r.path}`);
          assert.equal(r.deep, 1, `${what} top deep ${r.path}`);
        } else {
          const parent = byId.get(r.p_file_id);
          assert.ok(parent && parent.status === 1 && parent.type === 'folder', `${what} live parent of ${r.path}`);
          assert.equal(r.path, `${parent.path}/${r.name}`, `${what} path of ${r.name}`);
          assert.equal(r.deep, parent.deep + 1, `${what} deep of ${r.path}`);
        }
      } else if (r.p_file_id === 'trash') {
        assert.equal(r.path, `/trash/${r.name}`, `${what} bin path ${r.path}`);
        assert.equal(r.deep, 0, `${what} bin deep ${r.path}`);
      } else {
        const parent = byId.get(r.p_file_id);
        assert.ok(parent && parent.status === 0, `${what} bin parent of ${r.path}`);
        assert.equal(r.path, `${parent.path}/${r.name}`, `${what} bin child path ${r.path}`);
      }
    }
    const names = new Set();
    for (const r of rows) {
      const key = `${r.p_file_id}/${r.name}`;
      if (r.p_file_id !== 'trash') assert.ok(!names.has(key), `${what} one name per folder: ${key}`);
      names.add(key);
    }
    assert.deepEqual([...this.disk(lib)].sort(), [...fromRows].sort(), `${what}: disk and rows`);
  }

  // Writes a file on the library's disk (folders made as needed).
  put(lib, rel, content) {
    const disk = path.join(lib.path, rel);
    fs.mkdirSync(path.dirname(disk), { recursive: true });
    fs.writeFileSync(disk, content);
  }

  // Starts a scan of the library; settled() waits for its closing line.
  async scan(admin, lib) {
    this.pending ??= new Map();
    const started = this.pending.get(lib.id) ?? { mark: this.srv.mark(), count: 0 };
    started.count += 1;
    this.pending.set(lib.id, started);
    const res = await this.srv.request({ path: `/api/library/saomiaolibrary?id=${lib.id}`, headers: admin.headers });
    assert.deepEqual(res.json(), { msg: '已启动后台扫描', status: 1 });
  }

  // Waits until every scan started by scan() has printed its closing line;
  // for scans started otherwise, until two snapshots of the rows 400 ms apart
  // agree with at least `min` rows.
  async settled(lib, min = 0, ms = 30000) {
    const started = this.pending?.get(lib.id);
    if (started) {
      this.pending.delete(lib.id);
      const closing = (l) => l.endsWith(`资料库扫描结束: ${lib.id}`) || l.endsWith(`资料库扫描未完成: ${lib.id}`);
      const ended = () => this.srv.since(started.mark).split('\n').filter(closing).length >= started.count;
      await until(ended, { ms, what: `the end of the scan of ${lib.name}` });
      return;
    }
    const snap = () => JSON.stringify(this.rows(lib).map((r) => r.path).sort());
    let last = null;
    const still = () => {
      const now = snap();
      const same = now === last && this.rows(lib).length >= min;
      last = now;
      return same;
    };
    await until(still, { ms, every: 400, what: `the rows of ${lib.name} to settle` });
  }
}
