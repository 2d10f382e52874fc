import { createRouter, createWebHistory } from 'vue-router';
import { restoreSession } from './auth.js';
import { signedIn } from './session.js';
import LoginView from './views/LoginView.vue';
import MainView from './views/MainView.vue';
import PlaceholderView from './views/PlaceholderView.vue';
import ForgetView from './views/ForgetView.vue';
import RegisterView from './views/RegisterView.vue';
import GroupsView from './views/admin/GroupsView.vue';
import UsersView from './views/admin/UsersView.vue';
import DrivesView from './views/admin/DrivesView.vue';
import SettingsView from './views/admin/SettingsView.vue';
import PoliciesView from './views/admin/PoliciesView.vue';
import DashboardView from './views/DashboardView.vue';

const routes = [
  { path: '/', name: 'home', component: MainView, meta: { auth: true } },
  // The administration console: pages inside the frame, at the `frontpath`
  // of their side-menu entries. Add a console page as one more child here.
  {
    path: '/setting',
    component: MainView,
    meta: { auth: true },
    children: [
      { path: 'user', name: 'setting-user', component: UsersView, meta: { title: '用户管理' } },
      { path: 'auth', name: 'setting-auth', component: GroupsView, meta: { title: '权限设置' } },
      { path: 'set', name: 'setting-set', component: SettingsView, meta: { title: '基本设置' } },
      { path: 'drive', name: 'setting-drive', component: DrivesView, meta: { title: '存储空间' } },
      { path: 'ploy', name: 'setting-ploy', component: PoliciesView, meta: { title: '存储策略' } },
    ],
  },
  // The signed-in user's overview, inside the frame.
  {
    path: '/dashboard',
    component: MainView,
    meta: { auth: true },
    children: [{ path: '', name: 'dashboard', component: DashboardView, meta: { title: '概览' } }],
  },
  { path: '/login', name: 'login', component: LoginView },
  { path: '/register', name: 'register', component: RegisterView, meta: { title: '注册账号' } },
  { path: '/forget', name: 'forget', component: ForgetView, meta: { title: '忘记密码' } },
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
