// The database phase on damaged or older working folders: protection of the
// data, rebuilds, passwordkey recovery and the upgrade steps.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  PROTECT_MSG, LOGGED_LINE, dbPath, defaultSettings, freePort, makeWorkdir, mintToken, openDb, readSettings,
  readSettingsText, runOnce, settingsPath, startServer, updateSettings, writeSettings,
} from './helpers/server.mjs';

const RESET_RE = /^重置密码成功： ([0-9a-zA-Z]{8})$/;
let template;

before(async () => {
  template = await makeWorkdir('karuv-tpl');
  writeSettings(template, defaultSettings(await freePort()));
  const r = await runOnce(template, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
});

// A copy of a freshly built folder, optionally altered before use.
async function freshCopy(tag, alter) {
  const dir = await makeWorkdir(tag);
  fs.cpSync(template, dir, { recursive: true });
  if (alter) {
    const db = openDb(dir);
    try {
      alter(db);
    } finally {
      db.close();
    }
  }
  return dir;
}

function withDb(dir, fn) {
  const db = openDb(dir, { readonly: true });
  try {
    return fn(db);
  } finally {
    db.close();
  }
}

const sha = (p) => crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex');

function outLines(text) {
  return text.split('\n').filter((l) => l !== '');
}

// Runs the phase via -resetpass: answers the lines printed before the reset.
async function phaseLines(dir) {
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, `${r.stdout}\n${r.stderr}`);
  const l = outLines(r.stdout);
  assert.match(l.at(-1), RESET_RE, r.stdout);
  return l.slice(0, -1);
}

test('a missing settings file beside a database stops the start and touches nothing', async () => {
  const dir = await freshCopy('karuv-nosettings');
  fs.rmSync(settingsPath(dir));
  const before1 = sha(dbPath(dir));
  const entries = () => fs.readdirSync(dir, { recursive: true }).sort();
  const listed = entries();
  for (const args of [[], ['-resetpass']]) {
    const r = await runOnce(dir, args);
    assert.equal(r.code, 1, `${args}: ${r.stdout}\n${r.stderr}`);
    const line = r.stderr.split('\n').find((x) => x.includes(PROTECT_MSG));
    assert.ok(line, `${args}: ${r.stderr}`);
    assert.match(line, LOGGED_LINE);
    assert.doesNotMatch(r.stdout, /初始化|系统启动成功|重置密码成功/);
    assert.equal(fs.existsSync(settingsPath(dir)), false, 'no settings file is written');
    assert.equal(sha(dbPath(dir)), before1, 'the database is unchanged');
    assert.deepEqual(entries(), listed, 'no file appears or goes');
  }
});

test('a deleted database stops the start beside its key; without the key it is built afresh', async () => {
  const dir = await freshCopy('karuv-nodb');
  const settingsBefore = readSettingsText(dir);
  fs.rmSync(path.join(dir, 'data'), { recursive: true });
  const refused = await runOnce(dir, ['-resetpass']);
  assert.equal(refused.code, 1, refused.stdout);
  assert.match(refused.stderr, /数据库文件 \.\/data\/karuv\.db 不存在，而配置文件 \.\/conf\/setting\.json 中已有 passwordkey/);
  assert.equal(outLines(refused.stdout).length, 0, refused.stdout);
  assert.equal(fs.existsSync(path.join(dir, 'data')), false, 'no data folder is made');
  assert.equal(readSettingsText(dir), settingsBefore, 'the key and the file stay as they were');

  // Starting afresh on purpose: the key goes with the database.
  updateSettings(dir, { passwordkey: undefined });
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  const l = outLines(r.stdout);
  assert.deepEqual(l.slice(0, 2), ['初始化数据库成功', '初始管理员账号: admin'], r.stdout);
  assert.match(l[2], /^初始管理员密码: [0-9a-zA-Z]{8}$/);
  assert.match(l[3], RESET_RE);
  assert.equal(l.length, 4, r.stdout);
  assert.match(readSettings(dir).passwordkey, /^[0-9a-f]{40}$/);
  assert.equal(withDb(dir, (db) => db.prepare('select count(*) n from karuv_auth_rule').get().n), 62);
});

