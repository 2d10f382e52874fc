// The side menu of the console, the group administration, the rule tree and
// the assignment of rules to groups, against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mintToken, openDb, startServer } from './helpers/server.mjs';
import { consoleKit } from './helpers/console.mjs';

let srv;
const tokens = {};

// Accounts beside the seeded administrator (user 1, group 1, super administrator):
//   2 m1  group 1 (no rules)       3 m2  group 2 (the seeded administrators' rules)
//   4 m3  group 3 (rules 1 and 6)  5 m4  group 4 (rule 4, the group list)
const MEMBERS = [[2, 'm1', 1], [3, 'm2', 2], [4, 'm3', 3], [5, 'm4', 4]];
const FILLERS = 34; // groups g01..g34 besides 1 to 4
const MENU_ALL = [5, 2, 1, 4, 3];

before(async () => {
  srv = await startServer();
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_auth_group (id,title,status,rules) values (3,'编辑组',1,'1,6'),(4,'审核组',1,'4')").run();
  const addGroup = db.prepare('insert into karuv_auth_group (title,status,rules) values (?,1,?)');
  for (let i = 1; i <= FILLERS; i++) addGroup.run(`g${String(i).padStart(2, '0')}`, '1');
  // An id of 0 is no group of the list.
  db.prepare("insert into karuv_auth_group (id,title,status) values (0,'零号组',1)").run();
  const addUser = db.prepare('insert into karuv_users (id,group_id,username,status) values (?,?,?,1)');
  for (const [id, name, group] of MEMBERS) addUser.run(id, group, name);
  db.close();
  const key = srv.key();
  tokens.admin = mintToken(key, { id: '1' });
  for (const [id, name] of MEMBERS) tokens[name] = mintToken(key, { id: String(id) });
});

after(async () => { await srv?.kill(); });

const { get, post, reply, answered, query, exec } = consoleKit(() => srv, tokens);
const refused = (res, msg, what, httpStatus = 200) => answered(res, msg, what, -1, httpStatus);

const sideIds = async (as) => reply(await get('/api/file/getsidelist', as), `side list of ${as}`).data.map((e) => e.id);

test('the side menu lists the top-level screens the user may open, in menu order', async () => {
  const res = await get('/api/file/getsidelist');
  assert.equal(res.status, 200);
  // One level, no message; `children` null and `key` empty in every entry.
  const first = '{"id":5,"pid":0,"title":"存储策略","backpath":"api/set/getploylist","frontpath":"/setting/ploy",'
    + '"status":1,"sort":90,"isshow":1,"icon":"SaveFilled","onselect":false,"children":null,"key":""}';
  assert.ok(res.text.startsWith(`{"data":[${first},`), res.text);
  assert.ok(res.text.endsWith('],"library":true,"status":1}'), res.text);
  assert.deepEqual(res.json().data.map((e) => [e.id, e.frontpath, e.icon]), [
    [5, '/setting/ploy', 'SaveFilled'],
    [2, '/setting/drive', 'DatabaseFilled'],
    [1, '/setting/user', 'ContactsFilled'],
    [4, '/setting/auth', 'IdcardFilled'],
    [3, '/setting/set', 'SettingFilled'],
  ]);

  assert.equal((await get('/api/file/getsidelist', 'm1')).text, '{"data":[],"library":false,"status":1}');
  const cases = [['m2', MENU_ALL], ['m3', [1]], ['m4', [4]]];
  for (const [who, ids] of cases) assert.deepEqual(await sideIds(who), ids, who);

  // A user's extra rules count beside those of the group.
  exec("insert into karuv_auth_user (uid,rules) values (4,'2')");
  try {
    assert.deepEqual(await sideIds('m3'), [2, 1]);
  } finally {
    exec('delete from karuv_auth_user where uid=4');
  }

  // The super administrators are read anew at every request.
  srv.updateSettings({ auth_admin_user: 'm1' });
  try {
    assert.deepEqual(await sideIds('admin'), []);
    assert.deepEqual(await sideIds('m1'), MENU_ALL);
  } finally {
    srv.updateSettings({ auth_admin_user: 'admin' });
  }
  assert.equal((await srv.get('/api/file/getsidelist')).status, 401);
});

