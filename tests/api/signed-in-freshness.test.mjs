// What the server keeps between requests never outlives the change that
// ended it: an account disabled or deleted by an administrator is refused on
// its very next request, and the used capacity follows every write to the
// drive as soon as that write has answered. Each check is sent many times at
// once, so that every worker (each with its own database connection and
// prepared statements) answers some of them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';

const PARALLEL = 48;

let srv;
let cat;
let admin;
let localPolicy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  admin = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}` };
  localPolicy = cat.addPolicy('local');
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const json = (res) => {
  assert.equal(res.status, 200, res.text);
  return res.json();
};
const asAdmin = (method, p, body) => srv.request({
  method, path: p, headers: { ...admin, ...(body ? { 'content-type': 'application/json' } : {}) }, body: body && JSON.stringify(body),
});
const postAs = (user, p, body) => srv.request({
  method: 'POST', path: p, headers: { ...user.headers, 'content-type': 'application/json' }, body: JSON.stringify(body),
});

// Every answer of PARALLEL identical requests at once.
const all = (send) => Promise.all(Array.from({ length: PARALLEL }, send));

test('a disabled or deleted account is refused from its next request on', async () => {
  const user = cat.addUser();
  cat.addDrive(user, localPolicy);
  const drives = () => all(() => srv.get('/api/file/getdrivelist', user.headers));
  const statuses = async () => [...new Set((await drives()).map((r) => r.status))];
  const edit = (status) => asAdmin('POST', '/api/set/adduser', {
    id: String(user.id), email: `${user.username}@example.com`, group_id: '1', status, password: '',
  });

  assert.deepEqual(await statuses(), [200]);
  assert.equal(json(await edit('0')).status, 1);
  const refused = await drives();
  for (const res of refused) {
    assert.equal(res.status, 403, res.text);
    assert.equal(res.text, JSON.stringify({ msg: '您没有访问权限', status: 403 }));
  }
  assert.equal(json(await edit('1')).status, 1);
  assert.deepEqual(await statuses(), [200]);

  assert.equal(json(await asAdmin('GET', `/api/set/deluser?id=${user.id}`)).status, 1);
  assert.deepEqual(await statuses(), [403]);
});

test('the used capacity follows each write to the drive once it has answered', async () => {
  const user = cat.addUser();
  const drive = cat.addDrive(user, localPolicy);
  const driveid = String(drive.id);
  const dir = path.join(srv.dir, 'files', String(user.id));
  const put = (name, bytes) => fs.writeFileSync(path.join(dir, name), Buffer.alloc(bytes, 7));
  const used = async (id = driveid) => {
    const answers = await all(() => srv.get(`/api/file/getusedcapacity?driveid=${id}`, user.headers));
    return [...new Set(answers.map((r) => json(r).data))];
  };
  const rescan = async () => assert.equal(json(await asAdmin('GET', '/api/set/saomiaofile')).status, 1);
  const idOf = (name) => cat.db.prepare('SELECT file_id FROM karuv_files WHERE drive_id=? AND name=?').get(drive.id, name).file_id;
  const edit = async (route, name) => {
    const res = json(await postAs(user, `/api/file/${route}`, { driveid, fileids: [idOf(name)] }));
    assert.equal(res.status, 1, JSON.stringify(res));
  };

  fs.mkdirSync(dir, { recursive: true });
  assert.deepEqual(await used(), [0]);
  put('a.bin', 1000);
  put('b.bin', 234);
  await rescan();
  assert.deepEqual(await used(), [1234]);
  put('c.bin', 66);
  await rescan();
  assert.deepEqual(await used(), [1300]);
  await edit('delete', 'c.bin');
  assert.deepEqual(await used(), [1300], 'the trash counts');
  await edit('truedelete', 'c.bin');
  assert.deepEqual(await used(), [1234]);
  fs.rmSync(path.join(dir, 'b.bin'));
  await rescan();
  assert.deepEqual(await used(), [1000]);

  // A second drive, on a folder of its own, deleted by the administrator.
  const other = cat.addDrive(user, cat.addPolicy('local', { path: './files-other' }));
  cat.file(other, 'x.bin', { size: 5000 });
  assert.deepEqual(await used(other.id), [5000]);
  assert.equal(json(await asAdmin('GET', `/api/set/deldrive?id=${other.id}&backup=true`)).status, 1);
  assert.deepEqual(await used(other.id), [0]);
  assert.deepEqual(await used(), [1000]);
});
