// Display forms of sizes and times shared by the screens.

const UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

// Binary units from `smallest` up, at most two decimals: 1536 → "1.5 KB".
export function formatBytes(n, smallest = 'B') {
  if (!Number.isFinite(n)) return '-';
  let i = Math.max(0, UNITS.indexOf(smallest));
  let v = Math.abs(n) / 1024 ** i;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i += 1;
  }
  return `${n < 0 ? '-' : ''}${+v.toFixed(2)} ${UNITS[i]}`;
}

// A file's size: empty files come without a `size` key, and sizes may
// come as decimal texts.
export const formatSize = (bytes) => formatBytes(Number(bytes) || 0);

// Unix seconds (or their decimal text, as `updatetime` and `addtime` come) as local "YYYY-MM-DD HH:MM" (or the date alone); "-" for none.
export function formatTime(seconds, withClock = true) {
  const n = Number(seconds);
  if (!n) return '-';
  const d = new Date(n * 1000);
  const p = (v) => String(v).padStart(2, '0');
  const day = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`;
  return withClock ? `${day} ${p(d.getHours())}:${p(d.getMinutes())}` : day;
}
