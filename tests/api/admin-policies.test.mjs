// Storage-policy administration (list, add, edit, delete, default policy and
// the OneDrive consent start) against the real binary, with the Graph and
// identity-platform stand-in for the consent round trip.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { JSON_TYPE, LOGGED_LINE, goJson, mintToken, startServer } from './helpers/server.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { consoleKit } from './helpers/console.mjs';

const CLIENT_ID = '7d0c2a51-1111-4222-8333-abcdefabcdef';
const CLIENT_SECRET = 'od~Secret+/=值';
const GLOBAL_AUTHORITY = 'https://login.microsoftonline.com/common/oauth2/v2.0';
const GLOBAL_GRAPH = 'https://graph.microsoft.com/v1.0';
const CHINA_AUTHORITY = 'https://login.chinacloudapi.cn/common/oauth2';
const CHINA_GRAPH = 'https://microsoftgraph.chinacloudapi.cn/v1.0';
const UPYUN_HOST = 'v0.api.upyun.com';
const PLAIN = 2;
const now = () => Math.floor(Date.now() / 1000);

let srv;
let mock;
const tokens = {};

before(async () => {
  mock = await startGraphMock({ clientId: CLIENT_ID, clientSecret: CLIENT_SECRET });
  srv = await startServer();
  exec("insert into karuv_users (id,group_id,username,email,status,password) values (?,1,'plain','plain@example.com',1,'x')", PLAIN);
  tokens.admin = mintToken(srv.key(), { id: '1' });
  tokens.plain = mintToken(srv.key(), { id: String(PLAIN) });
  // The token exchange must name the address the policy was saved with.
  mock.app.redirectUri = `${srv.base}/api/callback/onedrive/auth`;
});

after(async () => {
  await srv?.kill();
  await mock?.close();
});

const { call, answered, withDb, query, one, exec } = consoleKit(() => srv, tokens);
const get = (p, opts) => call('GET', p, opts);
const save = (body, opts = {}) => call('POST', '/api/set/saveploy', { ...opts, body });
const list = (body = {}) => call('POST', '/api/set/getploylist', { body });
const byTitle = (title) => one('select * from karuv_ploy where title=?', title);
const ployCount = () => one('select count(*) n from karuv_ploy').n;

// Opens a stored secret from its documented layout alone: HKDF-SHA256 of the
// passwordkey (no salt, the label as info), base64(nonce | ciphertext | tag),
// AES-256-GCM with the associated data "sealed1".
function openSealed(stored) {
  assert.match(stored, /^sealed1:/);
  const blob = Buffer.from(stored.slice('sealed1:'.length), 'base64');
  const key = Buffer.from(crypto.hkdfSync('sha256', srv.key(), Buffer.alloc(0), 'karuv policy secret sealing v1', 32));
  const d = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(0, 12));
  d.setAAD(Buffer.from('sealed1'));
  d.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([d.update(blob.subarray(12, blob.length - 16)), d.final()]).toString('utf8');
}

const objectStore = (name, extra = {}) => ({
  title: `${name}-策略`,
  name,
  status: '1',
  path: `/${name}-prefix`,
  thumb: '1',
  endpoint: `${name}.example.com`,
  accesskeyid: `AK-${name}`,
  accesskeysecret: `SK-${name}-secret`,
  bucket: `bucket-${name}`,
  domain: `https://cdn-${name}.example.com`,
  alc: 'private',
  region: `region-${name}`,
  ...extra,
});

const oneDrive = (extra = {}) => ({
  title: 'OneDrive-global',
  name: 'onedrive',
  status: '1',
  path: '/karuv',
  thumb: '0',
  onedrivetype: '1',
  accesskeysecret: CLIENT_SECRET,
  bucket: CLIENT_ID,
  alc: 'public',
  oddriver: '',
  // Fields the kind does not store.
  endpoint: 'ignored.example.com',
  accesskeyid: 'ignored',
  domain: 'https://ignored.example.com',
  region: 'ignored',
  ...extra,
});

