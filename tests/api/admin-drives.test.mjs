// Drive administration (list, add, edit, delete), the used capacity and the
// dashboard, against the real binary and a stand-in for Microsoft Graph.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { goJson, mintToken, openDb, startServer } from './helpers/server.mjs';
import { startFolderGraph } from './helpers/folder-graph.mjs';
import { consoleKit } from './helpers/console.mjs';

const now = () => Math.floor(Date.now() / 1000);
const MB = 2 ** 20;

let srv;
let graph;
const tokens = {};

// Accounts beside the seeded administrator (user 1): 2 plain (group 1, no
// rules), 3..50 owners of the drives the tests make.
const PLAIN = 2;

// Policies beside the seeded local policy 1 ("./files"):
//   2 oss with keys, 3 local but disabled, 4 OneDrive on the stand-in,
//   5 OneDrive whose service refuses new folders, 6 local "./other"
function policies(graphBase) {
  const od = (id, title, client) => [id, title, 'onedrive', 1, '/karuv', graphBase, client, `${graphBase}/v1.0`, 'refresh-token', 'app-secret', ''];
  return [
    [2, '云存储', 'oss', 1, 'prefix', 'oss-cn.example.com', 'bkt', 'cdn.example.com', 'AKID-VISIBLE', 'OSS-SECRET', 'private'],
    [3, '停用策略', 'local', 0, './disabled', '', '', '', '', '', ''],
    od(4, 'OneDrive', 'client-ok'),
    od(5, 'OneDrive坏', 'client-bad'),
    [6, '本地二', 'local', 1, './other', '', '', '', '', '', ''],
  ];
}

before(async () => {
  graph = await startFolderGraph();
  srv = await startServer();
  const db = openDb(srv.dir);
  const addUser = db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (?,1,?,?,1,'x')");
  addUser.run(PLAIN, 'plain', 'plain@example.com');
  for (let id = 3; id <= 50; id++) addUser.run(id, `u${id}`, `u${id}@example.com`);
  const addPloy = db.prepare('insert into karuv_ploy (id,title,name,status,path,endpoint,bucket,domain,accesskeyid,accesskeysecret,alc) values (?,?,?,?,?,?,?,?,?,?,?)');
  for (const row of policies(graph.base)) addPloy.run(...row);
  db.close();
  tokens.admin = mintToken(srv.key(), { id: '1' });
  tokens.plain = mintToken(srv.key(), { id: String(PLAIN) });
  for (let id = 3; id <= 30; id++) tokens[id] = mintToken(srv.key(), { id: String(id) });
});

after(async () => {
  await srv?.kill();
  graph?.server.close();
});

const { call, get, post, answered, query, one, exec } = consoleKit(() => srv, tokens);

const drivesOf = (uid) => query('select id,uid,ployid,name,type,addby,capacity,addtime from karuv_drive where uid=? order by id', uid);
const save = (body) => post('/api/set/savedrive', body);
const drive = (uid, ployid, extra = {}) => ({ name: `d${uid}-${ployid}`, uid: String(uid), ployid: String(ployid), capacity: '10', unit: 'MB', ...extra });

test('adding a drive turns the capacity and unit into bytes and records the policy kind', async () => {
  const cases = [
    ['10', 'GB', 10 * 2 ** 30],
    ['10', 'gb', 10 * MB],
    ['10', 'KB', 10 * MB],
    ['10', '', 10 * MB],
    ['1', 'TB', 2 ** 40],
    ['-1', 'MB', -MB],
    ['+7', 'MB', 7 * MB],
  ];
  let uid = 3;
  for (const [capacity, unit, bytes] of cases) {
    const t0 = now();
    answered(await save(drive(uid, 6, { capacity, unit })), '添加存储空间成功', `${capacity} ${unit}`, 1);
    const [row] = drivesOf(uid).filter((d) => d.ployid === 6);
    assert.equal(row.capacity, bytes, `${capacity} ${unit}`);
    assert.deepEqual([row.name, row.type, row.addby], [`d${uid}-6`, 'local', 'back']);
    assert.ok(row.addtime >= t0 && row.addtime <= now() + 1);
    uid++;
  }
  // Without a unit key at all, and with an empty id: still an add in MB.
  answered(await save({ id: '', name: 'oss one', uid: String(uid), ployid: '2', capacity: '3' }), '添加存储空间成功', 'no unit', 1);
  assert.deepEqual(drivesOf(uid).map((d) => [d.ployid, d.type, d.capacity]), [[2, 'oss', 3 * MB]]);
});

