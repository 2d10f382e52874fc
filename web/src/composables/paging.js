// Paged lists of the browsers. A list reply that carries `total` tells how
// many rows there are; for one that does not, one row past the page tells
// whether another follows. Sorting is the server's. A list that failed to
// load says so in place (`failure`, `denied`).
import { reactive, ref } from 'vue';
import { useLoadState } from './loading.js';
import { readList } from '../services/calls.js';

export const PAGE_LIMIT = 50;
const DIRECTIONS = ['ascend', 'descend'];

// The body of one page's call.
export const pageOf = (body, page, limit) => ({ ...body, page, limit });

const text = (v) => (typeof v === 'string' ? v : '');

// Page and sort as an address keeps them (?page=, ?sort=, ?order=), read
// from the router's `query`, and the query keys that say them again.
export function pagingOf(query) {
  const page = Number.parseInt(text(query.page), 10);
  const direction = text(query.order);
  const sorted = DIRECTIONS.includes(direction) && text(query.sort) !== '';
  return {
    page: Number.isInteger(page) && page > 1 ? page : 1,
    order_by: sorted ? text(query.sort) : '',
    order_direction: sorted ? direction : '',
  };
}

export function pagingQuery({ page = 1, order_by: by = '', order_direction: direction = '' }) {
  return {
    page: page > 1 ? String(page) : undefined,
    sort: direction ? by : undefined,
    order: direction || undefined,
  };
}

// `request()` gives [path, body] of the list, or null when there is none.
// With `address` ({ write(paging, replace) }) page turns and sorts go into
// the address, and the screen loads what the address then says (`follow`).
export function usePagedRows(request, {
  limit = PAGE_LIMIT, keyOf = (r) => r.file_id, selectedKeys = null, address = null,
} = {}) {
  const rows = ref([]);
  const loading = ref(false);
  const hasMore = ref(false);
  // The rows on every page, null where the reply does not say.
  const total = ref(null);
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
      total.value = null;
      loading.value = false;
      succeeded();
      return [];
    }
    const mine = ++generation;
    const [path, body] = req;
    if (!quiet) loading.value = true;
    const { rows: got = null, total: count = null, error } = await readList(path, pageOf(body, state.page, state.limit));
    if (mine !== generation) return undefined;
    let more = false;
    if (count !== null) {
      more = state.page * state.limit < count;
    } else if (got && got.length === state.limit) {
      const next = await readList(path, pageOf(body, state.page * state.limit + 1, 1));
      if (mine !== generation) return undefined;
      more = Boolean(next.rows && next.rows.length);
    }
    loading.value = false;
    if (error) failed(error);
    else succeeded();
    if (got && got.length === 0 && state.page > 1) {
      // The last page emptied by an edit (or an address past the end): show
      // the one before it.
      const page = count !== null ? Math.max(1, Math.ceil(count / state.limit)) : state.page - 1;
      if (address) {
        address.write({ ...state, page }, true);
        return undefined;
      }
      state.page = page;
      return load({ quiet });
    }
    rows.value = got || [];
    total.value = count;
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

  // The address changed: show the page and order it names.
  function follow(paging) {
    Object.assign(state, paging);
    return load();
  }

  function turnPage(step) {
    const page = Math.max(1, state.page + step);
    if (selectedKeys) selectedKeys.value = [];
    if (address) return address.write({ ...state, page });
    state.page = page;
    return load();
  }

  function changeLimit(n) {
    state.limit = n;
    if (address && state.page > 1) return address.write({ ...state, page: 1 });
    return restart();
  }

  // The table's sort order of a column, and its change.
  const sortOrder = (key) => (state.order_by === key && state.order_direction ? state.order_direction : null);

  function sortBy(sorter) {
    const s = Array.isArray(sorter) ? sorter[0] : sorter;
    const order = { order_by: s?.order ? s.columnKey : '', order_direction: s?.order || '' };
    if (address) return address.write({ ...state, ...order, page: 1 });
    Object.assign(state, order);
    return restart();
  }

  return {
    rows, loading, hasMore, total, state, failure, denied, load, restart, follow, turnPage, changeLimit, sortOrder, sortBy,
  };
}
