// User administration (list, create with the first drive, edit, delete) and
// the pick lists, against the real binary and a stand-in for Microsoft Graph.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { mintToken, openDb, startServer } from './helpers/server.mjs';
import { startFolderGraph } from './helpers/folder-graph.mjs';
import { consoleKit } from './helpers/console.mjs';

const now = () => Math.floor(Date.now() / 1000);
const MB = 2 ** 20;

let srv;
let graph;
const tokens = {};

// Accounts beside the seeded administrator "admin" (user 1, group 1):
//   2 mgr     group 3, which holds the user administration rules
//   3 boss    group 1, named in auth_admin_user
//   4 plain   group 1, no rules
//   5 orphan  group 99, which does not exist
//   6 off     disabled
//   fill01..fill50 to page through
// auth_admin_user also names "ghostboss", which no account has yet.
const ACCOUNTS = [
  [2, 3, 'mgr', 'mgr@example.com', 1],
  [3, 1, 'boss', 'boss@example.com', 1],
  [4, 1, 'plain', 'plain@example.org', 1],
  [5, 99, 'orphan', 'orphan@example.com', 1],
  [6, 1, 'off', 'off@example.org', 0],
];
const FILLERS = 50;

// Policies beside the seeded local policy 1 ("./files"):
//   2 oss, 3 local but disabled, 4 OneDrive on the stand-in, 5 OneDrive
//   whose service refuses new folders, 6 a second local folder "./other"
function policies(graphBase) {
  const od = (id, title, bucket) => [id, title, 'onedrive', 1, '/karuv', `${graphBase}/v1.0`, bucket, graphBase];
  return [
    [2, '云存储', 'oss', 1, 'prefix', 'oss-cn.example.com', 'bkt', ''],
    [3, '停用策略', 'local', 0, './disabled', '', '', ''],
    od(4, 'OneDrive', 'client-ok'),
    od(5, 'OneDrive坏', 'client-bad'),
    [6, '本地二', 'local', 1, './other', '', '', ''],
  ];
}

before(async () => {
  graph = await startFolderGraph();
  srv = await startServer({ settings: { auth_admin_user: 'admin,boss,ghostboss' } });
  const db = openDb(srv.dir);
  db.prepare("update karuv_users set email='admin@example.com' where id=1").run();
  db.prepare("insert into karuv_auth_group (id,title,status,rules) values (3,'用户管理员',1,'1,6,7,17,18,19')").run();
  const addUser = db.prepare('insert into karuv_users (id,group_id,username,email,status,password) values (?,?,?,?,?,?)');
  for (const [id, group, name, email, status] of ACCOUNTS) addUser.run(id, group, name, email, status, 'x');
  const addFiller = db.prepare("insert into karuv_users (group_id,username,email,status) values (1,?,?,1)");
  for (let i = 1; i <= FILLERS; i++) addFiller.run(`fill${String(i).padStart(2, '0')}`, `fill${i}@fill.test`);
  const addPloy = db.prepare('insert into karuv_ploy (id,title,name,status,path,endpoint,bucket,domain,accesskeyid,accesskeysecret) values (?,?,?,?,?,?,?,?,?,?)');
  for (const [id, title, name, status, p, domain, bucket, endpoint] of policies(graph.base)) {
    addPloy.run(id, title, name, status, p, endpoint, bucket, domain, name === 'onedrive' ? 'refresh-token' : '', 'kept-secret');
  }
  db.close();
  const key = srv.key();
  tokens.admin = mintToken(key, { id: '1' });
  tokens.mgr = mintToken(key, { id: '2' });
  tokens.boss = mintToken(key, { id: '3' });
  tokens.plain = mintToken(key, { id: '4' });
});

after(async () => {
  await srv?.kill();
  graph?.server.close();
});

const { call, get, post, answered, query, one, exec } = consoleKit(() => srv, tokens);

const counts = () => ({ users: one('select count(*) n from karuv_users').n, drives: one('select count(*) n from karuv_drive').n });
const account = (name) => one('select * from karuv_users where username=?', name);

function newUser(name, extra = {}) {
  return {
    username: name, email: `${name}@new.test`, password: `pw-${name}`, group_id: '1', status: '1', ployid: '1', capacity: '10', unit: 'MB', ...extra,
  };
}

async function signIn(username, password) {
  const q = new URLSearchParams({ username, password });
  return (await srv.get(`/api/checklogin?${q}`)).json();
}

