// First-load benchmark driver (run by bench/firstload): Chromium opens the
// file list of a signed-in user, first with an empty cache, then again in
// the same profile, over loopback and over an emulated 10 Mbit/s link.
// Prints a Markdown report on stdout.
//
//   node bench/firstload.mjs --bin build/bench/karuv [--base-bin OTHER] [--rounds 5] [--rows 40]
//
// The browser holds what a sign-in leaves in it (the token and the drive
// shown). Bytes are the page's own Resource Timing `transferSize` (headers
// and body as they came over the wire, 0 for what the cache gave) of the
// document and of every response that ended before the first row of the
// list was in the page; the time is when that row appeared, from the start
// of the navigation. With --base-bin a second build is measured in the same
// rounds, the two taking turns going first.
import fs from 'node:fs';
import path from 'node:path';
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import { cliArgs, dieAs, median, repo, runMain, say, scratch, startKaruv } from './lib.mjs';

const require = createRequire(path.join(repo, 'tests', 'package.json'));
const { chromium } = require('playwright-core');

const args = cliArgs();
const BIN = path.resolve(args.bin || path.join(repo, 'build', 'bench', 'karuv'));
const BASE_BIN = args['base-bin'] ? path.resolve(args['base-bin']) : null;
const ROUNDS = Number(args.rounds || 5);
const ROWS = Number(args.rows || 40);
const CHROMIUM = process.env.KARUV_CHROMIUM || '/usr/bin/chromium';
const die = dieAs('bench/firstload');
// 10 Mbit/s both ways with 20 ms round trips.
const SLOW_LINK = { offline: false, latency: 20, downloadThroughput: 10e6 / 8, uploadThroughput: 10e6 / 8 };