test('the first-run policy lists in its exact form', async () => {
  const res = await list({ page: 1, limit: 10 });
  assert.equal(res.headers['content-type'], JSON_TYPE);
  assert.equal(res.text, JSON.stringify({
    data: [{
      id: 1, title: '默认策略', name: 'local', status: 1, addtime: 1614505579, path: './files', endpoint: '', accesskeyid: '',
      accesskeysecret: '', bucket: '', domain: '', alc: '', options: '{"capacity":"50","def":1,"unit":"MB"}', onedrivetype: '2',
      optionsfmt: { def: 1, capacity: '50', unit: 'MB' }, region: '', thumb: 0,
    }],
    msg: '获取成功',
    status: 1,
    total: 1,
  }));
});

describe('adding', () => {
  const stored = (row) => ({
    name: row.name, status: row.status, path: row.path, endpoint: row.endpoint, accesskeyid: row.accesskeyid, bucket: row.bucket,
    domain: row.domain, alc: row.alc, options: row.options, odredirect: row.odredirect, oddriver: row.oddriver, region: row.region, thumb: row.thumb,
  });
  const callback = () => `${srv.base}/api/callback/onedrive/auth`;
  const cases = [
    {
      what: 'local: title, path, status and thumb only',
      body: { title: '本地二', name: 'local', status: '1', path: './store2', thumb: '1', endpoint: 'x.example.com', accesskeyid: 'x', accesskeysecret: 'x', bucket: 'x', domain: 'x', alc: 'public', region: 'x' },
      row: () => ({ name: 'local', status: 1, path: './store2', endpoint: '', accesskeyid: '', bucket: '', domain: '', alc: '', options: '', odredirect: '', oddriver: '', region: '', thumb: 1 }),
      secret: '',
    },
    {
      what: 'onedrive, global cloud: the cloud\'s addresses and the callback of the address used',
      body: oneDrive({ oddriver: 'https://contoso.sharepoint.com/sites/team' }),
      row: () => ({ name: 'onedrive', status: 1, path: '/karuv', endpoint: GLOBAL_AUTHORITY, accesskeyid: '', bucket: CLIENT_ID, domain: GLOBAL_GRAPH, alc: 'public', options: '', odredirect: callback(), oddriver: 'https://contoso.sharepoint.com/sites/team', region: '', thumb: 0 }),
      secret: CLIENT_SECRET,
    },
    {
      what: 'onedrive, China cloud, reached through a proxy',
      body: oneDrive({ title: 'OneDrive-cn', bucket: 'cn-client', onedrivetype: '2', accesskeysecret: 'cn-secret', status: '0' }),
      headers: { host: 'pan.example.com:8443', 'x-forwarded-proto': 'https' },
      row: () => ({ name: 'onedrive', status: 0, path: '/karuv', endpoint: CHINA_AUTHORITY, accesskeyid: '', bucket: 'cn-client', domain: CHINA_GRAPH, alc: 'public', options: '', odredirect: 'https://pan.example.com:8443/api/callback/onedrive/auth', oddriver: '', region: '', thumb: 0 }),
      secret: 'cn-secret',
    },
    ...['oss', 'obs', 's3', 'cos', 'qiniu', 'any-kind'].map((name) => ({
      what: `${name}: the key pair, bucket, addresses and region`,
      body: objectStore(name),
      row: () => ({ name, status: 1, path: `/${name}-prefix`, endpoint: `${name}.example.com`, accesskeyid: `AK-${name}`, bucket: `bucket-${name}`, domain: `https://cdn-${name}.example.com`, alc: 'private', options: '', odredirect: '', oddriver: '', region: `region-${name}`, thumb: 1 }),
      secret: `SK-${name}-secret`,
    })),
    {
      what: 'upyun: Upyun\'s own host whatever endpoint was posted',
      body: objectStore('upyun', { endpoint: 'evil.example.com', region: 'token-secret' }),
      row: () => ({ name: 'upyun', status: 1, path: '/upyun-prefix', endpoint: UPYUN_HOST, accesskeyid: 'AK-upyun', bucket: 'bucket-upyun', domain: 'https://cdn-upyun.example.com', alc: 'private', options: '', odredirect: '', oddriver: '', region: 'token-secret', thumb: 1 }),
      secret: 'SK-upyun-secret',
    },
  ];

  test('each kind stores the columns it uses, with its secret sealed', async () => {
    for (const c of cases) {
      const t0 = now();
      answered(await save(c.body, { headers: c.headers }), '添加策略成功', c.what, 1);
      const row = byTitle(c.body.title);
      assert.ok(row, c.what);
      assert.deepEqual(stored(row), c.row(), c.what);
      assert.ok(row.addtime >= t0 && row.addtime <= now(), c.what);
      if (c.secret === '') {
        assert.equal(row.accesskeysecret, '', c.what);
      } else {
        assert.notEqual(row.accesskeysecret, c.secret, c.what);
        assert.equal(openSealed(row.accesskeysecret), c.secret, c.what);
      }
    }
  });

  test('the list blanks every secret and the OneDrive refresh token', async () => {
    // A refresh token as the consent would leave it.
    exec("update karuv_ploy set accesskeyid='sealed1:pretend-refresh-token' where title='OneDrive-cn'");
    const res = await list({ limit: 100 });
    const reply = res.json();
    assert.equal(reply.total, ployCount());
    for (const c of cases) assert.equal(res.text.includes(c.secret || '\u0000'), false, `secret of ${c.what} in the list`);
    assert.equal(res.text.includes('sealed1:'), false);
    const rows = Object.fromEntries(reply.data.map((r) => [r.title, r]));
    for (const r of reply.data) assert.equal(r.accesskeysecret, '', r.title);
    assert.equal(rows['oss-策略'].accesskeyid, 'AK-oss');
    assert.equal(rows['upyun-策略'].accesskeyid, 'AK-upyun');

    const global = rows['OneDrive-global'];
    assert.deepEqual(Object.keys(global), ['id', 'title', 'name', 'status', 'addtime', 'path', 'endpoint', 'accesskeyid', 'accesskeysecret', 'bucket',
      'domain', 'alc', 'options', 'odredirect', 'oddriver', 'onedrivetype', 'optionsfmt', 'region', 'thumb', 'authorized']);
    assert.deepEqual([global.accesskeyid, global.onedrivetype, global.authorized], ['', '1', 0]);
    assert.deepEqual(global.optionsfmt, { def: 0, capacity: '', unit: '' });
    assert.deepEqual([rows['OneDrive-cn'].accesskeyid, rows['OneDrive-cn'].onedrivetype, rows['OneDrive-cn'].authorized], ['', '2', 1]);
    // Rows of other kinds carry exactly the record's keys.
    assert.deepEqual(Object.keys(rows['oss-策略']), ['id', 'title', 'name', 'status', 'addtime', 'path', 'endpoint', 'accesskeyid', 'accesskeysecret',
      'bucket', 'domain', 'alc', 'options', 'onedrivetype', 'optionsfmt', 'region', 'thumb']);
    assert.equal(rows['oss-策略'].onedrivetype, '2');
    exec("update karuv_ploy set accesskeyid='' where title='OneDrive-cn'");
  });

  test('refusals leave no row behind', async () => {
    const before = ployCount();
    const refused = [
      ['数据不能有空', { ...objectStore('oss'), title: '' }],
      ['数据不能有空', { ...objectStore('oss'), status: '' }],
      ['数据不能有空', { ...objectStore('oss'), path: '' }],
      ['数据不能有空', { ...objectStore('oss', { title: 't-status' }), status: 'on' }],
      ['路径或名称已存在', { title: '本地二', name: 'local', status: '1', path: './elsewhere' }],
      ['路径或名称已存在', { title: '本地三', name: 'local', status: '1', path: './store2' }],
      // The path of an object-store policy counts as well.
      ['路径或名称已存在', { title: '本地三', name: 'local', status: '1', path: '/oss-prefix' }],
      ...['onedrivetype', 'accesskeysecret', 'bucket', 'alc'].map((k) => ['数据不能有空', oneDrive({ title: `od-no-${k}`, bucket: `c-${k}`, [k]: '' })]),
      ['已存在相同的客户端ID', oneDrive({ title: 'od-dup' })],
      ['已存在相同的客户端ID', oneDrive({ title: 'od-dup-oss', bucket: 'bucket-oss' })],
      ['OneDrive类型错误', oneDrive({ title: 'od-type', bucket: 'c-type', onedrivetype: '3' })],
      ...['accesskeyid', 'accesskeysecret', 'endpoint', 'bucket', 'alc'].map((k) => ['数据不能有空', objectStore('s3', { title: `s3-no-${k}`, bucket: `b-${k}`, [k]: '' })]),
      // Same endpoint and bucket, whatever the kinds.
      ['已存在相同地域及bucket', objectStore('cos', { title: 'cos-dup', endpoint: 'oss.example.com', bucket: 'bucket-oss' })],
      ['已存在相同地域及bucket', objectStore('upyun', { title: 'upyun-dup', endpoint: 'another.example.com' })],
      ...['../up', 'files/../../x', '/', '//', '.', './', 'conf', './conf/keys', 'data', 'tmp/spool', '/proc', '/sys/kernel', '/dev', `a${'\u0001'}b`]
        .map((p, i) => ['本地存储路径不合法', { title: `unsafe-${i}`, name: 'local', status: '1', path: p }]),
    ];
    for (const [msg, body] of refused) answered(await save(body), msg, JSON.stringify(body));
    assert.equal(ployCount(), before);
    // The duplicate checks are exact: a different bucket on the same endpoint is another policy.
    answered(await save(objectStore('cos', { title: 'cos-二', endpoint: 'oss.example.com', bucket: 'bucket-cos-2' })), '添加策略成功', 'cos beside oss', 1);
  });

  test('a failed insert is printed and answered, and leaves nothing', async () => {
    exec("create trigger no_inserts before insert on karuv_ploy begin select raise(abort, 'policy inserts refused by test'); end");
    try {
      const mark = srv.mark();
      const before = ployCount();
      answered(await save(objectStore('obs', { title: 'obs-二', bucket: 'b2' })), '添加策略失败', 'trigger');
      answered(await save({ title: '本地四', name: 'local', status: '1', path: './store4' }), '添加策略失败', 'trigger local');
      const lines = await srv.waitForLine(mark, (l) => l.includes('policy inserts refused by test'));
      assert.ok(lines.length > 0 && LOGGED_LINE.test(lines[0]), srv.since(mark));
      assert.equal(ployCount(), before);
    } finally {
      exec('drop trigger no_inserts');
    }
  });

  test('a body that is no JSON object of texts is refused with HTTP 400', async () => {
    for (const body of ['x', '[]', '"text"', JSON.stringify({ ...objectStore('oss'), status: 1 }), JSON.stringify({ title: 'x', path: ['a'] }), JSON.stringify({ id: 5 })]) {
      answered(await save(body), '绑定数据失败', body, -1, 400);
    }
    // null counts as absent.
    answered(await save(JSON.stringify({ title: null, status: '1', path: 'p' })), '数据不能有空', 'null title');
  });
});

