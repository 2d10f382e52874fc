// Shared launcher and HTTP helpers for the black-box tests: every test file
// starts the real binary in fresh temporary working folders on free ports.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

import { poll } from './waits.mjs';

const require = createRequire(import.meta.url);
const jwt = require('jsonwebtoken');
const Database = require('better-sqlite3');

export const BIN = process.env.KARUV_BIN || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../build/asan/karuv');

// AddressSanitizer makes the start slow, more so with many servers at once.
// Generous: a first start under a loaded machine with sanitizers makes the
// database and hashes the first password before it listens.
export const START_TIMEOUT_MS = Number(process.env.KARUV_START_TIMEOUT_MS || 60000);

export const LISTEN_LINE = (port) => `系统启动成功,监听端口: ${port}`;
export const SCAN_LINE = '文件扫描计划任务启动成功，默认每小时0分启动，后台修改周期后需手动重启应用';
export const PROTECT_MSG = '配置文件不存在，数据库存在，为了保护数据，请恢复之前的配置文件。';
export const LOGGED_LINE = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
export const JSON_TYPE = 'application/json; charset=utf-8';
export const HTML_TYPE = 'text/html; charset=utf-8';

const children = new Set();
const folders = new Set();

process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* already gone */ }
  }
  if (!process.env.KARUV_KEEP_TMP) {
    for (const d of folders) {
      try { fs.rmSync(d, { recursive: true, force: true }); } catch { /* best effort */ }
    }
  }
});

// A port nobody listens on right now (the OS picks it).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on('error', reject);
    s.listen(0, () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Sets the shift, in seconds, of a server started with KARUV_TEST_CLOCK_FILE
// naming `file`; written whole by a rename, so the server never reads half.
export function setTestClock(file, seconds) {
  fs.writeFileSync(`${file}.tmp`, String(seconds));
  fs.renameSync(`${file}.tmp`, file);
}

export async function makeWorkdir(tag = 'karuv') {
  const dir = await fsp.mkdtemp(path.join(os.tmpdir(), `${tag}-`));
  folders.add(dir);
  return dir;
}

export const settingsPath = (dir) => path.join(dir, 'conf', 'setting.json');
export const dbPath = (dir) => path.join(dir, 'data', 'karuv.db');

export function readSettingsText(dir) {
  return fs.readFileSync(settingsPath(dir), 'utf8');
}

export function readSettings(dir) {
  return JSON.parse(readSettingsText(dir));
}

// Replaces the file whole, as the server's own writers do, so that a request
// running at the same time never reads half a file.
export function writeSettings(dir, obj) {
  fs.mkdirSync(path.join(dir, 'conf'), { recursive: true, mode: 0o700 });
  const tmp = `${settingsPath(dir)}.tmp-${process.pid}`;
  fs.writeFileSync(tmp, typeof obj === 'string' ? obj : JSON.stringify(obj), { mode: 0o600 });
  fs.renameSync(tmp, settingsPath(dir));
}

export function updateSettings(dir, patch) {
  const s = readSettings(dir);
  for (const [k, v] of Object.entries(patch)) {
    if (v === undefined) delete s[k];
    else s[k] = v;
  }
  writeSettings(dir, s);
  return s;
}

// The first-run settings, on a port of our choosing. The hourly rescan is
// moved to a date that never comes (February 31st): tests that write rows
// without files would otherwise lose them when a run crosses a full hour.
export function defaultSettings(port, extra = {}) {
  return {
    auth_admin_user: 'admin',
    domain_url: 'http://127.0.0.1:3030',
    ossimagethumb: '1',
    port: String(port),
    timecycle: '0 0 31 2 *',
    ...extra,
  };
}

export function openDb(dir, opts = {}) {
  const db = new Database(dbPath(dir), opts);
  db.pragma('busy_timeout = 5000');
  return db;
}

function collect(child) {
  const out = { stdout: '', stderr: '' };
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  return out;
}

// `wrap`: a command that runs the binary (ip netns exec, prlimit).
function spawnKaruv(dir, args, env, wrap = []) {
  const child = spawn(wrap.length ? wrap[0] : BIN, [...wrap.slice(1), ...(wrap.length ? [BIN] : []), ...args], {
    cwd: dir,
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

// Runs the binary to its end (for runs that must not listen); a run that
// outlives the time-out is killed and reported as such.
export function runOnce(dir, args = [], { timeoutMs = START_TIMEOUT_MS, env = {} } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawnKaruv(dir, args, env);
    const out = collect(child);
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, timeoutMs);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, stdout: out.stdout, stderr: out.stderr });
    });
  });
}

