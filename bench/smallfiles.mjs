// Small-file upload benchmark driver (run by bench/smallfiles): Chromium
// uploads N files of one size into a folder of a local drive through the
// file browser's 上传文件, as a user picks them, timed from the pick until
// every task is done and the list shows the last file; the reference is the
// same files sent as WebDAV PUTs to karuv's /webdav, four at a time on
// keep-alive connections (as a WebDAV client copies a folder), in rounds
// that take turns going first. Prints a Markdown report on stdout.
//
//   node bench/smallfiles.mjs --bin build/bench/karuv [--files 500] [--size 1024] [--rounds 3]
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { callApi, cliArgs, dieAs, median, repo, runMain, say, scratch, seconds, startKaruv } from './lib.mjs';

const require = createRequire(path.join(repo, 'tests', 'package.json'));
const { chromium } = require('playwright-core');

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const FILES = Number(args.files || 500);
const SIZE = Number(args.size || 1024);
const ROUNDS = Number(args.rounds || 3);
const DAV_PARALLEL = 4;
const CHROMIUM = process.env.KARUV_CHROMIUM || '/usr/bin/chromium';
const die = dieAs('bench/smallfiles');

const call = callApi;

// A folder of the drive's root, made through the API; its file id.
async function makeFolder(karuv, name) {
  const r = await call(karuv, 'POST', '/api/file/create', { name, driveid: String(karuv.drive), p_file_id: 'root', type: 'folder' });
  if (r.status !== 1) die(`folder ${name}: ${JSON.stringify(r)}`);
  return karuv.db.prepare("select file_id from karuv_files where drive_id=? and p_file_id='root' and name=?").get(karuv.drive, name).file_id;
}

// Distinct contents, so that no upload is an instant one: written anew for
// each browser round, since the drive keeps the contents of the rounds before.
function writeFiles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const names = [];
  for (let i = 0; i < FILES; i += 1) {
    const name = `small-${String(i).padStart(5, '0')}.dat`;
    fs.writeFileSync(path.join(dir, name), crypto.randomBytes(SIZE));
    names.push(path.join(dir, name));
  }
  return names;
}

async function browserRound(browser, karuv, dir, round) {
  const files = writeFiles(dir);
  const folder = await makeFolder(karuv, `browser-${round}`);
  const context = await browser.newContext({ locale: 'zh-CN', viewport: { width: 1366, height: 900 } });
  await context.addInitScript(({ token, drive }) => {
    window.localStorage.setItem('token', token);
    window.localStorage.setItem('driveid', String(drive));
  }, { token: karuv.auth(1).authorization.slice('Bearer '.length), drive: Number(karuv.drive) });
  const page = await context.newPage();
  let lists = 0;
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/file/list') lists += 1; });
  await page.goto(`http://127.0.0.1:${karuv.port}/?folder=${folder}`);
  await page.getByTestId('files-table').waitFor({ timeout: 60000 });
  lists = 0;
  const last = path.basename(files[files.length - 1]);
  const t0 = process.hrtime.bigint();
  await page.getByTestId('upload-files-input').setInputFiles(files);
  await page.waitForFunction((n) => {
    const tasks = [...document.querySelectorAll('[data-testid^="upload-task-"][data-state]')];
    return tasks.length >= n && tasks.every((el) => el.dataset.state === 'done');
  }, FILES, { timeout: 30 * 60000, polling: 100 });
  await page.getByTestId('files-table').getByText(last).waitFor({ timeout: 60000 });
  const s = seconds(t0);
  await context.close();
  const stored = karuv.db.prepare('select count(*) n from karuv_files where drive_id=? and p_file_id=?').get(karuv.drive, folder).n;
  if (stored !== FILES) die(`browser round ${round}: ${stored} of ${FILES} files stored`);
  return { s, lists };
}

async function davRound(karuv, password, files, round) {
  await makeFolder(karuv, `dav-${round}`);
  const agent = new http.Agent({ keepAlive: true, maxSockets: DAV_PARALLEL });
  const authorization = `Basic ${Buffer.from(`admin:${password}`).toString('base64')}`;
  const bodies = files.map((f) => [path.basename(f), fs.readFileSync(f)]);
  const put = ([name, body]) => new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: karuv.port, method: 'PUT', path: `/webdav/dav-${round}/${name}`, agent,
      headers: { authorization, 'content-length': body.length } }, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 201 || res.statusCode === 204 ? resolve() : reject(new Error(`PUT ${name}: ${res.statusCode}`))));
    });
    req.on('error', reject);
    req.end(body);
  });
  const t0 = process.hrtime.bigint();
  let next = 0;
  await Promise.all(Array.from({ length: DAV_PARALLEL }, async () => {
    while (next < bodies.length) await put(bodies[next++]);
  }));
  const s = seconds(t0);
  agent.destroy();
  return { s };
}

async function main() {
  if (!fs.existsSync(BIN)) die(`no binary at ${BIN}`);
  const { tmp } = scratch('small');
  const karuv = await startKaruv({ bin: BIN, dir: path.join(tmp, 'karuv'), die });
  const mount = await call(karuv, 'POST', '/api/file/addwebdav', { name: 'bench', fileid: 'root', driveid: String(karuv.drive) });
  if (mount.status !== 1) die(`mount: ${JSON.stringify(mount)}`);
  const password = (await call(karuv, 'GET', `/api/file/getwebdavlist?driveid=${karuv.drive}`)).data[0].password;
  const pick = path.join(tmp, 'pick');
  const files = writeFiles(pick);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: ['--no-sandbox', '--disable-gpu'] });
  const load = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const runs = { browser: [], dav: [] };
  for (let round = 0; round < ROUNDS; round += 1) {
    const order = round % 2 ? ['dav', 'browser'] : ['browser', 'dav'];
    for (const who of order) {
      const r = who === 'browser' ? await browserRound(browser, karuv, pick, round) : await davRound(karuv, password, files, round);
      say(`round ${round + 1}: ${who} ${r.s.toFixed(2)} s${r.lists !== undefined ? `, ${r.lists} list calls` : ''}`);
      runs[who].push(r);
    }
  }
  await browser.close();
  const b = median(runs.browser.map((r) => r.s));
  const d = median(runs.dav.map((r) => r.s));
  console.log(`## ${FILES} files of ${SIZE} B: the browser's 上传文件 against WebDAV PUTs\n`);
  console.log(`Binary ${path.relative(repo, BIN) || BIN}; ${os.availableParallelism()} cores, load average ${load} at the start; median of ${ROUNDS} rounds.\n`);
  console.log('| | seconds | files/s | list calls |');
  console.log('|---|---|---|---|');
  console.log(`| browser (Chromium, 上传文件) | ${b.toFixed(2)} | ${(FILES / b).toFixed(1)} | ${median(runs.browser.map((r) => r.lists))} |`);
  console.log(`| WebDAV PUT, ${DAV_PARALLEL} at a time | ${d.toFixed(2)} | ${(FILES / d).toFixed(1)} | |\n`);
  console.log(`- ${b < 20 ? 'met' : 'missed'}: ${FILES} files in under 20 s through the browser (${b.toFixed(2)} s, ${(b / d).toFixed(1)}× the WebDAV time)`);
}

runMain(main, die);
