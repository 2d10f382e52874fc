// The storage-policy screen in the browser: adding policies of two kinds,
// editing with a blank secret, choosing the default, deleting, and the
// OneDrive consent round trip against the identity-platform stand-in.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openDb } from '../api/helpers/server.mjs';
import { startGraphMock } from '../api/helpers/graph-mock.mjs';
import { launchBrowser, openPage, signIn, startFreshServer, waitSignedIn } from './helpers/browser.mjs';

const CLIENT_ID = '3f1e2d3c-aaaa-4bbb-8ccc-0123456789ab';
const CLIENT_SECRET = 'e2e~client+secret';

let srv;
let browser;
let mock;

before(async () => {
  mock = await startGraphMock({ clientId: CLIENT_ID, clientSecret: CLIENT_SECRET });
  srv = await startFreshServer();
  mock.app.redirectUri = `${srv.base}/api/callback/onedrive/auth`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await srv?.kill();
  await mock?.close();
});

function withDb(fn) {
  const db = openDb(srv.dir);
  try {
    return fn(db);
  } finally {
    db.close();
  }
}
const byTitle = (title) => withDb((db) => db.prepare('select * from karuv_ploy where title=?').get(title));

async function openPolicies(t) {
  const page = await openPage(browser, t);
  await signIn(page, srv, 'admin', srv.adminPassword);
  await waitSignedIn(page, srv);
  await page.getByTestId('side-console').getByText('存储策略', { exact: true }).click();
  await page.waitForURL(`${srv.base}/setting/ploy`);
  await row(page, '默认策略').waitFor();
  return page;
}

const row = (page, title) => page.getByTestId('ploy-table').locator('tr.ant-table-row').filter({ hasText: title });

async function choose(page, testId, option) {
  await page.getByTestId(testId).click();
  await page.locator('.ant-select-dropdown:visible .ant-select-item-option').filter({ hasText: option }).first().click();
}

// Fills the add dialog: the kind first, then texts by field and radio choices by label.
async function addPolicy(page, kind, texts, radios = {}) {
  await page.getByTestId('ploy-add').click();
  await choose(page, 'ploy-form-kind', kind);
  for (const [field, value] of Object.entries(texts)) await page.getByTestId(`ploy-form-${field}`).fill(value);
  for (const [field, label] of Object.entries(radios)) await page.getByTestId(`ploy-form-${field}`).getByText(label, { exact: true }).click();
  return submit(page);
}

async function submit(page) {
  const reply = page.waitForResponse((r) => r.url().endsWith('/api/set/saveploy'));
  await page.getByTestId('ploy-form-submit').click();
  const res = await reply;
  return { body: res.request().postDataJSON(), reply: await res.json() };
}

