// Bench drives: fills a drive's catalogue with SQL (recursive CTEs through
// better-sqlite3), signs access tokens, and prepares a karuv working folder
// for the signed-in measures of bench/run and bench/load.
//
//   node bench/drive-fill.mjs prepare DIR    fill DIR's database (karuv stopped)
//   node bench/drive-fill.mjs token DIR      print a token of user 1
//   node bench/drive-fill.mjs lua-data DIR   print the data of bench/load.lua
//   node bench/drive-fill.mjs big-file DIR FILE  link FILE as a file of drive 1, print its id and name
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(repo, 'tests', 'package.json'));
export const Database = require('better-sqlite3');

export const FOLDER_ROWS = 10000;  // children of the measured folder (fewer on small drives)
const OTHER_FOLDERS = 100;  // top-level folders that hold the rest

// The ids of a drive's rows; drive 1 keeps the plain forms.
export const bigId = (drive = 1) => (drive === 1 ? 'b'.repeat(40) : `${'b'.repeat(38)}${String(drive).padStart(2, '0')}`);
const folderPrefix = (drive) => (drive === 1 ? 'd' : `e${String(drive).padStart(2, '0')}`);
const folderId = (drive, k) => { const p = folderPrefix(drive); return `${p}${String(k).padStart(40 - p.length, '0')}`; };
const idBase = (drive) => (drive - 1) * 1e12;

export function token(key, id = '1') {
  const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
  const now = Math.floor(Date.now() / 1000);
  const body = `${b64({ alg: 'HS256', typ: 'JWT' })}.${b64({ exp: now + 86400, fzid: '', id, orig_iat: now })}`;
  return `${body}.${crypto.createHmac('sha256', key).update(body).digest('base64url')}`;
}

const EXT = ['jpg', 'png', 'jpg', 'mp4', 'mp3', 'pdf', 'txt', 'docx', 'zip', 'bin'];
const CATEGORY = ['images', 'images', 'images', 'video', 'audio', 'doc', 'doc', 'doc', 'others', 'others'];
const caseOf = (list, expr) => `CASE ${expr} ${list.map((v, i) => `WHEN ${i} THEN '${v}'`).join(' ')} END`;

