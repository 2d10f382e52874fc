// WebDAV fixture: mounts made through the mount API of a running server, and
// requests to /webdav with a mount's Basic credentials.
//
//   const dav = await addMount(cat, user, drive, { fileid: 'root' });
//   const res = await davRequest(srv, dav, 'PROPFIND', '/webdav/', { headers: { depth: '1' } });
import assert from 'node:assert/strict';

export const XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>';

export function basic(user, password) {
  return `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
}

// Adds a mount and reads it back from the owner's list (the only place
// that shows its password).
export async function addMount(cat, user, drive, { name = 'mount', fileid = 'root' } = {}) {
  const add = await cat.post(user, '/api/file/addwebdav', { name, fileid, driveid: String(drive.id) });
  assert.deepEqual(add.json(), { msg: '添加成功', status: 1 }, add.text);
  const list = await cat.get(user, `/api/file/getwebdavlist?driveid=${drive.id}`);
  const rows = list.json().data;
  const row = rows[rows.length - 1];
  return { ...row, username: user.username, auth: basic(user.username, row.password) };
}

export function davRequest(srv, dav, method, p, { headers = {}, body, timeoutMs } = {}) {
  const h = { ...headers };
  if (dav) h.authorization = dav.auth;
  if (body !== undefined && !('content-length' in h)) h['content-length'] = Buffer.byteLength(body);
  return srv.request({ method, path: p, headers: h, body, timeoutMs });
}

// The hrefs of a 207 body, decoded.
export function hrefs(xml) {
  return [...xml.matchAll(/<D:href>([^<]*)<\/D:href>/g)].map((m) => decodeURIComponent(m[1].replace(/&amp;/g, '&')));
}
