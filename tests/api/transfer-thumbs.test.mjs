// The thumbnail cache through GET /d/thumb/:hash against the real binary:
// which widths get which copies, the copies' sizes and pixels as vipsheader
// and vips read them, the formats decoded (HEIC among them), who may fetch
// a hash, and every failure text of the route.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { makeWorkdir, setTestClock, startServer } from './helpers/server.mjs';
import { Catalogue, newFileId, now } from './helpers/catalogue.mjs';
import { png, convert, blank, blankPng, header, mean, withOrientation, sha1 } from './helpers/images.mjs';
import { until } from './helpers/waits.mjs';

let srv;
let cat;
let policy;
let alice;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  policy = cat.addPolicy('local', { path: './files' });
  alice = cat.localDrive(policy);
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

// An image row with its bytes on disk; the content hash is the bytes' SHA-1.
function image(owner, name, bytes, fields = {}, c = cat) {
  const row = c.file(owner.drive, name, { size: bytes.length, content_hash: sha1(bytes), ...fields });
  const p = c.onDisk(owner.drive, row.path);
  fs.mkdirSync(path.dirname(p), { recursive: true });
  fs.writeFileSync(p, bytes);
  return row;
}

const thumb = (user, hash, type) => srv.request({ path: `/d/thumb/${encodeURIComponent(hash)}${type ? `?type=${type}` : ''}`, headers: user.headers });
const rowsOf = (hash) => cat.db.prepare('SELECT id, thumb, middle FROM karuv_thumb WHERE hash=? ORDER BY id').all(hash);

function today() {
  const d = new Date();
  return `./thumb/${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()}`;
}

async function served(user, hash, type) {
  const res = await thumb(user, hash, type);
  assert.equal(res.status, 200, res.text);
  assert.ok(!res.headers['content-type'].startsWith('application/json'), `${hash} ${type}: ${res.text.slice(0, 80)}`);
  return res;
}

function assertRefused(res, msg) {
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.json(), { msg, status: -1 });
}

// Distinct content for each picture of the same size.
let seed = 0;
const jpegOf = (w, h) => {
  seed += 1;
  const s = seed;
  return convert(png(w, h, 3, (x, y) => [(x + s) % 256, (y * 3) % 256, s % 256]), 'jpg', '[Q=90]');
};

describe('widths', () => {
  // width x height | small copy | middle copy (null: none)
  const CASES = [
    [250, 100, null, null],
    [251, 100, [250, 100], null],
    [1200, 900, [250, 188], null],
    [1201, 900, [250, 187], [1200, 899]],
    [4000, 3000, [250, 188], [1200, 900]],
  ];
  for (const [w, h, small, middle] of CASES) {
    test(`${w}x${h}`, async () => {
      const bytes = w > 1500 ? blank(w, h, 'jpg') : jpegOf(w, h);
      const row = image(alice, `w${w}.jpg`, bytes);
      const plain = await served(alice.user, row.content_hash);
      const mid = await served(alice.user, row.content_hash, 'mid');
      assert.equal(plain.headers['content-type'], 'image/jpeg');
      assert.equal(mid.headers['content-type'], 'image/jpeg');
      const rows = rowsOf(row.content_hash);
      if (!small) {
        assert.deepEqual(rows, [], 'narrow images get no row');
        assert.ok(plain.body.equals(bytes) && mid.body.equals(bytes), 'the source is served as it is');
        return;
      }
      assert.equal(rows.length, 1);
      assert.equal(rows[0].thumb, `${today()}/${row.content_hash}.jpg`);
      assert.equal(rows[0].middle, middle ? `${today()}/${row.content_hash}_mid.jpg` : '');
      assert.ok(plain.body.equals(fs.readFileSync(path.join(srv.dir, rows[0].thumb))));
      const s = header(plain.body);
      assert.deepEqual([s.width, s.height, s.loader], [...small, 'jpegload']);
      if (middle) {
        const m = header(mid.body);
        assert.deepEqual([m.width, m.height], middle);
        assert.ok(mid.body.equals(fs.readFileSync(path.join(srv.dir, rows[0].middle))));
      } else {
        assert.ok(mid.body.equals(bytes), 'no middle copy: the middle form is the source');
      }
    });
  }

  test('the same content again makes nothing; a lost copy is dropped once and then made again', async () => {
    const bytes = jpegOf(1300, 400);
    const row = image(alice, 'again.jpg', bytes);
    const other = cat.localDrive(policy);
    image(other, 'copy.jpg', bytes);
    await served(alice.user, row.content_hash);
    const [first] = rowsOf(row.content_hash);
    const small = path.join(srv.dir, first.thumb);
    const stamp = fs.statSync(small).mtimeMs;
    await served(other.user, row.content_hash, 'mid');
    assert.deepEqual(rowsOf(row.content_hash), [first], 'one row for the hash');
    assert.equal(fs.statSync(small).mtimeMs, stamp, 'the copy is not written again');

    fs.rmSync(small);
    assertRefused(await thumb(alice.user, row.content_hash), '打开文件失败');
    assert.deepEqual(rowsOf(row.content_hash), [], 'the row of the lost copy is gone');
    const res = await served(alice.user, row.content_hash);
    assert.deepEqual([header(res.body).width, header(res.body).height], [250, 77]);
    assert.equal(rowsOf(row.content_hash).length, 1);
    assert.ok(fs.existsSync(small));
  });
});

