// Opening files of the administrator's local drive from the file browser:
// the picture gallery through the thumbnail route (HEIC photos among the
// pictures, each paired with its own row), the audio playlist and
// the video player on the stream route, the text editor that saves, the
// office viewer hand-off and downloads; refusals shown with their message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { keptToken, query as queryDb, requestedAddresses, until } from './helpers/browser.mjs';
import { driveSuite, notice, onDisk as diskPath, setStatus, sha1, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
let scratch;
driveSuite((s) => ({ srv, browser, scratch } = s));

const query = (sql, ...args) => queryDb(srv, sql, ...args);
const onDisk = (p) => diskPath(srv, p);
const store = (parent, items) => storeItems(srv, parent, items);

function picture(name, width, height) {
  const p = path.join(scratch, name);
  execFileSync('vips', ['gaussnoise', p, String(width), String(height)]);
  return fs.readFileSync(p);
}

// Mono 16-bit PCM, a tone the media element can decode.
function wav(seconds, rate = 8000) {
  const data = Buffer.alloc(seconds * rate * 2);
  for (let i = 0; i < seconds * rate; i += 1) data.writeInt16LE(Math.round(Math.sin(i / 8) * 8000), i * 2);
  const h = Buffer.alloc(44);
  h.write('RIFF', 0);
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8);
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(1, 20);
  h.writeUInt16LE(1, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * 2, 28);
  h.writeUInt16LE(2, 32);
  h.writeUInt16LE(16, 34);
  h.write('data', 36);
  h.writeUInt32LE(data.length, 40);
  return Buffer.concat([h, data]);
}

const signInAdmin = (t) => signInToFiles(browser, srv, t);

async function openFolder(page, folder) {
  await page.getByTestId(`file-open-${folder.file_id}`).click();
  await page.getByTestId('crumb-1').getByText(folder.name).waitFor();
}

// What the gallery shows once the picture has arrived.
async function shown(page) {
  const img = page.getByTestId('gallery-image');
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="gallery-image"]');
    return el && el.complete && el.naturalWidth > 0;
  });
  return {
    src: await img.getAttribute('src'),
    width: await img.evaluate((el) => el.naturalWidth),
    count: await page.getByTestId('gallery-count').innerText(),
  };
}

test('the gallery pages through the folder\'s pictures, the middle copies of wide ones', async (t) => {
  const [pics] = store(null, [['pics', null]]);
  const [wide, mid, narrow] = store(pics, [
    ['wide.jpg', picture('wide.jpg', 1600, 1000)],
    ['mid.png', picture('mid.png', 600, 400)],
    ['narrow.jpg', picture('narrow.jpg', 300, 200)],
  ]);
  store(pics, [['notes.txt', Buffer.from('not a picture')]]);
  const page = await signInAdmin(t);
  await openFolder(page, pics);

  // Newest first: narrow, mid, wide; the gallery opens at the one clicked,
  // and the tab is titled with the picture shown.
  const screenTitle = await page.title();
  const titled = (name) => page.waitForFunction((n) => document.title.startsWith(`${n} - `), name);
  await page.getByTestId(`file-view-${mid.file_id}`).click();
  const thumb = (row) => `${srv.base}/d/thumb/${row.hash}?type=mid`;
  assert.deepEqual(await shown(page), { src: thumb(mid), width: 600, count: '2 / 3' });
  await titled('mid.png');
  await page.getByTestId('gallery-next').click();
  assert.deepEqual(await shown(page), { src: thumb(wide), width: 1200, count: '3 / 3' });
  await titled('wide.jpg');
  await page.getByTestId('gallery-next').click();
  assert.deepEqual(await shown(page), { src: thumb(narrow), width: 300, count: '1 / 3' });
  await titled('narrow.jpg');
  await page.getByTestId('gallery-prev').click();
  assert.equal((await shown(page)).src, thumb(wide));
  await titled('wide.jpg');

  // The strip shows the small copies.
  const coverWidth = (i) => page.waitForFunction((n) => {
    const el = document.querySelector(`[data-testid="gallery-cover-${n}"]`);
    return el && el.complete && el.naturalWidth > 0 && el.naturalWidth;
  }, i).then((h) => h.jsonValue());
  assert.deepEqual([await coverWidth(0), await coverWidth(1), await coverWidth(2)], [250, 250, 250]);
  await page.getByTestId('gallery-cover-0').click();
  assert.equal((await shown(page)).src, thumb(narrow));
  await page.keyboard.press('Escape');
  await page.getByTestId('gallery').waitFor({ state: 'hidden' });
  // Closed, the tab names the screen again.
  await page.waitForFunction((t) => document.title === t, screenTitle);

  // A picture gone to the trash since the list was shown.
  setStatus(srv, narrow.file_id, 0);
  await page.getByTestId(`file-view-${narrow.file_id}`).click();
  await notice(page, '获取文件失败').waitFor();
  assert.equal(await page.getByTestId('gallery').count(), 0);
});

