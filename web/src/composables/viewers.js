// The viewers a browser opens files in: the gallery, the player and the
// text editor, filled from a preview answer (`preview` with the folder's
// `list` of links, their `names` and their file `ids`; the pictures'
// names, which the servers do not list, come from the opener where it
// knows them).
import { reactive } from 'vue';

export function useViewers() {
  const gallery = reactive({ open: false, title: '', links: [], names: [], ids: [], start: 0 });
  const player = reactive({ open: false, kind: 'audio', title: '', items: [], start: 0 });
  const editing = reactive({ open: false, row: null, link: '' });

  function show(kind, row, { preview, list = [], names = [], ids = [] }) {
    const at = startOf(row, preview, list, ids);
    if (kind === 'images') {
      Object.assign(gallery, {
        open: true,
        title: row.name,
        links: list.length ? list : [preview],
        names: list.length ? names : [row.name],
        // Where the server gave no ids, the opened picture's is still known.
        ids: list.length ? list.map((_, i) => ids[i] || (i === at ? row.file_id : '')) : [row.file_id],
        start: list.length ? at : 0,
      });
    } else if (kind === 'audio') {
      const items = list.length ? list.map((src, i) => ({ src, name: names[i] || '' })) : [{ src: preview, name: row.name }];
      Object.assign(player, { open: true, kind, title: row.name, items, start: list.length ? at : 0 });
    } else if (kind === 'video') {
      Object.assign(player, { open: true, kind, title: row.name, items: [{ src: preview, name: row.name }], start: 0 });
    } else {
      Object.assign(editing, { open: true, row, link: preview });
    }
  }

  return { gallery, player, editing, show };
}

// The opened file's place in the list: by its id where the ids are known
// (copies of one picture share one link), else by its link.
export function startOf(row, preview, list, ids = []) {
  const byId = ids.indexOf(row.file_id);
  return byId >= 0 ? byId : Math.max(0, list.indexOf(preview));
}

// A folder's pictures paired with the list's rows by id, named after them,
// and in the list's order where the list shows them all (the server's order
// of pictures whose times tie is not the list's); else in the server's
// order, named where the list has the row.
export function inListOrder({ preview, list = [], ids = [], names = [] }, rows) {
  if (!list.length || ids.length !== list.length) return { preview, list, ids, names };
  const place = new Map(rows.map((r, i) => [r.file_id, i]));
  const entries = list.map((link, i) => ({ link, id: ids[i], name: rows[place.get(ids[i])]?.name || names[i] || '' }));
  if (entries.every((e) => place.has(e.id))) entries.sort((a, b) => place.get(a.id) - place.get(b.id));
  return { preview, list: entries.map((e) => e.link), ids: entries.map((e) => e.id), names: entries.map((e) => e.name) };
}

export function countText(list) {
  return list.length === 1 ? `“${list[0].name}”` : `选中的 ${list.length} 项`;
}
