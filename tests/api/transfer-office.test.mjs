// The office viewer hand-off (/officepreview, /officesharepreview) against
// the real binary: the token check of the owner's route, the file URL's
// checks, the redirect of each viewer kind and the OnlyOffice page with its
// values escaped where they stand, and the link a viewer is handed: one
// file's view route with a token for it alone, never the user's own.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import vm from 'node:vm';
import { startServer, mintToken, decodeEntities } from './helpers/server.mjs';
import { Catalogue, newFileId, now } from './helpers/catalogue.mjs';
import { Shares } from './helpers/shares.mjs';
import { addMount, davRequest } from './helpers/webdav.mjs';

const DEFAULT_VIEWER = 'https://view.officeapps.live.com/op/embed.aspx?src=';

let srv;
let cat;
let alice;
let drive;

before(async () => {
  srv = await startServer();
  cat = new Catalogue(srv);
  alice = cat.addUser({ username: 'alice</script>"\'' });
  drive = cat.addDrive(alice, cat.addPolicy('local'));
});

after(async () => {
  cat?.close();
  await srv?.kill();
});

const b64 = (s) => Buffer.from(s).toString('base64url');
const query = (q) => Object.entries(q).map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
const preview = (q, headers = alice.headers) => srv.request({ path: `/officepreview?${query(q)}`, headers });
const share = (q) => srv.request({ path: `/officesharepreview?${query(q)}` });

function assertRefused(res, msg) {
  assert.equal(res.status, 200, res.text);
  assert.deepEqual(res.json(), { msg, status: -1 });
}

function withViewer(settings, fn) {
  return async () => {
    srv.updateSettings(settings);
    try { await fn(); } finally {
      srv.updateSettings(Object.fromEntries(Object.keys(settings).map((k) => [k, undefined])));
    }
  };
}

// The configuration the page hands to the document server: its script runs
// against a stand-in for the browser and DocsAPI.
function pageConfig(html) {
  const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];
  const made = {};
  const el = { innerHTML: '' };
  const sandbox = {
    document: {
      getElementById: () => el,
      createElement: () => ({}),
      head: { appendChild: (s) => { made.src = s.src; s.onload?.(); } },
    },
    DocsAPI: { DocEditor: function DocEditor(id, config) { made.config = config; } },
  };
  vm.runInNewContext(script, sandbox);
  // Plain objects of this realm, for deepEqual.
  if (made.config) made.config = JSON.parse(JSON.stringify(made.config));
  return { ...made, placeholder: el.innerHTML, title: decodeEntities(/<title>([^<]*)<\/title>/.exec(html)[1]) };
}

describe('checks', () => {
  const doc = () => cat.file(drive, 'a.docx');

  test('/officepreview needs a valid token issued within 14 days; the share route none', async () => {
    const row = doc();
    const q = { fileid: row.file_id, file: b64(`${srv.base}/p/s1/a.docx`) };
    assertRefused(await preview(q, {}), '没有权限');
    assertRefused(await preview(q, { authorization: 'Bearer not-a-token' }), '没有权限');
    const t = now();
    const stale = mintToken(srv.key(), { id: String(alice.id), iat: t - 15 * 86400, exp: t + 3600 });
    assertRefused(await preview(q, { authorization: `Bearer ${stale}` }), '没有权限');
    // Header, query value or cookie.
    for (const [p, headers] of [[`/officepreview?${query(q)}`, alice.headers], [`/officepreview?${query({ ...q, token: alice.token })}`, {}],
      [`/officepreview?${query(q)}`, { cookie: `token=${alice.token}` }]]) {
      const res = await srv.request({ path: p, headers });
      assert.equal(res.status, 301, p);
    }
    assert.equal((await share(q)).status, 301);
  });

  test('parameters, the file URL and the row', async () => {
    const row = doc();
    const url = `${srv.base}/p/s1/a.docx`;
    for (const send of [preview, share]) {
      assertRefused(await send({ file: b64(url) }), '参数错误');
      assertRefused(await send({ fileid: row.file_id }), '参数错误');
      // Not URL-safe Base64 without padding.
      for (const file of [Buffer.from('https://a.example/?x').toString('base64'), 'aHR0cHM6Ly9hLmV4YW1wbGUvPz8/', 'aHR0cDovL2E=', '%%%']) {
        assertRefused(await send({ fileid: row.file_id, file }), '链接错误');
      }
      // Only absolute web addresses go to a viewer.
      for (const bad of ['javascript:alert(1)', 'data:text/html,<script>x</script>', 'ftp://a.example/x.docx', '/d/view/x/a.docx', 'https://', 'http://a.example/\r\nx']) {
        assertRefused(await send({ fileid: row.file_id, file: b64(bad) }), '链接错误');
      }
      assertRefused(await send({ fileid: newFileId(), file: b64(url) }), '文件错误');
    }
  });
});

