// The visitor's side of shares against the real binary: the landing with its
// passcode rules and folder levels, the direct routes /p, /sdown and /sview
// on the real disk (folder zips read back by python3's zipfile and
// `unzip -t`), and the link routes getsview, getsviewv2 and getsdown for
// local drives, libraries and cloud kinds.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { now, newFileId } from './helpers/catalogue.mjs';
import { startSharing, atThisSecond, readZip, sha1 } from './helpers/shares.mjs';
import { until } from './helpers/waits.mjs';

let srv;
let cat;
let sh;
let localPolicy;

before(async () => {
  ({ srv, cat, sh, localPolicy } = await startSharing());
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const base = () => `http://127.0.0.1:${srv.port}`;
const enc = encodeURIComponent;

function localOwner() {
  const o = cat.localDrive(localPolicy);
  return o;
}


describe('landing', () => {
  test('missing, expired and the second of endtime', async () => {
    const { user, drive } = localOwner();
    const rows = cat.build(drive, { 'a.txt': 'aaa' });
    const f = rows['/a.txt'];
    assert.deepEqual(await sh.landing({ shareid: newFileId() }), { msg: '获取分享文件失败', status: -1 });
    const s = sh.add(f, { passcode: 'Ab1-', endtime: now() - 5 });
    assert.deepEqual(await sh.landing({ shareid: s.share_id, passcode: 'Ab1-' }), { msg: '分享已过期', status: -3 });
    const valid = await atThisSecond((t) => {
      sh.set(s, { endtime: t });
      return sh.landing({ shareid: s.share_id, passcode: 'Ab1-' });
    });
    assert.equal(valid.status, 1, 'a share is valid during its endtime second');
    sh.set(s, { endtime: 0 });
    assert.equal((await sh.landing({ shareid: s.share_id, passcode: 'Ab1-' })).status, 1, 'endtime 0 never expires');
    assert.ok(user);
  });

  test('passcodes: byte for byte; an empty stored one accepts any text', async () => {
    const { user, drive } = localOwner();
    const f = cat.build(drive, { 'b.png': 'png-bytes' })['/b.png'];
    const s = sh.add(f, { passcode: 'Ab1-', sharetime: now() - 60, endtime: now() + 600 });
    for (const passcode of ['ab1-', 'Ab1- ', '', 'Ab1']) {
      const r = await sh.landing({ shareid: s.share_id, passcode });
      assert.deepEqual(r, {
        data: { drivetype: 'local', endtime: s.endtime, libid: '0', name: 'b.png', size: 9, starttime: s.sharetime, username: user.username },
        msg: '请输入提取码', status: 2,
      }, JSON.stringify(passcode));
    }
    assert.equal(sh.row(s.share_id).hasview, 0, 'a refused passcode counts nothing');
    const open = sh.add(f, { passcode: '' });
    for (const passcode of ['', 'anything']) {
      assert.equal((await sh.landing({ shareid: open.share_id, passcode })).status, 1, JSON.stringify(passcode));
    }
    assert.equal(sh.row(open.share_id).hasview, 2, 'each answered call counts a view');
  });

  test('other types, missing item, sharer and drive', async () => {
    const { user, drive } = localOwner();
    const f = cat.build(drive, { 'c.txt': 'c' })['/c.txt'];
    for (const sharetype of ['public', 'user', 'group', 'abc']) {
      assert.deepEqual(await sh.landing({ shareid: sh.add(f, { sharetype }).share_id }), { msg: '分享文件错误', status: -1 }, sharetype);
    }
    const gone = sh.add({ ...f, file_id: newFileId() }, { sharetype: 'public' });
    assert.deepEqual(await sh.landing({ shareid: gone.share_id }), { msg: '获取文件失败', status: -1 });
    const trashed = cat.moveToTrash(cat.file(drive, 't.txt'));
    assert.deepEqual(await sh.landing({ shareid: sh.add(trashed).share_id }), { msg: '获取文件失败', status: -1 });
    const noSharer = sh.add({ ...f, uid: 987654 });
    assert.deepEqual(await sh.landing({ shareid: noSharer.share_id }), { msg: '获取分享者名称失败', status: -2 });
    const noDrive = sh.add({ ...f, drive_id: 987654 });
    assert.deepEqual(await sh.landing({ shareid: noDrive.share_id }), { msg: '获取存储空间失败', status: -1 });
    assert.ok(user);
  });

  test('folder levels: folders first by name, the folder tree, membership', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, {
      top: { 'z.txt': 'z', 'a.jpg': 'a', beta: { deep: { 'x.txt': 'x' } }, alpha: {} },
      outside: { 'o.txt': 'o' },
    });
    const top = rows['/top'];
    const s = sh.add(top, { passcode: 'pp' });
    const level = async (q) => sh.landing({ shareid: s.share_id, passcode: 'pp', ...q });
    const r = await level({});
    assert.equal(r.status, 1);
    assert.equal(r.msg, '获取成功');
    assert.deepEqual(Object.keys(r.data), ['category', 'drivetype', 'endtime', 'file_extension', 'file_id', 'filelist', 'libid', 'name', 'size', 'starttime', 'type', 'username']);
    assert.deepEqual(r.data.filelist.map((x) => x.name), ['alpha', 'beta', 'a.jpg', 'z.txt']);
    const z = r.data.filelist[3];
    const zr = rows['/top/z.txt'];
    assert.deepEqual(z, {
      file_id: zr.file_id, p_file_id: top.file_id, name: 'z.txt', file_extension: 'txt', updatetime: String(zr.updatetime),
      category: 'doc', size: 1, type: 'file', special: 0, public: 0, share: 0, favorite: 0, cover: '',
    });
    assert.deepEqual((await level({ type: 'folder' })).data.filelist.map((x) => x.name), ['alpha', 'beta']);
    assert.deepEqual((await level({ fileid: rows['/top/beta/deep'].file_id })).data.filelist.map((x) => x.name), ['x.txt'], 'deep inside');
    assert.deepEqual((await level({ fileid: zr.file_id })).data.filelist, [], 'a file as the level lists nothing');
    assert.deepEqual(await level({ fileid: rows['/outside'].file_id }), { msg: '获取分享文件失败', status: -1 });
    cat.moveToTrash(rows['/top/beta']);
    assert.deepEqual(await level({ fileid: rows['/top/beta/deep'].file_id }), { msg: '获取分享文件失败', status: -1 }, 'below a trashed folder');
    assert.equal(sh.row(s.share_id).hasview, 4);
  });

  test('folder levels of a library: long names written escaped, in byte order', async () => {
    const lib = sh.addLibrary();
    const top = sh.libAdd(lib, 'team', 'folder');
    // each record is several times the room a level gives one
    const long = (i) => `${'<&>"'.repeat(45)}文${i}`;
    for (let i = 0; i < 30; i += 1) sh.libAdd(lib, long(i), 'file', { parent: top, content: String(i) });
    sh.libAdd(lib, long('sub'), 'folder', { parent: top });
    sh.libAdd(lib, 'gone.txt', 'file', { parent: top, status: 0 });
    const s = sh.add(top, { passcode: '' });
    const res = await srv.get(`/api/getshare?shareid=${s.share_id}`);
    assert.ok(res.text.includes('\\u003c\\u0026\\u003e\\"') && !/[<>&]/.test(res.text), 'written escaped');
    const r = JSON.parse(res.text);
    const files = Array.from({ length: 30 }, (_, i) => long(i)).sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    assert.deepEqual(r.data.filelist.map((x) => x.name), [long('sub'), ...files]);
    assert.deepEqual(Object.keys(r.data), ['category', 'drivetype', 'endtime', 'file_extension', 'file_id', 'filelist', 'libid', 'name', 'size', 'starttime', 'type', 'username']);
    assert.deepEqual([r.data.libid, r.data.name, r.msg, r.status], [String(lib.id), 'team', '获取成功', 1]);
  });

  test('file previews: local and library /sview links, cloud links, unknown kinds', async () => {
    const { user, drive } = localOwner();
    const f = cat.build(drive, { 'my pic #1.jpg': 'jpg' })['/my pic #1.jpg'];
    const s = sh.add(f, { passcode: 'a&b' });
    const r = await sh.landing({ shareid: s.share_id, passcode: 'a&b' });
    assert.equal(r.data.preview, `${base()}/sview/${s.share_id}/${f.file_id}/${enc('my pic #1.jpg')}?passcode=a%26b`);
    assert.deepEqual([r.data.type, r.data.file_extension, r.data.category, r.data.libid], ['file', 'jpg', 'images', '0']);

    const lib = sh.addLibrary();
    const li = sh.libAdd(lib, '手册.pdf', 'file', { content: 'pdf' });
    const ls = sh.add(li, { passcode: '' });
    const lr = await sh.landing({ shareid: ls.share_id });
    assert.equal(lr.data.drivetype, 'local');
    assert.equal(lr.data.libid, String(lib.id));
    assert.equal(lr.data.file_extension, '', 'library shares give no extension');
    assert.equal(lr.data.preview, `${base()}/sview/${ls.share_id}/${li.file_id}/${enc('手册.pdf')}?passcode=`);

    const oss = cat.addDrive(user, cat.addPolicy('oss'));
    const img = cat.file(oss, 'x.png');
    const t = now();
    const os = await sh.landing({ shareid: sh.add(img).share_id });
    const u = new URL(os.data.preview);
    assert.equal(u.searchParams.get('x-oss-process'), 'image/auto-orient,1/quality,q_80');
    const expires = Number(u.searchParams.get('Expires'));
    assert.ok(expires >= t + 600 && expires <= now() + 600);
    const s3 = cat.addDrive(user, cat.addPolicy('s3'));
    const doc = cat.file(s3, 'd.txt');
    const sr = await sh.landing({ shareid: sh.add(doc).share_id });
    assert.equal(new URL(sr.data.preview).searchParams.get('X-Amz-Expires'), '900');

    const odd = cat.addDrive(user, cat.addPolicy('oss'), { type: 'ftp' });
    const oddFile = cat.file(odd, 'o.txt');
    const or = await sh.landing({ shareid: sh.add(oddFile).share_id });
    assert.equal(or.status, 1);
    assert.ok(!('preview' in or.data), 'an unknown kind has no preview');
  });
});

