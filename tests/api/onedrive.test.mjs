// The OneDrive (Microsoft Graph) client and its consent, against a Graph and
// identity-platform mock: the client through tests/tools/onedrive_tool run in
// the server's working folder, the consent callback through the real server.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { BIN, startServer, openDb } from './helpers/server.mjs';
import { startGraphMock } from './helpers/graph-mock.mjs';
import { poll } from './helpers/waits.mjs';

const TOOLS_DIR = process.env.KARUV_TOOLS_DIR || path.dirname(BIN);
const TOOL = path.join(TOOLS_DIR, 'onedrive_tool');
const CLIENT_ID = 'b6f0c1d2-0000-4000-8000-0123456789ab';
const CLIENT_SECRET = 'Xy7~secret+/=';
const REDIRECT = 'http://127.0.0.1:3030/api/callback/onedrive/auth';
const MIB = 1048576;
const CHUNK = 5 * MIB;
const OK_REDIRECT = 'http://127.0.0.1:3030/setting/ploy?err=&msg=%E6%8E%88%E6%9D%83%E6%88%90%E5%8A%9F&status=1';

// One tool process: requests in, one JSON line out each; console lines on stderr.
class Tool {
  constructor(dir) {
    this.child = spawn(TOOL, [], { cwd: dir, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stderr = '';
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.waiting = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (l) => this.waiting.shift()?.resolve(JSON.parse(l)));
    this.child.on('exit', (code, signal) => {
      for (const w of this.waiting.splice(0)) w.reject(new Error(`tool ended (${code ?? signal})\n${this.stderr}`));
    });
  }

  // Console lines travel on stderr and may arrive after the reply on stdout:
  // waits (up to 5 s) until the text written since `mark` satisfies `pred`.
  async stderrSince(mark, pred) {
    await poll(() => pred(this.stderr.slice(mark)), { ms: 5000 });
    return this.stderr.slice(mark);
  }

  call(req) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`tool timed out on ${JSON.stringify(req).slice(0, 200)}\n${this.stderr}`)), 60000);
      this.waiting.push({
        resolve: (r) => { clearTimeout(timer); resolve(r); },
        reject: (e) => { clearTimeout(timer); reject(e); },
      });
      this.child.stdin.write(`${JSON.stringify(req)}\n`);
    });
  }

  close() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return Promise.resolve();
    return new Promise((resolve) => {
      this.child.once('exit', resolve);
      this.child.stdin.end();
    });
  }
}

function patternBytes(size) {
  const b = Buffer.alloc(size);
  for (let i = 0; i < size; i += 1) b[i] = i % 251;
  return b;
}

let srv;
let mock;
let db;

function addPolicy({ refresh = '', oddriver = '', title } = {}) {
  const info = db.prepare(`INSERT INTO karuv_ploy (title,name,status,path,endpoint,accesskeyid,accesskeysecret,bucket,domain,alc,odredirect,oddriver)
    VALUES (?,?,?,?,?,?,?,?,?,?,?,?)`).run(title ?? `od-${Math.random()}`, 'onedrive', 1, 'onedrive', mock.authority, refresh,
    CLIENT_SECRET, CLIENT_ID, mock.graph, 'private', REDIRECT, oddriver);
  return Number(info.lastInsertRowid);
}

const policyRow = (id) => db.prepare('SELECT accesskeyid, oddriver FROM karuv_ploy WHERE id=?').get(id);

before(async () => {
  mock = await startGraphMock({ clientId: CLIENT_ID, clientSecret: CLIENT_SECRET, redirectUri: REDIRECT });
  srv = await startServer();
  db = openDb(srv.dir);
});

after(async () => {
  db?.close();
  await srv?.kill();
  await mock?.close();
});

