// One confirmation for the edits that cannot be taken back lightly; a
// refusal is shown by the call, so the dialog closes either way.
import { reactive } from 'vue';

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
