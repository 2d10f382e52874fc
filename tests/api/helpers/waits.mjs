// Waiting in the black-box tests: a test waits for the state it checks (a
// row, a file, a console line, a socket's end), polled, never for a fixed
// time.
//
//   const row = await until(() => rowOf(id)?.status === 1 && rowOf(id), { what: 'the finished row' });
//   assert.ok(await poll(() => conn.ended, { ms: 10000 }), 'connection closed');
//   await pause(500); // only where time itself must pass, said why
import assert from 'node:assert/strict';

// Lets `ms` pass. For what no state shows: that nothing more happens within
// a while, a peer or sender that is slow on purpose, a timetable.
export const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` (it may be async) every `every` ms until it answers something
// truthy, and answers that; past `ms` answers its last, falsy, answer.
export async function poll(fn, { ms = 30000, every = 50 } = {}) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > deadline) return v;
    await pause(every);
  }
}

// As poll, but past `ms` the test fails naming `what` it waited for, with
// `detail()` (the server's console, the rows it saw) below.
export async function until(fn, { ms = 30000, every = 50, what = 'condition', detail } = {}) {
  const v = await poll(fn, { ms, every });
  if (!v) assert.fail(`timed out waiting for ${what}${detail ? `\n${detail()}` : ''}`);
  return v;
}
