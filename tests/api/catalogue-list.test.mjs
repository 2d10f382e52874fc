// The read side of the catalogue: folder list, search, favourites and trash,
// one item, the user's drives, and the cover links per storage kind, against
// the real binary with rows written through tests/api/helpers/catalogue.mjs
// and OneDrive on the Graph mock.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { pause, poll } from './helpers/waits.mjs';

let srv;
let cat;
let mock;
let alice;
let bob;
let base;

before(async () => {
  mock = await startGraphMock();
  srv = await startServer();
  cat = new Catalogue(srv);
  alice = cat.addUser();
  bob = cat.addUser();
  base = `http://127.0.0.1:${srv.port}`;
});

after(async () => {
  cat?.close();
  await srv?.kill();
  await mock?.close();
});

// JSON as the server writes it: keys in the order built, "<", ">", "&" and
// the two line separators escaped.
const serverJson = (v) => JSON.stringify(v).replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
  .replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');

const ROUTES = { list: '/api/file/list', search: '/api/file/search', favlist: '/api/file/favlist', get: '/api/file/get' };

function call(route, body, user = alice) {
  return cat.post(user, ROUTES[route], body);
}

// The rows of a success reply; the envelope is checked byte for byte around
// them, with the count of every page's rows last.
async function page(route, body, user = alice) {
  const res = await call(route, body, user);
  assert.equal(res.status, 200, res.text);
  const reply = res.json();
  assert.equal(reply.status, 1, `${route} ${JSON.stringify(body)}: ${res.text}`);
  assert.ok(Number.isInteger(reply.total), res.text);
  assert.equal(res.text, `{"data":${serverJson(reply.data)},"msg":"获取成功","status":1,"total":${reply.total}}`);
  return reply;
}

const rows = async (route, body, user) => (await page(route, body, user)).data;

const names = async (route, body, user) => (await rows(route, body, user)).map((r) => r.name);

async function refused(route, body, msg, { user = alice, http = 200 } = {}) {
  const res = await call(route, body, user);
  assert.equal(res.status, http, `${route} ${JSON.stringify(body)}: ${res.text}`);
  assert.equal(res.text, JSON.stringify({ msg, status: -1 }), `${route} ${JSON.stringify(body)}`);
}

const coversByName = (data) => Object.fromEntries(data.map((r) => [r.name, r.cover]));

describe('the JSON form of a row', () => {
  let drive;
  let docs;
  let pic;
  let empty;

  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local'));
    docs = cat.folder(drive, 'docs', { share: 2, favorite: 1 });
    empty = cat.file(drive, 'empty.txt', { size: 0 });
    pic = cat.file(drive, 'a.jpg', { size: 2048, share: 1, content_type: 'image/jpeg', content_hash: 'ab'.repeat(20) });
    cat.file(drive, 'inside.txt', { parent: docs });
  });

  test('texts and numbers as the record gives them, empty keys left out, the five marks always present', async () => {
    const data = await rows('list', { driveid: String(drive.id), p_file_id: 'root', order_by: 'name', order_direction: 'ascend' });
    const common = (r) => ({ drive_id: String(drive.id), file_id: r.file_id, p_file_id: 'root', name: r.name });
    const times = (r) => ({ addtime: String(r.addtime), updatetime: String(r.updatetime), status: '1' });
    const marks = (r) => ({ special: 0, public: 0, share: r.share, favorite: r.favorite });
    const want = [
      { ...common(docs), ...times(docs), type: 'folder', path: '/docs', ...marks(docs), cover: '' },
      {
        ...common(pic), file_extension: 'jpg', ...times(pic), category: 'images', content_hash: pic.content_hash, content_hash_name: 'sha1',
        content_type: 'image/jpeg', size: 2048, type: 'file', path: '/a.jpg', ...marks(pic), cover: `${base}/d/thumb/${pic.content_hash}`,
      },
      {
        ...common(empty), file_extension: 'txt', ...times(empty), category: 'doc', content_hash: empty.content_hash, content_hash_name: 'sha1',
        type: 'file', path: '/empty.txt', ...marks(empty), cover: '',
      },
    ];
    // Key order counts: compare the texts.
    assert.deepEqual(data.map((r) => JSON.stringify(r)), want.map((r) => JSON.stringify(r)));
  });

  test('an empty folder is an empty array', async () => {
    const empty = cat.folder(drive, 'void');
    assert.deepEqual(await rows('list', { driveid: String(drive.id), p_file_id: empty.file_id }), []);
    assert.deepEqual(await rows('search', { driveid: String(drive.id), keywords: 'no such name' }), []);
    assert.deepEqual(await rows('favlist', { driveid: String(drive.id), type: 'trash' }), []);
  });

  test('GetFilesInfo answers the same form for one row', async () => {
    const res = await call('get', { driveid: String(drive.id), file_id: pic.file_id });
    assert.equal(res.status, 200);
    const list = await rows('list', { driveid: String(drive.id), p_file_id: 'root', keywords: 'a.jpg' });
    assert.equal(res.text, `{"data":${serverJson(list[0])},"msg":"获取成功","status":1}`);
  });
});

