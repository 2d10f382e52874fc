// The upload queue of the file and library browsers. Each file is hashed
// first (SHA-1 in JavaScript, in a worker: pages served over plain HTTP have
// no crypto.subtle), then started with `create`, whose answer says how the
// bytes travel: in chunks through the server (local drives and libraries),
// as signed part PUTs straight to the bucket (OSS, OBS, the S3 family),
// relayed or as an upload session (OneDrive), or as a signed PUT to Upyun.
// Folders are made first, parents before the files that go into them.
// A slice that fails is sent again a few times before its task fails; a
// task refused for a reason a retry cannot mend is marked `final`.
import { markRaw, reactive } from 'vue';
import { createSHA1, sha1 } from 'hash-wasm';
import { ApiError, accepted, api } from '../api.js';
import { tooLong } from '../names.js';
import { SLICE } from '../slice.js';
import { storedToken } from '../composables/session.js';

// Upyun's multi-stage upload takes parts of whole MiB.
const UPYUN_PART = 1048576;
const PARALLEL = 2;
// Files this small are mostly round trips: several go at once, and they are
// hashed on the page's thread (a worker would take longer to start).
const SMALL = 1048576;
const PARALLEL_SMALL = 6;
const isSmall = (task) => task.file.size < SMALL;
// A passing outage or a dropped connection should not end a long upload.
const RETRIES = 3;
const RETRY_PAUSE_MS = 3000;
// Refusals of the start that the same request meets again: the server's
// core::kErrFileExists, kErrCapacity, kErrBadName and kErrTrashName.
const FINAL_REFUSALS = new Set(['文件已存在', '存储空间容量不足', '不能包含特殊字符', '名称不能为trash']);

export class UploadError extends Error {
  constructor(msg, { final = false } = {}) {
    super(msg);
    this.final = final;
  }
}

// The tasks, oldest first. The panel draws copies of them a few times a
// second, so a task's fields change freely while it runs.
export const uploads = reactive({ tasks: [] });
const ACTIVE = new Set(['waiting', 'hashing', 'uploading']);
export const isActive = (task) => ACTIVE.has(task.state);

// Leaving or reloading the page drops the uploads still running: the
// browser asks first.
window.addEventListener('beforeunload', (e) => {
  if (!uploads.tasks.some(isActive)) return;
  e.preventDefault();
  e.returnValue = '';
});

let nextId = 1;
const listeners = new Set();

// Called with each task that ends well, so lists can show the new file.
export function onUploaded(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function finished(task) {
  for (const fn of listeners) fn(task);
}

const failText = (e, fallback) => (e instanceof UploadError || e instanceof ApiError ? e.message : fallback);

function abortable(ms, signal) {
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(new DOMException('cancelled', 'AbortError'));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

// Sends one slice (a chunk or a part), again after a pause when it fails;
// `task.retry` tells the panel which attempt runs.
async function withRetries(task, send1) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      const out = await send1();
      task.retry = 0;
      return out;
    } catch (e) {
      if (e.name === 'AbortError' || task.signal.aborted || e.final || attempt >= RETRIES) throw e;
      task.retry = attempt + 1;
      await abortable(RETRY_PAUSE_MS, task.signal);
    }
  }
}

// ---- requests ----

async function callJson(path, body, signal) {
  try {
    return await api(path, { method: 'POST', body, signal });
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new UploadError(e.message, { final: e.httpStatus === 401 || e.httpStatus === 403 });
  }
}

// XMLHttpRequest rather than fetch: it reports the progress of a body.
function send({ method, url, body, headers = {}, signal, onProgress }) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, url);
    for (const [k, v] of Object.entries(headers)) xhr.setRequestHeader(k, v);
    if (onProgress) xhr.upload.onprogress = (e) => onProgress(e.loaded);
    xhr.onload = () => resolve({
      status: xhr.status,
      header: (name) => xhr.getResponseHeader(name),
      text: xhr.responseText,
    });
    xhr.onerror = () => reject(new UploadError('网络连接失败，请稍后再试'));
    xhr.onabort = () => reject(new DOMException('cancelled', 'AbortError'));
    if (signal) {
      if (signal.aborted) {
        reject(new DOMException('cancelled', 'AbortError'));
        return;
      }
      signal.addEventListener('abort', () => xhr.abort(), { once: true });
    }
    xhr.send(body);
  });
}

