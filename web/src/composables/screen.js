// Phone widths: below Ant's md breakpoint (768 px) the lists keep each
// row's name and fold the rest, so no page scrolls sideways.
import { readonly, ref } from 'vue';

const query = window.matchMedia('(max-width: 767.98px)');
const narrow = ref(query.matches);
query.addEventListener('change', (e) => {
  narrow.value = e.matches;
});

export const isNarrow = readonly(narrow);
