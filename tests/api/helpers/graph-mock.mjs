// A stand-in for Microsoft Graph v1.0 (OneDrive items) and the Microsoft
// identity platform's v2.0 endpoints, on loopback, written from Microsoft's
// published API. It keeps drives in memory, checks what clients send (path
// encoding, bearer tokens, bodies, Content-Range, $batch limits) and records
// every request so that tests can look at them.
import http from 'node:http';
import crypto from 'node:crypto';

import { pause } from './waits.mjs';

// Bytes a Graph path may carry unescaped; everything else must be %XX.
const KEPT = /^[A-Za-z0-9\-_.~$&+,/:;=@]$/;

export function pathEncodingProblem(raw) {
  for (let i = 0; i < raw.length; i += 1) {
    const c = raw[i];
    if (c === '%') {
      const hex = raw.slice(i + 1, i + 3);
      if (!/^[0-9A-F]{2}$/.test(hex)) return `bad escape at ${i}: %${hex}`;
      i += 2;
    } else if (!KEPT.test(c)) {
      return `unescaped ${JSON.stringify(c)} at ${i}`;
    }
  }
  return null;
}

const graphError = (code, message) => ({ error: { code, message } });

export async function startGraphMock({ clientId = 'app-id', clientSecret = 'app-secret', redirectUri } = {}) {
  const mock = new GraphMock({ clientId, clientSecret, redirectUri });
  await new Promise((resolve) => mock.server.listen(0, '127.0.0.1', resolve));
  mock.port = mock.server.address().port;
  return mock;
}

class Drive {
  constructor(mock, key) {
    this.mock = mock;
    this.key = key;
    this.items = new Map();
    this.root = this.add({ name: 'root', folder: true, parentId: null });
  }

  add({ name, folder, parentId, content = Buffer.alloc(0) }) {
    const id = `${this.key.replace(/\W/g, '').slice(0, 6).toUpperCase()}!${crypto.randomBytes(6).toString('hex').toUpperCase()}`;
    const item = { id, name, folder, parentId, content, children: new Map() };
    this.items.set(id, item);
    if (parentId) this.items.get(parentId).children.set(name, id);
    return item;
  }

  // Decoded path below the root ("" for the root), or null.
  lookup(p) {
    let item = this.root;
    for (const part of p.split('/').filter((s) => s !== '')) {
      if (!item.folder) return null;
      const id = item.children.get(part);
      if (!id) return null;
      item = this.items.get(id);
    }
    return item;
  }

  pathOf(item) {
    const names = [];
    for (let it = item; it && it.parentId; it = this.items.get(it.parentId)) names.unshift(it.name);
    return names.join('/');
  }

  // Creates missing folders down to p.
  mkdirs(p) {
    let item = this.root;
    for (const part of p.split('/').filter((s) => s !== '')) {
      const id = item.children.get(part);
      item = id ? this.items.get(id) : this.add({ name: part, folder: true, parentId: item.id });
    }
    return item;
  }

  remove(item) {
    for (const id of [...item.children.values()]) this.remove(this.items.get(id));
    this.items.delete(item.id);
    if (item.parentId) this.items.get(item.parentId).children.delete(item.name);
  }

  copy(item, parent, name) {
    const c = this.add({ name, folder: item.folder, parentId: parent.id, content: item.content });
    for (const id of item.children.values()) {
      const child = this.items.get(id);
      this.copy(child, c, child.name);
    }
    return c;
  }

  json(item) {
    const o = { id: item.id, name: item.name, size: item.folder ? this.sizeOf(item) : item.content.length };
    if (item.parentId) {
      const parent = this.items.get(item.parentId);
      const pp = this.pathOf(parent);
      o.parentReference = { id: parent.id, name: parent.name, path: `/drive/root:${pp ? `/${pp}` : ''}` };
    }
    if (item.folder) {
      o.folder = { childCount: item.children.size };
    } else {
      o.file = { mimeType: 'application/octet-stream' };
      o['@microsoft.graph.downloadUrl'] = `${this.mock.origin}/download/${item.id}?tempauth=t`;
    }
    return o;
  }

  sizeOf(item) {
    if (!item.folder) return item.content.length;
    let n = 0;
    for (const id of item.children.values()) n += this.sizeOf(this.items.get(id));
    return n;
  }
}

