import { createRouter, createWebHistory } from 'vue-router';
import { restoreSession } from './auth.js';
import { signedIn } from './session.js';
import LoginView from './views/LoginView.vue';
import MainView from './views/MainView.vue';
import PlaceholderView from './views/PlaceholderView.vue';

const routes = [
  { path: '/', name: 'home', component: MainView, meta: { auth: true } },
  { path: '/login', name: 'login', component: LoginView },
  { path: '/register', name: 'register', component: PlaceholderView, meta: { title: '注册账号' } },
  { path: '/forget', name: 'forget', component: PlaceholderView, meta: { title: '忘记密码' } },
  { path: '/:rest(.*)*', redirect: '/' },
];

export const router = createRouter({ history: createWebHistory('/'), routes });

// Only paths of this application come back from ?redirect=.
export function safeRedirect(value) {
  return typeof value === 'string' && value.startsWith('/') && !value.startsWith('//') ? value : '/';
}

router.beforeEach(async (to) => {
  await restoreSession();
  if (to.meta.auth && !signedIn.value) {
    return to.fullPath === '/' ? { name: 'login' } : { name: 'login', query: { redirect: to.fullPath } };
  }
  if (to.name === 'login' && signedIn.value) return safeRedirect(to.query.redirect);
  return true;
});
