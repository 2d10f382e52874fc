#include "offline/save_download.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/items.h"
#include "catalogue/new_entries.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"
#include "db/database.h"
#include "offline/engine.h"
#include "offline/folders.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"

namespace karuv::offline {

namespace {

using storage::Kind;

using core::Fd;

std::string ProcPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The folder that receives items: "root" has no row.
struct Receiving {
  std::string file_id = "root";
  std::string path;
  int64_t deep = 0;
  std::string name;
};

struct Entry {
  std::string name;
  bool folder = false;
};

// The entries of a folder by name in byte order; links and other kinds of
// entries are no part of a download.
bool ListEntries(int dirfd, std::vector<Entry>* out, std::string* err) {
  const int dup = ::dup(dirfd);
  DIR* dir = dup < 0 ? nullptr : ::fdopendir(dup);
  if (dir == nullptr) {
    *err = core::OsErrorText("open", "download folder", errno);
    if (dup >= 0) ::close(dup);
    return false;
  }
  ::rewinddir(dir);
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      out->push_back({name, true});
    } else if (S_ISREG(st.st_mode)) {
      out->push_back({name, false});
    }
  }
  const int saved = errno;
  ::closedir(dir);
  if (saved != 0) {
    *err = core::OsErrorText("readdir", "download folder", saved);
    return false;
  }
  std::sort(out->begin(), out->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return true;
}

// One row of the drive as a receiving folder: uid and drive_id bound first,
// then `where` (fixed text) with the rest of `params`.
bool ReadItem(SQLite::Database& db, const std::string& where, const std::vector<db::Param>& params, Receiving* out) {
  try {
    db::Stmt st(db,
                "select file_id,path,deep,name from karuv_files where uid=? and drive_id=? and " + where + " limit 1");
    db::BindAll(st.get(), params);
    if (!st->executeStep()) return false;
    out->file_id = st->getColumn(0).getString();
    out->path = st->getColumn(1).getString();
    out->deep = st->getColumn(2).getInt64();
    out->name = st->getColumn(3).getString();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("转存读取目录失败: ") + e.what());
    return false;
  }
}

// Where a local file's content comes from and goes to, and the rename.
struct Placement {
  std::string from;  // disk paths
  std::string to;
  std::function<bool(std::string*)> step;
};

class Transfer {
 public:
  Transfer(Download& d, const storage::Backend& be) : d_(d), be_(be), ctx_(be.ctx()) {}