describe('pixels', () => {
  test('each output pixel is the source pixel under its centre, no smoothing', async () => {
    // 1000 columns to 250: output column x samples source column 4x + 2.
    // One white column in four, at 4x + 2 or at 4x + 1: white or black
    // copies, where any averaging would give grey for both.
    for (const [offset, want] of [[2, 255], [1, 0]]) {
      const bytes = png(1000, 40, 1, (x) => [x % 4 === offset ? 255 : 0]);
      const row = image(alice, `stripes${offset}.png`, bytes);
      const res = await served(alice.user, row.content_hash);
      const h = header(res.body);
      assert.deepEqual([h.width, h.height, h.bands], [250, 10, 1], 'grey stays grey');
      assert.ok(Math.abs(mean(res.body) - want) < 3, `offset ${offset}: mean ${mean(res.body)}`);
    }
    // Rows the same way: 300 rows to 75, output row y samples 4y + 2.
    const rows = png(1000, 300, 1, (x, y) => [y % 4 === 2 ? 255 : 0]);
    const row = image(alice, 'rows.png', rows);
    const res = await served(alice.user, row.content_hash);
    assert.deepEqual([header(res.body).width, header(res.body).height], [250, 75]);
    assert.ok(mean(res.body) > 252, `rows: mean ${mean(res.body)}`);
  });

  test('transparent areas come out black; the copy is an RGB JPEG', async () => {
    // White everywhere, the right half fully transparent.
    const bytes = png(600, 100, 4, (x) => [255, 255, 255, x < 300 ? 255 : 0]);
    const row = image(alice, 'alpha.png', bytes);
    const res = await served(alice.user, row.content_hash);
    const h = header(res.body);
    assert.deepEqual([h.width, h.height, h.bands, h.loader], [250, 42, 3, 'jpegload']);
    assert.ok(Math.abs(mean(res.body) - 127.5) < 4, `half white, half black: ${mean(res.body)}`);
  });

  test('an orientation tag is not applied', async () => {
    const bytes = withOrientation(jpegOf(400, 300), 6);
    const row = image(alice, 'turned.jpg', bytes);
    const res = await served(alice.user, row.content_hash);
    assert.deepEqual([header(res.body).width, header(res.body).height], [250, 188]);
  });
});