describe('viewer kinds', () => {
  test('custom (default): the embed viewer followed by the URL as it is; PDF straight to the file', async () => {
    const docx = cat.file(drive, 'a.docx');
    const pdf = cat.file(drive, 'b.pdf');
    const loud = cat.set(cat.file(drive, 'C.PDF'), { file_extension: 'PDF' });
    const url = `${srv.base}/sview/abc/f1/报告 一.docx?passcode=t&x=1`;
    for (const send of [preview, share]) {
      const res = await send({ fileid: docx.file_id, file: b64(url) });
      assert.equal(res.status, 301);
      assert.equal(Buffer.from(res.headers.location, 'latin1').toString('utf8'), DEFAULT_VIEWER + url);
      assert.equal((await send({ fileid: loud.file_id, file: b64(`${srv.base}/p/s1/c.pdf`) })).headers.location, `${DEFAULT_VIEWER}${srv.base}/p/s1/c.pdf`);
    }
    assert.equal((await preview({ fileid: pdf.file_id, file: b64(`${srv.base}/p/s1/b.pdf`) })).headers.location, `${srv.base}/p/s1/b.pdf`);
  });

  test('the share route sends a browser straight to a PDF only on our own share links', async () => {
    const pdf = cat.file(drive, 'b.pdf');
    const own = `http://127.0.0.1:${srv.port}`;
    for (const link of [`${own}/sview/s1/f1/b.pdf?passcode=x`, `${own}/sdown/s1/f1/b.pdf`, `${own}/p/s1/b.pdf`, `HTTP://127.0.0.1:${srv.port}/p/s1`]) {
      const res = await share({ fileid: pdf.file_id, file: b64(link) });
      assert.deepEqual([res.status, res.headers.location], [301, link], link);
    }
    const elsewhere = ['https://a.example/b.pdf', 'https://evil.example/sview/s1/f1/b.pdf', `http://127.0.0.1:${srv.port}@evil.example/p/s1`,
      `http://127.0.0.1:${srv.port}.evil.example/p/s1`, `${own}/api/file/list`, `${own}/d/file/f1/b.pdf`, `${own}/`, `https://127.0.0.1:${srv.port}/p/s1`];
    for (const link of elsewhere) assertRefused(await share({ fileid: pdf.file_id, file: b64(link) }), '链接错误');
  });

  test('every viewer kind on both routes is handed only our own links; anything else is refused', async () => {
    const docx = cat.file(drive, 'invoice.docx');
    const pdf = cat.file(drive, 'invoice.pdf');
    const own = srv.base;
    const outside = ['http://phish.example/invoice.docx', 'https://evil.example/sview/s1/f1/invoice.docx',
      `http://127.0.0.1:${srv.port}@evil.example/p/s1`, `http://127.0.0.1:${srv.port}.evil.example/p/s1`,
      `https://127.0.0.1:${srv.port}/p/s1`, `${own}/api/file/list`, `${own}/`];
    // kind | viewer address
    const KINDS = [
      ['custom', undefined],
      ['custom', 'https://viewer.example/?u='],
      ['kkfileview', 'http://kk.example:8012'],
      ['onlyoffice', 'https://docs.example'],
    ];
    // route | own link it takes | own link it refuses
    const ROUTES = [
      [preview, `${own}/d/view/${docx.file_id}/invoice.docx`, null],
      [preview, `${own}/sview/s1/${docx.file_id}/invoice.docx`, null],
      [share, `${own}/sview/s1/${docx.file_id}/invoice.docx`, `${own}/d/file/${docx.file_id}/invoice.docx`],
    ];
    for (const [kind, url] of KINDS) {
      await withViewer({ office_view_type: kind, office_view_url: url }, async () => {
        for (const [send, ok, refused] of ROUTES) {
          const what = `${kind} ${url} ${send === share ? 'share' : 'preview'}`;
          for (const row of [docx, pdf]) {
            for (const link of [...outside, ...(refused ? [refused] : [])]) {
              assertRefused(await send({ fileid: row.file_id, file: b64(link) }), '链接错误');
            }
            const res = await send({ fileid: row.file_id, file: b64(ok) });
            assert.ok(res.status === 301 || (res.status === 200 && res.headers['content-type'].startsWith('text/html')), `${what}: ${res.text}`);
            // What the viewer (or, for a PDF, the browser) is handed: our own link.
            let handedTo;
            if (kind === 'onlyoffice') handedTo = pageConfig(res.text).config.document.url;
            else if (kind === 'kkfileview') handedTo = Buffer.from(new URL(res.headers.location).searchParams.get('url'), 'base64').toString();
            else handedTo = res.headers.location.slice(row === pdf ? 0 : (url ?? DEFAULT_VIEWER).length);
            assert.ok(handedTo.startsWith(`${own}/`), `${what}: ${handedTo}`);
          }
        }
      })();
    }
  });

  test('custom with an address of its own; mobile gets the unsupported page', withViewer({ office_view_type: 'custom', office_view_url: 'https://viewer.example/?u=' }, async () => {
    const row = cat.file(drive, 'a.xlsx');
    const link = `${srv.base}/p/s1/a.xlsx`;
    assert.equal((await preview({ fileid: row.file_id, file: b64(link) })).headers.location, `https://viewer.example/?u=${link}`);
    for (const send of [preview, share]) {
      const res = await send({ fileid: row.file_id, file: b64(link), zd: 'mobile' });
      assert.equal(res.status, 200);
      const page = pageConfig(res.text);
      assert.equal(page.title, 'no');
      assert.match(page.placeholder, /暂不支持/);
      assert.equal(page.config, undefined, 'no viewer opened');
    }
  }));

  test('kkFileView: the standard Base64 of the URL, query-escaped; mobile alike', withViewer({ office_view_type: 'kkfileview', office_view_url: 'http://kk.example:8012' }, async () => {
    const row = cat.file(drive, 'a.pptx');
    // A length of 3n + 2 bytes: one padding character.
    let url = `${srv.base}/p/s1/x.ppt`;
    while (url.length % 3 !== 2) url = url.replace('/x', '/xx');
    for (const zd of ['', 'mobile']) {
      const res = await share({ fileid: row.file_id, file: b64(url), zd });
      assert.equal(res.status, 301);
      const std = Buffer.from(url).toString('base64');
      assert.ok(std.endsWith('=') && !std.endsWith('=='), std);
      assert.equal(res.headers.location, `http://kk.example:8012/onlinePreview?url=${std.replace(/\+/g, '%2B').replace(/\//g, '%2F').replace(/=/g, '%3D')}`);
      assert.ok(res.headers.location.endsWith('%3D'));
    }
  }));

  test('OnlyOffice: the page carries the document and the caller, each value escaped for its place', withViewer({ office_view_type: 'onlyoffice', office_view_url: 'https://docs.example' }, async () => {
    const name = 'q"uote</script><b>&.docx';
    const row = cat.file(drive, name);
    const url = `${srv.base}/sview/s1/x/q%22.docx?a=1&b=</script>`;
    const res = await preview({ fileid: row.file_id, file: b64(url) });
    assert.equal(res.status, 200);
    assert.match(res.headers['content-type'], /^text\/html/);
    assert.ok(!res.text.includes('</script><b>'), 'nothing breaks out of the page');
    const page = pageConfig(res.text);
    assert.equal(page.title, name);
    assert.equal(page.src, 'https://docs.example/web-apps/apps/api/documents/api.js');
    assert.deepEqual(page.config.document, {
      fileType: 'docx', title: name, url,
      permissions: { download: true, edit: true, print: true, comment: false, fillForms: false, modifyContentControl: false, modifyFilter: false, review: false },
    });
    assert.deepEqual(page.config.editorConfig, {
      mode: 'view', lang: 'zh-CN', location: 'zh-CN',
      user: { id: String(alice.id), firstname: alice.username, name: alice.username },
      customization: { chat: false, comments: false, help: true, compactHeader: true, compactToolbar: true },
    });

    const sharedRes = await share({ fileid: row.file_id, file: b64(url) });
    const shared = pageConfig(sharedRes.text);
    assert.deepEqual(shared.config.editorConfig.user, { id: '0', firstname: '分享用户', name: '分享用户' });
    // Rendered per request: a browser asks again rather than keeping one.
    for (const r of [res, sharedRes]) assert.equal(r.headers['cache-control'], 'no-cache');

    // The caller's row gone while the token still verifies.
    const gone = cat.addUser();
    cat.db.prepare('DELETE FROM karuv_users WHERE id=?').run(gone.id);
    assertRefused(await preview({ fileid: row.file_id, file: b64(url) }, gone.headers), '获取用户信息错误');
  }));

  test('library rows with libid, drive rows without', withViewer({ office_view_type: 'onlyoffice', office_view_url: 'https://docs.example' }, async () => {
    const fileId = newFileId();
    cat.db.prepare("INSERT INTO karuv_libfiles (uid,libid,file_id,p_file_id,name,file_extension,type,path) VALUES (1,1,?,'root','lib.pptx','pptx','file','/lib.pptx')").run(fileId);
    const q = { fileid: fileId, file: b64(`${srv.base}/p/s1/lib.pptx`) };
    assertRefused(await share(q), '文件错误');
    assert.equal(pageConfig((await share({ ...q, libid: 'any' })).text).title, 'lib.pptx');
    assert.equal(pageConfig((await preview({ ...q, libid: '1' })).text).config.document.fileType, 'pptx');
  }));

  test('another viewer kind is refused', withViewer({ office_view_type: 'other' }, async () => {
    const row = cat.file(drive, 'a.doc');
    for (const send of [preview, share]) assertRefused(await send({ fileid: row.file_id, file: b64(`${srv.base}/p/s1/a.doc`) }), '其他类型暂不支持');
  }));
});