describe('Graph client', () => {
  let tool;
  let policy;
  const call = (req) => tool.call({ policy_id: policy, retry_pause_ms: 10, ...req });

  before(() => {
    mock.grantRefresh('rt-initial');
    policy = addPolicy({ refresh: 'rt-initial' });
    tool = new Tool(srv.dir);
  });
  after(() => tool.close());

  test('names with blanks, "#", "+", "%", "?" and Chinese letters are encoded and reach their item', async () => {
    const names = {
      'a b.txt': 'a%20b.txt',
      'x#1.txt': 'x%231.txt',
      'c++.txt': 'c++.txt',
      '100%.txt': '100%25.txt',
      'why?.md': 'why%3F.md',
      '猫 照片.jpg': '%E7%8C%AB%20%E7%85%A7%E7%89%87.jpg',
    };
    for (const [name, encoded] of Object.entries(names)) {
      const from = mock.requests.length;
      const put = await call({ op: 'simple_upload', path: `/files/1/${name}`, content: `body of ${name}` });
      assert.equal(put.ok, true, put.err);
      assert.equal(put.result.name, name);
      assert.equal(mock.item(`files/1/${name}`).content.toString(), `body of ${name}`);
      const sent = mock.requests.slice(from).find((r) => r.method === 'PUT');
      assert.equal(sent.url, `/v1.0/me/drive/root:/files/1/${encoded}:/content?@microsoft.graph.conflictBehavior=fail`);
      // With and without the leading "/" the same item answers.
      const a = await call({ op: 'get', path: `/files/1/${name}` });
      const b = await call({ op: 'get', path: `files/1/${name}` });
      assert.equal(a.ok, true, a.err);
      assert.equal(a.item.id, mock.item(`files/1/${name}`).id);
      assert.deepEqual(b.item, a.item);
    }
    assert.deepEqual(mock.violations, []);
  });

  test('every Graph request carries the bearer token and the JSON content type', async () => {
    const r = await call({ op: 'get', path: '/files/1/a b.txt' });
    assert.equal(r.ok, true, r.err);
    const graph = mock.graphRequests();
    assert.ok(graph.length > 0);
    for (const g of graph) {
      assert.match(g.headers.authorization, /^Bearer at-\d+-/);
      assert.equal(g.headers['content-type'], 'application/json');
    }
    // One refresh served every request of this process so far.
    assert.equal(mock.tokenCalls.filter((c) => c.form.grant_type === 'refresh_token').length, 1);
  });

  test('a failed request answers the service message; a reply that is no JSON prints it and fails', async () => {
    const missing = await call({ op: 'get', path: '/no/such file' });
    assert.deepEqual([missing.ok, missing.err], [false, 'The resource could not be found.']);
    mock.nextGraphReply = { status: 502, body: '<html>bad gateway</html>' };
    const mark = tool.stderr.length;
    const bad = await call({ op: 'get', path: '/files/1/a b.txt' });
    assert.equal(bad.ok, false);
    assert.notEqual(bad.err, '');
    const unknown = /Onedrive返回未知响应\[<html>bad gateway<\/html>\]/;
    assert.match(await tool.stderrSince(mark, (t) => unknown.test(t)), unknown);
  });

  test('content up to 4 MiB goes in one request, more in 5 MiB chunks with exact ranges', async () => {
    const cases = [
      { size: 4 * MIB, ranges: null },
      { size: 4 * MIB + 1, ranges: [`bytes 0-${4 * MIB}/${4 * MIB + 1}`] },
      { size: 2 * CHUNK + 1, ranges: [`bytes 0-${CHUNK - 1}/${2 * CHUNK + 1}`, `bytes ${CHUNK}-${2 * CHUNK - 1}/${2 * CHUNK + 1}`, `bytes ${2 * CHUNK}-${2 * CHUNK}/${2 * CHUNK + 1}`] },
    ];
    for (const c of cases) {
      const dst = `/big/${c.size} 大.bin`;
      const from = mock.requests.length;
      const r = await call({ op: 'upload', path: dst, size: c.size });
      assert.equal(r.ok, true, r.err);
      const sent = mock.requests.slice(from);
      const item = mock.item(dst.slice(1));
      assert.ok(item, `stored at ${dst}`);
      assert.ok(item.content.equals(patternBytes(c.size)), `content of ${c.size} bytes`);
      if (c.ranges === null) {
        assert.deepEqual(sent.map((s) => `${s.method} ${s.url}`), [`PUT /v1.0/me/drive/root:/big/${c.size}%20%E5%A4%A7.bin:/content?@microsoft.graph.conflictBehavior=fail`]);
        continue;
      }
      const session = sent.find((s) => s.url.endsWith(':/createUploadSession'));
      assert.equal(session.url, `/v1.0/me/drive/root:/big/${c.size}%20%E5%A4%A7.bin:/createUploadSession`);
      assert.deepEqual(JSON.parse(session.body), { item: { '@microsoft.graph.conflictBehavior': 'fail' } });
      const chunks = sent.filter((s) => s.path.startsWith('/upload/'));
      assert.deepEqual(chunks.map((s) => s.headers['content-range']), c.ranges);
      assert.deepEqual(chunks.map((s) => s.body.length), c.ranges.map((x) => {
        const [, a, b] = /bytes (\d+)-(\d+)/.exec(x);
        return Number(b) - Number(a) + 1;
      }));
    }
  });

  test('a file on disk goes up from the file itself, chunk by chunk', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'karuv-od-'));
    const fresh = new Tool(srv.dir);
    try {
      for (const size of [3 * MIB, 2 * CHUNK + 1]) {
        const file = path.join(dir, `down load ${size}.bin`);
        fs.writeFileSync(file, patternBytes(size));
        const dst = `/from disk/${size} #.bin`;
        const from = mock.requests.length;
        const r = await fresh.call({ policy_id: policy, op: 'upload', path: dst, file, size });
        assert.equal(r.ok, true, r.err);
        assert.ok(mock.item(dst.slice(1)).content.equals(patternBytes(size)), `content of ${size} bytes`);
        const puts = mock.requests.slice(from).filter((s) => s.method === 'PUT');
        assert.deepEqual(puts.map((s) => s.body.length), size > 4 * MIB ? [CHUNK, CHUNK, 1] : [size]);
        for (const s of puts) assert.equal(s.headers['content-length'], String(s.body.length));
        // No chunk buffer: the bytes travel from the file.
        assert.ok(r.rss_growth_kb < 2048, `peak memory grew by ${r.rss_growth_kb} KiB for ${size} bytes`);
      }
      const missing = await fresh.call({ policy_id: policy, op: 'upload', path: '/from disk/none.bin', file: path.join(dir, 'none'), size: 10 });
      assert.equal(missing.ok, false);
      const short = path.join(dir, 'short.bin');
      fs.writeFileSync(short, patternBytes(10));
      const shorter = await fresh.call({ policy_id: policy, op: 'upload', path: '/from disk/short.bin', file: short, size: 11 });
      assert.equal(shorter.ok, false);
      assert.equal(mock.item('from disk/short.bin'), null);
    } finally {
      await fresh.close();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  test('an existing item makes an upload fail with the service message', async () => {
    const r = await call({ op: 'upload', path: '/big/4194304 大.bin', size: 10 });
    assert.deepEqual([r.ok, r.err], [false, 'The specified item name already exists.']);
    const s = await call({ op: 'create_upload_session', path: '/big/4194305 大.bin' });
    assert.deepEqual([s.ok, s.err], [false, 'The specified item name already exists.']);
    const fresh = await call({ op: 'create_upload_session', path: 'big/new one.bin', conflict: 'replace' });
    assert.equal(fresh.ok, true, fresh.err);
    assert.match(fresh.upload_url, new RegExp(`^${mock.origin}/upload/`));
  });

  test('a chunk is tried three times, three seconds apart, then the upload fails', async () => {
    mock.failChunks = 3;
    const mark = tool.stderr.length;
    const t0 = Date.now();
    const r = await call({ op: 'upload', path: '/retry/fails.bin', size: CHUNK + 7, retry_pause_ms: 3000 });
    const took = Date.now() - t0;
    assert.deepEqual([r.ok, r.err], [false, 'chunk refused']);
    assert.ok(took >= 6000 && took < 15000, `took ${took} ms`);
    const failed = (t) => t.split('\n').filter((l) => l.includes('上传失败'));
    const lines = failed(await tool.stderrSince(mark, (t) => failed(t).length >= 2));
    assert.deepEqual(lines, ['分片 0上传失败(chunk refused)，3秒钟后重试', '分片 0上传失败(chunk refused)，3秒钟后重试']);
    assert.equal(mock.item('retry/fails.bin'), null);

    mock.failChunks = 2;
    const ok = await call({ op: 'upload', path: '/retry/works.bin', size: CHUNK + 7 });
    assert.equal(ok.ok, true, ok.err);
    assert.ok(mock.item('retry/works.bin').content.equals(patternBytes(CHUNK + 7)));
  });

  test('a cancelled upload stops before its first chunk', async () => {
    const from = mock.requests.length;
    const mark = tool.stderr.length;
    const r = await call({ op: 'upload', path: '/cancel/x.bin', size: CHUNK + 1, cancel: 1 });
    assert.deepEqual([r.ok, r.err], [false, '客户端取消操作']);
    assert.match(await tool.stderrSince(mark, (t) => /OneDrive 客户端取消/.test(t)), /OneDrive 客户端取消/);
    assert.equal(mock.requests.slice(from).filter((s) => s.path.startsWith('/upload/')).length, 0);
  });

  test('a caller that gives up mid-upload ends the chunk in flight, which is not tried again', async () => {
    mock.chunkDelayMs = 4000;
    try {
      const from = mock.requests.length;
      const mark = tool.stderr.length;
      const t0 = Date.now();
      const r = await call({ op: 'upload', path: '/cancel/late.bin', size: CHUNK + 1, cancel_after_ms: 500, retry_pause_ms: 3000 });
      const took = Date.now() - t0;
      assert.deepEqual([r.ok, r.err], [false, '客户端取消操作']);
      assert.ok(took < 3000, `took ${took} ms`);
      assert.match(await tool.stderrSince(mark, (t) => /OneDrive 客户端取消/.test(t)), /OneDrive 客户端取消/);
      assert.doesNotMatch(tool.stderr.slice(mark), /上传失败/);
      assert.equal(mock.requests.slice(from).filter((s) => s.path.startsWith('/upload/')).length, 1);
      assert.equal(mock.item('cancel/late.bin'), null);
    } finally {
      mock.chunkDelayMs = 0;
    }
  });

  test('CreateFolder creates missing parents, keeps existing ones and refuses a taken name', async () => {
    const kept = mock.seed('tree/a', null);
    const from = mock.requests.length;
    const r = await call({ op: 'create_folder', parent: 'tree/a/b 1/c#', name: '新' });
    assert.equal(r.ok, true, r.err);
    assert.equal(mock.item('tree/a').id, kept.id);
    assert.equal(mock.item('tree/a/b 1/c#/新').folder, true);
    const posts = mock.requests.slice(from).filter((s) => s.method === 'POST');
    for (const p of posts) {
      assert.match(p.url, /\/children$/);
      assert.equal(JSON.parse(p.body)['@microsoft.graph.conflictBehavior'], 'fail');
    }
    assert.deepEqual(posts.map((p) => JSON.parse(p.body).name), ['b 1', 'c#', '新']);

    const top = await call({ op: 'create_folder', parent: 'root', name: 'top level' });
    assert.equal(top.ok, true, top.err);
    assert.equal(mock.requests.at(-1).url, '/v1.0/me/drive/root/children');
    assert.equal(mock.item('top level').folder, true);

    const again = await call({ op: 'create_folder', parent: 'tree/a/b 1', name: 'c#' });
    assert.deepEqual([again.ok, again.err], [false, 'The specified item name already exists.']);
  });

  test('EnsureFolder makes a missing trash folder once and leaves an existing one', async () => {
    const r = await call({ op: 'ensure_folder', path: '/files/9/.trash 回收/2024' });
    assert.equal(r.ok, true, r.err);
    const made = mock.item('files/9/.trash 回收/2024');
    assert.equal(made.folder, true);
    const again = await call({ op: 'ensure_folder', path: 'files/9/.trash 回收/2024/' });
    assert.equal(again.ok, true, again.err);
    assert.equal(mock.item('files/9/.trash 回收/2024').id, made.id);
    const onFile = await call({ op: 'ensure_folder', path: '/files/1/a b.txt' });
    assert.equal(onFile.ok, false);
  });

  test('CopyItem asks the service to copy into the folder under the new name', async () => {
    mock.seed('copy/src dir/f 1.txt', 'one');
    mock.seed('copy/dst 目标', null);
    const from = mock.requests.length;
    const r = await call({ op: 'copy', src: '/copy/src dir', target: '/copy/dst 目标', name: 'saved#1' });
    assert.equal(r.ok, true, r.err);
    const post = mock.requests.slice(from).find((s) => s.method === 'POST');
    assert.equal(post.url, `/v1.0/me/drive/items/${mock.item('copy/src dir').id.replace('!', '%21')}/copy`);
    assert.deepEqual(JSON.parse(post.body), { parentReference: { path: '/drive/root:/copy/dst 目标' }, name: 'saved#1' });
    assert.equal(mock.item('copy/dst 目标/saved#1/f 1.txt').content.toString(), 'one');
    const missing = await call({ op: 'copy', src: '/copy/nothing', target: '/copy/dst 目标', name: 'x' });
    assert.deepEqual([missing.ok, missing.err], [false, 'The resource could not be found.']);
  });

  test('RenameItem and MoveItem change the item, then the catalogue row; a missing target changes nothing', async () => {
    const row = Number(db.prepare("INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,type,object) VALUES (1,1,?,?,?,?,?)")
      .run('f'.repeat(40), 'root', 'old.txt', 'file', '/mv/old.txt').lastInsertRowid);
    const file = mock.seed('mv/old.txt', 'x');
    mock.seed('mv/into 夹', null);
    const ren = await call({ op: 'rename', src: '/mv/old.txt', folder: '/mv', name: 'new name.txt', row_id: row });
    assert.equal(ren.ok, true, ren.err);
    assert.equal(mock.item('mv/new name.txt').id, file.id);
    const patch = mock.requests.filter((s) => s.method === 'PATCH').at(-1);
    assert.deepEqual(JSON.parse(patch.body), { name: 'new name.txt' });
    assert.equal(db.prepare('SELECT object FROM karuv_files WHERE id=?').get(row).object, '/mv/new name.txt');

    const mv = await call({ op: 'move', src: '/mv/new name.txt', target: '/mv/into 夹', name: 'moved.txt', row_id: row });
    assert.equal(mv.ok, true, mv.err);
    assert.equal(mock.item('mv/into 夹/moved.txt').id, file.id);
    const patch2 = mock.requests.filter((s) => s.method === 'PATCH').at(-1);
    assert.deepEqual(JSON.parse(patch2.body), { parentReference: { id: mock.item('mv/into 夹').id }, name: 'moved.txt' });
    assert.equal(db.prepare('SELECT object FROM karuv_files WHERE id=?').get(row).object, '/mv/into 夹/moved.txt');

    const patches = mock.requests.filter((s) => s.method === 'PATCH').length;
    const lost = await call({ op: 'move', src: '/mv/into 夹/moved.txt', target: '/mv/nowhere', name: 'z.txt', row_id: row });
    assert.deepEqual([lost.ok, lost.err], [false, 'The resource could not be found.']);
    assert.equal(mock.requests.filter((s) => s.method === 'PATCH').length, patches);
    assert.equal(mock.item('mv/into 夹/moved.txt').id, file.id);
    assert.equal(db.prepare('SELECT object FROM karuv_files WHERE id=?').get(row).object, '/mv/into 夹/moved.txt');

    // The service refuses a taken name: the row stays.
    mock.seed('mv/into 夹/taken.txt', 't');
    const clash = await call({ op: 'rename', src: '/mv/into 夹/moved.txt', folder: '/mv/into 夹', name: 'taken.txt', row_id: row });
    assert.deepEqual([clash.ok, clash.err], [false, 'The specified item name already exists.']);
    assert.equal(db.prepare('SELECT object FROM karuv_files WHERE id=?').get(row).object, '/mv/into 夹/moved.txt');
  });

  test('BatchDelete sends at most 20 per $batch and reports what was not deleted', async () => {
    const seedMany = (n, dir) => Array.from({ length: n }, (_, i) => {
      mock.seed(`${dir}/f ${i}#.txt`, 'x');
      return `/${dir}/f ${i}#.txt`;
    });
    for (const [n, sizes] of [[40, [20, 20]], [41, [20, 20, 1]], [0, []]]) {
      const paths = seedMany(n, `del${n}`);
      const batches = mock.batches.length;
      const from = mock.requests.length;
      const r = await call({ op: 'batch_delete', paths });
      assert.equal(r.ok, true, r.err);
      assert.deepEqual(r.failed, []);
      assert.deepEqual(mock.batches.slice(batches).map((b) => b.length), sizes);
      for (const s of mock.requests.slice(from)) assert.equal(s.url, '/v1.0/$batch');
      for (const p of paths) assert.equal(mock.item(p.slice(1)), null);
    }
    const first = mock.batches.at(-1)[0];
    assert.match(first.url, /^\/me\/drive\/root:\/del41\/f%2040%23\.txt$/);

    const paths = seedMany(4, 'dellock');
    mock.locked.add('dellock/f 1#.txt');
    mock.forbidden.add('dellock/f 2#.txt');
    const gone = paths[3];
    mock.drive().remove(mock.item(gone.slice(1)));
    const r = await call({ op: 'batch_delete', paths });
    assert.deepEqual([r.ok, r.err], [false, '无法删除文件']);
    assert.deepEqual(r.failed.sort(), ['dellock/f 1#.txt', 'dellock/f 2#.txt']);
    assert.equal(mock.item('dellock/f 0#.txt'), null);
    assert.deepEqual(mock.violations, []);
  });

  test('the cover link is the crop thumbnail of the item', async () => {
    const r = await call({ op: 'thumbnails', path: '/files/1/猫 照片.jpg' });
    assert.equal(r.ok, true, r.err);
    assert.equal(r.cover, `${mock.origin}/thumb/${mock.item('files/1/猫 照片.jpg').id}`);
    assert.match(mock.requests.at(-1).url, /\/thumbnails\?select=c250x250_crop$/);
  });

  test('SimpleUploadEdit replaces an existing item by its id', async () => {
    const it = mock.item('files/1/a b.txt');
    const r = await call({ op: 'simple_upload_edit', path: '/files/1/a b.txt', content: 'edited', conflict: 'replace' });
    assert.equal(r.ok, true, r.err);
    assert.equal(mock.requests.at(-1).url, `/v1.0/me/drive/items/${it.id.replace('!', '%21')}/content?@microsoft.graph.conflictBehavior=replace`);
    assert.equal(mock.item('files/1/a b.txt').content.toString(), 'edited');
  });

  test('no token or pre-authenticated link reached the console', () => {
    assert.ok(tool.stderr.length > 0);
    for (const token of [...mock.validAccess.keys(), ...mock.validRefresh]) assert.equal(tool.stderr.includes(token), false);
    assert.equal(tool.stderr.includes('tempauth'), false);
    assert.equal(tool.stderr.includes('/upload/'), false);
  });
});