test('the group list filters, orders and pages, and answers no rules', async () => {
  const all = query('select id,title,status from karuv_auth_group where id>0 order by id desc');
  const list = async (body, as) => reply(await post('/api/set/getgrouplist', body, as), JSON.stringify(body));

  const page1 = await list({ page: 1, limit: 0 });
  assert.equal(page1.msg, '获取成功');
  assert.equal(page1.total, all.length);
  assert.deepEqual(page1.data, all.slice(0, 30).map((g) => ({ ...g, rules: '' })));
  const res = await post('/api/set/getgrouplist', { page: 1, limit: 1 });
  assert.equal(res.text, `{"data":[{"id":${all[0].id},"title":"${all[0].title}","status":1,"rules":""}],"msg":"获取成功","status":1,"total":${all.length}}`);

  const cases = [
    [{ page: 2, limit: 5 }, all.slice(5, 10), all.length],
    [{ page: 0, limit: 3 }, all.slice(0, 3), all.length],
    ['{"page":9223372036854775807,"limit":30}', [], all.length],
    [{ keywords: 'g0', limit: 50 }, all.filter((g) => g.title.startsWith('g0')), 9],
    // The pattern is bound as typed, so "%" and "_" act as wildcards.
    [{ keywords: '%', limit: 50 }, all, all.length],
    [{ keywords: '组', limit: 50 }, all.filter((g) => g.title.includes('组')), all.filter((g) => g.title.includes('组')).length],
    [{ order_by: 'bogus', order_direction: 'DESC', limit: 50 }, all, all.length],
    [{ order_by: 'id', order_direction: 'ascend', limit: 50 }, [...all].reverse(), all.length],
  ];
  for (const [body, rows, total] of cases) {
    const r = await list(body);
    assert.deepEqual(r.data.map((g) => g.id), rows.map((g) => g.id), JSON.stringify(body));
    assert.equal(r.total, total, JSON.stringify(body));
  }
  const byTitle = await list({ order_by: 'title', order_direction: 'ascend', limit: 50 });
  assert.deepEqual(byTitle.data.map((g) => g.title), all.map((g) => g.title).sort());
  const byTitleDown = await list({ order_by: 'title', order_direction: 'descend', limit: 50 });
  assert.deepEqual(byTitleDown.data.map((g) => g.title), all.map((g) => g.title).sort().reverse());

  for (const body of [{ order_by: 'name', order_direction: 'ascend' }, { order_by: '', order_direction: 'descend' }]) {
    refused(await post('/api/set/getgrouplist', body), '获取数据错误', JSON.stringify(body));
  }
  for (const body of ['{"limit":"5"}', '{"keywords":3}', '[]', 'not json']) {
    refused(await post('/api/set/getgrouplist', body), '数据获取失败', body);
  }
  assert.equal((await post('/api/set/getgrouplist', {}, 'm1')).status, 403);
  assert.equal((await post('/api/set/getgrouplist', {}, 'm4')).status, 200);
});

test('groups are added and edited by unique title; groups 1 and 2 stay as they are', async () => {
  const save = (body, as) => post('/api/set/savegroup', body, as);
  assert.equal((await save({ title: '新分组', status: '1' })).text, '{"msg":"添加用户组成功","status":1}');
  const [added] = query("select * from karuv_auth_group where title='新分组'");
  assert.deepEqual({ ...added, id: 0 }, { id: 0, title: '新分组', status: 1, rules: '' });
  refused(await save({ id: '', title: '新分组', status: '0' }), '名称已存在', 'same title');
  assert.equal(query("select count(*) n from karuv_auth_group where title='新分组'")[0].n, 1);

  refused(await save({ id: '3', title: '审核组', status: '1' }), '名称已存在', 'title of group 4');
  assert.equal((await save({ id: '3', title: '编辑组', status: '0' })).text, '{"msg":"编辑用户组成功","status":1}');
  assert.deepEqual(query('select title,status,rules from karuv_auth_group where id=3')[0],
    { title: '编辑组', status: 0, rules: '1,6' });
  exec('update karuv_auth_group set status=1 where id=3');

  const before = query('select * from karuv_auth_group where id in (1,2) order by id');
  const cases = [
    [{ id: '1', title: '改名', status: '1' }, '该用户组不可编辑'],
    [{ id: '2', title: '改名', status: '0' }, '该用户组不可编辑'],
    [{ id: '999', title: '改名', status: '1' }, '获取用户组失败'],
    [{ id: 'abc', title: '改名', status: '1' }, '获取用户组失败'],
    [{ title: '', status: '1' }, '数据不能有空'],
    [{ title: '无状态' }, '数据不能有空'],
    [{ title: '坏状态', status: 'on' }, '数据不能有空'],
  ];
  for (const [body, msg] of cases) refused(await save(body), msg, JSON.stringify(body));
  assert.deepEqual(query('select * from karuv_auth_group where id in (1,2) order by id'), before);
  for (const body of ['{"title":"x","status":1}', '{"title":["x"],"status":"1"}', '"x"']) {
    refused(await save(body), '绑定数据失败', body, 400);
  }
  assert.equal(query("select count(*) n from karuv_auth_group where title in ('无状态','坏状态','x')")[0].n, 0);
  // Rule 4 lists groups; saving them takes rule 12.
  assert.equal((await save({ title: '越权', status: '1' }, 'm4')).status, 403);
});

