// The settings screen and the update functions against the real binary, with
// a stand-in for the vendor's update service on loopback.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  freePort, goJson, mintToken, openDb, readSettingsText, startServer,
} from './helpers/server.mjs';
import { pause } from './helpers/waits.mjs';
import { consoleKit } from './helpers/console.mjs';

const VERSION = '1.9.6';
const CHECK_TYPE = 'application/json;charset=UTF-8';
const ARCH = { x64: 'amd64', arm64: 'arm64', ia32: '386', arm: 'arm' }[process.arch];
const DOWNLOAD_PATH = `/gotodownload?leixing=serve&zd=linux&bb=${ARCH}&v=1632149343`;

// The update service: every request is recorded; `answers` maps a path to
// what the next request there gets (status, body, or a promise to wait for).
function startUpdateService() {
  const svc = { seen: [], answers: new Map() };
  svc.server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      svc.seen.push({ method: req.method, url: req.url, type: req.headers['content-type'], body });
      const a = svc.answers.get(req.url) ?? { status: 404, body: 'not here' };
      if (a.wait) await a.wait;
      res.writeHead(a.status, { 'content-type': a.type ?? 'application/json' });
      res.end(typeof a.body === 'string' || Buffer.isBuffer(a.body) ? a.body : JSON.stringify(a.body));
    });
  });
  return new Promise((resolve) => {
    svc.server.listen(0, '127.0.0.1', () => {
      svc.base = `http://127.0.0.1:${svc.server.address().port}`;
      resolve(svc);
    });
  });
}

let svc;
let srv;
const tokens = {};

before(async () => {
  svc = await startUpdateService();
  srv = await startServer({
    settings: {
      update_url: `${svc.base}/`,
      bing_url: 'http://127.0.0.1:9/bing',
      domain_title: 'Team <Drive> & co',
      domain_icp: '京ICP备000001号',
      smtphost: 'smtp.example.com',
      smtppass: 'stored-mail-secret',
      aria2_rpcurl: 'http://127.0.0.1:6800/jsonrpc',
      aria2_token: 'stored-aria2-secret',
      aria2_tmp_dir: '/tmp/aria2',
      aria2_options: '{"max-concurrent-downloads":"5"}',
      aria2_timeout: '30',
      hand_edited: 7,
    },
  });
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_users (id,group_id,username,email,status,password) values (2,1,'plain','p@example.com',1,'x')").run();
  db.close();
  Object.assign(tokens, { admin: mintToken(srv.key(), { id: '1' }), plain: mintToken(srv.key(), { id: '2' }) });
});

after(async () => {
  await srv?.kill();
  svc?.server.close();
});

const { post, replied } = consoleKit(() => srv, tokens);

const fileSettings = () => JSON.parse(readSettingsText(srv.dir));

test('the settings screen blanks the secrets and answers every other key as stored', async () => {
  const stored = fileSettings();
  const res = await post('/api/set/setting');
  const data = { ...stored, passwordkey: '', port: '', auth_admin_user: '', smtppass: '', aria2_token: '' };
  replied(res, { data, msg: '获取成功', status: 1 }, 'settings');
  assert.equal(res.json().data.hand_edited, 7, 'a value that is no text comes back as it is');
  assert.ok(!res.text.includes(stored.passwordkey));
  assert.ok(!res.text.includes('stored-mail-secret') && !res.text.includes('stored-aria2-secret'));
});

test('a first-run settings file without the mail and aria2 secrets still answers them blank', async () => {
  const fresh = await startServer();
  try {
    const res = await fresh.request({
      method: 'POST', path: '/api/set/setting', headers: { authorization: `Bearer ${mintToken(fresh.key())}` },
    });
    const stored = fresh.settings();
    assert.ok(!('smtppass' in stored) && !('aria2_token' in stored));
    const data = { ...stored, passwordkey: '', port: '', auth_admin_user: '', smtppass: '', aria2_token: '' };
    replied(res, { data, msg: '获取成功', status: 1 }, 'first-run settings');
  } finally {
    await fresh.kill();
  }
});

