// One confirmation for the edits that cannot be taken back lightly. A
// refusal is shown by the call, so the dialog closes either way, unless
// `run` answers false: then it stays, to be tried again or cancelled.
import { reactive } from 'vue';

export function useConfirm() {
  const asking = reactive({ open: false, title: '', body: '', okText: '确定', run: null, busy: false });

  function ask(title, body, okText, run) {
    Object.assign(asking, { open: true, title, body, okText, run, busy: false });
  }

  async function confirmAsked() {
    asking.busy = true;
    const done = await asking.run();
    asking.busy = false;
    if (done !== false) asking.open = false;
  }

  return { asking, ask, confirmAsked };
}