test('passwordkey removed from a working system: the start stops and keeps the rows, the key and the passwords', async () => {
  const dir = await freshCopy('karuv-nokey', (db) => {
    db.prepare("insert into karuv_users (id, group_id, username, password, status) values (2, 2, 'carol', 'old-hash', 1)").run();
    db.prepare("insert into karuv_files (uid, drive_id, file_id, name, size) values (2, 1, 'f1', 'a.txt', 5)").run();
    db.prepare("update karuv_auth_group set title='团队' where id=2").run();
  });
  const oldAdmin = withDb(dir, (db) => db.prepare('select * from karuv_users where id=1').get());
  updateSettings(dir, { passwordkey: undefined });
  const settingsBefore = readSettingsText(dir);

  for (const args of [[], ['-resetpass']]) {
    const r = await runOnce(dir, args);
    assert.equal(r.code, 1, `${args}: ${r.stdout}\n${r.stderr}`);
    assert.match(r.stderr, /配置文件缺少 passwordkey，而数据库中已有用户/, `${args}`);
    assert.doesNotMatch(r.stdout, /初始化数据库成功|初始管理员密码|系统启动成功|重置密码成功/, `${args}`);
    assert.equal(readSettingsText(dir), settingsBefore, `${args}: no new key is written`);
    withDb(dir, (db) => {
      assert.deepEqual(db.prepare('select * from karuv_users where id=1').get(), oldAdmin, `${args}: the administrator keeps the password`);
      assert.equal(db.prepare('select password from karuv_users where id=2').get().password, 'old-hash');
      assert.equal(db.prepare("select count(*) n from karuv_files where file_id='f1'").get().n, 1);
      assert.equal(db.prepare('select title from karuv_auth_group where id=2').get().title, '团队');
    });
  }
});

test('an empty passwordkey ends the start and the reset, leaving the password alone', async () => {
  const dir = await freshCopy('karuv-emptykey');
  updateSettings(dir, { passwordkey: '' });
  const before1 = withDb(dir, (db) => db.prepare('select password from karuv_users where id=1').get().password);
  for (const args of [[], ['-resetpass']]) {
    const r = await runOnce(dir, args);
    assert.equal(r.code, 1, `${args}: ${r.stdout}\n${r.stderr}`);
    assert.match(r.stderr, /配置文件缺少 passwordkey/, `${args}`);
    assert.doesNotMatch(r.stdout, /系统启动成功|重置密码成功|初始化数据库成功/, `${args}`);
    assert.equal(withDb(dir, (db) => db.prepare('select password from karuv_users where id=1').get().password), before1);
    assert.equal(readSettings(dir).passwordkey, '', 'the key is not replaced');
  }
});

test('a freshly built database runs no upgrade step', async () => {
  const dir = await freshCopy('karuv-noupgrade');
  assert.deepEqual(await phaseLines(dir), []);
});

// Tables recreated in an older shape: the listed columns only, rows kept.
function oldShape(db, table, columns) {
  const cols = db.prepare(`pragma table_info(${table})`).all().filter((c) => columns.includes(c.name));
  const defs = cols.map((c) => (c.pk ? 'id INTEGER PRIMARY KEY AUTOINCREMENT' : `${c.name} ${c.type} NOT NULL DEFAULT ${c.dflt_value}`));
  const names = cols.map((c) => c.name).join(', ');
  db.exec(`BEGIN;
    CREATE TABLE ${table}_old (${defs.join(', ')});
    INSERT INTO ${table}_old (${names}) SELECT ${names} FROM ${table};
    DROP TABLE ${table};
    ALTER TABLE ${table}_old RENAME TO ${table};
    COMMIT;`);
}