describe('/p', () => {
  test('only unexpired public shares; every found share counts a view and a download', async () => {
    const { drive } = localOwner();
    const f = cat.build(drive, { 'pic.png': 'PNGDATA' })['/pic.png'];
    const pass = sh.add(f, { sharetype: 'passcode' });
    const expired = sh.add(f, { sharetype: 'public', endtime: now() - 5 });
    const cases = [pass.share_id, expired.share_id, newFileId()];
    for (const id of cases) {
      const r = await srv.get(`/p/${id}/pic.png`);
      assert.deepEqual(r.json(), { msg: '链接已过期', status: -1 }, id);
    }
    const atNow = sh.add(f, { sharetype: 'public' });
    const r = await atThisSecond((t) => {
      sh.set(atNow, { endtime: t });
      return srv.get(`/p/${atNow.share_id}`);
    });
    assert.deepEqual(r.json(), { msg: '链接已过期', status: -1 }, 'on /p the endtime second has passed already');

    const pub = sh.add(f, { sharetype: 'public' });
    const ok = await srv.get(`/p/${pub.share_id}/whatever-name`);
    assert.equal(ok.status, 200);
    assert.equal(ok.headers['content-type'], 'image/png');
    assert.equal(ok.headers['x-content-type-options'], 'nosniff');
    assert.equal(ok.text, 'PNGDATA');
    const part = await srv.get(`/p/${pub.share_id}`, { range: 'bytes=0-2' });
    assert.deepEqual([part.status, part.text], [206, 'PNG']);
    const lost = sh.add({ ...f, file_id: newFileId() }, { sharetype: 'public' });
    assert.deepEqual((await srv.get(`/p/${lost.share_id}`)).json(), { msg: '获取文件失败', status: -1 });
    assert.deepEqual([sh.row(pub.share_id).hasview, sh.row(pub.share_id).hasdown], [2, 2]);
    assert.deepEqual([sh.row(lost.share_id).hasview, sh.row(lost.share_id).hasdown], [1, 1], 'counted before the lookup');
    assert.deepEqual([sh.row(pass.share_id).hasview, sh.row(expired.share_id).hasview], [0, 0]);
  });

  test('content types, links on the disk, libraries, cloud redirects', async () => {
    const { user, drive } = localOwner();
    const rows = cat.build(drive, { 'notes.txt': 'text', 'secret.txt': 'x' });
    const txt = sh.add(rows['/notes.txt'], { sharetype: 'public' });
    const r = await srv.get(`/p/${txt.share_id}`);
    assert.equal(r.headers['content-type'], 'application/octet-stream', 'the fixed table by extension');
    // The catalogue names a file that is a link on the disk: never followed.
    const target = path.join(srv.dir, 'outside-secret');
    fs.writeFileSync(target, 'do not serve');
    const linkPath = cat.onDisk(drive, '/secret.txt');
    fs.rmSync(linkPath);
    fs.symlinkSync(target, linkPath);
    const linked = await srv.get(`/p/${sh.add(rows['/secret.txt'], { sharetype: 'public' }).share_id}`);
    assert.equal(linked.status, 404);
    assert.ok(!linked.text.includes('do not serve'));

    const lib = sh.addLibrary();
    const li = sh.libAdd(lib, 'l.mp4', 'file', { content: 'video!' });
    const lr = await srv.get(`/p/${sh.add(li, { sharetype: 'public' }).share_id}/l.mp4`);
    assert.deepEqual([lr.status, lr.headers['content-type'], lr.text], [200, 'video/mp4', 'video!']);
    const noLib = sh.add({ ...li, libid: 999999 }, { sharetype: 'public' });
    assert.deepEqual((await srv.get(`/p/${noLib.share_id}`)).json(), { msg: '获取文件失败', status: -1 });

    const kinds = [
      ['oss', {}, (u) => u.searchParams.get('Expires') && !u.searchParams.has('response-content-disposition')],
      ['s3', {}, (u) => u.searchParams.get('X-Amz-Expires') === '900' && !u.searchParams.has('response-content-disposition')],
      ['upyun', { region: '' }, (u) => u.search === ''],
    ];
    for (const [kind, fields, check] of kinds) {
      const d = cat.addDrive(user, cat.addPolicy(kind, fields));
      const f = cat.file(d, 'c.bin');
      const res = await srv.get(`/p/${sh.add(f, { sharetype: 'public' }).share_id}/c.bin`);
      assert.equal(res.status, 301, kind);
      const u = new URL(res.headers.location);
      assert.ok(check(u), `${kind}: ${res.headers.location}`);
      assert.ok(decodeURIComponent(u.pathname).endsWith(f.object), kind);
    }
    const odd = cat.addDrive(user, cat.addPolicy('oss'), { type: 'ftp' });
    const of = cat.file(odd, 'o.bin');
    assert.deepEqual((await srv.get(`/p/${sh.add(of, { sharetype: 'public' }).share_id}`)).json(), { msg: '获取错误', status: -1 });
  });
});