test('every list counts the rows of all its pages in `total`', async () => {
  const drive = cat.addDrive(alice, cat.addPolicy('local'));
  const id = String(drive.id);
  const docs = cat.folder(drive, 'docs');
  for (let i = 0; i < 5; i += 1) cat.file(drive, `note${i}.txt`, { parent: docs, favorite: i % 2 });
  cat.file(drive, 'pic.jpg', { parent: docs, favorite: 1 });
  cat.file(drive, 'gone.txt', { status: 0, p_file_id: 'trash', deep: 0 });
  cat.file(drive, 'other.txt');
  // Bob's rows are counted for no one else.
  cat.file(cat.addDrive(bob, cat.addPolicy('local')), 'note9.txt');
  const cases = [
    ['a folder', 'list', { p_file_id: docs.file_id }, 6],
    ['a category across the drive', 'list', { p_file_id: 'root', category: 'doc' }, 6],
    ['a folder by name', 'list', { p_file_id: docs.file_id, keywords: 'note' }, 5],
    ['a search', 'search', { keywords: 'note' }, 5],
    ['a search in a category', 'search', { keywords: 'p', category: 'images' }, 1],
    ['the favourites', 'favlist', { type: 'favorite' }, 3],
    ['the trash', 'favlist', { type: 'trash' }, 1],
  ];
  for (const [what, route, body, total] of cases) {
    const pages = [];
    for (let p = 1; p <= 3; p += 1) pages.push(await page(route, { driveid: id, ...body, page: p, limit: 2 }));
    assert.deepEqual(pages.map((r) => r.total), [total, total, total], what);
    assert.equal(pages.reduce((n, r) => n + r.data.length, 0), Math.min(total, 6), what);
  }
});

describe('request bodies', () => {
  let drive;
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local'));
    cat.file(drive, 'only.txt');
  });

  test('page and limit must be numbers, the other keys texts; a bad body is "数据获取失败" on all three lists', async () => {
    const id = String(drive.id);
    const bad = [
      '',
      ' ',
      '{"driveid":',
      '[]',
      '"text"',
      '7',
      JSON.stringify({ driveid: Number(id), p_file_id: 'root' }),
      JSON.stringify({ driveid: id, page: '1' }),
      JSON.stringify({ driveid: id, limit: true }),
      JSON.stringify({ driveid: id, page: 1.5 }),
      JSON.stringify({ driveid: id, keywords: ['x'] }),
      JSON.stringify({ driveid: id, type: {} }),
      JSON.stringify({ driveid: id, shareid: 5 }),
      JSON.stringify({ driveid: id, zhuangtai: 1 }),
    ];
    for (const route of ['list', 'search', 'favlist']) {
      for (const body of bad) await refused(route, body, '数据获取失败');
    }
  });

  test('undeclared keys of any type are ignored, absent and null keys read as empty, and a null body as an empty request', async () => {
    const id = String(drive.id);
    assert.deepEqual(await names('list', { driveid: id, p_file_id: 'root', extra: { a: [1] }, n: 5 }), ['only.txt']);
    assert.deepEqual(await names('list', { driveid: id, p_file_id: 'root', page: null, limit: null, keywords: null }), ['only.txt']);
    assert.deepEqual(await names('search', { driveid: id }), ['only.txt']);
    // Without a drive id nothing is listed and there is no drive.
    await refused('list', {}, '获取存储空间失败');
    await refused('list', 'null', '获取存储空间失败');
    await refused('favlist', 'null', '参数错误');
  });
});

describe('paging', () => {
  let drive;
  let folder;
  const files = [];
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local'));
    folder = cat.folder(drive, 'many');
    for (let i = 0; i < 120; i += 1) files.push(cat.file(drive, `f${String(i).padStart(3, '0')}.txt`, { parent: folder }));
  });

  test('pages below 1 are the first, limits below 1 are 50, no upper bound, and a page past the end is empty', async () => {
    const newest = files.map((f) => f.name).reverse();  // default order: updatetime descending
    const cases = [
      [{ page: 0, limit: 0 }, newest.slice(0, 50)],
      [{ page: -3, limit: -1 }, newest.slice(0, 50)],
      [{}, newest.slice(0, 50)],
      [{ page: 2 }, newest.slice(50, 100)],
      [{ page: 3, limit: 50 }, newest.slice(100)],
      [{ page: 4, limit: 50 }, []],
      [{ page: 2, limit: 7 }, newest.slice(7, 14)],
      [{ limit: 1000 }, newest],
      [{ page: 1, limit: 1 }, newest.slice(0, 1)],
      // (page - 1) × limit beyond 64 bits is past every table, not a wrapped offset.
      [{ page: 4611686018427387904, limit: 50 }, []],
    ];
    for (const [paging, want] of cases) {
      assert.deepEqual(await names('list', { driveid: String(drive.id), p_file_id: folder.file_id, ...paging }), want, JSON.stringify(paging));
    }
  });

  test('search and favourites page the same way', async () => {
    for (const f of files.slice(0, 60)) cat.set(f, { favorite: 1 });
    const fav = files.slice(0, 60).map((f) => f.name).reverse();
    assert.deepEqual(await names('favlist', { driveid: String(drive.id), type: 'favorite', page: 2, limit: 0 }), fav.slice(50));
    assert.deepEqual(await names('search', { driveid: String(drive.id), page: 0, limit: 3 }), files.slice(-3).map((f) => f.name).reverse());
  });
});

