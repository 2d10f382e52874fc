// The calls the library screens share: the libraries and their folders.
import { listPage } from './calls.js';

// The libraries, all of them (a picker lists them whole).
export async function allLibraries() {
  const all = [];
  for (let page = 1; page <= 20; page += 1) {
    const rows = await listPage('/api/library/list', { page, limit: 200, order_by: '', order_direction: '' });
    if (!rows) return all;
    all.push(...rows);
    if (rows.length < 200) return all;
  }
  return all;
}

// Folders of one library level, for the folder picker.
export const folderLister = (libid) => (parent, page, limit) => listPage('/api/library/filelist', {
  libid: String(libid), p_file_id: parent, type: 'folder', page, limit, order_by: 'name', order_direction: 'ascend',
});
