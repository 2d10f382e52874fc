// Which screens the signed-in user's rights open, read whenever the frame
// opens (rights change with the group): the console pages the side list
// names, and the team libraries, whose list is refused without the right.
import { call, sendEarly } from '../api.js';
import { session } from './session.js';

const SIDE_LIST = ['/api/file/getsidelist', {}];
const LIBRARY_PROBE = [
  '/api/library/list',
  { method: 'POST', body: { page: 1, limit: 1, order_by: '', order_direction: '' }, quiet: true },
];

// The frame's calls, sent before the frame opens.
export function sendRightsEarly() {
  for (const [path, opts] of [SIDE_LIST, LIBRARY_PROBE]) sendEarly(path, opts);
}

// Resolves to the console's menu entries.
export async function loadRights() {
  const [side, library] = await Promise.allSettled([call(...SIDE_LIST), call(...LIBRARY_PROBE)]);
  const entries = side.status === 'fulfilled' && Array.isArray(side.value.data) ? side.value.data : [];
  session.consolePaths = entries.map((e) => e.frontpath);
  // Only the refused right hides the entry; a list that fails otherwise is
  // for the screen to report.
  session.libraryOpen = !(library.status === 'rejected' && library.reason?.httpStatus === 403);
  return entries;
}