test('saving what the screen showed keeps the secrets and the keys the screen never writes', async () => {
  const before = fileSettings();
  const shown = (await post('/api/set/setting')).json().data;
  delete shown.aria2_tmp_dir;
  delete shown.hand_edited;
  shown.domain_title = '新的标题';
  replied(await post('/api/set/savesetting', shown), { msg: '保存成功', status: 1 }, 'save');

  const text = readSettingsText(srv.dir);
  const after = JSON.parse(text);
  assert.equal(text, goJson(after), 'compact, with the keys in sorted order');
  assert.equal(after.domain_title, '新的标题');
  assert.equal(after.smtppass, 'stored-mail-secret');
  assert.equal(after.aria2_token, 'stored-aria2-secret');
  assert.equal(after.aria2_tmp_dir, '', 'a key left out of the body is stored empty');
  assert.equal(after.aria2_options, '{}');
  assert.equal(after.aria2_timeout, '5');
  for (const k of ['passwordkey', 'port', 'auth_admin_user', 'domain_url', 'ossimagethumb', 'update_url', 'bing_url', 'hand_edited']) {
    assert.deepEqual(after[k], before[k], k);
  }
  const mode = fs.statSync(path.join(srv.dir, 'conf', 'setting.json')).mode & 0o777;
  assert.equal(mode, 0o600);
});

test('the saved body decides the screen keys; new secrets replace the stored ones', async () => {
  const body = {
    reguser: '1', domain_title: 'T', domain_keywords: 'k', domain_description: 'd', domain_icp: 'icp',
    timecycle: '0 3 * * *', smtphost: 'h', smtpport: '465', smtpuser: 'u', smtpname: 'n', smtpemail: 'e@x',
    smtppass: 'new-mail-secret', office_view_url: 'https://office.example/view?src=', office_view_type: 'onlyoffice',
    aria2_rpcurl: 'http://a', aria2_tmp_dir: '/t', aria2_interval: '3', aria2_token: 'new-aria2-secret',
    aria2_options: '{"x":1}', aria2_timeout: '99',
    passwordkey: 'stolen', port: '1', auth_admin_user: 'mallory', domain_url: 'http://evil', ossimagethumb: '0',
    update_url: 'http://evil', extra_key: 'x',
  };
  const before = fileSettings();
  replied(await post('/api/set/savesetting', body), { msg: '保存成功', status: 1 }, 'save');
  const after = fileSettings();
  const expected = {
    ...before,
    ...Object.fromEntries(Object.entries(body).filter(([k]) => [
      'reguser', 'domain_title', 'domain_keywords', 'domain_description', 'domain_icp', 'timecycle', 'smtphost',
      'smtpport', 'smtpuser', 'smtpname', 'smtpemail', 'smtppass', 'office_view_url', 'office_view_type',
      'aria2_rpcurl', 'aria2_tmp_dir', 'aria2_interval', 'aria2_token',
    ].includes(k))),
    aria2_options: '{}',
    aria2_timeout: '5',
  };
  assert.deepEqual(after, expected);

  // An empty body stores every screen key empty, and still keeps the secrets.
  replied(await post('/api/set/savesetting', {}), { msg: '保存成功', status: 1 }, 'empty save');
  const emptied = fileSettings();
  assert.equal(emptied.domain_title, '');
  assert.equal(emptied.office_view_type, '');
  assert.equal(emptied.smtppass, 'new-mail-secret');
  assert.equal(emptied.aria2_token, 'new-aria2-secret');
  assert.equal(emptied.passwordkey, before.passwordkey);
  // The token check reads the new values at once, with its defaults for empty ones.
  const check = (await srv.request({ path: '/api/checktoken', headers: { authorization: `Bearer ${tokens.admin}` } })).json();
  assert.equal(check.officeviewtype, 'custom');
  assert.equal(check.domaintitle, '');
});

