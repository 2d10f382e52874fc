// The notes routes against the real binary as the mobile app calls them:
// saving (adding and editing), the list by month and title keywords with
// its pages, deleting, and that one user never reads or changes another's
// notes. The server runs in a fixed zone (UTC+8) so that days are known.
process.env.TZ = 'Asia/Shanghai';

import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';

const EARLIEST = -62135596800;
const midnight = (y, m, d) => Date.UTC(y, m - 1, d) / 1000 - 8 * 3600;

let srv;
let cat;

before(async () => {
  srv = await startServer({ env: { TZ: 'Asia/Shanghai' } });
  cat = new Catalogue(srv);
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const post = (user, route, body) => cat.post(user, `/api/notes/${route}`, body);
const save = (user, body) => post(user, 'savenote', body);
const remove = (user, body) => post(user, 'deletenote', body);
const listed = async (user, body = {}) => {
  const res = await post(user, 'list', body);
  assert.equal(res.status, 200);
  const out = res.json();
  assert.equal(out.status, 1, res.text);
  return out.data;
};
const notesOf = (user) => cat.db.prepare('SELECT * FROM karuv_notes WHERE uid=? ORDER BY id').all(user.id);

function answered(res, msg, status = 1, http = 200) {
  assert.equal(res.status, http, res.text);
  assert.deepEqual(res.json(), { msg, status });
}

// Adds a note and answers its row.
async function added(user, body) {
  answered(await save(user, body), '添加成功');
  const rows = notesOf(user);
  return rows[rows.length - 1];
}

describe('save', () => {
  test('adds with the day at local midnight; edits renew the day and edittime', async () => {
    const user = cat.addUser();
    const before = Math.floor(Date.now() / 1000);
    const row = await added(user, { title: '周末', content: '去爬山', addtimefmt: '2024-05-03', feel: 3, uid: 'ignored', addtime: 1, feeling: 'x', weather: 'y' });
    assert.deepEqual({ ...row, id: 0, edittime: 0 }, {
      id: 0, uid: user.id, title: '周末', content: '去爬山', addtime: midnight(2024, 5, 3), edittime: 0, feel: 3, feeling: '', weather: '',
    });
    assert.ok(row.edittime >= before);

    answered(await save(user, { id: row.id, title: '', content: '  ', addtimefmt: '2024-06-01', feel: 0 }), '修改成功');
    const [edited] = notesOf(user);
    assert.deepEqual([edited.title, edited.content, edited.addtime, edited.feel], ['', '  ', midnight(2024, 6, 1), 0]);
  });

  test('an id of 0, below 0 or absent adds; an unreadable day is the earliest time', async () => {
    const user = cat.addUser();
    for (const [id, fmt] of [[0, '2024-13-01'], [-5, '2024/05/03'], [undefined, undefined], [0, '2023-02-29']]) {
      const row = await added(user, { id, content: 'c', addtimefmt: fmt });
      assert.equal(row.addtime, EARLIEST, `${id} ${fmt}`);
    }
    assert.equal(notesOf(user).length, 4);
    // A leap day is a day.
    assert.equal((await added(user, { content: 'c', addtimefmt: '2024-02-29' })).addtime, midnight(2024, 2, 29));
  });

  test('refusals: bind (HTTP 400), empty content, unknown or foreign ids', async () => {
    const owner = cat.addUser();
    const stranger = cat.addUser();
    const note = await added(owner, { title: 't', content: 'mine', addtimefmt: '2024-05-03' });
    const cases = [
      ['feel as text', { content: 'c', feel: '3' }, '数据提交错误', 400],
      ['id as text', { id: '1', content: 'c' }, '数据提交错误', 400],
      ['uid as a number', { uid: 5, content: 'c' }, '数据提交错误', 400],
      ['fractional id', { id: 1.5, content: 'c' }, '数据提交错误', 400],
      ['not an object', '[]', '数据提交错误', 400],
      ['empty content', { title: 't', content: '' }, '内容不能有空', 200],
      ['no content', { title: 't' }, '内容不能有空', 200],
      ['unknown id', { id: 99999999, content: 'c' }, '信息错误', 200],
    ];
    for (const [what, body, msg, http] of cases) {
      const res = await save(owner, body);
      assert.equal(res.status, http, what);
      assert.deepEqual(res.json(), { msg, status: -1 }, what);
    }
    answered(await save(stranger, { id: note.id, content: 'taken over' }), '信息错误', -1);
    assert.equal(notesOf(owner)[0].content, 'mine');
    assert.equal(notesOf(owner).length, 1);
    assert.equal(notesOf(stranger).length, 0);
  });
});

describe('list', () => {
  let user;
  const ids = {};
  before(async () => {
    user = cat.addUser();
    const make = async (key, body) => { ids[key] = (await added(user, { content: `text of ${key}`, ...body })).id; };
    await make('apr30', { title: 'April end', addtimefmt: '2024-04-30', feel: 1 });
    await make('may1', { title: 'May first', addtimefmt: '2024-05-01' });
    await make('may31a', { title: 'trip plan', addtimefmt: '2024-05-31', feel: 2 });
    await make('may31b', { title: 'TRIP photos', addtimefmt: '2024-05-31' });
    await make('jun1', { title: 'June', addtimefmt: '2024-06-01' });
    await make('dec31', { title: 'year end 50%', addtimefmt: '2024-12-31' });
    await make('lost', { title: 'no day', addtimefmt: 'someday' });
    await make('keyword in text', { title: 'plain', addtimefmt: '2024-05-10', content: 'a trip in the text' });
  });

  const names = (rows) => rows.map((r) => Object.keys(ids).find((k) => ids[k] === r.id));

  test('newest day first, newer id first on one day; the rows carry what is read', async () => {
    const rows = await listed(user);
    assert.deepEqual(names(rows), ['dec31', 'jun1', 'may31b', 'may31a', 'keyword in text', 'may1', 'apr30', 'lost']);
    const trip = rows.find((r) => r.id === ids.may31a);
    assert.deepEqual(trip, { id: ids.may31a, title: 'trip plan', content: 'text of may31a', addtime: midnight(2024, 5, 31), feel: 2 });
    // Key order as the record declares it; zero feel left out, an empty title kept.
    const res = await post(user, 'list', { month: '2024-06' });
    assert.equal(res.text, JSON.stringify({ data: [{ id: ids.jun1, title: 'June', content: 'text of jun1', addtime: midnight(2024, 6, 1) }], msg: '获取成功', status: 1 }));
  });

  test('a month holds its first to its last local day; an unreadable month is the earliest', async () => {
    assert.deepEqual(names(await listed(user, { month: '2024-05' })), ['may31b', 'may31a', 'keyword in text', 'may1']);
    assert.deepEqual(names(await listed(user, { month: '2024-04' })), ['apr30']);
    assert.deepEqual(names(await listed(user, { month: '2024-12' })), ['dec31']);
    assert.deepEqual(names(await listed(user, { month: '2024-5' })), ['lost']);
    assert.deepEqual(names(await listed(user, { month: 'never' })), ['lost']);
    assert.deepEqual(await listed(user, { month: '2023-01' }), []);
  });

  test('keywords match titles only, without case, with LIKE wildcards', async () => {
    assert.deepEqual(names(await listed(user, { keywords: 'trip' })), ['may31b', 'may31a']);
    assert.deepEqual(names(await listed(user, { keywords: 'trip', month: '2024-05' })), ['may31b', 'may31a']);
    assert.deepEqual(names(await listed(user, { keywords: '50%' })), ['dec31']);
    assert.deepEqual(names(await listed(user, { keywords: 'Ma_ first' })), ['may1']);
    assert.deepEqual(await listed(user, { keywords: "'; DROP TABLE karuv_notes; --" }), []);
  });

  test('pages and limits; bind failures', async () => {
    assert.deepEqual(names(await listed(user, { page: 2, limit: 3 })), ['may31a', 'keyword in text', 'may1']);
    assert.deepEqual(await listed(user, { page: 0, limit: 3 }), await listed(user, { page: 1, limit: 3 }));
    assert.deepEqual(await listed(user, { page: 9, limit: 3 }), []);
    answered(await post(user, 'list', { page: '1' }), '数据获取失败', -1);
    answered(await post(user, 'list', '{'), '数据获取失败', -1);
  });

  test('limit 0 lists 50', async () => {
    const many = cat.addUser();
    const insert = cat.db.prepare("INSERT INTO karuv_notes (uid,title,content,addtime) VALUES (?,'n','c',?)");
    for (let i = 0; i < 55; i += 1) insert.run(many.id, 1700000000 + i);
    const rows = await listed(many, { limit: 0 });
    assert.equal(rows.length, 50);
    assert.equal(rows[0].addtime, 1700000054);
  });

  test("another user's notes are never listed", async () => {
    const stranger = cat.addUser();
    assert.deepEqual(await listed(stranger), []);
    assert.deepEqual(await listed(stranger, { keywords: 'trip' }), []);
  });
});

describe('delete', () => {
  test('the owner deletes; ids of 0 or less, unknown and foreign ids are refused', async () => {
    const owner = cat.addUser();
    const stranger = cat.addUser();
    const keep = await added(owner, { content: 'keep' });
    const gone = await added(owner, { content: 'gone' });
    answered(await remove(stranger, { id: gone.id }), '信息错误', -1);
    answered(await remove(owner, { id: 0 }), '数据提交错误', -1);
    answered(await remove(owner, { id: -1 }), '数据提交错误', -1);
    answered(await remove(owner, {}), '数据提交错误', -1);
    answered(await remove(owner, { id: 99999999 }), '信息错误', -1);
    answered(await remove(owner, { id: String(gone.id) }), '数据提交错误', -1, 400);
    answered(await remove(owner, 'null'), '数据提交错误', -1, 400);
    assert.equal(notesOf(owner).length, 2);
    answered(await remove(owner, { id: gone.id }), '删除成功');
    assert.deepEqual(notesOf(owner).map((n) => n.id), [keep.id]);
    answered(await remove(owner, { id: gone.id }), '信息错误', -1);
  });
});

describe('bounds', () => {
  const MiB = 1024 * 1024;
  const TOO_LARGE = '单条笔记不能超过1MB';
  const FULL = '笔记总量不能超过64MB，请删除一些笔记后再试';

  test('a note holds at most 1 MiB of title and content (UTF-8 bytes), adding or editing', async () => {
    const user = cat.addUser();
    // content | title | answer
    const CASES = [
      ['a'.repeat(MiB), '', '添加成功'],
      ['a'.repeat(MiB - 2), '题', TOO_LARGE],  // 3 bytes of title
      ['a'.repeat(MiB - 3), '题', '添加成功'],
      ['中'.repeat(MiB / 3), 'x', '添加成功'],
      ['中'.repeat(MiB / 3 + 1), '', TOO_LARGE],
      ['a'.repeat(15 * MiB), '', TOO_LARGE],
    ];
    for (const [content, title, msg] of CASES) {
      answered(await save(user, { title, content, addtimefmt: '2024-05-03' }), msg, msg === TOO_LARGE ? -1 : 1);
    }
    assert.equal(notesOf(user).length, 3);
    const first = notesOf(user)[0];
    answered(await save(user, { id: first.id, content: 'b'.repeat(MiB + 1) }), TOO_LARGE, -1);
    assert.equal(notesOf(user)[0].content.length, MiB, 'the note stays as it was');
  });

  test("a user's notes hold at most 64 MiB in all; others are not held back; editing and deleting make room", async () => {
    const user = cat.addUser();
    const other = cat.addUser();
    const big = 'x'.repeat(MiB - 8);
    // 64 notes of 1 MiB minus 5 bytes with their titles.
    for (let i = 0; i < 64; i += 1) answered(await save(user, { title: `n${String(i).padStart(2, '0')}`, content: big }), '添加成功');
    // 320 bytes are left.
    answered(await save(user, { title: 'one', content: 'x'.repeat(318) }), FULL, -1);
    answered(await save(user, { title: 'one', content: 'x'.repeat(317) }), '添加成功');
    answered(await save(user, { title: '', content: 'y' }), FULL, -1);
    answered(await save(other, { title: '', content: big }), '添加成功');
    const rows = notesOf(user);
    assert.equal(rows.length, 65);
    // An edit may not grow past the bound; one that shrinks is taken.
    answered(await save(user, { id: rows[0].id, title: 'n00', content: `${big}z` }), FULL, -1);
    answered(await save(user, { id: rows[0].id, title: 'n00', content: 'small' }), '修改成功');
    answered(await save(user, { title: 'again', content: 'x'.repeat(MiB / 2) }), '添加成功');
    answered(await remove(user, { id: rows[1].id }), '删除成功');
    answered(await save(user, { title: 'after', content: 'x'.repeat(MiB / 2) }), '添加成功');
  });

  test('saves at once never pass the bound together', async () => {
    const user = cat.addUser();
    const insert = cat.db.prepare('INSERT INTO karuv_notes (uid,title,content,addtime) VALUES (?,?,?,0)');
    insert.run(user.id, '', 'x'.repeat(60 * MiB));
    const answers = await Promise.all(Array.from({ length: 8 }, () => save(user, { title: '', content: 'y'.repeat(MiB) })));
    const msgs = answers.map((r) => r.json().msg);
    assert.equal(msgs.filter((m) => m === '添加成功').length, 4, msgs.join());
    assert.equal(msgs.filter((m) => m === FULL).length, 4, msgs.join());
  });

  test('a list page holds at most 100 notes, whatever the limit asked', async () => {
    const user = cat.addUser();
    const insert = cat.db.prepare("INSERT INTO karuv_notes (uid,title,content,addtime) VALUES (?,'n','c',?)");
    for (let i = 0; i < 250; i += 1) insert.run(user.id, 1700000000 + i);
    for (const limit of [100, 101, 1000, 2 ** 40]) assert.equal((await listed(user, { limit })).length, 100, String(limit));
    const second = await listed(user, { page: 2, limit: 1000 });
    assert.deepEqual([second.length, second[0].addtime], [100, 1700000149], 'the pages count in the bound too');
    assert.equal((await listed(user, { page: 3, limit: 1000 })).length, 50);
  });

  test('a page of large notes comes whole and as it was stored', async () => {
    const user = cat.addUser();
    // Control characters take six bytes each in JSON.
    const content = `${'\u0001'.repeat(MiB / 2)}"\\${'中'.repeat(1000)}`;
    for (let i = 0; i < 5; i += 1) answered(await save(user, { title: `t${i}`, content, addtimefmt: `2024-05-0${i + 1}` }), '添加成功');
    const res = await post(user, 'list', { limit: 100 });
    const out = res.json();
    assert.deepEqual([out.status, out.msg, out.data.length], [1, '获取成功', 5]);
    assert.deepEqual(out.data.map((n) => n.title), ['t4', 't3', 't2', 't1', 't0']);
    assert.ok(out.data.every((n) => n.content === content));
    assert.ok(Object.keys(out).join() === 'data,msg,status');
  });
});

test('every route wants a token', async () => {
  for (const route of ['list', 'savenote', 'deletenote']) {
    const res = await srv.request({ method: 'POST', path: `/api/notes/${route}`, headers: { 'content-type': 'application/json' }, body: '{}' });
    assert.equal(res.status, 401, route);
  }
});
