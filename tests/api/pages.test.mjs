// The index page and its settings, the operator's home page, and the
// background-picture relay.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {
  HTML_TYPE, JSON_TYPE, LOGGED_LINE, defaultSettings, freePort, goJson, makeWorkdir, mintToken,
  parseIndexPage, readSettingsText, runOnce, startServer, writeSettings,
} from './helpers/server.mjs';

let srv;
let stub;
let stubPort;
let stubReply = () => ({ status: 200, body: '{}' });
const stubSeen = [];

before(async () => {
  stub = http.createServer((req, res) => {
    stubSeen.push({ method: req.method, url: req.url });
    const r = stubReply(req);
    res.writeHead(r.status, { 'content-type': r.type ?? 'application/json' });
    res.end(r.body);
  });
  await new Promise((r) => stub.listen(0, '127.0.0.1', r));
  stubPort = stub.address().port;
  srv = await startServer({ settings: { bing_url: `http://127.0.0.1:${stubPort}` } });
});

after(async () => {
  await srv?.kill();
  stub?.close();
});

test('the index page with the default settings', async () => {
  const res = await srv.get('/nowhere');
  assert.equal(res.status, 200);
  assert.equal(res.headers['content-type'], HTML_TYPE);
  const p = parseIndexPage(res.text);
  assert.equal(p.lang, 'zh_CN');
  assert.equal(p.title, '');
  assert.equal(p.keywords, '');
  assert.equal(p.description, '');
  assert.equal(p.icon, '/front/assets/favicon.ico');
  assert.match(p.script ?? '', /^\/front\/assets\/assets\/[^/]+\.js$/, res.text);
  assert.match(p.stylesheet ?? '', /^\/front\/assets\/assets\/[^/]+\.css$/, res.text);
  assert.ok(p.hasApp, 'an empty element with id "app"');
  assert.ok(p.icpInput, res.text);
  assert.match(p.icpInput, /type="hidden"/);
  assert.match(p.icpInput, /name="icp"/);
  assert.equal(p.icp, '');
  // What the page loads is there.
  for (const asset of [p.icon, p.script, p.stylesheet]) {
    const a = await srv.get(asset);
    assert.equal(a.status, 200, asset);
    assert.ok(a.body.length > 0, asset);
    assert.notEqual(a.headers['content-type'], HTML_TYPE, `${asset} is the file, not the index page`);
  }
  const script = await srv.get(p.script);
  assert.match(script.headers['content-type'], /javascript/);
  const css = await srv.get(p.stylesheet);
  assert.match(css.headers['content-type'], /^text\/css/);
});

test('the page shows the settings of the moment, escaped for their place', async (t) => {
  const cases = [
    { domain_title: '我的网盘', domain_keywords: '网盘,文件', domain_description: '团队文件', domain_icp: '京ICP备12345678号' },
    {
      domain_title: '</title><script>alert("x")</script>',
      domain_keywords: '" onmouseover="alert(1)',
      domain_description: "'><img src=x onerror=alert(1)>",
      domain_icp: '"><script>alert(2)</script>',
    },
    { domain_title: 'A & B &amp; C', domain_keywords: '<>', domain_description: 'tab\tand\nline', domain_icp: "it's" },
  ];
  for (const c of cases) {
    await t.test(c.domain_title, async () => {
      srv.updateSettings(c);
      const res = await srv.get('/s/whatever');
      assert.equal(res.status, 200);
      const p = parseIndexPage(res.text);
      assert.equal(p.title, c.domain_title);
      assert.equal(p.keywords, c.domain_keywords);
      assert.equal(p.description, c.domain_description);
      assert.equal(p.icp, c.domain_icp);
      assert.doesNotMatch(res.text, /<script>alert|<img src=x|onmouseover="alert/, 'markup from the settings is not live');
      assert.ok(p.hasApp);
    });
  }
  await t.test('a removed or null key renders empty', async () => {
    srv.updateSettings({ domain_title: undefined, domain_keywords: null, domain_description: undefined, domain_icp: null });
    const p = parseIndexPage((await srv.get('/nowhere')).text);
    assert.deepEqual([p.title, p.keywords, p.description, p.icp], ['', '', '', '']);
  });
});

test('the background-picture relay', async (t) => {
  const archive = {
    images: [{ url: '/th?id=OHR.A_1920x1080.jpg&rf=x', copyright: 'Fox <c> & co', startdate: '20240101', hsh: 'ab' }],
    tooltips: { loading: '正在加载...', previous: '上一个图像', next: '下一个图像' },
    market: { mkt: 'zh-CN' },
  };
  const cases = [
    { name: 'a JSON object is relayed with sorted keys', reply: { status: 200, body: JSON.stringify(archive) }, status: 200, text: goJson(archive) },
    { name: 'whatever the archive labels it', reply: { status: 200, type: 'text/html', body: '{"z":"1","a":{"y":2,"b":[3,"x"]}}' }, status: 200, text: '{"a":{"b":[3,"x"],"y":2},"z":"1"}' },
    { name: 'the archive status is kept', reply: { status: 503, body: '{"b":2,"a":1}' }, status: 503, text: '{"a":1,"b":2}' },
    { name: 'a 404 with a JSON object', reply: { status: 404, body: '{"error":"none"}' }, status: 404, text: '{"error":"none"}' },
    { name: 'numbers and nesting survive', reply: { status: 200, body: '{"f":1.5,"n":-42,"t":true,"z":null,"e":{},"l":[]}' }, status: 200, json: { e: {}, f: 1.5, l: [], n: -42, t: true, z: null } },
    ...[
      ['an HTML page', '<html>busy</html>'],
      ['a JSON array', '[{"a":1}]'],
      ['a JSON text', '"ok"'],
      ['JSON null', 'null'],
      ['an empty body', ''],
      ['cut-off JSON', '{"images":[{"url":"/a'],
      ['two objects', '{"a":1}{"b":2}'],
    ].map(([name, body]) => ({ name: `${name} is a failure`, reply: { status: 200, body }, status: 200, text: '{"msg":"获取失败","status":-1}' })),
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      stubReply = () => c.reply;
      stubSeen.length = 0;
      const res = await srv.get('/api/bing');
      assert.deepEqual(stubSeen, [{ method: 'GET', url: '/HPImageArchive.aspx?format=js&idx=0&n=1' }]);
      assert.equal(res.status, c.status, res.text);
      assert.equal(res.headers['content-type'], JSON_TYPE);
      if (c.text !== undefined) assert.equal(res.text, c.text);
      else assert.deepEqual(res.json(), c.json);
    });
  }
  await t.test('an archive that is down is a failure', async () => {
    srv.updateSettings({ bing_url: `http://127.0.0.1:${await freePort()}` });
    try {
      const res = await srv.get('/api/bing');
      assert.equal(res.status, 200);
      assert.equal(res.headers['content-type'], JSON_TYPE);
      assert.equal(res.text, '{"msg":"获取失败","status":-1}');
    } finally {
      srv.updateSettings({ bing_url: `http://127.0.0.1:${stubPort}` });
    }
  });
});