test('a new account gets its first drive in the chosen unit, and no folder', async () => {
  const cases = [
    ['u-mb', '10', 'MB', 10 * MB],
    ['u-gb', '2', 'GB', 2147483648],
    ['u-tb', '1', 'TB', 1099511627776],
    ['u-lower', '10', 'gb', 10 * MB],
    ['u-kb', '10', 'KB', 10 * MB],
    ['u-nounit', '10', '', 10 * MB],
    ['u-neg', '-1', 'MB', -1048576],
  ];
  for (const [name, capacity, unit, bytes] of cases) {
    const t0 = now();
    answered(await post('/api/set/adduser', newUser(name, { capacity, unit })), '添加用户成功', name, 1);
    const u = account(name);
    assert.equal(u.group_id, 1, name);
    assert.equal(u.status, 1, name);
    assert.ok(u.regtime >= t0 && u.regtime <= now(), name);
    assert.match(u.password, /^\$argon2id\$/, name);
    const drives = query('select * from karuv_drive where uid=?', u.id);
    assert.deepEqual(drives.map(({ id, addtime, ...d }) => d), [
      { uid: u.id, ployid: 1, name: '默认空间', type: 'local', addby: 'admin', capacity: bytes },
    ], name);
    assert.ok(drives[0].addtime >= t0, name);
    assert.equal(fs.existsSync(path.join(srv.dir, 'files', String(u.id))), false, name);
  }
  // The drive's kind is the policy's; the group and status are stored as numbers.
  answered(await post('/api/set/adduser', newUser('u-oss', { ployid: '2', group_id: '3', status: '0' })), '添加用户成功', 'oss', 1);
  const u = account('u-oss');
  assert.deepEqual([u.group_id, u.status], [3, 0]);
  assert.equal(one('select type from karuv_drive where uid=?', u.id).type, 'oss');

  const signedIn = await signIn('u-gb', 'pw-u-gb');
  assert.equal(signedIn.status, 1, JSON.stringify(signedIn));
  assert.deepEqual(signedIn.drivelist.map((d) => [d.name, d.capacity]), [['默认空间', 2147483648]]);
});

test('a refused creation stores nothing', async () => {
  const base = newUser('refused');
  const cases = [
    ...['status', 'capacity', 'username', 'password', 'email', 'group_id', 'ployid'].map((k) => [{ ...base, [k]: '' }, '数据不能有空']),
    [{ ...base, status: 'yes' }, '数据不能有空'],
    [{ ...base, capacity: '1.5' }, '空间请输入整数'],
    [{ ...base, capacity: 'ten' }, '空间请输入整数'],
    [{ ...base, capacity: '99999999999999999999' }, '空间请输入整数'],
    [{ ...base, capacity: '9000000', unit: 'TB' }, '空间请输入整数'],
    [{ ...base, username: 'mgr' }, '用户名或者邮箱已存在，请确认'],
    [{ ...base, email: 'plain@example.org' }, '用户名或者邮箱已存在，请确认'],
    [{ ...base, ployid: '3' }, '获取存储策略失败'],
    [{ ...base, ployid: '999' }, '获取存储策略失败'],
  ];
  const before = counts();
  for (const [body, msg] of cases) answered(await post('/api/set/adduser', body), msg, JSON.stringify(body));
  for (const body of ['{"username":"refused","capacity":10}', '["refused"]', 'not json']) {
    answered(await post('/api/set/adduser', body), '绑定数据失败', body, -1, 400);
  }
  assert.deepEqual(counts(), before);
  assert.equal(account('refused'), undefined);
});

