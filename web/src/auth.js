// Sign-in flows shared by the pages: password, QR hand-over and the token
// check that restores a kept session when the page loads.
import { get } from './api.js';
import { applyAccount, clearSession, session, setToken, storedToken } from './composables/session.js';

let restoring = null;

async function checkToken() {
  const reply = await get('/api/checktoken');
  if (typeof reply.reguser === 'string') session.reguser = reply.reguser;
  if (reply.status === 1) {
    applyAccount(reply);
    return true;
  }
  return false;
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
  const reply = await get('/api/checklogin', { username, password });
  if (reply.status !== 1 || typeof reply.token !== 'string' || !reply.token) {
    return { ok: false, msg: reply.msg || reply.message || '登录失败' };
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
