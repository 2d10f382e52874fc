// Phone widths: below Ant's md breakpoint (768 px) the lists keep each
// row's name and fold the rest, so no page scrolls sideways. Wider, a list
// fits its columns to the room its table has.
import { computed, inject, onBeforeUnmount, provide, readonly, ref, watch } from 'vue';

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
  return phoneColumns(columns, { name, phoneWidth });
}

function phoneColumns(columns, { name, phoneWidth }) {
  return columns
    .filter((c) => c.key === name || c.key === 'actions')
    .map((c) => (c.key === 'actions' ? { ...c, width: phoneWidth, align: 'center' } : { ...c, width: undefined }));
}

const FOLDED = Symbol('folded');
// The least a name keeps and the most it takes while the columns beside it
// scroll, and what a column without a width or the ticks' column take.
const NAME_ROOM = 160;
const NAME_MOST = 360;
const FREE_ROOM = 120;
const TICK_ROOM = 48;

// `wide()` gives the list's columns with room to spare. Between a phone and
// a wide screen (a tablet, a narrow window, the menu beside the list) a
// list short of room keeps the ticks and the name at its left and the
// actions at its right while the columns between scroll inside the table,
// never the page; when even that leaves too little, the row's actions fold
// into one menu (RowActions reads `folded`). On a phone only the name and
// the actions stay, and `hidden(key)` says which columns the row's line
// under the name speaks for. Bind `table` as the ref of the list's Table and
// `scroll` as its scroll.
export function useListFit(wide, { name = 'name', phoneWidth = 48, ticks = () => false } = {}) {
  const table = ref();
  const room = ref(0);
  const observer = new ResizeObserver(([entry]) => {
    room.value = Math.floor(entry.contentRect.width);
  });
  watch(
    () => table.value?.$el,
    (el) => {
      observer.disconnect();
      if (el instanceof Element) observer.observe(el);
    },
    { immediate: true, flush: 'post' },
  );
  onBeforeUnmount(() => observer.disconnect());

  const layout = computed(() => {
    const all = wide();
    if (narrow.value) return { folded: true, columns: phoneColumns(all, { name, phoneWidth }) };
    const tick = ticks() ? TICK_ROOM : 0;
    const widthOf = (c) => c.width || FREE_ROOM;
    const need = all.reduce((n, c) => n + (c.key === name ? NAME_ROOM : widthOf(c)), tick);
    // Before the first measure the list is laid out as it always was.
    if (!room.value || need <= room.value) return { folded: false, columns: all };
    const actions = all.find((c) => c.key === 'actions');
    const folded = Boolean(actions) && tick + NAME_ROOM + actions.width + FREE_ROOM > room.value;
    const actionsWidth = actions ? (folded ? phoneWidth : actions.width) : 0;
    const nameWidth = Math.max(NAME_ROOM, Math.min(NAME_MOST, Math.floor((room.value - tick - actionsWidth) / 2)));
    const columns = all.map((c) => {
      if (c.key === name) return { ...c, width: nameWidth, fixed: 'left' };
      if (c.key === 'actions') return folded ? { ...c, width: phoneWidth, align: 'center', fixed: 'right' } : { ...c, fixed: 'right' };
      return { ...c, width: widthOf(c) };
    });
    return { folded, columns, scroll: { x: columns.reduce((n, c) => n + c.width, tick) } };
  });
  const folded = computed(() => layout.value.folded);
  provide(FOLDED, folded);
  return {
    table,
    folded,
    hidden: (key) => !layout.value.columns.some((c) => c.key === key),
    columns: computed(() => layout.value.columns),
    scroll: computed(() => layout.value.scroll),
    // A table that leaves or takes the scrolling layout is drawn anew:
    // Ant's table keeps the widths of the one before.
    layoutKey: computed(() => (layout.value.scroll ? 'scroll' : 'plain')),
  };
}

// Whether the row actions of the list around fold into one menu.
export function useFolded() {
  return inject(FOLDED, isNarrow);
}
