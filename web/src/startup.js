// What the first screen needs leaves as the page starts, together with the
// token check rather than after it: the code of the screen the address
// opens, the frame's rights, and the list of the folder the address names on
// the drive shown last.
import { dropEarly, sendEarly } from './api.js';
import { restoreSession } from './auth.js';
import { driveListCall, drivePlace } from './services/places.js';
import { PAGE_LIMIT, pageOf, pagingOf } from './composables/paging.js';
import { sendRightsEarly } from './composables/rights.js';
import { keptDriveId, storedToken } from './composables/session.js';

export function startFirstScreen(router) {
  const token = storedToken();
  // The router's first guard waits for this same check.
  restoreSession();
  const { pathname, search, hash } = window.location;
  let first = router.resolve(pathname + search + hash);
  if (first.meta.auth && !token) first = router.resolve({ name: 'login' });
  for (const record of first.matched) {
    for (const load of Object.values(record.components ?? {})) {
      // Route components are loaders until the router has run them.
      if (typeof load === 'function') load().catch(() => {});
    }
  }
  if (token && first.meta.auth) {
    sendRightsEarly();
    const drive = keptDriveId();
    if (first.name === 'home' && drive !== null) {
      const { page, ...order } = pagingOf(first.query);
      const [path, body] = driveListCall(drive, drivePlace(first.query), order);
      sendEarly(path, { method: 'POST', body: pageOf(body, page, PAGE_LIMIT) });
    }
  }
  // The first screen takes its calls as it mounts, right after the first
  // navigation; later screens ask anew.
  const stop = router.afterEach(() => {
    stop();
    setTimeout(dropEarly);
  });
}