test('adding refuses empty keys, non-integers, unknown policies and users, and a second drive on a policy', async () => {
  const uid = 11;
  const count = () => one('select count(*) n from karuv_drive').n;
  const before = count();
  const cases = [
    [{ ...drive(uid, 6), name: '' }, '数据不能有空'],
    [{ ...drive(uid, 6), uid: '' }, '数据不能有空'],
    [{ ...drive(uid, 6), ployid: undefined }, '数据不能有空'],
    [{ ...drive(uid, 6), capacity: '' }, '数据不能有空'],
    [drive(uid, 6, { capacity: '1.5' }), '空间请输入整数'],
    [drive(uid, 6, { capacity: '100MB' }), '空间请输入整数'],
    [drive(uid, 6, { capacity: ' 10' }), '空间请输入整数'],
    [drive(uid, 6, { capacity: '9223372036854775807' }), '空间请输入整数'],
    [drive(uid, 3), '获取存储策略失败'],
    [drive(uid, 99), '获取存储策略失败'],
    [drive(uid, 'x'), '获取存储策略失败'],
    [drive(999, 6), '获取用户信息失败'],
  ];
  for (const [body, msg] of cases) answered(await save(body), msg, JSON.stringify(body));
  for (const body of ['', '[]', 'nope', JSON.stringify({ ...drive(uid, 6), capacity: 10 }), JSON.stringify({ ...drive(uid, 6), extra: 1 })]) {
    answered(await save(body), '绑定数据失败', `body ${body}`, -1, 400);
  }
  assert.equal(count(), before);

  answered(await save(drive(uid, 6)), '添加存储空间成功', 'first', 1);
  answered(await save(drive(uid, 6, { name: 'again' })), '该用户已存在相同策略空间', 'second on the policy');
  assert.equal(drivesOf(uid).filter((d) => d.ployid === 6).length, 1);
  answered(await save(drive(uid + 1, 6)), '添加存储空间成功', 'same policy, other user', 1);
});

test('an edit changes only the name and the capacity of the owner\'s drive', async () => {
  const uid = 13;
  answered(await save(drive(uid, 6)), '添加存储空间成功', 'add', 1);
  const [d] = drivesOf(uid).filter((x) => x.ployid === 6);
  answered(await save({ id: String(d.id), name: '改名', uid: String(uid), ployid: '2', capacity: '2', unit: 'GB' }), '编辑存储空间成功', 'edit', 1);
  assert.deepEqual(drivesOf(uid).find((x) => x.id === d.id), { ...d, name: '改名', capacity: 2 * 2 ** 30 });

  const refusals = [
    [{ id: String(d.id), name: 'x', uid: '14', ployid: '6', capacity: '1' }, '获取存储空间失败'],
    [{ id: '99999', name: 'x', uid: String(uid), ployid: '6', capacity: '1' }, '获取存储空间失败'],
    [{ id: 'x', name: 'x', uid: String(uid), ployid: '6', capacity: '1' }, '获取存储空间失败'],
    [{ id: String(d.id), name: 'x', uid: String(uid), ployid: '3', capacity: '1' }, '获取存储策略失败'],
  ];
  for (const [body, msg] of refusals) answered(await save(body), msg, JSON.stringify(body));
  assert.equal(drivesOf(uid).find((x) => x.id === d.id).name, '改名');
});