describe("the viewer's link", () => {
  let owner;
  let doc;
  let other;
  let sh;
  before(() => {
    owner = cat.localDrive(cat.addPolicy('local', { path: './files' }));
    ({ '/report.docx': doc, '/other.docx': other } = cat.build(owner.drive, { 'report.docx': 'the report', 'other.docx': 'another file' }));
    sh = new Shares(cat);
  });

  // The link the (default, custom) viewer is sent to for `sent`.
  async function handed(user, row, sent, q = {}) {
    const res = await preview({ fileid: row.file_id, file: b64(sent), ...q }, user.headers);
    assert.equal(res.status, 301, res.text);
    assert.ok(res.headers.location.startsWith(DEFAULT_VIEWER), res.headers.location);
    return res.headers.location.slice(DEFAULT_VIEWER.length);
  }
  const viewTokenOf = (link) => new URL(link).searchParams.get('viewtoken');
  const bare = (p, headers = {}, method = 'GET') => srv.request({ method, path: p, headers });

  test("a link of one file's route goes out as that file's view link with a view token, without the caller's token", async () => {
    const admin = sh.admin();
    const lib = sh.addLibrary();
    const libDoc = sh.libAdd(lib, 'team.docx', 'file', { content: 'the team file' });
    const friend = cat.addUser();
    const toFriend = sh.add(doc, { sharetype: 'user', touid: friend.id });
    const b = srv.base;
    // who | row | link sent | view path handed | content
    const CASES = [
      [owner.user, doc, `${b}/d/file/${doc.file_id}/report.docx?token=${owner.user.token}`, `/d/view/${doc.file_id}/report.docx`, 'the report'],
      [owner.user, doc, `${b}/d/view/${doc.file_id}/report.docx`, `/d/view/${doc.file_id}/report.docx`, 'the report'],
      [owner.user, doc, `${b}/d/view/${doc.file_id}/report.docx?x=1&token=${owner.user.token}&viewtoken=old`, `/d/view/${doc.file_id}/report.docx`, 'the report'],
      [friend, doc, `${b}/d/share/${toFriend.share_id}/${doc.file_id}/report.docx?token=${friend.token}`, `/d/shareview/${toFriend.share_id}/${doc.file_id}/report.docx`, 'the report'],
      [friend, doc, `${b}/d/shareview/${toFriend.share_id}/${doc.file_id}/report.docx`, `/d/shareview/${toFriend.share_id}/${doc.file_id}/report.docx`, 'the report'],
      [admin, libDoc, `${b}/lib/fileview/${libDoc.file_id}/team.docx?token=${admin.token}`, `/lib/fileview/${libDoc.file_id}/team.docx`, 'the team file'],
    ];
    for (const [who, row, sent, viewPath, content] of CASES) {
      const link = await handed(who, row, sent, row === libDoc ? { libid: String(lib.id) } : {});
      const url = new URL(link);
      assert.equal(`${url.origin}${url.pathname}`, `${b}${viewPath}`, sent);
      assert.ok(!link.includes(who.token), `${sent}: no access token leaves`);
      assert.equal(url.searchParams.get('token'), null, sent);
      assert.equal(url.searchParams.getAll('viewtoken').length, 1, sent);
      assert.equal(url.searchParams.get('x'), sent.includes('x=1') ? '1' : null, 'other values stay');
      const res = await bare(`${url.pathname}${url.search}`);
      assert.equal(res.status, 200, `${sent}: ${res.text}`);
      assert.equal(res.text, content);
    }
    // Links elsewhere are refused; the visitors' route takes only the visitors' links.
    const away = `http://127.0.0.1:1/d/view/${doc.file_id}/report.docx?token=t`;
    assertRefused(await preview({ fileid: doc.file_id, file: b64(away) }, owner.user.headers), '链接错误');
    const own = `${b}/d/view/${doc.file_id}/report.docx?token=t`;
    assertRefused(await share({ fileid: doc.file_id, file: b64(own) }), '链接错误');
    // The PDF road redirects to the link itself, and OnlyOffice gets it on its page.
    const pdf = cat.build(owner.drive, { 'paper.pdf': '%PDF-1.4' })['/paper.pdf'];
    const pdfRes = await preview({ fileid: pdf.file_id, file: b64(`${b}/d/file/${pdf.file_id}/paper.pdf?token=${owner.user.token}`) }, owner.user.headers);
    assert.ok(pdfRes.headers.location.startsWith(`${b}/d/view/${pdf.file_id}/paper.pdf?viewtoken=`), pdfRes.headers.location);
    await withViewer({ office_view_type: 'onlyoffice', office_view_url: 'https://docs.example' }, async () => {
      const page = pageConfig((await preview({ fileid: doc.file_id, file: b64(`${b}/d/file/${doc.file_id}/report.docx?token=${owner.user.token}`) }, owner.user.headers)).text);
      assert.ok(page.config.document.url.startsWith(`${b}/d/view/${doc.file_id}/report.docx?viewtoken=`), page.config.document.url);
    })();
  });

  test("a view token opens that one file's view route for an hour and is refused everywhere else", async () => {
    const link = new URL(await handed(owner.user, doc, `${srv.base}/d/view/${doc.file_id}/report.docx`));
    const vt = viewTokenOf(link.href);
    const claims = JSON.parse(Buffer.from(vt.split('.')[0], 'base64url').toString());
    assert.ok(claims.exp > now() + 3500 && claims.exp <= now() + 3600, `at most an hour: ${claims.exp - now()}`);
    const q = `viewtoken=${vt}`;
    assert.equal((await bare(`/d/view/${doc.file_id}/any-name?${q}`)).text, 'the report');
    assert.equal((await bare(`/d/view/${doc.file_id}/any-name?${q}`, {}, 'HEAD')).status, 200);
    // Another file, another route of the same file, and every other guard.
    const refused = [
      ['another file', `/d/view/${other.file_id}/other.docx?${q}`, {}],
      ['the download route', `/d/file/${doc.file_id}/report.docx?${q}`, {}],
      ['as a bearer token', `/d/view/${doc.file_id}/report.docx`, { authorization: `Bearer ${vt}` }],
      ['as the query token', `/d/view/${doc.file_id}/report.docx?token=${vt}`, {}],
      ['as the cookie', `/d/view/${doc.file_id}/report.docx`, { cookie: `token=${vt}` }],
      ['a thumbnail', `/d/thumb/${doc.content_hash}?${q}`, {}],
      ['an API route', '/api/file/getdrivelist', { authorization: `Bearer ${vt}` }],
      ['an API route by query', `/api/file/getdrivelist?token=${vt}`, {}],
      ['a rule route', '/api/set/getpublicgroup', { authorization: `Bearer ${vt}` }],
    ];
    for (const [what, p, headers] of refused) {
      const res = await bare(p, headers);
      assert.equal(res.status, 401, `${what}: ${res.status} ${res.text.slice(0, 80)}`);
    }
    assert.equal((await bare(`/api/checktoken?token=${vt}`)).json().msg, '登录失效');
    assertRefused(await bare(`/officepreview?fileid=${doc.file_id}&file=${b64(link.href)}&token=${vt}`), '没有权限');
    const dav = await addMount(cat, owner.user, owner.drive);
    const basic = `Basic ${Buffer.from(`${owner.user.username}:${vt}`).toString('base64')}`;
    assert.equal((await davRequest(srv, null, 'GET', '/webdav/report.docx', { headers: { authorization: basic } })).status, 401);
    assert.equal((await davRequest(srv, dav, 'GET', '/webdav/report.docx')).text, 'the report', 'the mount itself opens it');
    // A disabled user's links stop too.
    const gone = cat.localDrive(cat.addPolicy('local', { path: './files' }));
    const theirs = cat.build(gone.drive, { 'theirs.docx': 'theirs' })['/theirs.docx'];
    const theirLink = new URL(await handed(gone.user, theirs, `${srv.base}/d/view/${theirs.file_id}/theirs.docx`));
    assert.equal((await bare(`${theirLink.pathname}${theirLink.search}`)).status, 200);
    cat.db.prepare('UPDATE karuv_users SET status=0 WHERE id=?').run(gone.user.id);
    assert.equal((await bare(`${theirLink.pathname}${theirLink.search}`)).status, 403);
  });

  test('an expired, altered or otherwise signed view token is refused', async () => {
    // The form: URL-safe Base64 of the sorted claims, a dot, and their HMAC
    // under a key derived from passwordkey.
    const viewKey = crypto.createHmac('sha256', srv.key()).update('karuv view link').digest();
    const sign = (claims, key = viewKey) => {
      const payload = Buffer.from(JSON.stringify(claims)).toString('base64url');
      return `${payload}.${crypto.createHmac('sha256', key).update(payload).digest('base64url')}`;
    };
    const target = `/d/view/${doc.file_id}`;
    const claims = (fields) => ({ exp: now() + 60, id: String(owner.user.id), path: target, use: 'view', ...fields });
    const open = (vt) => bare(`${target}/report.docx?viewtoken=${encodeURIComponent(vt)}`);
    assert.equal((await open(sign(claims()))).text, 'the report', 'minted here in the same form: opens');
    const [payload, sig] = sign(claims()).split('.');
    const CASES = [
      ['expired a second ago', sign(claims({ exp: now() - 1 })), 'Token is expired'],
      ['another file\'s claims under this signature', `${Buffer.from(JSON.stringify(claims({ path: `/d/view/${other.file_id}` }))).toString('base64url')}.${sig}`, 'signature is invalid'],
      ['another user\'s claims under this signature', `${Buffer.from(JSON.stringify(claims({ id: '1' }))).toString('base64url')}.${sig}`, 'signature is invalid'],
      ['signed with passwordkey itself', sign(claims(), srv.key()), 'signature is invalid'],
      ['another use', sign(claims({ use: 'download' })), 'view token is malformed'],
      ['for another file', sign(claims({ path: `/d/view/${other.file_id}` })), 'view token is for another file'],
      ['three parts', `${payload}.${sig}.x`, 'view token is malformed'],
      ['an access token', owner.user.token, 'view token is malformed'],
    ];
    for (const [what, vt, msg] of CASES) {
      const res = await open(vt);
      assert.equal(res.status, 401, what);
      assert.deepEqual(res.json(), { msg, status: 401 }, what);
    }
  });
});
