// Catalogue calls of the file browser. Every refusal is shown with the
// server's own message; callers only look at the outcome.
import { message } from 'ant-design-vue';
import { post, unreported } from '../../api.js';

// Resolves to the reply on success, to null after the refusal was shown.
export async function send(path, body, { fallback = '操作失败', success = false } = {}) {
  let reply;
  try {
    reply = await post(path, body, fallback);
  } catch (e) {
    if (unreported(e)) message.error(e.message);
    return null;
  }
  if (success && reply.msg) message.success(reply.msg);
  return reply;
}

// One page of a list, shown by nobody: { rows }, or { error } with the
// call's error (`refused` when the server said no).
export async function readList(path, body) {
  try {
    const reply = await post(path, body, '获取失败');
    const total = Number.isFinite(reply.total) ? reply.total : undefined;
    return { rows: Array.isArray(reply.data) ? reply.data : [], total };
  } catch (e) {
    return { error: e };
  }
}

// One page of a list; null after the refusal was shown.
export async function listPage(path, body) {
  const { rows, error } = await readList(path, body);
  if (!error) return rows;
  if (unreported(error)) message.error(error.message);
  return null;
}
