#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "accounts/handlers.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"
#include "storage/kinds/local/local.h"
#include "storage/writes.h"

namespace karuv::library {

namespace json = boost::json;

boost::json::object ToJson(const Library& lib) {
  json::object o;
  if (lib.id != 0) o["id"] = lib.id;
  if (lib.uid != 0) o["uid"] = lib.uid;
  if (!lib.name.empty()) o["name"] = lib.name;
  if (!lib.path.empty()) o["path"] = lib.path;
  if (lib.addtime != 0) o["addtime"] = lib.addtime;
  if (lib.status != 0) o["status"] = lib.status;
  if (!lib.mname.empty()) o["mname"] = lib.mname;
  return o;
}

std::optional<int64_t> ParseLibId(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || text[0] == '-' || text[0] == '+') {
    return std::nullopt;
  }
  return v;
}

bool ReadLibrary(SQLite::Database& db, int64_t id, Library* out) {
  try {
    db::Stmt st(db, "select id,uid,name,path,addtime,status from karuv_library where id=?");
    st->bind(1, id);
    if (!st->executeStep()) return false;
    out->id = st->getColumn(0).getInt64();
    out->uid = st->getColumn(1).getInt64();
    out->name = st->getColumn(2).getString();
    out->path = st->getColumn(3).getString();
    out->addtime = st->getColumn(4).getInt64();
    out->status = st->getColumn(5).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("资料库: ") + e.what());
    return false;
  }
}

bool ReadLibrary(SQLite::Database& db, std::string_view id, Library* out) {
  const std::optional<int64_t> n = ParseLibId(id);
  return n && ReadLibrary(db, *n, out);
}

std::optional<std::string> DiskPath(const Library& lib, std::string_view rel) {
  return core::SafeJoin(lib.path, rel);
}

bool IsListColumn(std::string_view column) {
  static constexpr std::array<std::string_view, 21> kColumns = {
      "libid",        "file_id",  "p_file_id",    "name",         "file_extension", "addtime",
      "updatetime",   "status",   "category",     "content_hash", "content_hash_name",
      "content_type", "download_url", "size",     "thumbnail",    "type",
      "url",          "labels",   "path",         "share",        "favorite"};
  return std::find(kColumns.begin(), kColumns.end(), column) != kColumns.end();
}

bool IsLibFilesColumn(std::string_view column) {
  // The drive table's columns with libid in place of drive_id.
  if (column == "libid") return true;
  return column != "drive_id" && catalogue::IsFilesColumn(column);
}

void FillCover(const http::Request& req, catalogue::Files* row) {
  row->cover.clear();
  if (row->category == "images" && core::IsCoverImageExt(row->file_extension)) {
    row->cover = http::GetDomainURL(req) + "/d/thumb/" + row->content_hash;
  }
}

bool ValidItemName(std::string_view name) { return core::IsValidName(name); }

std::optional<http::Reply> ReadNewItemBody(const http::Request& req, std::string_view extra_key,
                                           NewItemBody* out) {
  if (!accounts::BindTextObject(req, {{"name", &out->name},
                                      {"libid", &out->libid},
                                      {"p_file_id", &out->p_file_id},
                                      {"type", &out->type},
                                      {extra_key, &out->extra}})) {
    return http::Msg(-1, catalogue::kMsgBindFailed, 400);
  }
  if (out->name.empty() || out->libid.empty() || out->p_file_id.empty()) {
    return http::Msg(-1, kErrParams);
  }
  if (!ValidItemName(out->name)) return http::Msg(-1, kErrBadName);
  // A folder called "trash" would be taken for the bin by the disk layout.
  if (out->name == "trash") return http::Msg(-1, kErrTrashName);
  return std::nullopt;
}

int64_t UserId(const http::Request& req) {
  return ParseLibId(req.user_id).value_or(0);
}

// ---- LibEdit ----