describe('formats', () => {
  const picture = () => {
    seed += 1;
    const s = seed;
    return png(500, 200, 3, (x, y) => [x % 256, y, s % 256]);
  };
  // Told by content: a PNG named .jpg is a PNG; GIF, BMP and TIFF decode.
  const DECODED = [
    ['gif', 'a.gif', () => convert(picture(), 'gif')],
    ['bmp', 'a.bmp', () => convert(picture(), 'bmp')],
    ['tiff', 'a.jpeg', () => convert(picture(), 'tif')],
    ['png named jpg', 'b.jpg', () => picture()],
  ];
  for (const [what, name, make] of DECODED) {
    test(`${what}: copies made`, async () => {
      const row = image(alice, name, make());
      const res = await served(alice.user, row.content_hash);
      assert.equal(res.headers['content-type'], 'image/jpeg');
      assert.deepEqual([header(res.body).width, header(res.body).height, header(res.body).loader], [250, 100, 'jpegload']);
    });
  }

  test('HEIC and TIFF, which browsers do not show: both forms are JPEG copies at every width', async () => {
    // name | bytes | small copy | middle form
    const CASES = [
      ['wide.heic', blank(1600, 1000, 'heic'), [250, 156], [1200, 750]],
      ['photo.heic', blank(600, 400, 'heic'), [250, 167], [250, 167]],
      ['tiny.heic', blank(200, 120, 'heic'), [200, 120], [200, 120]],
      ['tiny.tif', convert(png(200, 80, 3, (x, y) => [x, y, 7]), 'tif'), [200, 80], [200, 80]],
    ];
    for (const [name, bytes, small, middle] of CASES) {
      const row = image(alice, name, bytes);
      for (const [type, want] of [[undefined, small], ['mid', middle]]) {
        const res = await served(alice.user, row.content_hash, type);
        assert.equal(res.headers['content-type'], 'image/jpeg', `${name} ${type}`);
        const h = header(res.body);
        assert.deepEqual([h.width, h.height, h.loader], [...want, 'jpegload'], `${name} ${type}`);
      }
      assert.equal(rowsOf(row.content_hash).length, 1, name);
    }
  });

  test('WebP fails at the header', async () => {
    const row = image(alice, 'a.webp', convert(picture(), 'webp'));
    assertRefused(await thumb(alice.user, row.content_hash), '生成缩略图失败3');
    assert.deepEqual(rowsOf(row.content_hash), []);
  });

  test('any extension is judged by content: pictures our decoders read get copies, others are refused, never served as they are', async () => {
    const jpeg = jpegOf(800, 600);
    const loud = image(alice, 'LOUD.JPG', jpeg);
    cat.set(loud, { file_extension: 'JPG' });
    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg" width="900" height="10"><script>x()</script></svg>');
    // name | bytes | small copy, or the refusal
    const CASES = [
      ['LOUD.JPG', loud, [250, 188]],
      ['scan.tif', image(alice, 'scan.tif', convert(picture(), 'tif', '[compression=deflate]')), [250, 100]],
      ['v.svg', image(alice, 'v.svg', svg), '生成缩略图失败3'],
      ['text.tif', image(alice, 'text.tif', Buffer.from('II*\0 not a TIFF after all')), '生成缩略图失败3'],
      // an ISO media file of another brand than HEIF's: a video
      ['clip.heic', image(alice, 'clip.heic', Buffer.from('\0\0\0\x18ftypmp42\0\0\0\0mp42isom', 'latin1')), '生成缩略图失败3'],
    ];
    for (const [name, row, want] of CASES) {
      for (const type of [undefined, 'mid']) {
        const res = await thumb(alice.user, row.content_hash, type);
        if (typeof want === 'string') {
          assertRefused(res, want);
          assert.deepEqual(rowsOf(row.content_hash), [], name);
          continue;
        }
        assert.equal(res.status, 200, res.text);
        assert.equal(res.headers['content-type'], 'image/jpeg', `${name} ${type}`);
        const h = header(res.body);
        assert.equal(h.loader, 'jpegload', `${name} ${type}`);
        assert.deepEqual([h.width, h.height], want, `${name} ${type}: the small copy, never the source`);
      }
      if (typeof want !== 'string') assert.equal(rowsOf(row.content_hash).length, 1, name);
    }
  });

  test('a cut JPEG fails at decoding', async () => {
    const whole = jpegOf(900, 600);
    const row = image(alice, 'cut.jpg', whole.subarray(0, Math.floor(whole.length / 2)));
    assertRefused(await thumb(alice.user, row.content_hash), '生成缩略图失败4');
  });

  test('a hash only a text file holds: nothing to serve, and no image for the middle form', async () => {
    const text = Buffer.from('just text');
    const row = image(alice, 'notes.txt', text);
    assertRefused(await thumb(alice.user, row.content_hash), '打开文件失败');
    assertRefused(await thumb(alice.user, row.content_hash, 'mid'), '图片不存在');
    assert.deepEqual(rowsOf(row.content_hash), []);
  });
});

