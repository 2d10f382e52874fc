/*
 * Follows one download as a chain of handlers on a strand: Wait arms the timer, Poll runs Update,
 * and its outcome leads to another wait, one delayed retry or the end. Offer, called for engine
 * events, can cut a regular wait short. Update asks the engine first, then follows a successor
 * task, checks the folder, mirrors the reply into the row and only then acts on the status word.
 * The mutable state, down_ included, is touched in strand handlers once Start has posted the first
 * one, so it needs no mutex.
 */
#include "offline/monitor.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <memory>
#include <shared_mutex>

#include "core/json.h"
#include "core/log.h"
#include "core/settings.h"
#include "db/database.h"
#include "offline/engine.h"
#include "offline/folders.h"
#include "offline/save_download.h"

namespace karuv::offline {

namespace json = boost::json;
namespace net = boost::asio;

namespace {

// A failed status call is tried once more after this wait.
constexpr std::chrono::seconds kStatusRetryWait{10};

// Accepts only a number that fills the whole text: "1024" gives 1024, while "", "12x" and a value
// beyond int64 give 0.
int64_t ParseDecimal(std::string_view text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

// NewMonitor keeps no pointer, so the armed timer's handler, which holds a shared_ptr, is what
// keeps a monitor alive between polls.
class Monitor final : public WakeQueue, public std::enable_shared_from_this<Monitor> {
 public:
  Monitor(Download d, std::chrono::seconds interval)
      : down_(std::move(d)), interval_(interval), strand_(net::make_strand(MonitorContext())), timer_(strand_) {}

  // Kept out of the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() {
    EventNotifier().Subscribe(shared_from_this(), down_.GID);
    net::post(strand_, [self = shared_from_this()] { self->Wait(); });
  }

  // Only posts to the strand, so the caller's thread never touches the monitor's state. The weak
  // pointer keeps a queued event from prolonging the monitor's life.
  void Offer(const StatusEvent&) override {
    net::post(strand_, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self || self->finished_) return;
      // One pending wake-up at most; more are dropped.
      self->wake_pending_ = true;
      // During the retry wait waiting_ is false, so that wait runs its full length; the flag stays
      // set and the next Wait polls at once.
      if (self->waiting_) self->timer_.cancel();
    });
  }

 private:
  enum class Outcome { kGoOn, kFinished, kRetryLater };