describe('editing', () => {
  const edit = (row, body, opts) => save({ id: String(row.id), ...body }, opts);

  test('an object-store edit never changes its kind, endpoint, key pair or bucket', async () => {
    const row = byTitle('oss-策略');
    answered(await edit(row, objectStore('onedrive', {
      title: 'oss-改', status: '0', path: '/new-prefix', thumb: '0', domain: 'https://new-cdn.example.com', alc: 'public', region: 'new-region',
    })), '编辑策略成功', 'oss edit', 1);
    const after = byTitle('oss-改');
    assert.deepEqual(
      { ...after },
      { ...row, title: 'oss-改', status: 0, path: '/new-prefix', thumb: 0, domain: 'https://new-cdn.example.com', alc: 'public', region: 'new-region' },
    );
    assert.equal(openSealed(after.accesskeysecret), 'SK-oss-secret');
  });

  test('a OneDrive edit keeps a blank secret, seals a new one and never changes its cloud', async () => {
    const row = byTitle('OneDrive-cn');
    const headers = { host: 'files.example.org', 'x-forwarded-proto': 'https' };
    answered(await edit(row, oneDrive({
      title: 'OneDrive-cn-改', name: 'oss', bucket: 'cn-client-2', accesskeysecret: '', onedrivetype: '1', alc: 'private', thumb: '1', oddriver: 'sites/abc/drive',
    }), { headers }), '编辑策略成功', 'blank secret', 1);
    const kept = byTitle('OneDrive-cn-改');
    assert.deepEqual({ ...kept }, {
      ...row, title: 'OneDrive-cn-改', status: 1, bucket: 'cn-client-2', alc: 'private', thumb: 1, oddriver: 'sites/abc/drive',
      odredirect: 'https://files.example.org/api/callback/onedrive/auth',
    });
    assert.equal(kept.accesskeysecret, row.accesskeysecret);

    answered(await edit(row, oneDrive({ title: 'OneDrive-cn-改', bucket: 'cn-client-2', accesskeysecret: 'rotated-secret' })), '编辑策略成功', 'new secret', 1);
    const rotated = byTitle('OneDrive-cn-改');
    assert.equal(openSealed(rotated.accesskeysecret), 'rotated-secret');
    assert.deepEqual([rotated.endpoint, rotated.domain, rotated.accesskeyid, rotated.odredirect], [CHINA_AUTHORITY, CHINA_GRAPH, '', `${srv.base}/api/callback/onedrive/auth`]);
  });

  test('a local edit changes title, path, status and thumb only, to a safe folder', async () => {
    const row = byTitle('本地二');
    answered(await edit(row, { ...objectStore('oss'), title: '本地二-改', name: 'local', path: './store2b', status: '0', thumb: '0' }), '编辑策略成功', 'local edit', 1);
    assert.deepEqual({ ...byTitle('本地二-改') }, { ...row, title: '本地二-改', path: './store2b', status: 0, thumb: 0 });
    answered(await edit(row, { title: '本地二-改', name: 'local', path: '../outside', status: '1' }), '本地存储路径不合法', 'unsafe path');
    assert.equal(byTitle('本地二-改').path, './store2b');
  });

  test('edit refusals', async () => {
    const row = byTitle('本地二-改');
    const before = { ...row };
    const cases = [
      ['策略名称已存在', { id: String(row.id), title: '默认策略', name: 'local', status: '1', path: './store2b' }],
      ['获取策略失败', { id: '99999', title: 'x', name: 'local', status: '1', path: './x' }],
      ['获取策略失败', { id: 'abc', title: 'x', name: 'local', status: '1', path: './x' }],
      ['数据不能有空', { id: String(row.id), title: '', name: 'local', status: '1', path: './x' }],
    ];
    for (const [msg, body] of cases) answered(await save(body), msg, JSON.stringify(body));
    assert.deepEqual({ ...byTitle('本地二-改') }, before);
    // Its own title is no clash.
    answered(await save({ id: String(row.id), title: '本地二-改', name: 'local', status: '1', path: './store2b' }), '编辑策略成功', 'own title', 1);
  });
});

