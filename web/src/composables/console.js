// The paged, sortable, searchable table of a console page: one list route
// taking the administrators' list body (page, limit, order_by,
// order_direction, keywords) and answering `data` with `total`. A failed
// load says so in place (`failure`), a refused right alone (`denied`).
import { computed, reactive, ref } from 'vue';
import { message } from 'ant-design-vue';
import { post } from '../api.js';
import { useConfirm } from './confirm.js';
import { useLoadState } from './loading.js';

export function usePagedList(url, noun) {
  const rows = ref([]);
  const loading = ref(false);
  const total = ref(0);
  const { failure, denied, succeeded, failed } = useLoadState();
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
    let refusal = null;
    try {
      const reply = await post(url, { ...query }, '获取数据错误');
      rows.value = Array.isArray(reply.data) ? reply.data : [];
      total.value = reply.total || 0;
    } catch (e) {
      refusal = e;
    } finally {
      loading.value = false;
    }
    if (!refusal) {
      succeeded();
      return;
    }
    failed(refusal);
    rows.value = [];
    total.value = 0;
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

  return {
    rows, loading, total, query, pagination, failure, denied, load, onTableChange, onSearch, reloadAfterDelete,
  };
}

// The add/edit dialog's save: validates the form, sends what `send` builds,
// (`send(fallback)` passes the refusal's fallback to its call) and on
// success shows the server's message, closes the dialog and reloads;
// a refusal stays in the dialog as `formError` (`onRefused` runs after it).
export function useSave(formRef, dialogOpen, load, send, { onRefused } = {}) {
  const saving = ref(false);
  const formError = ref('');

  async function save() {
    try {
      await formRef.value.validate();
    } catch {
      return;
    }
    saving.value = true;
    formError.value = '';
    try {
      const reply = await send('保存失败');
      message.success(reply.msg);
      dialogOpen.value = false;
      load();
    } catch (e) {
      formError.value = e.message;
      if (e.refused) onRefused?.();
    } finally {
      saving.value = false;
    }
  }

  return { saving, formError, save };
}

// A confirmed deletion in the shared confirmation: `askToDelete(row, title,
// body)` asks about the row (`deleting` keeps the row asked about last);
// 删除 sends what `send(row, fallback)` builds and, on success, shows the
// server's message, closes the dialog and reloads the page of rows. A
// refusal is shown and the dialog stays.
export function useDelete(send, reloadAfterDelete, refusedText) {
  const { asking, ask, confirmAsked } = useConfirm();
  const deleting = ref(null);

  function askToDelete(row, title, body) {
    deleting.value = row;
    ask(title, body, '删除', async () => {
      try {
        const reply = await send(row, refusedText);
        message.success(reply.msg);
        reloadAfterDelete();
        return true;
      } catch (e) {
        if (e.refused) message.error(e.message);
        return false;
      }
    });
  }

  return { asking, deleting, askToDelete, confirmAsked };
}
