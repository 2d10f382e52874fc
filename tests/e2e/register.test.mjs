// Registration and the password reset in the browser, with the codes read
// from the mail that a real SMTP peer (npm smtp-server, STARTTLS) received.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { makeWorkdir, openDb, startServer } from '../api/helpers/server.mjs';
import { codeOf, makeCertificates, smtpSettings, startSmtp } from '../api/helpers/smtp.mjs';
import { keptToken, launchBrowser, openPage, signIn, until } from './helpers/browser.mjs';

const MAIL = { user: 'noreply@karuv.test', pass: 'mail-pass-e2e', name: 'karuv 云盘' };

let srv;
let browser;
let peer;

before(async () => {
  const work = await makeWorkdir('karuv-mail-e2e');
  const certs = makeCertificates(path.join(work, 'certs'));
  peer = await startSmtp({ mode: 'starttls', key: certs.key, cert: certs.cert, user: MAIL.user, pass: MAIL.pass });
  srv = await startServer({
    settings: { reguser: '1', ...smtpSettings(peer, MAIL) },
    env: { KARUV_EXTRA_CA: certs.caFile },
  });
  const db = openDb(srv.dir);
  db.prepare("insert into karuv_users (id,group_id,username,email,password,status) values (30,1,'mira','mira@example.com','x',1)").run();
  db.close();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
  await peer?.close();
});

// The code of the next message to `email`.
async function nextCode(email, count) {
  const found = await until(() => {
    const to = peer.log.messages.filter((m) => m.to.includes(email));
    return to.length > count && to;
  }, `a mail to ${email}`);
  return codeOf(found.at(-1));
}

const mailsTo = (email) => peer.log.messages.filter((m) => m.to.includes(email)).length;