// Marks the moment the first row of the file list is in the page.
function watchList() {
  const seen = () => {
    if (window.__listShown === undefined && document.querySelector('[data-testid^="file-name-"]')) {
      window.__listShown = performance.now();
    }
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
}

async function server(bin, tag, tmp) {
  const k = await startKaruv({ bin, dir: path.join(tmp, tag), die });
  const insert = k.db.prepare(`INSERT INTO karuv_files (uid,drive_id,file_id,p_file_id,name,file_extension,status,category,content_hash,size,type,path,deep)
    VALUES (1,?,?,'root',?,?,1,?,?,?,?,?,1)`);
  for (let i = 0; i < ROWS; i++) {
    const folder = i < 5;
    const name = folder ? `文件夹 ${i}` : `报告 ${i}.txt`;
    insert.run(k.drive, crypto.randomBytes(20).toString('hex'), name, folder ? '' : 'txt', folder ? '' : 'doc',
      folder ? '' : crypto.randomBytes(20).toString('hex'), folder ? 0 : 1000 + i, folder ? 'folder' : 'file', `/${name}`);
  }
  return { tag, base: `http://127.0.0.1:${k.port}`, token: k.auth(1).authorization.slice('Bearer '.length), drive: Number(k.drive) };
}

// One visit of `/` in `page`; answers the time to the list and the bytes.
async function visit(page, srv) {
  await page.goto(`${srv.base}/`);
  await page.waitForFunction(() => window.__listShown !== undefined, null, { timeout: 60000 });
  return page.evaluate(() => {
    const shown = window.__listShown;
    const nav = performance.getEntriesByType('navigation')[0];
    const out = { ms: shown, page: nav.transferSize, assets: 0, api: 0, assetFiles: 0, assetsFromCache: 0, fetched: [] };
    for (const e of performance.getEntriesByType('resource')) {
      if (e.responseEnd > shown) continue;
      const p = new URL(e.name).pathname;
      if (p.startsWith('/front/')) {
        out.assets += e.transferSize;
        out.assetFiles += 1;
        if (e.transferSize === 0) out.assetsFromCache += 1;
        else out.fetched.push(`${p} (${e.transferSize} B)`);
      } else {
        out.api += e.transferSize;
      }
    }
    out.total = out.page + out.assets + out.api;
    return out;
  });
}

async function round(browser, srv, link) {
  const context = await browser.newContext({ locale: 'zh-CN' });
  await context.addInitScript(({ token, drive }) => {
    window.localStorage.setItem('token', token);
    window.localStorage.setItem('driveid', String(drive));
  }, { token: srv.token, drive: srv.drive });
  await context.addInitScript(watchList);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  if (link) await cdp.send('Network.emulateNetworkConditions', link);
  try {
    const cold = await visit(page, srv);
    const repeat = await visit(page, srv);
    if (errors.length) die(`${srv.tag}: errors in the page: ${errors.join('; ')}`);
    return { cold, repeat };
  } finally {
    await context.close();
  }
}

const kB = (n) => (n / 1000).toFixed(1);
const ms = (n) => n.toFixed(0);

async function main() {
  for (const b of [BIN, BASE_BIN].filter(Boolean)) if (!fs.existsSync(b)) die(`no binary at ${b}`);
  if (!fs.existsSync(CHROMIUM)) die(`no Chromium at ${CHROMIUM}`);
  const { tmp } = scratch('firstload');
  say("starting the servers");
  const servers = [await server(BIN, 'karuv', tmp)];
  if (BASE_BIN) servers.push(await server(BASE_BIN, 'base', tmp));
  say("launching Chromium");
  const browser = await chromium.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const results = {};
  const load0 = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  try {
    // A warm-up visit each, so the first round does not pay for start-up.
    for (const srv of servers) await round(browser, srv, null);
    for (let r = 1; r <= ROUNDS; r++) {
      const order = r % 2 ? servers : [...servers].reverse();
      for (const [label, link] of [['loopback', null], ['10 Mbit/s, 20 ms', SLOW_LINK]]) {
        for (const srv of order) {
          say(`round ${r}/${ROUNDS}: ${srv.tag}, ${label}`);
          const got = await round(browser, srv, link);
          ((results[srv.tag] ??= {})[label] ??= []).push(got);
        }
      }
    }
  } finally {
    await browser.close();
  }
  const load1 = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

  const pick = (list, f) => median(list.map(f));
  console.log(`# First page load, ${ROUNDS} rounds (medians), a list of ${ROWS} rows\n`);
  console.log('| build | link | visit | to the list (ms) | transferred before the list (kB) | of it: page | assets | API | asset files (from cache) |');
  console.log('|---|---|---|---:|---:|---:|---:|---:|---:|');
  for (const srv of servers) {
    for (const [label, list] of Object.entries(results[srv.tag])) {
      for (const visitName of ['cold', 'repeat']) {
        const v = list.map((x) => x[visitName]);
        console.log(`| ${srv.tag} | ${label} | ${visitName} | ${ms(pick(v, (x) => x.ms))} | ${kB(pick(v, (x) => x.total))} | `
          + `${kB(pick(v, (x) => x.page))} | ${kB(pick(v, (x) => x.assets))} | ${kB(pick(v, (x) => x.api))} | `
          + `${pick(v, (x) => x.assetFiles)} (${pick(v, (x) => x.assetsFromCache)}) |`);
      }
    }
  }
  const mine = results.karuv.loopback;
  const coldKB = pick(mine.map((x) => x.cold), (x) => x.total) / 1000;
  const repeatAssets = Math.max(...mine.map((x) => x.repeat.assets));
  const coldMs = pick(mine.map((x) => x.cold), (x) => x.ms);
  console.log('\nGoals (karuv, loopback):');
  console.log(`- ${coldKB <= 450 ? 'met:   ' : 'missed:'} at most 450 kB before the list shows (${coldKB.toFixed(1)} kB)`);
  console.log(`- ${repeatAssets === 0 ? 'met:   ' : 'missed:'} a repeat visit transfers no asset bytes (at most ${repeatAssets} bytes in a round)`);
  const refetched = [...new Set(mine.flatMap((x) => x.repeat.fetched))];
  if (refetched.length) console.log(`  asked again on a repeat visit: ${refetched.join(', ')}`);
  console.log(`- ${coldMs < 1000 ? 'met:   ' : 'missed:'} the list visible in under 1 s (${ms(coldMs)} ms, cold)`);
  console.log(`\nmachine: load average ${load0} at start, ${load1} at end; Chromium, the servers and the rest of the machine share the cores`);
}

runMain(main, die);