// One drive of user 1 with `total` rows: the folder "big" with its children
// (`folderRows`, by default up to 10,000), 100 more top-level folders sharing
// the rest; 1 % of the rest are named report-<i>.pdf, 0.1 % are favourites,
// 0.5 % lie at the top of the trash. Runs in one transaction.
export function fill(db, total, { drive = 1, folderRows } = {}) {
  folderRows ??= Math.min(FOLDER_ROWS, Math.floor((total - OTHER_FOLDERS - 1) / 2));
  const rest = total - OTHER_FOLDERS - 1 - folderRows;
  if (rest < 0) throw new Error(`a drive of ${total} rows cannot hold a folder of ${folderRows}`);
  const base = 1700000000;
  const ids = idBase(drive);
  const big = bigId(drive);
  const prefix = folderPrefix(drive);
  const cols = 'uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,content_hash,content_hash_name,content_type,size,type,path,deep,favorite';
  db.transaction(() => {
    const folder = db.prepare(`INSERT INTO karuv_files (${cols}) VALUES (1,${drive},?,'root',?,'',?,?,1,'','','','',0,'folder',?,1,0)`);
    folder.run(big, 'big', base, base, '/big');
    for (let k = 0; k < OTHER_FOLDERS; k += 1) folder.run(folderId(drive, k), `d${k}`, base, base, `/d${k}`);
    // The measured folder: 1 % subfolders, the rest files of every category.
    db.prepare(`WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ?)
      INSERT INTO karuv_files (${cols})
      SELECT 1, ${drive}, printf('%040x', ${ids} + i + 1), '${big}', n, e, ${base} + i, ${base} + i, 1, c,
             CASE WHEN t = 'file' THEN printf('%040x', i * 7919) ELSE '' END, CASE WHEN t = 'file' THEN 'sha1' ELSE '' END,
             '', CASE WHEN t = 'file' THEN 1000 + i ELSE 0 END, t, '/big/' || n, 2, 0
      FROM (SELECT i, t, CASE WHEN t = 'folder' THEN 'sub-' || i ELSE 'item-' || i || '.' || e0 END AS n,
                   CASE WHEN t = 'folder' THEN '' ELSE e0 END AS e, CASE WHEN t = 'folder' THEN '' ELSE c0 END AS c
            FROM (SELECT i, CASE WHEN i % 100 = 50 THEN 'folder' ELSE 'file' END AS t,
                         ${caseOf(EXT, 'i % 10')} AS e0, ${caseOf(CATEGORY, 'i % 10')} AS c0 FROM seq))`).run(folderRows);
    // Everything else, spread over the 100 folders, with the trash and the favourites.
    if (rest > 0) {
      db.prepare(`WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < ?)
        INSERT INTO karuv_files (${cols})
        SELECT 1, ${drive}, printf('%040x', ${ids} + 100000000 + i),
               CASE WHEN trash THEN 'trash' ELSE printf('${prefix}%0${40 - prefix.length}d', i % ${OTHER_FOLDERS}) END,
               n, e, ${base} + i, ${base} + i, CASE WHEN trash THEN 0 ELSE 1 END, c, printf('%040x', i * 104729), 'sha1', '', 2048 + i, 'file',
               CASE WHEN trash THEN '/trash/' || n ELSE '/d' || (i % ${OTHER_FOLDERS}) || '/' || n END,
               CASE WHEN trash THEN 0 ELSE 2 END, CASE WHEN i % 1000 = 7 THEN 1 ELSE 0 END
        FROM (SELECT i, i % 200 = 3 AS trash,
                     CASE WHEN i % 100 = 13 THEN 'report-' || i || '.pdf' ELSE 'file-' || i || '.' || ${caseOf(EXT, 'i % 10')} END AS n,
                     CASE WHEN i % 100 = 13 THEN 'pdf' ELSE ${caseOf(EXT, 'i % 10')} END AS e,
                     CASE WHEN i % 100 = 13 THEN 'doc' ELSE ${caseOf(CATEGORY, 'i % 10')} END AS c FROM seq)`).run(rest);
    }
  })();
  const count = db.prepare('SELECT count(*) AS n FROM karuv_files WHERE uid=1 AND drive_id=?').get(drive).n;
  if (count !== total) throw new Error(`filled ${count} rows, wanted ${total}`);
  return { folderRows, rest };
}

// Covers on: the local drive's images get their thumbnail links.
export function coversOn(db) {
  db.prepare('UPDATE karuv_ploy SET thumb=1 WHERE id=1').run();
}

// The catalogue indexes, dropped before a large fill with the triggers that
// keep the lists' counts and the name index; the next start makes them all.
export function dropIndexes(db) {
  const names = db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='karuv_files' AND sql IS NOT NULL").all().map((r) => r.name);
  for (const name of names) db.exec(`DROP INDEX ${name}`);
  for (const { name } of db.prepare("SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='karuv_files'").all()) {
    db.exec(`DROP TRIGGER ${name}`);
  }
  return names;
}

export const settingsKey = (dir) => JSON.parse(fs.readFileSync(path.join(dir, 'conf', 'setting.json'), 'utf8')).passwordkey;

// The working folder of bench/run and bench/load, after karuv's first start:
// drive 1 holds the folder "big" of 10,000 rows and the 100 other folders
// (10,101 rows), drive 2 (a second local drive of user 1) 1,000,000 rows
// (BENCH_DRIVE_ROWS); a
// few files of drive 1's folder exist on disk, so that renames can move them
// and downloads can send them.
export const DISK_FILES = 64;  // for renames, and as many again for downloads
export const DOWNLOAD_BYTES = 16384;
const DOWNLOAD_TEXT = 'karuv-bench-download\n';