test('a body that is not a JSON object of texts is refused with 400 and changes nothing', async () => {
  const before = readSettingsText(srv.dir);
  for (const body of ['', 'not json', '[]', '"x"', '{"domain_title":1}', '{"domain_title":"a","smtpport":465}', '{"reguser":["1"]}', '{"a":{}}']) {
    replied(await post('/api/set/savesetting', body), { msg: '参数错误', status: -1 }, `body ${body}`, 400);
  }
  assert.equal(readSettingsText(srv.dir), before);
});

test('the settings routes need their rules; the update checks only a token', async () => {
  for (const p of ['/api/set/setting', '/api/set/savesetting', '/api/set/downloadupdate']) {
    const res = await post(p, {}, 'plain');
    assert.equal(res.status, 403, `${p}: ${res.text}`);
  }
  svc.answers.set('/api/checkserveupdate', { status: 200, body: { status: 0, msg: '已是最新版本', data: '', version: VERSION } });
  const res = await post('/api/file/checkupdate', undefined, 'plain');
  replied(res, { data: '', msg: '已是最新版本', status: 0, version: VERSION }, 'plain user check');
});

test('the update checks send the fixed requests and answer the service\'s reply', async () => {
  svc.seen.length = 0;
  const reply = { status: 1, version: '2.0.0', data: '修复 <问题> & 改进', msg: '有新版本', extra: true };
  svc.answers.set('/api/checkserveupdate', { status: 200, body: reply });
  svc.answers.set('/api/checkappupdate', { status: 200, body: { ...reply, version: '3.1.0' } });

  replied(await post('/api/file/checkupdate'), { data: reply.data, msg: '有新版本', status: 1, version: '2.0.0' }, 'server check');
  replied(await post('/api/file/checkappupdate'), { data: reply.data, msg: '有新版本', newversion: '3.1.0', status: 1 }, 'app check');
  assert.deepEqual(svc.seen, [
    { method: 'POST', url: '/api/checkserveupdate', type: CHECK_TYPE, body: '{"version":"1.9.6"}' },
    { method: 'POST', url: '/api/checkappupdate', type: CHECK_TYPE, body: '{"os":128,"version":"1.9.6"}' },
  ]);
});

test('update check failures', async () => {
  const cases = [
    [{ status: 500, body: { status: 1, version: '2', data: '', msg: '' } }, '获取失败2'],
    [{ status: 201, body: { status: 1, version: '2', data: '', msg: '' } }, '获取失败2'],
    [{ status: 200, body: 'not json' }, '获取失败3'],
    [{ status: 200, body: '[1]' }, '获取失败3'],
    [{ status: 200, body: { status: '1', version: '2', data: '', msg: '' } }, '获取失败3'],
    [{ status: 200, body: { status: 1.5 } }, '获取失败3'],
    [{ status: 200, body: { status: 1, version: 2 } }, '获取失败3'],
  ];
  for (const [answer, msg] of cases) {
    svc.answers.set('/api/checkserveupdate', answer);
    svc.answers.set('/api/checkappupdate', answer);
    for (const p of ['/api/file/checkupdate', '/api/file/checkappupdate']) {
      replied(await post(p), { msg, status: 0 }, `${p} ${JSON.stringify(answer)}`);
    }
  }
  // Keys missing from the service's reply are answered with their zero values.
  svc.answers.set('/api/checkserveupdate', { status: 200, body: { msg: 'm' } });
  replied(await post('/api/file/checkupdate'), { data: '', msg: 'm', status: 0, version: '' }, 'partial reply');
});

