// Which viewer opens a file, and the links the server hands out for it.
import { h, ref, watch } from 'vue';
import { Modal } from 'ant-design-vue';
import { get } from '../api.js';
import { readOfficeViewer, session, signedIn } from '../composables/session.js';
import { send } from './calls.js';

// Texts the editor opens (the catalogue's documents that are plain text,
// then common code, build and settings files); the other documents go to
// the office viewer.
const TEXT = new Set([
  'txt', 'md', 'json', 'js', 'xml', 'ts', 'htm', 'html', 'css', 'php', 'go', 'java', 'yaml', 'yml', 'sql', 'sh',
  'vue', 'int', 'conf', 'c', 'h', 'bat', 'cmd', 'csv', 'ini', 'log',
  'py', 'pyi', 'rs', 'cpp', 'cc', 'cxx', 'hpp', 'hh', 'hxx', 'kt', 'kts', 'swift', 'm', 'mm', 'cs', 'rb', 'pl',
  'lua', 'r', 'scala', 'dart', 'jsx', 'tsx', 'mjs', 'cjs', 'scss', 'sass', 'less', 'toml', 'cfg', 'properties',
  'env', 'gradle', 'cmake', 'mk', 'bash', 'zsh', 'fish', 'ps1', 'proto', 'graphql', 'tex', 'rst', 'diff', 'patch',
  'tsv', 'srt', 'vtt',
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

// The viewer's links: `preview` and, for pictures and audio, the folder's
// list with the file id of each entry.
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
  const ids = Array.isArray(reply.previewidlist) ? reply.previewidlist : [];
  return { preview: safeLink(reply.preview), list, names, ids };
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

// Hosts only this machine or its own network reaches: localhost, and the
// loopback, private, link-local and unique-local addresses.
export function isInsideHost(hostname) {
  let host = String(hostname || '').toLowerCase().replace(/^\[|\]$/g, '');
  if (host === 'localhost' || host.endsWith('.localhost')) return true;
  const mapped = /^::ffff:([0-9a-f]{1,4}):([0-9a-f]{1,4})$/.exec(host);
  if (mapped) {
    const [hi, lo] = [parseInt(mapped[1], 16), parseInt(mapped[2], 16)];
    host = [hi >> 8, hi & 255, lo >> 8, lo & 255].join('.');
  } else if (host.startsWith('::ffff:')) {
    host = host.slice(7);
  }
  const v4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(host);
  if (v4) {
    const [a, b] = [Number(v4[1]), Number(v4[2])];
    return a === 127 || a === 10 || a === 0 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
  }
  if (!host.includes(':')) return false;
  // fc00::/7 and fe80::/10 by a whole first group: "fd::" is 00fd.
  return host === '::1' || host === '::' || /^f[cd][0-9a-f]{2}:/.test(host) || /^fe[89ab][0-9a-f]:/.test(host);
}

const hostOf = (link) => {
  try {
    return new URL(link, window.location.href).hostname;
  } catch {
    return '';
  }
};

// The viewer as the token check tells it; unknown to a visitor who is not
// signed in.
async function officeViewer() {
  if (!session.officeViewType && signedIn.value) {
    try {
      readOfficeViewer(await get('/api/checktoken'));
    } catch {
      return null;
    }
  }
  return session.officeViewType ? { type: session.officeViewType, url: session.officeViewUrl } : null;
}

// Whether the office viewer is outside and `link`, which it would fetch,
// is on a server only its own network reaches (a PDF of the default viewer
// opens in the browser itself).
async function viewerCannotReach(row, link) {
  const viewer = await officeViewer();
  if (!viewer || !['custom', 'kkfileview', 'onlyoffice'].includes(viewer.type)) return false;
  const ext = (row.file_extension || row.name?.split('.').pop() || '').toLowerCase();
  if (viewer.type === 'custom' && ext === 'pdf') return false;
  return isInsideHost(hostOf(link)) && !isInsideHost(hostOf(viewer.url));
}

function tellUnreachable(row, link, download) {
  const content = h('p', { 'data-testid': 'office-unreachable' },
    `本站地址（${hostOf(link)}）为内网或本机地址，“${row.name}”无法被外部预览服务访问，请下载后查看。`);
  const common = { title: '无法在线预览', content, class: 'office-unreachable' };
  if (!download) {
    Modal.info({ ...common, okText: '知道了' });
    return;
  }
  Modal.confirm({
    ...common,
    okText: '下载',
    cancelText: '关闭',
    okButtonProps: { 'data-testid': 'office-download' },
    cancelButtonProps: { 'data-testid': 'office-close' },
    onOk: () => download(),
  });
}

// Opens the office viewer at what `target()` gives ({ address, link }: the
// viewer route and the file's link the viewer fetches), or, where the
// viewer could not reach that link, says so and offers `download`.
export function openOffice(row, target, download = null) {
  return openInNewWindow(async () => {
    const got = await target();
    if (!got) return '';
    if (await viewerCannotReach(row, got.link)) {
      tellUnreachable(row, got.link, download);
      return '';
    }
    return got.address;
  });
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
