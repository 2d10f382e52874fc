// The library rights of the signed-in user, and the calls the library
// screens share.
import { reactive } from 'vue';
import { post } from '../../api.js';
import { listPage } from '../../services/calls.js';

const NONE = {
  cansave: false,
  cansaomiao: false,
  candelete: false,
  cantrash: false,
  cancreatefolder: false,
  canrenamefile: false,
  candeletefile: false,
  canuploadfile: false,
  candownloadfile: false,
  canpreviewfile: false,
  canfavorite: false,
  canmovefile: false,
  canshare: false,
};

// Read anew whenever a library screen opens: rights change with the group.
export const libraryAuth = reactive({ ...NONE });

export async function loadLibraryAuth() {
  try {
    const reply = await post('/api/library/getauth');
    Object.assign(libraryAuth, NONE, reply.data || {});
  } catch {
    Object.assign(libraryAuth, NONE);
  }
}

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
