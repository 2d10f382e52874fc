// The paged, sortable, searchable table of a console page: one list route
// taking the administrators' list body (page, limit, order_by,
// order_direction, keywords) and answering `data` with `total`.
import { computed, reactive, ref } from 'vue';
import { message } from 'ant-design-vue';
import { post } from './api.js';

export function usePagedList(url, noun) {
  const rows = ref([]);
  const loading = ref(false);
  const total = ref(0);
  const query = reactive({ page: 1, limit: 10, order_by: '', order_direction: '', keywords: '' });
  const pagination = computed(() => ({
    current: query.page,
    pageSize: query.limit,
    total: total.value,
    showSizeChanger: true,
    showTotal: (n) => `共 ${n} 个${noun}`,
  }));

  async function load() {
    loading.value = true;
    try {
      const reply = await post(url, { ...query });
      if (reply.status === 1) {
        rows.value = Array.isArray(reply.data) ? reply.data : [];
        total.value = reply.total || 0;
      } else {
        message.error(reply.msg || '获取数据错误');
      }
    } catch {
      // The call reported its refusal itself.
    } finally {
      loading.value = false;
    }
  }

  function onTableChange(pag, _filters, sorter) {
    query.page = pag.current;
    query.limit = pag.pageSize;
    query.order_by = sorter.order ? sorter.field : '';
    query.order_direction = sorter.order || '';
    load();
  }

  function onSearch() {
    query.page = 1;
    load();
  }

  // After a deletion: a page left empty steps back one page.
  function reloadAfterDelete() {
    if (rows.value.length === 1 && query.page > 1) query.page -= 1;
    load();
  }

  return { rows, loading, total, query, pagination, load, onTableChange, onSearch, reloadAfterDelete };
}
