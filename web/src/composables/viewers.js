// The viewers a browser opens files in: the gallery, the player and the
// text editor, filled from a preview answer (`preview` with the folder's
// `list` of links and their `names`; the pictures' names, which the
// servers do not list, come from the opener where it knows them).
import { reactive } from 'vue';

export function useViewers() {
  const gallery = reactive({ open: false, title: '', links: [], names: [], start: 0 });
  const player = reactive({ open: false, kind: 'audio', title: '', items: [], start: 0 });
  const editing = reactive({ open: false, row: null, link: '' });

  function show(kind, row, { preview, list = [], names = [] }) {
    const at = Math.max(0, list.indexOf(preview));
    if (kind === 'images') {
      Object.assign(gallery, {
        open: true,
        title: row.name,
        links: list.length ? list : [preview],
        names: list.length ? names : [row.name],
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

// One confirmation for the edits that cannot be taken back lightly; a
// refusal is shown by the call, so the dialog closes either way.
export function useConfirm() {
  const asking = reactive({ open: false, title: '', body: '', okText: '确定', run: null, busy: false });

  function ask(title, body, okText, run) {
    Object.assign(asking, { open: true, title, body, okText, run, busy: false });
  }

  async function confirmAsked() {
    asking.busy = true;
    await asking.run();
    asking.busy = false;
    asking.open = false;
  }

  return { asking, ask, confirmAsked };
}

export function countText(list) {
  return list.length === 1 ? `“${list[0].name}”` : `选中的 ${list.length} 项`;
}