class GraphMock {
  constructor(app) {
    this.app = app;
    this.server = http.createServer((req, res) => this.onRequest(req, res));
    this.server.keepAliveTimeout = 1000;
    this.requests = [];
    this.violations = [];
    this.drives = new Map();
    this.validRefresh = new Set();
    this.validAccess = new Map();  // token -> expiry (ms)
    this.codes = new Map();  // code -> redirect_uri
    this.tokenCalls = [];
    this.authorizeQueries = [];
    this.sessions = new Map();
    this.sites = new Map();
    this.batches = [];
    this.locked = new Set();
    this.forbidden = new Set();
    this.failChunks = 0;
    this.chunkDelayMs = 0;  // each chunk is answered this late
    this.thumbDelayMs = 0;  // each thumbnail set is answered this late
    this.omitRefreshToken = false;
    this.nextTokenReply = null;
    this.nextGraphReply = null;
    this.expiresIn = 3600;
    this.nextToken = 1;
  }

  get origin() { return `http://127.0.0.1:${this.port}`; }
  get authority() { return `${this.origin}/common/oauth2/v2.0`; }
  get graph() { return `${this.origin}/v1.0`; }

  drive(key = 'me/drive') {
    if (!this.drives.has(key)) this.drives.set(key, new Drive(this, key));
    return this.drives.get(key);
  }

  // Test set-up: a file (or folder when content is null) at a decoded path.
  seed(p, content = null, key = 'me/drive') {
    const d = this.drive(key);
    const parts = p.split('/').filter((s) => s !== '');
    const name = parts.pop();
    const parent = d.mkdirs(parts.join('/'));
    if (content === null) return d.mkdirs(p);
    return d.add({ name, folder: false, parentId: parent.id, content: Buffer.from(content) });
  }

  item(p, key = 'me/drive') { return this.drive(key).lookup(p); }

  // A refresh token the identity platform accepts.
  grantRefresh(token) { this.validRefresh.add(token); }
  revokeAll() { this.validRefresh.clear(); this.validAccess.clear(); }

  graphRequests() { return this.requests.filter((r) => r.path.startsWith('/v1.0/') || r.path.startsWith('/upload/')); }

  close() {
    return new Promise((resolve) => {
      this.server.closeAllConnections?.();
      this.server.close(() => resolve());
    });
  }

