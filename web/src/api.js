// JSON calls to the server. Every call carries the kept token; a guard's
// 401 ends the session, a 403 is reported as a missing right (unless the
// caller asks `quiet`, to learn a right without a word to the user). The
// server answers `{status, msg, ...}`: `get` and `post` resolve to the reply
// of status 1 and throw every other outcome as one `ApiError`.
import { message } from 'ant-design-vue';
import { clearSession, storedToken } from './composables/session.js';

export class ApiError extends Error {
  constructor(msg, httpStatus = 0, reply = null) {
    super(msg);
    this.httpStatus = httpStatus;
    // The reply of a refusal (a status other than 1); null when no reply came.
    this.reply = reply;
  }

  // The server answered and said no (as against a lost call or a guard).
  get refused() {
    return this.reply !== null;
  }
}

// Whether an error is still to be shown: a 401 left the page and a 403 was
// reported by the call.
export const unreported = (e) => e?.httpStatus !== 401 && e?.httpStatus !== 403;

// Shows a refusal with the server's message; lost calls stay quiet.
export function showRefusal(e) {
  if (e?.refused) message.error(e.message);
}

let onUnauthorized = () => {};

export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}

// The request a call makes; `key` tells two calls that send the same apart
// from others.
function prepare(path, { method = 'GET', query, body, signal } = {}) {
  const headers = { Accept: 'application/json' };
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let url = path;
  if (query) url += `?${new URLSearchParams(query)}`;
  const init = { method, headers, credentials: 'same-origin', signal };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  return { url, init, key: `${method} ${url} ${token} ${init.body ?? ''}` };
}

// Calls of the first screen sent as the page starts, alongside the token
// check: the screen's own identical call takes the answer, read then as if it
// had been sent then. Whatever the first screen leaves is dropped.
const early = new Map();

export function sendEarly(path, opts) {
  const { url, init, key } = prepare(path, opts);
  const pending = fetch(url, init);
  pending.catch(() => {});
  early.set(key, pending);
}

export function dropEarly() {
  early.clear();
}

export async function api(path, { quiet = false, ...opts } = {}) {
  const { url, init, key } = prepare(path, opts);
  const sent = early.get(key);
  early.delete(key);
  let res;
  try {
    res = await (sent ?? fetch(url, init));
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new ApiError('网络连接失败，请稍后再试');
  }
  if (res.status === 401) {
    clearSession();
    onUnauthorized();
    throw new ApiError('登录失效', 401);
  }
  if (res.status === 403) {
    if (!quiet) message.error('您没有访问权限');
    throw new ApiError('您没有访问权限', 403);
  }
  try {
    return await res.json();
  } catch {
    throw new ApiError(`服务器返回异常 (${res.status})`, res.status);
  }
}

// The reply of status 1 (or of one of `answers`, where other statuses are
// answers too), else an ApiError with the server's `msg` (the token refusals
// name it `message`), or `fallback` when it gave none.
export function accepted(reply, fallback = '操作失败', answers = [1]) {
  if (reply && answers.includes(reply.status)) return reply;
  throw new ApiError((reply && (reply.msg || reply.message)) || fallback, 0, reply || {});
}

export async function call(path, { fallback, answers, ...options } = {}) {
  return accepted(await api(path, options), fallback, answers);
}

export const get = (path, query, fallback) => call(path, { query, fallback });
export const post = (path, body = {}, fallback) => call(path, { method: 'POST', body, fallback });
