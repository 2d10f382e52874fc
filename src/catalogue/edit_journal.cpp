#include "catalogue/edit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/log.h"
#include "db/database.h"
#include "storage/kinds/local/local.h"

namespace karuv::catalogue {

namespace json = boost::json;

namespace {

constexpr std::string_view kPrefix = "edits-";
constexpr std::string_view kLibPrefix = "edits-lib-";
constexpr std::string_view kSuffix = ".journal";
constexpr std::string_view kTempPrefix = ".karuv-tmp-";

std::string JournalPath(db::EditScope scope, int64_t id) {
  const std::string_view prefix = scope == db::EditScope::kLibrary ? kLibPrefix : kPrefix;
  return "data/" + std::string(prefix) + std::to_string(id) + std::string(kSuffix);
}

bool ReadEntries(const std::string& file, std::vector<JournalEntry>* out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    // A line cut short by the kill: its rename never happened.
    if (ec || !v.is_object()) break;
    const json::object& o = v.as_object();
    JournalEntry e;
    auto text = [&](const char* k, std::string* s) {
      const json::value* x = o.if_contains(k);
      if (x == nullptr || !x->is_string()) return false;
      *s = std::string(x->as_string());
      return true;
    };
    if (!text("file_id", &e.file_id)) break;
    if (o.contains("replace")) {
      const json::value* size = o.if_contains("size");
      if (!text("hash", &e.hash) || !text("from", &e.from) || !text("to", &e.to) || size == nullptr ||
          !size->is_int64()) {
        break;
      }
      e.replace = true;
      e.size = size->as_int64();
    } else if (o.contains("remove") ? !text("remove", &e.remove) || e.remove.empty()
                                    : !text("path", &e.path) || !text("from", &e.from) || !text("to", &e.to)) {
      break;
    }
    e.fresh = o.contains("fresh");
    e.album = o.contains("album");
    e.own = o.contains("own");
    out->push_back(std::move(e));
  }
  return true;
}

// Whether the edit that wrote `first` committed: its row has the new path,
// or, for a removal, is gone. Library rows are found by file id alone: a
// restore may take them into another library. A failed read counts as not
// committed, which keeps the disk as it is.
bool Committed(db::EditScope scope, int64_t id, const JournalEntry& first) {
  try {
    db::Conn conn = db::Acquire();
    const bool library = scope == db::EditScope::kLibrary;
    if (first.album) {
      SQLite::Statement st(conn.get(), "select 1 from karuv_album where file_id=? and drive_id=? limit 1");
      st.bind(1, first.file_id);
      st.bind(2, id);
      return st.executeStep();
    }
    SQLite::Statement st(conn.get(), library ? "select path,content_hash,size from karuv_libfiles where file_id=? "
                                               "limit 1"
                                             : "select path,content_hash,size from karuv_files where file_id=? and "
                                               "drive_id=? limit 1");
    st.bind(1, first.file_id);
    if (!library) st.bind(2, id);
    const bool found = st.executeStep();
    if (!first.remove.empty()) return !found;
    if (first.replace) {
      return found && st.getColumn(1).getString() == first.hash && st.getColumn(2).getInt64() == first.size;
    }
    return found && st.getColumn(0).getString() == first.path;
  } catch (const std::exception&) {
    return false;
  }
}

void Settle(db::EditScope scope, int64_t id, const std::string& file) {
  std::vector<JournalEntry> entries;
  if (!ReadEntries(file, &entries)) return;
  struct stat st {};
  // Whether each entry's edit committed: the first entry of the edit tells
  // for all but those settled alone.
  const auto lead = std::find_if(entries.begin(), entries.end(), [](const JournalEntry& e) { return !e.own; });
  const bool edit_committed = lead == entries.end() || Committed(scope, id, *lead);
  std::vector<char> committed;
  for (const JournalEntry& e : entries) committed.push_back(e.own ? Committed(scope, id, e) : edit_committed);
  for (size_t i = 0; i < entries.size(); ++i) {
    const JournalEntry& e = entries[i];
    if (!committed[i]) continue;
    if (!e.remove.empty()) RemoveContent(e.remove);
    // New content whose row committed: the temporary goes over the file
    // unless that rename was made already, and only whole (a row whose
    // content did not change reads as committed at any moment).
    if (e.replace && ::lstat(e.from.c_str(), &st) == 0) {
      std::string hash;
      std::string why;
      if (st.st_size != e.size || !core::GetSha1(e.from, &hash, &why) || hash != e.hash) {
        ::unlink(e.from.c_str());
      } else if (::rename(e.from.c_str(), e.to.c_str()) != 0) {
        core::LogLine("替换文件失败: " + core::OsErrorText("rename", e.to, errno));
      }
    }
  }
  // What did not commit is undone newest first.
  for (size_t i = entries.size(); i-- > 0;) {
    const JournalEntry& e = entries[i];
    if (committed[i] || !e.remove.empty()) continue;
    if (e.replace) {
      ::unlink(e.from.c_str());
      continue;
    }
    if (e.fresh) {
      // The temporary while it was not renamed, else what it became.
      RemoveContent(!e.from.empty() && ::lstat(e.from.c_str(), &st) == 0 ? e.from : e.to);
      continue;
    }
    // Only renames that were made: the target is there, the source is not.
    if (::lstat(e.to.c_str(), &st) != 0 || ::lstat(e.from.c_str(), &st) == 0) continue;
    std::string why;
    if (!storage::local::RenameNoReplace(e.to, e.from, &why)) {
      core::LogLine("还原磁盘改名失败: " + why);
    }
  }
  ::unlink(file.c_str());
}

}  // namespace

