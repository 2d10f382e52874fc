// Debian's Chromium driven by playwright-core, headless, with a fresh
// profile per launch; each test works in a context of its own, so storage
// and cookies never leak between tests.
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';
import { openDb, startServer } from '../../api/helpers/server.mjs';

export const CHROMIUM = process.env.KARUV_CHROMIUM || '/usr/bin/chromium';

// How long one wait may last before it fails. AddressSanitizer builds answer
// slowly, and more so on a loaded machine; a passing run never waits it out.
export const WAIT_MS = Number(process.env.KARUV_E2E_WAIT_MS || 60000);

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: ARGS });
}

const ADMIN_PASSWORD = /初始管理员密码: (\S+)/;

// A first run in a fresh folder, with the administrator's printed password.
export async function startFreshServer(settings) {
  const srv = await startServer(settings ? { settings } : {});
  const m = srv.stdout.match(ADMIN_PASSWORD);
  assert.ok(m, `no administrator password printed\n${srv.dump()}`);
  srv.adminPassword = m[1];
  return srv;
}

// Every animation and transition of the page ends as it begins. A dialog
// zooms in from where the pointer last clicked; on a loaded machine
// Playwright can take a button's place from a frame before the zoom has
// started and then click where the button no longer is (on the mask, which
// closes the dialog): a confirm or a submit now and then had no effect.
const NO_MOTION = `*, *::before, *::after {
  animation-duration: 0s !important; animation-delay: 0s !important;
  transition-duration: 0s !important; transition-delay: 0s !important;
}`;

// A page whose script errors fail the test that opened it.
export async function openPage(browser, t) {
  const context = await browser.newContext({ locale: 'zh-CN' });
  await context.addInitScript((css) => {
    const add = () => {
      const style = document.createElement('style');
      style.textContent = css;
      (document.head || document.documentElement).appendChild(style);
    };
    if (document.documentElement) add();
    else document.addEventListener('DOMContentLoaded', add);
  }, NO_MOTION);
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, [], 'uncaught errors in the page');
  });
  return page;
}

// Waits until `check()`, run here, gives a true value, and gives it: for
// what no page event tells (a file the server writes, a row, a mail).
export async function until(check, what) {
  const deadline = Date.now() + WAIT_MS;
  for (;;) {
    const got = await check();
    if (got) return got;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The reply of the call to `route` that `action` makes, set up before it so
// that a quick reply is not missed; `pick(body)` chooses among several calls.
export async function replyOf(page, route, action, pick = null) {
  const [reply] = await Promise.all([
    page.waitForResponse((r) => new URL(r.url()).pathname === route && (!pick || pick(r.request().postDataJSON()))),
    action(),
  ]);
  return reply.json();
}

// The texts of the elements at `css`, as the page shows them now.
const textsAt = (at) => `(({ css, from, only }) => {
  let texts = [...document.querySelectorAll(css)].map((el) => el.innerText);
  if (only) texts = texts.filter((t) => only.includes(t));
  return texts.slice(from);
})(${JSON.stringify(at)})`;

// Waits until the elements at `css` show exactly these texts, in order
// (`from` skips the first ones, `only` looks at these texts alone).
export async function expectTexts(page, css, expected, { what = '', from = 0, only = null } = {}) {
  const at = textsAt({ css, from, only });
  try {
    await page.waitForFunction(`JSON.stringify(${at}) === ${JSON.stringify(JSON.stringify(expected))}`);
  } catch (e) {
    if (e.name !== 'TimeoutError') throw e;
    assert.deepEqual(await page.evaluate(at), expected, what);
    throw e;
  }
}

export async function signIn(page, srv, username, password) {
  await page.goto(`${srv.base}/login`);
  await page.getByTestId('login-username').fill(username);
  await page.getByTestId('login-password').fill(password);
  await page.getByTestId('login-submit').click();
}

export async function waitSignedIn(page, srv) {
  await page.getByTestId('drive-picker').getByText('本地磁盘').waitFor();
  await page.waitForURL(`${srv.base}/`);
}

export async function keptToken(page) {
  return page.evaluate(() => window.localStorage.getItem('token'));
}

// Every address the page requests from now on, frames and downloads
// included; `carrying(token)` lists those that hold the token in any form.
export function requestedAddresses(page) {
  const addresses = [];
  page.on('request', (r) => addresses.push(r.url()));
  addresses.carrying = (token) => addresses.filter((u) => u.includes(token) || u.includes(encodeURIComponent(token)));
  return addresses;
}

export async function tokenCookie(page) {
  return (await page.context().cookies()).find((c) => c.name === 'token');
}

// What the mobile app does with its own sign-in: a token by password.
export async function appToken(srv, username, password) {
  const q = new URLSearchParams({ username, password });
  const reply = (await srv.get(`/api/checklogin?${q}`)).json();
  assert.equal(reply.status, 1, JSON.stringify(reply));
  return reply.token;
}

export async function postJson(srv, p, body) {
  const res = await srv.request({
    method: 'POST',
    path: p,
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body),
  });
  return res.json();
}

// Rows of a read-only query on the server's database file.
export function query(srv, sql, ...args) {
  const db = openDb(srv.dir, { readonly: true });
  try {
    return db.prepare(sql).all(...args);
  } finally {
    db.close();
  }
}