describe('the list', () => {
  before(() => withDb((db) => {
    const add = db.prepare("insert into karuv_ploy (title,name,status,path,accesskeysecret) values (?,?,1,?,?)");
    for (let i = 0; i < 35; i++) add.run(`页-${String(i).padStart(2, '0')}`, i % 2 ? 'qiniu' : 'cos', `/page-${i}`, `zz-${String(i).padStart(2, '0')}`);
  }));
  after(() => exec("delete from karuv_ploy where title like '页-%'"));

  const ids = (res) => res.json().data.map((r) => r.id);

  test('pages, sorts and filters by the name or title', async () => {
    const all = query('select id from karuv_ploy order by id desc').map((r) => r.id);
    const cases = [
      [{ page: 0, limit: 0 }, all.slice(0, 30)],
      [{ page: 2, limit: 0 }, all.slice(30, 60)],
      [{ page: 2, limit: 5 }, all.slice(5, 10)],
      [{ page: 1000, limit: 5 }, []],
      [{ order_by: 'title', order_direction: 'ascend', limit: 100 }, query('select id from karuv_ploy order by title asc').map((r) => r.id)],
      [{ order_by: 'id', order_direction: 'descend', limit: 3 }, all.slice(0, 3)],
      [{ order_by: 'id', order_direction: 'DESC', limit: 3 }, all.slice(0, 3)],
      [{ order_by: 'id; drop table karuv_ploy', order_direction: 'ascend', limit: 3 }, all.slice(0, 3)],
      // Secrets give no order.
      [{ order_by: 'accesskeysecret', order_direction: 'ascend', limit: 3 }, all.slice(0, 3)],
      [{ order_by: 'accesskeyid', order_direction: 'descend', limit: 3 }, all.slice(0, 3)],
    ];
    for (const [body, want] of cases) {
      const res = await list(body);
      assert.deepEqual(ids(res), want, JSON.stringify(body));
      assert.equal(res.json().total, all.length, JSON.stringify(body));
    }
    const qiniu = await list({ keywords: 'qiniu', limit: 100 });
    assert.deepEqual(ids(qiniu), query("select id from karuv_ploy where name like '%qiniu%' or title like '%qiniu%' order by id desc").map((r) => r.id));
    assert.equal(qiniu.json().total, ids(qiniu).length);
    assert.deepEqual(ids(await list({ keywords: '页-3' })), query("select id from karuv_ploy where name like '%页-3%' or title like '%页-3%' order by id desc").map((r) => r.id));
    const none = await list({ keywords: 'no such policy' });
    assert.equal(none.text, JSON.stringify({ data: [], msg: '获取成功', status: 1, total: 0 }));
  });

  test('a body that does not bind is refused', async () => {
    for (const body of ['x', '[]', JSON.stringify({ page: '1' }), JSON.stringify({ limit: 1.5 }), JSON.stringify({ keywords: 3 })]) {
      answered(await call('POST', '/api/set/getploylist', { body }), '数据获取失败', body);
    }
  });
});