bool JournalAppend(db::EditScope scope, int64_t id, const JournalEntry& e, std::string* err) {
  return JournalAppendAll(scope, id, {e}, err);
}

bool JournalAppendAll(db::EditScope scope, int64_t id, const std::vector<JournalEntry>& entries, std::string* err) {
  if (entries.empty()) return true;
  std::string line;
  for (const JournalEntry& e : entries) {
    json::object o;
    o["file_id"] = e.file_id;
    if (e.replace) {
      o["replace"] = true;
      o["hash"] = e.hash;
      o["size"] = e.size;
      o["from"] = e.from;
      o["to"] = e.to;
    } else if (!e.remove.empty()) {
      o["remove"] = e.remove;
    } else {
      o["path"] = e.path;
      o["from"] = e.from;
      o["to"] = e.to;
    }
    if (e.fresh) o["fresh"] = true;
    if (e.album) o["album"] = true;
    if (e.own) o["own"] = true;
    line += json::serialize(o);
    line += '\n';
  }
  const std::string file = JournalPath(scope, id);
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && ::mkdir("data", 0700) == 0) {
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    *err = file + ": " + std::strerror(errno);
    return false;
  }
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fdatasync(fd) == 0;
  if (!ok) *err = file + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

std::string TempName() { return std::string(kTempPrefix) + core::NewId(); }

bool IsTempName(std::string_view name) { return name.starts_with(kTempPrefix); }

void JournalClear(db::EditScope scope, int64_t id) { ::unlink(JournalPath(scope, id).c_str()); }

bool RemoveContent(const std::string& disk) {
  std::string why;
  if (storage::local::RemoveAll(disk, &why)) return true;
  core::LogLine("删除文件失败: " + why);
  return false;
}

void RecoverEditJournals() {
  DIR* dir = ::opendir("data");
  if (dir == nullptr) return;
  struct Found {
    db::EditScope scope;
    int64_t id;
    std::string file;
  };
  std::vector<Found> found;
  while (const dirent* de = ::readdir(dir)) {
    std::string_view name(de->d_name);
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const bool library = name.starts_with(kLibPrefix);
    const size_t head = library ? kLibPrefix.size() : kPrefix.size();
    std::string_view digits = name.substr(head, name.size() - head - kSuffix.size());
    int64_t id = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (ec != std::errc() || p != digits.data() + digits.size() || digits.empty()) continue;
    found.push_back({library ? db::EditScope::kLibrary : db::EditScope::kDrive, id, "data/" + std::string(name)});
  }
  ::closedir(dir);
  for (const Found& f : found) Settle(f.scope, f.id, f.file);
}

}  // namespace karuv::catalogue
