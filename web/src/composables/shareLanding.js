// The landing of a share link: the share looked up, the passcode asked
// for, checked and kept for the tab, and what the visitor lands on, the
// shared file or a folder of the share (`folderParam`). Every call carries
// the passcode; the server keeps no visitor state. A share addressed to the
// signed-in user goes on to 分享给我的. `onOpen` runs after each landing
// that opened the share.
import { computed, ref, watch } from 'vue';
import { useRouter } from 'vue-router';
import { message } from 'ant-design-vue';
import { call } from '../api.js';
import { signedIn } from './session.js';

export function useShareLanding(shareid, folderParam, { onOpen }) {
  const router = useRouter();

  // `state`: loading, passcode (asked for), open, expired, missing, failed
  // (the server could not be asked; `problem` says why).
  const state = ref('loading');
  const problem = ref('');
  // A folder of an open share that could not be read.
  const listFailure = ref('');
  const info = ref(null);
  const entries = ref([]);
  const listing = ref(false);
  const passcode = ref('');
  const typed = ref('');
  const checking = ref(false);
  // The server's reason when it takes no passcode at all for now, and the
  // seconds it said the visitor must wait.
  const refusal = ref('');
  const refusalWait = ref(0);
  // The passcode last given was wrong (until another is typed).
  const wrongPasscode = ref(false);
  const waitText = computed(() => {
    const s = refusalWait.value;
    if (s <= 0) return '';
    return s < 60 ? `请 ${s} 秒后再试` : `请 ${Math.ceil(s / 60)} 分钟后再试`;
  });
  watch(typed, () => {
    wrongPasscode.value = false;
  });

  const keyOf = (id) => `share-passcode-${id}`;
  function keptPasscode(id) {
    try {
      return window.sessionStorage.getItem(keyOf(id)) || '';
    } catch {
      return '';
    }
  }
  function keepPasscode(id, value) {
    try {
      window.sessionStorage.setItem(keyOf(id), value);
    } catch {
      // Without storage the passcode lasts as long as the page.
    }
  }

  const isFolderShare = computed(() => info.value?.type === 'folder');
  const libid = computed(() => (info.value && String(info.value.libid) !== '0' ? String(info.value.libid) : ''));

  // Status 2 asks for the passcode, -3 says the share expired.
  function landing(fileid = '', type = '', answers = [1, 2, -3]) {
    const query = { shareid: shareid.value, fileid, passcode: passcode.value, type };
    return call('/api/getshare', { query, answers, fallback: '' });
  }

  async function open(first) {
    listing.value = true;
    listFailure.value = '';
    let reply;
    try {
      reply = await landing(folderParam.value);
    } catch (e) {
      listing.value = false;
      if (e.refused) return refusedLanding(e.message);
      if (state.value === 'open') {
        entries.value = [];
        listFailure.value = e.message;
      } else {
        state.value = 'failed';
        problem.value = e.message;
      }
      return false;
    }
    listing.value = false;
    if (reply.status === 1) {
      info.value = reply.data;
      entries.value = Array.isArray(reply.data.filelist) ? reply.data.filelist : [];
      state.value = 'open';
      keepPasscode(shareid.value, passcode.value);
      onOpen();
      return true;
    }
    if (reply.status === 2) {
      info.value = reply.data;
      state.value = 'passcode';
      refusal.value = reply.msg && reply.msg !== '请输入提取码' ? reply.msg : '';
      refusalWait.value = refusal.value && Number.isInteger(reply.wait) ? reply.wait : 0;
      // Both are said on the card, beside the field: a toast as well stacked
      // over the card on a phone.
      wrongPasscode.value = !refusal.value && !first;
      return false;
    }
    refusal.value = '';
    refusalWait.value = 0;
    if (reply.status === -3) {
      state.value = 'expired';
      return false;
    }
    return refusedLanding(reply.msg);
  }

  function refusedLanding(msg) {
    refusal.value = '';
    refusalWait.value = 0;
    if (msg === '分享文件错误' && signedIn.value) {
      // Not a link for visitors: a share to a user or a group.
      router.replace({ path: '/sharetome', query: { share: shareid.value } });
      return false;
    }
    if (folderParam.value && state.value === 'open') {
      message.error(msg || '获取分享文件失败');
      router.replace({ query: {} });
      return false;
    }
    state.value = 'missing';
    problem.value = msg || '分享不存在';
    return false;
  }

  async function submitPasscode() {
    if (!typed.value) {
      message.error('请输入提取码');
      return;
    }
    passcode.value = typed.value;
    checking.value = true;
    await open(false);
    checking.value = false;
  }

  // A landing anew, with the passcode this tab kept for the share.
  function land() {
    passcode.value = keptPasscode(shareid.value);
    typed.value = passcode.value;
    state.value = 'loading';
    open(true);
  }

  function retryLanding() {
    state.value = 'loading';
    open(true);
  }

  return {
    state, problem, listFailure, info, entries, listing, passcode, typed, checking, refusal, waitText, wrongPasscode,
    isFolderShare, libid, landing, open, submitPasscode, land, retryLanding,
  };
}