test('policies of two kinds are added, edited with a blank secret, made default and deleted', async (t) => {
  const page = await openPolicies(t);

  const local = await addPolicy(page, '本地存储', { title: '本地盘二', path: './disk2' }, { thumb: '开启' });
  assert.deepEqual(local.reply, { msg: '添加策略成功', status: 1 });
  assert.deepEqual(local.body, { title: '本地盘二', name: 'local', status: '1', path: './disk2', thumb: '1' });
  await row(page, '本地盘二').waitFor();

  const oss = await addPolicy(page, '阿里云 OSS', {
    title: 'OSS 上海', endpoint: 'oss-cn-shanghai.aliyuncs.com', bucket: 'karuv-files', accesskeyid: 'LTAI-e2e',
    accesskeysecret: 'oss-secret-e2e', path: '/files', domain: 'https://cdn.example.com',
  }, { alc: '公开' });
  assert.deepEqual(oss.reply, { msg: '添加策略成功', status: 1 });
  await row(page, 'OSS 上海').getByText('阿里云 OSS').waitFor();
  const stored = byTitle('OSS 上海');
  assert.deepEqual([stored.endpoint, stored.bucket, stored.accesskeyid, stored.alc], ['oss-cn-shanghai.aliyuncs.com', 'karuv-files', 'LTAI-e2e', 'public']);
  assert.match(stored.accesskeysecret, /^sealed1:/);

  // The edit form never holds a secret; the key pair of an object store stays as created.
  await page.getByTestId(`ploy-edit-${stored.id}`).click();
  assert.equal(await page.getByTestId('ploy-form-accesskeysecret').inputValue(), '');
  assert.equal(await page.getByTestId('ploy-form-accesskeysecret').isDisabled(), true);
  assert.equal(await page.getByTestId('ploy-form-bucket').isDisabled(), true);
  await page.getByTestId('ploy-form-title').fill('OSS 上海-改');
  await page.getByTestId('ploy-form-domain').fill('https://cdn2.example.com');
  const edited = await submit(page);
  assert.deepEqual(edited.reply, { msg: '编辑策略成功', status: 1 });
  await row(page, 'OSS 上海-改').waitFor();
  const after = byTitle('OSS 上海-改');
  assert.deepEqual([after.domain, after.accesskeysecret, after.bucket], ['https://cdn2.example.com', stored.accesskeysecret, 'karuv-files']);

  // A refusal shows in the dialog.
  const dup = await addPolicy(page, '本地存储', { title: '本地盘三', path: './disk2' });
  assert.equal(dup.reply.msg, '路径或名称已存在');
  await page.getByTestId('ploy-form-error').getByText('路径或名称已存在').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  // The default moves to the new local policy with its capacity.
  const disk2 = byTitle('本地盘二');
  await page.getByTestId(`ploy-setdef-${disk2.id}`).click();
  await page.getByTestId('ploy-setdef-capacity').fill('2');
  await choose(page, 'ploy-setdef-unit', 'GB');
  await page.getByTestId('ploy-setdef-confirm').click();
  await page.getByText('设置成功').waitFor();
  await page.getByTestId(`ploy-default-${disk2.id}`).getByText('2 GB').waitFor();
  assert.equal(await page.getByTestId('ploy-default-1').count(), 0);
  assert.equal(byTitle('本地盘二').options, '{"capacity":"2","def":1,"unit":"GB"}');
  assert.equal(byTitle('默认策略').options, '');

  // The first policy holds the administrator's drive.
  await page.getByTestId('ploy-delete-1').click();
  await page.getByTestId('ploy-delete-confirm').click();
  await page.locator('.ant-message').getByText('有存储空间使用该策略，不可删除').waitFor();
  await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();

  await page.getByTestId(`ploy-delete-${after.id}`).click();
  await page.getByTestId('ploy-delete-dialog').getByText('OSS 上海-改').waitFor();
  await page.getByTestId('ploy-delete-confirm').click();
  await page.getByText('删除策略成功').waitFor();
  await row(page, 'OSS 上海-改').waitFor({ state: 'detached' });
  assert.equal(byTitle('OSS 上海-改'), undefined);
});

test('a OneDrive policy is authorised through the consent and its secret kept on edit', async (t) => {
  const page = await openPolicies(t);
  const added = await addPolicy(page, 'OneDrive', {
    title: '团队 OneDrive', bucket: CLIENT_ID, accesskeysecret: CLIENT_SECRET, path: '/karuv',
  });
  assert.deepEqual(added.reply, { msg: '添加策略成功', status: 1 });
  assert.equal(added.body.onedrivetype, '1');
  const policy = byTitle('团队 OneDrive');
  assert.equal(policy.odredirect, `${srv.base}/api/callback/onedrive/auth`);
  // The stand-in plays the identity platform and Graph of the chosen cloud.
  withDb((db) => db.prepare('update karuv_ploy set endpoint=?, domain=? where id=?').run(mock.authority, mock.graph, policy.id));
  await page.getByTestId(`ploy-auth-state-${policy.id}`).getByText('未授权').waitFor();

  // An edit with the secret left blank keeps it.
  await page.getByTestId(`ploy-edit-${policy.id}`).click();
  assert.equal(await page.getByTestId('ploy-form-accesskeysecret').isDisabled(), false);
  await page.getByTestId('ploy-dialog').getByText('留空则不修改').waitFor();
  await page.getByTestId('ploy-form-path').fill('/karuv2');
  const edited = await submit(page);
  assert.deepEqual([edited.reply.status, edited.body.accesskeysecret], [1, '']);
  assert.deepEqual([byTitle('团队 OneDrive').accesskeysecret, byTitle('团队 OneDrive').path], [policy.accesskeysecret, '/karuv2']);

  // Consent: out to the platform, back through the callback to this screen.
  await page.getByTestId(`ploy-authorize-${policy.id}`).click();
  await page.waitForURL(`${srv.base}/setting/ploy`);
  await page.getByTestId('ploy-auth-result').getByText('授权成功').waitFor();
  await page.getByTestId(`ploy-auth-state-${policy.id}`).getByText('已授权').waitFor();
  assert.equal(mock.authorizeQueries.length, 1);
  assert.match(byTitle('团队 OneDrive').accesskeyid, /^sealed1:/);
  assert.equal(mock.tokenCalls.at(-1).form.client_secret, CLIENT_SECRET);
});