test('pictures whose times tie, two of one content: each opens under its own name, place and tab title', async (t) => {
  const [tied] = store(null, [['tied', null]]);
  const stripes = picture('色条.png', 300, 200);
  const widths = { '色条.png': 300, '色条副本.png': 300, '竖图2.jpg': 200, '照片1.jpg': 320 };
  // Dropped in at once: one update time for all four.
  const rows = store(tied, [
    ['色条.png', stripes],
    ['色条副本.png', stripes],
    ['竖图2.jpg', picture('竖图2.jpg', 200, 300)],
    ['照片1.jpg', picture('照片1.jpg', 320, 240)],
  ], { at: Math.floor(Date.now() / 1000) - 60 });
  const page = await signInAdmin(t);
  await openFolder(page, tied);
  const listed = await page.locator('[data-testid^="file-view-"]').evaluateAll((els) => els.map((el) => el.dataset.testid.slice('file-view-'.length)));
  assert.equal(listed.length, 4);
  const thumb = (row) => `${srv.base}/d/thumb/${row.hash}?type=mid`;
  for (const [i, id] of listed.entries()) {
    const row = rows.find((r) => r.file_id === id);
    await page.getByTestId(`file-view-${id}`).click();
    assert.deepEqual(await shown(page), { src: thumb(row), width: widths[row.name], count: `${i + 1} / 4` }, row.name);
    await page.locator('.ant-modal-title').filter({ hasText: row.name }).waitFor();
    assert.equal(await page.locator('.ant-modal-title').innerText(), row.name);
    await page.waitForFunction((n) => document.title.startsWith(`${n} - `), row.name);
    // Paging on names the neighbour the list shows.
    const next = rows.find((r) => r.file_id === listed[(i + 1) % 4]);
    await page.getByTestId('gallery-next').click();
    await page.waitForFunction((n) => document.title.startsWith(`${n} - `), next.name);
    assert.equal((await shown(page)).count, `${((i + 1) % 4) + 1} / 4`);
    await page.keyboard.press('Escape');
    await page.getByTestId('gallery').waitFor({ state: 'hidden' });
  }
});

test('a HEIC photo shows its JPEG copy; a picture that will not load offers its download', async (t) => {
  const [photos] = store(null, [['photos', null]]);
  const heicAt = path.join(scratch, 'photo.heic');
  execFileSync('vips', ['black', heicAt, '1600', '1000', '--bands', '3']);
  const whole = picture('坏图.jpg', 400, 300);
  const [photo, damaged] = store(photos, [['IMG_0001.heic', fs.readFileSync(heicAt)], ['坏图.jpg', whole.subarray(0, whole.length >> 1)]]);
  const page = await signInAdmin(t);
  await openFolder(page, photos);

  // Newest first: the damaged one, then the photo.
  await page.getByTestId(`file-view-${photo.file_id}`).click();
  assert.deepEqual(await shown(page), { src: `${srv.base}/d/thumb/${photo.hash}?type=mid`, width: 1200, count: '2 / 2' });
  await page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="gallery-cover-1"]');
    return el && el.complete && el.naturalWidth === 250;
  });
  await page.locator('[data-testid="gallery-cover-0"][data-broken="true"]').waitFor();

  await page.getByTestId('gallery-prev').click();
  await page.getByTestId('gallery-failed').waitFor();
  await page.waitForFunction((n) => document.title.startsWith(`${n} - `), damaged.name);
  const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('gallery-download').click()]);
  assert.equal(download.suggestedFilename(), damaged.name);
  assert.deepEqual(fs.readFileSync(await download.path()), damaged.bytes);
});