const PLOY_OLD = ['id', 'title', 'name', 'status', 'addtime', 'path', 'endpoint', 'accesskeyid', 'accesskeysecret', 'bucket', 'domain', 'alc'];
const SHARE_OLD = ['id', 'uid', 'drive_id', 'share_id', 'file_id', 'passcode', 'sharetime', 'endtime', 'sharetype', 'libid'];
const columnsOf = (db, table) => db.prepare(`pragma table_info(${table})`).all().map((c) => c.name);

const upgrades = [
  {
    name: 'rules ending at 61',
    alter: (db) => db.prepare('delete from karuv_auth_rule where id=62').run(),
    lines: ['升级数据库成功'],
    check: (db) => assert.deepEqual(
      db.prepare('select id, pid, title, backpath, frontpath, status, sort, isshow, icon from karuv_auth_rule where id=62').get(),
      { id: 62, pid: 54, title: '重试转存', backpath: 'api/aria2/retryzhuancun', frontpath: '', status: 1, sort: 10, isshow: 0, icon: '' }),
  },
  {
    name: 'rules ending at 52',
    alter: (db) => db.prepare('delete from karuv_auth_rule where id>52').run(),
    lines: ['升级数据库成功', '升级数据库成功', '升级数据库成功'],
    check: (db) => {
      assert.deepEqual(db.prepare('select id from karuv_auth_rule where id>52 order by id').all().map((r) => r.id),
        [53, 54, 55, 56, 57, 58, 59, 60, 61, 62]);
      assert.equal(db.prepare('select backpath from karuv_auth_rule where id=53').get().backpath, 'api/library/sharedelete');
      assert.equal(db.prepare('select backpath from karuv_auth_rule where id=54').get().backpath, 'api/aria2');
    },
  },
  ...[
    ['karuv_webdav', '升级数据库webdav表成功'],
    ['karuv_thumb', '升级数据库thumb表成功'],
    ['karuv_album', '升级数据库album表成功'],
    ['karuv_notes', '升级数据库notes表成功'],
    ['karuv_download', '升级数据库成功'],
  ].map(([table, line]) => ({
    name: `no sequence row for ${table}`,
    alter: (db) => db.prepare('delete from sqlite_sequence where name=?').run(table),
    lines: [line],
    check: (db) => assert.equal(db.prepare('select seq from sqlite_sequence where name=?').get(table)?.seq, 1),
  })),
  {
    name: 'karuv_thumb dropped',
    alter: (db) => db.exec('DROP TABLE karuv_thumb'),
    lines: ['升级数据库thumb表成功'],
    check: (db) => {
      const tpl = withDb(template, (t) => t.prepare("select sql from sqlite_master where name='karuv_thumb'").get().sql);
      assert.equal(db.prepare("select sql from sqlite_master where name='karuv_thumb'").get().sql, tpl, 'the same table as a first run makes');
      assert.equal(db.prepare("select seq from sqlite_sequence where name='karuv_thumb'").get()?.seq, 1);
    },
  },
  {
    name: 'karuv_ploy without options and region',
    alter: (db) => oldShape(db, 'karuv_ploy', PLOY_OLD),
    lines: ['升级策略数据库表成功', '升级策略数据表成功'],
    check: (db) => {
      const cols = columnsOf(db, 'karuv_ploy');
      for (const c of ['options', 'odredirect', 'oddriver', 'region', 'thumb']) assert.ok(cols.includes(c), `column ${c}: ${cols}`);
      const p = db.prepare('select title, options, region, thumb from karuv_ploy where id=1').get();
      assert.deepEqual(p, { title: '默认策略', options: '{"capacity":"50","def":1,"unit":"MB"}', region: '', thumb: 0 });
    },
  },
  {
    name: 'karuv_share without hasview',
    alter: (db) => {
      db.prepare("insert into karuv_share (id, uid, share_id) values (5, 1, 'abc')").run();
      oldShape(db, 'karuv_share', SHARE_OLD);
    },
    lines: ['升级分享数据表成功'],
    check: (db) => {
      const cols = columnsOf(db, 'karuv_share');
      for (const c of ['hasview', 'hasdown', 'touid', 'groupid']) assert.ok(cols.includes(c), `column ${c}: ${cols}`);
      assert.deepEqual(db.prepare('select share_id, hasview, touid from karuv_share where id=5').get(), { share_id: 'abc', hasview: 0, touid: 0 });
    },
  },
  {
    // Trash items of an older catalogue have no known origin.
    name: 'karuv_files and karuv_libfiles without the origin column',
    alter: (db) => {
      db.prepare("insert into karuv_files (uid, drive_id, file_id, p_file_id, name, status, path, type) values (1, 1, 'old1', 'trash', 'old.txt', 0, '/trash/old.txt', 'file')").run();
      for (const table of ['karuv_files', 'karuv_libfiles']) oldShape(db, table, columnsOf(db, table).filter((c) => c !== 'origin_p_file_id'));
    },
    lines: [],
    check: (db) => {
      for (const table of ['karuv_files', 'karuv_libfiles']) assert.ok(columnsOf(db, table).includes('origin_p_file_id'), table);
      assert.deepEqual(db.prepare("select name, status, origin_p_file_id from karuv_files where file_id='old1'").get(),
        { name: 'old.txt', status: 0, origin_p_file_id: null });
    },
  },
  {
    // Accounts of an older database: no password change has ended a token yet.
    name: 'karuv_users without tokens_after',
    alter: (db) => {
      db.prepare("insert into karuv_users (id, group_id, username, password, status) values (2, 1, 'old', 'kept', 1)").run();
      oldShape(db, 'karuv_users', columnsOf(db, 'karuv_users').filter((c) => c !== 'tokens_after'));
    },
    lines: [],
    check: (db) => {
      assert.ok(columnsOf(db, 'karuv_users').includes('tokens_after'));
      assert.deepEqual(db.prepare('select username, password, tokens_after from karuv_users where id=2').get(),
        { username: 'old', password: 'kept', tokens_after: 0 });
    },
  },
];

