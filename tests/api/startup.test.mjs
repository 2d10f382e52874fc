// First run, console lines, files and modes, the command line and listening.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { argon2Verify } from 'hash-wasm';
import {
  LISTEN_LINE, SCAN_LINE, LOGGED_LINE, defaultSettings, dbPath, freePort, makeWorkdir, openDb,
  readSettingsText, runOnce, settingsPath, startServer, writeSettings,
} from './helpers/server.mjs';

const PW = /^[0-9a-zA-Z]{8}$/;
const RESET_RE = /^重置密码成功： ([0-9a-zA-Z]{8})$/;

const servers = [];
after(async () => { for (const s of servers) await s.kill(); });

function lines(text) {
  const l = text.split('\n');
  assert.equal(l.pop(), '', `output does not end with a line end: ${JSON.stringify(text)}`);
  return l;
}

function firstRunLines(l, at = 0) {
  assert.equal(l[at], '初始化数据库成功');
  assert.equal(l[at + 1], '初始管理员账号: admin');
  const m = l[at + 2].match(/^初始管理员密码: (.*)$/);
  assert.ok(m, `no password line: ${JSON.stringify(l[at + 2])}`);
  assert.match(m[1], PW);
  return m[1];
}

// A line end, six lines of art, 58 "=", the version: answers the index after it.
function assertBanner(l, at) {
  assert.equal(l[at], '', 'the banner starts with a line end');
  assert.ok(l[at + 1].trim() !== '', 'the art starts right after the line end');
  assert.equal(l[at + 7], '='.repeat(58), `six lines of art then the ruler:\n${l.slice(at, at + 9).join('\n')}`);
  assert.equal(l[at + 8], 'Version:1.9.6');
  return at + 9;
}

function user(dir, id) {
  const db = openDb(dir, { readonly: true });
  try {
    return db.prepare('select * from karuv_users where id=?').get(id);
  } finally {
    db.close();
  }
}

// A folder built by one run, with a settings file on a free port.
async function preparedFolder(tag) {
  const dir = await makeWorkdir(tag);
  writeSettings(dir, defaultSettings(await freePort()));
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  return dir;
}

test('a first run in an empty folder writes the first-run files and -resetpass then replaces the password', async () => {
  const dir = await makeWorkdir('karuv-first');
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  const l = lines(r.stdout);
  assert.equal(l.length, 4, `exactly the three first-run lines and the reset line:\n${r.stdout}`);
  const first = firstRunLines(l);
  const reset = l[3].match(RESET_RE);
  assert.ok(reset, `reset line: ${JSON.stringify(l[3])}`);
  assert.notEqual(reset[1], first, 'the reset gives a new password');
  assert.doesNotMatch(r.stdout, /系统启动成功|Version:/);

  const text = readSettingsText(dir);
  assert.match(text, /^\{"auth_admin_user":"admin","domain_url":"http:\/\/127\.0\.0\.1:3030","ossimagethumb":"1","passwordkey":"[0-9a-f]{40}","port":"3030"\}\n?$/);

  const mode = (p) => fs.statSync(path.join(dir, p)).mode & 0o777;
  assert.equal(mode('conf'), 0o700, 'conf/');
  assert.equal(mode('data'), 0o700, 'data/');
  assert.equal(mode('conf/setting.json'), 0o600, 'conf/setting.json');
  assert.equal(mode('data/karuv.db'), 0o600, 'data/karuv.db');

  const admin = user(dir, 1);
  assert.equal(admin.username, 'admin');
  assert.equal(admin.group_id, 1);
  assert.equal(admin.status, 1);
  assert.match(admin.password, /^\$argon2id\$/);
  assert.equal(await argon2Verify({ password: reset[1], hash: admin.password }), true, 'the printed reset password is stored');
  assert.equal(await argon2Verify({ password: first, hash: admin.password }), false, 'the first password is gone');

  const db = openDb(dir, { readonly: true });
  try {
    const tables = db.prepare("select name from sqlite_master where type='table' and name like 'karuv_%' order by name").all().map((t) => t.name);
    assert.deepEqual(tables, [
      'karuv_album', 'karuv_auth_group', 'karuv_auth_rule', 'karuv_auth_user', 'karuv_download', 'karuv_drive',
      'karuv_files', 'karuv_libfiles', 'karuv_library', 'karuv_notes', 'karuv_ploy', 'karuv_share', 'karuv_thumb',
      'karuv_users', 'karuv_webdav',
    ]);
    assert.equal(db.prepare('select count(*) n from karuv_auth_rule').get().n, 62);
    const seq = Object.fromEntries(db.prepare('select name, seq from sqlite_sequence').all().map((s) => [s.name, s.seq]));
    const expected = Object.fromEntries(tables.map((t) => [t, 1]));
    expected.karuv_auth_group = 2;
    expected.karuv_auth_rule = 20;
    assert.deepEqual(seq, expected);
  } finally {
    db.close();
  }
});