describe('access credential', () => {
  test('a credential is reused until 60 s before it expires, then refreshed and the new token stored sealed', async () => {
    mock.grantRefresh('rt-cache');
    const id = addPolicy({ refresh: 'rt-cache' });
    mock.expiresIn = 3600;
    const tool = new Tool(srv.dir);
    try {
      const refreshes = () => mock.tokenCalls.filter((c) => c.form.refresh_token !== undefined);
      const before = refreshes().length;
      assert.equal((await tool.call({ policy_id: id, op: 'get', path: '' })).ok, true);
      assert.equal(refreshes().length, before + 1);
      const used = refreshes().at(-1);
      assert.equal(used.contentType, 'application/x-www-form-urlencoded');
      assert.deepEqual(used.form, { client_id: CLIENT_ID, client_secret: CLIENT_SECRET, grant_type: 'refresh_token', redirect_uri: REDIRECT, refresh_token: 'rt-cache' });

      const row = policyRow(id);
      assert.match(row.accesskeyid, /^sealed1:/);
      assert.equal(row.accesskeyid.includes('rt-'), false);

      // New clients in the same process take the cached credential.
      // Well inside the window, so a slow machine's elapsed seconds do not cross it.
      assert.equal((await tool.call({ policy_id: id, op: 'get', path: '', clock_offset: 3500 })).ok, true);
      assert.equal(refreshes().length, before + 1);
      assert.equal((await tool.call({ policy_id: id, op: 'get', path: '', clock_offset: 3540 })).ok, true);
      assert.equal(refreshes().length, before + 2);
      // The second refresh used the token issued by the first.
      assert.match(refreshes().at(-1).form.refresh_token, /^rt-\d+-/);
      assert.notEqual(policyRow(id).accesskeyid, row.accesskeyid);
    } finally {
      await tool.close();
    }
  });

  test('a policy never authorised fails every call and prints the console line', async () => {
    const id = addPolicy({ refresh: '' });
    const tool = new Tool(srv.dir);
    try {
      for (let i = 0; i < 2; i += 1) {
        const r = await tool.call({ policy_id: id, op: 'get', path: '/x' });
        assert.deepEqual([r.ok, r.err], [false, '上传策略无有效的RefreshToken']);
      }
      const count = (t) => t.split('\n').filter((l) => l === '策略onedrive凭证刷新失败，请重新授权OneDrive账号').length;
      assert.equal(count(await tool.stderrSince(0, (t) => count(t) >= 2)), 2);
    } finally {
      await tool.close();
    }
  });

  test('a revoked refresh token fails with the platform description and stays stored', async () => {
    const id = addPolicy({ refresh: 'rt-revoked' });
    const tool = new Tool(srv.dir);
    try {
      const r = await tool.call({ policy_id: id, op: 'get', path: '/x' });
      assert.deepEqual([r.ok, r.err], [false, 'AADSTS70000: The provided grant is invalid or malformed.']);
      assert.equal(policyRow(id).accesskeyid, 'rt-revoked');
      mock.grantRefresh('rt-revoked');
      mock.omitRefreshToken = true;
      const ok = await tool.call({ policy_id: id, op: 'update_credential' });
      mock.omitRefreshToken = false;
      assert.equal(ok.ok, true, ok.err);
      // No new refresh token came back: the stored one stays as it was.
      assert.equal(policyRow(id).accesskeyid, 'rt-revoked');
    } finally {
      await tool.close();
    }
  });

  test('an authority that is no address fails the client', async () => {
    const tool = new Tool(srv.dir);
    try {
      const r = await tool.call({ policy: { endpoint: 'http://[::1', domain: mock.graph, bucket: 'x' }, op: 'get', path: '/' });
      assert.deepEqual([r.ok, r.err], [false, '无法解析授权端点地址']);
    } finally {
      await tool.close();
    }
  });
});

