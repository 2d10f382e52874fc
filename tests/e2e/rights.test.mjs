// A screen asks only for what the user's rights allow: an ordinary user
// without the team libraries' right never asks for their list, so no page
// meets a refusal; with the right (or as the administrator) the side menu
// offers them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openDb } from '../api/helpers/server.mjs';
import { openPage } from './helpers/browser.mjs';
import { driveSuite } from './helpers/drive.mjs';
import { pageAs, seedScreens } from './helpers/screens.mjs';

let srv;
let browser;
driveSuite((s) => ({ srv, browser } = s));

// Every screen of `role`, with what the pages asked and were refused.
async function walk(t, fx, role) {
  const page = await pageAs(() => openPage(browser, t), fx, role, srv);
  await page.setViewportSize({ width: 1366, height: 800 });
  const seen = { library: [], refused: [], logged: [], sideLibrary: [] };
  page.on('request', (r) => {
    if (new URL(r.url()).pathname.startsWith('/api/library/')) seen.library.push(new URL(r.url()).pathname);
  });
  page.on('response', (r) => {
    if (r.status() >= 400) seen.refused.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  page.on('console', (m) => {
    if (m.type() === 'error') seen.logged.push(m.text());
  });
  for (const [name, where, ready] of fx.screens[role]) {
    const rights = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/file/getsidelist');
    await page.goto(`${srv.base}${where}`);
    await rights;
    await page.locator(ready).first().waitFor();
    // The side menu is drawn from the rights' answer by the next frames.
    await page.getByTestId('side-files').waitFor();
    await page.evaluate(() => new Promise((r) => { requestAnimationFrame(() => requestAnimationFrame(r)); }));
    seen.sideLibrary.push([name, await page.getByTestId('side-library').count()]);
  }
  return seen;
}

test('an ordinary user without the libraries\' right never asks for them; with it, or as the administrator, the menu offers them', async (t) => {
  const fx = await seedScreens(srv);
  const user = await walk(t, fx, 'user');
  assert.deepEqual(user.library, []);
  assert.deepEqual(user.refused, []);
  assert.deepEqual(user.logged, []);
  assert.ok(user.sideLibrary.every(([, n]) => n === 0), JSON.stringify(user.sideLibrary));

  // Moved to a group granting the libraries' list, bob is offered them.
  const db = openDb(srv.dir);
  const [{ group_id: was }] = db.prepare('select group_id from karuv_users where id=?').all(fx.bob.id);
  db.prepare("insert into karuv_auth_group (id,title,status,rules) values (90,'资料库组',1,'25')").run();
  db.prepare('update karuv_users set group_id=90 where id=?').run(fx.bob.id);
  db.close();
  t.after(() => {
    const d = openDb(srv.dir);
    d.prepare('update karuv_users set group_id=? where id=?').run(was, fx.bob.id);
    d.prepare('delete from karuv_auth_group where id=90').run();
    d.close();
  });
  const granted = await pageAs(() => openPage(browser, t), fx, 'user', srv);
  await granted.setViewportSize({ width: 1366, height: 800 });
  await granted.goto(`${srv.base}/`);
  await granted.getByTestId('side-library').click();
  await granted.waitForURL(`${srv.base}/library`);

  const admin = await pageAs(() => openPage(browser, t), fx, 'admin', srv);
  await admin.setViewportSize({ width: 1366, height: 800 });
  await admin.goto(`${srv.base}/`);
  await admin.getByTestId('side-library').waitFor();
});