for (const u of upgrades) {
  test(`upgrade: ${u.name}`, async () => {
    const dir = await freshCopy('karuv-upgrade', u.alter);
    assert.deepEqual(await phaseLines(dir), u.lines, 'the step runs once, printing its line');
    withDb(dir, u.check);
    assert.deepEqual(await phaseLines(dir), [], 'a done step finds its mark at the next start');
  });
}

test('an older catalogue opens: its trash lists with no origin, restores, and records origins from then on', async () => {
  const dir = await freshCopy('karuv-origin-old', (db) => {
    db.prepare("insert into karuv_files (uid, drive_id, file_id, p_file_id, name, status, path, type, size) values (1, 1, 'old1', 'trash', 'old.txt', 0, '/trash/old.txt', 'file', 1)").run();
    oldShape(db, 'karuv_files', columnsOf(db, 'karuv_files').filter((c) => c !== 'origin_p_file_id'));
  });
  fs.mkdirSync(path.join(dir, 'files', '1', 'trash'), { recursive: true });
  fs.writeFileSync(path.join(dir, 'files', '1', 'trash', 'old.txt'), 'o');
  const srv = await startServer({ dir });
  try {
    const headers = { authorization: `Bearer ${mintToken(srv.key(), { id: '1' })}`, 'content-type': 'application/json' };
    const post = async (p, body) => (await srv.request({ method: 'POST', path: p, headers, body: JSON.stringify(body) })).json();
    const trash = async () => (await post('/api/file/favlist', { driveid: '1', type: 'trash' })).data;
    const [old] = await trash();
    assert.equal(old.file_id, 'old1');
    assert.deepEqual(Object.keys(old).filter((k) => k.startsWith('origin_')), []);
    assert.deepEqual(await post('/api/file/restore', { driveid: '1', file_ids: ['old1'], p_file_id: 'trash', to_file_id: 'root' }), { msg: '移动成功', status: 1 });
    assert.equal(fs.readFileSync(path.join(dir, 'files', '1', 'old.txt'), 'utf8'), 'o');
    assert.deepEqual(await post('/api/file/delete', { driveid: '1', fileids: ['old1'] }), { msg: '删除成功', status: 1 });
    const [again] = await trash();
    assert.deepEqual([again.origin_id, again.origin_path], ['root', '/']);
  } finally {
    await srv.kill();
  }
});

