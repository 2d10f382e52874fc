// Many clients of one machine, run inside a network namespace of their own
// (`ip netns exec NS node crowd.mjs`) where the addresses they come from
// live on loopback. Takes one JSON command a line on stdin and answers each
// with one JSON line on stdout, in order:
//
//   {"op":"hold","port":P,"from":["10.5.0.1",...],"each":12,"again":false}
//       opens `each` connections from every address (to the address
//       itself), each sending GET /api/checktoken and then keeping the
//       connection; answers {"opened":n} once every connect has ended.
//       With `again`, a served connection that the server ends is opened
//       anew, as an attacker would; {"op":"count"} answers
//       {"open":n,"again":m,"refused":k}: what is open, how many were
//       opened anew, and how many were answered 503
//   {"op":"settle"}   once every held connection has its reply or has
//                     ended: {"statuses":{"200":n,"503":m},"ended":k}
//   {"op":"ask","port":P,"from":"10.9.0.1","ms":10000}
//       a bystander's GET /api/checktoken on a new connection (connects
//       again while it is refused): {"status":200,"ms":1.2}; with `ms`,
//       {"status":null} when no reply came within that
//   {"op":"drop"}     ends the held connections: {"dropped":n}
import net from 'node:net';
import readline from 'node:readline';

const checktoken = (close) => `GET /api/checktoken HTTP/1.1\r\nHost: x\r\n${close ? 'Connection: close\r\n' : ''}\r\n`;
const held = [];
let dropping = false;
let reopened = 0;

function open(port, from, again) {
  return new Promise((resolve) => {
    const c = { data: '', ended: false, status: null, changed: () => {} };
    c.sock = net.connect({ port, host: from, localAddress: from });
    c.sock.on('data', (d) => {
      c.data += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d{3})/.exec(c.data);
      if (m && c.status === null) { c.status = m[1]; c.changed(); }
    });
    c.sock.on('error', () => {});
    c.sock.on('close', () => {
      c.ended = true;
      c.changed();
      resolve(c);
      if (again && !dropping && c.status === '200') {
        reopened += 1;
        held.splice(held.indexOf(c), 1);
        open(port, from, again);
      }
    });
    c.sock.once('connect', () => { c.sock.write(checktoken(false)); resolve(c); });
    held.push(c);
  });
}

const settled = (c) => c.status !== null || c.ended;

function settle() {
  return new Promise((resolve) => {
    const check = () => {
      if (!held.every(settled)) return;
      const statuses = {};
      for (const c of held) if (c.status !== null) statuses[c.status] = (statuses[c.status] || 0) + 1;
      resolve({ statuses, ended: held.filter((c) => c.ended).length });
    };
    for (const c of held) c.changed = check;
    check();
  });
}

function ask(port, from, ms) {
  return new Promise((resolve) => {
    const t0 = process.hrtime.bigint();
    let done = false;
    const timer = ms ? setTimeout(() => { done = true; resolve({ status: null }); }, ms) : null;
    const once = () => {
      if (done) return;
      const s = net.connect({ port, host: from, localAddress: from });
      let got = '';
      let connected = false;
      s.on('connect', () => {
        // Asked before the server listens, a connect may meet itself (its
        // own port drawn as the one it calls): again.
        if (s.localPort === port) return s.destroy();
        connected = true;
        s.write(checktoken(true));
      });
      s.on('data', (d) => {
        got += d.toString('latin1');
        const m = /^HTTP\/1\.1 (\d{3})/.exec(got);
        if (m && !done) {
          done = true;
          clearTimeout(timer);
          s.destroy();
          resolve({ status: Number(m[1]), ms: Number(process.hrtime.bigint() - t0) / 1e6 });
        }
      });
      s.on('error', () => {});
      // Refused before it was accepted (the server not listening yet): again.
      s.on('close', () => {
        if (!connected) return setImmediate(once);
        if (!done && !got) { done = true; clearTimeout(timer); resolve({ status: null }); }
      });
      if (timer) s.setTimeout(ms, () => s.destroy());
    };
    once();
  });
}

const ops = {
  async hold({ port, from, each, again = false }) {
    dropping = false;
    const all = [];
    for (const a of from) for (let i = 0; i < each; i++) all.push(open(port, a, again));
    await Promise.all(all);
    return { opened: all.length };
  },
  settle,
  count: () => ({ open: held.filter((c) => !c.ended).length, again: reopened, refused: held.filter((c) => c.status === '503').length }),
  ask: ({ port, from, ms }) => ask(port, from, ms),
  drop() {
    dropping = true;
    for (const c of held) c.sock.destroy();
    const n = held.length;
    held.length = 0;
    reopened = 0;
    return { dropped: n };
  },
};

// One command at a time, answered in order.
let queue = Promise.resolve();
readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const cmd = JSON.parse(line);
  queue = queue.then(async () => {
    process.stdout.write(`${JSON.stringify(await ops[cmd.op](cmd))}\n`);
  });
});
