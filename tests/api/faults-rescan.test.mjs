// A rescan that finds a drive's or library's folder empty or gone (what an
// unmounted disk looks like) while the catalogue holds live items leaves
// every row as it is and says so; a folder that still has content loses the
// rows of what vanished, as before.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startServer } from './helpers/server.mjs';
import { Catalogue } from './helpers/catalogue.mjs';
import { Libraries } from './helpers/library.mjs';
import { until } from './helpers/waits.mjs';

let srv;
let cat;
let L;
let admin;
let policy;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  L = new Libraries(srv);
  admin = L.admin();
  policy = cat.addPolicy('local', { path: './files' });
});

after(async () => {
  cat?.close();
  L?.close();
  await srv?.kill();
});

const LEFT_ALONE = '为空或无法读取，目录中仍有文件，未删除任何记录';

// Empties a folder and leaves it there, as a mount point without its disk.
function empty(dir) {
  for (const name of fs.readdirSync(dir)) fs.rmSync(path.join(dir, name), { recursive: true });
}

// Takes the content away in the way the case says; answers how to bring it back.
function takeAway(dir, how) {
  const aside = `${dir}.aside`;
  fs.cpSync(dir, aside, { recursive: true });
  if (how === 'empty') empty(dir);
  else if (how === 'missing') fs.rmSync(dir, { recursive: true });
  else fs.rmSync(path.join(dir, how), { recursive: true });
  return () => {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.renameSync(aside, dir);
  };
}

// Each kind: make an owner with content catalogued, the folder read, the
// rows as [id, path], and one rescan that ends before it answers.
const kinds = {
  drive: {
    async make() {
      const { user, drive } = cat.localDrive(policy);
      cat.build(drive, { docs: { 'a.txt': 'aaa' }, 'b.txt': 'bb' });
      return { dir: cat.diskRoot(drive), label: `存储空间 ${drive.id}`, drive };
    },
    rows: (o) => cat.db.prepare('SELECT id, path FROM karuv_files WHERE drive_id=? ORDER BY id').all(o.drive.id).map((r) => [r.id, r.path]),
    async rescan() {
      const res = await srv.request({ path: '/api/set/saomiaofile', headers: admin.headers, timeoutMs: 120000 });
      assert.deepEqual(res.json(), { msg: '已启动后台扫描', status: 1 });
    },
  },
  library: {
    async make() {
      const lib = await L.addLibrary(admin);
      L.put(lib, 'docs/a.txt', 'aaa');
      L.put(lib, 'b.txt', 'bb');
      await L.scan(admin, lib);
      await L.settled(lib);
      return { dir: lib.path, label: `资料库 ${lib.id}`, lib };
    },
    rows: (o) => L.rows(o.lib).map((r) => [r.id, r.path]),
    async rescan(o) {
      await L.scan(admin, o.lib);
      await L.settled(o.lib);
    },
  },
};

const cases = [
  { kind: 'drive', how: 'empty', kept: true },
  { kind: 'drive', how: 'missing', kept: true },
  { kind: 'drive', how: 'b.txt', kept: false, left: ['/docs', '/docs/a.txt'] },
  { kind: 'library', how: 'empty', kept: true },
  { kind: 'library', how: 'missing', kept: true },
  { kind: 'library', how: 'docs', kept: false, left: ['/b.txt'] },
];

for (const c of cases) {
  const what = c.kept ? `a ${c.how} folder keeps every row` : `a folder without ${c.how} loses that row alone`;
  test(`${c.kind} rescan: ${what}`, async () => {
    const k = kinds[c.kind];
    const o = await k.make();
    const before1 = k.rows(o);
    assert.equal(before1.length, 3, JSON.stringify(before1));
    const bringBack = takeAway(o.dir, c.how);
    const mark = srv.mark();
    await k.rescan(o);
    const told = () => srv.since(mark).split('\n').filter((l) => l.includes(LEFT_ALONE) && l.includes(`${o.label} 的文件夹 `));
    if (c.kept) {
      assert.deepEqual(k.rows(o), before1, 'the rows stay as they were');
      // The console line comes through its pipe, not with the reply.
      await until(() => told().length > 0, { what: `the console line of ${o.label}` });
      assert.deepEqual(told().length, 1, srv.since(mark));
      // The disk comes back: its items are the same rows, no new ones.
      bringBack();
      await k.rescan(o);
      assert.deepEqual(k.rows(o), before1, 'the returned content keeps its ids');
    } else {
      assert.deepEqual(k.rows(o).map(([, p]) => p), c.left);
      assert.deepEqual(told(), [], 'nothing to tell');
    }
  });
}
