// The application frame once signed in: changing the password, signing
// out, the guards' refusals, and what the site settings show.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mintToken } from '../api/helpers/server.mjs';
import {
  keptToken, launchBrowser, openPage, signIn, startFreshServer, tokenCookie, waitSignedIn,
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

async function openPasswordDialog(page) {
  await page.getByTestId('user-menu').click();
  await page.getByTestId('menu-change-password').click();
  await page.getByTestId('password-old').waitFor();
}

async function fillPasswords(page, oldpassword, password, repassword) {
  await page.getByTestId('password-old').fill(oldpassword);
  await page.getByTestId('password-new').fill(password);
  await page.getByTestId('password-repeat').fill(repassword);
  await page.getByTestId('password-submit').click();
}

test('password change, sign-out and sign-in with the new password', async (t) => {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);

  await openPasswordDialog(page);
  for (const label of ['原密码', '新密码', '确认新密码']) {
    await page.getByTestId('password-dialog').getByText(label, { exact: true }).waitFor();
  }
  // The server's refusal is shown in the dialog, which stays open.
  await fillPasswords(page, 'wrong-old-password', 'NewPass-1', 'NewPass-1');
  await page.getByTestId('password-error').getByText('原密码不正确').waitFor();
  // A mismatch is caught before anything is sent.
  let sent = 0;
  const count = (r) => { if (r.url().endsWith('/api/file/changepassword')) sent++; };
  page.on('request', count);
  await fillPasswords(page, srv.adminPassword, 'NewPass-1', 'NewPass-2');
  await page.getByTestId('password-dialog').getByText('两次密码输入不一致').waitFor();
  assert.equal(sent, 0);
  page.off('request', count);

  const before = await keptToken(page);
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/file/changepassword'));
  await fillPasswords(page, srv.adminPassword, 'NewPass-1', 'NewPass-1');
  const changed = await (await reply).json();
  assert.deepEqual([changed.msg, changed.status], ['修改密码成功', 1]);
  await page.getByText('修改密码成功').waitFor();
  await page.getByTestId('password-dialog').waitFor({ state: 'hidden' });
  // The change ended the earlier token; this page goes on with the new one,
  // in the kept token and the cookie alike, and stays signed in on a reload.
  assert.equal(await keptToken(page), changed.token);
  assert.equal(decodeURIComponent((await tokenCookie(page)).value), changed.token);
  assert.equal((await srv.get('/api/checktoken', { authorization: `Bearer ${before}` })).json().msg, '登录失效');
  await page.reload();
  await waitSignedIn(page, srv);

  await page.getByTestId('user-menu').click();
  await page.getByTestId('menu-logout').click();
  await page.waitForURL(`${srv.base}/login`);
  assert.equal(await keptToken(page), null);
  assert.equal(await tokenCookie(page), undefined);
  await page.reload();
  await page.getByTestId('login-submit').waitFor();
  assert.equal(new URL(page.url()).pathname, '/login');

  await signIn(page, srv, 'admin', srv.adminPassword);
  await page.getByTestId('login-error').getByText('密码错误').waitFor();
  await signIn(page, srv, 'admin', 'NewPass-1');
  await waitSignedIn(page, srv);
});

// The front-end sends the token it keeps; swapping the header on the way out
// gets the guard's real answer for a token that is bad (401) or that names
// no user (403).
test('a 401 from an API call ends the session, a 403 reports the missing right', async (t) => {
  const page = await openPage(browser, t);
  const password = 'NewPass-1';
  await signIn(page, srv, 'admin', password);
  await waitSignedIn(page, srv);
  const token = await keptToken(page);

  const asUser0 = mintToken(srv.key(), { id: '0' });
  let bearer = asUser0;
  await page.route('**/api/file/changepassword', (route) => route.continue({
    headers: { ...route.request().headers(), authorization: `Bearer ${bearer}` },
  }));

  await openPasswordDialog(page);
  let reply = page.waitForResponse((r) => r.url().endsWith('/api/file/changepassword'));
  await fillPasswords(page, password, 'Other-2', 'Other-2');
  assert.equal((await reply).status(), 403);
  await page.locator('.ant-message').getByText('您没有访问权限').waitFor();
  assert.equal(await keptToken(page), token, 'a 403 keeps the session');
  assert.equal(new URL(page.url()).pathname, '/');

  bearer = 'not.a.token';
  reply = page.waitForResponse((r) => r.url().endsWith('/api/file/changepassword'));
  await page.getByTestId('password-submit').click();
  assert.equal((await reply).status(), 401);
  // The sign-in page says why it is shown (the files' root needs no way back).
  await page.waitForURL(`${srv.base}/login?expired=1`);
  await page.getByTestId('login-expired').waitFor();
  assert.equal(await keptToken(page), null);
  assert.equal(await tokenCookie(page), undefined);
  await page.goto(`${srv.base}/`);
  await page.waitForURL(`${srv.base}/login`);

  // Neither refused call changed the password.
  await signIn(page, srv, 'admin', password);
  await waitSignedIn(page, srv);
});

test('site title, ICP number and the registration links follow the settings', async (t) => {
  const open = await startFreshServer({
    reguser: '1',
    domain_title: '团队网盘 <测试>',
    domain_icp: '京ICP备12345678号-1',
    // Mail set up (never used here): the reset by mail is offered.
    smtphost: '127.0.0.1', smtpport: '2525', smtpuser: 'noreply@karuv.test', smtppass: 'x', smtpname: 'karuv',
  });
  t.after(() => open.kill());
  const page = await openPage(browser, t);
  await page.goto(`${open.base}/login`);
  assert.equal(await page.title(), '团队网盘 <测试>');
  await page.getByTestId('icp').getByText('京ICP备12345678号-1').waitFor();
  const links = [['link-register', '注册账号', '/register'], ['link-forget', '忘记密码', '/forget']];
  for (const [id, text, path] of links) {
    const link = page.getByTestId(id);
    assert.equal((await link.textContent()).trim(), text);
    await link.click();
    await page.waitForURL(`${open.base}${path}`);
    await page.getByTestId(`${path.slice(1)}-page`).waitFor();
    await page.goBack();
    await page.waitForURL(`${open.base}/login`);
  }

  await signIn(page, open, 'admin', open.adminPassword);
  await waitSignedIn(page, open);
  await page.getByTestId('site-title').getByText('团队网盘 <测试>').waitFor();
  await page.getByTestId('icp').getByText('京ICP备12345678号-1').waitFor();

  // Without an ICP number there is no footer.
  const closed = await openPage(browser, t);
  await closed.goto(`${srv.base}/login`);
  await closed.getByTestId('login-submit').waitFor();
  assert.equal(await closed.getByTestId('icp').count(), 0);
});