// A multipart form to this server, with the session's token.
async function sendForm(path, fields, signal, onProgress) {
  const form = new FormData();
  for (const [k, v] of Object.entries(fields)) {
    if (Array.isArray(v)) form.append(k, v[0], v[1]);
    else form.append(k, v);
  }
  const headers = { Accept: 'application/json' };
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  const res = await send({ method: 'POST', url: path, body: form, headers, signal, onProgress });
  if (res.status === 401) throw new UploadError('登录失效', { final: true });
  if (res.status === 403) throw new UploadError('您没有访问权限', { final: true });
  try {
    return JSON.parse(res.text);
  } catch {
    throw new UploadError(`服务器返回异常 (${res.status})`);
  }
}

function expectOk(reply, fallback, { answers, final = () => false } = {}) {
  try {
    return accepted(reply, fallback, answers);
  } catch (e) {
    throw new UploadError(e.message, { final: final(e.message) });
  }
}

// ---- hashing ----

// Workers are kept between files; one that was stopped mid-file is not.
const idleWorkers = [];

function sha1InWorker(blob, signal, onProgress) {
  return new Promise((resolve, reject) => {
    const worker = idleWorkers.pop() || new Worker(new URL('./sha1.worker.js', import.meta.url), { type: 'module' });
    const stop = (e) => {
      worker.terminate();
      reject(e);
    };
    const onAbort = () => stop(new DOMException('cancelled', 'AbortError'));
    if (signal?.aborted) {
      onAbort();
      return;
    }
    signal?.addEventListener('abort', onAbort, { once: true });
    worker.onerror = (e) => {
      e.preventDefault();
      signal?.removeEventListener('abort', onAbort);
      stop(new UploadError('计算文件校验值失败'));
    };
    worker.onmessage = ({ data }) => {
      if (data.done !== undefined) {
        onProgress(data.done);
        return;
      }
      signal?.removeEventListener('abort', onAbort);
      worker.onmessage = null;
      worker.onerror = null;
      idleWorkers.push(worker);
      if (data.hash) resolve(data.hash);
      else reject(new UploadError(data.error || '计算文件校验值失败'));
    };
    worker.postMessage({ file: blob });
  });
}

export async function sha1Of(blob, signal, onProgress = () => {}) {
  if (typeof Worker === 'function' && blob.size >= SMALL) return sha1InWorker(blob, signal, onProgress);
  if (blob.size <= SLICE) {
    // One read: the library's shared hasher, not a new instance per file.
    const hash = await sha1(new Uint8Array(await blob.arrayBuffer()));
    if (signal?.aborted) throw new DOMException('cancelled', 'AbortError');
    onProgress(blob.size);
    return hash;
  }
  const hasher = await createSHA1();
  hasher.init();
  for (let at = 0; at < blob.size; at += SLICE) {
    if (signal?.aborted) throw new DOMException('cancelled', 'AbortError');
    const bytes = new Uint8Array(await blob.slice(at, at + SLICE).arrayBuffer());
    hasher.update(bytes);
    onProgress(Math.min(blob.size, at + SLICE));
  }
  return hasher.digest('hex');
}

// ---- where uploads go ----

// A drive, or a library with its own routes and the same chunk protocol.
function driveTarget(driveid) {
  return {
    folder: (parent, name) => ['/api/file/create', { name, driveid, p_file_id: parent, type: 'folder' }],
    list: (parent, page, limit) => ['/api/file/list', { driveid, p_file_id: parent, page, limit }],
    start: (file, parent, hash) => ['/api/file/create', {
      name: file.name, driveid, p_file_id: parent, type: 'file', filesize: String(file.size), filehash: hash,
    }],
    chunk: { path: '/api/file/uploadchunkv2', fields: (parent) => ({ p_file_id: parent, driveid }) },
    end: { path: '/api/file/complateuploadv2', fields: (parent) => ({ p_file_id: parent, driveid }) },
    roads: null,
  };
}