describe('OneDrive consent', () => {
  const callbackJson = async (query) => {
    const r = await srv.get(`/api/callback/onedrive/auth${query}`);
    assert.equal(r.status, 200);
    return r.json();
  };

  test('the callback refuses a missing code and a consent that is not in progress', async () => {
    assert.deepEqual(await callbackJson(''), { msg: '获取code失败', status: -1 });
    assert.deepEqual(await callbackJson('?error=access_denied&state=abc'), { msg: '获取code失败', status: -1 });
    assert.deepEqual(await callbackJson('?code=abc&state=def'), { msg: '获取策略id失败', status: -1 });
  });

  // The browser's part: the consent address answers with a redirect to our callback.
  async function consent(address) {
    const res = await fetch(address, { redirect: 'manual' });
    assert.equal(res.status, 302);
    const to = new URL(res.headers.get('location'));
    assert.equal(`${to.origin}${to.pathname}`, REDIRECT);
    return to;
  }

  test('a consent round trip stores the sealed refresh token; only the latest state completes', async () => {
    const id = addPolicy({ refresh: '' });
    const tool = new Tool(srv.dir);
    try {
      const first = await tool.call({ op: 'begin_consent', id: String(id) });
      assert.equal(first.ok, true, first.msg);
      const u = new URL(first.address);
      assert.equal(`${u.origin}${u.pathname}`, `${mock.origin}/common/oauth2/v2.0/authorize`);
      const state1 = u.searchParams.get('state');
      assert.equal(state1.length, 32);
      assert.equal(u.search, `?client_id=${CLIENT_ID}&redirect_uri=${encodeURIComponent(REDIRECT)}&response_type=code&scope=offline_access+files.readwrite.all&state=${state1}`);

      const second = await tool.call({ op: 'begin_consent', id: String(id) });
      const to = await consent(second.address);
      const state2 = to.searchParams.get('state');
      assert.notEqual(state2, state1);
      const code = to.searchParams.get('code');

      const stale = await tool.call({ op: 'callback', query: `code=${code}&state=${state1}` });
      assert.deepEqual(JSON.parse(stale.body), { msg: '获取策略id失败', status: -1 });
      const wrong = await tool.call({ op: 'callback', query: `code=${code}&state=${state2}x` });
      assert.deepEqual(JSON.parse(wrong.body), { msg: '获取策略id失败', status: -1 });
      assert.equal(policyRow(id).accesskeyid, '');

      const calls = mock.tokenCalls.length;
      const done = await tool.call({ op: 'callback', query: to.search.slice(1) });
      assert.equal(done.status, 303);
      assert.equal(done.location, OK_REDIRECT);
      const exchange = mock.tokenCalls[calls];
      assert.deepEqual(exchange.form, { client_id: CLIENT_ID, client_secret: CLIENT_SECRET, code, grant_type: 'authorization_code', redirect_uri: REDIRECT });

      const row = policyRow(id);
      assert.match(row.accesskeyid, /^sealed1:/);
      assert.equal(row.oddriver, '');
      // The consent is over.
      const late = await tool.call({ op: 'callback', query: to.search.slice(1) });
      assert.deepEqual(JSON.parse(late.body), { msg: '获取策略id失败', status: -1 });

      // The stored token opens to the one the platform issued.
      const use = await tool.call({ policy_id: id, op: 'update_credential' });
      assert.equal(use.ok, true, use.err);
      assert.match(mock.tokenCalls.at(-1).form.refresh_token, /^rt-\d+-/);
      assert.equal(tool.stderr.includes(mock.tokenCalls.at(-1).form.refresh_token), false);
    } finally {
      await tool.close();
    }
  });

  test('a SharePoint site address becomes the site\'s drive resource', async () => {
    const siteId = 'contoso.sharepoint.com,2C712604-1370-44E7-A1F5-426573FDA80A,2D2244C3-251A-49EA-93A8-39E1C3A060FE';
    mock.sites.set('contoso.sharepoint.com/sites/team 1', { id: siteId, name: 'team', displayName: 'Team', webUrl: 'https://contoso.sharepoint.com/sites/team', description: '' });
    const id = addPolicy({ oddriver: 'https://contoso.sharepoint.com:443/sites/team%201/' });
    const tool = new Tool(srv.dir);
    try {
      const start = await tool.call({ op: 'begin_consent', id: String(id) });
      const to = await consent(start.address);
      const done = await tool.call({ op: 'callback', query: to.search.slice(1) });
      assert.equal(done.location, OK_REDIRECT, done.body);
      assert.equal(mock.requests.filter((r) => r.path.startsWith('/v1.0/sites/')).at(-1).url, '/v1.0/sites/contoso.sharepoint.com:/sites/team%201');
      assert.equal(policyRow(id).oddriver, `sites/${siteId}/drive`);

      mock.seed('docs/报告.txt', 'site file', `sites/${siteId}/drive`);
      const r = await tool.call({ policy_id: id, op: 'get', path: '/docs/报告.txt' });
      assert.equal(r.ok, true, r.err);
      assert.equal(mock.requests.at(-1).url, `/v1.0/sites/${siteId}/drive/root:/docs/%E6%8A%A5%E5%91%8A.txt`);
    } finally {
      await tool.close();
    }
  });

  test('consent refusals answer their messages', async () => {
    const id = addPolicy({ refresh: '' });
    const tool = new Tool(srv.dir);
    try {
      assert.deepEqual(await tool.call({ op: 'begin_consent', id: '' }), { address: '', msg: '策略ID错误', ok: false });
      assert.equal((await tool.call({ op: 'begin_consent', id: '1' })).msg, '获取策略错误');
      assert.equal((await tool.call({ op: 'begin_consent', id: '99999' })).msg, '获取策略错误');

      const start = await tool.call({ op: 'begin_consent', id: String(id) });
      const to = await consent(start.address);
      mock.nextTokenReply = { status: 400, body: { error: 'invalid_grant', error_description: 'AADSTS54005: code already redeemed' } };
      const refused = await tool.call({ op: 'callback', query: to.search.slice(1) });
      assert.deepEqual(JSON.parse(refused.body), { msg: 'AccessToken 获取失败', status: -1 });
      // The consent stays open after a failure; the code is still good.
      const done = await tool.call({ op: 'callback', query: to.search.slice(1) });
      assert.equal(done.location, OK_REDIRECT, done.body);

      db.prepare('UPDATE karuv_ploy SET oddriver=? WHERE id=?').run('https://contoso.sharepoint.com/sites/none', id);
      const again = await consent((await tool.call({ op: 'begin_consent', id: String(id) })).address);
      const site = await tool.call({ op: 'callback', query: again.search.slice(1) });
      assert.deepEqual(JSON.parse(site.body), { msg: '无法查询 SharePoint 站点 ID', status: -1 });
      // The refresh token of that consent stays saved.
      assert.match(policyRow(id).accesskeyid, /^sealed1:/);
      assert.equal(policyRow(id).oddriver, 'https://contoso.sharepoint.com/sites/none');

      // A consent lives 120 seconds.
      const slow = await consent((await tool.call({ op: 'begin_consent', id: String(id) })).address);
      const expired = await tool.call({ op: 'callback', query: slow.search.slice(1), clock_offset: 121 });
      assert.deepEqual(JSON.parse(expired.body), { msg: '获取策略id失败', status: -1 });
    } finally {
      await tool.close();
    }
  });
});