  async onRequest(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const body = Buffer.concat(chunks);
    const q = req.url.indexOf('?');
    const rawPath = q < 0 ? req.url : req.url.slice(0, q);
    const rawQuery = q < 0 ? '' : req.url.slice(q + 1);
    const rec = { method: req.method, url: req.url, rawPath, rawQuery, headers: req.headers, body, path: '' };
    this.requests.push(rec);
    const send = (status, obj, headers = {}) => {
      const text = typeof obj === 'string' ? obj : JSON.stringify(obj);
      res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text), ...headers });
      res.end(text);
    };
    const problem = pathEncodingProblem(rawPath);
    if (problem) {
      this.violations.push(`${req.method} ${req.url}: ${problem}`);
      return send(400, graphError('invalidRequest', `bad path encoding: ${problem}`));
    }
    let decoded;
    try {
      decoded = decodeURIComponent(rawPath);
    } catch {
      return send(400, graphError('invalidRequest', 'undecodable path'));
    }
    rec.path = decoded;
    try {
      if (decoded.startsWith('/common/oauth2/v2.0/')) return this.identity(req, rec, send, res);
      if (decoded.startsWith('/upload/') && this.chunkDelayMs > 0) {
        await pause(this.chunkDelayMs);
      }
      if (decoded.startsWith('/upload/')) return this.chunk(req, rec, send);
      if (decoded.startsWith('/monitor/')) return send(200, { status: 'completed', resourceId: decoded.slice(9) });
      if (!decoded.startsWith('/v1.0/')) return send(404, graphError('notFound', 'no such endpoint'));
      const auth = req.headers.authorization || '';
      const token = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      const exp = this.validAccess.get(token);
      if (!exp || exp < Date.now()) {
        return send(401, graphError('InvalidAuthenticationToken', token ? 'Access token has expired or is not yet valid.' : 'Access token is empty.'));
      }
      if (this.nextGraphReply) {
        const { status, body: text } = this.nextGraphReply;
        this.nextGraphReply = null;
        return send(status, text);
      }
      return this.graphApi(req, rec, send);
    } catch (e) {
      return send(500, graphError('generalException', String(e && e.stack || e)));
    }
  }

  issue(res) {
    const n = this.nextToken++;
    const access = `at-${n}-${crypto.randomBytes(4).toString('hex')}`;
    const refresh = `rt-${n}-${crypto.randomBytes(4).toString('hex')}`;
    this.validAccess.set(access, Date.now() + this.expiresIn * 1000);
    const reply = { token_type: 'Bearer', scope: 'Files.ReadWrite.All', expires_in: this.expiresIn, ext_expires_in: this.expiresIn, access_token: access };
    if (!this.omitRefreshToken) {
      this.validRefresh.add(refresh);
      reply.refresh_token = refresh;
    }
    return reply;
  }

  identity(req, rec, send, res) {
    const op = rec.path.slice('/common/oauth2/v2.0/'.length);
    if (op === 'authorize' && req.method === 'GET') {
      const qs = new URLSearchParams(rec.rawQuery);
      this.authorizeQueries.push(rec.rawQuery);
      if (qs.get('client_id') !== this.app.clientId || qs.get('response_type') !== 'code') {
        return send(400, { error: 'invalid_request', error_description: 'AADSTS900144: bad authorize request' });
      }
      const code = `code-${crypto.randomBytes(6).toString('hex')}`;
      this.codes.set(code, qs.get('redirect_uri'));
      const to = new URL(qs.get('redirect_uri'));
      to.searchParams.set('code', code);
      to.searchParams.set('state', qs.get('state'));
      res.writeHead(302, { Location: to.toString() });
      return res.end();
    }
    if (op !== 'token' || req.method !== 'POST') return send(404, { error: 'not_found' });
    const form = new URLSearchParams(rec.body.toString('utf8'));
    const call = { contentType: req.headers['content-type'], raw: rec.body.toString('utf8'), form: Object.fromEntries(form) };
    this.tokenCalls.push(call);
    if (this.nextTokenReply) {
      const { status, body } = this.nextTokenReply;
      this.nextTokenReply = null;
    this.nextGraphReply = null;
      return send(status, body);
    }
    const refuse = (desc) => send(400, { error: 'invalid_grant', error_description: desc, correlation_id: crypto.randomUUID() });
    if (call.contentType !== 'application/x-www-form-urlencoded') return refuse('AADSTS900144: bad content type');
    if (form.get('client_id') !== this.app.clientId) return send(400, { error: 'unauthorized_client', error_description: 'AADSTS700016: unknown application' });
    if (form.get('client_secret') !== this.app.clientSecret) return send(401, { error: 'invalid_client', error_description: 'AADSTS7000215: Invalid client secret provided.' });
    if (this.app.redirectUri && form.get('redirect_uri') !== this.app.redirectUri) return refuse('AADSTS50011: redirect URI mismatch');
    const grant = form.get('grant_type');
    if (grant === 'authorization_code') {
      const code = form.get('code');
      if (!this.codes.has(code)) return refuse('AADSTS70008: The provided authorization code or refresh token has expired.');
      if (this.codes.get(code) !== form.get('redirect_uri')) return refuse('AADSTS50011: redirect URI mismatch');
      this.codes.delete(code);
      return send(200, this.issue());
    }
    if (grant === 'refresh_token') {
      if (!this.validRefresh.has(form.get('refresh_token'))) return refuse('AADSTS70000: The provided grant is invalid or malformed.');
      return send(200, this.issue());
    }
    return send(400, { error: 'unsupported_grant_type', error_description: 'AADSTS70003: unsupported grant' });
  }

  // /upload/<session> with Content-Range.
  chunk(req, rec, send) {
    const sid = rec.path.slice('/upload/'.length);
    const s = this.sessions.get(sid);
    if (!s || req.method !== 'PUT') return send(404, graphError('itemNotFound', 'upload session not found'));
    const range = req.headers['content-range'] || '';
    s.ranges.push(range);
    if (this.failChunks > 0) {
      this.failChunks -= 1;
      return send(500, graphError('serviceNotAvailable', 'chunk refused'));
    }
    const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(range);
    if (!m) return send(400, graphError('invalidRange', `bad Content-Range ${range}`));
    const [a, b, total] = m.slice(1).map(Number);
    if (a !== s.received || b - a + 1 !== rec.body.length || b >= total || (s.total !== null && s.total !== total)) {
      return send(416, graphError('invalidRange', `unexpected range ${range} for ${rec.body.length} bytes at ${s.received}`));
    }
    if (b + 1 < total && rec.body.length % (320 * 1024) !== 0) {
      return send(400, graphError('invalidRange', 'chunk not a multiple of 320 KiB'));
    }
    s.total = total;
    s.parts.push(rec.body);
    s.received = b + 1;
    if (s.received < total) {
      return send(202, { expirationDateTime: s.expires, nextExpectedRanges: [`${s.received}-`] });
    }
    this.sessions.delete(sid);
    const d = this.drive(s.driveKey);
    const parent = d.mkdirs(s.parentPath);
    if (parent.children.has(s.name)) return send(409, graphError('nameAlreadyExists', 'The specified item name already exists.'));
    const item = d.add({ name: s.name, folder: false, parentId: parent.id, content: Buffer.concat(s.parts) });
    return send(201, d.json(item));
  }

  graphApi(req, rec, send) {
    let rest = rec.path.slice('/v1.0/'.length);
    rec.contentType = req.headers['content-type'];
    const jsonBody = () => (rec.body.length ? JSON.parse(rec.body.toString('utf8')) : {});
    if (rest === '$batch' && req.method === 'POST') return this.batch(rec, jsonBody(), send);
    let m = /^sites\/([^/:]+):\/(.*)$/.exec(rest);
    if (m && req.method === 'GET') {
      const site = this.sites.get(`${m[1]}/${m[2]}`);
      if (!site) return send(404, graphError('itemNotFound', 'Requested site could not be found'));
      return send(200, { '@odata.context': `${this.graph}/$metadata#sites/$entity`, ...site });
    }
    let driveKey;
    if (rest.startsWith('me/drive/')) driveKey = 'me/drive';
    else if ((m = /^(sites\/[^/]+\/drive)\//.exec(rest))) driveKey = m[1];
    else if ((m = /^(drives\/[^/]+)\//.exec(rest))) driveKey = m[1];
    else return send(400, graphError('BadRequest', `unknown resource ${rest}`));
    rest = rest.slice(driveKey.length + 1);
    return this.driveApi(req, rec, this.drive(driveKey), rest, jsonBody, send);
  }

  driveApi(req, rec, d, rest, jsonBody, send) {
    const notFound = () => send(404, graphError('itemNotFound', 'The resource could not be found.'));
    const conflict = () => send(409, graphError('nameAlreadyExists', 'The specified item name already exists.'));
    const qs = new URLSearchParams(rec.rawQuery);
    let item;
    let tail = '';
    let itemPath = null;
    if (rest === 'root' || rest.startsWith('root/')) {
      item = d.root;
      tail = rest.slice(4);
    } else if (rest.startsWith('root:')) {
      let p = rest.slice(5);
      for (const t of [':/content', ':/createUploadSession', ':/children', ':']) {
        if (p.endsWith(t) && p.length > t.length - 1) {
          tail = t === ':' ? '' : t.slice(1);
          p = p.slice(0, p.length - t.length);
          break;
        }
      }
      itemPath = p.replace(/^\//, '');
      item = d.lookup(itemPath);
    } else {
      const m = /^items\/([^/]+)(\/.*)?$/.exec(rest);
      if (!m) return send(400, graphError('BadRequest', `unknown address ${rest}`));
      item = d.items.get(m[1]);
      tail = m[2] || '';
    }

    if (tail === '/content' && req.method === 'PUT') {
      const behavior = qs.get('@microsoft.graph.conflictBehavior') || 'fail';
      if (itemPath !== null) {
        const parts = itemPath.split('/').filter((s) => s);
        const name = parts.pop();
        const parent = d.mkdirs(parts.join('/'));
        const existing = parent.children.get(name);
        if (existing && behavior === 'fail') return conflict();
        if (existing) {
          const it = d.items.get(existing);
          it.content = rec.body;
          return send(200, d.json(it));
        }
        return send(201, d.json(d.add({ name, folder: false, parentId: parent.id, content: rec.body })));
      }
      if (!item) return notFound();
      if (behavior === 'fail') return conflict();
      item.content = rec.body;
      return send(200, d.json(item));
    }
    if (tail === '/createUploadSession' && req.method === 'POST') {
      const body = jsonBody();
      rec.json = body;
      const parts = itemPath.split('/').filter((s) => s);
      const name = parts.pop();
      if (item && body?.item?.['@microsoft.graph.conflictBehavior'] === 'fail') return conflict();
      const sid = crypto.randomBytes(8).toString('hex');
      const expires = new Date(Date.now() + 3600e3).toISOString();
      this.sessions.set(sid, { driveKey: d.key, parentPath: parts.join('/'), name, total: null, received: 0, parts: [], ranges: [], expires, body });
      return send(200, {
        '@odata.context': `${this.graph}/$metadata#microsoft.graph.uploadSession`,
        expirationDateTime: expires,
        nextExpectedRanges: ['0-'],
        uploadUrl: `${this.origin}/upload/${sid}`,
      });
    }
    if (!item) return notFound();
    if (tail === '' && req.method === 'GET') return send(200, d.json(item));
    if (tail === '/children' && req.method === 'POST') {
      const body = jsonBody();
      rec.json = body;
      const keys = Object.keys(body).sort().join(',');
      if (keys !== '@microsoft.graph.conflictBehavior,folder,name' || typeof body.name !== 'string' || JSON.stringify(body.folder) !== '{}') {
        return send(400, graphError('invalidRequest', `unexpected folder body ${rec.body}`));
      }
      if (!item.folder) return send(400, graphError('invalidRequest', 'parent is not a folder'));
      if (item.children.has(body.name)) return conflict();
      return send(201, d.json(d.add({ name: body.name, folder: true, parentId: item.id })));
    }
    if (tail === '/thumbnails' && req.method === 'GET') {
      if (qs.get('select') !== 'c250x250_crop') return send(400, graphError('invalidRequest', 'unexpected select'));
      const sets = { value: [{ id: '0', c250x250_crop: { height: 250, width: 250, url: `${this.origin}/thumb/${item.id}` } }] };
      if (this.thumbDelayMs > 0) {
        setTimeout(() => { if (!req.socket.destroyed) send(200, sets); }, this.thumbDelayMs);
        return undefined;
      }
      return send(200, sets);
    }
    if (tail === '/copy' && req.method === 'POST') {
      const body = jsonBody();
      rec.json = body;
      const pp = body?.parentReference?.path;
      if (typeof pp !== 'string' || !pp.startsWith('/drive/root:')) return send(400, graphError('invalidRequest', 'bad parentReference'));
      const target = d.lookup(pp.slice('/drive/root:'.length).replace(/^\//, ''));
      if (!target || !target.folder) return notFound();
      const name = body.name || item.name;
      if (target.children.has(name)) return conflict();
      const c = d.copy(item, target, name);
      return send(202, '', { Location: `${this.origin}/monitor/${c.id}` });
    }
    if (tail === '' && req.method === 'PATCH') {
      const body = jsonBody();
      rec.json = body;
      let parent = d.items.get(item.parentId);
      if (body.parentReference) {
        parent = d.items.get(body.parentReference.id);
        if (!parent || !parent.folder) return notFound();
      }
      const name = body.name ?? item.name;
      const clash = parent.children.get(name);
      if (clash && clash !== item.id) return conflict();
      d.items.get(item.parentId).children.delete(item.name);
      item.name = name;
      item.parentId = parent.id;
      parent.children.set(name, item.id);
      return send(200, d.json(item));
    }
    return send(405, graphError('methodNotAllowed', `${req.method} ${rest}`));
  }

  batch(rec, body, send) {
    const requests = body?.requests;
    if (!Array.isArray(requests)) return send(400, graphError('BadRequest', 'requests missing'));
    this.batches.push(requests);
    if (requests.length === 0) return send(400, graphError('BadRequest', 'Batch request must contain at least one request.'));
    if (requests.length > 20) return send(400, graphError('BadRequest', 'The number of requests in the batch exceeds the limit of 20.'));
    if (new Set(requests.map((r) => r.id)).size !== requests.length) return send(400, graphError('BadRequest', 'Duplicate request id.'));
    const responses = [];
    for (const r of requests) {
      const problem = typeof r.url === 'string' ? pathEncodingProblem(r.url) : 'no url';
      if (problem || r.method !== 'DELETE' || r.url.startsWith('/v1.0')) {
        this.violations.push(`batch ${JSON.stringify(r)}: ${problem || 'bad method or url'}`);
        responses.push({ id: r.id, status: 400, body: graphError('invalidRequest', problem || 'bad request') });
        continue;
      }
      const url = decodeURIComponent(r.url);
      const m = /^\/(me\/drive|sites\/[^/]+\/drive|drives\/[^/]+)\/root:\/?(.*)$/.exec(url);
      if (!m) {
        responses.push({ id: r.id, status: 400, body: graphError('invalidRequest', 'unknown url') });
        continue;
      }
      const d = this.drive(m[1]);
      const item = d.lookup(m[2]);
      if (this.forbidden.has(m[2])) responses.push({ id: r.id, status: 403, body: graphError('accessDenied', 'Access denied') });
      else if (this.locked.has(m[2])) responses.push({ id: r.id, status: 423, body: graphError('resourceLocked', 'The resource is locked.') });
      else if (!item || item === d.root) responses.push({ id: r.id, status: 404, body: graphError('itemNotFound', 'The resource could not be found.') });
      else {
        d.remove(item);
        responses.push({ id: r.id, status: 204 });
      }
    }
    // Graph answers in any order.
    responses.reverse();
    return send(200, { responses });
  }
}