test('an upgrade step that fails half-way leaves nothing of it applied', async () => {
  // Rules 23 to 52 gone while karuv_share already has libid: the step's
  // column addition cannot succeed, so its rule inserts must not stay either.
  const dir = await freshCopy('karuv-upgrade-atomic', (db) => db.prepare('delete from karuv_auth_rule where id between 23 and 52').run());
  const l = await phaseLines(dir);
  const ids = withDb(dir, (db) => db.prepare('select id from karuv_auth_rule where id between 23 and 52').all().length);
  if (l.includes('1.8.7版本升级数据库失败')) {
    assert.equal(ids, 0, `a failed step must roll back its inserts (lines: ${l})`);
  } else {
    assert.ok(l.includes('1.8.7版本升级数据库成功'), `lines: ${l}`);
    assert.equal(ids, 30);
  }
  assert.ok(!l.some((x) => /升级数据库成功|升级数据库失败/.test(x) && !x.startsWith('1.8.7')), `no other step runs: ${l}`);
  // The server still starts.
  const srv = await startServer({ dir });
  await srv.kill();
});

test('a database without user 1 gets the missing seed rows and keeps the others', async () => {
  const dir = await freshCopy('karuv-nouser1', (db) => {
    db.exec(`
      DELETE FROM karuv_users WHERE id=1;
      DELETE FROM karuv_drive WHERE id=1;
      UPDATE karuv_auth_group SET title='我的组' WHERE id=2;
      DELETE FROM karuv_auth_rule WHERE id=17;
      DROP TABLE karuv_notes;
      INSERT INTO karuv_users (id, group_id, username, password, status) VALUES (7, 2, 'zed', 'kept', 1);
    `);
  });
  const key = readSettings(dir).passwordkey;
  const r = await runOnce(dir, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  const l = outLines(r.stdout);
  assert.deepEqual(l.slice(0, 2), ['初始化数据库成功', '初始管理员账号: admin'], r.stdout);
  assert.match(l[2], /^初始管理员密码: [0-9a-zA-Z]{8}$/);
  assert.match(l[3], RESET_RE);
  assert.equal(l.length, 4, r.stdout);
  assert.equal(readSettings(dir).passwordkey, key, 'the key stays');
  withDb(dir, (db) => {
    const admin = db.prepare('select username, group_id, status, login, lastlogintime from karuv_users where id=1').get();
    assert.deepEqual(admin, { username: 'admin', group_id: 1, status: 1, login: 4, lastlogintime: 1612844127 });
    assert.deepEqual(db.prepare('select uid, ployid, name, type, addby, capacity from karuv_drive where id=1').get(),
      { uid: 1, ployid: 1, name: '本地磁盘', type: 'local', addby: 'admin', capacity: 1099511627776 });
    assert.equal(db.prepare('select title from karuv_auth_group where id=2').get().title, '我的组', 'an existing seed row is not written over');
    assert.equal(db.prepare('select backpath from karuv_auth_rule where id=17').get()?.backpath, 'api/set/getpublicgroup');
    assert.equal(db.prepare('select password from karuv_users where id=7').get().password, 'kept');
    assert.ok(db.prepare("select 1 from sqlite_master where name='karuv_notes'").get(), 'a missing table is created');
  });
});
