// Every screen of the front-end with something on it, for the tests that
// walk them all (widths, accessibility): the administrator's drive with a
// folder, files, a picture and a bin row; shares by passcode, without one
// and to an ordinary user; a team library with a file; a WebDAV mount; an
// offline download. Each screen is [name, path, the element that says it
// has loaded].
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import { mintToken, openDb } from '../../api/helpers/server.mjs';
import { appToken, query } from './browser.mjs';
import { storeItems } from './drive.mjs';

const LONG = '二〇二四年度部门工作总结与下一年计划（定稿）';

function share(srv, { uid = 1, fileId, passcode = '', type = 'passcode', touid = 0 }) {
  const id = crypto.randomBytes(20).toString('hex');
  const db = openDb(srv.dir);
  try {
    db.prepare(`insert into karuv_share (uid,drive_id,share_id,file_id,passcode,sharetime,endtime,sharetype,hasview,hasdown,touid,groupid,libid)
      values (?,1,?,?,?,?,0,?,3,1,?,0,0)`).run(uid, id, fileId, passcode, Math.floor(Date.now() / 1000), type, touid);
  } finally {
    db.close();
  }
  return id;
}

export async function seedScreens(srv) {
  const admin = await appToken(srv, 'admin', srv.adminPassword);
  const call = async (p, body) => {
    const res = await srv.request({
      method: body ? 'POST' : 'GET', path: p,
      headers: { 'content-type': 'application/json', authorization: `Bearer ${admin}` },
      body: body ? JSON.stringify(body) : undefined,
    });
    assert.equal(res.json().status, 1, `${p}: ${res.text}`);
  };
  await call('/api/set/adduser', {
    username: 'bob', email: 'bob@example.com', password: 'bob-Pw-1', group_id: '1', status: '1',
    ployid: '1', capacity: '1', unit: 'GB',
  });
  const [bob] = query(srv, "select id from karuv_users where username='bob'");

  const [folder, doc, , gone] = storeItems(srv, null, [
    [`${LONG}的资料`, null],
    [`${LONG}.docx`, Buffer.from('x'.repeat(4096))],
    ['说明.txt', Buffer.from('read me\n')],
    ['旧的草稿.txt', Buffer.from('old\n')],
  ]);
  storeItems(srv, folder, [['里面的文件.txt', Buffer.from('inside\n')]]);
  await call('/api/file/delete', { driveid: '1', fileids: [gone.file_id] });
  const shares = {
    folder: share(srv, { fileId: folder.file_id }),
    file: share(srv, { fileId: doc.file_id }),
    locked: share(srv, { fileId: doc.file_id, passcode: 'ab12' }),
  };
  share(srv, { fileId: doc.file_id, type: 'user', touid: bob.id });

  fs.mkdirSync(`${srv.dir}/team`, { recursive: true });
  fs.writeFileSync(`${srv.dir}/team/${LONG}.txt`, 'team\n');
  await call('/api/library/save', { name: `团队资料库-${LONG}`, path: `${srv.dir}/team` });
  const [library] = query(srv, 'select id from karuv_library');
  await call(`/api/library/saomiaolibrary?id=${library.id}`);

  const now = Math.floor(Date.now() / 1000);
  const db = openDb(srv.dir);
  try {
    db.prepare(`insert into karuv_download (uid,driveid,status,type,src,totalsize,downloadedsize,dst,addtime,updatetime)
      values (1,1,2,1,?,1048576,524288,'/',?,?)`).run(`http://127.0.0.1:9/${LONG}.iso`, now, now);
    db.prepare("insert into karuv_webdav (uid,driveid,fileid,path,password,addtime,name) values (1,1,0,'/',?,?,?)")
      .run('p'.repeat(32), now, `挂载-${LONG}`);
  } finally {
    db.close();
  }

  const signedIn = [
    ['文件', '/', '[data-testid="files-table"] tbody tr[data-row-key]'],
    ['回收站', '/?view=trash', '[data-testid="files-table"] tbody tr[data-row-key]'],
    ['我的分享', '/myshare', '[data-testid="shares-table"] tbody tr[data-row-key]'],
    ['分享给我的', '/sharetome', '[data-testid="tome-table"]'],
    ['WebDAV', '/davmount', '[data-testid="webdav-view"]'],
    ['离线下载', '/aria2', '[data-testid="offline-view"]'],
    ['概览', '/dashboard', '[data-testid="dash-used"]'],
  ];
  return {
    library: library.id,
    shares,
    bob: { id: bob.id, token: mintToken(srv.key(), { id: String(bob.id) }) },
    screens: {
      admin: [
        ...signedIn,
        ['资料库', '/library', '[data-testid="library-table"] tbody tr[data-row-key]'],
        ['资料库文件', `/library/${library.id}`, '[data-testid="lib-table"] tbody tr[data-row-key]'],
        ['用户管理', '/setting/user', '[data-testid="user-table"] tbody tr[data-row-key]'],
        ['权限设置', '/setting/auth', '[data-testid="group-table"] tbody tr[data-row-key]'],
        ['基本设置', '/setting/set', '[data-testid="settings-save"]'],
        ['存储空间', '/setting/drive', '[data-testid="drive-table"] tbody tr[data-row-key]'],
        ['存储策略', '/setting/ploy', '[data-testid="ploy-table"] tbody tr[data-row-key]'],
      ],
      // bob's drive is empty: his lists show their empty text.
      user: [
        ['文件', '/', '[data-testid="files-table"] .ant-empty'],
        ['我的分享', '/myshare', '[data-testid="shares-table"] .ant-empty'],
        ['分享给我的', '/sharetome', '[data-testid="tome-table"] tbody tr[data-row-key]'],
        ['WebDAV', '/davmount', '[data-testid="webdav-view"]'],
        ['概览', '/dashboard', '[data-testid="dash-used"]'],
      ],
      visitor: [
        ['登录', '/login', '[data-testid="login-submit"]'],
        ['忘记密码', '/forget', '[data-testid="forget-page"]'],
        ['注册', '/register', '[data-testid="register-page"]'],
        ['分享的文件夹', `/s/${shares.folder}`, '[data-testid="share-table"] tbody tr[data-row-key]'],
        ['分享的文件', `/s/${shares.file}`, '[data-testid="share-file"]'],
        ['提取码', `/s/${shares.locked}`, '[data-testid="share-page"] input'],
      ],
    },
  };
}

// A page of this role, signed in by its token (the visitor has none).
export async function pageAs(open, fx, role, srv) {
  const page = await open();
  if (role === 'admin') {
    const token = await appToken(srv, 'admin', srv.adminPassword);
    await page.addInitScript((t) => window.localStorage.setItem('token', t), token);
  } else if (role === 'user') {
    await page.addInitScript((t) => window.localStorage.setItem('token', t), fx.bob.token);
  }
  return page;
}
