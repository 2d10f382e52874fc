// Failures of the database are answered in the system's own words: the
// engine's text goes to the console, never into a reply.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openDb, startServer } from './helpers/server.mjs';
import { Libraries } from './helpers/library.mjs';

test('writes that wait out a held database lock answer without the engine\'s text', async () => {
  const srv = await startServer();
  const L = new Libraries(srv);
  const admin = L.admin();
  const lib = await L.addLibrary(admin);
  const cases = [
    ['a new drive folder', '/api/file/create', { name: 'held', driveid: '1', p_file_id: 'root', type: 'folder' }],
    ['a new library folder', 'createfolder', { libid: lib.libid, p_file_id: 'root', name: 'held' }],
  ];
  // Another writer holds the database past the server's 5 s wait.
  const holder = openDb(srv.dir);
  holder.exec('BEGIN IMMEDIATE');
  try {
    const mark = srv.mark();
    const replies = await Promise.all(cases.map(([, route, body]) => L.call(admin, route, body)));
    cases.forEach(([what], i) => assert.deepEqual(replies[i], { msg: '添加失败', status: -1 }, what));
    const lines = await srv.waitForLine(mark, (l) => l.includes('添加失败') && /locked/.test(l));
    assert.ok(lines.length >= cases.length, `the console gets the detail\n${srv.since(mark)}`);
  } finally {
    holder.exec('ROLLBACK');
    holder.close();
    L.close();
    await srv.kill();
  }
});
