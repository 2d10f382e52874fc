// Sign-in under a guessing flood (run by bench/signin). Prints a Markdown
// report on stdout.
//
//   node bench/signin.mjs --bin build/bench/karuv [--clients 200] [--seconds 30]
//
// - The cost of a wrong password for a taken name and for a name no account
//   has, from fresh clients one after another (the answer's time should not
//   tell names apart).
// - A flood: --clients guessing clients (each its own address, named by
//   X-Forwarded-For as a proxy on loopback would), each with two sign-ins of
//   wrong passwords in flight at all times, one for the attacked account and
//   one for a name of its own that no account has, for --seconds.
//   From its third second, twice a second, the account's owner signs in from
//   the client it signed in from before, and another user from a client
//   never seen: their times, and the checked guesses each guessing client got.
import http from 'node:http';
import path from 'node:path';
import crypto from 'node:crypto';
import { cliArgs, dieAs, median, repo, runMain, say, scratch, seconds, startKaruv } from './lib.mjs';

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const CLIENTS = Number(args.clients || 200);
const SECONDS = Number(args.seconds || 30);
const die = dieAs('bench/signin');

const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });

function signIn(port, username, password, client) {
  const q = new URLSearchParams({ username, password });
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    const req = http.request({ host: '127.0.0.1', port, path: `/api/checklogin?${q}`, agent, headers: { 'x-forwarded-for': client } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        let msg = '';
        try { msg = JSON.parse(Buffer.concat(chunks).toString()).msg; } catch { msg = `HTTP ${res.statusCode}`; }
        resolve({ msg, ms: seconds(t0) * 1000 });
      });
    });
    req.on('error', reject);
    req.end();
  });
}

// A list can be empty on a short run (nothing refused, no legitimate sign-in yet): show a dash.
const fmt = (x) => (Number.isFinite(x) ? x.toFixed(0) : '-');

async function main() {
  const { tmp } = scratch('signin');
  const k = await startKaruv({ bin: BIN, dir: tmp, die });
  const key = JSON.parse((await import('node:fs')).readFileSync(path.join(tmp, 'conf', 'setting.json'), 'utf8')).passwordkey;
  const legacy = (pw) => crypto.createHash('sha1').update(crypto.createHash('md5').update(pw).digest('hex') + key).digest('hex');
  const add = k.db.prepare("INSERT INTO karuv_users (group_id,username,email,password,regtime,status) VALUES (1,?,'',?,0,1)");
  add.run('victim', legacy('victim-pw'));
  add.run('other', legacy('other-pw'));
  add.run('probe', legacy('probe-pw'));
  const OWNER = '10.250.0.1';
  // First sign-ins: the stored hashes become Argon2id, the owner's client is known.
  for (const [u, pw, c] of [['victim', 'victim-pw', OWNER], ['other', 'other-pw', '10.250.0.2'], ['probe', 'probe-pw', '10.250.0.3']]) {
    const r = await signIn(k.port, u, pw, c);
    if (r.msg !== '获取成功') die(`first sign-in of ${u}: ${r.msg}`);
  }

  // Wrong passwords for a taken name and an unknown one, each from a new
  // client: ten, the most an account takes.
  const taken = [];
  const unknown = [];
  for (let i = 0; i < 10; i += 1) {
    taken.push((await signIn(k.port, 'probe', `wrong${i}`, `10.251.0.${i}`)).ms);
    unknown.push((await signIn(k.port, `nobody${i}`, `wrong${i}`, `10.251.1.${i}`)).ms);
  }

  say(`flood: ${CLIENTS} clients for ${SECONDS} s`);
  const end = Date.now() + SECONDS * 1000;
  const checked = new Array(CLIENTS).fill(0);
  const refused = [];
  let requests = 0;
  let failures = 0;
  const loop = async (i, username) => {
    const client = `10.${1 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`;
    for (let n = 0; Date.now() < end; n += 1) {
      let r;
      try {
        r = await signIn(k.port, username, `guess-${i}-${n}`, client);
      } catch {
        failures += 1;
        continue;
      }
      requests += 1;
      if (r.msg === '密码错误' || r.msg === '用户名不存在或禁用') checked[i] += 1;
      else if (r.msg === '登录失败次数过多，请稍后再试') refused.push(r.ms);
    }
  };
  const owner = [];
  const newcomer = [];
  // From the third second on, when every guessing client has asked once;
  // each legitimate client one sign-in at a time.
  const every = async (times, signInOnce) => {
    await new Promise((r) => setTimeout(r, 3000));
    for (let n = 0; Date.now() < end - 500; n += 1) {
      const r = await signInOnce(n);
      if (r.msg !== '获取成功') die(`legitimate sign-in refused: ${r.msg}`);
      times.push(r.ms);
      await new Promise((res) => setTimeout(res, 500));
    }
  };
  const legit = Promise.all([
    every(owner, () => signIn(k.port, 'victim', 'victim-pw', OWNER)),
    every(newcomer, (n) => signIn(k.port, 'other', 'other-pw', `10.252.${n >> 8}.${n & 255}`)),
  ]);
  await Promise.all([...Array.from({ length: CLIENTS }, (_, i) => [loop(i, 'victim'), loop(i, `ghost${i}`)]).flat(), legit]);

  const max = (xs) => xs.reduce((a, b) => Math.max(a, b), -Infinity);
  const out = [];
  out.push(`# Sign-in under guessing (${path.basename(BIN)}, ${new Date().toISOString()})`);
  out.push('');
  out.push('| measure | median | max |');
  out.push('|---|---|---|');
  out.push(`| wrong password, taken name (ms) | ${fmt(median(taken))} | ${fmt(max(taken))} |`);
  out.push(`| wrong password, unknown name (ms) | ${fmt(median(unknown))} | ${fmt(max(unknown))} |`);
  out.push(`| owner's sign-in under the flood (ms, ${owner.length}) | ${fmt(median(owner))} | ${fmt(max(owner))} |`);
  out.push(`| new client's sign-in to another account under the flood (ms, ${newcomer.length}) | ${fmt(median(newcomer))} | ${fmt(max(newcomer))} |`);
  if (refused.length) out.push(`| refusal of a guess over the limit (ms, ${refused.length}) | ${median(refused).toFixed(1)} | ${fmt(max(refused))} |`);
  out.push('');
  out.push(`${CLIENTS} guessing clients, 2 requests each in flight (the account, a name of its own), ${SECONDS} s: ${requests} replies (${failures} failed), `
    + `${checked.reduce((a, b) => a + b, 0)} guesses checked, at most ${max(checked)} per client.`);
  process.stdout.write(`${out.join('\n')}\n`);
  process.exit(0);
}

runMain(main, die);