describe('order', () => {
  let drive;
  let dir;
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local'));
    dir = cat.folder(drive, 'ord');
    const t = 1700000000;
    cat.file(drive, 'a.txt', { parent: dir, size: 50, updatetime: t + 1 });
    cat.folder(drive, 'Zeta', { parent: dir, updatetime: t + 5 });
    cat.file(drive, 'B.txt', { parent: dir, size: 5, updatetime: t + 3 });
    cat.folder(drive, 'alpha', { parent: dir, updatetime: t + 2 });
    cat.file(drive, 'c.TXT', { parent: dir, size: 1, updatetime: t + 4 });
  });

  test('folders first, then the column asked for by bytes, or the newest first', async () => {
    const cases = [
      [{}, ['Zeta', 'alpha', 'c.TXT', 'B.txt', 'a.txt']],
      [{ order_by: 'name', order_direction: 'ascend' }, ['Zeta', 'alpha', 'B.txt', 'a.txt', 'c.TXT']],
      [{ order_by: 'name', order_direction: 'descend' }, ['alpha', 'Zeta', 'c.TXT', 'a.txt', 'B.txt']],
      [{ order_by: 'updatetime', order_direction: 'ascend' }, ['alpha', 'Zeta', 'a.txt', 'B.txt', 'c.TXT']],
      [{ order_by: 'id', order_direction: 'ascend' }, ['Zeta', 'alpha', 'a.txt', 'B.txt', 'c.TXT']],
      [{ order_by: 'size', order_direction: 'descend', type: 'folder' }, null],
      // Any other direction: the default, and order_by is not looked at.
      [{ order_by: 'name', order_direction: 'ASC' }, ['Zeta', 'alpha', 'c.TXT', 'B.txt', 'a.txt']],
      [{ order_by: 'no such column', order_direction: 'Ascend' }, ['Zeta', 'alpha', 'c.TXT', 'B.txt', 'a.txt']],
      [{ order_by: 'x; drop table karuv_files', order_direction: '' }, ['Zeta', 'alpha', 'c.TXT', 'B.txt', 'a.txt']],
    ];
    for (const [order, want] of cases) {
      const got = await names('list', { driveid: String(drive.id), p_file_id: dir.file_id, ...order });
      if (want) assert.deepEqual(got, want, JSON.stringify(order));
      else assert.deepEqual([...got].sort(), ['Zeta', 'alpha'], JSON.stringify(order));
    }
    // size descending among the files
    const bySize = await names('list', { driveid: String(drive.id), p_file_id: dir.file_id, order_by: 'size', order_direction: 'descend' });
    assert.deepEqual(bySize.slice(2), ['a.txt', 'B.txt', 'c.TXT']);
  });

  test('"ascend" or "descend" with a name outside the 27 columns is "获取失败", before the drive is looked at', async () => {
    const bad = ['nope', '', 'NAME', 'name desc', 'cover', 'uname', 'karuv_files.name'];
    for (const route of ['list', 'search', 'favlist']) {
      for (const order_by of bad) {
        for (const order_direction of ['ascend', 'descend']) {
          await refused(route, { driveid: String(drive.id), p_file_id: dir.file_id, type: 'favorite', order_by, order_direction }, '获取失败');
        }
      }
    }
    await refused('list', { driveid: '999999', order_by: 'nope', order_direction: 'ascend' }, '获取失败');
  });
});

describe('categories, keywords and folders only', () => {
  let drive;
  let photos;
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local', { thumb: 0 }));
    photos = cat.folder(drive, 'photos');
    cat.file(drive, 'sun.jpg', { parent: photos });
    cat.file(drive, 'Moon.PNG', { parent: photos });
    cat.file(drive, 'clip.mp4', { parent: photos });
    cat.folder(drive, 'Reports');
    for (const n of ['notes_2024.txt', 'notesX2024.txt', 'report final.pdf', 'Ärger.txt', '100%.txt']) cat.file(drive, n);
    cat.moveToTrash(cat.file(drive, 'old.jpg'));
  });

  const list = (body) => names('list', { driveid: String(drive.id), p_file_id: 'root', ...body });
  const sorted = async (p) => (await p).sort();

  test('GetFilesList: a category spans the drive whatever p_file_id says; folders only; LIKE on the name', async () => {
    const cases = [
      [{ category: 'images' }, ['Moon.PNG', 'sun.jpg']],
      [{ category: 'images', p_file_id: 'no such folder' }, ['Moon.PNG', 'sun.jpg']],
      [{ category: 'images', type: 'folder' }, []],
      [{ category: 'nothing' }, []],
      [{ category: 'video', keywords: 'CLIP' }, ['clip.mp4']],
      [{ type: 'folder' }, ['Reports', 'photos']],
      [{ type: 'folder', keywords: 'rep' }, ['Reports']],
      [{ type: 'file' }, ['100%.txt', 'notesX2024.txt', 'notes_2024.txt', 'report final.pdf', 'Reports', 'photos', 'Ärger.txt']],
      [{ keywords: 'notes_2024' }, ['notesX2024.txt', 'notes_2024.txt']],  // "_" is any one character
      [{ keywords: 'REPORT' }, ['Reports', 'report final.pdf']],           // ASCII letters fold
      [{ keywords: ' ' }, ['report final.pdf']],                            // a blank is not empty
      [{ keywords: '0%.' }, ['100%.txt', 'notesX2024.txt', 'notes_2024.txt']],
      [{ keywords: 'är' }, []],                                             // other letters do not
      [{ keywords: 'Är' }, ['Ärger.txt']],
      [{ keywords: '' }, ['100%.txt', 'notesX2024.txt', 'notes_2024.txt', 'report final.pdf', 'Reports', 'photos', 'Ärger.txt']],
      [{ p_file_id: photos.file_id, category: '' }, ['Moon.PNG', 'clip.mp4', 'sun.jpg']],
    ];
    for (const [body, want] of cases) assert.deepEqual(await sorted(list(body)), [...want].sort(), JSON.stringify(body));
  });

  test('GetSearchList: live files across the drive, by category and keywords; type and p_file_id are not read', async () => {
    const search = (body) => sorted(names('search', { driveid: String(drive.id), ...body }));
    const every = ['100%.txt', 'Moon.PNG', 'clip.mp4', 'notesX2024.txt', 'notes_2024.txt', 'report final.pdf', 'sun.jpg', 'Ärger.txt'];
    const cases = [
      [{}, every],
      [{ type: 'folder', p_file_id: photos.file_id }, every],
      [{ category: 'images' }, ['Moon.PNG', 'sun.jpg']],
      [{ category: 'images', keywords: 'o' }, ['Moon.PNG']],
      [{ keywords: 'rep' }, ['report final.pdf']],
      [{ category: 'folder' }, []],
    ];
    for (const [body, want] of cases) assert.deepEqual(await search(body), [...want].sort(), JSON.stringify(body));
  });
});

