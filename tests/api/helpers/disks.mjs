// Small file systems of a test's own, for the roads a full or a second disk
// changes. Mounting needs root (CI runs as root).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

// Mounts a tmpfs of `size` ("16m") at `at`, made if missing; false when
// mounting is not allowed here. `options` are further mount options.
export function mountTmpfs(at, size, options = '') {
  fs.mkdirSync(at, { recursive: true });
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${size}${options ? `,${options}` : ''}`, 'tmpfs', at], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Unmounts what mountTmpfs mounted, lazily, so that a file still open does
// not keep it; nothing when it is gone already.
export function unmount(at) {
  try {
    execFileSync('umount', ['-l', at], { stdio: 'ignore' });
  } catch { /* gone already */ }
}