test('audio plays the folder as a playlist and seeks; video gets its stream with ranges', async (t) => {
  const [music] = store(null, [['music', null]]);
  const [one, two] = store(music, [['one.wav', wav(1)], ['two.wav', wav(2)]]);
  const [clip] = store(music, [['clip.mp4', crypto.randomBytes(4000)]]);
  const page = await signInAdmin(t);
  await openFolder(page, music);

  const view = (row) => `${srv.base}/d/view/${row.file_id}/${row.name}`;
  const audio = page.getByTestId('audio-player');
  const metadata = () => page.waitForFunction(() => {
    const el = document.querySelector('[data-testid="audio-player"]');
    return el && el.readyState >= 1 && el.duration;
  }).then((h) => h.jsonValue());

  await page.getByTestId(`file-view-${one.file_id}`).click();
  assert.equal(await audio.getAttribute('src'), view(one));
  assert.deepEqual(await page.getByTestId('playlist').locator('li').allInnerTexts(), ['two.wav', 'one.wav']);
  assert.equal(Math.round(await metadata()), 1);
  await page.getByTestId('playlist-item-0').click();
  await page.waitForFunction((src) => document.querySelector('[data-testid="audio-player"]')?.getAttribute('src') === src, view(two));
  assert.equal(Math.round(await metadata()), 2);
  const at = await audio.evaluate((el) => new Promise((resolve) => {
    el.pause();
    el.addEventListener('seeked', () => resolve(el.currentTime), { once: true });
    el.currentTime = 1.5;
  }));
  assert.ok(Math.abs(at - 1.5) < 0.1, String(at));
  await page.keyboard.press('Escape');

  await page.getByTestId(`file-view-${clip.file_id}`).click();
  const video = page.getByTestId('video-player');
  assert.equal(await video.getAttribute('src'), view(clip));
  // What the player asks for when it seeks.
  const part = await page.evaluate(async (src) => {
    const res = await fetch(src, { headers: { Range: 'bytes=1000-1099' } });
    return { status: res.status, range: res.headers.get('content-range'), bytes: [...new Uint8Array(await res.arrayBuffer())] };
  }, view(clip));
  assert.deepEqual(part, { status: 206, range: 'bytes 1000-1099/4000', bytes: [...clip.bytes.subarray(1000, 1100)] });
});

test('the editor saves the whole text over the file and the catalogue follows', async (t) => {
  const [notes] = store(null, [['notes.txt', Buffer.from('第一版\nline two\n')]]);
  const page = await signInAdmin(t);
  await page.getByTestId(`file-view-${notes.file_id}`).click();
  const text = page.getByTestId('editor-text');
  await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value.length > 0);
  assert.equal(await text.inputValue(), '第一版\nline two\n');

  const edited = '第二版\n\tindented line\nlast line without a break';
  await text.fill(edited);
  await page.getByTestId('editor-save').click();
  await notice(page, '保存成功').waitFor();
  const bytes = Buffer.from(edited);
  assert.deepEqual(fs.readFileSync(onDisk('/notes.txt')), bytes);
  const [row] = query('select content_hash,size from karuv_files where file_id=?', notes.file_id);
  assert.deepEqual([row.content_hash, Number(row.size)], [sha1(bytes), bytes.length]);

  // An empty text is refused; the file keeps its last save.
  await text.fill('');
  await page.getByTestId('editor-save').click();
  await notice(page, '参数错误').waitFor();
  assert.deepEqual(fs.readFileSync(onDisk('/notes.txt')), bytes);
  await page.getByTestId('editor-close').click();
  // Unsaved changes are asked about first.
  await page.locator('.ant-modal-confirm').getByText('文件已修改但尚未保存，确定关闭吗？').waitFor();
  await page.locator('.ant-modal-confirm .ant-btn-primary').click();
  await page.getByTestId('editor').waitFor({ state: 'hidden' });

  // Opened again, it reads the saved text.
  await page.getByTestId(`file-view-${notes.file_id}`).click();
  await page.waitForFunction((want) => document.querySelector('[data-testid="editor-text"]')?.value === want, edited);
});

