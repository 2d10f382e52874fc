// Share fixture: karuv_share rows written straight into a running server's
// database (or made through the creation route), libraries with their rows
// and folders, groups, and the visitor and recipient calls as the front-end
// makes them.
//
//   const sh = new Shares(cat);
//   const s = sh.add(row, { sharetype: 'passcode', passcode: 'ab12' });
//   const res = await sh.landing({ shareid: s.share_id, passcode: 'ab12' });
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { Catalogue, now, newFileId, extensionOf, categoryOf } from './catalogue.mjs';
import { mintToken, startServer } from './server.mjs';

const SHARE_COLUMNS = ['uid', 'drive_id', 'share_id', 'file_id', 'passcode', 'sharetime', 'endtime', 'sharetype',
  'hasview', 'hasdown', 'touid', 'groupid', 'libid'];
const LIBFILE_COLUMNS = ['uid', 'libid', 'file_id', 'p_file_id', 'name', 'file_extension', 'addtime', 'updatetime',
  'status', 'category', 'content_hash', 'content_hash_name', 'content_type', 'size', 'type', 'labels', 'path', 'deep',
  'share', 'favorite', 'object'];

export const shareId = () => crypto.randomBytes(20).toString('hex');

// A server with its catalogue and share fixtures and a local policy.
export async function startSharing() {
  const srv = await startServer();
  const cat = new Catalogue(srv);
  return { srv, cat, sh: new Shares(cat), localPolicy: cat.addPolicy('local', { path: './files' }) };
}

// Runs `fn(t)` with `t` the current second and answers its result once the
// second did not change while it ran, so that "endtime = now" is tested
// exactly, whatever the machine's speed.
export async function atThisSecond(fn) {
  for (let i = 0; i < 20; i += 1) {
    const t = now();
    const r = await fn(t);
    if (now() === t) return r;
  }
  throw new Error('the clock never held still for one request');
}

export class Shares {
  constructor(cat) {
    this.cat = cat;
    this.srv = cat.srv;
    this.db = cat.db;
    this.nextGroup = 100 + Math.floor(Math.random() * 1000) * 10;
  }

  // A share of `item` (a karuv_files or karuv_libfiles row) owned by the
  // item's owner; drive shares unless `lib` is given.
  add(item, fields = {}) {
    const lib = item.libid !== undefined;
    const t = now();
    const row = {
      uid: item.uid, drive_id: lib ? 0 : item.drive_id, share_id: shareId(), file_id: item.file_id, passcode: '',
      sharetime: t, endtime: 0, sharetype: 'passcode', hasview: 0, hasdown: 0, touid: 0, groupid: 0,
      libid: lib ? item.libid : 0, ...fields,
    };
    const info = this.db.prepare(`INSERT INTO karuv_share (${SHARE_COLUMNS.join(',')}) VALUES (${SHARE_COLUMNS.map(() => '?').join(',')})`)
      .run(...SHARE_COLUMNS.map((c) => row[c]));
    return { id: Number(info.lastInsertRowid), ...row };
  }

  row(shareId) { return this.db.prepare('SELECT * FROM karuv_share WHERE share_id=?').get(shareId); }
  rowsOf(fileId) { return this.db.prepare('SELECT * FROM karuv_share WHERE file_id=? ORDER BY id').all(fileId); }
  set(share, fields) {
    const keys = Object.keys(fields);
    this.db.prepare(`UPDATE karuv_share SET ${keys.map((k) => `${k}=?`).join(',')} WHERE id=?`).run(...keys.map((k) => fields[k]), share.id);
    Object.assign(share, fields);
  }

  // A group, and users in it.
  addGroup(title = `group${this.nextGroup}`) {
    const id = this.nextGroup++;
    this.db.prepare("INSERT INTO karuv_auth_group (id,title,status,rules) VALUES (?,?,1,'')").run(id, title);
    return { id, title };
  }

  setGroup(user, group) {
    this.db.prepare('UPDATE karuv_users SET group_id=? WHERE id=?').run(group === 0 ? 0 : group.id, user.id);
  }