test('an edit changes e-mail, group, status and, when given, the password', async () => {
  answered(await post('/api/set/adduser', newUser('eve')), '添加用户成功', 'create eve', 1);
  const eve = account('eve');
  const drive = one('select * from karuv_drive where uid=?', eve.id);
  const edit = (extra, as) => post('/api/set/adduser', {
    id: String(eve.id), email: 'eve@new.test', group_id: '1', status: '1', password: '', ...extra,
  }, as);

  // The user name, the drives and their capacities stay whatever is sent.
  answered(await edit({ email: 'eve2@new.test', group_id: '3', status: '0', username: 'renamed', ployid: '2', capacity: '9', unit: 'TB' }),
    '编辑用户成功', 'edit', 1);
  let row = account('eve');
  assert.deepEqual([row.email, row.group_id, row.status, row.password], ['eve2@new.test', 3, 0, eve.password]);
  assert.deepEqual(query('select * from karuv_drive where uid=?', eve.id), [drive]);

  answered(await edit({ email: 'eve2@new.test', password: 'fresh-pw' }), '编辑用户成功', 'password', 1);
  row = account('eve');
  assert.notEqual(row.password, eve.password);
  assert.match(row.password, /^\$argon2id\$/);
  assert.equal((await signIn('eve', 'fresh-pw')).status, 1);
  assert.equal((await signIn('eve', 'pw-eve')).msg, '密码错误');

  const cases = [
    [{ email: 'plain@example.org' }, '邮箱已存在，请确认1'],
    [{ email: '' }, '请输入必填项'],
    [{ status: '' }, '请输入必填项'],
    [{ group_id: '' }, '请输入必填项'],
    [{ id: '999' }, '获取用户信息失败'],
    [{ id: 'abc' }, '获取用户信息失败'],
  ];
  for (const [extra, msg] of cases) answered(await edit(extra), msg, JSON.stringify(extra));
  assert.equal(account('eve').email, 'eve2@new.test');
  assert.equal((await post('/api/set/adduser', {}, 'plain')).status, 403);
});

test('only a super administrator takes over user 1 or another super administrator', async () => {
  const snapshot = () => query("select * from karuv_users where id in (1,3) order by id");
  const before = snapshot();
  const admin = before[0];
  const editOf = (u, extra) => ({ id: String(u.id), email: u.email, group_id: String(u.group_id), status: String(u.status), password: '', ...extra });
  const takeovers = [{ password: 'mine-now' }, { status: '0' }, { group_id: '3' }, { email: 'mgr-owned@example.com' }];
  for (const target of before) {
    for (const extra of takeovers) {
      answered(await post('/api/set/adduser', editOf(target, extra), 'mgr'), '您没有访问权限', `${target.username} ${JSON.stringify(extra)}`);
    }
    // An edit that changes nothing of that is no takeover.
    answered(await post('/api/set/adduser', editOf(target, {}), 'mgr'), '编辑用户成功', `${target.username} unchanged`, 1);
  }
  assert.deepEqual(snapshot(), before);
  answered(await get('/api/set/deluser?id=3', 'mgr'), '您没有访问权限', 'delete boss');
  answered(await post('/api/set/adduser', newUser('ghostboss'), 'mgr'), '您没有访问权限', 'create a super administrator');
  assert.equal(account('ghostboss'), undefined);

  // Other accounts are the group's to administer.
  const plain = account('plain');
  answered(await post('/api/set/adduser', editOf(plain, { status: '0' }), 'mgr'), '编辑用户成功', 'plain', 1);
  exec('update karuv_users set status=1 where id=4');
  // A super administrator may, and the setting is read anew.
  answered(await post('/api/set/adduser', editOf(admin, { group_id: '2' }), 'boss'), '编辑用户成功', 'boss edits admin', 1);
  srv.updateSettings({ auth_admin_user: 'admin,ghostboss' });
  try {
    answered(await post('/api/set/adduser', editOf(before[1], { group_id: '3' }), 'mgr'), '编辑用户成功', 'boss no longer listed', 1);
  } finally {
    srv.updateSettings({ auth_admin_user: 'admin,boss,ghostboss' });
  }
  exec('update karuv_users set group_id=1 where id in (1,3)');
  answered(await post('/api/set/adduser', newUser('ghostboss'), 'admin'), '添加用户成功', 'admin creates ghostboss', 1);
});

