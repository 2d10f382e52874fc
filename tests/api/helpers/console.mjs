// The administrators' console as the admin-* tests reach it: requests as one
// of the accounts named in `tokens`, its JSON answers, and the database read
// and changed between requests. `server` answers the running server (it is
// started in before(), after the kit is made).
//
//   let srv;
//   const tokens = {};
//   const { get, post, answered, query, one, exec } = consoleKit(() => srv, tokens);
//   answered(await get('/api/set/delploy?id=1'), '您至少需要一个存储策略', 'last policy');
import assert from 'node:assert/strict';
import { JSON_TYPE, goJson, openDb } from './server.mjs';

export function consoleKit(server, tokens) {
  // A body that is no text goes as JSON.
  function call(method, p, { as = 'admin', body, headers = {} } = {}) {
    const h = { authorization: `Bearer ${tokens[as]}`, ...headers };
    if (body !== undefined) h['content-type'] = 'application/json';
    return server().request({ method, path: p, headers: h, body: typeof body === 'string' || body === undefined ? body : JSON.stringify(body) });
  }
  const get = (p, as = 'admin') => call('GET', p, { as });
  const post = (p, body, as = 'admin') => call('POST', p, { as, body });

  function isJson(res, what, httpStatus) {
    assert.equal(res.status, httpStatus, `${what}: ${res.status} ${res.text}`);
    assert.equal(res.headers['content-type'], JSON_TYPE, what);
  }
  // A JSON answer; answers its parsed body.
  function reply(res, what, httpStatus = 200) {
    isJson(res, what, httpStatus);
    return res.json();
  }
  // Exactly `expected`, in the server's encoding (sorted keys, <>& escaped).
  function replied(res, expected, what, httpStatus = 200) {
    isJson(res, what, httpStatus);
    assert.equal(res.text, goJson(expected), what);
  }
  // Exactly {msg, status}.
  function answered(res, msg, what, status = -1, httpStatus = 200) {
    isJson(res, what, httpStatus);
    assert.equal(res.text, JSON.stringify({ msg, status }), what);
  }

  function withDb(fn, opts) {
    const db = openDb(server().dir, opts);
    try {
      return fn(db);
    } finally {
      db.close();
    }
  }
  const query = (sql, ...args) => withDb((db) => db.prepare(sql).all(...args), { readonly: true });
  const one = (sql, ...args) => query(sql, ...args)[0];
  const exec = (sql, ...args) => withDb((db) => db.prepare(sql).run(...args));

  return { call, get, post, reply, replied, answered, withDb, query, one, exec };
}