test('a drive on OneDrive gets its folder when it is added, not when it is edited', async () => {
  const uid = 15;
  graph.seen.length = 0;
  answered(await save(drive(uid, 4)), '添加存储空间成功', 'onedrive add', 1);
  const made = graph.seen.filter((r) => r.method === 'POST' && r.url.endsWith('/children'));
  assert.equal(made.length, 1);
  assert.deepEqual(JSON.parse(made[0].body), { name: String(uid), folder: {}, '@microsoft.graph.conflictBehavior': 'fail' });
  const [d] = drivesOf(uid);
  assert.equal(d.type, 'onedrive');

  graph.seen.length = 0;
  answered(await save({ ...drive(uid, 4), id: String(d.id), name: 'renamed' }), '编辑存储空间成功', 'onedrive edit', 1);
  assert.deepEqual(graph.seen, []);

  // The service's refusal is answered; the drive is stored all the same.
  answered(await save(drive(uid + 1, 5)), 'Name already exists', 'refused folder');
  assert.equal(drivesOf(uid + 1).length, 1);
  // A broken authority: the client cannot be built.
  exec("update karuv_ploy set endpoint='::no url::' where id=5");
  answered(await save(drive(uid + 2, 5)), '无法初始化 OneDrive 客户端', 'no client');
  assert.equal(drivesOf(uid + 2).length, 1);
  exec('update karuv_ploy set endpoint=? where id=5', graph.base);
});

test('the drive list filters, orders, pages and never carries a policy key', async () => {
  const db = openDb(srv.dir);
  const add = db.prepare('insert into karuv_drive (id,uid,ployid,name,type,addby,capacity,addtime) values (?,?,?,?,?,?,?,?)');
  add.run(501, 20, 2, 'lst-c', 'oss', 'back', 300, 1700000001);
  add.run(502, 21, 6, 'lst-a', 'local', 'user', 100, 1700000002);
  add.run(503, 22, 1, 'lst-b', 'local', 'admin', 200, 1700000003);
  add.run(504, 23, 77, 'lst-orphan', 'local', 'back', 50, 1700000004); // its policy is gone
  db.close();
  const list = (body) => post('/api/set/getdrivelist', { keywords: 'lst-', ...body });

  let res = await list({ order_by: 'capacity', order_direction: 'DESC' });
  let reply = res.json();
  assert.deepEqual(reply.data.map((d) => d.id), [504, 503, 502, 501], 'any other direction: id descending');
  assert.equal(reply.total, 3, 'the orphan is not counted');
  assert.deepEqual(Object.keys(reply), ['data', 'msg', 'status', 'total']);
  assert.equal(reply.msg, '获取成功');

  const row501 = {
    id: 501, uid: 20, username: 'u20', ployid: 2, ployname: '云存储', name: 'lst-c', type: 'oss', path: 'prefix',
    addby: 'back', capacity: 300, addtime: 1700000001, region: '', endpoint: 'oss-cn.example.com', accesskeyid: '',
    accesskeysecret: '', bucket: 'bkt', domain: 'cdn.example.com', alc: 'private', thumb: 0,
  };
  assert.ok(res.text.includes(JSON.stringify(row501)), res.text);
  assert.ok(!res.text.includes('AKID-VISIBLE') && !res.text.includes('OSS-SECRET'));
  assert.deepEqual(reply.data.find((d) => d.id === 504).ployname, '');

  reply = (await list({ order_by: 'capacity', order_direction: 'ascend' })).json();
  assert.deepEqual(reply.data.map((d) => d.id), [504, 502, 503, 501]);
  reply = (await list({ order_by: 'name', order_direction: 'descend' })).json();
  assert.deepEqual(reply.data.map((d) => d.name), ['lst-orphan', 'lst-c', 'lst-b', 'lst-a']);
  reply = (await list({ order_by: 'addby', order_direction: 'ascend', limit: 2, page: 2 })).json();
  assert.deepEqual(reply.data.map((d) => d.addby), ['back', 'user']);
  assert.equal(reply.total, 3);
  reply = (await list({ limit: 0, page: -3 })).json();
  assert.equal(reply.data.length, 4);
  reply = (await list({ page: 9, limit: 2 })).json();
  assert.deepEqual(reply.data, []);
  assert.ok((await list({ page: 9, limit: 2 })).text.includes('"data":[]'));

  // The filter looks at the drive's name and kind, as literal text.
  reply = (await post('/api/set/getdrivelist', { keywords: 'onedrive' })).json();
  assert.ok(reply.data.length > 0 && reply.data.every((d) => d.type === 'onedrive'));
  reply = (await post('/api/set/getdrivelist', { keywords: "x' or '1'='1" })).json();
  assert.deepEqual([reply.data, reply.total], [[], 0]);
  // Without a filter every drive is counted, the first-run drive among them.
  reply = (await post('/api/set/getdrivelist', {})).json();
  assert.equal(reply.data.length, Math.min(30, one('select count(*) n from karuv_drive').n));
  assert.equal(reply.total, one('select count(*) n from karuv_drive d join karuv_users u on u.id=d.uid join karuv_ploy p on p.id=d.ployid').n);

  for (const order_by of ['', 'username', 'id; drop table karuv_drive']) {
    answered(await list({ order_by, order_direction: 'ascend' }), '获取数据错误', `order_by ${order_by}`);
  }
  for (const body of ['[]', 'x', JSON.stringify({ page: '1' }), JSON.stringify({ limit: 1.5 }), JSON.stringify({ keywords: 3 })]) {
    answered(await post('/api/set/getdrivelist', body), '数据获取失败', `body ${body}`);
  }
});

