// A new item's row is the same whatever road made it: the same folder and
// file put by WebDAV, by the browser's upload road and by an instant upload
// of bytes the drive holds land in three drives of one user, and their
// karuv_files rows are compared column by column.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Uploads } from './helpers/uploads.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

let srv;
let cat;
let up;
let local;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  up = new Uploads(cat);
  local = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// Columns that tell rows apart by design: the row and item ids, the times
// of the write, and the drive each road wrote into. (Roads also set columns
// apart on purpose where these roads do not meet them: an instant upload or
// a save copies the source row's extension, category and content type, a
// direct upload to a storage service records the client's content type.)
const APART = ['id', 'file_id', 'addtime', 'updatetime', 'drive_id'];

const rowAt = (drive, p) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? AND path=?').get(drive.id, p);

function same(a, b, label) {
  assert.ok(a && b, `${label}: both rows exist`);
  const strip = (r) => Object.fromEntries(Object.entries(r).filter(([k]) => !APART.includes(k)));
  assert.deepEqual(strip(b), strip(a), label);
}

test('a folder and a file get the same row by WebDAV, the upload road and an instant upload', async () => {
  const user = cat.addUser();
  const byDav = cat.addDrive(user, local, { name: 'dav' });
  const byUpload = cat.addDrive(user, local, { name: 'upload' });
  const byCopy = cat.addDrive(user, local, { name: 'copy' });
  for (const d of [byDav, byUpload, byCopy]) fs.mkdirSync(cat.diskRoot(d), { recursive: true });
  const dav = await addMount(cat, user, byDav);
  const copyDav = await addMount(cat, user, byCopy);

  // Names whose extension decides category and content type, in upper case
  // as clients send them.
  const cases = [
    { folder: 'Docs', file: 'REPORT.PDF' },
    { folder: 'Photos.2024', file: 'beach.JPG' },
  ];
  for (const c of cases) {
    const bytes = Buffer.from(`figures of ${c.file}\n`.repeat(40));
    assert.equal((await davRequest(srv, dav, 'MKCOL', `/webdav/${c.folder}`)).status, 201);
    assert.equal((await davRequest(srv, dav, 'PUT', `/webdav/${c.folder}/${c.file}`, { body: bytes })).status, 201);

    const made = (await up.create(user, { name: c.folder, driveid: String(byUpload.id), p_file_id: 'root', type: 'folder' })).json();
    assert.equal(made.status, 1, JSON.stringify(made));
    const done = await up.uploadLocal(user, String(byUpload.id), c.file, bytes, { p_file_id: made.fileid });
    assert.equal(done.done?.status, 1, JSON.stringify(done));

    // The copy drive already holds the bytes (put by WebDAV at the top), so
    // the upload of the file is an instant one. An instant copy keeps its
    // source's name columns on purpose, so the source has the same name.
    assert.equal((await davRequest(srv, copyDav, 'PUT', `/webdav/${c.file}`, { body: bytes })).status, 201);
    const folder = (await up.create(user, { name: c.folder, driveid: String(byCopy.id), p_file_id: 'root', type: 'folder' })).json();
    assert.equal(folder.status, 1, JSON.stringify(folder));
    const instant = await up.uploadLocal(user, String(byCopy.id), c.file, bytes, { p_file_id: folder.fileid });
    assert.equal(instant.start?.msg, '秒传成功', JSON.stringify(instant));

    const folderPath = `/${c.folder}`;
    const filePath = `/${c.folder}/${c.file}`;
    same(rowAt(byDav, folderPath), rowAt(byUpload, folderPath), `${c.folder}: WebDAV and upload folder rows`);
    same(rowAt(byDav, folderPath), rowAt(byCopy, folderPath), `${c.folder}: WebDAV and upload folder rows (copy drive)`);
    // The parent ids differ with the folders; the rest must not.
    const davFile = { ...rowAt(byDav, filePath), p_file_id: '' };
    same(davFile, { ...rowAt(byUpload, filePath), p_file_id: '' }, `${c.file}: WebDAV and upload file rows`);
    same(davFile, { ...rowAt(byCopy, filePath), p_file_id: '' }, `${c.file}: WebDAV and instant upload file rows`);
  }
});
