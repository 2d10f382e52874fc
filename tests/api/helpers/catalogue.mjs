// Catalogue fixture: accounts, storage policies of every kind, drives and
// karuv_files rows written straight into a running server's database, the
// way the server's own writers keep them (path and depth from the parent,
// extension and category from the name, trash layout).
//
//   const cat = new Catalogue(srv);
//   const user = cat.addUser();                       // { id, token, headers }
//   const drive = cat.addDrive(user, cat.addPolicy('oss', { alc: 'public' }));
//   const docs = cat.folder(drive, 'docs');
//   const pic = cat.file(drive, 'a.jpg', { parent: docs, content_hash: 'ab12' });
//   cat.moveToTrash(docs);                            // docs and everything below
//   const res = await cat.post(user, '/api/file/list', { driveid: String(drive.id), p_file_id: 'root' });
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, openDb } from './server.mjs';

// The server reads time(), the kernel's coarse clock, which can be a tick
// behind this one across a second's turn: a time meant to be past is put
// a few seconds back, never one.
export const now = () => Math.floor(Date.now() / 1000);
export const newFileId = () => crypto.randomBytes(20).toString('hex');

const CATEGORIES = {
  images: ['gif', 'png', 'jpeg', 'bmp', 'webp', 'ico', 'tif', 'icon', 'jpg', 'svg', 'heic'],
  video: ['webm', 'ogg', 'mp4', 'mov', 'mpeg', 'm4v', 'wmv', 'flv', 'rmvb', 'mkv', 'avi', '3gp'],
  audio: ['mid', 'wav', 'flac', 'wave', 'mp3', 'wma', 'm4p'],
  doc: ['txt', 'md', 'json', 'js', 'xml', 'ts', 'htm', 'html', 'css', 'php', 'go', 'java', 'yaml', 'sql', 'sh',
    'vue', 'int', 'conf', 'c', 'h', 'bat', 'cmd', 'doc', 'docx', 'csv', 'xls', 'xlsx', 'ppt', 'pptx', 'pdf'],
};

