// Which screens the signed-in user's rights open, read whenever the frame
// opens (rights change with the group): the console pages the side list
// names, and whether the team libraries are open to the user, which the
// same reply tells (trying their list cost a refusal on every page of a
// user without the right).
import { call, sendEarly } from '../api.js';
import { session } from './session.js';

const SIDE_LIST = ['/api/file/getsidelist', {}];

// The frame's call, sent before the frame opens.
export function sendRightsEarly() {
  sendEarly(...SIDE_LIST);
}

// Resolves to the console's menu entries.
export async function loadRights() {
  let side = null;
  try {
    side = await call(...SIDE_LIST);
  } catch {
    side = null;
  }
  const entries = Array.isArray(side?.data) ? side.data : [];
  session.consolePaths = entries.map((e) => e.frontpath);
  session.libraryOpen = side?.library === true;
  return entries;
}
