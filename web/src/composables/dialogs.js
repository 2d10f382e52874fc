// The dialogs and viewers of the browsers, fetched the first time one opens:
// until then each renders nothing, after that it stays mounted, so it closes
// with its animation and opens again at once.
import { defineAsyncComponent, defineComponent, h, ref, watch } from 'vue';

function openedLazily(loader) {
  const inner = defineAsyncComponent(loader);
  return defineComponent({
    inheritAttrs: false,
    props: { open: { type: Boolean, default: false } },
    setup(props, { attrs, slots }) {
      const opened = ref(props.open);
      watch(
        () => props.open,
        (open) => {
          if (open) opened.value = true;
        },
      );
      return () => (opened.value ? h(inner, { ...attrs, open: props.open }, slots) : null);
    },
  });
}

export const ChangePasswordDialog = openedLazily(() => import('../components/ChangePasswordDialog.vue'));
export const FolderPicker = openedLazily(() => import('../components/files/FolderPicker.vue'));
export const ImageGallery = openedLazily(() => import('../components/files/ImageGallery.vue'));
export const MediaPlayer = openedLazily(() => import('../components/files/MediaPlayer.vue'));
export const TextEditor = openedLazily(() => import('../components/files/TextEditor.vue'));
export const ShareDialog = openedLazily(() => import('../components/share/ShareDialog.vue'));