describe('the default policy', () => {
  const options = () => Object.fromEntries(query('select id,options from karuv_ploy').map((r) => [r.id, r.options]));

  test('one policy holds the options, every other one none', async () => {
    const target = byTitle('cos-策略').id;
    const cases = [
      [`id=${target}&capacity=5&unit=GB`, '{"capacity":"5","def":1,"unit":"GB"}'],
      [`id=${target}`, '{"capacity":"50","def":1,"unit":"MB"}'],
      [`id=${target}&capacity=&unit=TB`, '{"capacity":"","def":1,"unit":"TB"}'],
    ];
    for (const [q, want] of cases) {
      answered(await get(`/api/set/setploydef?${q}`), '设置成功', q, 1);
      const all = options();
      assert.equal(all[target], want, q);
      for (const [id, o] of Object.entries(all)) if (Number(id) !== target) assert.equal(o, '', `policy ${id} after ${q}`);
    }
    // A disabled policy is taken as well.
    const disabled = byTitle('OneDrive-cn-改').id;
    answered(await get(`/api/set/setploydef?id=${disabled}`), '设置成功', 'disabled', 1);
    assert.equal(options()[disabled], '{"capacity":"50","def":1,"unit":"MB"}');
    const row = (await list({ limit: 100 })).json().data.find((r) => r.id === disabled);
    assert.deepEqual(row.optionsfmt, { def: 1, capacity: '50', unit: 'MB' });
    answered(await get('/api/set/setploydef?id=1'), '设置成功', 'back to 1', 1);
  });

  test('a failing step undoes the switch', async () => {
    const before = options();
    const target = byTitle('cos-策略').id;
    exec("create trigger keep_default before update of options on karuv_ploy when old.id=1 and new.options='' begin select raise(abort, 'kept'); end");
    try {
      answered(await get(`/api/set/setploydef?id=${target}`), '设置失败', 'second update fails');
    } finally {
      exec('drop trigger keep_default');
    }
    assert.deepEqual(options(), before);
  });

  test('refusals', async () => {
    const before = options();
    for (const [q, msg] of [['', '策略ID错误'], ['id=', '策略ID错误'], ['id=99999', '获取策略错误'], ['id=abc', '获取策略错误']]) {
      answered(await get(`/api/set/setploydef?${q}`), msg, q);
    }
    assert.deepEqual(options(), before);
  });
});

