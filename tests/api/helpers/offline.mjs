// The offline-download suite against the real binary and aria2c, run once
// over each transport (offline-http.test.mjs, offline-ws.test.mjs): links
// added or refused, at most 100 at once, a task taken back when its row
// cannot be written, the list's forms, finished downloads in the chosen
// folder with their size and hash, engine failures, pause, resume, cancel and
// delete, capacity refusals, retries, restarts of karuv and of aria2, torrents
// with file selection, and transfers into s3rver.
import { test, before, after, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';

import { startServer, freePort } from './server.mjs';
import { Catalogue } from './catalogue.mjs';
import { Aria2, Source } from './aria2.mjs';
import { until } from './waits.mjs';

const require = createRequire(import.meta.url);
const S3rver = require('s3rver');
const { S3Client, GetObjectCommand } = require('@aws-sdk/client-s3');

export const DOWNLOAD_KEYS = ['id', 'driveid', 'drivename', 'status', 'type', 'src', 'totalsize', 'downloadedsize', 'gid',
  'speed', 'parent', 'attrs', 'error', 'pfileid', 'dst', 'uid', 'addtime', 'updatetime', 'zcstatus', 'zcpersent', 'users',
  'statusinfo'];
export const STATUS_KEYS = ['gid', 'status', 'totalLength', 'completedLength', 'uploadLength', 'bitfield', 'downloadSpeed',
  'uploadSpeed', 'infoHash', 'numSeeders', 'seeder', 'pieceLength', 'numPieces', 'connections', 'errorCode', 'errorMessage',
  'followedBy', 'belongsTo', 'dir', 'files', 'bittorrent'];

const MAGNET = `magnet:?xt=urn:btih:${'0123456789abcdef'.repeat(3).slice(0, 40)}`;
const sha1 = (b) => crypto.createHash('sha1').update(b).digest('hex');
const BUCKET = 'karuv-offline';

export function offlineSuite(kind) {
  let work;
  let aria;
  let src;
  let srv;
  let cat;
  let tmpRoot;
  let local;
  let a;      // { user, drive, driveid }
  let b;
  let s3rver;
  let s3endpoint;

  const post = (user, route, body) => cat.post(user, `/api/aria2/${route}`, body);
  const rowsOf = (user) => cat.db.prepare('SELECT * FROM karuv_download WHERE uid=? ORDER BY id').all(user.id);
  const rowById = (id) => cat.db.prepare('SELECT * FROM karuv_download WHERE id=?').get(id);
  const filesOf = (drive) => cat.db.prepare('SELECT * FROM karuv_files WHERE drive_id=? ORDER BY id').all(drive.id);
  const downloadFolders = () => {
    const d = path.join(tmpRoot, 'downloadtmp');
    return fs.existsSync(d) ? fs.readdirSync(d) : [];
  };

  // Every address the engine holds, running, waiting or stopped.
  const engineUris = async () => {
    const tasks = [...await aria.call('aria2.tellActive'), ...await aria.call('aria2.tellWaiting', 0, 1000),
      ...await aria.call('aria2.tellStopped', 0, 1000)];
    return new Set(tasks.flatMap((t) => t.files.flatMap((f) => f.uris.map((u) => u.uri))));
  };

  async function add(who, url, { pfileid = 'root', dst = '/', driveid = who.driveid } = {}) {
    const before = new Set(rowsOf(who.user).map((r) => r.id));
    const res = (await post(who.user, 'add', { driveid, url, dst, pfileid })).json();
    const created = rowsOf(who.user).filter((r) => !before.has(r.id));
    return { res, created };
  }

  const waitRow = (id, pred, what, ms = 30000) => until(() => {
    const r = rowById(id);
    return r && pred(r) ? r : null;
  }, { ms, what, detail: () => `${JSON.stringify({ ...rowById(id), attrs: undefined })}\n${srv.dump().slice(-3000)}` });

  before(async () => {
    work = await fsp.mkdtemp(path.join(os.tmpdir(), `offline-${kind}-`));
    tmpRoot = path.join(work, 'aria-tmp');
    aria = await Aria2.start({ dir: path.join(work, 'aria-default') });
    src = await Source.start(path.join(work, 'source'));
    s3rver = new S3rver({ address: '127.0.0.1', port: 0, silent: true, directory: path.join(work, 's3'), configureBuckets: [{ name: BUCKET }] });
    const { port } = await s3rver.run();
    s3endpoint = `http://127.0.0.1:${port}`;
    srv = await startServer({
      settings: {
        auth_admin_user: 'admin,offa,offb', aria2_rpcurl: aria.url(kind), aria2_token: aria.secret,
        aria2_tmp_dir: tmpRoot, aria2_interval: '1', aria2_allow_private: '1',
      },
    });
    assert.match(srv.stdout, new RegExp(`初始化 Aria2 RPC 服务, ${aria.url(kind).replace(/[/.]/g, '\\$&')}`), srv.dump());
    cat = new Catalogue(srv);
    local = cat.addPolicy('local', { path: './files' });
    const mk = (name) => {
      const user = cat.addUser({ username: name });
      const drive = cat.addDrive(user, local);
      fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
      return { user, drive, driveid: String(drive.id) };
    };
    a = mk('offa');
    b = mk('offb');
  });

  after(async () => {
    cat?.close();
    await srv?.kill();
    await aria?.stop();
    await src?.stop();
    await s3rver?.close();
    await fsp.rm(work, { recursive: true, force: true });
  });

  describe(`offline downloads over ${kind}`, () => {
    test('a finished download lands in the chosen folder with its size and hash; the list has its forms', async () => {
      const data = crypto.randomBytes(300000);
      const url = encodeURI(src.put('land/a b.bin', data));
      const docs = cat.folder(a.drive, 'docs');
      fs.mkdirSync(cat.onDisk(a.drive, '/docs'), { recursive: true });
      const { res, created } = await add(a, url, { pfileid: docs.file_id, dst: '/docs' });
      assert.deepEqual(res, { msg: '添加下载成功', status: 1 });
      assert.equal(created.length, 1);
      const r0 = created[0];
      assert.deepEqual([r0.type, r0.src, r0.pfileid, r0.dst, r0.uid, r0.driveid], [0, url, docs.file_id, '/docs', a.user.id, a.drive.id]);
      assert.equal(path.dirname(r0.parent), path.join(tmpRoot, 'downloadtmp'), 'its own folder below downloadtmp');
      const done = await waitRow(r0.id, (r) => r.zcstatus === 1, 'the transfer');
      assert.deepEqual([done.status, done.zcpersent, done.totalsize, done.downloadedsize], [4, 100, data.length, data.length]);
      const row = filesOf(a.drive).find((f) => f.name === 'a b.bin');
      assert.deepEqual([row.p_file_id, row.path, row.deep, row.size, row.content_hash, row.content_hash_name, row.status, row.type, row.file_extension, row.category, row.object],
        [docs.file_id, '/docs/a b.bin', 2, data.length, sha1(data), 'sha1', 1, 'file', 'bin', 'others', '']);
      assert.ok(fs.readFileSync(cat.onDisk(a.drive, '/docs/a b.bin')).equals(data));
      assert.ok(!fs.existsSync(done.parent), 'the download folder is gone');

      const list = (await post(a.user, 'list', { page: 0, limit: 0 })).json();
      assert.deepEqual([list.status, list.msg], [1, '获取成功']);
      const item = list.data.find((d) => d.id === r0.id);
      assert.deepEqual(Object.keys(item), DOWNLOAD_KEYS);
      assert.deepEqual([item.driveid, item.drivename, item.users, item.zcpersent], [a.driveid, a.drive.name, null, 100]);
      assert.deepEqual(Object.keys(item.statusinfo), STATUS_KEYS);
      assert.deepEqual(JSON.parse(item.attrs), item.statusinfo, 'attrs holds the same record');
      assert.deepEqual(Object.keys(item.statusinfo.bittorrent), ['announceList', 'comment', 'creationDate', 'mode', 'info']);
      assert.deepEqual(Object.keys(item.statusinfo.files[0]), ['index', 'path', 'length', 'completedLength', 'selected', 'uris']);
      assert.equal(item.statusinfo.status, 'complete');
      assert.ok(list.data.every((d) => d.uid === a.user.id), 'only the caller\'s tasks');
      assert.deepEqual((await post(b.user, 'list', {})).json().data, []);
      cat.assertAgree(a.drive);
    });

    test('links are added or refused line by line; refused lines reach neither the engine nor the table', async () => {
      const ok1 = src.put('lines/one.txt', 'one');
      const ok2 = src.put('lines/two.txt', 'two');
      let r = await add(a, `${ok1}\n\nftp2://x/y\n${ok2}`);
      assert.deepEqual(r.res, { msg: '下载地址协议不支持', status: -1 });
      assert.deepEqual(r.created.map((x) => x.src), [ok1], 'the first line stays');
      r = await add(a, '\n\n');
      assert.deepEqual([r.res, r.created.length], [{ msg: '添加下载成功', status: 1 }, 0]);

      const active = (await aria.call('aria2.tellActive')).length + (await aria.call('aria2.tellWaiting', 0, 1000)).length;
      // A loopback "tracker": what the engine would announce to if a magnet's trackers went unchecked.
      const announces = [];
      const tracker = http.createServer((req, res) => { announces.push(req.url); res.end(); });
      await new Promise((resolve) => tracker.listen(0, '127.0.0.1', resolve));
      const trackerUrl = `http://127.0.0.1:${tracker.address().port}/announce`;
      srv.updateSettings({ aria2_allow_private: '0' });
      const cases = [
        ['file:///etc/passwd', '下载地址协议不支持'],
        ['gopher://example.com/', '下载地址协议不支持'],
        ['not a link', '下载地址协议不支持'],
        ['http://127.0.0.1:1/x', '下载地址不允许为内网地址'],
        ['http://localhost/x', '下载地址不允许为内网地址'],
        ['http://[::1]/x', '下载地址不允许为内网地址'],
        ['http://[::ffff:127.0.0.1]/x', '下载地址不允许为内网地址'],
        ['https://10.1.2.3/x', '下载地址不允许为内网地址'],
        ['ftp://192.168.1.1/x', '下载地址不允许为内网地址'],
        ['sftp://169.254.169.254/latest', '下载地址不允许为内网地址'],
        ['http://172.16.0.1/x', '下载地址不允许为内网地址'],
        ['http://[fd00::1]/x', '下载地址不允许为内网地址'],
        ['http://[fe80::1]/x', '下载地址不允许为内网地址'],
        ['http://0.0.0.0/x', '下载地址不允许为内网地址'],
        ['http://2130706433/x', '下载地址不允许为内网地址'],
        ['http://[::127.0.0.1]/x', '下载地址不允许为内网地址'],
        ['http://[64:ff9b::a9fe:a9fe]/latest', '下载地址不允许为内网地址'],
        ['http://[2002:7f00:1::1]/x', '下载地址不允许为内网地址'],
        // Only global unicast: every block that is not globally reachable, multicast and broadcast.
        ...['100.100.100.200', '100.64.0.1', '198.18.0.1', '192.0.0.1', '224.0.0.1', '255.255.255.255', '203.0.113.9',
          '[fec0::1]', '[::ffff:0:7f00:1]', '[64:ff9b:1::7f00:1]', '[ff02::1]', '[2001:db8::1]', '[100::1]',
          '[2001:0:808:808::80ff:fffe]'].map((host) => [`http://${host}/x`, '下载地址不允许为内网地址']),
        [`${MAGNET}&tr=udp://100.100.100.200:6969`, '下载地址不允许为内网地址'],
        [`${MAGNET}&x.pe=224.0.0.1:6881`, '下载地址不允许为内网地址'],
        [`${MAGNET}&x.pe=${encodeURIComponent('[fec0::1]:6881')}`, '下载地址不允许为内网地址'],
        // A magnet link's trackers, sources and peers are hosts the engine opens.
        [`${MAGNET}&tr=${encodeURIComponent(trackerUrl)}`, '下载地址不允许为内网地址'],
        [`${MAGNET}&tr=udp://8.8.8.8:6969&tr.1=${trackerUrl}`, '下载地址不允许为内网地址'],
        [`${MAGNET}&xs=http://10.0.0.5/a.torrent`, '下载地址不允许为内网地址'],
        [`${MAGNET}&as=http://localhost/a`, '下载地址不允许为内网地址'],
        [`${MAGNET}&ws=${encodeURIComponent('http://[::ffff:192.168.0.1]/f')}`, '下载地址不允许为内网地址'],
        [`${MAGNET}&x.pe=127.0.0.1:6881`, '下载地址不允许为内网地址'],
        [`${MAGNET}&x.pe=${encodeURIComponent('[::1]:6881')}`, '下载地址不允许为内网地址'],
        // A name that does not resolve may lead anywhere once the engine tries it.
        ['http://no-such-host.invalid/x', '下载地址不允许为内网地址'],
        ['ftp://files.nowhere.invalid/x', '下载地址不允许为内网地址'],
      ];
      try {
        for (const [line, msg] of cases) {
          const got = await add(a, line);
          assert.deepEqual([got.res, got.created.length], [{ msg, status: -1 }, 0], line);
        }
      } finally {
        srv.updateSettings({ aria2_allow_private: '1' });
        tracker.close();
      }
      const after = (await aria.call('aria2.tellActive')).length + (await aria.call('aria2.tellWaiting', 0, 1000)).length;
      assert.ok(after <= active, 'the engine got none of them');
      assert.deepEqual(announces, [], 'nothing announced to the loopback tracker');
    });

    test('targets, temporary folder and bodies are checked before anything is created', async () => {
      const url = src.put('t/x.txt', 'x');
      const file = cat.file(a.drive, 'plain.txt');
      const bfolder = cat.folder(b.drive, 'theirs');
      const cases = [
        [{ driveid: b.driveid }, '目标文件夹错误'],
        [{ driveid: '999999' }, '目标文件夹错误'],
        [{ pfileid: file.file_id }, '目标文件夹错误'],
        [{ pfileid: bfolder.file_id }, '目标文件夹错误'],
        [{ pfileid: 'nope' }, '目标文件夹错误'],
      ];
      for (const [opts, msg] of cases) {
        const got = await add(a, url, opts);
        assert.deepEqual([got.res, got.created.length], [{ msg, status: -1 }, 0], JSON.stringify(opts));
      }
      for (const body of ['[]', '{"driveid":1,"url":"x","dst":"/","pfileid":"root"}', JSON.stringify({ driveid: a.driveid, url, dst: '', pfileid: 'root' })]) {
        assert.deepEqual((await cat.post(a.user, '/api/aria2/add', body)).json(), { msg: '添加下载失败', status: -1 }, body);
      }
      for (const tmp of ['', 'relative/dir', '/a/../b']) {
        srv.updateSettings({ aria2_tmp_dir: tmp });
        const got = await add(a, url);
        assert.deepEqual([got.res, got.created.length], [{ msg: 'aria2临时目录必须为绝对路径', status: -1 }, 0], tmp);
      }
      srv.updateSettings({ aria2_tmp_dir: tmpRoot });
    });

    test('one add takes at most 100 links: 101 are refused whole, 100 are all taken', async () => {
      const folder = cat.folder(a.drive, 'many');
      fs.mkdirSync(cat.onDisk(a.drive, '/many'), { recursive: true });
      const at = { pfileid: folder.file_id, dst: '/many' };
      const urls = Array.from({ length: 101 }, (_, i) => src.put(`many/f${i}.txt`, `file ${i}`));
      const over = await add(a, urls.join('\n'), at);
      assert.deepEqual([over.res, over.created.length], [{ msg: '一次最多添加100个链接', status: -1 }, 0]);
      const known = await engineUris();
      assert.deepEqual(urls.filter((u) => known.has(u)), [], 'the engine got none of them');

      // Empty lines do not count.
      const taken = urls.slice(0, 100);
      const ok = await add(a, `\n${taken.join('\n\n')}\n`, at);
      assert.deepEqual([ok.res, ok.created.map((r) => r.src)], [{ msg: '添加下载成功', status: 1 }, taken]);
      for (const r of ok.created) await waitRow(r.id, (x) => x.zcstatus === 1, 'the transfers', 120000);
      assert.equal(filesOf(a.drive).filter((f) => f.p_file_id === folder.file_id).length, 100);
    });

    test('a task whose row cannot be written leaves the engine and its folder; the add fails', async () => {
      // A trigger planted in the database file refuses this one row.
      src.put('planted/p.bin', crypto.randomBytes(400000));
      const url = `http://127.0.0.1:${src.port}/slow16/planted/p.bin`;
      const folders = new Set(downloadFolders());
      cat.db.exec(`CREATE TRIGGER planted_fault BEFORE INSERT ON karuv_download WHEN NEW.src LIKE '%/planted/%'
        BEGIN SELECT RAISE(ABORT, 'planted fault'); END`);
      try {
        const { res, created } = await add(a, url);
        assert.deepEqual([res, created.length], [{ msg: 'planted fault', status: -1 }, 0]);
      } finally {
        cat.db.exec('DROP TRIGGER planted_fault');
      }
      assert.ok(!(await engineUris()).has(url), 'the engine no longer holds the task');
      await until(() => downloadFolders().every((f) => folders.has(f)), { what: 'its download folder removed' });
    });

    test('a 404 and an unreachable source end as status 3 with the engine\'s message and lose their folder', async () => {
      const closed = await freePort();
      const { created: [missing] } = await add(a, src.url('no/such.bin'));
      const { created: [refused] } = await add(a, `http://127.0.0.1:${closed}/x.bin`);
      for (const r of [missing, refused]) {
        // The failure is written with its message: a reader that sees status 3
        // stops following the task, so the reason must already be there.
        const done = await waitRow(r.id, (x) => x.status === 3, 'the failure');
        assert.notEqual(done.error, '');
        assert.equal(done.error, JSON.parse(done.attrs).errorMessage);
        assert.equal(done.zcstatus, 0);
        await until(() => !fs.existsSync(done.parent), { what: 'the folder removal' });
      }
      const list = (await post(a.user, 'list', { page: 1, limit: 100 })).json();
      const statuses = list.data.map((d) => d.status);
      assert.deepEqual(statuses, [...statuses].sort((x, y) => x - y), 'ordered by status');
    });

    test('pause, resume, cancel and delete move rows and folders', async () => {
      const url = src.put('slow-one.bin', crypto.randomBytes(400000));
      const { created: [t] } = await add(a, url.replace(`/${'slow-one.bin'}`, '/slow16/slow-one.bin'));
      await waitRow(t.id, (r) => r.status === 1, 'downloading');
      assert.deepEqual((await post(a.user, 'setpause', { id: String(t.id) })).json(), { msg: '暂停成功', status: 1 });
      // The monitor mirrors the engine, which may still say "active" while it
      // pauses: the row ends paused, after at most one poll that says otherwise.
      await waitRow(t.id, (r) => r.status === 2, 'paused');
      await until(async () => (await aria.call('aria2.tellStatus', rowById(t.id).gid)).status === 'paused', { what: 'engine paused' });
      assert.deepEqual((await post(a.user, 'setpause', { id: String(t.id) })).json(), { msg: '获取信息失败', status: -1 }, 'a paused task is not paused again');
      assert.deepEqual((await post(b.user, 'setstart', { id: String(t.id) })).json(), { msg: '获取信息失败', status: -1 }, 'another user\'s task');
      assert.deepEqual((await post(a.user, 'setstart', { id: String(t.id) })).json(), { msg: '设置成功', status: 1 });
      await waitRow(t.id, (r) => r.status === 1, 'running again');
      assert.deepEqual((await post(a.user, 'setpause', {})).json(), { msg: '设置成功', status: 1 }, 'pause all');
      await waitRow(t.id, (r) => r.status === 2, 'paused by pause all');
      // The engine takes a pause in its own time and refuses to resume a
      // task still on its way to paused.
      await until(async () => (await aria.call('aria2.tellStatus', rowById(t.id).gid)).status === 'paused', { what: 'engine paused again' });
      assert.deepEqual((await post(a.user, 'setstart', {})).json(), { msg: '设置成功', status: 1 }, 'start all');
      assert.deepEqual((await post(b.user, 'setstart', {})).json(), { msg: '设置成功', status: 1 }, 'nothing to start');
      for (const route of ['setstart', 'setpause', 'setcancel', 'retryzhuancun', 'selectfiles']) {
        const res = await cat.post(a.user, `/api/aria2/${route}`, route === 'selectfiles' ? '[1]' : '{"id":5}');
        assert.deepEqual([res.status, res.json()], [400, { msg: '参数错误', status: -1 }], route);
      }

      const folder = rowById(t.id).parent;
      assert.deepEqual((await post(a.user, 'setcancel', { id: String(t.id) })).json(), { msg: '任务已删除', status: 1 });
      await waitRow(t.id, (r) => r.status === 5, 'cancelled');
      await until(() => !fs.existsSync(folder), { what: 'the monitor removes the folder' });
      // Delete-all clears the stopped tasks from the engine and the table.
      const stopped = rowsOf(a.user).filter((r) => r.status >= 3);
      assert.ok(stopped.length > 0);
      assert.deepEqual((await post(a.user, 'setcancel', { id: '' })).json(), { msg: '设置成功', status: 1 });
      assert.deepEqual(rowsOf(a.user).filter((r) => r.status >= 3), []);
      await assert.rejects(aria.call('aria2.tellStatus', stopped.find((r) => r.id === t.id).gid), /is not found/);
    });

    test('a download that would overflow the drive is refused and removed from the engine', async () => {
      const user = cat.addUser({ username: `cap${kind}` });
      srv.updateSettings({ auth_admin_user: `admin,offa,offb,cap${kind}` });
      const drive = cat.addDrive(user, local, { capacity: 5000 });
      fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
      cat.file(drive, 'held.bin', { size: 1000 });
      const who = { user, drive, driveid: String(drive.id) };
      const fits = src.put('cap/fits.bin', crypto.randomBytes(4000));
      const over = src.put('cap/over.bin', crypto.randomBytes(4001));
      const { created: [x] } = await add(who, fits);
      await waitRow(x.id, (r) => r.zcstatus === 1, 'exactly full passes');
      const { created: [y] } = await add(who, over);
      const done = await waitRow(y.id, (r) => r.status === 3, 'the refusal');
      assert.equal(done.error, '存储空间容量不足');
      await until(async () => {
        try { return ['removed', 'complete'].includes((await aria.call('aria2.tellStatus', done.gid)).status); } catch { return true; }
      }, { what: 'the engine task removed' });
      assert.deepEqual(filesOf(drive).map((f) => f.name), ['held.bin', 'fits.bin']);
    });

    test('downloads added at once are weighed one by one under the drive\'s edit: 12 of 3 MiB fill a 10 MiB drive with 3', async () => {
      const MiB = 1024 * 1024;
      const user = cat.addUser({ username: `many${kind}` });
      srv.updateSettings({ auth_admin_user: `admin,offa,offb,cap${kind},many${kind}` });
      const drive = cat.addDrive(user, local, { capacity: 10 * MiB });
      fs.mkdirSync(cat.diskRoot(drive), { recursive: true });
      const who = { user, drive, driveid: String(drive.id) };
      const urls = Array.from({ length: 12 }, (_, i) => src.put(`many/f${i}.bin`, crypto.randomBytes(3 * MiB)));
      const { res, created } = await add(who, urls.join('\n'));
      assert.deepEqual([res, created.length], [{ msg: '添加下载成功', status: 1 }, 12]);
      const ended = [];
      for (const r of created) ended.push(await waitRow(r.id, (x) => x.zcstatus === 1 || x.zcstatus === 3 || x.status === 3, 'the end of each task', 120000));
      const stored = filesOf(drive);
      assert.equal(stored.length, 3, stored.map((f) => f.name).join());
      assert.ok(stored.reduce((n, f) => n + f.size, 0) <= 10 * MiB);
      assert.equal(ended.filter((r) => r.zcstatus === 1).length, 3);
      assert.ok(ended.filter((r) => r.zcstatus !== 1).every((r) => r.error === '存储空间容量不足'), JSON.stringify(ended.map((r) => r.error)));
      // The disk holds what the rows say and no more.
      const onDisk = fs.readdirSync(cat.diskRoot(drive)).filter((n) => n.endsWith('.bin'));
      assert.deepEqual(onDisk.sort(), stored.map((f) => f.name).sort());
    });

    test('a failed transfer keeps its folder and the retry finishes it without a second row', async () => {
      const data = Buffer.from('retry me');
      const url = src.put('retry/r.txt', data);
      // A folder where the file must go makes the rename fail.
      const blocker = cat.onDisk(a.drive, '/r.txt');
      fs.mkdirSync(path.join(blocker, 'inside'), { recursive: true });
      const { created: [t] } = await add(a, url);
      const failed = await waitRow(t.id, (r) => r.zcstatus === 3, 'the failed transfer');
      assert.equal(failed.error, '转存文件错误');
      assert.ok(fs.existsSync(path.join(failed.parent, 'r.txt')), 'the download stays');
      assert.deepEqual((await post(b.user, 'retryzhuancun', { id: String(t.id) })).json(), { msg: '获取信息失败', status: -1 });
      assert.deepEqual((await post(a.user, 'retryzhuancun', { id: '' })).json(), { msg: '参数错误', status: -1 });
      fs.rmSync(blocker, { recursive: true });
      assert.deepEqual((await post(a.user, 'retryzhuancun', { id: String(t.id) })).json(), { msg: '提交成功', status: 1 });
      await waitRow(t.id, (r) => r.zcstatus === 1, 'the retried transfer');
      assert.deepEqual(filesOf(a.drive).filter((f) => f.name === 'r.txt').map((f) => f.content_hash), [sha1(data)]);
      assert.deepEqual((await post(a.user, 'retryzhuancun', { id: String(t.id) })).json(), { msg: '获取信息失败', status: -1 }, 'done once');
    });

    test('select applies to multi-file torrents only; a torrent with a web seed follows into its files', async () => {
      const root = path.join(src.root, 'tor');
      fs.mkdirSync(path.join(root, 'pack'), { recursive: true });
      const parts = { 'a.txt': crypto.randomBytes(70000), 'b.txt': crypto.randomBytes(70000), 'c.txt': crypto.randomBytes(70000) };
      for (const [n, d] of Object.entries(parts)) fs.writeFileSync(path.join(root, 'pack', n), d);
      const torrent = path.join(src.root, `pack-${kind}.torrent`);
      execFileSync('mktorrent', ['-l', '15', '-w', `http://127.0.0.1:${src.port}/slow32/tor/`, '-o', torrent, path.join(root, 'pack')], { stdio: 'ignore' });
      const { created: [t] } = await add(a, src.url(path.basename(torrent)));
      const followed = await waitRow(t.id, (r) => r.type === 1 && [1, 2].includes(r.status) && JSON.parse(r.attrs || '{}').bittorrent?.mode === 'multi', 'the follow-up task');
      for (const [body, msg] of [[{ id: String(t.id), fileids: [] }, '参数错误'], [{ id: 5, fileids: ['1'] }, '参数错误'], [{ id: String(t.id), fileids: [1] }, '参数错误'], [{ id: '999999', fileids: ['1'] }, '信息错误']]) {
        assert.deepEqual((await post(a.user, 'selectfiles', body)).json(), { msg, status: -1 }, JSON.stringify(body));
      }
      assert.deepEqual((await post(a.user, 'selectfiles', { id: String(t.id), fileids: ['1', '3'] })).json(), { msg: '操作成功', status: 1 });
      const opt = await aria.call('aria2.getOption', followed.gid);
      assert.equal(opt['select-file'], '1,3');
      const done = await waitRow(t.id, (r) => r.zcstatus !== 0, 'the torrent transfer', 60000);
      assert.equal(done.zcstatus, 1, `${done.error}\n${srv.dump()}`);
      const rows = filesOf(a.drive);
      const pack = rows.find((f) => f.name === 'pack' && f.type === 'folder');
      assert.ok(pack, 'the torrent\'s folder');
      for (const n of ['a.txt', 'c.txt']) {
        const f = rows.find((x) => x.name === n && x.p_file_id === pack.file_id);
        assert.deepEqual([f.path, f.deep, f.content_hash], [`/pack/${n}`, 2, sha1(parts[n])]);
      }
      const plain = rowsOf(a.user).find((r) => r.zcstatus === 1 && r.type === 0);
      assert.deepEqual((await post(a.user, 'selectfiles', { id: String(plain.id), fileids: ['1'] })).json(), { msg: '此下载无法选择文件', status: -1 });
      assert.deepEqual((await post(a.user, 'selectfiles', { id: String(done.id), fileids: ['1'] })).json(), { msg: '此下载无法选择文件', status: -1 }, 'complete');
    });

    test('a download into an s3rver drive is stored under a dated key', async () => {
      const policy = cat.addPolicy('s3', { path: 'dl', endpoint: s3endpoint, bucket: BUCKET, region: 'us-east-1', accesskeyid: 'S3RVER', accesskeysecret: 'S3RVER' });
      const drive = cat.addDrive(a.user, policy);
      const data = crypto.randomBytes(150000);
      const url = src.put('s3/obj.bin', data);
      const { res, created: [t] } = await add({ user: a.user, driveid: String(drive.id) }, url);
      assert.equal(res.status, 1, JSON.stringify(res));
      const done = await waitRow(t.id, (r) => r.zcstatus !== 0, 'the cloud transfer');
      assert.equal(done.zcstatus, 1, done.error);
      const row = filesOf(drive).find((f) => f.name === 'obj.bin');
      assert.match(row.object, /^dl\/\d{4}\/\d{1,2}\/\d{1,2}\/[0-9A-Za-z]{10}_obj\.bin$/);
      assert.deepEqual([row.size, row.content_hash], [data.length, sha1(data)]);
      const s3 = new S3Client({ region: 'us-east-1', endpoint: s3endpoint, forcePathStyle: true, credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' } });
      const got = await s3.send(new GetObjectCommand({ Bucket: BUCKET, Key: row.object }));
      assert.ok(Buffer.from(await got.Body.transformToByteArray()).equals(data));
      assert.ok(!fs.existsSync(done.parent));
    });

    test('restarts of karuv and of aria2 lose nothing', async () => {
      const data = crypto.randomBytes(200000);
      const url = src.put('restart/k.bin', data);
      const { created: [t] } = await add(a, `http://127.0.0.1:${src.port}/slow64/restart/k.bin`);
      await waitRow(t.id, (r) => r.status === 1, 'downloading');
      await srv.kill();
      srv = await startServer({ dir: srv.dir });
      const { nextUser } = cat;
      cat.close();
      cat = new Catalogue(srv);
      cat.nextUser = nextUser;  // ids of the first catalogue stay taken
      await waitRow(t.id, (r) => r.zcstatus === 1, 'finished after the restart', 60000);
      assert.deepEqual(filesOf(a.drive).filter((f) => f.name === 'k.bin').map((f) => f.content_hash), [sha1(data)]);
      assert.ok(url);

      // The engine restarts; the next call opens the connection anew.
      await aria.restart();
      const again = src.put('restart/after.txt', 'after');
      const { res, created: [u] } = await add(a, again);
      assert.deepEqual(res, { msg: '添加下载成功', status: 1 });
      await waitRow(u.id, (r) => r.zcstatus === 1, 'a task after the engine restart');
    });

    test('the connection test answers the version and reloads; failures keep the working connection', async () => {
      const ok = (await post(a.user, 'testaria2', {})).json();
      assert.deepEqual(Object.keys(ok), ['data', 'msg', 'status']);
      assert.deepEqual([ok.status, ok.msg], [1, '']);
      assert.match(ok.data, /^\d+\.\d+\.\d+$/);
      const m = srv.mark();
      srv.updateSettings({ aria2_rpcurl: `${kind}://127.0.0.1:${await freePort()}/jsonrpc` });
      assert.deepEqual((await post(a.user, 'testaria2', {})).json(), { msg: kind === 'ws' ? '无法初始化连接' : '无法请求 RPC 服务', status: -1 });
      srv.updateSettings({ aria2_rpcurl: '' });
      assert.deepEqual((await post(a.user, 'testaria2', {})).json(), { msg: '无法初始化连接', status: -1 });
      srv.updateSettings({ aria2_rpcurl: aria.url(kind) });
      // What users would meet at their first add is told here: a wrong
      // secret, a temporary folder that is empty, relative or not writable.
      const readOnly = path.join(work, 'read-only');
      fs.mkdirSync(readOnly, { mode: 0o555 });
      fs.mkdirSync(path.join(work, 'writable'));
      const writable = path.join(work, 'writable', 'not', 'yet');
      const cases = [
        [{ aria2_token: 'wrong' }, { msg: 'Aria2 RPC 密钥错误', status: -1 }],
        [{ aria2_tmp_dir: '' }, { msg: 'aria2临时目录必须为绝对路径', status: -1 }],
        [{ aria2_tmp_dir: 'aria-tmp' }, { msg: 'aria2临时目录必须为绝对路径', status: -1 }],
        // (the superuser writes anywhere)
        ...(process.getuid() === 0 ? [] : [[{ aria2_tmp_dir: path.join(readOnly, 'tmp') }, { msg: 'aria2临时目录不可写', status: -1 }]]),
        [{ aria2_tmp_dir: path.join(work, 'a-file') }, { msg: 'aria2临时目录不可写', status: -1 }],
      ];
      fs.writeFileSync(path.join(work, 'a-file'), 'not a folder');
      for (const [settings, want] of cases) {
        srv.updateSettings(settings);
        assert.deepEqual((await post(a.user, 'testaria2', {})).json(), want, JSON.stringify(settings));
        srv.updateSettings({ aria2_token: aria.secret, aria2_tmp_dir: tmpRoot });
      }
      srv.updateSettings({ aria2_tmp_dir: writable });
      assert.equal((await post(a.user, 'testaria2', {})).json().status, 1, 'a folder the engine will make');
      srv.updateSettings({ aria2_tmp_dir: tmpRoot });
      assert.equal((await post(a.user, 'testaria2', {})).json().status, 1);
      // The shared connection still works.
      const { res } = await add(a, src.put('test/still.txt', 'still'));
      assert.deepEqual(res, { msg: '添加下载成功', status: 1 });
      assert.ok(!srv.since(m).includes(aria.secret), 'the secret is never printed');
      const user = cat.addUser();
      const denied = await post(user, 'list', {});
      assert.deepEqual([denied.status, denied.json()], [403, { msg: '您没有访问权限', status: 403 }]);
    });
  });
}
