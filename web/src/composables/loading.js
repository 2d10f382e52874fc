// What a list screen knows of its last load: whether it failed and why, so
// the screen keeps saying so in place of its rows (with a retry) instead of
// looking empty, and whether the user lacks the right to the list at all.
import { ref } from 'vue';

export function useLoadState() {
  // The reason the last load failed; '' once a load answered.
  const failure = ref('');
  // The server refused the list for want of a right.
  const denied = ref(false);

  function succeeded() {
    failure.value = '';
    denied.value = false;
  }

  // Takes a call's error; a 401 leaves the page.
  function failed(e, fallback = '获取失败') {
    if (e?.httpStatus === 401) return;
    denied.value = e?.httpStatus === 403;
    failure.value = e?.message || fallback;
  }

  return { failure, denied, succeeded, failed };
}