describe('a picture\'s name over other content', () => {
  // notes.txt and its instant copy notes.jpg share one hash; the copy's
  // name says picture, its bytes are text, and they are never served.
  test('the middle form serves a source only when it reads as a picture', async () => {
    const text = Buffer.from('my passwords, in plain text\n');
    const txt = image(alice, 'notes.txt', text);
    const jpg = image(alice, 'notes.jpg', text, { content_hash: txt.content_hash });
    const small = jpegOf(900, 600);
    const real = image(alice, 'real.jpg', small);
    image(alice, 'real.txt', small, { content_hash: real.content_hash });
    // A cached copy of the hash, made before the bytes under the name changed.
    const swapped = image(alice, 'swapped.jpg', jpegOf(900, 600));
    await served(alice.user, swapped.content_hash);
    fs.writeFileSync(cat.onDisk(alice.drive, swapped.path), text);
    for (const type of ['mid', undefined]) {
      for (const row of [txt, jpg]) {
        const res = await thumb(alice.user, row.content_hash, type);
        assert.equal(res.status, 200);
        assert.equal(res.json().status, -1, `${type}: a failure, never the text`);
        assert.ok(!res.body.includes(text), `${type}: no byte of the text`);
      }
      const res = await served(alice.user, real.content_hash, type);
      assert.equal(header(res.body).loader, 'jpegload', `${type}: the real picture is served`);
    }
    assertRefused(await thumb(alice.user, swapped.content_hash, 'mid'), '生成缩略图失败3');
  });
});

