// Dialogs that fit what they serve: the share dialog offers a folder only
// the kinds of share a folder can have, and the 添加用户 dialog keeps its
// submit button on a 1366×768 screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { driveSuite, signInToFiles, storeItems } from './helpers/drive.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));

const offered = (page) => page.getByTestId('share-type').locator('label').allInnerTexts();

test('the share dialog offers a folder no public link, and a file one', async (t) => {
  const [folder, file] = storeItems(srv, null, [['不可外链的文件夹', null], ['可以外链.txt', Buffer.from('x\n')]]);
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 768 });
  const cases = [
    [[folder], false],
    [[file], true],
    [[folder, file], false],
  ];
  for (const [rows, publicOffered] of cases) {
    if (rows.length === 1) {
      await page.getByTestId(`file-share-${rows[0].file_id}`).click();
    } else {
      for (const r of rows) await page.locator(`.ant-table-row[data-row-key="${r.file_id}"] input[type=checkbox]`).check();
      await page.getByTestId('files-bulk-share').click();
    }
    await page.getByTestId('share-dialog').waitFor();
    await page.getByTestId('share-type-passcode').waitFor();
    const names = rows.map((r) => r.name).join(', ');
    assert.equal(await page.getByTestId('share-type-public').count(), publicOffered ? 1 : 0, `${names}: ${await offered(page)}`);
    await page.locator('.ant-modal-wrap:visible').getByRole('button', { name: '取消' }).click();
    await page.getByTestId('share-dialog').waitFor({ state: 'hidden' });
  }
});

test('the 添加用户 dialog keeps its submit button on a 1366×768 screen', async (t) => {
  const page = await signInToFiles(browser, srv, t);
  await page.setViewportSize({ width: 1366, height: 768 });
  await page.goto(`${srv.base}/setting/user`);
  await page.getByTestId('user-add').click();
  const submit = page.getByTestId('user-form-submit');
  await submit.waitFor();
  await page.waitForFunction(() => {
    const r = document.querySelector('[data-testid="user-form-submit"]').getBoundingClientRect();
    return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;
  }).catch(async () => {
    const r = await submit.boundingBox();
    assert.fail(`the submit button lies at ${r.y}..${r.y + r.height} of 768`);
  });
  // It answers a click where it is, without scrolling the page.
  await page.getByTestId('user-form-username').fill('');
  await submit.click({ trial: true });
});
