// What assistive technology meets. The theme's blue, red and greys are dark
// enough for text on white (4.5:1 and more). Ant's parts name some controls
// in English and give roles that do not hold where the frame uses them; a
// watch over the page mends what their props cannot reach:
// - icons are pictures with an English name ("star", "caret-up"): they are
//   hidden from the reader everywhere, and a control that shows only an
//   icon is named in words (ours where they are drawn, Ant's search button,
//   tabs' more and page arrows here, by what they do or their item's title);
// - close buttons named "Close", the ticks' "Select all", and row ticks
//   with no name at all get Chinese names (a row's tick says its row);
// - a closed select points its field at a list that is not there yet;
// - the side menu is the site's navigation, a list of links, not an
//   application menu;
// - a progress bar says what it measures, a form field its label;
// - a table that scrolls inside itself takes the focus, so keys scroll it.
export const THEME = {
  token: {
    colorPrimary: '#0958d9',
    colorLink: '#0958d9',
    // Under the pointer a link darkens: the theme's lighter blue gave 2.7:1 on a hovered row.
    colorLinkHover: '#003eb3',
    colorLinkActive: '#002c8c',
    colorInfo: '#0958d9',
    colorError: '#cf1322',
    colorTextTertiary: 'rgba(0, 0, 0, 0.6)',
    colorTextDescription: 'rgba(0, 0, 0, 0.6)',
  },
};

// The page is served with the attribute it has always carried; once the
// front-end runs, the language is told in the form readers know.
export function setLanguage() {
  document.documentElement.lang = 'zh-CN';
}

const NAMES = { Close: '关闭', 'Select all': '全选', Clear: '清除' };
// Ant's controls that show an icon alone.
const ICON_CONTROLS = [['.ant-input-search-button', '搜索'], ['.ant-tabs-nav-more', '更多']];

// A control's name from its aria-label or its text (an icon has none).
const named = (control) => Boolean(control.getAttribute('aria-label') || control.getAttribute('aria-labelledby') || control.textContent.trim());

function rowName(row) {
  for (const cell of row.querySelectorAll('td')) {
    if (cell.classList.contains('ant-table-selection-column')) continue;
    const text = cell.innerText.trim().split('\n')[0];
    if (text) return text;
  }
  return '';
}

function mend(root) {
  for (const icon of root.querySelectorAll('.anticon[aria-label], .anticon[role]')) {
    icon.setAttribute('aria-hidden', 'true');
    icon.removeAttribute('aria-label');
    icon.removeAttribute('role');
  }
  for (const [css, label] of ICON_CONTROLS) {
    for (const button of root.querySelectorAll(css)) {
      if (!named(button)) button.setAttribute('aria-label', label);
    }
  }
  for (const control of root.querySelectorAll('li[title] > button, li[title] > a')) {
    if (!named(control)) control.setAttribute('aria-label', control.parentElement.title);
  }
  for (const el of root.querySelectorAll('[aria-label]')) {
    const zh = NAMES[el.getAttribute('aria-label')];
    if (zh) el.setAttribute('aria-label', zh);
  }
  for (const box of root.querySelectorAll('.ant-table-selection-column input[type="checkbox"]')) {
    const row = box.closest('tr');
    if (!row || row.closest('thead')) continue;
    const label = `选择“${rowName(row)}”`;
    if (box.getAttribute('aria-label') !== label) box.setAttribute('aria-label', label);
  }
  for (const field of root.querySelectorAll('input[role="combobox"]')) {
    for (const attr of ['aria-controls', 'aria-owns', 'aria-activedescendant']) {
      const id = field.getAttribute(attr);
      if (id && !document.getElementById(id)) field.removeAttribute(attr);
    }
    if (!field.getAttribute('aria-expanded')) field.setAttribute('aria-expanded', 'false');
    const label = field.closest('[data-label]')?.dataset.label || (field.closest('.ant-pagination') && '每页条数');
    if (label && !field.getAttribute('aria-label')) field.setAttribute('aria-label', label);
  }
  for (const menu of root.querySelectorAll('.frame-nav')) {
    for (const el of [menu, ...menu.querySelectorAll('[role]')]) el.removeAttribute('role');
  }
  for (const bar of root.querySelectorAll('[role="progressbar"]:not([aria-label])')) bar.setAttribute('aria-label', '进度');
  // A form field takes its item's label, else what its placeholder says.
  for (const field of root.querySelectorAll('input:not([type="hidden"]):not([type="checkbox"]):not([type="radio"]):not([aria-label]), textarea:not([aria-label])')) {
    if (field.labels?.length || field.getAttribute('aria-labelledby')) continue;
    const label = field.closest('.ant-form-item')?.querySelector('.ant-form-item-label label')?.textContent.trim() || field.placeholder;
    if (label) field.setAttribute('aria-label', label);
  }
  // A tree drawn without its items yet is no tree.
  for (const tree of root.querySelectorAll('[role="tree"]')) {
    if (!tree.querySelector('[role="treeitem"]')) tree.removeAttribute('role');
  }
  // A table that scrolls inside itself is reached by keyboard.
  for (const box of root.querySelectorAll('.ant-table-content')) {
    if (box.scrollWidth > box.clientWidth) box.setAttribute('tabindex', '0');
    else box.removeAttribute('tabindex');
  }
}

export function watchNames() {
  let queued = false;
  const run = () => {
    queued = false;
    mend(document.body);
  };
  new MutationObserver(() => {
    if (queued) return;
    queued = true;
    queueMicrotask(run);
  }).observe(document.body, { childList: true, subtree: true, characterData: true });
  run();
}
