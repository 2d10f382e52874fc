import { createRouter, createWebHistory } from 'vue-router';
import { restoreSession } from './auth.js';
import { signedIn } from './composables/session.js';

// Every screen is a chunk of its own, fetched when first opened; the first
// one is asked for as the page starts (startup.js).
const LoginView = () => import('./views/LoginView.vue');
const MainView = () => import('./views/MainView.vue');
const ForgetView = () => import('./views/ForgetView.vue');
const RegisterView = () => import('./views/RegisterView.vue');
const GroupsView = () => import('./views/admin/GroupsView.vue');
const UsersView = () => import('./views/admin/UsersView.vue');
const DrivesView = () => import('./views/admin/DrivesView.vue');
const SettingsView = () => import('./views/admin/SettingsView.vue');
const PoliciesView = () => import('./views/admin/PoliciesView.vue');
const DashboardView = () => import('./views/DashboardView.vue');
const WebdavView = () => import('./views/WebdavView.vue');
const MySharesView = () => import('./views/MySharesView.vue');
const ShareToMeView = () => import('./views/ShareToMeView.vue');
const ShareView = () => import('./views/ShareView.vue');
const LibraryFilesView = () => import('./views/LibraryFilesView.vue');
const LibraryListView = () => import('./views/LibraryListView.vue');
const OfflineView = () => import('./views/OfflineView.vue');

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
  // The user's shares and the shares to them, inside the frame.
  {
    path: '/myshare',
    component: MainView,
    meta: { auth: true },
    children: [{ path: '', name: 'myshare', component: MySharesView, meta: { title: '我的分享' } }],
  },
  {
    path: '/sharetome',
    component: MainView,
    meta: { auth: true },
    children: [{ path: '', name: 'sharetome', component: ShareToMeView, meta: { title: '分享给我的' } }],
  },
  // Team libraries and the browser of one, inside the frame.
  {
    path: '/library',
    component: MainView,
    meta: { auth: true },
    children: [
      { path: '', name: 'libraries', component: LibraryListView, meta: { title: '资料库', menu: '/library' } },
      { path: ':libid', name: 'library', component: LibraryFilesView, meta: { title: '资料库', menu: '/library' } },
    ],
  },
  // A share link, open to anyone who holds it.
  { path: '/s/:shareid', name: 'share', component: ShareView, meta: { title: '分享' } },
  // WebDAV mounts of the current drive, inside the frame.
  {
    path: '/davmount',
    component: MainView,
    meta: { auth: true },
    children: [{ path: '', name: 'davmount', component: WebdavView, meta: { title: 'WebDAV' } }],
  },
  // Offline downloads, inside the frame.
  {
    path: '/aria2',
    component: MainView,
    meta: { auth: true },
    children: [{ path: '', name: 'aria2', component: OfflineView, meta: { title: '离线下载' } }],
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
