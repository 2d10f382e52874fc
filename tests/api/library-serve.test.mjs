// Library downloads, previews and the editor against the real binary: the
// links, the two streaming routes with their own rules, ranges through curl,
// the headers of user content, and saves of edited text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Libraries, sha1 } from './helpers/library.mjs';

let srv;
let L;
let admin;
let lib;
let rows;

before(async () => {
  srv = await startServer();
  L = new Libraries(srv);
  admin = L.admin();
  lib = await L.addLibrary(admin);
  const files = {
    '/Report 2021 "q".pdf': 'pdf', '/page.html': '<script>alert(1)</script>', '/app.js': 'alert(1)', '/big.bin': 'x'.repeat(10000),
    '/pics/a.jpg': 'a', '/pics/b.png': 'b', '/pics/c.gif': 'c', '/pics/notes.txt': 'n',
    '/music/b.mp3': 'b', '/music/a.mp3': 'a', '/edit.txt': 'old',
  };
  for (const [rel, content] of Object.entries(files)) L.put(lib, rel, content);
  fs.mkdirSync(path.join(lib.path, 'emptydir'));
  await L.scan(admin, lib);
  await L.settled(lib, Object.keys(files).length + 3);
  rows = Object.fromEntries(L.rows(lib).map((r) => [r.path, r]));
});

after(async () => {
  L?.close();
  await srv?.kill();
});

const base = () => `http://127.0.0.1:${srv.port}`;
const get = (p, user = admin, headers = {}) => srv.request({ path: p, headers: { ...user.headers, ...headers } });

test('download links and both streaming routes', async () => {
  const pdf = rows['/Report 2021 "q".pdf'];
  const link = await L.call(admin, 'getdownurl', { libid: lib.libid, fileid: pdf.file_id });
  assert.deepEqual(link, {
    data: `${base()}/lib/downfile/${pdf.file_id}/Report%202021%20%22q%22.pdf`,
    info: { category: 'doc', drivetype: 'local', extension: 'pdf', filehash: sha1('pdf'), fileid: pdf.file_id, filetype: pdf.content_type, name: pdf.name, total: 3 },
    status: 1,
  });
  const res = await get(new URL(link.data).pathname);
  assert.equal(res.status, 200);
  assert.equal(res.text, 'pdf');
  assert.equal(res.headers['content-disposition'], 'attachment;filename="Report 2021 \\"q\\".pdf"');
  assert.equal(res.headers['x-content-type-options'], 'nosniff');
  const viaToken = await srv.request({ path: `${new URL(link.data).pathname}?token=${admin.token}` });
  assert.equal(viaToken.status, 200);
  // What the browser's download frame sends: the link as given, with the
  // session cookie and no token in the address.
  const viaCookie = await srv.request({ path: new URL(link.data).pathname, headers: { cookie: `token=${encodeURIComponent(admin.token)}` } });
  assert.deepEqual([viaCookie.status, viaCookie.text, viaCookie.headers['content-disposition']], [200, 'pdf', res.headers['content-disposition']]);
  // ranges as curl asks for them
  const big = rows['/big.bin'];
  const out = execFileSync('curl', ['-s', '-D', '-', '-r', '10-19', '-H', `authorization: ${admin.headers.authorization}`,
    `${base()}/lib/fileview/${big.file_id}/big.bin`], { encoding: 'utf8' });
  assert.match(out, /^HTTP\/1\.1 206/);
  assert.ok(out.endsWith('x'.repeat(10)));
  // active content runs sandboxed
  for (const p of ['/page.html', '/app.js']) {
    const view = await get(`/lib/fileview/${rows[p].file_id}/x`);
    assert.equal(view.headers['content-security-policy'], 'sandbox', p);
    assert.equal(view.headers['x-content-type-options'], 'nosniff', p);
    assert.equal(view.headers['content-disposition'], undefined);
  }
  // a folder row answers 404; a bin item is still served; refusals
  assert.equal((await get(`/lib/downfile/${rows['/pics'].file_id}/pics`)).status, 404);
  assert.equal((await get(`/lib/fileview/${rows['/emptydir'].file_id}/e`)).status, 404);
  await L.refused(admin, 'getdownurl', { libid: lib.libid, fileid: 'nope' }, '获取文件失败');
  await L.refused(admin, 'getdownurl', { libid: '', fileid: 'x' }, '参数错误');
  assert.deepEqual(await L.call(admin, 'getdownurl', { libid: 1 }, { http: 400 }), { msg: '绑定参数失败', status: -1 });
  assert.deepEqual((await get('/lib/downfile/nope/x')).json(), { msg: '获取文件失败', status: -1 });
  const linkOnly = L.user([50]);
  assert.equal((await L.call(linkOnly, 'getdownurl', { libid: lib.libid, fileid: pdf.file_id })).status, 1);
  const refused = await get(`/lib/downfile/${pdf.file_id}/x`, linkOnly);
  assert.equal(refused.status, 403);
  assert.deepEqual(refused.json(), { msg: '您没有访问权限', status: 403 });
  const viewer = L.user([28]);
  assert.equal((await get(`/lib/fileview/${pdf.file_id}/x`, viewer)).status, 200);
  assert.equal((await get(`/lib/downfile/${pdf.file_id}/x`, viewer)).status, 403);
  assert.equal((await srv.request({ path: `/lib/fileview/${pdf.file_id}/x` })).status, 401);
  // a link inside the library is never followed
  fs.symlinkSync('/etc/hostname', path.join(lib.path, 'linked.txt'));
  L.db.prepare("INSERT INTO karuv_libfiles (libid,file_id,p_file_id,name,type,path,deep,status) VALUES (?,'a'||hex(randomblob(19)),'root','linked.txt','file','/linked.txt',1,1)").run(lib.id);
  const linked = L.byPath(lib, '/linked.txt');
  assert.equal((await get(`/lib/fileview/${linked.file_id}/x`)).status, 404);
  L.db.prepare('DELETE FROM karuv_libfiles WHERE id=?').run(linked.id);
  fs.rmSync(path.join(lib.path, 'linked.txt'));
});

