// Which viewer opens a file, and the links the server hands out for it.
import { ref, watch } from 'vue';
import { send } from './calls.js';

// Texts the editor opens; the other documents go to the office viewer.
const TEXT = new Set([
  'txt', 'md', 'json', 'js', 'xml', 'ts', 'htm', 'html', 'css', 'php', 'go', 'java', 'yaml', 'yml', 'sql', 'sh',
  'vue', 'int', 'conf', 'c', 'h', 'bat', 'cmd', 'csv', 'ini', 'log',
]);
const OFFICE = new Set(['doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'pdf']);

export function viewerOf(row) {
  const ext = (row.file_extension || '').toLowerCase();
  if (row.category === 'images' || row.category === 'audio' || row.category === 'video') return row.category;
  if (TEXT.has(ext)) return 'text';
  if (OFFICE.has(ext)) return 'office';
  return '';
}

// Local links name the file as stored, unescaped; a "#" or "?" in a name
// would cut the address short.
const OWN_FILE_LINK = /^(https?:\/\/[^/]+\/d\/(?:view|file)\/[^/]+\/)(.*)$/;

export function safeLink(link) {
  if (typeof link !== 'string') return '';
  const m = OWN_FILE_LINK.exec(link);
  return m ? m[1] + encodeURIComponent(m[2]) : link;
}

// The viewer's links: `preview` and, for pictures and audio, the folder's list.
export async function previewOf(row, driveid, order = {}) {
  const reply = await send('/api/file/getpreview', {
    driveid: String(driveid),
    fileid: row.file_id,
    category: row.category || '',
    pfileid: row.p_file_id || 'root',
    order_by: order.order_by || '',
    order_direction: order.order_direction || '',
  }, { fallback: '获取预览失败' });
  if (!reply) return null;
  const list = Array.isArray(reply.previewlist) ? reply.previewlist.map(safeLink) : [];
  const names = Array.isArray(reply.previewnamelist) ? reply.previewnamelist : [];
  return { preview: safeLink(reply.preview), list, names };
}

export async function downloadLinkOf(row, driveid) {
  const reply = await send('/api/file/getdownurl', { driveid: String(driveid), fileid: row.file_id }, { fallback: '获取下载链接失败' });
  return reply && typeof reply.data === 'string' ? safeLink(reply.data) : '';
}

// An anchor rather than location: the page stays while the file arrives.
export function startDownload(link) {
  const a = document.createElement('a');
  a.href = link;
  a.rel = 'noopener';
  document.body.appendChild(a);
  a.click();
  a.remove();
}

const base64Url = (text) => {
  const bytes = new TextEncoder().encode(text);
  let bin = '';
  for (const b of bytes) bin += String.fromCharCode(b);
  return btoa(bin).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
};

// The office viewer fetches the file itself, without this browser's
// cookie: the server hands it the link with a token for that file alone,
// so the link goes there without ours.
export function officeAddress(row, fileUrl) {
  const q = new URLSearchParams({ fileid: row.file_id, file: base64Url(fileUrl) });
  return `/officepreview?${q}`;
}

// A library document for the signed-in viewer route, which reads the
// library's catalogue when `libid` is given.
export function libraryOfficeAddress(fileId, fileUrl, libid) {
  const q = new URLSearchParams({ fileid: fileId, file: base64Url(fileUrl), libid: String(libid) });
  return `/officepreview?${q}`;
}

// Visitors' documents go to the viewer route that asks for no token; a
// library file says so with `libid`.
export function officeShareAddress(fileId, fileUrl, libid = '') {
  const q = new URLSearchParams({ fileid: fileId, file: base64Url(fileUrl) });
  if (libid) q.set('libid', String(libid));
  return `/officesharepreview?${q}`;
}

// Opened before the link is known, so the pop-up is not blocked.
export async function openInNewWindow(addressOf) {
  const win = window.open('', '_blank');
  const address = await addressOf();
  if (!address) {
    win?.close();
    return;
  }
  if (win) win.location.href = address;
  else window.location.href = address;
}

// Downloads that may answer a refusal instead of the file go through a
// frame, so the page stays; the frame goes once the transfer had its time.
export function downloadInFrame(link) {
  const frame = document.createElement('iframe');
  frame.style.display = 'none';
  frame.src = link;
  document.body.appendChild(frame);
  setTimeout(() => frame.remove(), 60000);
}

// The item a viewer shows: `start` each time it opens, then where the user
// moves; `failed` when the item would not load.
export function useViewerPlace(props) {
  const at = ref(props.start);
  const failed = ref(false);
  const go = (i) => {
    at.value = i;
    failed.value = false;
  };
  watch(() => [props.open, props.start], () => go(props.start));
  return { at, failed, go };
}
