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
#include <mutex>
#include <unordered_map>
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

// A journal file outlives its edits: each edit writes its entries from the
// start of the file, ended by an empty line, over what earlier edits left,
// so that no edit creates or removes it. Each line carries a checksum of
// its entry, so that a write cut short never joins the rest of an older
// line into an entry.
struct Written {
  size_t used = 0;        // the bytes of the open edit's entries
  bool unsynced = false;  // emptied, not yet flushed
  dev_t dev = 0;          // the file written, to tell one made anew
  ino_t ino = 0;
};

std::mutex written_mu;

Written& WrittenOf(const std::string& file) {
  static auto* all = new std::unordered_map<std::string, Written>();
  return (*all)[file];
}

std::string Sum(std::string_view entry) { return core::Sha1s(entry).substr(0, 16); }

// The entry of a journal line, or false where the entries end: the empty
// line after them, a line cut short by the kill (its rename never
// happened) or one whose checksum fails. A line without a checksum is of a
// journal written whole, as older builds did.
bool EntryText(const std::string& line, std::string_view* entry) {
  const size_t tab = line.rfind('\t');
  *entry = line;
  if (tab == std::string::npos) return !line.empty();
  *entry = std::string_view(line).substr(0, tab);
  return std::string_view(line).substr(tab + 1) == Sum(*entry);
}

bool ReadEntries(const std::string& file, std::vector<JournalEntry>* out) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view entry;
    if (!EntryText(line, &entry)) break;
    boost::system::error_code ec;
    json::value v = json::parse(entry, ec);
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

// The file row of entry `e` (not the album's, never a folder's).
void DropFileRow(db::EditScope scope, int64_t id, const JournalEntry& e) {
  if (e.album) return;
  try {
    db::Conn conn = db::Acquire();
    const bool library = scope == db::EditScope::kLibrary;
    SQLite::Statement st(conn.get(), library
                                         ? "delete from karuv_libfiles where file_id=? and type='file'"
                                         : "delete from karuv_files where file_id=? and drive_id=? and type='file'");
    st.bind(1, e.file_id);
    if (!library) st.bind(2, id);
    st.exec();
  } catch (const std::exception& ex) {
    core::LogLine(std::string("删除记录失败: ") + ex.what());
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
    // A new file whose row committed while its rename did not reach the
    // disk: the rename is made now; gone under both names (a kill before
    // either reached the disk), its row goes.
    if (e.fresh && ::lstat(e.to.c_str(), &st) != 0) {
      std::string why;
      if (!e.from.empty() && ::lstat(e.from.c_str(), &st) == 0) {
        if (!storage::local::RenameNoReplace(e.from, e.to, &why)) core::LogLine("放置文件失败: " + why);
      } else {
        DropFileRow(scope, id, e);
      }
    }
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
  std::lock_guard<std::mutex> lock(written_mu);
  WrittenOf(file) = {};
}

int OpenJournal(const std::string& file, int flags) {
  int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT && (flags & O_CREAT) != 0 && ::mkdir("data", 0700) == 0) {
    fd = ::open(file.c_str(), flags | O_CLOEXEC, 0600);
  }
  return fd;
}

}  // namespace

bool JournalAppend(db::EditScope scope, int64_t id, const JournalEntry& e, std::string* err) {
  return JournalAppendAll(scope, id, {e}, err);
}

bool JournalAppendAll(db::EditScope scope, int64_t id, const std::vector<JournalEntry>& entries, std::string* err,
                      core::Flush* flush) {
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
    const std::string entry = json::serialize(o);
    line += entry;
    line += '\t';
    line += Sum(entry);
    line += '\n';
  }
  const std::string file = JournalPath(scope, id);
  const int fd = OpenJournal(file, O_WRONLY | O_CREAT);
  if (fd < 0) {
    *err = file + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  size_t at = 0;
  {
    std::lock_guard<std::mutex> lock(written_mu);
    Written& w = WrittenOf(file);
    // A file made anew (or cut) since: its entries start at its start.
    if (::fstat(fd, &st) == 0 &&
        (st.st_dev != w.dev || st.st_ino != w.ino || st.st_size < static_cast<off_t>(w.used))) {
      w = {0, false, st.st_dev, st.st_ino};
    }
    at = w.used;
  }
  // The entries, and the empty line that ends them over an older edit's.
  line += '\n';
  bool ok = ::pwrite(fd, line.data(), line.size(), static_cast<off_t>(at)) == static_cast<ssize_t>(line.size());
  if (ok && flush != nullptr) {
    *flush = core::Flush::Start(fd, true);
  } else if (ok) {
    ok = ::fdatasync(fd) == 0;
  }
  if (!ok) *err = file + ": " + std::strerror(errno);
  ::close(fd);
  if (ok) {
    std::lock_guard<std::mutex> lock(written_mu);
    Written& w = WrittenOf(file);
    w.used = at + line.size() - 1;
    // The flush made the file's start durable with it.
    w.unsynced = false;
  }
  return ok;
}

std::string TempName() { return std::string(kTempPrefix) + core::NewId(); }

bool IsTempName(std::string_view name) { return name.starts_with(kTempPrefix); }

void JournalClear(db::EditScope scope, int64_t id, bool keep_file) {
  const std::string file = JournalPath(scope, id);
  std::lock_guard<std::mutex> lock(written_mu);
  Written& w = WrittenOf(file);
  if (keep_file) {
    const int fd = OpenJournal(file, O_WRONLY);
    if (fd >= 0 && ::pwrite(fd, "\n", 1, 0) == 1) {
      ::close(fd);
      w.used = 0;
      w.unsynced = true;
      return;
    }
    if (fd >= 0) ::close(fd);
  }
  ::unlink(file.c_str());
  w = {};
}

void JournalSync(db::EditScope scope, int64_t id) {
  const std::string file = JournalPath(scope, id);
  std::lock_guard<std::mutex> lock(written_mu);
  Written& w = WrittenOf(file);
  if (!w.unsynced) return;
  const int fd = OpenJournal(file, O_WRONLY);
  // Failing that, the file goes: settling nothing is never wrong then.
  if (fd < 0 || ::fdatasync(fd) != 0) {
    ::unlink(file.c_str());
    w = {};
  } else {
    w.unsynced = false;
  }
  if (fd >= 0) ::close(fd);
}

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