describe('/sdown and /sview', () => {
  const down = (p, headers) => srv.request({ path: p, headers, timeoutMs: 60000 });

  test('access: passcode byte for byte, served types, expiry', async () => {
    const { drive } = localOwner();
    const f = cat.build(drive, { 'f.txt': 'hello' })['/f.txt'];
    const pass = sh.add(f, { passcode: 'Zz9_' });
    const pub = sh.add(f, { sharetype: 'public' });
    const cases = [
      ['wrong passcode', `/sdown/${pass.share_id}?passcode=zz9_`, '没有权限'],
      ['no passcode', `/sview/${pass.share_id}/${f.file_id}/f.txt`, '没有权限'],
      ['public with a passcode', `/sdown/${pub.share_id}?passcode=x`, '没有权限'],
      ['user share', `/sdown/${sh.add(f, { sharetype: 'user', touid: 5 }).share_id}`, '没有权限'],
      ['group share', `/sview/${sh.add(f, { sharetype: 'group', groupid: 5 }).share_id}/${f.file_id}/f.txt`, '没有权限'],
      ['missing', `/sdown/${newFileId()}`, '获取分享文件失败'],
      ['expired', `/sdown/${sh.add(f, { passcode: 'p', endtime: now() - 5 }).share_id}?passcode=p`, '分享已过期'],
      ['outside', `/sview/${pass.share_id}/${cat.file(drive, 'o.txt').file_id}/o.txt?passcode=Zz9_`, '获取分享文件失败'],
    ];
    for (const [name, p, msg] of cases) assert.deepEqual((await down(p)).json(), { msg, status: -1 }, name);
    const got = await down(`/sdown/${pub.share_id}`);
    assert.equal(got.text, 'hello');
    assert.equal(got.headers['content-type'], 'application/octet-stream');
    assert.equal(got.headers['content-disposition'], 'attachment;filename="f.txt"');
    const view = await down(`/sview/${pass.share_id}/${f.file_id}/ignored?passcode=Zz9_`);
    assert.deepEqual([view.status, view.text, view.headers['content-disposition']], [200, 'hello', undefined]);
    assert.equal(view.headers['content-type'], 'text/plain; charset=utf-8');
    assert.deepEqual([sh.row(pub.share_id).hasdown, sh.row(pass.share_id).hasview], [0, 0], 'these routes count nothing');
  });

  test('ranges, dispositions, cloud items', async () => {
    const { user, drive } = localOwner();
    const data = Buffer.alloc(1000, 7);
    const rows = cat.build(drive, { 'big.bin': data.toString('latin1'), 'a"q\\.txt': 'q' });
    const s = sh.add(rows['/big.bin'], { sharetype: 'public' });
    const part = await down(`/sview/${s.share_id}/${rows['/big.bin'].file_id}/big.bin`, { range: 'bytes=0-99' });
    assert.deepEqual([part.status, part.body.length, part.headers['content-length']], [206, 100, '100']);
    const q = sh.add(rows['/a"q\\.txt'], { sharetype: 'public' });
    assert.equal((await down(`/sdown/${q.share_id}`)).headers['content-disposition'], 'attachment;filename="a\\"q\\\\.txt"');
    const oss = cat.addDrive(user, cat.addPolicy('oss'));
    const cf = cat.file(oss, 'c.txt');
    const cs = sh.add(cf, { sharetype: 'public' });
    for (const p of [`/sview/${cs.share_id}/${cf.file_id}/c.txt`, `/sdown/${cs.share_id}`]) {
      assert.deepEqual((await down(p)).json(), { msg: '暂不支持其他存储策略', status: -1 }, p);
    }
    const lib = sh.addLibrary();
    const li = sh.libAdd(lib, 'l.txt', 'file', { content: 'library bytes' });
    const ls = sh.add(li, { passcode: 'L' });
    assert.equal((await down(`/sview/${ls.share_id}/${li.file_id}/l.txt?passcode=L`)).text, 'library bytes');
    assert.equal((await down(`/sdown/${ls.share_id}?passcode=L`)).text, 'library bytes');
  });

  test('folder archives: entries, order, bytes, modes, times; links left out', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, { shared: { 'b.txt': 'bbbb', a: { 'c.txt': 'c'.repeat(5000) }, '空 dir': {} } });
    const dir = cat.onDisk(drive, '/shared');
    fs.symlinkSync('/etc', path.join(dir, 'etc-link'));
    fs.symlinkSync('/etc/hostname', path.join(dir, 'a', 'host-link'));
    const when = new Date(2023, 4, 6, 7, 8, 10);
    for (const p of ['b.txt', 'a/c.txt', 'a', '空 dir']) fs.utimesSync(path.join(dir, p), when, when);
    fs.chmodSync(path.join(dir, 'b.txt'), 0o640);
    const s = sh.add(rows['/shared'], { passcode: 'zip' });
    const res = await down(`/sdown/${s.share_id}?passcode=zip`);
    assert.equal(res.status, 200);
    assert.equal(res.headers['content-disposition'], 'attachment;filename="shared.zip"');
    assert.equal(res.headers['content-type'], 'application/octet-stream');
    assert.equal(Number(res.headers['content-length']), res.body.length);
    const file = path.join(srv.dir, 'got.zip');
    fs.writeFileSync(file, res.body);
    const entries = readZip(file);
    assert.deepEqual(entries.map((e) => e.name), ['a/', 'a/c.txt', 'b.txt', '空 dir/']);
    const byName = Object.fromEntries(entries.map((e) => [e.name, e]));
    assert.equal(byName['a/c.txt'].sha1, sha1('c'.repeat(5000)));
    assert.equal(byName['b.txt'].sha1, sha1('bbbb'));
    assert.deepEqual([byName['a/c.txt'].compress, byName['a/'].size], [8, 0]);
    assert.equal(byName['b.txt'].mode, 0o100640);
    assert.equal(byName['a/'].mode & 0o170000, 0o040000);
    assert.deepEqual(byName['b.txt'].mtime, [2023, 5, 6, 7, 8, 10]);
    assert.deepEqual(fs.readdirSync(path.join(srv.dir, 'tmp')).filter((n) => n.endsWith('.zip') || n.includes('.zip.')), [], 'no archive stays in tmp');

    const inner = await down(`/sdown/${s.share_id}/${rows['/shared/a'].file_id}/a?passcode=zip`);
    fs.writeFileSync(file, inner.body);
    assert.deepEqual(readZip(file).map((e) => e.name), ['c.txt']);
    assert.equal(inner.headers['content-disposition'], 'attachment;filename="a.zip"');
  });

  test('an empty folder is the 22-byte archive; two downloads at once; a failed archive', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, { empty: {}, full: { 'x.bin': 'x'.repeat(200000), 'y.txt': 'y' } });
    const e = sh.add(rows['/empty'], { sharetype: 'public' });
    const res = await down(`/sdown/${e.share_id}`);
    assert.equal(res.body.length, 22);
    assert.deepEqual([...res.body.subarray(0, 4)], [0x50, 0x4b, 5, 6]);
    const file = path.join(srv.dir, 'empty.zip');
    fs.writeFileSync(file, res.body);
    assert.deepEqual(readZip(file), []);

    const full = sh.add(rows['/full'], { sharetype: 'public' });
    const both = await Promise.all([down(`/sdown/${full.share_id}`), down(`/sdown/${full.share_id}`)]);
    for (const [i, r] of both.entries()) {
      fs.writeFileSync(file, r.body);
      assert.deepEqual(readZip(file).map((x) => [x.name, x.sha1]), [['x.bin', sha1('x'.repeat(200000))], ['y.txt', sha1('y')]], `download ${i}`);
    }
    const tmp = path.join(srv.dir, 'tmp');
    assert.deepEqual(fs.readdirSync(tmp).filter((n) => n.includes('.zip')), []);

    // No folder for archives: the archive can't be written.
    fs.rmSync(tmp, { recursive: true, force: true });
    fs.writeFileSync(tmp, 'not a folder');
    try {
      assert.deepEqual((await down(`/sdown/${full.share_id}`)).json(), { msg: '压缩文件失败', status: -1 });
    } finally {
      fs.rmSync(tmp);
    }
    assert.equal((await down(`/sdown/${full.share_id}`)).status, 200, 'tmp is made again when missing');
  });
  test('folder archives: one per share and one per core at once; beyond, a refusal at once', async () => {
    const { drive } = localOwner();
    const tmp = path.join(srv.dir, 'tmp');
    const archives = () => (fs.existsSync(tmp) ? fs.readdirSync(tmp).filter((n) => n.includes('.zip')) : []);
    // A folder whose archive outlasts the test: a sparse file of a terabyte.
    const slowFolder = (name) => {
      const rows = cat.build(drive, { [name]: { 'a.txt': 'a', sub: { 'b.txt': 'b' } } });
      const fd = fs.openSync(cat.onDisk(drive, `/${name}/huge.bin`), 'w');
      fs.ftruncateSync(fd, 2 ** 40);
      fs.closeSync(fd);
      return rows;
    };
    // A download held open until the test lets it go.
    const hold = (p) => {
      const req = http.get({ host: '127.0.0.1', port: srv.port, path: p, agent: false });
      req.on('error', () => {});
      return () => req.destroy();
    };
    const cores = os.availableParallelism();
    const slow = Array.from({ length: cores }, (_, i) => {
      const rows = slowFolder(`slow${i}`);
      return { rows, share: sh.add(rows[`/slow${i}`], { sharetype: 'public' }), name: `slow${i}` };
    });
    const small = cat.build(drive, { small: { 'c.txt': 'c' } });
    const other = sh.add(small['/small'], { sharetype: 'public' });
    const stops = [];
    try {
      stops.push(hold(`/sdown/${slow[0].share.share_id}`));
      await until(() => archives().length === 1, { what: 'the first archive under way' });
      const first = slow[0];
      const busy = { msg: '压缩任务过多，请稍后再试', status: -1 };
      assert.deepEqual((await down(`/sdown/${first.share.share_id}/${first.rows[`/${first.name}/sub`].file_id}/sub`)).json(), busy,
        'another folder of the same share');
      const file = await down(`/sdown/${first.share.share_id}/${first.rows[`/${first.name}/a.txt`].file_id}/a.txt`);
      assert.deepEqual([file.status, file.text], [200, 'a'], 'a file is no archive');

      for (const s of slow.slice(1)) stops.push(hold(`/sdown/${s.share.share_id}`));
      await until(() => archives().length === cores, { what: `${cores} archives under way` });
      assert.deepEqual((await down(`/sdown/${other.share_id}`)).json(), busy, 'one archive per core in all');
      assert.equal(archives().length, cores, 'tmp holds those archives alone');
    } finally {
      for (const stop of stops) stop();
    }
    // A download whose client has gone stops its archive and frees its place.
    await until(() => archives().length === 0, { what: 'the archives of downloads that went away removed' });
    const got = await down(`/sdown/${other.share_id}`);
    assert.equal(got.status, 200);
    const zip = path.join(srv.dir, 'small.zip');
    fs.writeFileSync(zip, got.body);
    assert.deepEqual(readZip(zip).map((e) => e.name), ['c.txt']);
  });
});

