// What the drive and library browsers share beyond the list: the
// breadcrumbs of the folder shown, the upload inputs with the list that
// follows finished uploads, and covers that failed to load.
import { onBeforeUnmount, ref } from 'vue';
import { message } from 'ant-design-vue';
import { enqueue, isActive, onUploaded, readDrop, uploads } from '../services/uploads.js';

const RELOAD_EVERY_MS = 3000;

// The folders from the top down to `target`, walked up by `lookup(id)`:
// { chain }, { row } with the row that was no folder (null once refused), or
// { stale } once `wanted()` says the answer is no longer asked for.
export async function trailTo(target, lookup, wanted = () => true) {
  const chain = [];
  let id = target;
  for (let guard = 0; id !== 'root' && guard < 256; guard += 1) {
    const row = await lookup(id);
    if (!wanted()) return { stale: true };
    if (!row || row.type !== 'folder') return { row };
    chain.unshift({ file_id: row.file_id, name: row.name });
    id = row.p_file_id || 'root';
  }
  return { chain };
}

// `lookup(id)` gives a folder's row (or null once a refusal was shown);
// `current()` the folder shown, so a late answer is dropped; `lost(reply)`
// runs when a linked folder is no folder.
export function useCrumbs({ lookup, current, lost }) {
  const crumbs = ref([]);
  // The folder just clicked, so entering it needs no lookup.
  let entering = null;

  async function sync(target) {
    const known = entering;
    entering = null;
    if (target === 'root') {
      crumbs.value = [];
      return;
    }
    const at = crumbs.value.findIndex((c) => c.file_id === target);
    if (at >= 0) {
      crumbs.value = crumbs.value.slice(0, at + 1);
      return;
    }
    const parent = crumbs.value.length ? crumbs.value[crumbs.value.length - 1].file_id : 'root';
    if (known && known.file_id === target && known.p_file_id === parent) {
      crumbs.value = [...crumbs.value, { file_id: target, name: known.name }];
      return;
    }
    // A link into the tree: walk up to the top.
    const walked = await trailTo(target, lookup, () => current() === target);
    if (walked.stale) return;
    if (walked.chain) crumbs.value = walked.chain;
    else lost(walked.row);
  }

  function enter(row) {
    entering = { file_id: row.file_id, name: row.name, p_file_id: row.p_file_id };
  }

  return { crumbs, sync, enter };
}

// `where()` gives the enqueue target ({ driveid } or { libid } with `base`).
export function useUploadInputs({ where, reload, panel, mine = () => true }) {
  const fileInput = ref();
  const treeInput = ref();

  function queue(files, dirs = []) {
    if (!files.length && !dirs.length) return;
    const made = enqueue(files, { ...where(), dirs });
    if (dirs.length) made.then(() => reload()).catch((e) => message.error(e.message || '新建文件夹失败'));
    panel.value?.show();
  }

  function onUploadMenu({ key }) {
    (key === 'folder' ? treeInput : fileInput).value?.click();
  }

  function onFilesChosen(e, withPaths) {
    const files = Array.from(e.target.files || []).map((file) => ({
      file,
      path: withPaths && file.webkitRelativePath ? file.webkitRelativePath : file.name,
    }));
    e.target.value = '';
    queue(files);
  }

  // Uploads end at any time; the list follows without being asked: once a
  // batch has ended, and every few seconds while a long one runs.
  let reloadTimer = 0;
  let reloadedAt = performance.now();
  const stopUploaded = onUploaded((task) => {
    if (!mine(task)) return;
    clearTimeout(reloadTimer);
    const more = uploads.tasks.some((t) => isActive(t) && mine(t));
    const wait = !more ? 100 : Math.max(0, RELOAD_EVERY_MS - (performance.now() - reloadedAt));
    reloadTimer = setTimeout(() => {
      reloadedAt = performance.now();
      reload();
    }, wait);
  });
  onBeforeUnmount(() => {
    stopUploaded();
    clearTimeout(reloadTimer);
  });

  return { fileInput, treeInput, queue, onUploadMenu, onFilesChosen };
}

export function useCovers(keyOf = (row) => row.file_id) {
  const broken = ref(new Set());
  const coverOf = (row) => (row.cover && !broken.value.has(keyOf(row)) ? row.cover : '');
  const coverFailed = (row) => {
    broken.value = new Set([...broken.value, keyOf(row)]);
  };
  return { coverOf, coverFailed };
}

// Files dragged over a browser that shows drops (`hint()`): `dragging`
// while they are over it, queued by `queue(files, dirs)` when dropped where
// `allowed()`, else the hint where to drop them.
export function useDropUpload({ hint, allowed, queue }) {
  const dragging = ref(false);
  let dragDepth = 0;
  const carriesFiles = (e) => hint() && Array.from(e.dataTransfer?.types || []).includes('Files');

  function onDragEnter(e) {
    if (!carriesFiles(e)) return;
    dragDepth += 1;
    dragging.value = true;
  }

  function onDragLeave(e) {
    if (!carriesFiles(e)) return;
    dragDepth = Math.max(0, dragDepth - 1);
    if (!dragDepth) dragging.value = false;
  }

  async function onDrop(e) {
    dragDepth = 0;
    dragging.value = false;
    if (!allowed()) {
      if (hint()) message.warning('请在“全部文件”的文件夹中上传');
      return;
    }
    try {
      const { files, dirs } = await readDrop(e.dataTransfer);
      queue(files, dirs);
    } catch {
      message.error('读取拖入的文件失败');
    }
  }

  return { dragging, onDragEnter, onDragLeave, onDrop };
}