// Whether a connection to `port` on loopback is accepted.
export function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect({ port, host: '127.0.0.1' });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Whether process `pid` holds the socket listening on `port`. The server
// prints its listen line before it binds, so a port that accepts may still
// be another process's, which took it after freePort let it go; this
// server then ends with the bind error.
function listensOn(pid, port) {
  const want = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  const inodes = new Set();
  // The tables of the process's own network namespace.
  for (const table of [`/proc/${pid}/net/tcp`, `/proc/${pid}/net/tcp6`]) {
    let text = '';
    try { text = fs.readFileSync(table, 'utf8'); } catch { continue; }
    for (const line of text.split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      // local address, state 0A (listen), inode
      if (f.length > 9 && f[1].endsWith(want) && f[3] === '0A') inodes.add(f[9]);
    }
  }
  let fds = [];
  try { fds = fs.readdirSync(`/proc/${pid}/fd`); } catch { return false; }
  return fds.some((fd) => {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return m !== null && inodes.has(m[1]);
    } catch {
      return false;
    }
  });
}

export class Karuv {
  constructor(dir, port, child, out) {
    this.dir = dir;
    this.port = port;
    this.child = child;
    this.out = out;
    this.exited = null;
    child.on('exit', (code, signal) => { this.exited = { code, signal }; });
  }

  get stdout() { return this.out.stdout; }
  get stderr() { return this.out.stderr; }
  get base() { return `http://127.0.0.1:${this.port}`; }

  // Console output, for assertion messages.
  dump() {
    return `--- stdout\n${this.out.stdout}\n--- stderr\n${this.out.stderr}`;
  }

  // Both outputs as one text, with a mark to read on from.
  get console() { return this.out.stdout + this.out.stderr; }
  mark() { return { out: this.out.stdout.length, err: this.out.stderr.length }; }
  since(m) { return this.out.stdout.slice(m.out) + this.out.stderr.slice(m.err); }

  // Waits for console lines after the mark that satisfy pred; answers them.
  async waitForLine(m, pred, ms = 3000) {
    const found = () => this.since(m).split('\n').filter(pred);
    return (await poll(() => found().length, { ms, every: 25 })) ? found() : [];
  }

  settings() { return readSettings(this.dir); }
  updateSettings(patch) { return updateSettings(this.dir, patch); }
  key() { return this.settings().passwordkey; }

  request(opts) { return request(this.port, opts); }
  get(p, headers = {}) { return request(this.port, { path: p, headers }); }

  async kill() {
    if (this.exited) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await gone;
  }
}

// Starts a server in dir and waits until it listens. With `settings` the
// settings file is written first (its port replaced by a free one);
// otherwise the file in dir must already name a free port. With `netns` it
// runs in that network namespace (under `nofile` descriptors, if given),
// where only the namespace's own processes reach it.
export async function startServer({ dir, settings, args = [], env = {}, port, netns, nofile } = {}) {
  dir ??= await makeWorkdir();
  const choosePort = port === undefined && (settings !== undefined || !fs.existsSync(settingsPath(dir)));
  for (let attempt = 1; ; attempt += 1) {
    try {
      return await startOnce(dir, settings, args, env, port, choosePort, { netns, nofile });
    } catch (e) {
      // Another process may take a free port between our probe and the start.
      if (!choosePort || attempt === 3 || !/address already in use/.test(e.message)) throw e;
      // The failed start made the database and its key: the next one keeps the key.
      const { passwordkey } = readSettings(dir);
      if (passwordkey) settings = { ...(settings || {}), passwordkey };
    }
  }
}

async function startOnce(dir, settings, args, env, port, choosePort, { netns, nofile }) {
  if (choosePort) {
    port = await freePort();
    writeSettings(dir, { ...defaultSettings(port), ...(settings || {}), port: String(port) });
  } else if (settings !== undefined) {
    writeSettings(dir, { ...defaultSettings(port), ...settings, port: String(port) });
  } else {
    port ??= Number(readSettings(dir).port);
  }
  const wrap = [];
  if (netns) wrap.push('ip', 'netns', 'exec', netns);
  if (nofile) wrap.push('prlimit', `--nofile=${nofile}:${nofile}`, '--');
  const child = spawnKaruv(dir, args, env, wrap);
  const out = collect(child);
  const srv = new Karuv(dir, port, child, out);
  const line = LISTEN_LINE(port);
  const listening = await poll(async () => {
    if (srv.exited) {
      throw new Error(`karuv ended (${JSON.stringify(srv.exited)}) before listening\n${srv.dump()}`);
    }
    return out.stdout.includes(line) && (netns || (await canConnect(port))) && listensOn(child.pid, port);
  }, { ms: START_TIMEOUT_MS });
  if (listening) return srv;
  await srv.kill();
  throw new Error(`karuv did not listen on ${port} within ${START_TIMEOUT_MS} ms\n${srv.dump()}`);
}

// Sends one request on a connection of its own and kills the server (kill
// -9) as soon as `seen()` holds (it looks at the disk), so that the kill
// lands in the middle of what the request does to the disk. Answers once
// the process has ended.
export async function killWhen(srv, { method = 'POST', path: p, headers = {}, body = '' }, seen, ms = 60000) {
  const data = Buffer.from(body);
  const head = [`${method} ${p} HTTP/1.1`, 'Host: 127.0.0.1',
    ...Object.entries({ ...headers, 'content-length': data.length }).map(([k, v]) => `${k}: ${v}`), '', ''].join('\r\n');
  const sock = net.connect({ port: srv.port, host: '127.0.0.1' });
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  sock.on('error', () => {});
  await new Promise((resolve) => sock.write(Buffer.concat([Buffer.from(head), data]), resolve));
  // Nothing awaited from here to the kill: the disk is read as fast as can be.
  for (const deadline = Date.now() + ms; Date.now() < deadline;) {
    if (seen()) break;
  }
  await srv.kill();
  sock.destroy();
}

