// Signing in through the browser: by password, by the app's QR hand-over,
// and the kept session across reloads.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  appToken, keptToken, launchBrowser, openPage, postJson, signIn, startFreshServer, tokenCookie, until, waitSignedIn,
} from './helpers/browser.mjs';

let srv;
let browser;

before(async () => {
  srv = await startFreshServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
});

test('a refused sign-in shows the server message and keeps the page', async (t) => {
  const page = await openPage(browser, t);
  const cases = [
    ['admin', 'not-the-password', '密码错误'],
    ['nobody-here', 'whatever', '用户名不存在或禁用'],
  ];
  for (const [username, password, msg] of cases) {
    await signIn(page, srv, username, password);
    await page.getByTestId('login-error').getByText(msg).waitFor();
    assert.equal(new URL(page.url()).pathname, '/login', username);
    assert.equal(await keptToken(page), null, username);
    assert.equal(await tokenCookie(page), undefined, username);
  }
  // Registration is closed on a first run: no way to it from the sign-in page.
  assert.equal(await page.getByTestId('login-links').count(), 0);
  assert.equal(await page.getByText('注册账号').count(), 0);
  assert.equal(await page.getByText('忘记密码').count(), 0);
});

test('the printed password signs in, the token is kept and a reload keeps the session', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/`);
  await page.waitForURL(`${srv.base}/login`);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.getByTestId('user-name').getByText('admin').waitFor();
  await page.getByTestId('file-area').getByText('文件列表').waitFor();

  const token = await keptToken(page);
  assert.match(token ?? '', /^[\w-]+\.[\w-]+\.[\w-]+$/);
  const cookie = await tokenCookie(page);
  assert.ok(cookie, 'token cookie');
  assert.equal(decodeURIComponent(cookie.value), token);
  assert.equal(cookie.sameSite, 'Strict');
  assert.equal(cookie.path, '/');
  const check = (await srv.get('/api/checktoken', { authorization: `Bearer ${token}` })).json();
  assert.equal(check.status, 1, JSON.stringify(check));

  // The API calls carry the token as a bearer header.
  const sent = page.waitForRequest((r) => r.url().endsWith('/api/checktoken'));
  await page.reload();
  assert.equal((await sent).headers().authorization, `Bearer ${token}`);
  await waitSignedIn(page, srv);

  // Signed in, the sign-in page and unknown paths lead to the frame.
  for (const p of ['/login', '/no/such/page']) {
    await page.goto(`${srv.base}${p}`);
    await waitSignedIn(page, srv);
  }
});

test('a kept token that no longer holds leads back to the sign-in page', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/login`);
  await page.evaluate(() => {
    window.localStorage.setItem('token', 'not.a.token');
  });
  await page.goto(`${srv.base}/`);
  await page.waitForURL(`${srv.base}/login`);
  await page.getByTestId('login-submit').waitFor();
  assert.equal(await keptToken(page), null);
});

test('the QR tab shows a fresh code and the app\'s hand-over signs the browser in', async (t) => {
  const page = await openPage(browser, t);
  const asked = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/api/getloginqrcode')) asked.push(JSON.parse(r.postData()).code);
  });
  await page.goto(`${srv.base}/login`);
  await page.getByText('扫码登录').click();
  const img = page.getByTestId('qr-image');
  await img.waitFor();
  const code = await img.getAttribute('data-code');
  assert.match(code, /^[0-9a-f]{32}$/);
  assert.deepEqual(asked, [code]);
  assert.match(await img.getAttribute('src'), /^data:image\/png;base64,[A-Za-z0-9+/]+=*$/);
  const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
  assert.deepEqual(size, [200, 200]);

  // The page polls and is still waiting.
  await page.waitForResponse((r) => r.url().endsWith('/api/checkloginqrcode'));
  assert.equal(new URL(page.url()).pathname, '/login');

  // Another page load makes another code.
  const other = await openPage(browser, t);
  await other.goto(`${srv.base}/login`);
  await other.getByText('扫码登录').click();
  await other.getByTestId('qr-image').waitFor();
  assert.notEqual(await other.getByTestId('qr-image').getAttribute('data-code'), code);

  const token = await appToken(srv, 'admin', srv.adminPassword);
  const handed = await postJson(srv, '/api/appqrlogin', { code, token });
  assert.equal(handed.status, 1, JSON.stringify(handed));
  await waitSignedIn(page, srv);
  assert.equal(await keptToken(page), token);
  assert.equal(decodeURIComponent((await tokenCookie(page)).value), token);
  await page.reload();
  await waitSignedIn(page, srv);
  // The other page was never handed a token.
  assert.equal(new URL(other.url()).pathname, '/login');
  assert.equal(await keptToken(other), null);
});