test('the drive routes need their rules', async () => {
  const refused = [
    ['POST', '/api/set/getdrivelist', {}],
    ['POST', '/api/set/savedrive', drive(24, 6)],
    ['GET', '/api/set/deldrive?id=1'],
  ];
  for (const [method, p, body] of refused) {
    assert.equal((await call(method, p, { as: 'plain', body })).status, 403, p);
  }
  assert.equal(drivesOf(24).length, 0);
  assert.equal(drivesOf(1).length, 1);
});

function mkfile(rel, content = 'x') {
  const full = path.join(srv.dir, rel);
  fs.mkdirSync(path.dirname(full), { recursive: true });
  fs.writeFileSync(full, content);
}

function addRows(driveId, uid) {
  exec("insert into karuv_files (uid,drive_id,file_id,name,type,status,size) values (?,?,?,'a.txt','file',1,5)", uid, driveId, `f-${driveId}-${uid}`);
  exec("insert into karuv_share (uid,drive_id,share_id,sharetype) values (?,?,?,'public')", uid, driveId, `s-${driveId}-${uid}`);
  exec('insert into karuv_album (uid,drive_id,resourceSize) values (?,?,?)', uid, driveId, '9');
  exec("insert into karuv_download (uid,driveid) values (?,?)", uid, driveId);
}
const rowsOf = (driveId) => ({
  files: one('select count(*) n from karuv_files where drive_id=?', driveId).n,
  shares: one('select count(*) n from karuv_share where drive_id=?', driveId).n,
  albums: one('select count(*) n from karuv_album where drive_id=?', driveId).n,
  downloads: one('select count(*) n from karuv_download where driveid=?', driveId).n,
});

async function twoLocalDrives(uid) {
  answered(await save(drive(uid, 1)), '添加存储空间成功', 'drive on ./files', 1);
  answered(await save(drive(uid, 6)), '添加存储空间成功', 'drive on ./other', 1);
  const [a, b] = drivesOf(uid);
  addRows(a.id, uid);
  addRows(b.id, uid);
  mkfile(`files/${uid}/docs/a.txt`, 'kept content');
  return [a, b];
}