  // `disk` is the path of the folder open as `dirfd`.
  bool Walk(int dirfd, const std::string& disk, const Receiving& recv, std::string* err) {
    std::vector<Entry> entries;
    if (!ListEntries(dirfd, &entries, err)) return false;
    for (const Entry& e : entries) {
      if (!core::IsValidName(e.name)) {
        *err = kErrSaveDownload;
        core::LogLine("转存文件名错误: " + core::ValidUtf8(e.name));
        return false;
      }
      if (e.folder) {
        if (e.name == "trash") continue;
        Receiving sub;
        if (!FolderFor(recv, e.name, &sub, err)) return false;
        Fd child(::openat(dirfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (child.get() < 0) {
          *err = core::OsErrorText("open", e.name, errno);
          return false;
        }
        if (!Walk(child.get(), disk + "/" + e.name, sub, err)) return false;
        continue;
      }
      if (e.name == ".DS_Store") continue;
      if (!PutFile(dirfd, disk, recv, e.name, err)) return false;
    }
    return true;
  }

 private:
  // The catalogue folder `name` in `recv`, made (with its storage step) when
  // there is none yet.
  bool FolderFor(const Receiving& recv, const std::string& name, Receiving* out, std::string* err) {
    db::Conn conn = db::Acquire();
    if (FindItem(conn.get(), recv, name, "folder", out)) return true;
    catalogue::TreeEdit edit(conn.get(), ctx_, catalogue::TreeEdit::kLockOnly);
    // Another writer may have made it while we waited for the lock.
    if (FindItem(conn.get(), recv, name, "folder", out)) return true;
    if (!ChildPathOk(recv, name, err)) return false;
    const std::string id = core::NewId();
    if (id.empty()) {
      *err = storage::kErrFileId;
      return false;
    }
    std::string object;
    if (be_.kind() != Kind::kLocal) {
      if (!storage::TransferFolder(be_, recv.path, name, &object, err)) return false;
    } else {
      // Made with its row, journalled: a kill leaves both or neither.
      std::optional<std::string> disk =
          storage::local::ItemDiskPath(ctx_.policy_path(), ctx_.user_id(), recv.path + "/" + name);
      if (!disk) {
        *err = kErrSaveDownload;
        return false;
      }
      if (!catalogue::PlaceFolder(edit, id, recv.path + "/" + name, *disk, err)) return false;
    }
    out->file_id = id;
    out->path = recv.path + "/" + name;
    out->deep = recv.deep + 1;
    out->name = name;
    catalogue::NewItem item;
    item.file_id = id;
    item.name = name;
    item.type = "folder";
    item.object = object;
    if (!AddAndCommit(edit, conn.get(), recv, &item, "begin failed", err)) return false;
    if (be_.kind() != Kind::kUpyun && !storage::IsS3Family(be_.kind())) {
      core::LogLine("新建文件夹:" + name);
    }
    return true;
  }

  bool PutFile(int dirfd, const std::string& disk, const Receiving& recv, const std::string& name, std::string* err) {
    {
      db::Conn conn = db::Acquire();
      Receiving found;
      if (FindItem(conn.get(), recv, name, "file", &found)) return true;
    }
    if (!ChildPathOk(recv, name, err)) return false;
    Fd src(core::OpenReadableAt(dirfd, name));
    if (src.get() < 0) {
      *err = core::OsErrorText("open", name, errno);
      return false;
    }
    return storage::OnServerDisk(be_.kind()) ? PutLocal(dirfd, disk, src.get(), recv, name, err)
                                             : PutCloud(src.get(), recv, name, err);
  }

  // Same file system: hashed where it lies, then renamed into place (no
  // byte is written). Across file systems: copied beside the users' folders
  // first, then renamed in.
  bool PutLocal(int dirfd, const std::string& disk, int src, const Receiving& recv, const std::string& name,
                std::string* err) {
    const std::string catalogue_path = recv.path + "/" + name;
    std::optional<std::string> target =
        storage::local::ItemDiskPath(ctx_.policy_path(), ctx_.user_id(), catalogue_path);
    std::optional<std::string> folder = storage::local::ItemDiskPath(ctx_.policy_path(), ctx_.user_id(), recv.path);
    if (!target || !folder) {
      *err = kErrSaveDownload;
      return false;
    }
    if (!storage::local::MakeDirs(*folder, err)) return false;
    struct stat s_src {};
    struct stat s_dst {};
    if (::fstat(src, &s_src) != 0 || ::stat(folder->c_str(), &s_dst) != 0) {
      *err = core::OsErrorText("stat", *folder, errno);
      return false;
    }
    std::string temp;  // the copy, when the download lies on another file system
    if (s_src.st_dev != s_dst.st_dev) {
      temp = ctx_.policy_path() + "/.offline-" + core::NewId();
      if (!storage::local::CopyFile(ProcPath(src), temp, err)) {
        ::unlink(temp.c_str());
        return false;
      }
    }
    std::string hash;
    if (!core::GetSha1(temp.empty() ? ProcPath(src) : temp, &hash, err)) {
      if (!temp.empty()) ::unlink(temp.c_str());
      return false;
    }
    struct stat hashed {};
    ::stat(temp.empty() ? ProcPath(src).c_str() : temp.c_str(), &hashed);

    auto rename_in = [&](std::string* why) {
      const int rc = temp.empty() ? ::renameat(dirfd, name.c_str(), AT_FDCWD, target->c_str())
                                  : ::rename(temp.c_str(), target->c_str());
      if (rc == 0) return true;
      *why = core::OsErrorText("rename", *target, errno);
      return false;
    };
    // Undone, and after a kill settled at start-up, unless the row commits.
    const Placement place{temp.empty() ? disk + "/" + name : temp, *target, rename_in};
    const bool ok = Record(recv, name, hash, hashed.st_size, "", &place, err);
    // Gone once placed; otherwise no longer wanted.
    if (!temp.empty()) ::unlink(temp.c_str());
    if (ok) LogFile("本地转存:", name, recv);
    return ok;
  }

  bool PutCloud(int src, const Receiving& recv, const std::string& name, std::string* err) {
    struct stat st {};
    if (::fstat(src, &st) != 0) {
      *err = core::OsErrorText("stat", name, errno);
      return false;
    }
    // Refused before anything is sent; weighed again under the lock.
    if (!catalogue::HasRoom(ctx_, st.st_size)) {
      *err = core::kErrCapacity;
      return false;
    }
    const int64_t id = d_.ID;
    storage::oss::ProgressListener progress = [id](const storage::oss::ProgressEvent& ev) { OssProgress(id, ev); };
    std::string object;
    // The descriptor opened without following links is what the client reads.
    if (!storage::TransferPut(be_, ProcPath(src), recv.path, name, st.st_size, progress, &object, err)) {
      return false;
    }
    std::string hash;
    if (!core::GetSha1(ProcPath(src), &hash, err)) return false;
    if (!Record(recv, name, hash, st.st_size, object, nullptr, err)) return false;
    switch (be_.kind()) {
      case Kind::kOss:
        LogFile("OSS转存:", name, recv);
        break;
      case Kind::kObs:
        LogFile("OBS转存:", name, recv);
        break;
      case Kind::kOneDrive:
        LogFile("OneDrive转存:", name, recv);
        break;
      case Kind::kUpyun:
        LogFile("Upyun转存:", name, recv);
        break;
      case Kind::kS3:
      case Kind::kCos:
      case Kind::kQiniu:
        LogFile("S3转存:", name, recv);
        break;
      // Local files take PutLocal, and other kinds no transfer at all.
      case Kind::kLocal:
      case Kind::kOther:
        break;
    }
    return true;
  }

  // The file's row, under the drive's lock: the name is tested again there,
  // then `place` (when given) puts the content where the row says.
  bool Record(const Receiving& recv, const std::string& name, const std::string& hash, int64_t size,
              const std::string& object, const Placement* place, std::string* err) {
    db::Conn conn = db::Acquire();
    catalogue::TreeEdit edit(conn.get(), ctx_, catalogue::TreeEdit::kLockOnly);
    Receiving found;
    if (FindItem(conn.get(), recv, name, "file", &found)) {
      core::LogLine("转存跳过同名文件: " + name);
      return true;
    }
    const std::string id = core::NewId();
    if (id.empty()) {
      *err = storage::kErrFileId;
      return false;
    }
    // Weighed under the drive's edit, so transfers at once (and the drive's
    // other writes) never pass the capacity together. A cloud object sent
    // already goes again.
    if (!catalogue::HasRoom(ctx_, size)) {
      *err = core::kErrCapacity;
      if (!object.empty()) {
        storage::FileRow sent;
        sent.uid = ctx_.user_id();
        sent.name = name;
        sent.path = recv.path + "/" + name;
        sent.object = object;
        sent.size = size;
        storage::DeleteForGood(be_, {sent}, {});
      }
      return false;
    }
    const std::string path = recv.path + "/" + name;
    if (place && !edit.PlaceNew({id, path, place->from, place->to}, place->step, err)) return false;
    catalogue::NewItem item;
    item.file_id = id;
    item.name = name;
    item.content_hash = hash;
    item.size = size;
    item.object = object;
    // A transfer into a folder named "trash" files its rows as trashed.
    item.status = recv.name == "trash" ? 0 : 1;
    return AddAndCommit(edit, conn.get(), recv, &item, storage::kErrFileId, err);
  }

  // The row added in `recv` and committed under `edit`; on a failure the edit
  // is undone (a placed file moved back) and `err` gets the reason, or
  // `unsaid` when none was given.
  bool AddAndCommit(catalogue::TreeEdit& edit, SQLite::Database& db, const Receiving& recv, catalogue::NewItem* item,
                    const char* unsaid, std::string* err) {
    std::string werr;
    if (edit.Begin() && catalogue::AddItem(db, Scope(), Parent(recv), item, &werr) && edit.Commit(&werr)) return true;
    edit.Abort();
    *err = werr.empty() ? unsaid : werr;
    return false;
  }

  catalogue::TreeScope Scope() const { return catalogue::DriveScope(ctx_.drive.uid, ctx_.drive.id); }
  static catalogue::ParentFolder Parent(const Receiving& recv) { return {recv.file_id, recv.path, recv.deep}; }

  // A row of this owner and drive named `name` of `type` in `recv`, in any status.
  bool FindItem(SQLite::Database& db, const Receiving& recv, const std::string& name, const char* type,
                Receiving* out) {
    return ReadItem(db, "p_file_id=? and name=? and type=?", {ctx_.drive.uid, ctx_.drive.id, recv.file_id, name, type},
                    out);
  }

  // The catalogue path of a new item must stay inside the user's folder.
  bool ChildPathOk(const Receiving& recv, const std::string& name, std::string* err) {
    if (core::SafeJoin("/", recv.path + "/" + name)) return true;
    *err = kErrSaveDownload;
    return false;
  }

  static void OssProgress(int64_t id, const storage::oss::ProgressEvent& ev) {
    std::string err;
    switch (ev.kind) {
      case storage::oss::ProgressKind::kStarted:
        core::PrintLine("Transfer Started, ConsumedBytes: " + std::to_string(ev.consumed) + ", TotalBytes " +
                        std::to_string(ev.total) + ".");
        break;
      case storage::oss::ProgressKind::kData:
        // A zero total has no percentage to report.
        if (ev.total > 0) {
          db::Exec("update karuv_download set zcpersent=? where id=?", {ev.consumed * 100 / ev.total, id}, &err);
        }
        break;
      case storage::oss::ProgressKind::kCompleted:
        core::PrintLine("\nTransfer Completed, ConsumedBytes: " + std::to_string(ev.consumed) + ", TotalBytes " +
                        std::to_string(ev.total) + ".");
        db::Exec("update karuv_download set zcpersent=100 where id=?", {id}, &err);
        break;
      case storage::oss::ProgressKind::kFailed:
        core::PrintLine("\nTransfer Failed, ConsumedBytes: " + std::to_string(ev.consumed) + ", TotalBytes " +
                        std::to_string(ev.total) + ".");
        break;
    }
  }

  static void LogFile(const char* head, const std::string& name, const Receiving& recv) {
    core::LogLine(std::string(head) + " " + name + " pfileid: " + recv.file_id);
  }

  Download& d_;
  const storage::Backend& be_;
  const storage::DriveContext& ctx_;
};

void SetErrorStatus(Download& d, const std::string& text) {
  d.Zcstatus = 3;
  d.Error = text;
  std::string err;
  db::Exec("update karuv_download set zcstatus=3,error=? where id=?", {text, d.ID}, &err);
}

// The receiving folder of the download; false when it is no folder of the drive.
bool ReceivingFolder(const storage::DriveContext& ctx, const std::string& pfileid, Receiving* out) {
  if (pfileid == "root") {
    *out = Receiving{};
    return true;
  }
  db::Conn conn = db::Acquire();
  return ReadItem(conn.get(), "file_id=? and type='folder'", {ctx.drive.uid, ctx.drive.id, pfileid}, out);
}

// The dispatch by kind, the walk and the completion. `changed` is false when
// the transfer ends without a change (a kind it does not serve).
bool SaveDownloadedFiles(Download& d, bool* changed, std::string* err) {
  *changed = true;
  storage::DriveContext ctx;
  if (!storage::ReadDriveContext(d.Driveid, std::to_string(d.UID), &ctx, err)) return false;
  const Kind kind = storage::KindOf(ctx.kind());
  if (!storage::IsSupported(kind) || (kind == Kind::kOneDrive && ctx.ploy.name != "onedrive")) {
    *changed = false;
    return true;
  }
  if (!IsDownloadFolder(d.Parent)) {
    *err = kErrDownloadDir;
    return false;
  }
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, err)) return false;
  Receiving recv;
  std::string why;
  bool ok = ReceivingFolder(ctx, d.Pfileid, &recv);
  Fd root(ok ? OpenDownloadFolder(d.Parent) : -1);
  if (ok && root.get() < 0) {
    why = core::OsErrorText("open", d.Parent, errno);
    ok = false;
  }
  if (ok) {
    Transfer t(d, be);
    ok = t.Walk(root.get(), d.Parent, recv, &why);
  }
  if (!ok) {
    if (!why.empty()) core::LogLine("转存失败: " + why);
    // A refusal for want of room says so on every kind.
    *err = why != core::kErrCapacity && (storage::OnServerDisk(kind) || why.empty()) ? kErrSaveDownload : why;
    return false;
  }
  std::string rerr;
  if (!RemoveDownloadFolder(d.Parent, &rerr)) {
    core::LogLine("无法删除离线下载临时目录[" + d.Parent + "], " + rerr);
  }
  d.Zcstatus = 1;
  d.Zcpersent = 100;
  return db::Exec("update karuv_download set zcstatus=1,zcpersent=100 where id=?", {d.ID}, err);
}

}  // namespace

void SaveDownload(Download d) {
  if (d.Status != kComplete && d.Zcstatus != 0) return;
  bool changed = true;
  std::string err;
  if (!SaveDownloadedFiles(d, &changed, &err)) {
    core::PrintLine("转存文件失败 " + err);
    SetErrorStatus(d, err);
  }
}

void StartSaveDownload(Download d) {
  RunTask([d = std::move(d)]() mutable { SaveDownload(std::move(d)); });
}

}  // namespace karuv::offline
