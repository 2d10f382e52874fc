// Keyboard reach for what the mouse reaches.
import { onBeforeUnmount, watch } from 'vue';
//
// v-press: a link that runs an action (it has no address to follow) joins
// the Tab order and answers Enter and Space as a button does.
function onKey(e) {
  if (e.key !== 'Enter' && e.key !== ' ') return;
  e.preventDefault();
  e.currentTarget.click();
}

export const press = {
  mounted(el) {
    if (!el.hasAttribute('href') && !el.hasAttribute('tabindex')) el.setAttribute('tabindex', '0');
    if (!el.hasAttribute('role')) el.setAttribute('role', 'button');
    el.addEventListener('keydown', onKey);
  },
  unmounted(el) {
    el.removeEventListener('keydown', onKey);
  },
};

// v-one-stop="name": the choices of a segmented control are one radio
// group, so Tab stops on it once and the arrow keys move the choice.
export const oneStop = {
  mounted(el, { value }) {
    for (const input of el.querySelectorAll('input[type="radio"]')) input.name = value;
  },
  updated(el, { value }) {
    for (const input of el.querySelectorAll('input[type="radio"]')) input.name = value;
  },
};

// Esc closes a menu whose open state `open` (a ref) holds, wherever the
// focus is: a click menu keeps none of it.
export function closesOnEscape(open) {
  const onKey = (e) => {
    if (e.key === 'Escape') open.value = false;
  };
  watch(open, (now) => {
    if (now) document.addEventListener('keydown', onKey);
    else document.removeEventListener('keydown', onKey);
  });
  onBeforeUnmount(() => document.removeEventListener('keydown', onKey));
}
