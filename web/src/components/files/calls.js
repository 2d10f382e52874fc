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

// One page of a list; rows are [] when the list was refused.
export async function listPage(path, body) {
  const reply = await send(path, body, { fallback: '获取失败' });
  if (!reply) return null;
  return Array.isArray(reply.data) ? reply.data : [];
}