  void Wait() {
    // Poll may call Wait again, but the flag is already cleared and only a later strand handler
    // can set it, so this recursion stays shallow.
    if (wake_pending_) {
      wake_pending_ = false;
      Poll(false);
      return;
    }
    waiting_ = true;
    timer_.expires_after(wait_);
    // If the timer had already expired when Offer cancelled it, ec reports no abort; wake_pending_
    // then stays set and one more poll follows directly.
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->waiting_ = false;
      if (ec == net::error::operation_aborted) {
        // A wake-up leaves the wait length as it was.
        self->wake_pending_ = false;
      } else {
        // With an interval of 10 and no events the waits are 0, 10, 10 seconds: the first poll is
        // immediate and the first expiry sets the regular length.
        self->wait_ = self->interval_;
      }
      self->Poll(false);
    });
  }

  void Poll(bool second_try) {
    const Outcome o = Update(second_try);
    if (o == Outcome::kFinished) {
      // Set before unsubscribing, so that events already posted to the strand find the monitor
      // finished and return.
      finished_ = true;
      EventNotifier().Unsubscribe(down_.GID, this);
      return;
    }
    if (o == Outcome::kRetryLater) {
      timer_.expires_after(kStatusRetryWait);
      timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->Poll(true); });
      return;
    }
    Wait();
  }

  // second_try is true only when the retry timer fires; it turns a failed status call from a
  // postponement into a counted failure.
  Outcome Update(bool second_try) {
    json::object st;
    std::string err;
    bool connected = false;
    bool ok = false;
    {
      // Held just for the status call. UpdateTaskInfo may take the same lock to cancel the task,
      // so keeping it longer would nest the lock on one thread.
      std::shared_lock<RwLock> shared(Lock());
      if (auto inst = Instance()) {
        connected = true;
        ok = inst->TellStatus(down_.GID, &st, &err);
      }
    }
    // Without a connection there is nothing to count against the task.
    if (!connected) return Outcome::kGoOn;
    if (!ok && !second_try) {
      core::LogLine("无法获取离线下载状态，" + err + "，10秒钟后重试");
      return Outcome::kRetryLater;
    }
    if (!ok) {
      // A counted round is two failed calls. With MAX_RETRY at 3, rounds one to three go on and
      // the fourth gives up, after eight failed calls without a success between them.
      ++retried_;
      core::LogLine("无法获取下载任务[" + down_.GID + "]的状态，" + err);
      if (retried_ <= MAX_RETRY) return Outcome::kGoOn;
      core::LogLine("无法获取下载任务[" + down_.GID + "]的状态，超过最大重试次数限制，" + err);
      SetErrorStatus(err);
      RemoveTempFolder();
      return Outcome::kFinished;
    }
    retried_ = 0;

    // Tested before the status word: a task that reports "complete" and names a successor must not
    // be saved, since the download continues under the new gid.
    const std::vector<std::string> next = FollowedBy(st);
    if (!next.empty()) {
      core::LogLine("离线下载[" + down_.GID + "]重定向至[" + next.front() + "]");
      // Subscriptions are keyed by gid, so the old one is dropped before down_.GID is overwritten.
      EventNotifier().Unsubscribe(down_.GID, this);
      down_.GID = next.front();
      down_.Type = kTorrentTask;
      std::string werr;
      db::Exec("update karuv_download set gid=?,type=? where id=?", {down_.GID, kTorrentTask, down_.ID}, &werr);
      EventNotifier().Subscribe(shared_from_this(), down_.GID);
      return Outcome::kGoOn;
    }

    // The engine must write where the task was sent; a task that names
    // another folder is neither walked nor removed.
    if (StatusText(st, "dir") != down_.Parent || !IsDownloadFolder(down_.Parent)) {
      core::LogLine("[" + down_.GID + "]下载错误-[" + kErrDownloadDir + "]，" + StatusText(st, "dir"));
      SetErrorStatus(kErrDownloadDir);
      return Outcome::kFinished;
    }

    if (!UpdateTaskInfo(st, &err)) {
      core::LogLine("[" + down_.GID + "]下载错误-[" + err + "]，");
      SetErrorStatus(err);
      return Outcome::kFinished;
    }

    const std::string word = StatusText(st, "status");
    if (word == "active" || word == "paused" || word == "waiting") return Outcome::kGoOn;
    if (word == "error") {
      SetErrorStatus(StatusText(st, "errorMessage"));
      RemoveTempFolder();
      return Outcome::kFinished;
    }
    if (word == "removed") {
      down_.Status = kCanceled;
      std::string werr;
      db::Exec("update karuv_download set status=? where id=?", {kCanceled, down_.ID}, &werr);
      RemoveTempFolder();
      return Outcome::kFinished;
    }
    if (word == "complete") {
      core::LogLine("下载完成");
      // down_ already carries what UpdateTaskInfo took from this reply. Unlike the error and
      // removed branches, this one leaves the download folder in place.
      StartSaveDownload(down_);
      return Outcome::kFinished;
    }
    core::LogLine("下载任务[" + down_.GID + "]返回未知状态信息[" + word + "]，");
    return Outcome::kFinished;
  }

  // Copies the reply into down_ and the row before testing limits, so a refused task still shows
  // its size. False means the row could not be written or the task was refused, with the reason in
  // err.
  bool UpdateTaskInfo(const json::object& st, std::string* err) {
    const int64_t old_total = down_.TotalSize;
    down_.GID = StatusText(st, "gid");
    down_.Status = GetStatus(StatusText(st, "status"));
    // A failed task is written with its reason: a reader never sees the
    // failure without it and stops following the task.
    if (down_.Status == kError) down_.Error = StatusText(st, "errorMessage");
    down_.TotalSize = ParseDecimal(StatusText(st, "totalLength"));
    down_.DownloadedSize = ParseDecimal(StatusText(st, "completedLength"));
    down_.Parent = StatusText(st, "dir");
    down_.Speed = ParseDecimal(StatusText(st, "downloadSpeed"));
    down_.Attrs = core::JsonEncode(st);
    if (!WriteRow(err)) return false;
    // Limits are tested only when the size changes: going from 0 to 5000 runs the test, later
    // polls at 5000 skip it.
    if (down_.TotalSize != old_total) {
      core::LogLine("判断容量 " + std::to_string(old_total) + " " + std::to_string(down_.TotalSize));
      if (!ValidateFile(st, err)) {
        std::shared_lock<RwLock> shared(Lock());
        std::string cerr;
        // Stops the engine from fetching a refused task. A failure here goes to cerr so that err
        // keeps the reason for the refusal.
        if (auto inst = Instance()) inst->Cancel(down_.GID, &cerr);
        return false;
      }
    }
    return true;
  }

  // Writes the engine's view when the row holds another one, so that an
  // unchanged task costs one read per poll.
  bool WriteRow(std::string* err) {
    try {
      db::Conn conn = db::Acquire();
      {
        // The inner block finalizes this select before the update runs on the same connection.
        db::Stmt st(conn.get(),
                    "select gid,status,totalsize,downloadedsize,parent,speed,attrs,error from "
                    "karuv_download where id=?");
        db::BindAll(st.get(), {down_.ID});
        if (st->executeStep() && st->getColumn(0).getString() == down_.GID &&
            st->getColumn(1).getInt() == down_.Status && st->getColumn(2).getInt64() == down_.TotalSize &&
            st->getColumn(3).getInt64() == down_.DownloadedSize && st->getColumn(4).getString() == down_.Parent &&
            st->getColumn(5).getInt64() == down_.Speed && st->getColumn(6).getString() == down_.Attrs &&
            st->getColumn(7).getString() == down_.Error) {
          return true;
        }
      }
      return db::Exec(conn.get(),
                      "update karuv_download set gid=?,status=?,totalsize=?,downloadedsize=?,parent=?,"
                      "speed=?,attrs=?,error=? where id=?",
                      {down_.GID, down_.Status, down_.TotalSize, down_.DownloadedSize, down_.Parent, down_.Speed,
                       down_.Attrs, down_.Error, down_.ID},
                      err);
    } catch (const SQLite::Exception& e) {
      *err = e.what();
      return false;
    }
  }

  // A missing drive or a failed query leaves capacity at 0, so the check fails closed. With
  // capacity 100 and 60 used, a task of 40 passes and one of 41 is refused.
  bool ValidateFile(const json::object& st, std::string* err) {
    int64_t capacity = 0;
    try {
      db::Conn conn = db::Acquire();
      db::Stmt q(conn.get(), "select capacity from karuv_drive where id=? and uid=?");
      db::BindAll(q.get(), {ParseDecimal(down_.Driveid), down_.UID});
      if (q->executeStep()) capacity = q->getColumn(0).getInt64();
    } catch (const SQLite::Exception&) {
      capacity = 0;
    }
    const int64_t used = db::GetHasUseed(std::to_string(down_.UID), down_.Driveid);
    core::PrintLine(std::to_string(used) + " " + std::to_string(down_.TotalSize) + " " + std::to_string(capacity));
    if (capacity < used + down_.TotalSize) {
      *err = kErrCapacity;
      return false;
    }
    for (const StatusFile& f : StatusFiles(st)) {
      // A file whose name the engine does not know yet has an empty path.
      if (!f.selected || f.path.empty()) continue;
      // Tests the last path component, as '/' is itself a forbidden character: "/d/a.txt" is
      // judged as "a.txt".
      const size_t slash = f.path.rfind('/');
      if (!ValidateFileName(slash == std::string::npos ? f.path : f.path.substr(slash + 1))) {
        *err = kErrFileName;
        return false;
      }
    }
    return true;
  }

  void RemoveTempFolder() {
    std::string err;
    if (!RemoveDownloadFolder(down_.Parent, &err)) {
      core::LogLine("无法删除离线下载临时目录[" + down_.Parent + "], " + err);
    }
  }

  // Status and reason go into one statement, so a reader cannot see the failure without its text.
  void SetErrorStatus(const std::string& text) {
    down_.Status = kError;
    down_.Error = text;
    std::string err;
    db::Exec("update karuv_download set status=?,error=? where id=?", {kError, text, down_.ID}, &err);
  }

  Download down_;
  std::chrono::seconds interval_;
  std::chrono::milliseconds wait_{0};
  int retried_ = 0;
  bool waiting_ = false;
  bool wake_pending_ = false;
  bool finished_ = false;
  // Must stay declared before timer_, which is constructed from it; members are initialized in
  // declaration order.
  net::strand<net::io_context::executor_type> strand_;
  net::steady_timer timer_;
};

}  // namespace

// The limit counts bytes, not characters: 85 Chinese characters of three UTF-8 bytes each make
// exactly 255 and pass.
bool ValidateFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.back() == ' ') return false;
  return name.find_first_of("\\?*<\":>/|") == std::string_view::npos;
}

// The lower bound matters because a zero or negative wait would expire at once and make the
// monitor poll without pause.
int64_t MonitorInterval() {
  const int64_t v = core::GetIntSettings(kKeyInterval, 10);
  return v < 1 ? 10 : v;
}

// The interval is read once here, so a changed setting applies to monitors started afterwards.
void NewMonitor(Download d) {
  auto m = std::make_shared<Monitor>(std::move(d), std::chrono::seconds(MonitorInterval()));
  m->Start();
}

}  // namespace karuv::offline
