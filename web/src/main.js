import { createApp } from 'vue';
import 'ant-design-vue/dist/reset.css';
import './style.css';
import App from './App.vue';
import { setUnauthorizedHandler } from './api.js';
import { router } from './router.js';
import { startFirstScreen } from './startup.js';

setUnauthorizedHandler(() => {
  if (router.currentRoute.value.name !== 'login') router.replace({ name: 'login' });
});

startFirstScreen(router);
createApp(App).use(router).mount('#app');