function libraryTarget(libid) {
  return {
    folder: (parent, name) => ['/api/library/createfolder', { name, libid, p_file_id: parent, type: 'folder' }],
    list: (parent, page, limit) => ['/api/library/filelist', { libid, p_file_id: parent, page, limit }],
    start: (file, parent, hash) => ['/api/library/createfile', {
      name: file.name, libid, p_file_id: parent, type: 'file', filesize: String(file.size), filehash: hash,
    }],
    chunk: { path: '/api/library/uploadchunk', fields: (parent) => ({ p_file_id: parent, libid }) },
    end: { path: '/api/library/complateupload', fields: (parent) => ({ p_file_id: parent, libid }) },
    // Libraries live on the server's disk: chunks only.
    roads: { local: toChunks },
  };
}

// ---- folders ----

async function findFolder(target, parent, name, signal) {
  const limit = 200;
  for (let page = 1; page < 1000; page += 1) {
    const reply = await callJson(...target.list(parent, page, limit), signal);
    let rows = [];
    try {
      rows = Array.isArray(accepted(reply).data) ? reply.data : [];
    } catch {
      // A refused page holds no folder.
    }
    const hit = rows.find((r) => r.name === name);
    if (hit) return hit.type === 'folder' ? hit.file_id : '';
    if (rows.length < limit) return '';
  }
  return '';
}

// Makes the folder, or takes the one of that name already there.
async function makeFolderIn(target, parent, name, signal) {
  const [path, body] = target.folder(parent, name);
  const reply = await callJson(path, body, signal);
  try {
    const made = accepted(reply, '新建文件夹失败');
    return made.fileid || made.data?.fileid;
  } catch (e) {
    // The server's core::kErrFolderExists.
    if (e.message === '文件夹已存在') {
      const id = await findFolder(target, parent, name, signal);
      if (id) return id;
    }
    throw new UploadError(e.message);
  }
}

export function makeFolder(driveid, parent, name, signal) {
  return makeFolderIn(driveTarget(String(driveid)), parent, name, signal);
}

// `made` holds the folder ids of one batch by relative path, so the files
// of one tree share the folders made for them.
function folderOf(made, target, base, dirs) {
  if (!dirs.length) return Promise.resolve(base);
  const key = dirs.join('/');
  let id = made.get(key);
  if (!id) {
    id = folderOf(made, target, base, dirs.slice(0, -1)).then((parent) => makeFolderIn(target, parent, dirs[dirs.length - 1]));
    // A failure is not kept: a retry asks again.
    id.catch(() => made.delete(key));
    made.set(key, id);
  }
  return id;
}

// ---- the roads ----

// Chunks through the server, one at a time, only those it lacks, so a new
// page resumes an upload.
async function toChunks(task, start, ctx) {
  const { file, signal } = task;
  const count = Math.ceil(file.size / SLICE);
  const have = new Set(Array.isArray(start.chunkList) ? start.chunkList : []);
  let done = 0;
  for (let i = 0; i < count; i += 1) if (have.has(String(i))) done += Math.min(SLICE, file.size - i * SLICE);
  task.resumed = have.size > 0;
  startSending(task, done);
  for (let i = 0; i < count; i += 1) {
    if (have.has(String(i))) continue;
    const chunk = file.slice(i * SLICE, Math.min(file.size, (i + 1) * SLICE));
    await withRetries(task, async () => expectOk(await sendForm(ctx.target.chunk.path, {
      hash: ctx.hash,
      filename: file.name,
      ...ctx.target.chunk.fields(ctx.parent),
      file: [chunk, String(i)],
    }, signal, (n) => { task.sent = done + n; }), '上传失败'));
    done += chunk.size;
    task.sent = done;
  }
  const end = await callJson(ctx.target.end.path, {
    hash: ctx.hash, filename: file.name, filesize: String(file.size), ...ctx.target.end.fields(ctx.parent),
  }, signal);
  return expectOk(end, '上传失败').fileid;
}