test('an unreachable update service answers 获取失败', async () => {
  const kept = fileSettings();
  const closed = await freePort();
  srv.updateSettings({ update_url: `http://127.0.0.1:${closed}` });
  try {
    for (const p of ['/api/file/checkupdate', '/api/file/checkappupdate']) {
      replied(await post(p), { msg: '获取失败', status: 0 }, p);
    }
  } finally {
    srv.updateSettings({ update_url: kept.update_url });
  }
});

function listing(dir) {
  return fs.readdirSync(dir).sort();
}

test('download requests that name no usable version start nothing', async () => {
  svc.seen.length = 0;
  const files = listing(srv.dir);
  for (const body of ['', '[]', '{"version":2}', '{"version":["2"]}']) {
    replied(await post('/api/set/downloadupdate', body), { msg: '参数失败', status: 0 }, `body ${body}`, 400);
  }
  for (const version of ['', '../x', 'a/b', 'a\\b', 'a..b', '..', '.']) {
    replied(await post('/api/set/downloadupdate', { version }), { msg: '参数失败', status: 0 }, `version ${version}`);
  }
  replied(await post('/api/set/downloadupdate', { version: VERSION }), { msg: '系统已更新完成，请刷新页面', status: 1 }, 'running version');
  await pause(200); // time for a download to start, were one started
  assert.deepEqual(svc.seen, []);
  assert.deepEqual(listing(srv.dir), files);
});

test('one background download at a time, its archive kept, a failure holding the marker', async () => {
  svc.seen.length = 0;
  const archive = Buffer.from('PK\u0003\u0004 an update archive');
  let release;
  svc.answers.set(DOWNLOAD_PATH, { status: 200, type: 'application/zip', body: archive, wait: new Promise((r) => { release = r; }) });
  const mark = srv.mark();

  // Many requests at once: exactly one starts the download.
  const replies = await Promise.all(Array.from({ length: 8 }, () => post('/api/set/downloadupdate', { version: '2.0.0' })));
  const texts = replies.map((r) => r.json().msg);
  assert.equal(texts.filter((m) => m === '更新已添加后台下载，请稍后...').length, 1, texts.join());
  assert.equal(texts.filter((m) => m === '更新下载中，请稍后').length, 7, texts.join());
  for (const r of replies) assert.equal(r.json().status, 1);
  // While it runs, any version is refused.
  replied(await post('/api/set/downloadupdate', { version: '2.0.9' }), { msg: '更新下载中，请稍后', status: 1 }, 'while running');

  release();
  const done = await srv.waitForLine(mark, (l) => l === '下载成功', 10000);
  assert.deepEqual(done, ['下载成功'], srv.dump());
  assert.deepEqual(svc.seen.map((r) => [r.method, r.url]), [['GET', DOWNLOAD_PATH]]);
  const name = path.join(srv.dir, 'karuv_linux_2.0.0.zip');
  assert.deepEqual(fs.readFileSync(name), archive);
  assert.ok(!fs.existsSync(path.join(srv.dir, 'updatetmp')));

  replied(await post('/api/set/downloadupdate', { version: '2.0.0' }), { msg: '更新已下载，请前往服务器更新', status: 1 }, 'downloaded');

  // The marker went with the success: another version starts; its failure keeps the marker.
  svc.answers.set(DOWNLOAD_PATH, { status: 404, body: 'gone' });
  const mark2 = srv.mark();
  replied(await post('/api/set/downloadupdate', { version: '2.0.1' }), { msg: '更新已添加后台下载，请稍后...', status: 1 }, 'second');
  assert.deepEqual(await srv.waitForLine(mark2, (l) => l === '下载失败', 10000), ['下载失败']);
  assert.ok(!fs.existsSync(path.join(srv.dir, 'karuv_linux_2.0.1.zip')));
  for (const version of ['2.0.2', '2.0.0']) {
    replied(await post('/api/set/downloadupdate', { version }), { msg: '更新下载中，请稍后', status: 1 }, `after failure ${version}`);
  }
  assert.equal(svc.seen.length, 2);
});