// The text after the last "." in lower case; "" without a dot.
export function extensionOf(name) {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function categoryOf(ext) {
  for (const [category, exts] of Object.entries(CATEGORIES)) if (exts.includes(ext)) return category;
  return 'others';
}

// A policy of each kind that opens its clients; tests override what they probe.
export const POLICY_DEFAULTS = {
  local: { path: './files' },
  oss: { path: 'karuv', endpoint: 'oss-cn-hangzhou.aliyuncs.com', bucket: 'karuv-oss', accesskeyid: 'LTAI5tFixture', accesskeysecret: 'oss-secret', alc: 'private' },
  obs: { path: 'karuv', endpoint: 'obs.cn-north-4.myhuaweicloud.com', bucket: 'karuv-obs', accesskeyid: 'HPUAFixture', accesskeysecret: 'obs-secret', alc: 'private' },
  upyun: { path: 'karuv', bucket: 'karuv-svc', accesskeyid: 'operator', accesskeysecret: 'op-password', domain: 'https://up.example.com', region: 'leech-secret' },
  cos: { path: 'karuv', endpoint: 'cos.ap-guangzhou.myqcloud.com', bucket: 'karuv-1250000000', region: 'ap-guangzhou', accesskeyid: 'AKIDFixture', accesskeysecret: 'cos-secret', alc: 'private' },
  qiniu: { path: 'karuv', endpoint: 's3-cn-east-1.qiniucs.com', bucket: 'karuv-qn', region: 'cn-east-1', accesskeyid: 'qn-ak', accesskeysecret: 'qn-sk', domain: 'https://qn.example.com', alc: 'private' },
  s3: { path: 'karuv', endpoint: 'https://s3.us-east-1.amazonaws.com', bucket: 'karuv-s3', region: 'us-east-1', accesskeyid: 'AKIAFIXTURE', accesskeysecret: 's3-secret', alc: 'private' },
  // endpoint (authority), domain (Graph base), bucket (client id), accesskeyid
  // (refresh token) and accesskeysecret (client secret) come from the Graph mock.
  onedrive: { path: '/karuv', alc: 'private' },
};

const POLICY_COLUMNS = ['title', 'name', 'status', 'addtime', 'path', 'endpoint', 'accesskeyid', 'accesskeysecret', 'bucket', 'domain', 'alc',
  'options', 'odredirect', 'oddriver', 'region', 'thumb'];
const FILE_COLUMNS = ['uid', 'drive_id', 'file_id', 'p_file_id', 'name', 'file_extension', 'addtime', 'updatetime', 'status', 'category',
  'content_hash', 'content_hash_name', 'content_type', 'download_url', 'size', 'thumbnail', 'type', 'url', 'labels', 'path', 'deep',
  'special', 'public', 'share', 'favorite', 'object'];

export class Catalogue {
  constructor(srv) {
    this.srv = srv;
    this.db = openDb(srv.dir);
    this.nextUser = 1000 + Math.floor(Math.random() * 1000) * 100;
    this.clock = now() - 100000;
    this.insertFile = this.db.prepare(`INSERT INTO karuv_files (${FILE_COLUMNS.join(',')}) VALUES (${FILE_COLUMNS.map(() => '?').join(',')})`);
  }

  close() { this.db.close(); }

  // An active account of group 1 with a token for it.
  addUser({ id, username, status = 1 } = {}) {
    id ??= this.nextUser++;
    username ??= `user${id}`;
    this.db.prepare("INSERT INTO karuv_users (id,group_id,username,email,status,password) VALUES (?,1,?,?,?,'x')")
      .run(id, username, `${username}@example.com`, status);
    const token = mintToken(this.srv.key(), { id: String(id) });
    return { id, username, token, headers: { authorization: `Bearer ${token}` } };
  }

  // A policy of `kind` (POLICY_DEFAULTS under `fields`); thumb 1 unless told.
  addPolicy(kind, fields = {}) {
    const row = {
      title: `${kind}-${crypto.randomBytes(3).toString('hex')}`, name: kind, status: 1, addtime: now(), path: '', endpoint: '',
      accesskeyid: '', accesskeysecret: '', bucket: '', domain: '', alc: '', options: '', odredirect: '', oddriver: '', region: '', thumb: 1,
      ...POLICY_DEFAULTS[kind], ...fields,
    };
    const info = this.db.prepare(`INSERT INTO karuv_ploy (${POLICY_COLUMNS.join(',')}) VALUES (${POLICY_COLUMNS.map(() => '?').join(',')})`)
      .run(...POLICY_COLUMNS.map((c) => row[c]));
    return { id: Number(info.lastInsertRowid), ...row };
  }

  // A OneDrive policy on the Graph mock (tests/api/helpers/graph-mock.mjs).
  addOneDrivePolicy(mock, { refresh = `rt-${crypto.randomBytes(4).toString('hex')}`, clientId = 'app-id', clientSecret = 'app-secret', ...fields } = {}) {
    mock.grantRefresh(refresh);
    return this.addPolicy('onedrive', { endpoint: mock.authority, domain: mock.graph, bucket: clientId, accesskeyid: refresh, accesskeysecret: clientSecret, ...fields });
  }

  updatePolicy(policy, fields) {
    const keys = Object.keys(fields);
    this.db.prepare(`UPDATE karuv_ploy SET ${keys.map((k) => `${k}=?`).join(',')} WHERE id=?`).run(...keys.map((k) => fields[k]), policy.id);
    Object.assign(policy, fields);
  }

  // A drive of `user` on `policy`; its type is the policy's kind unless told.
  addDrive(user, policy, { name, type, capacity = 1073741824, addtime = now() } = {}) {
    const uid = typeof user === 'object' ? user.id : user;
    type ??= policy.name;
    name ??= `${type} drive`;
    const info = this.db.prepare('INSERT INTO karuv_drive (uid,ployid,name,type,addby,capacity,addtime) VALUES (?,?,?,?,?,?,?)')
      .run(uid, policy.id, name, type, 'admin', capacity, addtime);
    return { id: Number(info.lastInsertRowid), uid, ployid: policy.id, name, type, capacity, addtime, policy };
  }

  // One karuv_files row under `parent` (a row, or "root"). Every column can be
  // given; the rest follow the catalogue's rules. Each row is one second newer
  // than the one before unless `updatetime` says otherwise.
  add(drive, name, type, fields = {}) {
    const { parent = 'root', ...rest } = fields;
    const top = parent === 'root';
    const ext = type === 'folder' ? '' : extensionOf(name);
    this.clock += 1;
    const row = {
      uid: drive.uid, drive_id: drive.id, file_id: newFileId(), p_file_id: top ? 'root' : parent.file_id, name,
      file_extension: ext, addtime: this.clock, updatetime: this.clock, status: top ? 1 : parent.status,
      category: type === 'folder' ? '' : categoryOf(ext), content_hash: '', content_hash_name: '', content_type: '',
      download_url: '', size: 0, thumbnail: '', type, url: '', labels: '', path: `${top ? '' : parent.path}/${name}`,
      deep: top ? 1 : parent.deep + 1, special: 0, public: 0, share: 0, favorite: 0, object: '', ...rest,
    };
    if (type !== 'folder' && !('content_hash' in rest)) row.content_hash = crypto.createHash('sha1').update(row.file_id).digest('hex');
    if (type !== 'folder' && !('content_hash_name' in rest)) row.content_hash_name = 'sha1';
    if (!('object' in rest)) row.object = this.objectOf(drive, row);
    const info = this.insertFile.run(...FILE_COLUMNS.map((c) => row[c]));
    return { id: Number(info.lastInsertRowid), ...row };
  }

  folder(drive, name, fields = {}) { return this.add(drive, name, 'folder', fields); }
  file(drive, name, fields = {}) { return this.add(drive, name, 'file', { size: 1024, ...fields }); }

  // Where the content lies: "" on local drives, the item path on OneDrive, a
  // dated object key on the object stores.
  objectOf(drive, row) {
    if (drive.type === 'local') return '';
    if (drive.type === 'onedrive') return `${drive.policy?.path ?? ''}/${drive.uid}${row.path}`;
    if (row.type === 'folder') return '';
    return `${drive.policy?.path ?? 'karuv'}/2024/5/1/${row.file_id.slice(0, 10)}_${row.name}`;
  }

  // The row as stored now.
  row(fileId) { return this.db.prepare('SELECT * FROM karuv_files WHERE file_id=?').get(fileId); }

  set(row, fields) {
    const keys = Object.keys(fields);
    this.db.prepare(`UPDATE karuv_files SET ${keys.map((k) => `${k}=?`).join(',')} WHERE id=?`).run(...keys.map((k) => fields[k]), row.id);
    Object.assign(row, fields);
    return row;
  }

  // The item goes to the top of the trash (p_file_id "trash", depth 0, path
  // "/trash/" + name); the rows below it keep parent and depth and get the new
  // path prefix; all lose share and favourite marks.
  moveToTrash(row, { name = row.name } = {}) {
    const from = row.path;
    const to = `/trash/${name}`;
    const t = now();
    this.db.transaction(() => {
      this.db.prepare(`UPDATE karuv_files SET status=0, share=0, favorite=0, updatetime=?, path=? || substr(path, ?)
        WHERE uid=? AND drive_id=? AND status=1 AND substr(path, 1, ?)=?`)
        .run(t, to, from.length + 1, row.uid, row.drive_id, from.length + 1, `${from}/`);
      this.db.prepare("UPDATE karuv_files SET status=0, share=0, favorite=0, updatetime=?, p_file_id='trash', deep=0, name=?, path=? WHERE id=?")
        .run(t, name, to, row.id);
    })();
    return Object.assign(row, { status: 0, share: 0, favorite: 0, updatetime: t, p_file_id: 'trash', deep: 0, name, path: to });
  }

  // A request of `user` with a JSON body (a text is sent as it is).
  post(user, p, body) {
    return this.srv.request({
      method: 'POST', path: p, headers: { ...user.headers, 'content-type': 'application/json' },
      body: typeof body === 'string' ? body : JSON.stringify(body),
    });
  }

  get(user, p) { return this.srv.request({ path: p, headers: user.headers }); }
  // ---- Local drives: rows and disk together ----

  // A new user with a drive on the local `policy` and its folder on disk.
  localDrive(policy) {
    const user = this.addUser();
    const drive = this.addDrive(user, policy);
    fs.mkdirSync(this.diskRoot(drive), { recursive: true });
    return { user, drive, driveid: String(drive.id) };
  }

  diskRoot(drive) { return path.join(this.srv.dir, drive.policy.path, String(drive.uid)); }
  onDisk(drive, p) { return path.join(this.diskRoot(drive), p); }

  // Rows and disk content from a layout: a text is a file with that content,
  // an object a folder. Answers the rows by catalogue path.
  build(drive, layout, parent = 'root') {
    const rows = {};
    for (const [name, v] of Object.entries(layout)) {
      const file = typeof v === 'string';
      const row = file ? this.file(drive, name, { parent, size: Buffer.byteLength(v) }) : this.folder(drive, name, { parent });
      const p = this.onDisk(drive, row.path);
      if (file) {
        fs.mkdirSync(path.dirname(p), { recursive: true });
        fs.writeFileSync(p, v);
      } else {
        fs.mkdirSync(p, { recursive: true });
      }
      rows[row.path] = row;
      if (!file) Object.assign(rows, this.build(drive, v, row));
    }
    return rows;
  }

  // Every path under the user's folder but the trash folder itself: "folder"
  // for folders, a file's content for files.
  diskTree(drive) {
    const out = {};
    const walk = (dir, rel) => {
      for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
        const p = `${rel}/${e.name}`;
        if (e.isDirectory()) {
          if (p !== '/trash') out[p] = 'folder';
          walk(path.join(dir, e.name), p);
        } else {
          out[p] = fs.readFileSync(path.join(dir, e.name), 'utf8');
        }
      }
    };
    walk(this.diskRoot(drive), '');
    return out;
  }

  rowsOf(drive) { return this.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? ORDER BY id').all(drive.id); }

  // The rows tell the disk's tree and keep the catalogue's relations: live
  // items under live folders with path and depth from the parent, top-level
  // trash items at "/trash/" + name with depth 0 and no marks, rows below a
  // trashed folder under it, no name twice in one folder.
  assertAgree(drive) {
    const rows = this.rowsOf(drive);
    const disk = this.diskTree(drive);
    const fromRows = Object.fromEntries(rows.map((r) => [r.path, r.type]));
    const fromDisk = Object.fromEntries(Object.entries(disk).map(([p, v]) => [p, v === 'folder' ? 'folder' : 'file']));
    assert.deepEqual(Object.keys(fromRows).sort(), Object.keys(fromDisk).sort(), 'rows and disk hold the same paths');
    assert.deepEqual(fromRows, fromDisk, 'files and folders alike');
    const byId = new Map(rows.map((r) => [r.file_id, r]));
    const siblings = new Set();
    for (const r of rows) {
      if (r.status === 1) {
        const parent = r.p_file_id === 'root' ? { path: '', deep: 0, status: 1, type: 'folder' } : byId.get(r.p_file_id);
        assert.ok(parent && parent.status === 1 && parent.type === 'folder', `${r.path} has a live parent folder`);
        assert.equal(r.path, `${parent.path}/${r.name}`);
        assert.equal(r.deep, parent.deep + 1, `${r.path} depth`);
      } else if (r.p_file_id === 'trash') {
        assert.deepEqual([r.path, r.deep, r.share, r.favorite], [`/trash/${r.name}`, 0, 0, 0], `${r.name} at the top of the trash`);
      } else {
        const parent = byId.get(r.p_file_id);
        assert.ok(parent && parent.status === 0, `${r.path} lies below a trashed folder`);
        assert.deepEqual([r.path, r.share, r.favorite], [`${parent.path}/${r.name}`, 0, 0], `${r.path} below its trashed folder`);
      }
      const key = `${r.status}|${r.p_file_id}|${r.name}`;
      assert.ok(!siblings.has(key), `${r.name} twice in one folder`);
      siblings.add(key);
    }
  }
}
