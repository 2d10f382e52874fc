// Peers of the offline-download tests: the real aria2c on a free loopback
// port, and a local Python HTTP server giving files, throttled files
// (/slow/<name>, /slowN/<name> at N KiB/s) and 404s.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { canConnect, freePort } from './server.mjs';
import { poll } from './waits.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const children = new Set();
process.on('exit', () => {
  for (const c of children) {
    try { c.kill('SIGKILL'); } catch { /* gone */ }
  }
});

function track(child) {
  children.add(child);
  child.on('exit', () => children.delete(child));
  return child;
}

async function waitForPort(port, ms = 10000) {
  if (!(await poll(() => canConnect(port), { ms }))) throw new Error(`nothing listens on ${port}`);
}

export class Aria2 {
  constructor({ port, secret, dir }) {
    this.port = port;
    this.secret = secret;
    this.dir = dir;
    this.child = null;
    this.log = '';
  }

  static async start({ dir, secret = crypto.randomBytes(8).toString('hex'), extra = [] } = {}) {
    const a = new Aria2({ port: await freePort(), secret, dir });
    a.extra = extra;
    await a.restart();
    return a;
  }

  url(kind = 'http') { return `${kind}://127.0.0.1:${this.port}/jsonrpc`; }

  async restart() {
    await this.stop();
    fs.mkdirSync(this.dir, { recursive: true });
    this.child = track(spawn('aria2c', [
      '--enable-rpc', `--rpc-listen-port=${this.port}`, `--rpc-secret=${this.secret}`, '--seed-time=0',
      '--enable-dht=false', '--bt-enable-lpd=false', '--max-tries=1', '--no-conf', '--quiet=true',
      '--enable-dht6=false', '--bt-enable-lpd=false', `--dir=${this.dir}`, '--file-allocation=none',
      '--max-concurrent-downloads=1000', ...(this.extra || []),
    ], { stdio: ['ignore', 'pipe', 'pipe'] }));
    this.child.stdout.on('data', (d) => { this.log += d; });
    this.child.stderr.on('data', (d) => { this.log += d; });
    await waitForPort(this.port);
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    const gone = new Promise((r) => this.child.once('exit', r));
    this.child.kill('SIGKILL');
    await gone;
  }

  // One call straight to the engine over HTTP.
  async call(method, ...params) {
    const res = await fetch(this.url(), {
      method: 'POST',
      body: JSON.stringify({ jsonrpc: '2.0', id: 'test', method, params: [`token:${this.secret}`, ...params] }),
    });
    const body = await res.json();
    if (body.error) throw new Error(`${method}: ${body.error.message}`);
    return body.result;
  }
}

export class Source {
  constructor(root) {
    this.root = root;
    this.child = null;
    this.port = 0;
  }

  static async start(root) {
    const s = new Source(root);
    fs.mkdirSync(root, { recursive: true });
    s.child = track(spawn('python3', [path.join(HERE, 'source_server.py'), root], { stdio: ['ignore', 'pipe', 'inherit'] }));
    s.port = await new Promise((resolve, reject) => {
      let out = '';
      s.child.stdout.on('data', (d) => {
        out += d;
        const m = /^(\d+)\n/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      s.child.once('exit', (code) => reject(new Error(`source server ended (${code})`)));
    });
    return s;
  }

  url(name) { return `http://127.0.0.1:${this.port}/${name}`; }

  put(name, data) {
    const p = path.join(this.root, name);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, data);
    return this.url(name);
  }

  async stop() {
    if (this.child && this.child.exitCode === null) {
      const gone = new Promise((r) => this.child.once('exit', r));
      this.child.kill('SIGKILL');
      await gone;
    }
  }
}