describe('favourites and the trash', () => {
  let drive;
  let trashed;
  let gone;
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local', { thumb: 0 }));
    cat.file(drive, 'plain.txt');
    const box = cat.folder(drive, 'box', { favorite: 1 });
    cat.file(drive, 'star.jpg', { favorite: 1 });
    cat.file(drive, 'deep.txt', { parent: box, favorite: 1 });
    trashed = cat.folder(drive, 'T');
    const sub = cat.folder(drive, 'sub', { parent: trashed });
    cat.file(drive, 'below.jpg', { parent: sub });
    cat.moveToTrash(trashed);
    gone = cat.moveToTrash(cat.file(drive, 'gone.jpg'));
    // A favourite mark on a trash row does not bring it into the favourites.
    cat.set(cat.moveToTrash(cat.file(drive, 'marked.txt')), { favorite: 1 });
  });

  const fav = (body) => names('favlist', { driveid: String(drive.id), ...body });

  test('"favorite" lists every live favourite of the drive, folders first; "trash" only the top of the trash', async () => {
    const cases = [
      [{ type: 'favorite' }, ['box', 'deep.txt', 'star.jpg']],
      [{ type: 'favorite', category: 'images' }, ['star.jpg']],
      [{ type: 'favorite', keywords: 'zzz' }, ['box', 'deep.txt', 'star.jpg']],
      [{ type: 'trash' }, ['T', 'gone.jpg', 'marked.txt']],
      [{ type: 'trash', category: 'images' }, ['gone.jpg']],
      [{ type: 'trash', keywords: 'zzz', p_file_id: trashed.file_id }, ['T', 'gone.jpg', 'marked.txt']],
    ];
    for (const [body, want] of cases) {
      const got = await fav(body);
      assert.deepEqual([...got].sort(), want, JSON.stringify(body));
      const folders = got.filter((n) => n === 'box' || n === 'T');
      assert.deepEqual(got.slice(0, folders.length), folders, 'folders first');
    }
    const [row] = await rows('favlist', { driveid: String(drive.id), type: 'trash', keywords: 'gone', category: 'images' });
    assert.equal(row.file_id, gone.file_id);
    assert.equal(row.status, '0');
    assert.equal(row.p_file_id, 'trash');
    assert.equal(row.path, '/trash/gone.jpg');
  });

  test('any other type is "参数错误", after the body is read and before anything else', async () => {
    for (const type of ['', 'Trash', 'trash ', 'favorites', 'folder']) {
      await refused('favlist', { driveid: String(drive.id), type }, '参数错误');
    }
    await refused('favlist', { driveid: '999999' }, '参数错误');
    await refused('favlist', { driveid: '999999', type: 'x', order_by: 'nope', order_direction: 'ascend' }, '参数错误');
    await refused('favlist', { type: 5 }, '数据获取失败');
  });

  test('the trash is not in the folder lists or the search', async () => {
    assert.deepEqual((await names('list', { driveid: String(drive.id), p_file_id: 'trash' })), []);
    assert.deepEqual((await names('list', { driveid: String(drive.id), p_file_id: trashed.file_id })), []);
    assert.ok(!(await names('search', { driveid: String(drive.id) })).some((n) => ['gone.jpg', 'below.jpg', 'marked.txt'].includes(n)));
  });
});

describe('GetFilesInfo', () => {
  let drive;
  let other;
  let file;
  let folder;
  let trashed;
  let child;
  let bobDrive;
  let bobFile;
  before(() => {
    drive = cat.addDrive(alice, cat.addPolicy('local'));
    other = cat.addDrive(alice, cat.addPolicy('local'));
    folder = cat.folder(drive, 'folder');
    file = cat.file(drive, 'pic.heic', { parent: folder });
    trashed = cat.folder(drive, 'bin');
    child = cat.file(drive, 'in-bin.txt', { parent: trashed });
    cat.moveToTrash(trashed);
    bobDrive = cat.addDrive(bob, cat.addPolicy('local'));
    bobFile = cat.file(bobDrive, 'bob.txt');
  });

  const get = (body, user) => call('get', body, user);

  test('one live row of the user\'s drive', async () => {
    for (const row of [file, folder]) {
      const res = await get({ driveid: String(drive.id), file_id: row.file_id });
      const { data } = res.json();
      assert.equal(res.json().status, 1, res.text);
      assert.equal(data.file_id, row.file_id);
      assert.equal(data.path, row.path);
      assert.equal(data.cover, '', 'heic has no cover on a local drive');
      assert.ok(!('deep' in data) && !('id' in data) && !('uid' in data));
    }
  });

  test('trash rows, other drives and other users\' rows are "获取失败"', async () => {
    const cases = [
      { driveid: String(drive.id), file_id: trashed.file_id },
      { driveid: String(drive.id), file_id: child.file_id },
      { driveid: String(other.id), file_id: file.file_id },
      { driveid: String(drive.id), file_id: bobFile.file_id },
      { driveid: String(bobDrive.id), file_id: bobFile.file_id },
      { driveid: String(drive.id) },
      { driveid: String(drive.id), file_id: null },
      {},
    ];
    for (const body of cases) await refused('get', body, '获取失败');
    await refused('get', 'null', '获取失败');
  });

  test('a body that is not an object of texts is HTTP 400 "数据提交错误"', async () => {
    const cases = [
      { driveid: drive.id, file_id: file.file_id },
      { driveid: String(drive.id), file_id: [file.file_id] },
      { driveid: String(drive.id), file_id: file.file_id, page: 1 },
      { driveid: String(drive.id), file_id: file.file_id, extra: { a: 'b' } },
      { driveid: String(drive.id), file_id: file.file_id, flag: true },
      '', '{', '[]', '"x"', '12',
    ];
    for (const body of cases) await refused('get', body, '数据提交错误', { http: 400 });
  });

  test('the drive must be the user\'s and keep its policy', async () => {
    const lost = cat.addPolicy('local');
    const orphan = cat.addDrive(alice, lost);
    const row = cat.file(orphan, 'x.txt');
    assert.equal((await get({ driveid: String(orphan.id), file_id: row.file_id })).json().status, 1);
    assert.equal((await rows('list', { driveid: String(orphan.id), p_file_id: 'root' })).length, 1);
    cat.db.prepare('DELETE FROM karuv_ploy WHERE id=?').run(lost.id);
    await refused('get', { driveid: String(orphan.id), file_id: row.file_id }, '获取存储空间失败');
    await refused('list', { driveid: String(orphan.id), p_file_id: 'root' }, '获取存储空间失败');
  });
});

