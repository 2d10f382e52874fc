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

// A click menu reached by keyboard: once `open` (a ref) turns true the
// focus goes to the first entry of the menu at `menu` (a CSS selector),
// ↑ and ↓ (Home, End) move through its entries and Enter chooses one (Ant's
// menu item answers Enter); Esc or Tab closes it. When it closes with the
// focus inside or lost, the focus goes back to the element at `trigger`.
const ENTRIES = '[role="menuitem"]:not([aria-disabled="true"])';

export function menuByKeys(open, { menu, trigger }) {
  const entries = () => [...(document.querySelector(menu)?.querySelectorAll(ENTRIES) || [])]
    .filter((el) => el.offsetParent !== null);
  const onKey = (e) => {
    const all = entries();
    const at = all.indexOf(document.activeElement);
    if (at < 0) return;
    const to = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: all.length - 1 }[e.key];
    if (to !== undefined) {
      e.preventDefault();
      all[(to + all.length) % all.length].focus({ preventScroll: true });
    } else if (e.key === 'Tab') {
      // The menu lies at the page's end: a Tab let through left the focus
      // there, or nowhere.
      e.preventDefault();
      open.value = false;
    }
  };
  let frame = 0;
  watch(open, (now) => {
    cancelAnimationFrame(frame);
    if (now) {
      document.addEventListener('keydown', onKey, true);
      // The menu is drawn a frame or two after it opens, where it has room
      // beside its button: a focus that scrolled the page sent it away.
      let tries = 0;
      const focusFirst = () => {
        const [first] = entries();
        if (first) first.focus({ preventScroll: true });
        else if ((tries += 1) < 30) frame = requestAnimationFrame(focusFirst);
      };
      frame = requestAnimationFrame(focusFirst);
    } else {
      document.removeEventListener('keydown', onKey, true);
      // After the key that closed it has done all it does: an Enter that
      // reached 上传 would open the menu again.
      frame = requestAnimationFrame(() => {
        const inside = document.querySelector(menu)?.contains(document.activeElement);
        if (inside || document.activeElement === document.body) document.querySelector(trigger)?.focus();
      });
    }
  });
  onBeforeUnmount(() => {
    cancelAnimationFrame(frame);
    document.removeEventListener('keydown', onKey, true);
  });
}
