/*
 * Holds the shared aria2 connection and makes JSON-RPC calls through it. Init builds a new
 * RPCService from the settings, checks it with a version request and swaps it into g_instance
 * under the exclusive lock. Callers take Lock() shared, read Instance() and keep the lock until
 * their call returns. In the other direction, the client hands notifications to EventNotifier,
 * which looks up the gid and offers a status to the subscribed queue. Stop ends the monitor
 * executor first and the connection second.
 */
#include "offline/engine.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/url.hpp>
#include <chrono>
#include <thread>

#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "offline/download.h"
#include "offline/monitor.h"
#include "offline/save_download.h"

namespace karuv::offline {

namespace json = boost::json;
namespace net = boost::asio;

namespace {

constexpr int kMonitorThreads = 4;
// At most two background jobs run at once, so a third waits in the pool until one of them returns.
constexpr int kTaskThreads = 2;

// A missing setting and an empty one both come back as empty text, so callers need a single test.
std::string SettingText(const char* key) {
  auto v = core::GetSettingText(key);
  return v ? *v : std::string();
}

// Hold it shared for the whole of an engine call, not just while reading the pointer: Init closes
// the old connection under the exclusive lock and would otherwise cut off a call under way.
RwLock g_lock;
std::shared_ptr<RPCService> g_instance;  // under g_lock
// Keeps two connection tests from building their connections at once.
std::mutex g_init_mutex;

// Download folders named by the clock, never the same twice in one process.
std::string NextFolderName() {
  static std::atomic<int64_t> last{0};
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  int64_t prev = last.load();
  while (true) {
    // With last at 100, a clock reading of 100 or 90 gives 101, while 150 gives 150. Names
    // therefore grow even when the clock stands still or is set back.
    const int64_t next = now > prev ? now : prev + 1;
    // A failed exchange loads the current value into prev, so the next round computes a new name
    // from it.
    if (last.compare_exchange_weak(prev, next)) return std::to_string(next);
  }
}

}  // namespace

bool RpcEndpoint(std::string_view rpcurl, std::string* out) {
  auto parsed = boost::urls::parse_uri(rpcurl);
  if (!parsed) return false;
  boost::urls::url u = *parsed;
  // Replaces the path alone: "/rpc" or an empty path becomes "/jsonrpc", while user information,
  // port and query stay as given.
  u.set_path("/jsonrpc");
  *out = std::string(u.buffer());
  return true;
}

std::string MaskedRpcUrl(std::string_view rpcurl) {
  auto parsed = boost::urls::parse_uri(rpcurl);
  // Text that does not parse may still carry a password before an "@", so it is hidden whole in
  // that case and shown unchanged otherwise.
  if (!parsed) return std::string(rpcurl.find('@') == std::string_view::npos ? rpcurl : "***");
  boost::urls::url u = *parsed;
  if (u.has_userinfo()) u.set_encoded_userinfo("***");
  return std::string(u.buffer());
}

int64_t RpcTimeout() {
  // Values of 0 and -3 both give 5, while 1 is kept.
  const int64_t t = core::GetIntSettings(kKeyTimeout, 5);
  return t < 1 ? 5 : t;
}

// ---- RPCService ----

RPCService::~RPCService() { Close(); }

bool RPCService::NewRPCService(const std::string& server, const std::string& secret, int64_t timeout,
                               json::object options, std::string* err) {
  // Closing first lets the same object be opened again without leaving an earlier client running.
  Close();
  options_ = std::move(options);
  // The event callback captures nothing and goes to the process-wide notifier, so it does not
  // depend on the lifetime of this object. On failure Open returns null, and later calls end with
  // "not connected".
  caller_ = Aria2Client::Open(
      server, secret, std::chrono::seconds(timeout < 1 ? 5 : timeout),
      [](std::string_view method, const std::vector<std::string>& gids) { EventNotifier().Dispatch(method, gids); },
      err);
  return caller_ != nullptr;
}

// May be called twice: after the first call caller_ is null and nothing is left to close.
void RPCService::Close() {
  if (caller_) caller_->Close();
  caller_.reset();
}

bool RPCService::Call(std::string_view method, json::array params, json::value* result, std::string* err) {
  if (!caller_) {
    *err = "aria2 rpc: not connected";
    return false;
  }
  return caller_->Call(method, std::move(params), result, err);
}

bool RPCService::GetVersion(std::string* version, std::string* err) {
  json::value r;
  if (!Call("aria2.getVersion", {}, &r, err)) return false;
  // A reply without a text "version" still returns true, with an empty version. TestAria2Rpc
  // checks for that case itself.
  const json::value* v = r.is_object() ? r.as_object().if_contains("version") : nullptr;
  *version = v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  return true;
}

bool RPCService::TellStatus(const std::string& gid, json::object* status, std::string* err) {
  json::value r;
  if (!Call("aria2.tellStatus", {json::value(gid)}, &r, err)) return false;
  *status = NormaliseStatus(r);
  return true;
}

namespace {

// One call on a task; its failure is printed as `head` + gid + `tail` + error.
bool TaskCall(RPCService& svc, std::string_view method, const std::string& gid, const char* head, const char* tail,
              std::string* err, bool (RPCService::*call)(std::string_view, json::array, json::value*, std::string*)) {
  json::value r;
  // Call is private, so the member functions below pass its pointer in; this free function could
  // not name it.
  if ((svc.*call)(method, {json::value(gid)}, &r, err)) return true;
  core::LogLine(head + gid + tail + *err);
  return false;
}

}  // namespace

bool RPCService::Pause(const std::string& gid, std::string* err) {
  return TaskCall(*this, "aria2.pause", gid, "离线任务暂停失败：[", "], ", err, &RPCService::Call);
}

bool RPCService::UnPause(const std::string& gid, std::string* err) {
  return TaskCall(*this, "aria2.unpause", gid, "离线任务开始失败：[", "], ", err, &RPCService::Call);
}

bool RPCService::Cancel(const std::string& gid, std::string* err) {
  return TaskCall(*this, "aria2.remove", gid, "无法取消离线下载任务[", "], ", err, &RPCService::Call);
}

bool RPCService::RemoveDownloadResult(const std::string& gid, std::string* err) {
  // The engine's answer is dropped, and a failure is returned without a console line, unlike the
  // three calls above.
  json::value r;
  return Call("aria2.removeDownloadResult", {json::value(gid)}, &r, err);
}

// For a running task, the first turn sends forceRemove, the next sees "removed" and drops the
// result, and the one after gets "is not found", which is the success case. Five turns bound the
// wait if the task is slow to stop.
bool RPCService::Forget(const std::string& gid, std::string* err) {
  // forceRemove stops a running task on one of the engine's next turns, and
  // each call here gives it one.
  for (int turn = 0; turn < 5; ++turn) {
    json::value r;
    json::array keys{"status"};
    if (!Call("aria2.tellStatus", {json::value(gid), json::value(std::move(keys))}, &r, err)) {
      // An unknown gid is the goal here. Another error, such as a lost connection, proves nothing
      // about the task and returns false.
      return err->find("is not found") != std::string::npos;
    }
    const json::value* st = r.is_object() ? r.as_object().if_contains("status") : nullptr;
    const std::string word = st != nullptr && st->is_string() ? std::string(st->as_string()) : "";
    const bool stopped = word == "complete" || word == "error" || word == "removed";
    // The outcome of this call is ignored because the status request of the following turn shows
    // whether it worked.
    Call(stopped ? "aria2.removeDownloadResult" : "aria2.forceRemove", {json::value(gid)}, &r, err);
  }
  *err = "aria2 rpc: task " + gid + " did not stop";
  return false;
}

bool RPCService::Select(const std::string& gid, const std::vector<std::string>& files, std::string* err) {
  std::string joined;
  for (const std::string& f : files) {
    // The numbers "1" and "3" become "1,3", the list form that aria2 expects for select-file.
    if (!joined.empty()) joined += ",";
    joined += f;
  }
  json::object opt;
  opt["select-file"] = joined;
  json::value r;
  return Call("aria2.changeOption", {json::value(gid), json::value(std::move(opt))}, &r, err);
}

bool RPCService::CreateURI(const std::vector<std::string>& uris, const json::object& group_options, std::string* gid,
                           std::string* folder, std::string* err) {
  std::string root = SettingText(kKeyTmpDir);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  *folder = root + "/" + kDownloadTmp + "/" + NextFolderName();
  // Works on a copy, so the options of one task do not leak into the next. A key present in both
  // maps takes its value from group_options.
  json::object opts = options_;
  for (const auto& kv : group_options) opts[kv.key()] = kv.value();
  // Set last, so that no other option moves a task out of its own folder.
  opts["dir"] = *folder;
  // aria2 treats the list as sources of the same file, so several addresses still make one task
  // and one gid.
  json::array list;
  for (const std::string& u : uris) list.emplace_back(u);
  json::value r;
  if (!Call("aria2.addUri", {json::value(std::move(list)), json::value(std::move(opts))}, &r, err)) {
    return false;
  }
  // `folder` is already filled when this or the call above fails, but `gid` is written on success
  // alone.
  if (!r.is_string()) {
    *err = "aria2 rpc: addUri answered no gid";
    return false;
  }
  *gid = std::string(r.as_string());
  return true;
}

// ---- The shared connection ----

RwLock& Lock() { return g_lock; }

// Returns a second owner of the object, but the pointer itself is read without locking, so the
// caller must already hold Lock().
std::shared_ptr<RPCService> Instance() { return g_instance; }

void Init(bool is_reload) {
  std::lock_guard<std::mutex> serial(g_init_mutex);
  // Transfers of finished downloads start before the engine settings are looked at, so a missing
  // or unreachable engine does not hold them back.
  if (!is_reload) {
    std::vector<Download> pending;
    std::string err;
    if (SelectDownloads(
            std::string("select ") + kDownloadColumns + " from karuv_download where status=4 and zcstatus=0", {},
            &pending, &err)) {
      for (Download& d : pending) StartSaveDownload(std::move(d));
    } else {
      core::LogLine(err);
    }
  }
  const int64_t timeout = RpcTimeout();
  const std::string rpcurl = SettingText(kKeyRpcUrl);
  // No address means the engine is not set up, which is no error: nothing is logged and the
  // current connection stays.
  if (rpcurl.empty()) return;
  std::string server;
  if (!RpcEndpoint(rpcurl, &server)) {
    core::LogLine("无法解析 aria2 RPC 服务地址");
    return;
  }
  json::object options;
  {
    auto text = core::GetSettingText(kKeyOptions);
    json::value v;
    // Set beforehand for text that decodes well but is, say, an array, where decoding has no error
    // to report.
    std::string err = "not a JSON object";
    if (!core::JsonDecode(text ? *text : "{}", &v, &err) || !v.is_object()) {
      core::LogLine("无法解析 aria2 全局配置，" + err);
      return;
    }
    options = std::move(v.as_object());
  }
  // The new connection is built apart from g_instance, so the returns below leave the working one
  // untouched.
  auto fresh = std::make_shared<RPCService>();
  std::string err;
  if (!fresh->NewRPCService(server, SettingText(kKeyToken), timeout, std::move(options), &err)) {
    core::LogLine("初始化 aria2 RPC 服务失败，" + err);
    return;
  }
  std::string version;
  // Asked before the lock is taken, so a slow engine delays this thread but not the callers of the
  // old connection.
  if (!fresh->GetVersion(&version, &err)) {
    core::LogLine("无法请求 Aria2 RPC 服务");
    return;
  }
  // The swap is one step: calls see the old connection or the new one.
  std::unique_lock<RwLock> exclusive(g_lock);
  if (g_instance) {
    core::LogLine("关闭上个 aria2 连接");
    g_instance->Close();
  }
  g_instance = fresh;
  core::LogLine("初始化 Aria2 RPC 服务, " + MaskedRpcUrl(rpcurl));
  // The exclusive lock is still held here, so another thread that wants the connection waits until
  // Init returns.
  if (!is_reload) {
    std::vector<Download> running;
    if (SelectDownloads(std::string("select ") + kDownloadColumns + " from karuv_download where status in (0,1,2)", {},
                        &running, &err)) {
      for (Download& d : running) NewMonitor(std::move(d));
    } else {
      core::LogLine(err);
    }
  }
}

void Stop() {
  // The monitors' executor stops first, so that no new poll starts while the connection is being
  // taken away.
  MonitorContext().stop();
  std::shared_ptr<RPCService> last;
  {
    std::unique_lock<RwLock> exclusive(g_lock);
    // Leaves g_instance null, so later callers take their "no engine" path. The object itself is
    // destroyed after the lock is released, which keeps the joining of threads out of it.
    last = std::move(g_instance);
  }
  // Its client's threads are joined here.
  last.reset();
}

// ---- Events ----

void Notifier::Subscribe(const std::shared_ptr<WakeQueue>& queue, const std::string& gid) {
  std::lock_guard<std::mutex> l(m_);
  // A later subscription for the same gid replaces the earlier one. The map holds a weak pointer
  // and so does not keep a queue alive.
  subscribes_[gid] = queue;
}

void Notifier::Unsubscribe(const std::string& gid, const WakeQueue* queue) {
  std::lock_guard<std::mutex> l(m_);
  auto it = subscribes_.find(gid);
  if (it == subscribes_.end()) return;
  auto held = it->second.lock();
  // If queue B has replaced queue A for this gid, A's late call finds B and leaves it. An expired
  // entry is erased whoever asks.
  if (!held || held.get() == queue) subscribes_.erase(it);
}

void Notifier::Notify(const std::vector<std::string>& gids, int status) {
  for (const std::string& gid : gids) {
    // The mutex covers the lookup alone. Offer runs outside it, so a queue may subscribe or
    // unsubscribe from there without a deadlock, and q keeps the queue alive meanwhile.
    std::shared_ptr<WakeQueue> q;
    {
      std::lock_guard<std::mutex> l(m_);
      auto it = subscribes_.find(gid);
      if (it != subscribes_.end()) q = it->second.lock();
    }
    if (q) q->Offer({gid, status});
  }
}

// Names outside these six are ignored. Both completion notifications end as status 4.
void Notifier::Dispatch(std::string_view method, const std::vector<std::string>& gids) {
  if (method == "aria2.onDownloadStart") {
    OnDownloadStart(gids);
  } else if (method == "aria2.onDownloadPause") {
    OnDownloadPause(gids);
  } else if (method == "aria2.onDownloadStop") {
    OnDownloadStop(gids);
  } else if (method == "aria2.onDownloadComplete") {
    OnDownloadComplete(gids);
  } else if (method == "aria2.onDownloadError") {
    OnDownloadError(gids);
  } else if (method == "aria2.onBtDownloadComplete") {
    OnBtDownloadComplete(gids);
  }
}

Notifier& EventNotifier() {
  static Notifier n;
  return n;
}

// ---- Executors ----

net::io_context& MonitorContext() {
  static net::io_context* ctx = [] {
    // Allocated and never freed, because the detached threads may still be using it while the
    // process shuts down.
    auto* c = new net::io_context(kMonitorThreads);
    // Without the guard, run() would return as soon as no timer was pending and the threads would
    // be gone before the first monitor. Stop() still ends them, since stop() overrides the guard.
    static auto work = net::make_work_guard(*c);
    for (int i = 0; i < kMonitorThreads; ++i) std::thread([c] { c->run(); }).detach();
    return c;
  }();
  return *ctx;
}

void RunTask(std::function<void()> task) {
  // Never destroyed, so the end of the process does not wait for a long transfer.
  static net::thread_pool* pool = new net::thread_pool(kTaskThreads);
  net::post(*pool, [t = std::move(task)] {
    // An exception that leaves a pool handler would end the process, so a failed task is turned
    // into a log line here.
    try {
      t();
    } catch (const std::exception& e) {
      core::LogErrorLine(std::string("offline task: ") + e.what());
    }
  });
}

}  // namespace karuv::offline