describe('whose drive', () => {
  test('another user\'s drive, a missing one or no number is "获取存储空间失败" on every list', async () => {
    const bobDrive = cat.addDrive(bob, cat.addPolicy('local'));
    cat.file(bobDrive, 'secret.txt', { favorite: 1 });
    assert.deepEqual(await names('list', { driveid: String(bobDrive.id), p_file_id: 'root' }, bob), ['secret.txt']);
    for (const driveid of [String(bobDrive.id), '999999', 'abc', '', '-1']) {
      await refused('list', { driveid, p_file_id: 'root' }, '获取存储空间失败');
      await refused('search', { driveid }, '获取存储空间失败');
      await refused('favlist', { driveid, type: 'favorite' }, '获取存储空间失败');
    }
  });

  test('GetDriveList: the user\'s drives of every kind in id order, with the policy path and every other key empty', async () => {
    const carol = cat.addUser();
    const local = cat.addPolicy('local', { path: './carol' });
    const od = cat.addOneDrivePolicy(mock);
    const a = cat.addDrive(carol, local, { name: '本地', capacity: 5 * 2 ** 30, addtime: 1700000001 });
    const b = cat.addDrive(carol, od, { name: 'od', capacity: 1, addtime: 1700000002 });
    const gone = cat.addPolicy('oss');
    const c = cat.addDrive(carol, gone, { name: 'no policy', addtime: 1700000003 });
    cat.db.prepare('DELETE FROM karuv_ploy WHERE id=?').run(gone.id);
    cat.addDrive(bob, local);
    const drive = (d, path) => ({
      id: d.id, uid: carol.id, username: '', ployid: 0, ployname: '', name: d.name, type: d.type, path, addby: '', capacity: d.capacity,
      addtime: d.addtime, region: '', endpoint: '', accesskeyid: '', accesskeysecret: '', bucket: '', domain: '', alc: '', thumb: 0,
    });
    const res = await cat.get(carol, '/api/file/getdrivelist');
    assert.equal(res.status, 200);
    assert.equal(res.text, `{"data":${serverJson([drive(a, './carol'), drive(b, '/karuv'), drive(c, '')])},"msg":"获取成功","status":1}`);

    const dave = cat.addUser();
    assert.equal((await cat.get(dave, '/api/file/getdrivelist')).text, '{"data":[],"msg":"获取成功","status":1}');
    assert.equal((await srv.get('/api/file/getdrivelist')).status, 401);
  });
});

// ---- covers -----------------------------------------------------------------

const COVER_OSS = 'image/auto-orient,1/resize,m_mfit,w_250,h_100/quality,q_80';
const COVER_OBS = 'image/resize,m_mfit,w_250,h_100/quality,q_80';
const COVER_COS = 'imageMogr2/thumbnail/250x/format/jpg/interlace/1/quality/80';
const COVER_QINIU = 'imageView2/2/w/250/q/75';
const IMAGES = ['a.jpg', 'b.heic', 'c.ico', 'd.icon'];

// A fresh drive of `kind` holding the image rows, a text file and a folder.
function coverDrive(kind, fields = {}) {
  const policy = kind === 'onedrive' ? cat.addOneDrivePolicy(mock, fields) : cat.addPolicy(kind, fields);
  const drive = cat.addDrive(alice, policy);
  const byName = {};
  for (const n of [...IMAGES, 'e.txt']) byName[n] = cat.file(drive, n);
  cat.folder(drive, 'dir');
  return { drive, policy, byName };
}

const listRoot = (drive) => rows('list', { driveid: String(drive.id), p_file_id: 'root' });
const getOne = async (drive, row) => {
  const res = await call('get', { driveid: String(drive.id), file_id: row.file_id });
  assert.equal(res.json().status, 1, res.text);
  return res.json().data.cover;
};

// Shape of a signed link: host, decoded path, the expiry and signature
// parameters, the processing value.
function assertSigned(link, { host, object, expiry, signature, extra = {} }, what) {
  assert.ok(link, `${what}: a cover`);
  const u = new URL(link);
  assert.equal(u.host, host, what);
  assert.equal(decodeURIComponent(u.pathname), `/${object}`, what);
  const expires = Number(u.searchParams.get(expiry));
  assert.ok(expires > Date.now() / 1000, `${what}: ${expiry} in the future (${link})`);
  assert.ok(u.searchParams.get(signature), `${what}: ${signature}`);
  for (const [k, v] of Object.entries(extra)) assert.equal(u.searchParams.get(k), v, `${what}: ${k}`);
  return expires;
}