namespace {

std::vector<int64_t> Sorted(std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// Whether `from` and the folder that would hold `to` lie on different file
// systems.
bool AcrossFileSystems(const std::string& from, const std::string& to) {
  struct stat a {};
  struct stat b {};
  const std::string parent = to.substr(0, to.rfind('/') == std::string::npos ? 0 : to.rfind('/'));
  if (::lstat(from.c_str(), &a) != 0) return false;
  if (::stat(parent.empty() ? "." : parent.c_str(), &b) != 0) return false;
  return a.st_dev != b.st_dev;
}

void RemoveQuietly(const std::string& path) {
  std::string why;
  if (!storage::local::RemoveAll(path, &why)) core::LogLine("删除文件失败: " + why);
}

}  // namespace

LibEdit::LibEdit(SQLite::Database& db, std::vector<int64_t> libids, Start start)
    : db_(db),
      renames_(db::EditScope::kLibrary,
               [&libids] {
                 libids = Sorted(std::move(libids));
                 return libids.empty() ? 0 : libids.front();
               }()) {
  for (int64_t id : libids) locks_.emplace_back(db::EditScope::kLibrary, id);
  if (start == kBegin) txn_.emplace(db_);
}

LibEdit::~LibEdit() { Abort(); }

bool LibEdit::Begin() {
  if (!txn_) txn_.emplace(db_);
  return txn_->ok();
}

bool LibEdit::Move(const std::string& file_id, const std::string& new_path,
                   const std::string& from, const std::string& to, bool across,
                   std::string* err) {
  if (across && AcrossFileSystems(from, to)) {
    if (!CopyTreeExclusive(from, to, err)) return false;
    copies_.push_back(to);
    sources_.push_back(from);
    return true;
  }
  return renames_.Run({file_id, new_path, from, to},
                      [&](std::string* e) { return storage::local::RenameNoReplace(from, to, e); },
                      err);
}

bool LibEdit::Commit(std::string* err) {
  if (done_) return false;
  done_ = true;
  if (!Begin() || !txn_->Commit(err)) {
    renames_.Undo();
    for (const std::string& c : copies_) RemoveQuietly(c);
    locks_.clear();
    return false;
  }
  removed_all_ = renames_.Keep();
  // The sources of copies go after the reply: each is first renamed aside in
  // its own folder (one step, no catalogue row names it), so nothing that
  // takes its old name meanwhile is touched.
  for (const std::string& src : sources_) {
    const std::string aside = src.substr(0, src.rfind('/') + 1) + ".karuv-gone-" + core::NewId();
    std::string why;
    if (!storage::local::RenameNoReplace(src, aside, &why)) {
      RemoveQuietly(src);
      continue;
    }
    storage::RunInBackground([aside] { RemoveQuietly(aside); });
  }
  locks_.clear();
  return true;
}

void LibEdit::Abort() {
  if (done_) return;
  done_ = true;
  std::string why;
  if (txn_ && txn_->ok() && !txn_->Rollback(&why)) core::LogLine("撤销失败: " + why);
  renames_.Undo();
  for (const std::string& c : copies_) RemoveQuietly(c);
  locks_.clear();
}

// ---- Copies across file systems ----

namespace {

bool CopyFileAt(int src_dir, const char* name, int dst_dir, const char* dst_name,
                std::string* err) {
  const int in = ::openat(src_dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) {
    *err = core::OsErrorText("open", name, errno);
    return false;
  }
  const int out =
      ::openat(dst_dir, dst_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    *err = core::OsErrorText("create", dst_name, errno);
    ::close(in);
    return false;
  }
  bool ok = true;
  // Allocated only when the kernel can't copy: a buffer per thread would
  // hold a MiB in every thread of the process.
  constexpr size_t kBlock = 1 << 20;
  std::unique_ptr<char[]> buf;
  for (;;) {
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      // No kernel copy between these file systems: plain reads and writes.
      if (!buf) buf = std::make_unique<char[]>(kBlock);
      n = ::read(in, buf.get(), kBlock);
      for (ssize_t done = 0; n > 0 && done < n;) {
        const ssize_t w = ::write(out, buf.get() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          n = -1;
          break;
        }
        done += w;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = core::OsErrorText("copy", dst_name, errno);
      ok = false;
    }
    if (n <= 0) break;
  }
  ::close(in);
  if (::close(out) != 0 && ok) {
    *err = core::OsErrorText("close", dst_name, errno);
    ok = false;
  }
  return ok;
}

bool CopyDirAt(int src_dir, const char* name, int dst_dir, const char* dst_name, int depth,
               std::string* err) {
  if (depth > 1000) {
    *err = "folder too deep";
    return false;
  }
  if (::mkdirat(dst_dir, dst_name, 0777) != 0) {
    *err = core::OsErrorText("mkdir", dst_name, errno);
    return false;
  }
  const int from = ::openat(src_dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (from < 0) {
    *err = core::OsErrorText("open", name, errno);
    return false;
  }
  const int to = ::openat(dst_dir, dst_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (to < 0) {
    *err = core::OsErrorText("open", dst_name, errno);
    ::close(from);
    return false;
  }
  DIR* dir = ::fdopendir(from);
  if (dir == nullptr) {
    *err = core::OsErrorText("opendir", name, errno);
    ::close(from);
    ::close(to);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    const dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) {
        *err = core::OsErrorText("readdir", name, errno);
        ok = false;
      }
      break;
    }
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links, sockets, pipes and devices stay behind.
    if (S_ISDIR(st.st_mode)) {
      ok = CopyDirAt(::dirfd(dir), de->d_name, to, de->d_name, depth + 1, err);
    } else if (S_ISREG(st.st_mode)) {
      ok = CopyFileAt(::dirfd(dir), de->d_name, to, de->d_name, err);
    }
  }
  ::closedir(dir);
  ::close(to);
  return ok;
}

}  // namespace

int OpenParentBelow(const Library& lib, std::string_view rel, std::string* leaf) {
  const std::string text(rel);
  const size_t slash = text.rfind('/');
  *leaf = slash == std::string::npos ? text : text.substr(slash + 1);
  if (!ValidItemName(*leaf) || !DiskPath(lib, rel)) {
    errno = EINVAL;
    return -1;
  }
  return core::OpenBelow(lib.path, slash == std::string::npos ? "" : text.substr(0, slash),
                         O_RDONLY | O_DIRECTORY);
}

bool CopyFileBelow(const Library& lib, std::string_view src_rel, std::string_view dst_rel,
                   std::string* err) {
  std::string src_leaf;
  std::string dst_leaf;
  const int src_dir = OpenParentBelow(lib, src_rel, &src_leaf);
  if (src_dir < 0) {
    *err = core::OsErrorText("open", src_rel, errno);
    return false;
  }
  const int dst_dir = OpenParentBelow(lib, dst_rel, &dst_leaf);
  if (dst_dir < 0) {
    *err = core::OsErrorText("open", dst_rel, errno);
    ::close(src_dir);
    return false;
  }
  const bool ok = CopyFileAt(src_dir, src_leaf.c_str(), dst_dir, dst_leaf.c_str(), err);
  // A file this copy created but could not fill goes.
  if (!ok && (err->starts_with("copy ") || err->starts_with("close "))) {
    ::unlinkat(dst_dir, dst_leaf.c_str(), 0);
  }
  ::close(src_dir);
  ::close(dst_dir);
  return ok;
}

bool WriteFileBelow(const Library& lib, std::string_view rel, std::string_view content,
                    std::string* err) {
  std::string leaf;
  const int dir = OpenParentBelow(lib, rel, &leaf);
  if (dir < 0) {
    *err = core::OsErrorText("open", rel, errno);
    return false;
  }
  const int fd =
      ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  ::close(dir);
  if (fd < 0) {
    *err = core::OsErrorText("open", rel, errno);
    return false;
  }
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *err = core::OsErrorText("write", rel, errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    *err = core::OsErrorText("close", rel, errno);
    return false;
  }
  return true;
}

std::string LinkName(std::string_view name) { return core::PercentEncode(name, "-_.~"); }

bool CopyTreeExclusive(const std::string& from, const std::string& to, std::string* err) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) {
    *err = core::OsErrorText("stat", from, errno);
    return false;
  }
  const size_t slash = to.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : to.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? to : to.substr(slash + 1);
  const int dst_dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dst_dir < 0) {
    *err = core::OsErrorText("open", parent, errno);
    return false;
  }
  struct stat there {};
  if (::fstatat(dst_dir, leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
    *err = core::OsErrorText("create", to, EEXIST);
    ::close(dst_dir);
    return false;
  }
  bool ok = false;
  if (S_ISDIR(st.st_mode)) {
    ok = CopyDirAt(AT_FDCWD, from.c_str(), dst_dir, leaf.c_str(), 0, err);
  } else if (S_ISREG(st.st_mode)) {
    ok = CopyFileAt(AT_FDCWD, from.c_str(), dst_dir, leaf.c_str(), err);
  } else {
    *err = "not a file or folder: " + from;
  }
  ::close(dst_dir);
  // What this copy made goes.
  if (!ok) RemoveQuietly(to);
  return ok;
}

}  // namespace karuv::library