function diskRows(db, offset) {
  return db.prepare("SELECT file_id, name, path FROM karuv_files WHERE uid=1 AND drive_id=1 AND p_file_id=? AND type='file' ORDER BY id LIMIT ? OFFSET ?")
    .all(bigId(1), DISK_FILES, offset);
}

export function prepare(dir) {
  const db = new Database(path.join(dir, 'data', 'karuv.db'));
  db.pragma('journal_mode = WAL');
  dropIndexes(db);
  db.prepare("INSERT OR IGNORE INTO karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) VALUES (2,1,1,'bench','local','back',1099511627776,1700000000)").run();
  fill(db, FOLDER_ROWS + OTHER_FOLDERS + 1, { drive: 1, folderRows: FOLDER_ROWS });
  fill(db, Number(process.env.BENCH_DRIVE_ROWS || 1000000), { drive: 2 });
  coversOn(db);
  const root = path.join(dir, 'files', '1');
  const put = (rows, content) => {
    for (const { path: p } of rows) {
      fs.mkdirSync(path.dirname(path.join(root, p)), { recursive: true });
      fs.writeFileSync(path.join(root, p), content);
    }
  };
  put(diskRows(db, 0), 'bench\n');
  put(diskRows(db, DISK_FILES), DOWNLOAD_TEXT.repeat(Math.ceil(DOWNLOAD_BYTES / DOWNLOAD_TEXT.length)).slice(0, DOWNLOAD_BYTES));
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
}

// A large file of drive 1 for /d/file: `src` is linked in place of the disk
// file of one row of the folder past those above. Prints the row's id and name.
export function bigFile(dir, src) {
  const db = new Database(path.join(dir, 'data', 'karuv.db'), { readonly: true });
  const row = db.prepare("SELECT file_id, name, path FROM karuv_files WHERE uid=1 AND drive_id=1 AND p_file_id=? AND type='file' AND file_extension='bin' ORDER BY id LIMIT 1 OFFSET ?")
    .get(bigId(1), 2 * DISK_FILES);
  db.close();
  const to = path.join(dir, 'files', '1', row.path);
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.rmSync(to, { force: true });
  fs.linkSync(src, to);
  return `${row.file_id} ${row.name}`;
}

// The data of bench/load.lua as a Lua chunk: the token, the folder, the ids
// of its rows (item reads), the files to rename and to download.
export function luaData(dir, auth) {
  const db = new Database(path.join(dir, 'data', 'karuv.db'), { readonly: true });
  const items = db.prepare('SELECT file_id FROM karuv_files WHERE uid=1 AND drive_id=1 AND p_file_id=? ORDER BY id').all(bigId(1));
  const q = (v) => JSON.stringify(v);
  const files = (rows) => `{${rows.map((r) => `{id=${q(r.file_id)},name=${q(r.name)}}`).join(',')}}`;
  const out = `return {
  auth = ${q(auth)},
  folder = ${q(bigId(1))},
  pages = ${Math.ceil(items.length / 50)},
  items = {${items.map((r) => q(r.file_id)).join(',')}},
  renames = ${files(diskRows(db, 0))},
  downloads = ${files(diskRows(db, DISK_FILES))},
  download_head = ${q(DOWNLOAD_TEXT)},
  download_bytes = ${DOWNLOAD_BYTES},
}
`;
  db.close();
  return out;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [cmd, dir] = process.argv.slice(2);
  if (cmd === 'prepare') prepare(dir);
  else if (cmd === 'token') process.stdout.write(`${token(settingsKey(dir))}\n`);
  else if (cmd === 'lua-data') process.stdout.write(luaData(dir, `Bearer ${token(settingsKey(dir))}`));
  else if (cmd === 'big-file') process.stdout.write(`${bigFile(dir, process.argv[4])}\n`);
  else {
    process.stderr.write('usage: drive-fill.mjs prepare|token|lua-data DIR | big-file DIR FILE\n');
    process.exit(2);
  }
}