describe('covers', () => {
  test('local: the thumbnail route by content hash, cover extensions only; thumb 0 gives none', async () => {
    const { drive, byName } = coverDrive('local');
    const covers = coversByName(await listRoot(drive));
    assert.deepEqual(covers, {
      dir: '', 'a.jpg': `${base}/d/thumb/${byName['a.jpg'].content_hash}`, 'b.heic': '', 'c.ico': '',
      'd.icon': `${base}/d/thumb/${byName['d.icon'].content_hash}`, 'e.txt': '',
    });
    assert.equal(await getOne(drive, byName['b.heic']), '');
    // The base address is the request's own.
    const res = await srv.request({
      method: 'POST', path: ROUTES.list, headers: { ...alice.headers, host: 'files.example.org', 'x-forwarded-proto': 'https' },
      body: JSON.stringify({ driveid: String(drive.id), p_file_id: 'root', keywords: 'a.jpg' }),
    });
    assert.equal(res.json().data[0].cover, `https://files.example.org/d/thumb/${byName['a.jpg'].content_hash}`);

    const off = coverDrive('local', { thumb: 0 });
    assert.ok((await listRoot(off.drive)).every((r) => r.cover === ''));
  });

  // Public buckets: texts. Every image gets one, whatever its extension.
  const PUBLIC = [
    ['oss', {}, (o) => `https://karuv-oss.oss-cn-hangzhou.aliyuncs.com/${o}?x-oss-process=${COVER_OSS}`],
    ['oss', { domain: 'https://img.example.com' }, (o) => `https://img.example.com/${o}?x-oss-process=${COVER_OSS}`],
    ['obs', {}, (o) => `https://karuv-obs.obs.cn-north-4.myhuaweicloud.com/${o}?x-image-process=${COVER_OBS}`],
    ['cos', {}, (o) => `https://karuv-1250000000.cos.ap-guangzhou.myqcloud.com/${o}?${COVER_COS}`],
    ['qiniu', {}, (o) => `https://qn.example.com/${o}?${COVER_QINIU}`],
  ];
  for (const [kind, fields, link] of PUBLIC) {
    test(`${kind} public${fields.domain ? ' with a domain' : ''}: unsigned links on every image`, async () => {
      const { drive, byName } = coverDrive(kind, { alc: 'public', ...fields });
      const data = await listRoot(drive);
      const covers = coversByName(data);
      for (const n of IMAGES) assert.equal(covers[n], link(byName[n].object), n);
      assert.equal(covers['e.txt'], '');
      assert.equal(covers.dir, '');
      assert.equal(data.find((r) => r.name === 'a.jpg').object, byName['a.jpg'].object, 'object is listed on object stores');
      assert.equal(await getOne(drive, byName['b.heic']), link(byName['b.heic'].object));
    });
  }

  test('oss private: signed for 600 s with the cover process, on every image', async () => {
    const { drive, byName } = coverDrive('oss');
    const covers = coversByName(await listRoot(drive));
    for (const n of IMAGES) {
      const expires = assertSigned(covers[n], {
        host: 'karuv-oss.oss-cn-hangzhou.aliyuncs.com', object: byName[n].object, expiry: 'Expires', signature: 'Signature',
        extra: { OSSAccessKeyId: 'LTAI5tFixture', 'x-oss-process': COVER_OSS },
      }, n);
      assert.ok(Math.abs(expires - (Date.now() / 1000 + 600)) < 30, `${n}: 600 s`);
    }
    assert.equal(covers['e.txt'], '');
  });

  test('obs private: signed for 3600 s with the cover process, on every image', async () => {
    const { drive, byName } = coverDrive('obs');
    const covers = coversByName(await listRoot(drive));
    for (const n of IMAGES) {
      const expires = assertSigned(covers[n], {
        host: 'karuv-obs.obs.cn-north-4.myhuaweicloud.com', object: byName[n].object, expiry: 'Expires', signature: 'Signature',
        extra: { AccessKeyId: 'HPUAFixture', 'x-image-process': COVER_OBS },
      }, n);
      assert.ok(Math.abs(expires - (Date.now() / 1000 + 3600)) < 30, `${n}: 3600 s`);
    }
  });

  test('cos private: presigned for an hour, cover extensions only', async () => {
    const { drive, byName } = coverDrive('cos');
    const covers = coversByName(await listRoot(drive));
    for (const n of ['a.jpg', 'd.icon']) {
      const link = covers[n];
      assert.ok(link.endsWith(`&${COVER_COS}`), link);
      const u = new URL(link);
      assert.equal(u.host, 'karuv-1250000000.cos.ap-guangzhou.myqcloud.com');
      assert.equal(decodeURIComponent(u.pathname), `/${byName[n].object}`);
      assert.equal(u.searchParams.get('q-ak'), 'AKIDFixture');
      assert.ok(u.searchParams.get('q-signature'));
      const [from, to] = u.searchParams.get('q-sign-time').split(';').map(Number);
      assert.equal(to - from, 3600);
    }
    assert.equal(covers['b.heic'], '');
    assert.equal(covers['c.ico'], '');
    assert.equal(await getOne(drive, byName['b.heic']), '', 'GetFilesInfo keeps the extension rule on cos');
  });

  test('qiniu private: the download token over the processed link, on every image', async () => {
    const { drive, byName } = coverDrive('qiniu');
    const covers = coversByName(await listRoot(drive));
    for (const n of IMAGES) {
      const m = /^(https:\/\/qn\.example\.com\/(.+)\?imageView2\/2\/w\/250\/q\/75&e=(\d+))&token=qn-ak:(.+)$/.exec(covers[n]);
      assert.ok(m, covers[n]);
      assert.equal(m[2], byName[n].object);
      assert.ok(Math.abs(Number(m[3]) - (Date.now() / 1000 + 600)) < 30);
      const sig = crypto.createHmac('sha1', 'qn-sk').update(m[1]).digest('base64').replace(/\+/g, '-').replace(/\//g, '_');
      assert.equal(m[4], sig, 'HMAC-SHA1 of the link, URL-safe Base64 with its padding');
    }
  });

  test('upyun: the leech token over the cover path; cover extensions in the lists, any image in GetFilesInfo', async () => {
    const { drive, byName } = coverDrive('upyun');
    const covers = coversByName(await listRoot(drive));
    const check = (link, row) => {
      const m = /^https:\/\/up\.example\.com\/(.+!\/fw\/250)\?_upt=([0-9a-f]{8})(\d+)$/.exec(link);
      assert.ok(m, link);
      assert.equal(m[1], `${row.object}!/fw/250`);
      const digest = crypto.createHash('md5').update(`leech-secret&${m[3]}&/${m[1]}`).digest('hex');
      assert.equal(m[2], digest.slice(12, 20));
    };
    check(covers['a.jpg'], byName['a.jpg']);
    check(covers['d.icon'], byName['d.icon']);
    assert.equal(covers['b.heic'], '');
    assert.equal(covers['c.ico'], '');
    check(await getOne(drive, byName['b.heic']), byName['b.heic']);
    check(await getOne(drive, byName['c.ico']), byName['c.ico']);
    assert.equal(await getOne(drive, byName['e.txt']), '');

    const open = coverDrive('upyun', { region: '' });
    const link = coversByName(await listRoot(open.drive))['a.jpg'];
    assert.equal(link, `https://up.example.com/${open.byName['a.jpg'].object}!/fw/250`, 'no region, no token');
  });

  test('s3 and unknown kinds: no covers', async () => {
    for (const kind of ['s3', 'ftp']) {
      const { drive, byName } = coverDrive(kind);
      assert.ok((await listRoot(drive)).every((r) => r.cover === ''), kind);
      assert.equal(await getOne(drive, byName['a.jpg']), '');
    }
  });

  test('onedrive: one thumbnail per image, all awaited; one that fails leaves only its own cover empty', async () => {
    const { drive, policy, byName } = coverDrive('onedrive');
    for (const n of ['a.jpg', 'b.heic', 'c.ico', 'e.txt']) mock.seed(byName[n].object.replace(/^\//, ''), 'x');
    // d.icon is not on the service: its thumbnail call fails.
    const from = mock.requests.length;
    const covers = coversByName(await listRoot(drive));
    for (const n of ['a.jpg', 'b.heic', 'c.ico']) {
      const item = mock.item(byName[n].object.replace(/^\//, ''));
      assert.equal(covers[n], `${mock.origin}/thumb/${item.id}`, n);
    }
    assert.equal(covers['d.icon'], '');
    assert.equal(covers['e.txt'], '');
    const thumbs = mock.requests.slice(from).filter((r) => r.path.endsWith('/thumbnails'));
    assert.equal(thumbs.length, 3, 'thumbnails asked for images only');
    assert.ok(thumbs.every((r) => r.rawQuery === 'select=c250x250_crop'));
    assert.equal(await getOne(drive, byName['a.jpg']), covers['a.jpg']);
    assert.equal(policy.name, 'onedrive');
  });

  test('onedrive: covers stop with a request whose client has gone', async () => {
    // 100 images: the first 64 thumbnail calls go out side by side, the rest
    // only after those; a client that leaves ends the calls in flight and
    // keeps the rest from starting.
    const { drive } = coverDrive('onedrive');
    const many = [];
    for (let i = 0; i < 100; i += 1) many.push(cat.file(drive, `p${String(i).padStart(3, '0')}.jpg`));
    for (const r of many) mock.seed(r.object.replace(/^\//, ''), 'x');
    const thumbCalls = () => mock.requests.filter((r) => r.path.endsWith('/thumbnails')).length;
    const from = thumbCalls();
    mock.thumbDelayMs = 1500;
    try {
      const body = JSON.stringify({ driveid: String(drive.id), p_file_id: 'root', limit: 200 });
      const sock = net.connect({ port: srv.port, host: '127.0.0.1' });
      await new Promise((resolve) => sock.once('connect', resolve));
      sock.write(`POST /api/file/list HTTP/1.1\r\nHost: x\r\nAuthorization: ${alice.headers.authorization}\r\n`
        + `Content-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`);
      await poll(() => thumbCalls() - from >= 64, { ms: 10000, every: 20 });
      assert.equal(thumbCalls() - from, 64, 'the first calls went out');
      sock.destroy();
      // Long enough for the first calls to have been answered and the rest sent.
      await pause(2500);
      assert.equal(thumbCalls() - from, 64, 'no call starts after the client left');
    } finally {
      mock.thumbDelayMs = 0;
    }
    // The server goes on answering.
    assert.equal((await listRoot(coverDrive('local').drive)).length, 6);
  });

  test('set-up failures end the reply, also on a page without images, only where a client is needed', async () => {
    const emptyDrive = (kind, fields) => cat.addDrive(alice, kind === 'onedrive' ? cat.addOneDrivePolicy(mock, fields) : cat.addPolicy(kind, fields));
    const failing = [
      ['oss', { endpoint: '' }, '链接oss失败'],
      ['oss', { endpoint: 'bad host!', alc: 'secret' }, '链接oss失败'],
      ['obs', { endpoint: '' }, '链接obs失败'],
      ['onedrive', { endpoint: '::no url::' }, '无法初始化 OneDrive 客户端'],
      ['onedrive', { name: 'local' }, '获取策略错误'],
    ];
    for (const [kind, fields, msg] of failing) {
      const drive = emptyDrive(kind, fields);
      if (fields.name) cat.db.prepare('UPDATE karuv_drive SET type=? WHERE id=?').run('onedrive', drive.id);
      for (const [route, body] of [['list', { p_file_id: 'root' }], ['search', {}], ['favlist', { type: 'favorite' }], ['favlist', { type: 'trash' }]]) {
        await refused(route, { driveid: String(drive.id), ...body }, msg);
      }
      const row = cat.file(drive, 'any.txt');
      await refused('get', { driveid: String(drive.id), file_id: row.file_id }, msg);
      // Without covers no client is made.
      cat.db.prepare('UPDATE karuv_ploy SET thumb=0 WHERE id=?').run(drive.ployid);
      assert.deepEqual(await names('list', { driveid: String(drive.id), p_file_id: 'root' }), ['any.txt'], `${kind} thumb 0`);
    }

    // Kinds whose covers need no client, and a refused OSS bucket name, still answer.
    const answering = [
      ['oss', { bucket: 'Bad_Bucket' }],
      ['s3', { region: '' }],
      ['cos', { accesskeyid: '', accesskeysecret: '' }],
      ['upyun', { accesskeyid: '', bucket: '' }],
    ];
    for (const [kind, fields] of answering) {
      const { drive } = coverDrive(kind, fields);
      const data = await listRoot(drive);
      assert.equal(data.length, 6, `${kind} ${JSON.stringify(fields)}`);
      if (kind !== 'upyun') assert.ok(data.every((r) => r.cover === ''), `${kind}: no covers`);
    }
  });

  test('covers that need no client are given even when that client cannot be made', async () => {
    const cases = [
      ['oss', { alc: 'public', endpoint: '', domain: 'https://img.example.com' }, (o) => `https://img.example.com/${o}?x-oss-process=${COVER_OSS}`],
      ['oss', { alc: 'public', bucket: 'Bad_Bucket', domain: 'https://img.example.com' }, (o) => `https://img.example.com/${o}?x-oss-process=${COVER_OSS}`],
      ['obs', { alc: 'public', endpoint: '', domain: 'https://obs.example.com' }, (o) => `https://obs.example.com/${o}?x-image-process=${COVER_OBS}`],
      ['cos', { alc: 'public', accesskeyid: '', accesskeysecret: '' }, (o) => `https://karuv-1250000000.cos.ap-guangzhou.myqcloud.com/${o}?${COVER_COS}`],
      ['qiniu', { alc: 'public', region: '' }, (o) => `https://qn.example.com/${o}?${COVER_QINIU}`],
    ];
    for (const [kind, fields, link] of cases) {
      const { drive, byName } = coverDrive(kind, fields);
      const covers = coversByName(await listRoot(drive));
      assert.equal(covers['a.jpg'], link(byName['a.jpg'].object), `${kind} ${JSON.stringify(fields)}`);
    }
  });
});

describe('name searches over many rows', () => {
  // Names that an index of three-character runs could answer wrongly: runs
  // broken by wildcards, letters in other cases, characters beyond ASCII,
  // names changed, removed or written by another process after they were
  // first indexed. Every page and total must be what LIKE over the rows gives.
  test('pages and totals are those of LIKE over the rows, after every change to the names', async () => {
    const drive = cat.addDrive(alice, cat.addPolicy('local', { thumb: 0, path: './files' }));
    const folder = cat.folder(drive, 'Reports 2024');
    fs.mkdirSync(cat.onDisk(drive, folder.path), { recursive: true });
    const made = [];
    for (let i = 0; i < 40; i += 1) {
      const n = ['report', 'REPORT', 'rEpOrTs', 'Ärger', 'ärger', 'repo_rt', 'rep%ort', 'x'][i % 8];
      made.push(cat.file(drive, `${n}-${i}.txt`, i % 3 ? { parent: folder } : {}));
    }
    const want = (keywords, where = '') => cat.db.prepare(`SELECT name FROM karuv_files WHERE uid=? AND drive_id=? AND status=1 AND type='file'${where}
      AND name LIKE ? ORDER BY type DESC, updatetime DESC`).all(alice.id, drive.id, `%${keywords}%`).map((r) => r.name);
    const patterns = ['report', 'REPORT', 'epor', 'rep_rt', 'repo_rt', 'rep%ort', 'p%r', 'Ärg', 'ärg', 'rger-1', 'e', 'po', '-3', '%', '_', 'no such name', 'renamed', 'by-hand', 'later', 'ÄRGER-n'];
    const check = async (when) => {
      for (const keywords of patterns) {
        const all = want(keywords);
        const got = [];
        for (let p = 1; p <= Math.ceil(all.length / 7) || p === 1; p += 1) {
          const reply = await page('search', { driveid: String(drive.id), keywords, page: p, limit: 7 });
          assert.equal(reply.total, all.length, `total of "${keywords}" ${when}`);
          got.push(...reply.data.map((r) => r.name));
        }
        assert.deepEqual(got, all, `pages of "${keywords}" ${when}`);
        const inFolder = await rows('list', { driveid: String(drive.id), p_file_id: folder.file_id, keywords, limit: 100 });
        assert.deepEqual(inFolder.map((r) => r.name), want(keywords, ` AND p_file_id='${folder.file_id}'`), `the folder by "${keywords}" ${when}`);
      }
    };
    await check('at first');
    for (const [i, name] of [[0, 'renamed-report.txt'], [9, 'plain.txt'], [17, 'ÄRGER-new.txt']]) {
      fs.writeFileSync(cat.onDisk(drive, made[i].path), 'x');
      const reply = (await cat.post(alice, '/api/file/rename', { driveid: String(drive.id), fileid: made[i].file_id, name })).json();
      assert.equal(reply.status, 1, JSON.stringify(reply));
    }
    await check('after renames');
    cat.db.prepare('UPDATE karuv_files SET name=? WHERE id=?').run('report-by-hand.txt', made[1].id);
    cat.db.prepare('DELETE FROM karuv_files WHERE id=?').run(made[2].id);
    cat.file(drive, 'later report.txt');
    await check('after writes of another process');
  });
});
