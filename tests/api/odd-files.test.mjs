// Odd files on disk against the real binary: a FIFO placed in a drive
// folder, and one swapped in for a catalogued file, on every road that
// opens a user's file. Each request answers a failure at once (a FIFO
// would hold open() until someone writes to it), a burst of them larger
// than the worker pool holds no worker, and a bystander is served after it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import { mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { addMount, davRequest, hrefs } from './helpers/webdav.mjs';
import { sha1 } from './helpers/images.mjs';

const BURST = 20;  // more than the 16 request workers

let srv;
let cat;
let sh;
let owner;
let friend;
let bystander;
let rows;
let dav;
let share;
let toFriend;
let plain;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  sh = new Shares(cat);
  const policy = cat.addPolicy('local', { path: './files' });
  owner = cat.localDrive(policy);
  friend = cat.localDrive(policy);
  bystander = cat.localDrive(policy);
  rows = cat.build(owner.drive, { docs: { 'swapped.bin': 'will be a FIFO', 'pic.jpg': 'will be a FIFO', 'ok.txt': 'fine' } });
  cat.set(rows['/docs/pic.jpg'], { category: 'images', content_hash: sha1(Buffer.from('pic')) });
  for (const p of ['/docs/swapped.bin', '/docs/pic.jpg']) {
    fs.unlinkSync(cat.onDisk(owner.drive, p));
    execFileSync('mkfifo', [cat.onDisk(owner.drive, p)]);
  }
  execFileSync('mkfifo', [cat.onDisk(owner.drive, '/docs/pipe')]);
  plain = cat.build(bystander.drive, { 'mine.txt': 'the bystander\'s file' })['/mine.txt'];
  dav = await addMount(cat, owner.user, owner.drive);
  share = sh.add(rows['/docs']);
  toFriend = sh.add(rows['/docs/swapped.bin'], { sharetype: 'user', touid: friend.user.id });
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const get = (p, headers = {}) => srv.request({ path: p, headers, timeoutMs: 30000 });
const swapped = () => rows['/docs/swapped.bin'];
let copies = 0;

// road | request | what a failure looks like
const ROADS = [
  ['download', () => get(`/d/file/${swapped().file_id}/swapped.bin`, owner.user.headers), (r) => r.status === 404],
  ['view', () => get(`/d/view/${swapped().file_id}/swapped.bin`, owner.user.headers), (r) => r.json().status === -1],
  ['thumbnail', () => get(`/d/thumb/${rows['/docs/pic.jpg'].content_hash}?type=mid`, owner.user.headers), (r) => r.json().status === -1],
  ['WebDAV GET of the swapped file', () => davRequest(srv, dav, 'GET', '/webdav/docs/swapped.bin', { timeoutMs: 30000 }), (r) => r.status === 404],
  ['WebDAV GET of the FIFO', () => davRequest(srv, dav, 'GET', '/webdav/docs/pipe', { timeoutMs: 30000 }), (r) => r.status === 404],
  ['WebDAV PROPFIND of the FIFO', () => davRequest(srv, dav, 'PROPFIND', '/webdav/docs/pipe', { headers: { depth: '0' }, timeoutMs: 30000 }), (r) => r.status === 404],
  ['WebDAV COPY', () => davRequest(srv, dav, 'COPY', '/webdav/docs/swapped.bin', { headers: { destination: `${srv.base}/webdav/copied-${copies += 1}.bin` }, timeoutMs: 30000 }),
    (r) => r.status === 404],  // as for a missing source
  ['share download', () => get(`/sdown/${share.share_id}/${swapped().file_id}/swapped.bin`), (r) => r.status !== 200 || r.json().status === -1],
  ['share view', () => get(`/sview/${share.share_id}/${swapped().file_id}/swapped.bin`), (r) => r.status !== 200 || r.json().status === -1],
  ['recipient stream', () => get(`/d/share/${toFriend.share_id}/${swapped().file_id}/swapped.bin`, friend.user.headers), (r) => r.status !== 200 || r.json().status === -1],
  ['save from a share', () => cat.post(friend.user, '/api/file/zhuancun', { file_ids: [swapped().file_id], driveid: friend.driveid, p_file_id: 'root', to_file_id: 'root', shareid: '' }),
    (r) => r.json().status === -1],
];

for (const [road, send, failed] of ROADS) {
  test(`${road}: a burst on the FIFO answers a failure at once; a bystander is served`, async () => {
    const replies = await Promise.all(Array.from({ length: BURST }, send));
    for (const r of replies) assert.ok(failed(r), `${road}: ${r.status} ${r.text.slice(0, 120)}`);
    const mine = await get(`/d/file/${plain.file_id}/mine.txt`, bystander.user.headers);
    assert.deepEqual([mine.status, mine.text], [200, 'the bystander\'s file']);
  });
}

test('listings leave FIFOs out: a folder\'s PROPFIND, its archive and the rescan', async () => {
  const list = await davRequest(srv, dav, 'PROPFIND', '/webdav/docs/', { headers: { depth: '1' }, timeoutMs: 30000 });
  assert.equal(list.status, 207);
  assert.deepEqual(hrefs(list.text).sort(), ['/webdav/docs/', '/webdav/docs/ok.txt']);

  const zip = await get(`/sdown/${share.share_id}/${rows['/docs'].file_id}/docs`);
  assert.equal(zip.status, 200, zip.text.slice(0, 120));
  assert.ok(zip.text.startsWith('PK'), 'an archive');

  const admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
  const scan = await srv.request({ path: '/api/set/saomiaofile', headers: admin, timeoutMs: 60000 });
  assert.equal(scan.status, 200, scan.text);
  const mine = await get(`/d/file/${plain.file_id}/mine.txt`, bystander.user.headers);
  assert.equal(mine.status, 200);
  assert.ok(!cat.db.prepare("SELECT 1 FROM karuv_files WHERE drive_id=? AND name='pipe'").get(owner.drive.id), 'the FIFO is not catalogued');
});
