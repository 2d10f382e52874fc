// Upload roads as the front-end drives them: the start, chunks as multipart
// forms, completions, relays, and the places a local upload keeps its
// chunks.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

export const PART = 5242880;
export const sha1 = (buf) => crypto.createHash('sha1').update(buf).digest('hex');

// A multipart/form-data body: `fields` as plain values, `files` as
// { field, filename, data, type }; the files after the fields, or before
// them with `filesFirst`.
export function formBody(fields = {}, files = [], { filesFirst = false } = {}) {
  const boundary = `----karuv${crypto.randomBytes(8).toString('hex')}`;
  const values = [];
  for (const [k, v] of Object.entries(fields)) {
    if (v === undefined) continue;
    values.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${k}"\r\n\r\n`));
    values.push(Buffer.from(String(v)));
    values.push(Buffer.from('\r\n'));
  }
  const fileParts = [];
  for (const f of files) {
    fileParts.push(Buffer.from(`--${boundary}\r\nContent-Disposition: form-data; name="${f.field ?? 'file'}"; `
      + `filename="${f.filename}"\r\nContent-Type: ${f.type ?? 'application/octet-stream'}\r\n\r\n`));
    fileParts.push(Buffer.isBuffer(f.data) ? f.data : Buffer.from(f.data));
    fileParts.push(Buffer.from('\r\n'));
  }
  const parts = filesFirst ? [...fileParts, ...values] : [...values, ...fileParts];
  parts.push(Buffer.from(`--${boundary}--\r\n`));
  return { body: Buffer.concat(parts), type: `multipart/form-data; boundary=${boundary}` };
}

export class Uploads {
  constructor(cat) {
    this.cat = cat;
    this.srv = cat.srv;
  }

  create(user, body) { return this.post(user, '/api/file/create', body); }
  complete(user, body) { return this.post(user, '/api/file/complateuploadv2', body); }

  // A JSON body with its length, as browsers send it (no chunked body to spool).
  post(user, route, body) {
    const text = Buffer.from(typeof body === 'string' ? body : JSON.stringify(body));
    return this.srv.request({
      method: 'POST', path: route, body: text,
      headers: { ...user.headers, 'content-type': 'application/json', 'content-length': text.length },
    });
  }

  form(user, route, fields, files, opts) {
    const { body, type } = formBody(fields, files, opts);
    return this.srv.request({
      method: 'POST', path: route, headers: { ...user.headers, 'content-type': type, 'content-length': body.length }, body,
      timeoutMs: 60000,
    });
  }

  // One chunk of a local upload.
  chunk(user, { driveid, p_file_id = 'root', hash, filename }, number, data) {
    return this.form(user, '/api/file/uploadchunkv2', { hash, filename, p_file_id, driveid },
      [{ filename: String(number), data }]);
  }

  // The front-end's road on a local drive: start, the chunks missing from the
  // list, completion. Answers every reply.
  async uploadLocal(user, driveid, name, data, { p_file_id = 'root', chunkSize = PART } = {}) {
    const hash = sha1(data);
    const start = (await this.create(user, {
      name, driveid, p_file_id, type: 'file', filesize: String(data.length), filehash: hash,
    })).json();
    if (start.status !== 2) return { start };
    const have = new Set(start.chunkList);
    const chunks = [];
    for (let n = 0; n < Math.ceil(data.length / chunkSize); n += 1) {
      if (have.has(String(n))) continue;
      const piece = data.subarray(n * chunkSize, (n + 1) * chunkSize);
      chunks.push((await this.chunk(user, { driveid, p_file_id, hash, filename: name }, n, piece)).json());
    }
    const done = (await this.complete(user, {
      hash, filename: name, filesize: String(data.length), p_file_id, driveid,
    })).json();
    return { start, chunks, done, hash };
  }
}

// The chunk directory of an upload: tmp + SHA-1 of the length-prefixed
// values that tell it apart.
export function identityDir(srvDir, values) {
  const joined = values.map((v) => `${Buffer.byteLength(String(v))}:${v}`).join('');
  return path.join(srvDir, 'tmp', sha1(joined));
}

// The chunk directory of a drive upload: user, drive, parent, hash and name.
export function chunkDir(srvDir, { uid, driveid, p_file_id = 'root', hash, filename }) {
  return identityDir(srvDir, [uid, driveid, p_file_id, hash, filename]);
}

// What tmp holds: its folders and the bytes of every file below them
// (folders on their way out, ".gone-*", left aside, and the copy of stored
// chunks that the server joins behind its replies, ".part-joined-*").
export function tmpUsage(srvDir) {
  const tmp = path.join(srvDir, 'tmp');
  if (!fs.existsSync(tmp)) return { folders: 0, bytes: 0 };
  let bytes = 0;
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(dir, e.name));
      else if (!e.name.startsWith('.part-joined-')) bytes += fs.lstatSync(path.join(dir, e.name)).size;
    }
  };
  const folders = fs.readdirSync(tmp, { withFileTypes: true }).filter((e) => e.isDirectory() && !e.name.startsWith('.gone-'));
  for (const f of folders) walk(path.join(tmp, f.name));
  return { folders: folders.length, bytes };
}

// Chunk directories left in tmp (spooled bodies aside).
export function chunkDirs(srvDir) {
  const tmp = path.join(srvDir, 'tmp');
  if (!fs.existsSync(tmp)) return [];
  return fs.readdirSync(tmp).filter((n) => /^[0-9a-f]{40}$/.test(n));
}

// Makes every insert (or update) of karuv_files whose name is `name` fail
// with `text`, as a full or locked database would.
export function failWritesOf(db, name, text = 'refused by test', op = 'INSERT') {
  const trigger = `fail_${op.toLowerCase()}_${crypto.randomBytes(4).toString('hex')}`;
  db.exec(`CREATE TRIGGER ${trigger} BEFORE ${op} ON karuv_files WHEN NEW.name = '${name.replace(/'/g, "''")}'
    BEGIN SELECT RAISE(ABORT, '${text}'); END`);
  return () => db.exec(`DROP TRIGGER ${trigger}`);
}