test('deletion keeps the folder aside with backup, removes it otherwise, and never takes the last drive', async () => {
  const del = (id, backup) => get(`/api/set/deldrive?id=${id}${backup === undefined ? '' : `&backup=${backup}`}`);
  answered(await del(''), '空间ID错误', 'no id');
  answered(await get('/api/set/deldrive'), '空间ID错误', 'no id at all');
  answered(await del('99999'), '获取存储空间错误', 'missing');
  answered(await del('abc'), '获取存储空间错误', 'not a number');

  // Kept: the folder gets the time and the owner as its name.
  const [a, b] = await twoLocalDrives(25);
  const t0 = new Date();
  answered(await del(a.id, 'true'), '删除存储空间成功', 'backup', 1);
  assert.ok(!fs.existsSync(path.join(srv.dir, 'files', '25')));
  const kept = fs.readdirSync(path.join(srv.dir, 'files')).filter((n) => n.endsWith('-25'));
  assert.equal(kept.length, 1, fs.readdirSync(path.join(srv.dir, 'files')).join());
  assert.match(kept[0], /^\d{4}-\d{2}-\d{2}-\d{2}-\d{2}-\d{2}-25$/);
  const [y, mo, d, h] = kept[0].split('-').map(Number);
  assert.deepEqual([y, mo, d], [t0.getFullYear(), t0.getMonth() + 1, t0.getDate()]);
  assert.ok(Math.abs(h - t0.getHours()) <= 1);
  assert.equal(fs.readFileSync(path.join(srv.dir, 'files', kept[0], 'docs', 'a.txt'), 'utf8'), 'kept content');
  assert.deepEqual(rowsOf(a.id), { files: 0, shares: 0, albums: 1, downloads: 1 });
  assert.deepEqual(rowsOf(b.id), { files: 1, shares: 1, albums: 1, downloads: 1 });
  assert.deepEqual(drivesOf(25).map((x) => x.id), [b.id]);
  answered(await del(b.id, 'true'), '该用户至少需要一个存储空间', 'last drive');
  assert.deepEqual(drivesOf(25).map((x) => x.id), [b.id]);

  // Not kept ("TRUE" is not "true"): the folder goes, nothing is left beside it.
  const [c] = await twoLocalDrives(26);
  const others = fs.readdirSync(path.join(srv.dir, 'files')).filter((n) => n !== '26');
  answered(await del(c.id, 'TRUE'), '删除存储空间成功', 'remove', 1);
  assert.deepEqual(fs.readdirSync(path.join(srv.dir, 'files')).sort(), others.sort());
  assert.deepEqual(rowsOf(c.id), { files: 0, shares: 0, albums: 1, downloads: 1 });

  // A kept drive whose folder was never made.
  const [e] = await twoLocalDrives(27);
  fs.rmSync(path.join(srv.dir, 'files', '27'), { recursive: true });
  answered(await del(e.id, 'true'), '删除存储空间成功', 'no folder', 1);
  assert.ok(!fs.readdirSync(path.join(srv.dir, 'files')).some((n) => n.endsWith('-27')));
});

test('a deletion that fails inside its transaction leaves the folder and the rows as they were', async () => {
  const [a] = await twoLocalDrives(28);
  exec(`create trigger refuse_share_delete before delete on karuv_share when old.drive_id=${a.id}
        begin select raise(abort, 'refused'); end`);
  try {
    for (const backup of ['true', '']) {
      answered(await get(`/api/set/deldrive?id=${a.id}&backup=${backup}`), '删除分享数据库失败', `backup ${backup}`);
      assert.equal(fs.readFileSync(path.join(srv.dir, 'files', '28', 'docs', 'a.txt'), 'utf8'), 'kept content');
      assert.ok(!fs.readdirSync(path.join(srv.dir, 'files')).some((n) => n.endsWith('-28') || n.startsWith('.deleting-28-')));
      assert.deepEqual(rowsOf(a.id), { files: 1, shares: 1, albums: 1, downloads: 1 });
      assert.equal(drivesOf(28).length, 2);
    }
  } finally {
    exec('drop trigger refuse_share_delete');
  }
  answered(await get(`/api/set/deldrive?id=${a.id}`), '删除存储空间成功', 'after the trigger', 1);
  assert.ok(!fs.existsSync(path.join(srv.dir, 'files', '28')));
});