describe('HEAD', () => {
  // Everything a GET answers but its body; the times (a folder's archive is
  // made anew for each request) only as names.
  const head = (res) => {
    const { date, etag, 'last-modified': modified, ...headers } = res.headers;
    return { status: res.status, headers, names: Object.keys(res.headers).sort() };
  };

  test('/p, /sdown and /sview answer HEAD as their GET, without a body; /p counts no HEAD', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, { 'h.txt': 'hello head', hd: { 'x.txt': 'x' } });
    const pub = sh.add(rows['/h.txt'], { sharetype: 'public' });
    const pass = sh.add(rows['/hd'], { passcode: 'hp' });
    const x = rows['/hd/x.txt'];
    const paths = [
      `/p/${pub.share_id}`, `/p/${pub.share_id}/h.txt`, `/p/${newFileId()}`,
      `/sdown/${pub.share_id}`, `/sdown/${pass.share_id}?passcode=hp`, `/sdown/${pass.share_id}/${x.file_id}/x.txt?passcode=hp`,
      `/sdown/${pass.share_id}?passcode=wrong`, `/sview/${pass.share_id}/${x.file_id}/x.txt?passcode=hp`,
    ];
    for (const p of paths) {
      const got = await srv.request({ path: p });
      const headed = await srv.request({ method: 'HEAD', path: p });
      assert.ok(got.body.length > 0, p);
      assert.equal(headed.body.length, 0, p);
      assert.deepEqual(head(headed), head(got), p);
    }
    assert.deepEqual([sh.row(pub.share_id).hasview, sh.row(pub.share_id).hasdown], [2, 2], 'the two GETs of /p alone');
  });
});