test('deleting a group moves its members to group 1; groups 1 and 2 cannot be deleted', async () => {
  assert.equal((await post('/api/set/savegroup', { title: '临时组', status: '1' })).json().status, 1);
  const [{ id }] = query("select id from karuv_auth_group where title='临时组'");
  exec('insert into karuv_users (id,group_id,username,status) values (40,?,?,1),(41,?,?,1)', id, 'tmp1', id, 'tmp2');
  exec("insert into karuv_share (uid,share_id,sharetype,groupid) values (1,'s-group','group',?)", id);

  assert.equal((await get(`/api/set/delgroup?id=${id}`)).text, '{"msg":"删除用户组成功","status":1}');
  assert.equal(query('select count(*) n from karuv_auth_group where id=?', id)[0].n, 0);
  assert.deepEqual(query('select group_id from karuv_users where id in (40,41)'), [{ group_id: 1 }, { group_id: 1 }]);
  // Shares addressed to the group stay.
  assert.equal(query("select groupid from karuv_share where share_id='s-group'")[0].groupid, id);

  const cases = [['1', '该用户组不可删除'], ['2', '该用户组不可删除'], [String(id), '获取用户组数据错误'], ['', '用户组ID错误']];
  for (const [gid, msg] of cases) refused(await get(`/api/set/delgroup?id=${gid}`), msg, gid);
  assert.equal(query('select count(*) n from karuv_auth_group where id in (1,2)')[0].n, 2);
  assert.equal((await get('/api/set/delgroup?id=3', 'm4')).status, 403);
});

test('the rule tree has three levels of active rules and comes with the group rule text', async () => {
  // A fourth level and an inactive rule are not shown.
  exec("insert into karuv_auth_rule (id,pid,title,backpath,status) values (63,34,'第四层','api/x',1),(64,1,'停用','api/y',0)");
  try {
    const res = await get('/api/set/getaccesslist?gid=3');
    const r = reply(res, 'tree of group 3');
    assert.equal(r.msg, '获取成功');
    assert.equal(r.rules, '1,6');
    assert.deepEqual(r.data.map((n) => n.id), [1, 2, 3, 4, 5, 16, 25, 54]);
    const zero = { backpath: '', frontpath: '', status: 0, sort: 0, isshow: 0, icon: '', onselect: false };
    const leaf = (id, pid, title) => ({ id, pid, title, ...zero, children: null, key: String(id) });
    const users = `{"id":1,"pid":0,"title":"用户管理","backpath":"","frontpath":"","status":0,"sort":0,"isshow":0,"icon":"",`
      + `"onselect":false,"children":[${JSON.stringify(leaf(6, 1, '添加/编辑用户'))},${JSON.stringify(leaf(7, 1, '删除用户'))}],"key":"1"}`;
    assert.ok(res.text.startsWith(`{"data":[${users},`), res.text.slice(0, 600));

    const library = r.data.find((n) => n.id === 25);
    assert.deepEqual(library.children.map((n) => n.id), [26, 29, 30, 31, 32, 33]);
    assert.deepEqual(library.children[0].children.map((n) => n.key), ['27', '28']);
    const files = library.children.find((n) => n.id === 33);
    assert.deepEqual(files.children.map((n) => n.id), Array.from({ length: 20 }, (_, i) => 34 + i));
    assert.equal(files.children[0].children, null);
    assert.equal(library.children[1].children, null);
  } finally {
    exec('delete from karuv_auth_rule where id in (63,64)');
  }

  refused(await get('/api/set/getaccesslist?gid='), '用户组错误', 'no gid');
  refused(await get('/api/set/getaccesslist?gid=999'), '获取权限错误', 'missing group');
  assert.equal(reply(await get('/api/set/getaccesslist?gid=1'), 'group 1').rules, '');
  assert.equal((await get('/api/set/getaccesslist?gid=3', 'm4')).status, 403);
});

