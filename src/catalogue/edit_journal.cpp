#include "catalogue/edit_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/files.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/local_time.h"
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
  uint64_t edit = 0;  // the open edit's number, written on each of its lines
};

// Numbers of edits, rising across starts as well: of the lines that read
// whole, those of an older edit that a damaged write left behind have a
// lower one.
uint64_t NextEdit() {
  static std::atomic<uint64_t> next{static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count())};
  return next.fetch_add(1);
}

std::mutex written_mu;

Written& WrittenOf(const std::string& file) {
  static auto* all = new std::unordered_map<std::string, Written>();
  return (*all)[file];
}

std::string Sum(std::string_view entry) { return core::Sha1s(entry).substr(0, 16); }

// The entry of a journal line, or false when its checksum fails (a line
// cut short by a kill, or altered since). A line without a checksum is of
// a journal written whole, as older builds did.
bool EntryText(const std::string& line, std::string_view* entry) {
  const size_t tab = line.rfind('\t');
  *entry = line;
  if (tab == std::string::npos) return true;
  *entry = std::string_view(line).substr(0, tab);
  return std::string_view(line).substr(tab + 1) == Sum(*entry);
}

// The entry of the text of a line; false when it is none.
bool ParseEntry(std::string_view text, JournalEntry* out, uint64_t* edit) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return false;
  const json::object& o = v.as_object();
  JournalEntry e;
  auto text_of = [&](const char* k, std::string* s) {
    const json::value* x = o.if_contains(k);
    if (x == nullptr || !x->is_string()) return false;
    *s = std::string(x->as_string());
    return true;
  };
  if (!text_of("file_id", &e.file_id)) return false;
  if (o.contains("replace")) {
    const json::value* size = o.if_contains("size");
    if (!text_of("hash", &e.hash) || !text_of("from", &e.from) || !text_of("to", &e.to) || size == nullptr ||
        !size->is_int64()) {
      return false;
    }
    e.replace = true;
    e.size = size->as_int64();
  } else if (o.contains("remove")) {
    if (!text_of("remove", &e.remove) || e.remove.empty() || (o.contains("from") && !text_of("from", &e.from))) {
      return false;
    }
  } else if (!text_of("path", &e.path) || !text_of("from", &e.from) || !text_of("to", &e.to)) {
    return false;
  }
  *edit = 0;
  if (const json::value* n = o.if_contains("edit")) {
    if (!n->is_int64() || n->as_int64() < 0) return false;
    *edit = static_cast<uint64_t>(n->as_int64());
  }
  e.fresh = o.contains("fresh");
  e.album = o.contains("album");
  e.drive = o.contains("drive");
  e.own = o.contains("own");
  *out = std::move(e);
  return true;
}

// A line of a journal's last edit, as read at start.
struct Line {
  size_t number = 0;  // from 1
  std::string text;
  bool whole = false;  // its checksum holds and it reads as an entry
  uint64_t edit = 0;   // the edit that wrote it; 0 from older builds
  JournalEntry entry;
};

// The lines of the journal's last edit: up to the empty line that ends
// them, or the file's end. False when the file cannot be read.
bool ReadLines(const std::string& file, std::vector<Line>* out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string text;
  for (size_t number = 1; std::getline(in, text) && !text.empty(); ++number) {
    Line line;
    line.number = number;
    std::string_view entry;
    line.whole = EntryText(text, &entry) && ParseEntry(entry, &line.entry, &line.edit);
    line.text = std::move(text);
    out->push_back(std::move(line));
  }
  return true;
}