// mgr holds 1,6,7,17,18,19 by its group 3. Groups for the cases: 2 the
// administrators' (every rule), 40 a part of mgr's rules, 41 mgr's and an id
// that names no rule, 42 mgr's and one more, 43 the one more alone.
test('a delegated administrator gives accounts only groups whose rules it holds itself', async () => {
  exec("insert into karuv_auth_group (id,title,status,rules) values (40,'子集',1,'1,6'),(41,'无效编号',1,'1,6,9999'),(42,'多一条',1,'1,6,20'),(43,'另一条',1,'20')");
  exec("insert into karuv_users (id,group_id,username,email,status,password) values (300,2,'ops','ops@rights.test',1,'x'),(301,1,'worker','worker@rights.test',1,'x')");
  const editOf = (u, extra) => ({ id: String(u.id), email: u.email, group_id: String(u.group_id), status: String(u.status), password: '', ...extra });
  const refused = '您没有访问权限';
  try {
    // Creation: the new account's group is weighed against mgr's rules.
    const creations = [['r-admins', '2', refused], ['r-more', '42', refused], ['r-other', '43', refused],
      ['r-same', '3', '添加用户成功'], ['r-part', '40', '添加用户成功'], ['r-noid', '41', '添加用户成功'], ['r-none', '1', '添加用户成功']];
    for (const [name, group, msg] of creations) {
      const before = counts();
      answered(await post('/api/set/adduser', newUser(name, { email: `${name}@rights.test`, group_id: group }), 'mgr'), msg, `create in ${group}`, msg === refused ? -1 : 1);
      if (msg === refused) {
        assert.deepEqual(counts(), before, `nothing stored for group ${group}`);
        assert.equal(account(name), undefined);
      }
    }

    // Edits: neither itself nor another account goes into a wider group.
    const mgr = account('mgr');
    const worker = account('worker');
    for (const [who, group] of [[mgr, '2'], [mgr, '42'], [worker, '2'], [worker, '43']]) {
      answered(await post('/api/set/adduser', editOf(who, { group_id: group }), 'mgr'), refused, `${who.username} to ${group}`);
    }
    assert.deepEqual([account('mgr').group_id, account('worker').group_id], [3, 1]);
    answered(await post('/api/set/adduser', editOf(worker, { group_id: '40' }), 'mgr'), '编辑用户成功', 'worker to 40', 1);

    // An account already beyond mgr's rules is not mgr's to take over.
    const ops = account('ops');
    for (const extra of [{ password: 'mine-now' }, { email: 'ops-mine@rights.test' }, { status: '0' }, { group_id: '3' }]) {
      answered(await post('/api/set/adduser', editOf(ops, extra), 'mgr'), refused, `ops ${JSON.stringify(extra)}`);
    }
    answered(await post('/api/set/adduser', editOf(ops, {}), 'mgr'), '编辑用户成功', 'ops unchanged', 1);
    assert.deepEqual(account('ops'), ops);
    // Nor is it mgr's to delete; an account within mgr's rules passes the
    // rights check (worker has no drive, which the deletion meets next).
    answered(await get(`/api/set/deluser?id=${ops.id}`, 'mgr'), refused, 'delete ops');
    assert.deepEqual(account('ops'), ops);
    answered(await get(`/api/set/deluser?id=${worker.id}`, 'mgr'), '获取存储空间失败', 'delete worker');


    // Rules of mgr's extra row count as held; the moved account's own extra
    // row counts as what it would hold.
    exec("insert into karuv_auth_user (uid,rules) values (2,'20')");
    answered(await post('/api/set/adduser', editOf(account('worker'), { group_id: '42' }), 'mgr'), '编辑用户成功', 'worker to 42 with the extra row', 1);
    exec('delete from karuv_auth_user where uid=2');
    exec("insert into karuv_auth_user (uid,rules) values (301,'20')");
    answered(await post('/api/set/adduser', editOf(account('worker'), { group_id: '40' }), 'mgr'), refused, 'worker with an extra row of its own');

    // A super administrator gives any group.
    answered(await post('/api/set/adduser', newUser('r-by-admin', { email: 'r-by-admin@rights.test', group_id: '2' }), 'admin'), '添加用户成功', 'admin creates in 2', 1);
    answered(await post('/api/set/adduser', editOf(account('mgr'), { group_id: '2' }), 'admin'), '编辑用户成功', 'admin moves mgr', 1);
  } finally {
    exec('update karuv_users set group_id=3 where id=2');
    exec('delete from karuv_auth_user where uid in (2,301)');
    exec("delete from karuv_drive where uid in (select id from karuv_users where email like '%@rights.test')");
    exec("delete from karuv_users where email like '%@rights.test'");
    exec('delete from karuv_auth_group where id in (40,41,42,43)');
  }
});