describe('visitor link routes', () => {
  const post = (route, body) => sh.visitor(route, body);
  const json = (route, body) => post(route, body).then((r) => r.json());

  test('checks in order', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, { dir: { 'in.txt': 'i', sub: { 'deep.txt': 'd' } }, 'out.txt': 'o', 'f.png': 'p' });
    const s = sh.add(rows['/dir'], { passcode: 'Pw' });
    const fileShare = sh.add(rows['/f.png'], { sharetype: 'public' });
    const v2 = `/api/getsviewv2/${s.share_id}`;
    const bad = await post(v2, { shareid: 'x', fileid: 5 });
    assert.deepEqual([bad.status, bad.json()], [400, { msg: '绑定参数失败', status: -1 }]);
    const inside = rows['/dir/in.txt'].file_id;
    const cases = [
      ['no shareid', v2, { fileid: inside, passcode: 'Pw' }, '参数错误'],
      ['no fileid', v2, { shareid: 'x', passcode: 'Pw' }, '参数错误'],
      ['getsview without category', `/api/getsview/${s.share_id}`, { shareid: 'x', fileid: inside, passcode: 'Pw' }, '参数错误'],
      ['getsdown without shareid', `/api/getsdown/${s.share_id}`, { passcode: 'Pw' }, '参数错误'],
      ['missing share', `/api/getsviewv2/${newFileId()}`, { shareid: 'x', fileid: inside }, '获取分享文件失败'],
      ['wrong case', v2, { shareid: 'x', fileid: inside, passcode: 'pw' }, '没有权限'],
      ['longer', v2, { shareid: 'x', fileid: inside, passcode: 'Pw ' }, '没有权限'],
      ['public with passcode', `/api/getsviewv2/${fileShare.share_id}`, { shareid: 'x', fileid: rows['/f.png'].file_id, passcode: 'a' }, '没有权限'],
      ['user share', `/api/getsdown/${sh.add(rows['/dir'], { sharetype: 'user', touid: 3 }).share_id}`, { shareid: 'x' }, '没有权限'],
      ['group share', `/api/getsviewv2/${sh.add(rows['/dir'], { sharetype: 'group', groupid: 3 }).share_id}`, { shareid: 'x', fileid: inside }, '没有权限'],
      ['outside', v2, { shareid: 'x', fileid: rows['/out.txt'].file_id, passcode: 'Pw' }, '获取分享文件失败'],
      ['expired', `/api/getsviewv2/${sh.add(rows['/f.png'], { sharetype: 'public', endtime: now() - 5 }).share_id}`, { shareid: 'x', fileid: rows['/f.png'].file_id }, '分享已过期'],
      ['category mismatch', `/api/getsview/${s.share_id}`, { shareid: 'x', fileid: inside, passcode: 'Pw', category: 'images' }, '获取文件失败'],
    ];
    for (const [name, route, body, msg] of cases) assert.deepEqual(await json(route, body), { msg, status: -1 }, name);

    const ok = await json(v2, { shareid: 'differs-from-the-path', fileid: inside, passcode: 'Pw' });
    assert.deepEqual(ok, { preview: `${base()}/sview/${s.share_id}/${inside}/in.txt?passcode=Pw`, status: 1 }, 'the path names the share');
    const atNow = sh.add(rows['/f.png'], { sharetype: 'public' });
    const served = await atThisSecond((t) => {
      sh.set(atNow, { endtime: t });
      return json(`/api/getsviewv2/${atNow.share_id}`, { shareid: 'x', fileid: rows['/f.png'].file_id });
    });
    assert.equal(served.status, 1, 'valid during its endtime second');
    cat.moveToTrash(rows['/dir/sub']);
    assert.deepEqual(await json(v2, { shareid: 'x', fileid: rows['/dir/sub/deep.txt'].file_id, passcode: 'Pw' }), { msg: '获取分享文件失败', status: -1 });
    cat.moveToTrash(rows['/f.png']);
    assert.deepEqual(await json(`/api/getsviewv2/${fileShare.share_id}`, { shareid: 'x', fileid: rows['/f.png'].file_id }), { msg: '获取文件失败', status: -1 });
  });

  test('getsview lists: inside the shared folder only; none for the shared item or a library', async () => {
    const { drive } = localOwner();
    const rows = cat.build(drive, { pics: { 'a.jpg': 'a', 'b.jpg': 'b', 's.mp3': 's', 't.mp3': 't', 'v.mp4': 'v' }, 'lone.jpg': 'l' });
    const s = sh.add(rows['/pics'], { sharetype: 'public' });
    const view = `/api/getsview/${s.share_id}`;
    const a = rows['/pics/a.jpg'];
    const pics = await json(view, { shareid: 'x', fileid: a.file_id, category: 'images' });
    const link = (r) => `${base()}/sview/${s.share_id}/${r.file_id}/${r.name}?passcode=`;
    assert.deepEqual(pics, { preview: link(a), previewlist: [link(a), link(rows['/pics/b.jpg'])], previewnamelist: null, status: 1 });
    const audio = await json(view, { shareid: 'x', fileid: rows['/pics/t.mp3'].file_id, category: 'audio' });
    assert.deepEqual(audio.previewnamelist, ['s.mp3', 't.mp3']);
    assert.deepEqual(audio.previewlist, [link(rows['/pics/s.mp3']), link(rows['/pics/t.mp3'])]);
    const video = await json(view, { shareid: 'x', fileid: rows['/pics/v.mp4'].file_id, category: 'video' });
    assert.deepEqual([video.previewlist, video.previewnamelist], [null, null]);
    const lone = sh.add(rows['/lone.jpg'], { sharetype: 'public' });
    const own = await json(`/api/getsview/${lone.share_id}`, { shareid: 'x', fileid: rows['/lone.jpg'].file_id, category: 'images' });
    assert.deepEqual([own.status, own.previewlist, own.previewnamelist], [1, null, null], 'the shared item\'s own folder is not shared');
    const lib = sh.addLibrary();
    const lf = sh.libAdd(lib, 'f', 'folder');
    const li = sh.libAdd(lib, 'p.jpg', 'file', { parent: lf, content: 'p' });
    sh.libAdd(lib, 'q.jpg', 'file', { parent: lf, content: 'q' });
    const ls = sh.add(lf, { sharetype: 'public' });
    const lr = await json(`/api/getsview/${ls.share_id}`, { shareid: 'x', fileid: li.file_id, category: 'images' });
    assert.deepEqual(lr, { preview: `${base()}/sview/${ls.share_id}/${li.file_id}/p.jpg?passcode=`, previewlist: null, previewnamelist: null, status: 1 });
  });

  test('getsview and getsviewv2 on cloud kinds', async () => {
    const user = cat.addUser();
    const oss = cat.addDrive(user, cat.addPolicy('oss'));
    const dir = cat.folder(oss, 'd');
    const imgs = ['1.jpg', '2.jpg', '3.jpg'].map((n) => cat.file(oss, n, { parent: dir }));
    const s = sh.add(dir, { sharetype: 'public' });
    const r = await json(`/api/getsview/${s.share_id}`, { shareid: 'x', fileid: imgs[1].file_id, category: 'images' });
    assert.equal(r.previewlist.length, 3);
    for (const l of [r.preview, ...r.previewlist]) assert.equal(new URL(l).searchParams.get('x-oss-process'), 'image/auto-orient,1/quality,q_80');
    assert.equal(r.previewnamelist, null);

    const up = cat.addDrive(user, cat.addPolicy('upyun', { region: 'secret' }));
    const pic = cat.file(up, 'p.jpg');
    const txt = cat.file(up, 't.txt');
    const ps = await json(`/api/getsviewv2/${sh.add(pic, { sharetype: 'public' }).share_id}`, { shareid: 'x', fileid: pic.file_id, category: 'images' });
    assert.match(ps.preview, new RegExp(`^https://up\\.example\\.com/${pic.object}!/fwfh/1200x1200\\?_upt=[0-9a-f]{8}\\d+$`));
    const ts = await json(`/api/getsviewv2/${sh.add(txt, { sharetype: 'public' }).share_id}`, { shareid: 'x', fileid: txt.file_id });
    assert.match(ts.preview, /\?_upt=/);
    const plain = cat.addDrive(user, cat.addPolicy('upyun', { region: '' }));
    const pf = cat.file(plain, 'p.jpg');
    const pr = await json(`/api/getsviewv2/${sh.add(pf, { sharetype: 'public' }).share_id}`, { shareid: 'x', fileid: pf.file_id, category: 'images' });
    assert.equal(pr.preview, `https://up.example.com/${pf.object}!/fwfh/1200x1200`);
  });

  test('getsdown: local links, the whole share, counts, folder refusals', async () => {
    const { user, drive } = localOwner();
    const rows = cat.build(drive, { box: { 'in 1.txt': 'i' } });
    const s = sh.add(rows['/box'], { passcode: 'k/y' });
    const dl = `/api/getsdown/${s.share_id}`;
    assert.deepEqual(await json(dl, { shareid: 'x', passcode: 'k/y' }), { data: `${base()}/sdown/${s.share_id}?passcode=k%2Fy`, status: 1 });
    const inner = rows['/box/in 1.txt'];
    assert.deepEqual(await json(dl, { shareid: 'x', fileid: inner.file_id, passcode: 'k/y' }),
      { data: `${base()}/sdown/${s.share_id}/${inner.file_id}/in%201.txt?passcode=k%2Fy`, status: 1 });
    assert.equal(sh.row(s.share_id).hasdown, 2);
    const whole = await srv.request({ path: `/sdown/${s.share_id}?passcode=k%2Fy`, timeoutMs: 30000 });
    fs.writeFileSync(path.join(srv.dir, 'box.zip'), whole.body);
    assert.deepEqual(readZip(path.join(srv.dir, 'box.zip')).map((e) => e.name), ['in 1.txt'], 'the link works');

    for (const [kind, fields] of [['oss', {}], ['obs', {}], ['upyun', {}], ['s3', {}], ['cos', {}], ['onedrive', {}]]) {
      const d = cat.addDrive(user, cat.addPolicy(kind, fields));
      const folder = cat.folder(d, 'f');
      const fs2 = sh.add(folder, { sharetype: 'public' });
      assert.deepEqual(await json(`/api/getsdown/${fs2.share_id}`, { shareid: 'x' }), { msg: `${kind}不支持下载文件夹`, status: -1 }, kind);
      assert.equal(sh.row(fs2.share_id).hasdown, 1, `${kind}: counted before the refusal`);
    }
    const up = cat.addDrive(user, cat.addPolicy('upyun', { region: '' }));
    const uf = cat.file(up, 'u.zip');
    const ur = await json(`/api/getsdown/${sh.add(uf, { sharetype: 'public' }).share_id}`, { shareid: 'x' });
    assert.equal(ur.data, `https://up.example.com/${uf.object}?action=download`);
    const s3 = cat.addDrive(user, cat.addPolicy('s3'));
    const sf = cat.file(s3, 's.bin');
    const sr = await json(`/api/getsdown/${sh.add(sf, { sharetype: 'public' }).share_id}`, { shareid: 'x' });
    const q = new URL(sr.data).searchParams;
    assert.deepEqual([q.get('X-Amz-Expires'), q.get('response-content-disposition')], ['900', 'attachment;filename="s.bin"']);
  });
});