test('code and settings files open as text in the editor, with the caret in the text', async (t) => {
  const files = [
    ['tool.py', 'print("你好")\n'],
    ['main.rs', 'fn main() {}\n'],
    ['util.cpp', 'int main() { return 0; }\n'],
    ['App.kt', 'fun main() = println("hi")\n'],
    ['Cargo.toml', '[package]\nname = "x"\n'],
    ['run.sh', 'echo hi\n'],
    ['notes.txt', 'plain\n'],
  ];
  const [folder] = store(null, [['代码', null]]);
  const rows = store(folder, files.map(([name, text]) => [name, Buffer.from(text)]));
  const page = await signInAdmin(t);
  await openFolder(page, folder);
  let downloads = 0;
  page.on('download', () => { downloads += 1; });
  for (const [i, [name, text]] of files.entries()) {
    await page.getByTestId(`file-view-${rows[i].file_id}`).click();
    await page.waitForFunction((want) => document.querySelector('[data-testid="editor-text"]')?.value === want, text);
    await page.waitForFunction(() => document.activeElement?.dataset.testid === 'editor-text');
    // What is typed goes into the text at once.
    await page.keyboard.type('#');
    assert.equal(await page.getByTestId('editor-text').inputValue(), `#${text}`, name);
    await page.getByTestId('editor-close').click();
    await page.locator('.ant-modal-confirm .ant-btn-primary').click();
    await page.getByTestId('editor').waitFor({ state: 'hidden' });
  }
  assert.equal(downloads, 0);
});

test('after a save the editor reads the saved text, opened again or after a reload', async (t) => {
  const [notes] = store(null, [['kept.txt', Buffer.from('the old text\n')]]);
  // Written long ago: a browser left to its own rules would take a copy it
  // holds as fresh for months.
  const longAgo = new Date('2020-01-01T00:00:00Z');
  fs.utimesSync(onDisk('/kept.txt'), longAgo, longAgo);
  const page = await signInAdmin(t);
  const text = page.getByTestId('editor-text');
  const open = async () => {
    await page.getByTestId(`file-view-${notes.file_id}`).click();
    await page.waitForFunction(() => document.querySelector('[data-testid="editor-text"]')?.value.length > 0);
    return text.inputValue();
  };
  const close = async () => {
    await page.getByTestId('editor-close').click();
    await page.getByTestId('editor').waitFor({ state: 'hidden' });
  };
  assert.equal(await open(), 'the old text\n');
  await text.fill('the new text\n');
  await page.getByTestId('editor-save').click();
  await notice(page, '保存成功').waitFor();
  await close();
  assert.equal(await open(), 'the new text\n', 'opened again');
  await close();
  await page.reload();
  await page.getByTestId('files-table').waitFor();
  assert.equal(await open(), 'the new text\n', 'after a reload');
});

test('downloads arrive under the stored name with the stored bytes; a gone file is refused', async (t) => {
  const [odd, plain] = store(null, [['a b#1.txt', Buffer.from('odd name\n')], ['data.bin', crypto.randomBytes(70000)]]);
  const page = await signInAdmin(t);
  const addresses = requestedAddresses(page);
  for (const row of [odd, plain]) {
    const arrived = page.waitForEvent('download');
    await page.getByTestId(`file-download-${row.file_id}`).click();
    const download = await arrived;
    assert.equal(download.suggestedFilename(), row.name);
    assert.deepEqual(fs.readFileSync(await download.path()), row.bytes, row.name);
  }
  // Names the browser has no viewer for download when opened.
  const arrived = page.waitForEvent('download');
  await page.getByTestId(`file-view-${plain.file_id}`).click();
  assert.equal((await arrived).suggestedFilename(), 'data.bin');
  // The drive's downloads go by the cookie as well.
  assert.ok(addresses.some((u) => new URL(u).pathname.startsWith('/d/file/')), addresses.join('\n'));
  assert.deepEqual(addresses.carrying(await keptToken(page)), []);

  setStatus(srv, plain.file_id, 0);
  await page.getByTestId(`file-download-${plain.file_id}`).click();
  await notice(page, '获取文件失败').waitFor();
});

