// Sign-in flows shared by the pages: password, QR hand-over and the token
// check that restores a kept session when the page loads.
import { ApiError, get } from './api.js';
import { applyAccount, clearSession, session, setToken, storedToken } from './composables/session.js';

let restoring = null;

function readSite(reply) {
  if (typeof reply.reguser === 'string') session.reguser = reply.reguser;
  if (typeof reply.mailreset === 'boolean') session.mailReset = reply.mailreset;
}

// A refused token still tells whether registration is open and whether a
// reset by mail can work.
async function checkToken() {
  try {
    const reply = await get('/api/checktoken');
    readSite(reply);
    applyAccount(reply);
    return true;
  } catch (e) {
    if (!e.refused) throw e;
    readSite(e.reply);
    return false;
  }
}

// Asks the server once per page load whether the kept token still holds;
// the reply also says whether registration is open.
export function restoreSession() {
  restoring ??= (async () => {
    const token = storedToken();
    if (token) setToken(token);
    try {
      if (!(await checkToken()) && token) clearSession();
    } catch {
      // Server unreachable: stay signed out without dropping the kept token.
      session.user = null;
    }
  })();
  return restoring;
}

export async function signInWithPassword(username, password) {
  let reply;
  try {
    reply = await get('/api/checklogin', { username, password }, '登录失败');
    if (typeof reply.token !== 'string' || !reply.token) throw new ApiError(reply.msg || '登录失败', 0, reply);
  } catch (e) {
    if (!e.refused) throw e;
    return { ok: false, msg: e.message };
  }
  setToken(reply.token);
  applyAccount(reply);
  return { ok: true };
}

// The token the app handed over becomes this browser's own.
export async function signInWithToken(token) {
  setToken(token);
  let ok = false;
  try {
    ok = await checkToken();
  } finally {
    if (!ok) clearSession();
  }
  return ok;
}

export function signOut() {
  clearSession();
}