// What the QR shows is the code alone: someone who reads it off the screen
// and polls as the browser does gets nothing, and the browser that made it
// still signs in.
test('a watcher who knows the QR code receives no token', async (t) => {
  const page = await openPage(browser, t);
  // The browser's polls wait until the watcher has polled.
  let release;
  const watched = new Promise((resolve) => { release = resolve; });
  const sent = [];
  await page.route('**/api/checkloginqrcode', async (route) => {
    sent.push(route.request().postDataJSON());
    await watched;
    await route.continue();
  });
  await page.goto(`${srv.base}/login`);
  await page.getByText('扫码登录').click();
  const code = await page.getByTestId('qr-image').getAttribute('data-code');
  await until(() => sent.length > 0, 'the first poll');
  // The browser sends a secret of its own that the QR does not carry.
  assert.equal(sent[0].code, code);
  assert.match(sent[0].secret ?? '', /^\w{32}$/);

  const token = await appToken(srv, 'admin', srv.adminPassword);
  assert.equal((await postJson(srv, '/api/appqrlogin', { code, token })).status, 1);
  for (const body of [{ code }, { code, secret: '' }, { code, secret: 'x'.repeat(32) }]) {
    const stolen = await postJson(srv, '/api/checkloginqrcode', body);
    assert.notEqual(stolen.data, token, JSON.stringify(body));
  }
  // Nor can the watcher make the code again and take it over.
  assert.notEqual((await postJson(srv, '/api/getloginqrcode', { code })).status, 1);

  release();
  await waitSignedIn(page, srv);
  assert.equal(await keptToken(page), token);
});

test('an expired QR code offers a new one', async (t) => {
  const page = await openPage(browser, t);
  // The server keeps a code 60 seconds; answering the poll as it does then
  // saves the wait.
  let expire = true;
  await page.route('**/api/checkloginqrcode', (route) => (expire
    ? route.fulfill({ contentType: 'application/json; charset=utf-8', body: '{"msg":"二维码过期","status":2}' })
    : route.continue()));
  await page.goto(`${srv.base}/login`);
  await page.getByText('扫码登录').click();
  const first = await page.getByTestId('qr-image').getAttribute('data-code');
  await page.getByTestId('qr-status').getByText('二维码已过期').waitFor();
  const refresh = page.getByTestId('qr-refresh');
  assert.equal((await refresh.textContent()).trim(), '刷新二维码');

  expire = false;
  const asked = page.waitForRequest((r) => r.url().endsWith('/api/getloginqrcode'));
  await refresh.click();
  const code = JSON.parse((await asked).postData()).code;
  assert.notEqual(code, first);
  await page.waitForFunction((c) => document.querySelector('[data-testid=qr-login]')?.dataset.state === 'waiting'
    && document.querySelector('[data-testid=qr-image]')?.dataset.code === c, code);
  assert.equal(await page.getByTestId('qr-refresh').count(), 0);

  // The new code works like the first would have.
  const token = await appToken(srv, 'admin', srv.adminPassword);
  assert.equal((await postJson(srv, '/api/appqrlogin', { code, token })).status, 1);
  await waitSignedIn(page, srv);
});
