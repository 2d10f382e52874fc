// The library rights of the signed-in user, which the library screens share.
import { reactive } from 'vue';
import { post } from '../api.js';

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
