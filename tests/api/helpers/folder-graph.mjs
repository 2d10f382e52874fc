// A Graph stand-in for the administration tests: the token endpoint and the
// few calls that making a drive's folder takes. Client "client-bad" is refused
// the folder (409). `seen` records every request.
import http from 'node:http';

export function startFolderGraph() {
  const seen = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ method: req.method, url: req.url, body, auth: req.headers.authorization });
      const send = (status, obj) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(obj));
      };
      if (req.url === '/common/oauth2/v2.0/token') {
        const client = new URLSearchParams(body).get('client_id');
        return send(200, { token_type: 'Bearer', expires_in: 3600, access_token: `at-${client}`, scope: 'Files.ReadWrite.All' });
      }
      if (req.method === 'GET' && req.url === '/v1.0/me/drive/root:/karuv') {
        return send(200, { id: 'PARENT', name: 'karuv', folder: { childCount: 0 } });
      }
      if (req.method === 'POST' && req.url === '/v1.0/me/drive/items/PARENT/children') {
        if (req.headers.authorization === 'Bearer at-client-bad') {
          return send(409, { error: { code: 'nameAlreadyExists', message: 'Name already exists' } });
        }
        const { name } = JSON.parse(body);
        return send(201, { id: `F-${name}`, name, folder: { childCount: 0 } });
      }
      return send(404, { error: { code: 'itemNotFound', message: 'not found' } });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve({ server, seen, base: `http://127.0.0.1:${server.address().port}` }));
  });
}