describe('who may fetch a hash', () => {
  let owner;
  let row;
  let folderRow;
  before(() => {
    owner = cat.localDrive(policy);
    row = image(owner, 'private.jpg', jpegOf(600, 300));
    const folder = cat.folder(owner.drive, 'album');
    folderRow = image(owner, 'inside.jpg', jpegOf(640, 320), { parent: folder });
    owner.folder = folder;
  });

  function share(fields) {
    cat.db.prepare('INSERT INTO karuv_share (uid,drive_id,share_id,file_id,sharetype,touid,groupid,endtime,sharetime) VALUES (?,?,?,?,?,?,?,?,?)')
      .run(owner.user.id, owner.drive.id, newFileId(), fields.file.file_id, fields.type, fields.touid ?? 0, fields.groupid ?? 0, fields.endtime ?? 0, now());
  }

  test('a stranger reaches no source: nothing served, made or removed', async () => {
    const stranger = cat.addUser();
    for (const r of [row, folderRow]) {
      assertRefused(await thumb(stranger, r.content_hash), '图片不存在');
      assertRefused(await thumb(stranger, r.content_hash, 'mid'), '图片不存在');
      assert.deepEqual(rowsOf(r.content_hash), []);
    }
    assertRefused(await thumb(stranger, crypto.randomBytes(20).toString('hex')), '图片不存在');
  });

  test('user and group shares addressed to the caller, unexpired; a shared folder covers its live rows', async () => {
    const friend = cat.addUser();
    const member = cat.addUser();
    cat.db.prepare('UPDATE karuv_users SET group_id=? WHERE id=?').run(7, member.id);
    const late = cat.addUser();
    share({ file: row, type: 'user', touid: friend.id });
    share({ file: owner.folder, type: 'group', groupid: 7 });
    share({ file: row, type: 'user', touid: late.id, endtime: now() - 10 });
    share({ file: owner.folder, type: 'user', touid: late.id, endtime: now() - 10 });
    await served(friend, row.content_hash);
    assertRefused(await thumb(friend, folderRow.content_hash), '图片不存在');
    await served(member, folderRow.content_hash, 'mid');
    assertRefused(await thumb(member, row.content_hash), '图片不存在');
    assertRefused(await thumb(late, row.content_hash), '图片不存在');
    assertRefused(await thumb(late, folderRow.content_hash), '图片不存在');
    // A group of 0 is no group.
    const loner = cat.addUser();
    cat.db.prepare('UPDATE karuv_users SET group_id=0 WHERE id=?').run(loner.id);
    share({ file: row, type: 'group', groupid: 0 });
    assertRefused(await thumb(loner, row.content_hash), '图片不存在');
  });

  test('library rows: holders of a library right; a missing library', async () => {
    const libDir = path.join(srv.dir, 'library-one');
    fs.mkdirSync(libDir, { recursive: true });
    const lib = cat.db.prepare("INSERT INTO karuv_library (uid,name,path,addtime) VALUES (1,'team',?,?)").run(libDir, now());
    const bytes = jpegOf(700, 350);
    fs.writeFileSync(path.join(libDir, 'team.jpg'), bytes);
    const insertLib = cat.db.prepare(`INSERT INTO karuv_libfiles (uid,libid,file_id,p_file_id,name,file_extension,category,content_hash,type,path,size,status)
      VALUES (1,?,?,'root','team.jpg','jpg','images',?,'file',?,?,1)`);
    insertLib.run(Number(lib.lastInsertRowid), newFileId(), sha1(bytes), '/team.jpg', bytes.length);

    // The fixture's users are in group 1, which holds no rules.
    const outsider = cat.addUser();
    assertRefused(await thumb(outsider, sha1(bytes)), '图片不存在');
    const inGroup = (rules) => {
      const user = cat.addUser();
      const gid = Number(cat.db.prepare("INSERT INTO karuv_auth_group (title,status,rules) VALUES ('team',1,?)").run(rules).lastInsertRowid);
      cat.db.prepare('UPDATE karuv_users SET group_id=? WHERE id=?').run(gid, user.id);
      return user;
    };
    // Browsing (33, 34), previews (51) or the view route (28) of libraries.
    for (const rules of ['33', '34', '51', '28']) {
      const res = await served(inGroup(rules), sha1(bytes));
      assert.deepEqual([header(res.body).width, header(res.body).height], [250, 125], rules);
    }
    assertRefused(await thumb(inGroup('27,29,36'), sha1(bytes)), '图片不存在');
    const holder = inGroup('28');

    const lost = jpegOf(720, 360);
    insertLib.run(99999, newFileId(), sha1(lost), '/lost.jpg', lost.length);
    assertRefused(await thumb(holder, sha1(lost)), '资料库错误');
  });
});

