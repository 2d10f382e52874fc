// Paged lists of the browsers. A reply's `total` tells whether another page
// follows; where a list gives none, one row past the page tells. Sorting is the server's. A list
// that failed to load says so in place (`failure`, `denied`).
import { reactive, ref } from 'vue';
import { useLoadState } from './loading.js';
import { readList } from '../components/files/calls.js';

export const PAGE_LIMIT = 50;

// The body of one page's call.
export const pageOf = (body, page, limit) => ({ ...body, page, limit });

// `request()` gives [path, body] of the list, or null when there is none.
export function usePagedRows(request, { limit = PAGE_LIMIT, keyOf = (r) => r.file_id, selectedKeys = null } = {}) {
  const rows = ref([]);
  const loading = ref(false);
  const hasMore = ref(false);
  const state = reactive({ page: 1, limit, order_by: '', order_direction: '' });
  const { failure, denied, succeeded, failed } = useLoadState();
  let generation = 0;

  // Resolves to the rows shown, null when the server refused the list,
  // false when it could not be read, undefined when a later load took over.
  // A `quiet` load keeps the rows shown until the new ones come, without the
  // loading state: the list following a running batch of uploads would
  // otherwise draw the whole table twice every few seconds.
  async function load({ quiet = false } = {}) {
    const req = request();
    if (!req) {
      generation += 1;
      rows.value = [];
      loading.value = false;
      succeeded();
      return [];
    }
    const mine = ++generation;
    const [path, body] = req;
    if (!quiet) loading.value = true;
    const { rows: got = null, total, error } = await readList(path, pageOf(body, state.page, state.limit));
    if (mine !== generation) return undefined;
    let more = false;
    if (got && total !== undefined) {
      more = state.page * state.limit < total;
    } else if (got && got.length === state.limit) {
      const next = await readList(path, pageOf(body, state.page * state.limit + 1, 1));
      if (mine !== generation) return undefined;
      more = Boolean(next.rows && next.rows.length);
    }
    loading.value = false;
    if (error) failed(error);
    else succeeded();
    if (got && got.length === 0 && state.page > 1) {
      // The last page emptied by an edit: show the one before it.
      state.page -= 1;
      return load({ quiet });
    }
    rows.value = got || [];
    hasMore.value = more;
    if (selectedKeys) {
      const present = new Set(rows.value.map(keyOf));
      selectedKeys.value = selectedKeys.value.filter((k) => present.has(k));
    }
    if (error) return error.refused ? null : false;
    return got;
  }

  function restart() {
    state.page = 1;
    return load();
  }

  function turnPage(step) {
    state.page = Math.max(1, state.page + step);
    if (selectedKeys) selectedKeys.value = [];
    return load();
  }

  function changeLimit(n) {
    state.limit = n;
    return restart();
  }

  // The table's sort order of a column, and its change.
  const sortOrder = (key) => (state.order_by === key && state.order_direction ? state.order_direction : null);

  function sortBy(sorter) {
    const s = Array.isArray(sorter) ? sorter[0] : sorter;
    state.order_by = s?.order ? s.columnKey : '';
    state.order_direction = s?.order || '';
    return restart();
  }

  return {
    rows, loading, hasMore, state, failure, denied, load, restart, turnPage, changeLimit, sortOrder, sortBy,
  };
}