describe('deleting', () => {
  test('refusals, and a policy no drive uses goes', async () => {
    const used = byTitle('qiniu-策略');
    exec("insert into karuv_drive (uid,ployid,name,type,addby,capacity,addtime) values (1,?,'q','qiniu','back',1,0)", used.id);
    const cases = [
      ['', '策略ID错误'],
      ['id=', '策略ID错误'],
      ['id=99999', '获取策略数据错误'],
      ['id=abc', '获取策略数据错误'],
      ['id=1', '有存储空间使用该策略，不可删除'],
      [`id=${used.id}`, '有存储空间使用该策略，不可删除'],
    ];
    const before = ployCount();
    for (const [q, msg] of cases) answered(await get(`/api/set/delploy?${q}`), msg, q);
    assert.equal(ployCount(), before);

    const free = byTitle('s3-策略');
    answered(await get(`/api/set/delploy?id=${free.id}`), '删除策略成功', 'free policy', 1);
    assert.equal(byTitle('s3-策略'), undefined);
  });

  test('the default policy may go, leaving no default', async () => {
    const target = byTitle('obs-策略').id;
    answered(await get(`/api/set/setploydef?id=${target}`), '设置成功', 'default', 1);
    answered(await get(`/api/set/delploy?id=${target}`), '删除策略成功', 'delete default', 1);
    assert.deepEqual(query("select id from karuv_ploy where options<>''"), []);
    answered(await get('/api/set/setploydef?id=1'), '设置成功', 'restore', 1);
  });
});

