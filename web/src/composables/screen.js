// Phone widths: below Ant's md breakpoint (768 px) the lists keep each
// row's name and fold the rest, so no page scrolls sideways.
import { readonly, ref } from 'vue';

const query = window.matchMedia('(max-width: 767.98px)');
const narrow = ref(query.matches);
query.addEventListener('change', (e) => {
  narrow.value = e.matches;
});

export const isNarrow = readonly(narrow);

// A list's columns for the screen: on a phone only the name and the row's
// actions stay (the name takes what is left; the actions get `phoneWidth`,
// a menu button's 48 px unless told), and the screen shows the rest under
// the name.
export function forScreen(columns, { name = 'name', phoneWidth = 48 } = {}) {
  if (!narrow.value) return columns;
  return columns
    .filter((c) => c.key === name || c.key === 'actions')
    .map((c) => (c.key === 'actions' ? { ...c, width: phoneWidth, align: 'center' } : { ...c, width: undefined }));
}