describe('failures', () => {
  test('unsafe hashes', async () => {
    for (const hash of ['..', 'a..b', 'a\\b']) assertRefused(await thumb(alice.user, hash), '图片不存在');
  });

  test('the drive of the source is gone: 图片不存在2', async () => {
    const o = cat.localDrive(policy);
    const row = image(o, 'orphan.jpg', jpegOf(300, 300));
    cat.db.prepare('UPDATE karuv_drive SET ployid=? WHERE id=?').run(999999, o.drive.id);
    assertRefused(await thumb(o.user, row.content_hash), '图片不存在2');
    assertRefused(await thumb(o.user, row.content_hash, 'mid'), '图片不存在2');
  });

  test('the making steps in order: open, small copy, middle copy, row', async () => {
    const missing = cat.file(alice.drive, 'missing.jpg', { content_hash: sha1(Buffer.from('never written')) });
    assertRefused(await thumb(alice.user, missing.content_hash), '生成缩略图失败2');

    // A folder in place of a copy makes its saving fail.
    const folder = path.join(srv.dir, today());
    fs.mkdirSync(folder, { recursive: true });
    const a = image(alice, 'block-small.jpg', jpegOf(1300, 100));
    fs.mkdirSync(path.join(folder, `${a.content_hash}.jpg`));
    assertRefused(await thumb(alice.user, a.content_hash), '生成缩略图失败5');
    const b = image(alice, 'block-mid.jpg', jpegOf(1300, 100));
    fs.mkdirSync(path.join(folder, `${b.content_hash}_mid.jpg`));
    assertRefused(await thumb(alice.user, b.content_hash), '生成缩略图失败6');
    assert.deepEqual(rowsOf(a.content_hash), []);
    assert.deepEqual(rowsOf(b.content_hash), []);

    const c = image(alice, 'no-row.jpg', jpegOf(300, 100));
    cat.db.exec(`CREATE TRIGGER refuse_thumb BEFORE INSERT ON karuv_thumb WHEN NEW.hash='${c.content_hash}' BEGIN SELECT RAISE(ABORT, 'refused'); END`);
    try {
      assertRefused(await thumb(alice.user, c.content_hash), '生成缩略图失败7');
    } finally {
      cat.db.exec('DROP TRIGGER refuse_thumb');
    }
    // The copies stay and are written again by the next maker.
    assert.ok(fs.existsSync(path.join(folder, `${c.content_hash}.jpg`)));
    await served(alice.user, c.content_hash);
  });

  test('the thumbnail folder can\'t be made: 生成缩略图失败1', async () => {
    const thumbDir = path.join(srv.dir, 'thumb');
    const aside = path.join(srv.dir, 'thumb-aside');
    fs.renameSync(thumbDir, aside);
    fs.writeFileSync(thumbDir, 'a file where the folder goes');
    try {
      const row = image(alice, 'nofolder.jpg', jpegOf(300, 100));
      assertRefused(await thumb(alice.user, row.content_hash), '生成缩略图失败1');
    } finally {
      fs.rmSync(thumbDir);
      fs.renameSync(aside, thumbDir);
    }
  });
});