test('a visitor registers from the sign-in page with a mailed code and lands signed in', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/login`);
  await page.getByTestId('link-register').click();
  await page.waitForURL(`${srv.base}/register`);
  const form = page.getByTestId('register-page');

  // The form checks itself before anything is sent.
  await page.getByTestId('register-submit').click();
  for (const text of ['请输入用户名', '请输入邮箱', '请输入验证码', '请输入密码', '请再次输入密码']) {
    await form.getByText(text).waitFor();
  }
  await page.getByTestId('register-email').fill('not-an-address');
  await page.getByTestId('send-code').click();
  await form.getByText('请输入正确的Email地址').waitFor();
  assert.equal(peer.log.messages.length, 0);

  // The code request, and a countdown before the next one.
  const email = 'webby@example.com';
  await page.getByTestId('register-email').fill(email);
  await page.getByTestId('send-code').click();
  await page.getByText('验证码发送成功，有效期10分钟').waitFor();
  const button = page.getByTestId('send-code');
  await page.waitForFunction(() => /秒后重新发送/.test(document.querySelector('[data-testid="send-code"]').textContent));
  assert.equal(await button.isDisabled(), true);
  const first = (await button.textContent()).match(/(\d+)秒/)[1];
  await page.waitForFunction((n) => {
    const m = document.querySelector('[data-testid="send-code"]').textContent.match(/(\d+)秒/);
    return m && Number(m[1]) < n;
  }, Number(first));
  const code = await nextCode(email, 0);

  // Differing passwords, then a wrong code answered by the server.
  await page.getByTestId('register-username').fill('webby');
  await page.getByTestId('register-password').fill('web-pass-1');
  await page.getByTestId('register-repassword').fill('web-pass-2');
  await page.getByTestId('register-code').fill(code);
  await page.getByTestId('register-submit').click();
  await form.getByText('两次密码输入不一致').waitFor();
  await page.getByTestId('register-repassword').fill('web-pass-1');
  await page.getByTestId('register-code').fill(code === '100000' ? '100001' : '100000');
  await page.getByTestId('register-submit').click();
  await page.getByTestId('register-error').getByText('验证码错误').waitFor();
  assert.equal(await keptToken(page), null);

  await page.getByTestId('register-code').fill(code);
  await page.getByTestId('register-submit').click();
  await page.waitForURL(`${srv.base}/`);
  await page.getByTestId('drive-picker').getByText('默认空间').waitFor();
  await page.getByTestId('user-name').getByText('webby').waitFor();
  const token = await keptToken(page);
  const check = (await srv.get('/api/checktoken', { authorization: `Bearer ${token}` })).json();
  assert.equal(check.data.username, 'webby');

  // A reload keeps the session; the new password signs in elsewhere.
  await page.reload();
  await page.getByTestId('drive-picker').getByText('默认空间').waitFor();
  const other = await openPage(browser, t);
  await signIn(other, srv, 'webby', 'web-pass-1');
  await other.getByTestId('drive-picker').getByText('默认空间').waitFor();
});

test('a forgotten password is reset with a mailed code, then signs in', async (t) => {
  const page = await openPage(browser, t);
  await page.goto(`${srv.base}/login`);
  await page.getByTestId('link-forget').click();
  await page.waitForURL(`${srv.base}/forget`);
  const form = page.getByTestId('forget-page');

  // An address without an account: the server's answer is shown.
  await page.getByTestId('forget-email').fill('nobody@example.com');
  await page.getByTestId('send-code').click();
  await page.getByTestId('forget-error').getByText('注册邮箱不存在').waitFor();
  assert.equal(await page.getByTestId('send-code').isDisabled(), false, 'no countdown after a refusal');

  const email = 'mira@example.com';
  const before = mailsTo(email);
  await page.getByTestId('forget-email').fill(email);
  await page.getByTestId('send-code').click();
  await page.getByText('验证码发送成功，有效期10分钟').waitFor();
  const code = await nextCode(email, before);
  await page.getByTestId('forget-code').fill(code);
  await page.getByTestId('forget-password').fill('mira-new-1');
  await page.getByTestId('forget-repassword').fill('mira-new-2');
  await page.getByTestId('forget-submit').click();
  await form.getByText('两次密码输入不一致').waitFor();
  await page.getByTestId('forget-repassword').fill('mira-new-1');
  await page.getByTestId('forget-submit').click();
  await page.waitForURL(`${srv.base}/login`);
  await page.getByText('重置密码成功，请登录').waitFor();

  await signIn(page, srv, 'mira', 'mira-new-1');
  await page.waitForURL(`${srv.base}/`);
  await page.getByTestId('user-name').getByText('mira').waitFor();
});

test('with registration closed the page says so and offers the way back', async (t) => {
  srv.updateSettings({ reguser: '0' });
  try {
    const page = await openPage(browser, t);
    await page.goto(`${srv.base}/register`);
    await page.getByTestId('register-closed').getByText('系统禁止注册，请联系管理员').waitFor();
    assert.equal(await page.getByTestId('register-submit').count(), 0);
    await page.getByTestId('register-closed').getByText('返回登录').click();
    await page.waitForURL(`${srv.base}/login`);
  } finally {
    srv.updateSettings({ reguser: '1' });
  }
});

test('忘记密码 is offered whenever mail is set up, with registration closed too, and not without mail', async (t) => {
  const page = await openPage(browser, t);
  try {
    srv.updateSettings({ reguser: '0' });
    await page.goto(`${srv.base}/login`);
    await page.getByTestId('link-forget').getByText('忘记密码').waitFor();
    assert.equal(await page.getByTestId('link-register').count(), 0);
    await page.getByTestId('link-forget').click();
    await page.getByTestId('forget-page').waitFor();

    srv.updateSettings({ smtphost: undefined });
    const checked = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/checktoken');
    await page.goto(`${srv.base}/login`);
    assert.equal((await (await checked).json()).mailreset, false);
    await page.getByTestId('login-submit').waitFor();
    // Drawn from that answer by the next frame.
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
    assert.equal(await page.getByText('忘记密码').count(), 0);
    assert.equal(await page.getByTestId('login-links').count(), 0);
  } finally {
    srv.updateSettings({ reguser: '1', ...smtpSettings(peer, MAIL) });
  }
});
