// The administrator's local drive 1 as the browser tests of uploads and
// previews use it: its folder on the disk, stored items, sign-in to the list.
import { after, before } from 'node:test';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { openDb } from '../../api/helpers/server.mjs';
import assert from 'node:assert/strict';
import { WAIT_MS, launchBrowser, openPage, signIn, startFreshServer, waitSignedIn } from './browser.mjs';

export const SLICE = 5242880;

// A fresh server, a browser and a scratch folder for the tests of one file;
// `ready` gets them before the first test.
export function driveSuite(ready) {
  const s = {};
  before(async () => {
    s.srv = await startFreshServer();
    s.browser = await launchBrowser();
    s.scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-drive-'));
    ready(s);
  });
  after(async () => {
    await s.browser?.close();
    await s.srv?.kill();
    if (s.scratch) fs.rmSync(s.scratch, { recursive: true, force: true });
  });
}

export const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');

// Drive 1 keeps its content under ./files/1 of the working folder.
export const onDisk = (srv, p) => path.join(srv.dir, 'files', '1', ...p.split('/').filter(Boolean));

const CATEGORY = { jpg: 'images', png: 'images', heic: 'images', wav: 'audio', mp4: 'video', txt: 'doc', docx: 'doc' };
let clock = Math.floor(Date.now() / 1000) - 3600;

// Files as an upload leaves them (the row with the content's hash, the bytes
// under the policy folder); `null` bytes make a folder. Later items are newer,
// unless `at` gives them all one time.
export function storeItems(srv, parent, items, { at = null } = {}) {
  const db = openDb(srv.dir);
  const insert = db.prepare(`insert into karuv_files
    (uid,drive_id,file_id,p_file_id,name,file_extension,addtime,updatetime,status,category,
     content_hash,content_hash_name,content_type,size,type,path,deep)
    values (1,1,@file_id,@p_file_id,@name,@ext,@time,@time,1,@category,@hash,@hash_name,'',@size,@type,@path,@deep)`);
  const made = [];
  try {
    for (const [name, bytes] of items) {
      const folder = bytes === null;
      const ext = folder ? '' : name.slice(name.lastIndexOf('.') + 1).toLowerCase();
      const row = {
        file_id: crypto.randomBytes(20).toString('hex'),
        p_file_id: parent ? parent.file_id : 'root',
        name,
        ext,
        time: at ?? (clock += 10),
        category: folder ? '' : CATEGORY[ext] || 'others',
        hash: folder ? '' : sha1(bytes),
        hash_name: folder ? '' : 'sha1',
        size: folder ? 0 : bytes.length,
        type: folder ? 'folder' : 'file',
        path: `${parent ? parent.path : ''}/${name}`,
        deep: parent ? parent.deep + 1 : 1,
      };
      insert.run(row);
      const where = onDisk(srv, row.path);
      fs.mkdirSync(folder ? where : path.dirname(where), { recursive: true });
      if (!folder) fs.writeFileSync(where, bytes);
      made.push({ ...row, bytes });
    }
  } finally {
    db.close();
  }
  return made;
}

export function setStatus(srv, fileId, status) {
  const db = openDb(srv.dir);
  try {
    db.prepare('update karuv_files set status=? where file_id=?').run(status, fileId);
  } finally {
    db.close();
  }
}

export async function signInToFiles(browser, srv, t) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.getByTestId('files-table').waitFor();
  return page;
}

export const notice = (page, text) => page.locator('.ant-message-notice').filter({ hasText: text }).first();

const ENDED = ['done', 'error', 'cancelled'];

// Waits for the latest upload task of that name to reach the state; one
// that ends otherwise shows why in the assertion.
export async function uploadSettled(page, name, state) {
  const row = page.locator(`[data-testid^="upload-task-"][data-name="${name}"]`).last();
  await page.waitForFunction(({ n, want, ended }) => {
    const all = document.querySelectorAll(`[data-testid^="upload-task-"][data-name="${n}"]`);
    const now = all[all.length - 1]?.dataset.state;
    return now === want || ended.includes(now);
  }, { n: name, want: state, ended: ENDED }, { timeout: 4 * WAIT_MS });
  const now = await row.getAttribute('data-state');
  if (now !== state) {
    const why = await row.getByTestId('upload-state').innerText().catch(() => '');
    assert.fail(`${name}: ${now} (${why}), expected ${state}`);
  }
  return row;
}
