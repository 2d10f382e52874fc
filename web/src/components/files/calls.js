// Catalogue calls of the file browser. Every refusal is shown with the
// server's own message; callers only look at the outcome.
import { message } from 'ant-design-vue';
import { post } from '../../api.js';

// Resolves to the reply on success, to null after the refusal was shown.
export async function send(path, body, { fallback = '操作失败', success = false } = {}) {
  let reply;
  try {
    reply = await post(path, body);
  } catch (e) {
    // A 401 leaves the page and a 403 was already reported by the call.
    if (e.httpStatus !== 401 && e.httpStatus !== 403) message.error(e.message);
    return null;
  }
  if (reply.status !== 1) {
    message.error(reply.msg || fallback);
    return null;
  }
  if (success && reply.msg) message.success(reply.msg);
  return reply;
}

// One page of a list, shown by nobody: { rows }, or { error } with the
// call's error or the refused reply's message (and `refused`).
export async function readList(path, body) {
  try {
    const reply = await post(path, body);
    if (reply.status !== 1) return { error: { msg: reply.msg || '获取失败', refused: true } };
    return { rows: Array.isArray(reply.data) ? reply.data : [] };
  } catch (e) {
    return { error: e };
  }
}

// One page of a list; null after the refusal was shown.
export async function listPage(path, body) {
  const { rows, error } = await readList(path, body);
  if (!error) return rows;
  if (error.httpStatus !== 401 && error.httpStatus !== 403) message.error(error.msg || error.message);
  return null;
}
