// The one shared connection to the aria2 engine: made from the settings at
// start-up and anew after a successful connection test, guarded by a
// writer-preferring lock, with the operations the monitors and handlers
// call, and the event sink that turns the engine's notifications into
// wake-ups of the monitors. Background work of the subsystem runs on two
// bounded executors.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "offline/rpc_client.h"
#include "offline/rwlock.h"

namespace karuv::offline {

// ---- Settings keys ----

inline constexpr const char* kKeyRpcUrl = "aria2_rpcurl";
inline constexpr const char* kKeyToken = "aria2_token";
inline constexpr const char* kKeyTmpDir = "aria2_tmp_dir";
inline constexpr const char* kKeyInterval = "aria2_interval";
inline constexpr const char* kKeyOptions = "aria2_options";
inline constexpr const char* kKeyTimeout = "aria2_timeout";
// "1" lets links reach loopback and private addresses (read at each add).
inline constexpr const char* kKeyAllowPrivate = "aria2_allow_private";

// The folder below aria2_tmp_dir that holds every task's download folder.
inline constexpr const char* kDownloadTmp = "downloadtmp";

// aria2_rpcurl with its path replaced by "/jsonrpc"; false when the text is
// no URL.
bool RpcEndpoint(std::string_view rpcurl, std::string* out);
// The address as the console may show it: user information as "***".
std::string MaskedRpcUrl(std::string_view rpcurl);
// aria2_timeout in seconds; 5 when absent, and when below 1.
int64_t RpcTimeout();

// ---- One connection ----

class RPCService {
 public:
  ~RPCService();
  // Closes a client this connection holds, keeps `options`, opens a client
  // to `server` with `secret` and EventNotifier as its event sink.
  bool NewRPCService(const std::string& server, const std::string& secret, int64_t timeout, boost::json::object options,
                     std::string* err);
  bool GetVersion(std::string* version, std::string* err);
  // aria2.tellStatus with every key, normalised; no retry.
  bool TellStatus(const std::string& gid, boost::json::object* status, std::string* err);
  // Print their failure on the console.
  bool Pause(const std::string& gid, std::string* err);
  bool UnPause(const std::string& gid, std::string* err);
  bool Cancel(const std::string& gid, std::string* err);
  bool RemoveDownloadResult(const std::string& gid, std::string* err);
  // aria2.forceRemove, then aria2.removeDownloadResult once the task has
  // stopped: true when the engine no longer knows the task.
  bool Forget(const std::string& gid, std::string* err);
  // aria2.changeOption with "select-file" = the numbers joined by ",".
  bool Select(const std::string& gid, const std::vector<std::string>& files, std::string* err);
  // Makes the task's download folder name and adds the task there: the
  // global options, overlaid by `group_options`, then `dir`. `folder` is
  // the folder given to the engine.
  bool CreateURI(const std::vector<std::string>& uris, const boost::json::object& group_options, std::string* gid,
                 std::string* folder, std::string* err);
  void Close();

 private:
  bool Call(std::string_view method, boost::json::array params, boost::json::value* result, std::string* err);
  boost::json::object options_;
  std::shared_ptr<Aria2Client> caller_;
};

// The process-wide lock of the connection: shared around engine calls,
// exclusive while the connection is swapped.
RwLock& Lock();
// The current connection or null; read it under Lock.
std::shared_ptr<RPCService> Instance();

// Opens the shared connection from the settings. At start-up (`is_reload`
// false) it first starts the pending transfers and, once connected, the
// monitors of unfinished downloads. A reload keeps the working connection
// unless the new one answered its version.
void Init(bool is_reload);
// At the stop: the monitors poll no more and the connection closes, so no
// event arrives after it. Transfers under way go on until the process ends.
void Stop();

// ---- Events ----

struct StatusEvent {
  std::string GID;
  int Status = 0;
};

// A monitor's wake-up queue: offering never waits, and a queue holds at most
// one pending wake-up.
class WakeQueue {
 public:
  virtual ~WakeQueue() = default;
  virtual void Offer(const StatusEvent& ev) = 0;
};

class Notifier {
 public:
  void Subscribe(const std::shared_ptr<WakeQueue>& queue, const std::string& gid);
  // Removes the gid's entry when it is still `queue`'s.
  void Unsubscribe(const std::string& gid, const WakeQueue* queue);
  void Notify(const std::vector<std::string>& gids, int status);

  void OnDownloadStart(const std::vector<std::string>& gids) { Notify(gids, 1); }
  void OnDownloadPause(const std::vector<std::string>& gids) { Notify(gids, 2); }
  void OnDownloadStop(const std::vector<std::string>& gids) { Notify(gids, 5); }
  void OnDownloadComplete(const std::vector<std::string>& gids) { Notify(gids, 4); }
  void OnDownloadError(const std::vector<std::string>& gids) { Notify(gids, 3); }
  void OnBtDownloadComplete(const std::vector<std::string>& gids) { Notify(gids, 4); }

  // The client's sink: the six notifications by method name.
  void Dispatch(std::string_view method, const std::vector<std::string>& gids);

 private:
  std::mutex m_;
  std::map<std::string, std::weak_ptr<WakeQueue>, std::less<>> subscribes_;
};

Notifier& EventNotifier();

// ---- Executors ----

// Timers and polls of the monitors: a few threads for every monitor.
boost::asio::io_context& MonitorContext();
// Transfers and folder removals, one after another on a few threads.
void RunTask(std::function<void()> task);

}  // namespace karuv::offline