test('both streaming routes have a browser ask again each time; its conditionals are answered', async () => {
  const row = rows['/edit.txt'];
  for (const route of ['downfile', 'fileview']) {
    const p = `/lib/${route}/${row.file_id}/edit.txt`;
    const res = await get(p);
    assert.equal(res.status, 200, route);
    assert.equal(res.headers['cache-control'], 'no-cache', route);
    const again = await get(p, admin, { 'if-modified-since': res.headers['last-modified'] });
    assert.equal(again.status, 304, route);
    assert.equal(again.headers['cache-control'], 'no-cache', route);
  }
});

test('previews: app and web forms, sibling lists and their order', async () => {
  const a = rows['/pics/a.jpg'];
  const thumb = (r) => `${base()}/d/thumb/${r.content_hash}?type=mid`;
  const view = (r) => `${base()}/lib/fileview/${r.file_id}/${encodeURIComponent(r.name)}`;
  assert.deepEqual(await L.call(admin, 'getpreview', { type: 'app', libid: lib.libid, fileid: a.file_id }), { data: thumb(a), officeviewtype: 'custom', status: 1 });
  const mp3 = rows['/music/a.mp3'];
  assert.equal((await L.call(admin, 'getpreview', { type: 'app', libid: lib.libid, fileid: mp3.file_id })).data, view(mp3));
  L.db.prepare('UPDATE karuv_libfiles SET updatetime=? WHERE id=?').run(3000, rows['/pics/b.png'].id);
  L.db.prepare('UPDATE karuv_libfiles SET updatetime=? WHERE id=?').run(2000, rows['/pics/c.gif'].id);
  L.db.prepare('UPDATE karuv_libfiles SET updatetime=? WHERE id=?').run(1000, a.id);
  const web = { type: '', libid: lib.libid, fileid: a.file_id, category: 'images', pfileid: 'x', order_by: '', order_direction: '' };
  assert.deepEqual(await L.call(admin, 'getpreview', web), {
    officeviewtype: 'custom',
    preview: thumb(a),
    previewidlist: ['/pics/b.png', '/pics/c.gif', '/pics/a.jpg'].map((p) => rows[p].file_id),
    previewlist: ['/pics/b.png', '/pics/c.gif', '/pics/a.jpg'].map((p) => thumb(rows[p])),
    previewnamelist: null,
    status: 1,
  });
  const audio = await L.call(admin, 'getpreview', { ...web, fileid: mp3.file_id, category: 'audio', order_by: 'name', order_direction: 'ascend' });
  assert.deepEqual(audio.previewlist, [view(mp3), view(rows['/music/b.mp3'])]);
  assert.deepEqual(audio.previewnamelist, ['a.mp3', 'b.mp3']);
  assert.deepEqual(audio.previewidlist, [mp3.file_id, rows['/music/b.mp3'].file_id]);
  const doc = await L.call(admin, 'getpreview', { ...web, fileid: rows['/pics/notes.txt'].file_id, category: 'doc' });
  assert.deepEqual([doc.preview, doc.previewlist, doc.previewnamelist, doc.previewidlist], [view(rows['/pics/notes.txt']), null, null, null]);
  await L.refused(admin, 'getpreview', { ...web, order_by: 'nope', order_direction: 'ascend' }, '获取文件列表失败');
  await L.refused(admin, 'getpreview', { ...web, pfileid: '' }, '参数错误');
  await L.refused(admin, 'getpreview', { ...web, fileid: 'nope' }, '获取文件失败');
  srv.updateSettings({ office_view_type: 'onlyoffice' });
  assert.equal((await L.call(admin, 'getpreview', { ...web, category: 'doc' })).officeviewtype, 'onlyoffice');
  srv.updateSettings({ office_view_type: '' });
});

test('editor: saves text, hash and size; refusals', async () => {
  const f = rows['/edit.txt'];
  await L.ok(admin, 'saveeditor', { content: '中文字', fileid: f.file_id, libid: lib.libid }, '保存成功');
  assert.equal(fs.readFileSync(path.join(lib.path, 'edit.txt'), 'utf8'), '中文字');
  const row = L.row(f.file_id);
  assert.deepEqual([row.size, row.content_hash, row.name], [9, sha1('中文字'), 'edit.txt']);
  await L.refused(admin, 'saveeditor', { content: '', fileid: f.file_id, libid: lib.libid }, '参数错误');
  await L.refused(admin, 'saveeditor', { content: 'x', fileid: f.file_id, libid: '' }, '参数错误');
  await L.refused(admin, 'saveeditor', { content: 'x', fileid: f.file_id, libid: '999999' }, '资料库错误');
  await L.refused(admin, 'saveeditor', { content: 'x', fileid: rows['/pics'].file_id, libid: lib.libid }, '获取文件信息失败');
  assert.deepEqual(await L.call(admin, 'saveeditor', { content: 1 }, { http: 400 }), { msg: '数据提交错误', status: -1 });
  // a row in the bin is written inside the bin folder
  await L.ok(admin, 'deletefiles', { fileids: [f.file_id], libid: lib.libid });
  await L.ok(admin, 'saveeditor', { content: 'binned', fileid: f.file_id, libid: lib.libid }, '保存成功');
  assert.equal(fs.readFileSync(path.join(lib.path, 'trash', 'edit.txt'), 'utf8'), 'binned');
  L.agree(lib, 'editor');
});