// Part PUTs carry no Content-Type: the signed links do not cover one, and
// each ETag goes back exactly as the service sent it.
async function toParts(task, start, ctx) {
  const { file, signal } = task;
  const parts = Array.isArray(start.partlist) ? start.partlist : [];
  const list = [];
  let done = 0;
  startSending(task, 0);
  for (const part of parts) {
    const from = (part.part_number - 1) * SLICE;
    const blob = file.slice(from, Math.min(file.size, from + SLICE));
    const etag = await withRetries(task, async () => {
      const res = await send({ method: 'PUT', url: part.upload_url, body: blob, signal, onProgress: (n) => { task.sent = done + n; } });
      if (res.status < 200 || res.status > 299) throw new UploadError(`分片上传失败 (${res.status})`);
      const tag = res.header('ETag');
      if (!tag) throw new UploadError('读取分片ETag失败');
      return tag;
    });
    list.push({ part_number: part.part_number, etag });
    done += blob.size;
    task.sent = done;
  }
  const end = await callJson('/api/file/complateuploadv2', {
    hash: ctx.hash,
    filename: file.name,
    filesize: String(file.size),
    p_file_id: ctx.parent,
    driveid: ctx.driveid,
    fileid: start.fileid,
    uploadid: start.uploadid,
    partlist: list,
  }, signal);
  return expectOk(end, '上传失败').fileid;
}

async function toOneDrive(task, start, ctx) {
  const { file, signal } = task;
  const progress = (n) => { task.sent = n; };
  startSending(task, 0);
  if (!start.authurl) {
    // Small files go whole through the server.
    const reply = await sendForm('/api/file/uploadonedrive', {
      filename: file.name,
      filesize: String(file.size),
      pfileid: ctx.parent,
      driveid: ctx.driveid,
      filehash: ctx.hash,
      filetype: file.type,
      file: [file, file.name],
    }, signal, progress);
    return expectOk(reply, '上传失败').fileid;
  }
  let filetype = '';
  for (let at = 0; at < file.size; at += SLICE) {
    const end = Math.min(file.size, at + SLICE);
    const res = await withRetries(task, async () => {
      const r = await send({
        method: 'PUT',
        url: start.authurl,
        body: file.slice(at, end),
        headers: { 'Content-Range': `bytes ${at}-${end - 1}/${file.size}` },
        signal,
        onProgress: (n) => progress(at + n),
      });
      if (r.status !== 200 && r.status !== 201 && r.status !== 202) throw new UploadError(`上传失败 (${r.status})`);
      return r;
    });
    if (res.status === 202) continue;
    try {
      filetype = JSON.parse(res.text)?.file?.mimeType || '';
    } catch {
      filetype = '';
    }
  }
  const reply = await callJson(start.callback, {
    hash: ctx.hash, filetype: filetype || 'application/octet-stream', p_file_id: ctx.parent, driveid: ctx.driveid,
  }, signal);
  return expectOk(reply, '上传失败').fileid || start.fileid;
}

