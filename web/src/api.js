// JSON calls to the server. Every call carries the kept token; a guard's
// 401 ends the session, a 403 is reported as a missing right (unless the
// caller asks `quiet`, to learn a right without a word to the user).
import { message } from 'ant-design-vue';
import { clearSession, storedToken } from './composables/session.js';

export class ApiError extends Error {
  constructor(msg, httpStatus = 0) {
    super(msg);
    this.httpStatus = httpStatus;
  }
}

let onUnauthorized = () => {};

export function setUnauthorizedHandler(fn) {
  onUnauthorized = fn;
}

export async function api(path, { method = 'GET', query, body, signal, quiet = false } = {}) {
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
  let res;
  try {
    res = await fetch(url, init);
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

export const get = (path, query) => api(path, { query });
export const post = (path, body = {}) => api(path, { method: 'POST', body });