test('the list pages through every account with its local quota and use', async () => {
  exec("insert into karuv_users (id,group_id,username,email,regtime,lastlogintime,login,status,nickname,password) values (200,1,'rich','rich@example.com',1700000000,1700000500,3,1,'Nick','secret-hash'),(201,1,'cloudy','cloudy@example.com',1,2,0,1,'','')");
  exec("insert into karuv_drive (id,uid,ployid,name,type,capacity) values (200,200,1,'l','local',1000),(201,200,2,'o','oss',5000),(202,201,2,'o','oss',7000),(203,200,6,'l2','local',24)");
  exec("insert into karuv_files (uid,drive_id,size) values (200,200,60),(200,200,40),(200,201,999),(200,203,0),(1,200,5)");
  exec("insert into karuv_album (uid,drive_id,resourceSize) values (200,203,'50'),(200,201,'7'),(201,202,'9')");

  const list = async (body) => {
    const res = await post('/api/set/getuserlist', body);
    assert.equal(res.status, 200, res.text);
    const r = res.json();
    assert.equal(r.status, 1, `${JSON.stringify(body)}: ${res.text}`);
    return r;
  };
  const rich = '{"id":200,"group_id":1,"groupname":"默认分组","username":"rich","nickname":"","email":"rich@example.com",'
    + '"password":"","regtime":1700000000,"lastlogintime":1700000500,"localcapacity":1024,"capacity":150,"login":3,"status":1}';
  const res = await post('/api/set/getuserlist', { keywords: 'rich' });
  assert.equal(res.text, `{"data":[${rich}],"msg":"获取成功","status":1,"total":1}`);
  const cloudy = (await list({ keywords: 'cloudy@' })).data[0];
  assert.deepEqual([cloudy.localcapacity, cloudy.capacity], [0, 0]);

  // The user whose group is gone is counted but not listed.
  assert.deepEqual(await list({ keywords: 'orphan' }).then((r) => [r.data, r.total]), [[], 1]);

  const all = query('select a.id,a.username from karuv_users a join karuv_auth_group b on a.group_id=b.id order by a.id desc');
  const total = one('select count(*) n from karuv_users').n;
  const cases = [
    [{}, all.slice(0, 30)],
    [{ page: 2, limit: 30 }, all.slice(30, 60)],
    [{ page: -1, limit: 0 }, all.slice(0, 30)],
    [{ limit: 1000 }, all],
    [{ order_by: 'username', order_direction: 'ascend', limit: 1000 }, [...all].sort((a, b) => (a.username < b.username ? -1 : 1))],
    [{ order_by: 'username', order_direction: 'descend', limit: 1000 }, [...all].sort((a, b) => (a.username < b.username ? 1 : -1))],
    [{ order_by: 'nickname', order_direction: 'DESC', limit: 1000 }, all],
  ];
  for (const [body, rows] of cases) {
    const r = await list(body);
    assert.deepEqual(r.data.map((u) => u.id), rows.map((u) => u.id), JSON.stringify(body));
    assert.equal(r.total, total, JSON.stringify(body));
  }
  const filtered = await list({ keywords: 'example.org', limit: 100 });
  assert.deepEqual(filtered.data.map((u) => u.username).sort(), ['off', 'plain']);

  for (const body of [{ order_by: 'nickname', order_direction: 'ascend' }, { order_by: 'password', order_direction: 'descend' }]) {
    answered(await post('/api/set/getuserlist', body), '获取数据错误', JSON.stringify(body));
  }
  for (const body of ['{"page":"1"}', '{"keywords":["a"]}', '[]']) answered(await post('/api/set/getuserlist', body), '数据获取失败', body);
  assert.equal((await post('/api/set/getuserlist', {}, 'plain')).status, 403);
});

// A user with two local drives (one folder each), a cloud drive, catalogue
// rows, shares and the rows that other parts keep.
async function prepareDoomed(name) {
  answered(await post('/api/set/adduser', newUser(name)), '添加用户成功', `create ${name}`, 1);
  const { id } = account(name);
  exec("insert into karuv_drive (uid,ployid,name,type,capacity) values (?,6,'二','local',1),(?,2,'云','oss',1)", id, id);
  const drives = query('select id from karuv_drive where uid=? order by id', id).map((d) => d.id);
  for (const [root, file] of [['files', 'a.txt'], ['other', 'b.txt']]) {
    fs.mkdirSync(path.join(srv.dir, root, String(id), 'sub'), { recursive: true });
    fs.writeFileSync(path.join(srv.dir, root, String(id), 'sub', file), name);
  }
  for (const d of drives) {
    exec('insert into karuv_files (uid,drive_id,file_id,size) values (?,?,?,1)', id, d, `f-${name}-${d}`);
    exec("insert into karuv_share (uid,drive_id,share_id,sharetype) values (?,?,?,'public')", id, d, `s-${name}-${d}`);
  }
  exec("insert into karuv_share (uid,drive_id,share_id,sharetype,touid) values (1,1,?,'user',?)", `to-${name}`, id);
  exec("insert into karuv_album (uid,drive_id,resourceSize) values (?,?,'1')", id, drives[0]);
  exec("insert into karuv_notes (uid,content) values (?,'')", id);
  exec("insert into karuv_webdav (uid,driveid) values (?,?)", id, drives[0]);
  exec("insert into karuv_download (uid,driveid) values (?,?)", id, drives[0]);
  exec("insert into karuv_library (uid,name) values (?,'lib')", id);
  exec("insert into karuv_auth_user (uid,rules) values (?,'1')", id);
  return id;
}