async function toUpyun(task, start, ctx) {
  const { file, signal } = task;
  const conf = start.upyunconf || {};
  // The policy's endpoint is a host, or a whole origin when it names its scheme.
  const base = /^https?:\/\//i.test(conf.upyunbaseurl || '') ? conf.upyunbaseurl.replace(/\/+$/, '') : `//${conf.upyunbaseurl}`;
  const url = `${base}/${conf.bucket}/${conf.savepath}`;
  const signed = { Authorization: conf.upyunsign, 'X-Date': conf.date };
  const put = (body, headers, base = 0) => send({
    method: 'PUT', url, body, headers: { ...signed, ...headers }, signal, onProgress: (n) => { task.sent = base + n; },
  });
  startSending(task, 0);
  const ok = (res) => {
    if (res.status < 200 || res.status > 299) throw new UploadError(`上传失败 (${res.status})`);
    return res;
  };
  if (file.size <= SLICE) {
    ok(await put(file, {}));
  } else {
    const init = ok(await put(null, {
      'X-Upyun-Multi-Stage': 'initiate',
      'X-Upyun-Multi-Length': String(file.size),
      'X-Upyun-Multi-Type': file.type || 'application/octet-stream',
    }));
    const uuid = init.header('X-Upyun-Multi-UUID');
    if (!uuid) throw new UploadError('上传失败');
    let part = Number(init.header('X-Upyun-Next-Part-Id') || 0);
    while (part >= 0 && part * UPYUN_PART < file.size) {
      const from = part * UPYUN_PART;
      const res = await withRetries(task, async () => ok(await put(file.slice(from, Math.min(file.size, from + UPYUN_PART)), {
        'X-Upyun-Multi-Stage': 'upload', 'X-Upyun-Multi-UUID': uuid, 'X-Upyun-Part-Id': String(part),
      }, from)));
      const next = res.header('X-Upyun-Next-Part-Id');
      part = next === null ? part + 1 : Number(next);
    }
    ok(await put(null, { 'X-Upyun-Multi-Stage': 'complete', 'X-Upyun-Multi-UUID': uuid }));
  }
  task.sent = file.size;
  const end = await callJson('/api/file/complateuploadv2', {
    hash: ctx.hash, filename: file.name, filesize: String(file.size), p_file_id: ctx.parent, driveid: ctx.driveid, fileid: start.fileid,
  }, signal);
  return expectOk(end, '上传失败').fileid;
}

const ROADS = { local: toChunks, oss: toParts, obs: toParts, s3: toParts, onedrive: toOneDrive, upyun: toUpyun };

// ---- the queue ----

// The speed counts from the first byte this run sends; bytes the server
// already held (a resumed upload) are not part of it.
function startSending(task, held) {
  task.sent = held;
  task.sentFrom = held;
  task.sendingSince = performance.now();
}

// Names the file systems cannot keep fail before anything is sent.
function nameProblem(task) {
  for (const part of [...task.dirs, task.name]) {
    const why = tooLong(part);
    if (why) return part === task.name ? `文件${why}` : `文件夹“${part.slice(0, 20)}…”${why}`;
  }
  return '';
}

async function run(task) {
  const controller = new AbortController();
  task.controller = controller;
  task.signal = controller.signal;
  task.msg = '';
  task.final = false;
  task.retry = 0;
  task.sent = 0;
  task.sendingSince = 0;
  try {
    const why = nameProblem(task);
    if (why) throw new UploadError(why, { final: true });
    task.state = 'hashing';
    task.hashed = 0;
    if (!task.hash) task.hash = await sha1Of(task.file, task.signal, (n) => { task.hashed = n; });
    task.state = 'uploading';
    const parent = await folderOf(task.folders, task.target, task.base, task.dirs);
    task.parent = parent;
    // Status 1: the server had the bytes already; 2: they travel by `drivetype`.
    const start = expectOk(await callJson(...task.target.start(task.file, parent, task.hash), task.signal), '上传失败', {
      answers: [1, 2], final: (why) => FINAL_REFUSALS.has(why),
    });
    if (start.status === 1) {
      task.instant = true;
      task.fileid = start.fileid;
    } else {
      const road = (task.target.roads || ROADS)[start.drivetype];
      if (!road) throw new UploadError('其他类型暂不支持');
      task.fileid = await road(task, start, { hash: task.hash, parent, driveid: task.driveid, target: task.target });
    }
    task.sent = task.file.size;
    task.state = 'done';
    finished(task);
  } catch (e) {
    if (e.name === 'AbortError' || controller.signal.aborted) {
      task.state = 'cancelled';
    } else {
      task.state = 'error';
      task.msg = failText(e, '上传失败');
      task.final = e instanceof UploadError && e.final;
    }
  } finally {
    task.controller = null;
    pump();
  }
}

