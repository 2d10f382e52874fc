// What the share screens say about a share, and the links they hand out.
import { message } from 'ant-design-vue';

export const SHARE_TYPES = [
  { value: 'passcode', label: '提取码' },
  { value: 'public', label: '公开' },
  { value: 'user', label: '用户' },
  { value: 'group', label: '分组' },
];

export const typeLabel = (type) => SHARE_TYPES.find((t) => t.value === type)?.label || type || '-';

// Validity in days as the creation route takes it; "0" never expires.
export const VALIDITY = [
  { value: '1', label: '1天' },
  { value: '7', label: '7天' },
  { value: '30', label: '30天' },
  { value: '0', label: '永久' },
];

export const expired = (endtime) => Number(endtime) > 0 && Number(endtime) < Math.floor(Date.now() / 1000);

// Share links come relative to the site; visitors need the whole address.
// A public link carries the name as stored, which the server never reads:
// escaped, a "#" or "?" in it cannot cut the address short.
export function absolute(url) {
  const m = /^(\/p\/[^/]+\/)(.*)$/.exec(url);
  return window.location.origin + (m ? m[1] + encodeURIComponent(m[2]) : url);
}

// The owner's list carries no link: it is made as creation makes it.
export function linkOf(share) {
  if (share.sharetype === 'public') return `/p/${share.share_id}/${share.name}`;
  return `/s/${share.share_id}`;
}

// The text a visitor needs: the link, and the passcode where there is one.
export function shareText(url, passcode) {
  const link = absolute(url);
  return passcode ? `链接：${link} 提取码：${passcode}` : link;
}

// Pages over plain HTTP on another host have no clipboard API; a selected
// text area still copies there.
export async function copyText(text, done = '复制成功') {
  let ok = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      ok = true;
    }
  } catch {
    ok = false;
  }
  if (!ok) {
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    document.body.appendChild(area);
    area.select();
    try {
      ok = document.execCommand('copy');
    } catch {
      ok = false;
    }
    area.remove();
  }
  if (ok) message.success(done);
  else message.error('复制失败，请手动复制');
  return ok;
}
