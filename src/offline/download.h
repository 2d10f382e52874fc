// The offline-download task record (karuv_download), its statuses, and the
// engine's status record that a row keeps as JSON in `attrs`.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"

namespace karuv::offline {

// karuv_download.status
enum DownloadStatus : int {
  kReady = 0,
  kDownloading = 1,
  kPaused = 2,
  kError = 3,
  kComplete = 4,
  kCanceled = 5,
  kUnknown = 6,
};
// karuv_download.type
inline constexpr int kURLTask = 0;
inline constexpr int kTorrentTask = 1;

// The engine's status word as a status number; kUnknown for other words.
int GetStatus(std::string_view word);

// The status record: every key, in its order, with the engine's values
// (texts unless said otherwise, "" where the engine gave none); `followedBy`
// and `files` are null when absent, `bittorrent` always an object.
boost::json::object NormaliseStatus(const boost::json::value& engine);
// The record of a task never polled: every key empty.
const boost::json::object& EmptyStatus();
// `attrs` as a status record; nullopt when empty or no JSON object.
std::optional<boost::json::object> ParseStatus(std::string_view attrs);

// Readers of a normalised record.
std::string StatusText(const boost::json::object& st, std::string_view key);
std::vector<std::string> FollowedBy(const boost::json::object& st);
struct StatusFile {
  std::string path;
  bool selected = false;
};
std::vector<StatusFile> StatusFiles(const boost::json::object& st);
std::string TorrentMode(const boost::json::object& st);

struct Download {
  int64_t ID = 0;
  std::string Driveid;
  std::string Drivename;
  int Status = kReady;
  int Type = kURLTask;
  std::string Src;
  int64_t TotalSize = 0;
  int64_t DownloadedSize = 0;
  std::string GID;
  int64_t Speed = 0;
  std::string Parent;
  std::string Attrs;
  std::string Error;
  std::string Pfileid;
  std::string Dst;
  int64_t UID = 0;
  int64_t Addtime = 0;
  int64_t Updatetime = 0;
  int Zcstatus = 0;
  double Zcpersent = 0;
  std::optional<boost::json::object> StatusInfo;  // the list alone fills it
};

// The columns read into a Download, in FromRow's order.
inline constexpr const char* kDownloadColumns =
    "id,driveid,status,type,src,totalsize,downloadedsize,gid,speed,parent,attrs,error,pfileid,dst,"
    "uid,addtime,updatetime,zcstatus,zcpersent";
Download DownloadFromRow(SQLite::Statement& st);
// The record's JSON form; `statusinfo` is the empty record when unset.
boost::json::object ToJson(const Download& d);

// The rows of `sql` (selecting kDownloadColumns) with `params`.
bool SelectDownloads(const std::string& sql, const std::vector<db::Param>& params, std::vector<Download>* out,
                     std::string* err);

}  // namespace karuv::offline