function pump() {
  const busy = uploads.tasks.filter((t) => t.state === 'hashing' || t.state === 'uploading');
  let running = busy.length;
  let large = busy.filter((t) => !isSmall(t)).length;
  for (const task of uploads.tasks) {
    if (running >= PARALLEL_SMALL) break;
    if (task.state !== 'waiting') continue;
    // Large files keep to two at a time; small ones fill the rest.
    if (!isSmall(task) && (large >= PARALLEL || running >= PARALLEL)) continue;
    running += 1;
    if (!isSmall(task)) large += 1;
    run(task);
  }
}

// Queues files for a drive (`driveid`) or a library (`libid`); `path`
// (a/b/c.txt) puts a file into folders made below `base`. Folders in `dirs`
// are made even when no file goes into them; the promise tells when they are.
export function enqueue(items, { driveid, libid, base, dirs: empty = [] }) {
  const folders = markRaw(new Map());
  const target = markRaw(libid != null && libid !== '' ? libraryTarget(String(libid)) : driveTarget(String(driveid)));
  const made = (async () => {
    for (const p of empty) await folderOf(folders, target, base, p.split('/').filter(Boolean));
  })();
  for (const { file, path } of items) {
    const dirs = (path || file.name).split('/').filter(Boolean).slice(0, -1);
    uploads.tasks.push({
      id: nextId++,
      file,
      name: file.name,
      size: file.size,
      path: path || file.name,
      driveid: String(driveid ?? ''),
      libid: libid == null ? '' : String(libid),
      target,
      base,
      dirs,
      folders,
      state: 'waiting',
      hash: '',
      hashed: 0,
      sent: 0,
      msg: '',
      final: false,
      retry: 0,
      sentFrom: 0,
      sendingSince: 0,
      instant: false,
      resumed: false,
      controller: null,
    });
  }
  pump();
  return made;
}

export function cancel(task) {
  if (task.controller) task.controller.abort();
  else if (task.state === 'waiting') task.state = 'cancelled';
}

export const canRetry = (task) => task.state === 'cancelled' || (task.state === 'error' && !task.final);

export function retry(task) {
  if (!canRetry(task)) return;
  task.state = 'waiting';
  task.msg = '';
  pump();
}

export function clearFinished() {
  uploads.tasks = uploads.tasks.filter((t) => t.state !== 'done' && t.state !== 'cancelled');
}

// Everything inside a drop: files with their paths and the folders seen.
// Items must be read before the drop handler yields, so the entries are
// taken first and walked after.
export async function readDrop(dataTransfer) {
  const top = [];
  for (const item of Array.from(dataTransfer.items || [])) {
    if (item.kind !== 'file') continue;
    const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
    top.push({ entry, file: item.getAsFile() });
  }
  if (!top.length) for (const file of Array.from(dataTransfer.files || [])) top.push({ entry: null, file });
  const files = [];
  const dirs = [];
  const fileOf = (entry) => new Promise((resolve, reject) => entry.file(resolve, reject));
  const readAll = async (reader) => {
    const all = [];
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (!batch.length) return all;
      all.push(...batch);
    }
  };
  const walk = async (entry, prefix) => {
    const p = `${prefix}/${entry.name}`;
    if (entry.isFile) {
      files.push({ file: await fileOf(entry), path: p });
    } else if (entry.isDirectory) {
      dirs.push(p);
      for (const child of await readAll(entry.createReader())) await walk(child, p);
    }
  };
  for (const { entry, file } of top) {
    if (entry && entry.isDirectory) {
      dirs.push(entry.name);
      for (const child of await readAll(entry.createReader())) await walk(child, entry.name);
    } else if (file) {
      files.push({ file, path: file.name });
    }
  }
  return { files, dirs };
}