test('office documents open in the configured viewer, which can fetch that file and holds no session token', async (t) => {
  const seen = [];
  const viewer = http.createServer(async (req, res) => {
    const src = new URL(req.url, 'http://viewer').searchParams.get('src');
    // The tab also asks for its icon.
    if (!src) {
      res.writeHead(404);
      res.end();
      return;
    }
    const got = await fetch(src).then(async (r) => ({ status: r.status, bytes: Buffer.from(await r.arrayBuffer()) }));
    seen.push({ src, ...got });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end('<title>viewer</title>');
  });
  await new Promise((r) => viewer.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => {
    viewer.close(r);
    viewer.closeAllConnections();
  }));
  srv.updateSettings({ office_view_type: 'custom', office_view_url: `http://127.0.0.1:${viewer.address().port}/view?src=` });

  const [report] = store(null, [['report.docx', crypto.randomBytes(3000)]]);
  const page = await signInAdmin(t);
  const opened = page.context().waitForEvent('page');
  await page.getByTestId(`file-view-${report.file_id}`).click();
  const tab = await opened;
  await tab.waitForURL(/\/view\?src=/);
  assert.equal(seen.length, 1);
  const src = new URL(seen[0].src);
  assert.equal(`${src.origin}${src.pathname}`, `${srv.base}/d/view/${report.file_id}/report.docx`);
  assert.deepEqual([...src.searchParams.keys()], ['viewtoken']);
  const token = await page.evaluate(() => localStorage.getItem('token'));
  assert.ok(token && !seen[0].src.includes(token), 'the session token stays in the browser');
  assert.equal(seen[0].status, 200);
  assert.deepEqual(seen[0].bytes, report.bytes);
  // The link opens that file only.
  const [other] = store(null, [['other.docx', crypto.randomBytes(100)]]);
  const elsewhere = await fetch(`${srv.base}/d/view/${other.file_id}/other.docx${src.search}`);
  assert.equal(elsewhere.status, 401);
});

test('where the viewer outside could not fetch the file from this server, the preview says so and offers the download', async (t) => {
  const viewers = [
    ['custom', 'https://view.officeapps.live.com/op/embed.aspx?src='],
    ['kkfileview', 'https://kk.example.com:8012'],
    ['onlyoffice', 'https://docs.example.com'],
  ];
  const [memo] = store(null, [['memo.docx', crypto.randomBytes(2000)]]);
  for (const [type, url] of viewers) {
    srv.updateSettings({ office_view_type: type, office_view_url: url });
    const page = await signInAdmin(t);
    const outside = [];
    page.context().on('request', (r) => {
      if (/^https?:/.test(r.url()) && !r.url().startsWith(srv.base)) outside.push(r.url());
    });
    await page.getByTestId(`file-view-${memo.file_id}`).click();
    const said = page.getByTestId('office-unreachable');
    await said.waitFor();
    assert.match(await said.innerText(), /本站地址（127\.0\.0\.1）为内网或本机地址，“memo\.docx”无法被外部预览服务访问/, type);
    const [download] = await Promise.all([page.waitForEvent('download'), page.getByTestId('office-download').click()]);
    assert.deepEqual(fs.readFileSync(await download.path()), memo.bytes, type);
    assert.deepEqual(outside, [], `${type}: nothing was asked of the viewer`);
    await until(() => page.context().pages().length === 1, `${type}: the blank tab closed`);
  }
  srv.updateSettings({ office_view_type: undefined, office_view_url: undefined });
});