describe('bounds', () => {
  test('above 100 megapixels the header is refused, nothing decoded; up to it copies are made', async () => {
    // width x height | the reply
    const CASES = [
      [20000, 20000, '生成缩略图失败3'],
      [10001, 10000, '生成缩略图失败3'],
      [10000, 10000, [250, 250]],
    ];
    for (const [w, h, want] of CASES) {
      const bytes = blankPng(w, h);
      assert.ok(bytes.length < 1 << 20, 'small on disk');
      const row = image(alice, `huge${w}x${h}.png`, bytes);
      const res = await thumb(alice.user, row.content_hash);
      if (typeof want === 'string') {
        assertRefused(res, want);
        assert.deepEqual(rowsOf(row.content_hash), [], `${w}x${h}`);
        assert.ok(!fs.existsSync(path.join(srv.dir, today(), `${row.content_hash}.jpg`)), `${w}x${h}: no copy`);
      } else {
        assert.equal(res.status, 200, res.text);
        assert.deepEqual([header(res.body).width, header(res.body).height], want);
      }
    }
  });

  test('a decoder that holds the whole picture has a lower bound than one that streams it', async () => {
    // The same pixels in each pair: a progressive JPEG (held whole as DCT
    // coefficients, about 6 bytes a pixel at 4:4:4) against a baseline one
    // read row by row; GIF (libnsgif's RGBA frames, about 9 bytes a pixel)
    // above and below its bound; an interlaced 16-bit RGBA PNG (8 bytes a
    // pixel) against the same PNG row by row.
    const CASES = [
      ['progressive.jpg', blank(6000, 5000, 'jpg', 3, '[interlace,Q=95]'), '生成缩略图失败3'],
      ['baseline.jpg', blank(6000, 5000, 'jpg', 3, '[Q=95]'), [250, 208]],
      ['big.gif', blank(5000, 4000, 'gif'), '生成缩略图失败3'],
      ['fits.gif', blank(3000, 2000, 'gif'), [250, 167]],
      ['interlaced.png', blankPng(5000, 4500, { depth: 16, channels: 4, interlace: true }), '生成缩略图失败3'],
      ['rows.png', blankPng(5000, 4500, { depth: 16, channels: 4 }), [250, 225]],
    ];
    for (const [name, bytes, want] of CASES) {
      assert.ok(bytes.length < 1 << 20, `${name}: small on disk`);
      const row = image(alice, name, bytes);
      // Decoding tens of megapixels under the sanitizers takes a while.
      const res = await srv.request({ path: `/d/thumb/${row.content_hash}`, headers: alice.user.headers, timeoutMs: 180000 });
      if (typeof want === 'string') {
        assertRefused(res, want);
        assert.deepEqual(rowsOf(row.content_hash), [], name);
        assert.ok(!fs.existsSync(path.join(srv.dir, today(), `${row.content_hash}.jpg`)), `${name}: no copy`);
      } else {
        assert.equal(res.status, 200, `${name}: ${res.text.slice(0, 80)}`);
        assert.deepEqual([header(res.body).width, header(res.body).height], want, name);
      }
    }
  });

  test('thumbnails are made on a lane of at most two at once, never on the request workers', async () => {
    const lane = Math.min(os.availableParallelism(), 2);
    const rows = Array.from({ length: 20 }, (_, i) => image(alice, `lane${i}.jpg`, jpegOf(300, 100)));
    const text = cat.file(alice.drive, 'plain.txt', { size: 2 });
    fs.writeFileSync(cat.onDisk(alice.drive, text.path), 'ok');
    const folder = path.join(srv.dir, today());
    const made = () => rows.filter((r) => fs.existsSync(path.join(folder, `${r.content_hash}.jpg`))).length;
    // While the test holds the database's write lock, a maker writes its copy
    // and then waits for the lock to write its row.
    cat.db.exec('BEGIN IMMEDIATE');
    let answered = 0;
    let pending;
    try {
      pending = rows.map((r) => thumb(alice.user, r.content_hash).then((res) => { answered += 1; return res; }));
      await until(() => made() >= lane, { every: 20, what: 'the first copies' });
      const other = await srv.request({ path: `/d/view/${text.file_id}/plain.txt`, headers: alice.user.headers });
      assert.equal(other.text, 'ok');
      assert.equal(answered, 0, 'another route was answered while every thumbnail waited');
      assert.equal(made(), lane, 'no more makers than the lane holds');
    } finally {
      cat.db.exec('COMMIT');
    }
    for (const res of await Promise.all(pending)) {
      assert.equal(res.status, 200, res.text);
      assert.equal(res.headers['content-type'], 'image/jpeg');
    }
    assert.equal(made(), rows.length);
  });
});

describe('the day folder', () => {
  let clocked;
  let ccat;
  let owner;
  let clockFile;
  before(async () => {
    const dir = await makeWorkdir();
    clockFile = path.join(dir, 'clock-shift');
    clocked = await startServer({ dir, env: { KARUV_TEST_CLOCK_FILE: clockFile } });
    ccat = new Catalogue(clocked);
    owner = ccat.localDrive(ccat.addPolicy('local', { path: './files' }));
  });
  after(async () => {
    ccat?.close();
    await clocked?.kill();
  });

  test('the first two thumbnails of a day, made at once, both find the folder made', async () => {
    // Each round moves the server's clock back to a day with no folder yet
    // (a year back each time, so that the year and month are new too and the
    // window is wide; back, so that the caller's token stays valid).
    for (let day = 1; day <= 30; day += 1) {
      setTestClock(clockFile, String(-day * 366 * 86400));
      const rows = [0, 1].map((i) => image(owner, `day${day}-${i}.png`, png(300, 100, 1, (x) => [(x * day + i) % 256]), {}, ccat));
      const replies = await Promise.all(rows.map((r) => clocked.request({ path: `/d/thumb/${r.content_hash}`, headers: owner.user.headers })));
      for (const res of replies) assert.equal(res.headers['content-type'], 'image/jpeg', `day ${day}: ${res.text.slice(0, 80)}`);
    }
  });
});