// killWhen for the moment the disk entry `watch` changes or goes.
export async function killWhenChanged(srv, req, watch, ms = 60000) {
  const before = fs.statSync(watch, { bigint: true }).mtimeNs;
  await killWhen(srv, req, () => {
    const st = fs.statSync(watch, { bigint: true, throwIfNoEntry: false });
    return !st || st.mtimeNs !== before;
  }, ms);
}

// One request on a fresh connection. `path` goes out exactly as given (no
// normalisation), so raw paths such as "/front/../x" reach the server;
// `localAddress` is the address the connection comes from.
export function request(port, { method = 'GET', path: p = '/', headers = {}, body, host = '127.0.0.1', localAddress, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host, port, method, path: p, headers, localAddress, agent: false, setHost: !hasHeader(headers, 'host') }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const buf = Buffer.concat(chunks);
        resolve({
          status: res.statusCode,
          headers: res.headers,
          rawHeaders: res.rawHeaders,
          body: buf,
          text: buf.toString('utf8'),
          json() { return JSON.parse(buf.toString('utf8')); },
          headerValues(name) { return headerValues(res.rawHeaders, name); },
        });
      });
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`request ${method} ${p} timed out`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

function hasHeader(headers, name) {
  return Object.keys(headers).some((k) => k.toLowerCase() === name);
}

// Every value of a header, comma lists split, whether sent as one line or several.
export function headerValues(rawHeaders, name) {
  const out = [];
  for (let i = 0; i < rawHeaders.length; i += 2) {
    if (rawHeaders[i].toLowerCase() !== name.toLowerCase()) continue;
    for (const v of rawHeaders[i + 1].split(',')) {
      if (v.trim() !== '') out.push(v.trim());
    }
  }
  return out;
}

// Tokens as sign-in issues them: HS256 over the passwordkey, 7-day lifetime.
export function mintToken(key, { id = '1', fzid = '', iat, exp, algorithm = 'HS256', claims } = {}) {
  const now = Math.floor(Date.now() / 1000);
  iat ??= now;
  exp ??= iat + 7 * 24 * 3600;
  const payload = claims ?? { exp, fzid, id, orig_iat: iat };
  // jsonwebtoken drops an explicit iat under noTimestamp, so keep it then.
  return jwt.sign(payload, key, { algorithm, noTimestamp: !('iat' in payload) });
}

// Compact JSON with keys sorted and "<", ">", "&" escaped, the way the server
// writes maps.
export function goJson(v) {
  const esc = (s) => JSON.stringify(s)
    .replace(/</g, '\\u003c').replace(/>/g, '\\u003e').replace(/&/g, '\\u0026')
    .replace(/\u2028/g, '\\u2028').replace(/\u2029/g, '\\u2029');
  if (v === null || typeof v !== 'object') return typeof v === 'string' ? esc(v) : JSON.stringify(v);
  if (Array.isArray(v)) return `[${v.map(goJson).join(',')}]`;
  const keys = Object.keys(v).sort();
  return `{${keys.map((k) => `${esc(k)}:${goJson(v[k])}`).join(',')}}`;
}

export function decodeEntities(s) {
  return s.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-zA-Z]+);/g, (m, e) => {
    if (e[0] === '#') return String.fromCodePoint(e[1] === 'x' || e[1] === 'X' ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10));
    return { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" }[e] ?? m;
  });
}

// The parts of the index page the front-end depends on, decoded.
export function parseIndexPage(html) {
  const attr = (re) => {
    const m = html.match(re);
    return m ? decodeEntities(m[1]) : undefined;
  };
  return {
    lang: attr(/<html[^>]*\slang="([^"]*)"/),
    title: attr(/<title>([^<]*)<\/title>/),
    keywords: attr(/<meta[^>]*name="keywords"[^>]*content="([^"]*)"/),
    description: attr(/<meta[^>]*name="description"[^>]*content="([^"]*)"/),
    icon: attr(/<link[^>]*rel="icon"[^>]*href="([^"]*)"/),
    script: attr(/<script[^>]*type="module"[^>]*src="([^"]*)"/),
    stylesheet: attr(/<link[^>]*rel="stylesheet"[^>]*href="([^"]*)"/),
    hasApp: /<div[^>]*id="app"[^>]*>\s*<\/div>/.test(html),
    icpInput: (html.match(/<input[^>]*id="indexicp"[^>]*>/) || [])[0],
    icp: attr(/<input[^>]*id="indexicp"[^>]*value="([^"]*)"/),
  };
}