test('two deletions at once never take a user\'s last drive', async () => {
  // Several users at once, so that the two requests of one user overlap.
  const uids = Array.from({ length: 12 }, (_, i) => 31 + i);
  const pairs = [];
  for (const uid of uids) {
    answered(await save(drive(uid, 2)), '添加存储空间成功', 'oss', 1);
    answered(await save(drive(uid, 6)), '添加存储空间成功', 'local', 1);
    mkfile(`other/${uid}/a.txt`);
    pairs.push(drivesOf(uid).map((d) => d.id));
  }
  const replies = await Promise.all(pairs.flat().map((id) => get(`/api/set/deldrive?id=${id}`)));
  const msgs = replies.map((r) => r.json().msg);
  for (let i = 0; i < uids.length; i++) {
    assert.deepEqual(msgs.slice(2 * i, 2 * i + 2).sort(), ['删除存储空间成功', '该用户至少需要一个存储空间'].sort(), `user ${uids[i]}`);
    assert.equal(drivesOf(uids[i]).length, 1, `user ${uids[i]}`);
  }
});

test('the dashboard counts the user\'s live files of the drive by category', async () => {
  answered(await get('/api/file/getdashboard', 30), '存储空间错误', 'no driveid');
  answered(await get('/api/file/getdashboard?driveid=', 30), '存储空间错误', 'empty driveid');

  answered(await save(drive(30, 6, { capacity: '5' })), '添加存储空间成功', 'second drive', 1);
  answered(await save(drive(30, 1, { capacity: '7' })), '添加存储空间成功', 'third drive', 1);
  const [d1, d2] = drivesOf(30);
  const drivelist = drivesOf(30).map((d) => ({
    id: d.id, uid: 0, username: '', ployid: 0, ployname: '', name: d.name, type: '', path: '', addby: '',
    capacity: d.capacity, addtime: d.addtime, region: '', endpoint: '', accesskeyid: '', accesskeysecret: '',
    bucket: '', domain: '', alc: '', thumb: 0,
  }));
  const board = async (driveId) => (await get(`/api/file/getdashboard?driveid=${driveId}`, 30)).text;
  const expect = (counts) => JSON.stringify({
    data: { allfile: 0, audio: 0, doc: 0, images: 0, others: 0, video: 0, ...counts }, drivelist, msg: '获取成功', status: 1,
  });
  assert.equal(await board(d1.id), expect({}));

  const add = (uid, driveId, category, { type = 'file', status = 1 } = {}) => exec(
    'insert into karuv_files (uid,drive_id,file_id,name,type,status,category,size) values (?,?,?,?,?,?,?,10)',
    uid, driveId, `${uid}-${driveId}-${Math.random()}`, 'n', type, status, category,
  );
  for (const c of ['images', 'images', 'video', 'audio', 'doc', 'doc', 'doc', 'others', '']) add(30, d1.id, c);
  add(30, d1.id, 'images', { status: 0 }); // in the trash
  add(30, d1.id, '', { type: 'folder' });
  add(3, d1.id, 'images'); // someone else's row naming the drive
  add(30, d2.id, 'video');
  assert.equal(await board(d1.id), expect({ allfile: 9, images: 2, video: 1, audio: 1, doc: 3, others: 1 }));
  assert.equal(await board(d2.id), expect({ allfile: 1, video: 1 }));

  // Used space counts every file row of the user's drive, the trash and albums included.
  exec("insert into karuv_album (uid,drive_id,resourceSize) values (30,?,'100')", d1.id);
  const used = (await get(`/api/file/getusedcapacity?driveid=${d1.id}`, 30)).text;
  assert.equal(used, goJson({ data: 11 * 10 + 100, msg: '获取成功', status: 1 }));
});
