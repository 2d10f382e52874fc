// Where the drive browser stands, read from its address (?view=, ?folder=,
// ?q=), and the list call that shows it. The page start sends the same call
// before the browser opens, so nothing here may pull in screen code.

export const CATEGORIES = ['images', 'video', 'audio', 'doc', 'others'];

// The views of a browser: everything, the categories, then its own lists.
export function browserViews(lists) {
  return [
    { value: 'all', label: '全部文件' },
    { value: 'images', label: '图片' },
    { value: 'video', label: '视频' },
    { value: 'audio', label: '音频' },
    { value: 'doc', label: '文档' },
    { value: 'others', label: '其他' },
    ...lists,
  ];
}

export const DRIVE_VIEWS = browserViews([
  { value: 'favorite', label: '收藏' },
  { value: 'trash', label: '回收站' },
]);
const KNOWN_VIEWS = new Set(DRIVE_VIEWS.map((v) => v.value));

const text = (v) => (typeof v === 'string' ? v : '');

// `query` as the router gives it: a value may be a list or missing.
export function drivePlace(query) {
  const view = KNOWN_VIEWS.has(text(query.view)) ? text(query.view) : 'all';
  return {
    view,
    folder: (view === 'all' && text(query.folder)) || 'root',
    keywords: view === 'favorite' || view === 'trash' ? '' : text(query.q),
    category: CATEGORIES.includes(view) ? view : '',
  };
}

// [path, body] of the list of `place` on drive `driveId`, sorted by `order`.
export function driveListCall(driveId, place, order) {
  const base = {
    driveid: String(driveId ?? ''),
    order_by: order.order_by,
    order_direction: order.order_direction,
  };
  if (place.view === 'trash') return ['/api/file/favlist', { ...base, type: 'trash' }];
  if (place.view === 'favorite') return ['/api/file/favlist', { ...base, type: 'favorite' }];
  if (place.keywords) return ['/api/file/search', { ...base, keywords: place.keywords, category: place.category }];
  if (place.category) return ['/api/file/list', { ...base, p_file_id: 'root', category: place.category }];
  return ['/api/file/list', { ...base, p_file_id: place.folder }];
}