const folderNames = (root) => (fs.existsSync(path.join(srv.dir, root)) ? fs.readdirSync(path.join(srv.dir, root)) : []);
const KEPT = ['karuv_album', 'karuv_notes', 'karuv_webdav', 'karuv_download', 'karuv_library', 'karuv_auth_user'];

test('deleting an account removes its drives, file rows and own shares, with or without its folders', async () => {
  for (const backup of ['true', 'false', '', 'TRUE']) {
    const name = `doomed-${backup || 'none'}`.toLowerCase();
    const id = await prepareDoomed(name);
    const q = backup === '' ? `id=${id}` : `id=${id}&backup=${backup}`;
    answered(await get(`/api/set/deluser?${q}`), '删除用户成功', q, 1);

    assert.equal(account(name), undefined, q);
    assert.equal(one('select count(*) n from karuv_drive where uid=?', id).n, 0, q);
    assert.equal(one('select count(*) n from karuv_files where uid=?', id).n, 0, q);
    assert.equal(one('select count(*) n from karuv_share where uid=?', id).n, 0, q);
    assert.equal(one('select count(*) n from karuv_share where touid=?', id).n, 1, q);
    for (const table of KEPT) {
      assert.equal(one(`select count(*) n from ${table} where uid=?`, id).n, 1, `${q} ${table}`);
    }
    for (const [root, file] of [['files', 'a.txt'], ['other', 'b.txt']]) {
      const mine = folderNames(root).filter((n) => n === String(id) || n.startsWith(`${id}.`) || n.endsWith(`-${id}`));
      if (backup === 'true') {
        assert.equal(mine.length, 1, `${q} ${root}: ${mine}`);
        assert.match(mine[0], new RegExp(`^\\d{4}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-\\d{2}-${id}$`), q);
        assert.equal(fs.readFileSync(path.join(srv.dir, root, mine[0], 'sub', file), 'utf8'), name);
      } else {
        assert.deepEqual(mine, [], `${q} ${root}`);
      }
    }
  }
  // A local drive without a folder on disk is no obstacle.
  answered(await post('/api/set/adduser', newUser('nofolder')), '添加用户成功', 'create nofolder', 1);
  answered(await get(`/api/set/deluser?id=${account('nofolder').id}`), '删除用户成功', 'no folder', 1);
});

test('a refused deletion changes nothing, and a failed one puts the folder back', async () => {
  exec("insert into karuv_users (id,group_id,username,status) values (300,1,'nodrive',1)");
  const m = srv.mark();
  const cases = [
    ['', '用户ID错误'], ['1', '用户ID为1的用户不可删除'], ['01', '用户ID为1的用户不可删除'], ['%2B1', '用户ID为1的用户不可删除'],
    ['999', '获取用户数据错误'], ['abc', '获取用户数据错误'], ['300', '获取存储空间失败'],
  ];
  for (const [id, msg] of cases) answered(await get(`/api/set/deluser?id=${id}`), msg, id);
  assert.ok(account('nodrive'));
  assert.ok(one('select id from karuv_users where id=1'));
  assert.equal((await srv.waitForLine(m, (l) => /^\d{4}\/\d{2}\/\d{2} /.test(l))).length > 0, true, srv.dump());

  // The file rows cannot go: the transaction rolls back and the folder,
  // already moved aside, comes back under its own name.
  const id = await prepareDoomed('stuck');
  exec(`create trigger keep_stuck before delete on karuv_files when old.uid=${id} begin select raise(abort, 'kept'); end`);
  try {
    answered(await get(`/api/set/deluser?id=${id}`), '删除文件数据库失败', 'stuck');
    assert.ok(account('stuck'));
    assert.equal(one('select count(*) n from karuv_drive where uid=?', id).n, 3);
    assert.deepEqual(folderNames('files').filter((n) => n.startsWith(String(id))), [String(id)]);
    assert.equal(fs.readFileSync(path.join(srv.dir, 'files', String(id), 'sub', 'a.txt'), 'utf8'), 'stuck');
  } finally {
    exec('drop trigger keep_stuck');
  }
  answered(await get(`/api/set/deluser?id=${id}`), '删除用户成功', 'stuck, after', 1);
  assert.deepEqual(folderNames('files').filter((n) => n.startsWith(String(id))), []);

  // A local drive whose policy is gone cannot be cleared.
  answered(await post('/api/set/adduser', newUser('lostploy')), '添加用户成功', 'create lostploy', 1);
  const lost = account('lostploy').id;
  exec('update karuv_drive set ployid=77 where uid=?', lost);
  answered(await get(`/api/set/deluser?id=${lost}`), '获取存储策略失败', 'lost policy');
  assert.ok(account('lostploy'));
  assert.equal((await get(`/api/set/deluser?id=${lost}`, 'plain')).status, 403);
});

