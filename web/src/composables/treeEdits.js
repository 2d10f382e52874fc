// The tree edits of a file browser: the favourite mark, rename, a new
// folder, move and restore through the folder picker (a restore opens
// where the items came from), the bin's deletes. `scope` is the browser's
// table (FileBrowser.vue), `call(name, body, options)` sends one of its
// routes, `folder` is the folder shown, `edited(reply, options)` reloads
// after an edit the server took, and `ask` the confirm dialog's question.
import { computed, reactive } from 'vue';
import { message } from 'ant-design-vue';
import { send } from '../services/calls.js';
import { isFolder } from '../services/rows.js';
import { trailTo } from './browsing.js';
import { countText } from './viewers.js';

export function useTreeEdits({ scope: s, call, folder, edited, ask }) {
  async function toggleFavorite(row) {
    await edited(await call('favorite', { fileids: [row.file_id], favorite: !row.favorite }, { success: true }), { unselect: s.unselectAfterAny });
  }

  const renaming = reactive({ row: null, name: '', busy: false });

  function askRename(row) {
    Object.assign(renaming, { row, name: row.name, busy: false });
  }

  async function rename() {
    const name = renaming.name.trim();
    if (name === '') {
      message.error('请输入名称');
      return;
    }
    renaming.busy = true;
    const reply = await call('rename', { fileid: renaming.row.file_id, name }, { success: true, fallback: '重命名失败' });
    // The dialog closes on the list as it now stands: a row that moved in
    // it after the focus came back lost the focus.
    await edited(reply, { unselect: s.unselectAfterAny });
    renaming.busy = false;
    if (reply) renaming.row = null;
  }

  const creating = reactive({ open: false, name: '', busy: false });

  function askNewFolder() {
    Object.assign(creating, { open: true, name: '', busy: false });
  }

  async function createFolder() {
    const name = creating.name.trim();
    if (name === '') {
      message.error('请输入文件夹名称');
      return;
    }
    creating.busy = true;
    const reply = await call('create', { name, p_file_id: folder.value, type: 'folder' }, { success: true, fallback: '新建文件夹失败' });
    // The dialog closes on a list that holds the new folder, which then
    // takes the focus.
    await edited(reply, { unselect: s.unselectAfterAny });
    creating.busy = false;
    if (reply) creating.open = false;
  }

  // Move and restore share the folder picker; a move stays in the tree shown,
  // a restore may go into another tree where `restoreAcross` says so.
  const picking = reactive({ open: false, mode: 'move', rows: [], target: '', start: [], startTree: '', busy: false });
  const pickerExclude = computed(() => (picking.mode === 'move' ? picking.rows.filter(isFolder).map((r) => r.file_id) : []));
  const picker = computed(() => s.picker(picking.target));

  function askMove(list) {
    Object.assign(picking, { open: true, mode: 'move', rows: list, target: s.key(), busy: false });
  }

  // Where a bin row came from, as the user reads it: the folder's path (in a
  // library, after the library's name), or why it cannot be offered.
  function originOf(row) {
    if (row.origin_path) return `${s.originPrefix ? s.originPrefix(row) : ''}${row.origin_path}`;
    return row.origin_gone ? '原文件夹已不存在' : '未知';
  }

  // A tree's folder row by id, for the walk up to a restore's origin.
  async function folderIn(tree, id) {
    const [path] = s.routes.get;
    const keys = s.restoreAcross ? { libid: String(tree) } : s.keys();
    const reply = await send(path, { ...keys, file_id: id }, { fallback: '获取失败' });
    return reply ? reply.data || {} : null;
  }

  // A restore opens where the items came from when they all came from one
  // live folder; else (or when that folder cannot be walked to) at the top.
  async function askRestore(list) {
    const from = s.restoreAcross && list[0]?.libid ? String(list[0].libid) : s.key();
    const origins = new Set(list.map((r) => `${r.libid || ''}|${r.origin_id || ''}`));
    const origin = origins.size === 1 ? list[0].origin_id : '';
    let start = [];
    if (origin && origin !== 'root') {
      const walked = await trailTo(origin, (id) => folderIn(from, id));
      start = walked.chain || [];
    }
    Object.assign(picking, { open: true, mode: 'restore', rows: list, target: from, start, startTree: from, busy: false });
  }
  // The start holds in the tree it was walked in; another library opens at its top.
  const pickerStart = computed(() => (picking.mode === 'restore' && String(picking.target) === String(picking.startTree) ? picking.start : []));

  async function onPicked(target) {
    const fileIds = picking.rows.map((r) => r.file_id);
    picking.busy = true;
    const reply = picking.mode === 'move'
      ? await call('move', { file_ids: fileIds, to_file_id: target.file_id }, { success: true, fallback: '移动失败' })
      : await call('restore', {
        file_ids: fileIds,
        p_file_id: 'trash',
        to_file_id: target.file_id,
        ...(s.restoreAcross ? { tolibid: String(picking.target) } : {}),
      }, { success: true, fallback: '还原失败' });
    picking.busy = false;
    if (reply) picking.open = false;
    await edited(reply);
  }

  function askTrash(list) {
    ask('移入回收站', `确定将${countText(list)}移入回收站吗？`, '删除', async () => {
      await edited(await call('trash', { fileids: list.map((r) => r.file_id) }, { success: true, fallback: '删除失败' }));
    });
  }

  function askTrueDelete(list) {
    ask('彻底删除', `确定彻底删除${countText(list)}吗？删除后无法恢复。`, '彻底删除', async () => {
      await edited(await call('truedelete', { fileids: list.map((r) => r.file_id) }, { success: true, fallback: '删除失败' }));
    });
  }

  function askClearTrash() {
    ask('清空回收站', s.clearTrashText, '清空', async () => {
      await edited(await call('cleartrash', {}, { success: true, fallback: '清空回收站失败' }));
    });
  }

  return {
    toggleFavorite,
    renaming,
    askRename,
    rename,
    creating,
    askNewFolder,
    createFolder,
    picking,
    pickerExclude,
    picker,
    askMove,
    originOf,
    askRestore,
    pickerStart,
    onPicked,
    askTrash,
    askTrueDelete,
    askClearTrash,
  };
}