test('a settings file that cannot be read ends the request without a reply; the server goes on', async (t) => {
  const good = readSettingsText(srv.dir);
  const token = mintToken(srv.key());
  const paths = [
    ['/nowhere', {}],
    ['/api/bing', {}],
    ['/api/set/getpublicgroup', { authorization: `Bearer ${token}` }],
  ];
  for (const broken of ['{"port":', 'null', '']) {
    for (const [p, headers] of paths) {
      await t.test(`${JSON.stringify(broken)} on ${p}`, async () => {
        try {
          writeSettings(srv.dir, broken);
          const m = srv.mark();
          await assert.rejects(srv.get(p, headers), /socket hang up|ECONNRESET/, `${p} got a reply`);
          const logged = await srv.waitForLine(m, (l) => LOGGED_LINE.test(l) && l.includes('配置文件错误'));
          assert.equal(logged.length, 1, `${p}: printed ${JSON.stringify(srv.since(m))}`);
        } finally {
          writeSettings(srv.dir, good);
        }
        assert.equal((await srv.get('/nowhere')).status, 200, 'the server still serves');
      });
    }
  }
});

// A working folder whose assets/ holds the operator's own pages.
async function homeFolder(files) {
  const dir = await makeWorkdir('karuv-home');
  fs.mkdirSync(path.join(dir, 'assets'), { recursive: true });
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(dir, 'assets', name), text);
  return dir;
}

test('with assets/home.html, GET / renders it and unmatched paths the folder index.html', async () => {
  const dir = await homeFolder({
    'home.html': '<!doctype html><html><body><h1 id="home">{{title}}</h1><p>{{keywords}}|{{description}}|{{icp}}</p></body></html>',
    'index.html': '<!doctype html><html><body><div id="app"></div><b id="own-index">{{title}}</b></body></html>',
  });
  const home = await startServer({ dir, settings: { domain_title: 'Acme <Files>', domain_keywords: 'k', domain_description: 'd', domain_icp: 'i' } });
  try {
    const root = await home.get('/');
    assert.equal(root.status, 200);
    assert.equal(root.headers['content-type'], HTML_TYPE);
    assert.match(root.text, /<h1 id="home">Acme &lt;Files&gt;<\/h1><p>k\|d\|i<\/p>/, root.text);
    const other = await home.get('/nowhere');
    assert.equal(other.status, 200);
    assert.match(other.text, /<b id="own-index">Acme &lt;Files&gt;<\/b>/, other.text);
    home.updateSettings({ domain_title: 'Renamed' });
    assert.match((await home.get('/')).text, /<h1 id="home">Renamed<\/h1>/);
    // The built-in files are still served under /front.
    const icon = await home.get('/front/assets/favicon.ico');
    assert.equal(icon.status, 200);
    assert.equal(icon.headers['content-type'], 'image/vnd.microsoft.icon');
  } finally {
    await home.kill();
  }
});

test('a home page that cannot be used stops the start', async (t) => {
  const cases = [
    { name: 'home.html without index.html', files: { 'home.html': '<p>{{title}}</p>' } },
    { name: 'home.html that does not parse', files: { 'home.html': '<p>{{title</p>', 'index.html': '<div id="app"></div>' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const dir = await homeFolder(c.files);
      writeSettings(dir, defaultSettings(await freePort()));
      const r = await runOnce(dir);
      assert.equal(r.timedOut, false, 'the server must not start');
      assert.equal(r.code, 1, `${r.stdout}\n${r.stderr}`);
      assert.doesNotMatch(r.stdout, /系统启动成功/);
      assert.ok(r.stderr.trim().length > 0, 'the error is printed');
    });
  }
});
