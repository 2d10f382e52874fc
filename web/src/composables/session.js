// The signed-in state of this browser: the access token (kept in
// localStorage, and in a cookie for links the browser fetches itself), the
// user with their drives, what the token check tells about the site, and
// which screens the user's rights open.
import { computed, reactive } from 'vue';

const TOKEN_KEY = 'token';
const DRIVE_KEY = 'driveid';

export const session = reactive({
  token: '',
  user: null,
  drives: [],
  driveId: null,
  reguser: '0',
  // Whether a reset code can be mailed (mail is set up on the server).
  mailReset: false,
  siteTitle: '',
  version: '',
  canaria2: false,
  // The office viewer's kind and address, as the token check tells them.
  officeViewType: '',
  officeViewUrl: '',
  // The console pages the user may open, by their paths.
  consolePaths: [],
  libraryOpen: false,
});

export const signedIn = computed(() => Boolean(session.token && session.user));
export const registrationOpen = computed(() => session.reguser === '1');
export const mailReset = computed(() => session.mailReset);

function readStorage(key) {
  try {
    return window.localStorage.getItem(key) || '';
  } catch {
    return '';
  }
}

function writeStorage(key, value) {
  try {
    if (value) window.localStorage.setItem(key, value);
    else window.localStorage.removeItem(key);
  } catch {
    // Private mode without storage: the session lasts as long as the page.
  }
}

function writeCookie(token) {
  document.cookie = token
    ? `token=${encodeURIComponent(token)}; SameSite=Strict; Path=/`
    : 'token=; Max-Age=0; SameSite=Strict; Path=/';
}

export function storedToken() {
  return session.token || readStorage(TOKEN_KEY);
}

export function setToken(token) {
  session.token = token;
  writeStorage(TOKEN_KEY, token);
  writeCookie(token);
}

// Takes the user, drives and site keys of a sign-in or token-check reply.
export function applyAccount(reply) {
  session.user = reply.data || null;
  session.drives = Array.isArray(reply.drivelist) ? reply.drivelist : [];
  if (typeof reply.domaintitle === 'string') session.siteTitle = reply.domaintitle;
  if (typeof reply.version === 'string') session.version = reply.version;
  session.canaria2 = reply.canaria2 === true;
  readOfficeViewer(reply);
  const kept = keptDriveId();
  const pick = session.drives.find((d) => d.id === kept) || session.drives[0];
  session.driveId = pick ? pick.id : null;
  // The next page load lists this drive before the token check answers.
  if (pick && pick.id !== kept) writeStorage(DRIVE_KEY, String(pick.id));
}

export function readOfficeViewer(reply) {
  if (typeof reply.officeviewtype === 'string') session.officeViewType = reply.officeviewtype;
  if (typeof reply.officeviewurl === 'string') session.officeViewUrl = reply.officeviewurl;
}

// The drive shown last in this browser, null when none was.
export function keptDriveId() {
  const kept = readStorage(DRIVE_KEY);
  return kept === '' ? null : Number(kept);
}

export function selectDrive(id) {
  session.driveId = id;
  writeStorage(DRIVE_KEY, id == null ? '' : String(id));
}

export function currentDrive() {
  return session.drives.find((d) => d.id === session.driveId) || null;
}

export function clearSession() {
  session.token = '';
  session.user = null;
  session.drives = [];
  session.driveId = null;
  session.canaria2 = false;
  session.consolePaths = [];
  session.libraryOpen = false;
  writeStorage(TOKEN_KEY, '');
  writeCookie('');
}
