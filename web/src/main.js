import { createApp } from 'vue';
import { message } from 'ant-design-vue';
import 'ant-design-vue/dist/reset.css';
import './style.css';
import App from './App.vue';
import { setUnauthorizedHandler } from './api.js';
import { router } from './router.js';
import { startFirstScreen } from './startup.js';
import { oneStop, press } from './press.js';
import { setLanguage, watchNames } from './a11y.js';

// A session that ends mid-use says so at sign-in and comes back to the
// same place afterwards.
setUnauthorizedHandler(() => {
  const now = router.currentRoute.value;
  // Before the first screen the route guard sends the visitor to sign in.
  if (now.name === 'login' || !now.matched.length) return;
  const query = { expired: '1' };
  if (now.fullPath !== '/') query.redirect = now.fullPath;
  router.replace({ name: 'login', query });
});

// A screen is fetched when first opened; with the server out of reach the
// click would otherwise do nothing at all.
router.onError((e) => {
  if (e instanceof TypeError) message.error('无法连接服务器，页面未能打开，请检查网络后重试');
  else console.error(e);
});
// The failed fetch of a screen also rejects a promise the router keeps;
// once told above it is no uncaught error.
window.addEventListener('unhandledrejection', (e) => {
  if (e.reason instanceof TypeError && /dynamically imported module/.test(e.reason.message)) e.preventDefault();
});

setLanguage();
startFirstScreen(router);
createApp(App).use(router).directive('press', press).directive('one-stop', oneStop).mount('#app');
watchNames();