  // The administrator (every right by name).
  admin() {
    const token = mintToken(this.srv.key(), { id: '1' });
    return { id: 1, username: 'admin', token, headers: { authorization: `Bearer ${token}` } };
  }

  // ---- Libraries ----

  addLibrary(name = `lib${crypto.randomBytes(3).toString('hex')}`) {
    const dir = path.join(this.srv.dir, 'libraries', name);
    fs.mkdirSync(dir, { recursive: true });
    const info = this.db.prepare('INSERT INTO karuv_library (uid,name,path,addtime,status) VALUES (1,?,?,?,1)').run(name, dir, now());
    return { id: Number(info.lastInsertRowid), name, path: dir };
  }

  // A karuv_libfiles row under `parent`, with its content on the library's
  // disk when `content` is given (a text: a file; undefined for a folder).
  libAdd(lib, name, type, { parent = 'root', content, uid = 1, ...rest } = {}) {
    const top = parent === 'root';
    const ext = type === 'folder' ? '' : extensionOf(name);
    const t = now();
    const row = {
      uid, libid: lib.id, file_id: newFileId(), p_file_id: top ? 'root' : parent.file_id, name, file_extension: ext,
      addtime: t, updatetime: t, status: 1, category: type === 'folder' ? '' : categoryOf(ext),
      content_hash: type === 'folder' ? '' : crypto.createHash('sha1').update(content ?? name).digest('hex'),
      content_hash_name: type === 'folder' ? '' : 'sha1', content_type: '',
      size: content === undefined ? 0 : Buffer.byteLength(content), type, labels: '',
      path: `${top ? '' : parent.path}/${name}`, deep: top ? 1 : parent.deep + 1, share: 0, favorite: 0, object: '', ...rest,
    };
    const info = this.db.prepare(`INSERT INTO karuv_libfiles (${LIBFILE_COLUMNS.join(',')}) VALUES (${LIBFILE_COLUMNS.map(() => '?').join(',')})`)
      .run(...LIBFILE_COLUMNS.map((c) => row[c]));
    const disk = path.join(lib.path, row.path);
    if (type === 'folder') fs.mkdirSync(disk, { recursive: true });
    else if (content !== undefined) {
      fs.mkdirSync(path.dirname(disk), { recursive: true });
      fs.writeFileSync(disk, content);
    }
    return { id: Number(info.lastInsertRowid), ...row };
  }

  libRow(fileId) { return this.db.prepare('SELECT * FROM karuv_libfiles WHERE file_id=?').get(fileId); }

  // ---- Calls ----

  landing(q) { return this.srv.get(`/api/getshare?${new URLSearchParams(q)}`).then((r) => r.json()); }

  // A visitor's POST (no token) with a JSON body.
  visitor(route, body) {
    return this.srv.request({
      method: 'POST', path: route, headers: { 'content-type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  }
}

// Entries of a zip archive as python3's zipfile reads them: name, size,
// compression (8 deflate, 0 stored), mode bits, mtime, sha1 of the bytes;
// `unzip -t` must pass too. Throws with the tools' output otherwise.
export function readZip(file) {
  const py = `
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
out = []
for i in z.infolist():
    data = z.read(i)
    out.append({"name": i.filename, "size": i.file_size, "compress": i.compress_type,
                "mode": i.external_attr >> 16, "mtime": list(i.date_time), "sha1": hashlib.sha1(data).hexdigest()})
print(json.dumps({"bad": bad, "entries": out}))
`;
  const r = spawnSync('python3', ['-c', py, file], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`zipfile refused ${file}: ${r.stderr}`);
  const parsed = JSON.parse(r.stdout);
  if (parsed.bad !== null) throw new Error(`zipfile: bad entry ${parsed.bad}`);
  const t = spawnSync('unzip', ['-t', file], { encoding: 'utf8' });
  // unzip answers 1 with a warning for an archive without entries.
  const empty = parsed.entries.length === 0 && t.status === 1 && /zipfile is empty/.test(t.stdout + t.stderr);
  if (t.status !== 0 && !empty) throw new Error(`unzip -t failed: ${t.stdout}${t.stderr}`);
  return parsed.entries;
}

export const sha1 = (data) => crypto.createHash('sha1').update(data).digest('hex');