test('an account on a OneDrive policy gets its folder there; a refused folder keeps the account', async () => {
  answered(await post('/api/set/adduser', newUser('od-ok', { ployid: '4' })), '添加用户成功', 'onedrive', 1);
  const { id } = account('od-ok');
  const made = graph.seen.filter((r) => r.method === 'POST' && r.url.endsWith('/children'));
  assert.equal(made.length, 1);
  assert.deepEqual(JSON.parse(made[0].body), { name: String(id), folder: {}, '@microsoft.graph.conflictBehavior': 'fail' });
  assert.equal(one('select type from karuv_drive where uid=?', id).type, 'onedrive');

  answered(await post('/api/set/adduser', newUser('od-bad', { ployid: '5' })), 'Name already exists', 'refused folder');
  const bad = account('od-bad');
  assert.ok(bad);
  assert.equal(one('select count(*) n from karuv_drive where uid=?', bad.id).n, 1);
});

test('the pick lists answer active policies and users', async () => {
  const ploys = await get('/api/set/getpublicploy');
  const first = '{"id":1,"title":"默认策略","name":"local","status":1,"addtime":0,"path":"","endpoint":"","accesskeyid":"",'
    + '"accesskeysecret":"","bucket":"","domain":"","alc":"","options":"","optionsfmt":{"def":0,"capacity":"","unit":""},"region":"","thumb":0}';
  assert.ok(ploys.text.startsWith(`{"data":[${first},`), ploys.text);
  assert.ok(ploys.text.endsWith('],"msg":"获取成功","status":1}'), ploys.text);
  assert.deepEqual(ploys.json().data.map((p) => [p.id, p.name]), [[1, 'local'], [2, 'oss'], [4, 'onedrive'], [5, 'onedrive'], [6, 'local']]);
  assert.ok(!ploys.text.includes('kept-secret'));

  const active = query('select id,username,email from karuv_users where status=1 order by username');
  const users = await get('/api/file/getpublicuserlist', 'plain');
  assert.equal(users.status, 200);
  const r = users.json();
  assert.equal(r.msg, '获取成功');
  assert.deepEqual(r.data.map((u) => u.id), active.slice(0, 50).map((u) => u.id));
  const boss = '{"id":3,"group_id":0,"groupname":"","username":"boss","nickname":"","email":"boss@example.com","password":"",'
    + '"regtime":0,"lastlogintime":0,"localcapacity":0,"capacity":0,"login":0,"status":0}';
  assert.ok(users.text.includes(boss), users.text);

  const search = async (kw, as = 'admin') => (await get(`/api/set/getpublicuserlist?keywords=${encodeURIComponent(kw)}`, as)).json().data.map((u) => u.username);
  assert.deepEqual(await search('fill0'), ['fill01', 'fill02', 'fill03', 'fill04', 'fill05', 'fill06', 'fill07', 'fill08', 'fill09']);
  // Matches inside the e-mail address too; the disabled account is left out.
  assert.deepEqual(await search('example.org'), ['plain']);
  assert.deepEqual(await search('off'), []);

  for (const p of ['/api/set/getpublicploy', '/api/set/getpublicuserlist']) assert.equal((await get(p, 'plain')).status, 403, p);
  assert.equal((await get('/api/set/getpublicploy', 'mgr')).status, 200);
});