// Whether the edit that wrote `first` committed: its row has the new path,
// or, for a removal, is gone (for a drive's deletion, the drive's record
// is). Library rows are found by file id alone: a
// restore may take them into another library. A failed read counts as not
// committed, which keeps the disk as it is.
bool Committed(db::EditScope scope, int64_t id, const JournalEntry& first) {
  try {
    db::Conn conn = db::Acquire();
    const bool library = scope == db::EditScope::kLibrary;
    if (first.drive) {
      SQLite::Statement st(conn.get(), "select 1 from karuv_drive where id=? limit 1");
      st.bind(1, id);
      return !st.executeStep();
    }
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

// A line's text as the console may show it: bytes that are no printable
// ASCII as "?", at most 300 of them.
std::string Printable(const std::string& text) {
  std::string out = text.substr(0, 300);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  return text.size() > out.size() ? out + "..." : out;
}

// Keeps the journal `file` beside under a name of its own and tells the
// console which of its lines were set aside.
void KeepDamaged(const std::string& file, const std::vector<const Line*>& aside) {
  std::string copy = file + ".damaged-" + std::to_string(core::UnixNow());
  struct stat st {};
  for (int n = 2; ::lstat(copy.c_str(), &st) == 0; ++n) {
    copy = file + ".damaged-" + std::to_string(core::UnixNow()) + "-" + std::to_string(n);
  }
  if (::rename(file.c_str(), copy.c_str()) != 0) {
    core::LogLine("保存损坏的编辑日志失败: " + core::OsErrorText("rename", file, errno));
    copy.clear();
  }
  std::string numbers;
  for (const Line* l : aside) numbers += (numbers.empty() ? "" : ",") + std::to_string(l->number);
  core::LogLine("编辑日志已损坏: " + file + "，第 " + numbers + " 行未处理" +
                (copy.empty() ? std::string() : "，副本: " + copy));
  for (const Line* l : aside) {
    core::LogLine("未处理的编辑日志行 " + file + ":" + std::to_string(l->number) + " " + Printable(l->text));
  }
}

void Settle(db::EditScope scope, int64_t id, const std::string& file) {
  std::vector<Line> lines;
  if (!ReadLines(file, &lines)) return;
  // What reads whole of the last edit is settled; a line that does not,
  // or one of an older edit that a damaged write left, is set aside.
  uint64_t last = 0;
  for (const Line& l : lines) {
    if (l.whole) last = std::max(last, l.edit);
  }
  std::vector<JournalEntry> entries;
  std::vector<const Line*> aside;
  for (const Line& l : lines) {
    if (l.whole && l.edit == last) {
      entries.push_back(l.entry);
    } else {
      aside.push_back(&l);
    }
  }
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
    if (committed[i]) continue;
    if (!e.remove.empty()) {
      // Set aside, it goes back to its name once what took it is undone.
      if (!e.from.empty() && ::lstat(e.remove.c_str(), &st) == 0 && ::lstat(e.from.c_str(), &st) != 0) {
        std::string why;
        if (!storage::local::RenameNoReplace(e.remove, e.from, &why)) core::LogLine("还原磁盘改名失败: " + why);
      }
      continue;
    }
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
  if (aside.empty()) {
    ::unlink(file.c_str());
  } else {
    KeepDamaged(file, aside);
  }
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
  const std::string file = JournalPath(scope, id);
  const int fd = OpenJournal(file, O_WRONLY | O_CREAT);
  if (fd < 0) {
    *err = file + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  size_t at = 0;
  uint64_t edit = 0;
  {
    std::lock_guard<std::mutex> lock(written_mu);
    Written& w = WrittenOf(file);
    // A file made anew (or cut) since: its entries start at its start.
    if (::fstat(fd, &st) == 0 &&
        (st.st_dev != w.dev || st.st_ino != w.ino || st.st_size < static_cast<off_t>(w.used))) {
      w = {0, false, st.st_dev, st.st_ino};
    }
    if (w.used == 0) w.edit = NextEdit();
    at = w.used;
    edit = w.edit;
  }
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
      if (!e.from.empty()) o["from"] = e.from;
    } else {
      o["path"] = e.path;
      o["from"] = e.from;
      o["to"] = e.to;
    }
    if (e.fresh) o["fresh"] = true;
    if (e.album) o["album"] = true;
    if (e.drive) o["drive"] = true;
    if (e.own) o["own"] = true;
    o["edit"] = static_cast<int64_t>(edit);
    const std::string entry = json::serialize(o);
    line += entry;
    line += '\t';
    line += Sum(entry);
    line += '\n';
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

bool RemoveContent(const std::string& disk, const std::function<void()>& each) {
  const int e = core::RemoveAllAt(AT_FDCWD, disk, each);
  if (e == 0) return true;
  core::LogLine("删除文件失败: " + core::OsErrorText("remove", disk, e));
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