test('a group rule list is stored as sent and applies to the next request of its members', async () => {
  const set = (body, as) => post('/api/set/setaccess', body, as);
  const rulesOf = (id) => query('select rules from karuv_auth_group where id=?', id)[0].rules;

  assert.equal((await set({ gid: '4', rules: ['1', '4'] })).text, '{"msg":"修改权限成功","status":1}');
  assert.equal(rulesOf(4), '1,4');
  assert.deepEqual(await sideIds('m4'), [1, 4]);
  assert.equal((await post('/api/set/getuserlist', {}, 'm4')).status, 200);

  assert.equal((await set({ gid: '4', rules: [] })).json().status, 1);
  assert.equal(rulesOf(4), '');
  assert.equal((await post('/api/set/getgrouplist', {}, 'm4')).status, 403);
  assert.deepEqual(await sideIds('m4'), []);

  const stored = [
    [{ gid: '4', rules: ['abc', ' 5', '4'] }, 'abc, 5,4'],
    [{ gid: '4' }, ''],
    [{ gid: '4', rules: null }, ''],
    [{ gid: '4', rules: ['4'] }, '4'],
  ];
  for (const [body, text] of stored) {
    assert.equal((await set(body)).json().status, 1, JSON.stringify(body));
    assert.equal(rulesOf(4), text, JSON.stringify(body));
  }

  // The fixed groups' lists can be set too.
  const seed = rulesOf(2);
  assert.equal((await set({ gid: '2', rules: ['4'] })).json().status, 1);
  assert.deepEqual(await sideIds('m2'), [4]);
  assert.equal((await set({ gid: '2', rules: seed.split(',') })).json().status, 1);
  assert.equal(rulesOf(2), seed);

  for (const body of [{ rules: ['1'] }, { gid: '', rules: ['1'] }, { gid: '999', rules: ['1'] }, { gid: 'abc' }]) {
    refused(await set(body), '用户组错误', JSON.stringify(body));
  }
  for (const body of ['{"gid":"4","rules":"1,2"}', '{"gid":4,"rules":["1"]}', '{"gid":"4","rules":[1]}', '[]']) {
    refused(await set(body), '绑定数据失败', body, 400);
  }
  assert.equal(rulesOf(4), '4');
  assert.equal((await set({ gid: '4', rules: ['1'] }, 'm4')).status, 403);
});

test('a delegate holding the rule list of groups widens a group only by rules it holds', async () => {
  const set = (body, as) => post('/api/set/setaccess', body, as);
  const rulesOf = (id) => query('select rules from karuv_auth_group where id=?', id)[0].rules;
  const seed = { 3: rulesOf(3), 4: rulesOf(4) };
  // m3's group 3 gets the rule-setting rule (15) beside its own 1 and 6.
  exec("update karuv_auth_group set rules='1,6,15' where id=3");
  exec("update karuv_auth_group set rules='4' where id=4");
  try {
    const cases = [
      ['its own group, every rule', { gid: '3', rules: ['1', '6', '15', '2', '3', '4'] }, false, '1,6,15'],
      ['another group, one rule beyond its own', { gid: '4', rules: ['4', '2'] }, false, '4'],
      ['another group, rules it holds', { gid: '4', rules: ['4', '1', '6'] }, true, '4,1,6'],
      ['narrowing a group beyond it', { gid: '4', rules: ['1'] }, true, '1'],
      ['an id that names no rule', { gid: '4', rules: ['1', '9999', 'abc'] }, true, '1,9999,abc'],
    ];
    for (const [what, body, ok, stored] of cases) {
      const res = await set(body, 'm3');
      if (ok) assert.equal(reply(res, what).status, 1, what);
      else refused(res, '您没有访问权限', what);
      assert.equal(rulesOf(Number(body.gid)), stored, what);
    }
    // The super administrator is not weighed.
    assert.equal(reply(await set({ gid: '3', rules: ['1', '2', '3'] }), 'admin').status, 1);
  } finally {
    exec(`update karuv_auth_group set rules='${seed[3]}' where id=3`);
    exec(`update karuv_auth_group set rules='${seed[4]}' where id=4`);
  }
});
