// A page on another port of the same host is the same site: the browser
// sends it the token cookie (SameSite=Strict) on an <img>, a fetch and a
// form post. None of them reaches an API route in the signed-in
// administrator's name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import {
  keptToken, launchBrowser, openPage, query, signIn, startFreshServer, tokenCookie, waitSignedIn,
} from './helpers/browser.mjs';

let srv;
let browser;
let attacker;

// The other page: fires its requests at the server and says when all of them
// have been answered (or refused).
function attackPage(target, victim) {
  const intruder = {
    username: 'intruder', email: 'intruder@evil.test', password: 'pw-intruder', group_id: '2', status: '1', ployid: '1', capacity: '10', unit: 'MB',
  };
  return `<!doctype html><title>waiting</title><script>
const target = ${JSON.stringify(target)};
const settled = (p) => p.then(() => 'answered', () => 'refused');
const image = new Promise((resolve) => {
  const img = new Image();
  img.onload = () => resolve('loaded');
  img.onerror = () => resolve('failed');
  img.src = target + '/api/set/deluser?id=${victim}';
});
const tries = [
  image,
  settled(fetch(target + '/api/set/deluser?id=${victim}', { mode: 'no-cors', credentials: 'include' })),
  settled(fetch(target + '/api/set/adduser', {
    method: 'POST', mode: 'no-cors', credentials: 'include', headers: { 'content-type': 'text/plain' },
    body: ${JSON.stringify(JSON.stringify(intruder))},
  })),
  settled(fetch(target + '/api/set/getdrivelist', { method: 'POST', credentials: 'include', body: '{}' }).then((r) => r.text())),
];
Promise.all(tries).then((r) => { window.outcome = r; document.title = 'done'; });
</script>`;
}

before(async () => {
  srv = await startFreshServer();
  browser = await launchBrowser();
  attacker = http.createServer((req, res) => {
    const victim = new URL(req.url, 'http://x').searchParams.get('victim');
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(attackPage(srv.base, victim));
  });
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => (attacker ? attacker.close(resolve) : resolve()));
  await srv?.kill();
});

test("a page on another port of the host cannot act with the administrator's cookie", async (t) => {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  assert.ok(await tokenCookie(page), 'the session cookie is set');

  // A user to delete, made the way the front-end makes one.
  const token = await keptToken(page);
  const made = await srv.request({
    method: 'POST',
    path: '/api/set/adduser',
    headers: { authorization: `Bearer ${token}`, 'content-type': 'application/json' },
    body: JSON.stringify({ username: 'victim', email: 'victim@example.com', password: 'pw-victim', group_id: '1', status: '1', ployid: '1', capacity: '10', unit: 'MB' }),
  });
  assert.equal(made.json().status, 1, made.text);
  const [{ id: victim }] = query(srv, "select id from karuv_users where username='victim'");

  const other = await page.context().newPage();
  await other.goto(`http://127.0.0.1:${attacker.address().port}/?victim=${victim}`);
  await other.waitForFunction(() => document.title === 'done');
  const outcome = await other.evaluate(() => window.outcome);
  assert.equal(outcome[3], 'refused', 'the cross-origin read is refused');

  assert.deepEqual(query(srv, 'select id from karuv_users where id=?', victim), [{ id: victim }], 'the user survives');
  assert.deepEqual(query(srv, "select id from karuv_users where username='intruder'"), [], 'no user was added');
  // The administrator's own page goes on working.
  await page.reload();
  await waitSignedIn(page, srv);
});