test('a start with a settings file but no database builds it, adds passwordkey and prints the whole start-up', async (t) => {
  const dir = await makeWorkdir('karuv-start');
  const port = await freePort();
  // Unsorted, with keys of the operator's own: the rewrite sorts and keeps them.
  writeSettings(dir, `{"port":"${port}","zz_note":"a<b>&c","auth_admin_user":"admin","domain_url":"http://127.0.0.1:3030","ossimagethumb":"1"}`);
  const srv = await startServer({ dir });
  servers.push(srv);
  const l = lines(srv.stdout);
  const pw = firstRunLines(l);
  const next = assertBanner(l, 3);
  assert.deepEqual(l.slice(next), [SCAN_LINE, LISTEN_LINE(port)], srv.dump());
  assert.match(readSettingsText(dir), new RegExp(
    `^\\{"auth_admin_user":"admin","domain_url":"http://127\\.0\\.0\\.1:3030","ossimagethumb":"1","passwordkey":"[0-9a-f]{40}","port":"${port}","zz_note":"a\\\\u003cb\\\\u003e\\\\u0026c"\\}\\n?$`));
  assert.equal(await argon2Verify({ password: pw, hash: user(dir, 1).password }), true);
  await srv.kill();

  await t.test('a restart prints no line of the database phase', async () => {
    const again = await startServer({ dir });
    servers.push(again);
    const l2 = lines(again.stdout);
    const n = assertBanner(l2, 0);
    assert.deepEqual(l2.slice(n), [SCAN_LINE, LISTEN_LINE(port)], again.dump());
    assert.equal(again.stderr, '');
    await again.kill();
  });
});

test('-resetpass in every spelling changes only user 1 password and ends without listening', async () => {
  const dir = await preparedFolder('karuv-reset');
  const db = openDb(dir);
  db.prepare("insert into karuv_users (id, group_id, username, password, status) values (2, 1, 'bob', 'keep-me', 1)").run();
  db.prepare('update karuv_users set status=0 where id=1').run();
  db.close();
  const port = Number(JSON.parse(readSettingsText(dir)).port);

  for (const args of [['-resetpass'], ['--resetpass'], ['-resetpass=true'], ['--resetpass=true']]) {
    const before = user(dir, 1);
    const started = Math.floor(Date.now() / 1000);
    const r = await runOnce(dir, args);
    assert.equal(r.code, 0, `${args}: ${r.stderr}`);
    const l = lines(r.stdout);
    assert.equal(l.length, 1, `${args}: only the reset line:\n${r.stdout}`);
    const m = l[0].match(RESET_RE);
    assert.ok(m, `${args}: ${JSON.stringify(l[0])}`);
    const after1 = user(dir, 1);
    assert.notEqual(after1.password, before.password, `${args}: the stored password changes`);
    assert.equal(await argon2Verify({ password: m[1], hash: after1.password }), true, `${args}: the printed password is stored`);
    // The reset ends the tokens issued before it.
    assert.ok(after1.tokens_after > started, `${args}: tokens_after ${after1.tokens_after}, started ${started}`);
    assert.deepEqual({ ...after1, password: '', tokens_after: 0 }, { ...before, password: '', tokens_after: 0 }, `${args}: nothing else of user 1 changes (a disabled admin stays disabled)`);
    assert.equal(user(dir, 2).password, 'keep-me', `${args}: other users keep their password`);
    assert.doesNotMatch(r.stdout, new RegExp(LISTEN_LINE(port)));
  }
});

