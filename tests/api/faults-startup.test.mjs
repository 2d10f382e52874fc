// A start on a damaged or foreign state stops with a message that names the
// file and what is wrong, before it writes anything (not even the -wal and
// -shm of a reader): damaged database pages, a settings file that lost
// passwordkey beside a database with users, a database of a newer version,
// a settings file with passwordkey beside no database or an empty one.
import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import {
  LOGGED_LINE, dbPath, defaultSettings, freePort, makeWorkdir, openDb, readSettings, readSettingsText, runOnce,
  startServer, updateSettings, writeSettings,
} from './helpers/server.mjs';

let template;

before(async () => {
  template = await makeWorkdir('karuv-tpl');
  writeSettings(template, defaultSettings(await freePort()));
  const r = await runOnce(template, ['-resetpass']);
  assert.equal(r.code, 0, r.stderr);
  // Rows over several pages, everything folded into the file itself.
  const db = openDb(template);
  const add = db.prepare("INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,type,path) VALUES (1,1,?,'root',?,'file',?)");
  db.transaction(() => {
    for (let i = 0; i < 2000; i += 1) add.run(crypto.randomBytes(20).toString('hex'), `f${i}.txt`, `/f${i}.txt`);
  })();
  db.pragma('wal_checkpoint(TRUNCATE)');
  db.close();
});

const sha = (p) => (fs.existsSync(p) ? crypto.createHash('sha256').update(fs.readFileSync(p)).digest('hex') : null);

// Every file of the folder with its digest, and every folder: what a
// stopped start must leave.
function snapshot(dir) {
  const out = {};
  for (const rel of fs.readdirSync(dir, { recursive: true }).sort()) {
    const p = path.join(dir, rel);
    out[rel] = fs.statSync(p).isFile() ? sha(p) : 'folder';
  }
  return out;
}

async function copyOf(tag, alter) {
  const dir = await makeWorkdir(tag);
  fs.cpSync(template, dir, { recursive: true });
  alter(dir);
  return dir;
}

function withDb(dir, fn) {
  const db = openDb(dir);
  try {
    fn(db);
    db.pragma('wal_checkpoint(TRUNCATE)');
  } finally {
    db.close();
  }
}

// Overwrites the first bytes of page `page` (1-based) of the database file.
function damagePage(dir, page) {
  const fd = fs.openSync(dbPath(dir), 'r+');
  fs.writeSync(fd, Buffer.alloc(64, 0xa5), 0, 64, (page - 1) * 4096);
  fs.closeSync(fd);
}

const stops = [
  {
    name: 'a damaged table page',
    alter: (dir) => {
      let root;
      withDb(dir, (db) => { root = db.prepare("SELECT rootpage FROM sqlite_master WHERE name='karuv_files'").get().rootpage; });
      damagePage(dir, root);
    },
    says: /数据库文件 \.\/data\/karuv\.db 已损坏/,
  },
  {
    name: 'a file cut to half its length',
    alter: (dir) => fs.truncateSync(dbPath(dir), Math.floor(fs.statSync(dbPath(dir)).size / 2 / 4096) * 4096),
    says: /数据库文件 \.\/data\/karuv\.db 已损坏/,
  },
  {
    name: 'a file that is no database',
    alter: (dir) => fs.writeFileSync(dbPath(dir), crypto.randomBytes(8192)),
    says: /数据库文件 \.\/data\/karuv\.db 已损坏/,
  },
  {
    name: 'no passwordkey beside a database with users',
    alter: (dir) => updateSettings(dir, { passwordkey: undefined }),
    says: /配置文件缺少 passwordkey，而数据库中已有用户/,
  },
  {
    name: 'a database of a newer version',
    alter: (dir) => withDb(dir, (db) => db.pragma('user_version = 7')),
    says: /数据库文件 \.\/data\/karuv\.db 由更新的版本写入（user_version 7/,
  },
  {
    name: 'no database beside a settings file with passwordkey',
    alter: (dir) => fs.rmSync(dbPath(dir)),
    says: /数据库文件 \.\/data\/karuv\.db 不存在，而配置文件 \.\/conf\/setting\.json 中已有 passwordkey，这不是首次启动/,
  },
  {
    name: 'no data folder beside a settings file with passwordkey',
    alter: (dir) => fs.rmSync(path.dirname(dbPath(dir)), { recursive: true }),
    says: /数据库文件 \.\/data\/karuv\.db 不存在，而配置文件 \.\/conf\/setting\.json 中已有 passwordkey/,
  },
  {
    name: 'an empty database beside a settings file with passwordkey',
    alter: (dir) => fs.truncateSync(dbPath(dir), 0),
    says: /数据库文件 \.\/data\/karuv\.db 是空文件，而配置文件 \.\/conf\/setting\.json 中已有 passwordkey/,
  },
  {
    name: 'a database whose catalogue lost a column this build writes',
    alter: (dir) => withDb(dir, (db) => db.exec('ALTER TABLE karuv_files DROP COLUMN labels')),
    says: /数据库文件 \.\/data\/karuv\.db 的结构本版本不认识（缺少表 karuv_files 的列 labels）/,
  },
];

for (const s of stops) {
  test(`the start stops on ${s.name}, writing nothing`, async () => {
    const dir = await copyOf('karuv-stop', s.alter);
    const settingsBefore = readSettingsText(dir);
    const files = snapshot(dir);
    for (const args of [[], ['-resetpass']]) {
      const r = await runOnce(dir, args);
      assert.equal(r.timedOut, false);
      assert.equal(r.code, 1, `${args}: ${r.stdout}\n${r.stderr}`);
      const line = r.stderr.split('\n').find((l) => s.says.test(l));
      assert.ok(line, `${args}: the reason is told\n${r.stdout}\n${r.stderr}`);
      assert.match(line, LOGGED_LINE);
      assert.doesNotMatch(r.stdout, /初始化数据库|升级|系统启动成功|重置密码成功/, `${args}`);
      assert.equal(readSettingsText(dir), settingsBefore, `${args}: the settings file stays`);
      assert.deepEqual(snapshot(dir), files, `${args}: no file changes`);
    }
  });
}

test('a first run beside a database without users still makes the key and the administrator', async () => {
  const dir = await copyOf('karuv-nousers', (d) => {
    withDb(d, (db) => db.exec('DELETE FROM karuv_users'));
    updateSettings(d, { passwordkey: undefined });
  });
  const srv = await startServer({ dir });
  await srv.kill();
  assert.match(srv.stdout, /^初始化数据库成功\n初始管理员账号: admin\n初始管理员密码: [0-9a-zA-Z]{8}\n/, srv.dump());
  assert.match(readSettings(dir).passwordkey, /^[0-9a-f]{40}$/);
});
