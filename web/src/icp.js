// The site's ICP filing number, handed over by the server in a hidden field
// of the page (left as a raw field name when the page is not rendered).
export function icpNumber() {
  const value = document.getElementById('indexicp')?.value?.trim() || '';
  return value.includes('{{') ? '' : value;
}

// The title the server wrote into the page, read before the application
// sets the tab's title itself.
const served = document.title.trim();

// The site's name: the server's `domain_title`, else "karuv".
export function siteTitle(fromServer) {
  if (fromServer) return fromServer;
  return served && !served.includes('{{') ? served : 'karuv';
}