test('an option that is not defined ends with status 2 without serving or resetting', async () => {
  const dir = await preparedFolder('karuv-badopt');
  const before = user(dir, 1).password;
  for (const args of [['-nosuch'], ['--resetpas'], ['-resetpass=maybe']]) {
    const r = await runOnce(dir, args);
    assert.equal(r.code, 2, `${args}: status ${r.code}\n${r.stdout}\n${r.stderr}`);
    assert.doesNotMatch(r.stdout, /系统启动成功|重置密码成功/, `${args}`);
    assert.ok(r.stderr.length > 0, `${args}: a usage text on the error output`);
  }
  assert.equal(user(dir, 1).password, before);
});

test('a second server on a busy port prints the listen line, logs the error and ends with status 1', async () => {
  const first = await startServer({ dir: await makeWorkdir('karuv-busy1') });
  servers.push(first);
  const dir = await makeWorkdir('karuv-busy2');
  writeSettings(dir, defaultSettings(first.port));
  const r = await runOnce(dir);
  assert.equal(r.code, 1, `status ${r.code}\n${r.stdout}\n${r.stderr}`);
  assert.ok(lines(r.stdout).includes(LISTEN_LINE(first.port)), r.stdout);
  const logged = r.stderr.split('\n').filter((x) => /address already in use/.test(x));
  assert.equal(logged.length, 1, r.stderr);
  assert.match(logged[0], LOGGED_LINE);
  // The first server is untouched.
  const res = await first.get('/nowhere');
  assert.equal(res.status, 200);
  await first.kill();
});

test('the settings file is never world-readable, also after the server rewrites it', async () => {
  const dir = await makeWorkdir('karuv-modes');
  fs.mkdirSync(path.join(dir, 'conf'), { mode: 0o755 });
  fs.writeFileSync(settingsPath(dir), JSON.stringify(defaultSettings(await freePort())), { mode: 0o644 });
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(fs.statSync(settingsPath(dir)).mode & 0o077, 0, 'the rewrite with passwordkey is 0600');
  assert.equal(fs.statSync(dbPath(dir)).mode & 0o777, 0o600);
  assert.equal(fs.statSync(path.join(dir, 'data')).mode & 0o777, 0o700);
});

test('a start without port ends before listening', async () => {
  const dir = await preparedFolder('karuv-noport');
  const s1 = JSON.parse(readSettingsText(dir));
  delete s1.port;
  writeSettings(dir, s1);
  const r = await runOnce(dir);
  assert.equal(r.timedOut, false);
  assert.equal(r.code, 1, `${r.stdout}\n${r.stderr}`);
  assert.doesNotMatch(r.stdout, /系统启动成功/);
});

test('a settings file that is no JSON object ends the start with 配置文件错误, database or not', async (t) => {
  for (const [name, text] of [['cut-off JSON', '{"port":"1'], ['JSON null', 'null'], ['empty file', '']]) {
    for (const withDb of [false, true]) {
      await t.test(`${name}, ${withDb ? 'beside a database' : 'no database'}`, async () => {
        const dir = withDb ? await preparedFolder('karuv-badsettings') : await makeWorkdir('karuv-badsettings');
        writeSettings(dir, text);
        const before = withDb ? fs.readFileSync(dbPath(dir)) : null;
        const r = await runOnce(dir);
        assert.equal(r.timedOut, false);
        assert.equal(r.code, 1, `${r.stdout}\n${r.stderr}`);
        assert.match(r.stdout + r.stderr, /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} 配置文件错误$/m);
        assert.doesNotMatch(r.stdout, /初始化数据库成功|系统启动成功/);
        assert.equal(readSettingsText(dir), text, 'the file is left as it was');
        if (withDb) assert.deepEqual(fs.readFileSync(dbPath(dir)), before, 'the database is left as it was');
      });
    }
  }
});

test('any timecycle, even one that does not parse, lets the server start', async (t) => {
  for (const timecycle of ['', 'not a schedule', '*/5 * * * *', '@every 1h', '61 * * * *', null]) {
    await t.test(JSON.stringify(timecycle), async () => {
      const srv = await startServer({ settings: { timecycle } });
      servers.push(srv);
      assert.ok(srv.stdout.includes(`${SCAN_LINE}\n${LISTEN_LINE(srv.port)}\n`), srv.dump());
      assert.equal((await srv.get('/nowhere')).status, 200);
      await srv.kill();
      assert.equal(srv.stderr, '', 'nothing is reported');
    });
  }
});