describe('OneDrive consent', () => {
  test('refusals of the start', async () => {
    const cases = [['', '策略ID错误'], ['id=', '策略ID错误'], ['id=1', '获取策略错误'], ['id=99999', '获取策略错误'], [`id=${byTitle('cos-策略').id}`, '获取策略错误']];
    for (const [q, msg] of cases) answered(await get(`/api/set/getployauth?${q}`), msg, q);
  });

  test('a policy added on the screen completes its consent and lists as authorised', async () => {
    answered(await save(oneDrive({ title: 'OneDrive-mock', bucket: CLIENT_ID, oddriver: '' })), '已存在相同的客户端ID', 'client id taken');
    exec('update karuv_ploy set bucket=? where title=?', 'moved-away', 'OneDrive-global');
    answered(await save(oneDrive({ title: 'OneDrive-mock', oddriver: '' })), '添加策略成功', 'add', 1);
    // The stand-in answers for both clouds' hosts.
    exec('update karuv_ploy set endpoint=?, domain=? where title=?', mock.authority, mock.graph, 'OneDrive-mock');
    const row = byTitle('OneDrive-mock');
    const listed = async () => (await list({ limit: 100 })).json().data.find((r) => r.id === row.id);
    assert.equal((await listed()).authorized, 0);

    const start = await get(`/api/set/getployauth?id=${row.id}`);
    assert.equal(start.headers['content-type'], JSON_TYPE);
    const { data: address } = start.json();
    assert.equal(start.text, goJson({ data: address, status: 1 }));
    const u = new URL(address);
    const state = u.searchParams.get('state');
    assert.match(state, /^[0-9A-Za-z_-]{32}$/);
    assert.equal(address, `${mock.authority}/authorize?client_id=${CLIENT_ID}&redirect_uri=${encodeURIComponent(row.odredirect)}&response_type=code&scope=offline_access+files.readwrite.all&state=${state}`);

    // The browser's part: the platform sends it back to our callback.
    const consent = await fetch(address, { redirect: 'manual' });
    assert.equal(consent.status, 302);
    const back = new URL(consent.headers.get('location'));
    assert.equal(`${back.origin}${back.pathname}`, row.odredirect);
    const calls = mock.tokenCalls.length;
    const done = await srv.get(`${back.pathname}${back.search}`);
    assert.equal(done.status, 303, done.text);
    assert.equal(done.headers.location, `${srv.base}/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1`);
    // The secret was stored sealed and opened for the exchange.
    assert.equal(mock.tokenCalls[calls].form.client_secret, CLIENT_SECRET);

    const authorised = byTitle('OneDrive-mock');
    const refresh = openSealed(authorised.accesskeyid);
    assert.ok(mock.validRefresh.has(refresh), 'the refresh token the platform issued');
    const res = await list({ limit: 100 });
    assert.equal(res.text.includes(refresh), false);
    const shown = res.json().data.find((r) => r.id === row.id);
    assert.deepEqual([shown.authorized, shown.accesskeyid, shown.accesskeysecret], [1, '', '']);

    // An edit with a blank secret keeps the secret and the refresh token.
    answered(await save({ ...oneDrive({ title: 'OneDrive-mock-改', accesskeysecret: '' }), id: String(row.id) }), '编辑策略成功', 'edit', 1);
    const edited = byTitle('OneDrive-mock-改');
    assert.deepEqual([edited.accesskeysecret, edited.accesskeyid, edited.endpoint, edited.domain], [authorised.accesskeysecret, authorised.accesskeyid, mock.authority, mock.graph]);

    // A later start replaces the earlier one.
    const first = new URL((await get(`/api/set/getployauth?id=${row.id}`)).json().data);
    const second = new URL((await get(`/api/set/getployauth?id=${row.id}`)).json().data);
    const stale = await srv.get(`/api/callback/onedrive/auth?code=any&state=${first.searchParams.get('state')}`);
    assert.equal(stale.text, JSON.stringify({ msg: '获取策略id失败', status: -1 }));
    assert.notEqual(first.searchParams.get('state'), second.searchParams.get('state'));
  });
});

test('the policy routes need their rules', async () => {
  const before = ployCount();
  const refused = [
    ['POST', '/api/set/getploylist', {}],
    ['POST', '/api/set/saveploy', objectStore('oss', { title: 'by-plain', bucket: 'plain-b' })],
    ['GET', '/api/set/delploy?id=1'],
    ['GET', '/api/set/setploydef?id=1'],
    ['GET', '/api/set/getployauth?id=1'],
  ];
  for (const [method, p, body] of refused) {
    assert.equal((await call(method, p, { as: 'plain', body })).status, 403, p);
  }
  assert.equal(ployCount(), before);
});

test('the last policy is never deleted', async () => {
  exec('delete from karuv_drive');
  exec('delete from karuv_ploy where id<>1');
  answered(await get('/api/set/delploy?id=1'), '您至少需要一个存储策略', 'last policy');
  assert.equal(ployCount(), 1);
});
