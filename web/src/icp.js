// The site's ICP filing number, handed over by the server in a hidden field
// of the page (left as a raw field name when the page is not rendered).
export function icpNumber() {
  const value = document.getElementById('indexicp')?.value?.trim() || '';
  return value.includes('{{') ? '' : value;
}

export function siteTitle(fromServer) {
  if (fromServer) return fromServer;
  const t = document.title.trim();
  return t && !t.includes('{{') ? t : 'karuv';
}
