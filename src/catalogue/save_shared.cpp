#include "catalogue/save_shared.h"

#include <boost/json.hpp>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "catalogue/files.h"
#include "catalogue/items.h"
#include "catalogue/membership.h"
#include "catalogue/new_entries.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/text.h"
#include "db/database.h"
#include "db/shares.h"
#include "storage/backend.h"
#include "storage/drive_context.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"

namespace karuv::catalogue {

namespace json = boost::json;

namespace {

constexpr const char* kSaved = "转存文件成功";
constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrNoTarget = "请选择转存文件夹";
constexpr const char* kErrGroup = "获取用户分组失败";
constexpr const char* kErrShares = "获取分享文件失败";
constexpr const char* kErrSharesExpired = "有分享文件已过期，请刷新页面重试";
constexpr const char* kErrSharesPolicy = "有其他存储策略的文件，暂不支持跨策略转存";
constexpr const char* kErrShare = "获取分享文件失败1";
constexpr const char* kErrShareExpired = "分享已过期";
constexpr const char* kErrSharePolicy = "暂不支持跨策略转存";
constexpr const char* kErrOutside = "获取分享文件失败2";
constexpr const char* kErrItems = "文件错误";
constexpr const char* kErrSameFolder = "不能移动到当前文件夹";
constexpr const char* kErrTarget = "移入文件夹错误";
constexpr const char* kErrInsert = "转存文件失败1";
constexpr const char* kErrSourcePolicy = "转存文件失败2";
constexpr const char* kErrByteCopy = "转存文件失败3";
constexpr const char* kErrObjectCopy = "复制object失败";
constexpr const char* kErrKind = "暂不支持的策略";
// Deeper trees than this are no real folder.
constexpr int kMaxDepth = 1000;

constexpr const char* kSourceColumns =
    "id,uid,drive_id,file_id,p_file_id,name,file_extension,category,content_hash,content_hash_name,"
    "content_type,size,type,labels,path,object";

using http::Refuse;

using core::Log;

// The target drive of a save with the clients the request made; kept by
// the background tasks.
struct SaveJob {
  storage::DriveContext ctx;
  storage::Backend be;
  storage::Kind kind = storage::Kind::kOther;
};

// Where a new row goes: its parent's id, path and depth.
struct Place {
  std::string parent_id;
  std::string path;  // "" at the top of the drive
  int64_t deep = 0;
};

std::optional<std::string> UserRoot(const storage::DriveContext& ctx, std::string_view uid) {
  return storage::local::UserDir(ctx.policy_path(), uid);
}

std::string NewObject(const SaveJob& job, const Files& src, const Place& at, const std::string& name) {
  return storage::SaveObject(job.be, ToFileRow(src), at.path, name);
}

bool InsertRow(SQLite::Database& db, const SaveJob& job, const Files& src, const std::string& file_id, const Place& at,
               const std::string& name, const std::string& object, std::string* err) {
  NewItem item;
  item.file_id = file_id;
  item.name = name;
  item.type = src.type;
  item.content_hash = src.content_hash;
  item.size = src.size;
  item.labels = src.labels;
  item.object = object;
  // A saved item keeps the columns of the shared one.
  item.named = true;
  item.file_extension = src.file_extension;
  item.category = src.category;
  item.content_type = src.content_type;
  item.content_hash_name = src.content_hash_name;
  return AddItem(db, DriveScope(job.ctx.drive.uid, job.ctx.drive.id), {at.parent_id, at.path, at.deep}, &item, err);
}

// Disk entries a save made on a local drive, removed again when it does
// not commit, so that disk and catalogue keep telling the same tree.
class MadeOnDisk {
 public:
  // A folder counts only when this save created it.
  bool Folder(const std::string& p, std::string* err) {
    const bool existed = core::AnythingAt(p);
    if (!storage::local::MakeDirs(p, err)) return false;
    if (!existed) made_.push_back(p);
    return true;
  }
  void Keep() { made_.clear(); }
  ~MadeOnDisk() {
    std::string why;
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) storage::local::RemoveAll(*it, &why);
  }

 private:
  std::vector<std::string> made_;
};

// Copies the content of one item into place on a local drive: folders are
// made, files copied from the source owner's folder without following links,
// under a temporary name first. Both are journalled in the edit as new
// content of the row `new_id`, so that neither outlives an edit that does
// not commit, a kill included.
bool CopyLocal(TreeEdit& edit, const SaveJob& job, const Files& src, const Place& at, const std::string& name,
               const std::string& new_id, MadeOnDisk* made, const char** failure, std::string* why) {
  std::optional<std::string> root = UserRoot(job.ctx, job.ctx.user_id());
  std::optional<std::string> folder = root ? core::SafeJoin(*root, at.path) : std::nullopt;
  std::optional<std::string> dest = folder ? core::SafeJoin(*folder, name) : std::nullopt;
  if (!dest) {
    *failure = kErrInsert;
    *why = "refused path " + at.path + "/" + name;
    return false;
  }
  const std::string path = at.path + "/" + name;
  if (src.IsFolder()) {
    *failure = kErrInsert;
    // A folder that is there already is used as it is, and stays.
    return PlaceFolder(edit, new_id, path, *dest, why);
  }
  std::optional<std::string> source_root = UserRoot(job.ctx, src.uid);
  if (!source_root) {
    *failure = kErrSourcePolicy;
    *why = "no folder of user " + src.uid;
    return false;
  }
  *failure = kErrByteCopy;
  if (!made->Folder(*folder, why)) return false;
  return edit.PlaceWritten(
      new_id, path, *dest,
      [&](const std::string& temp, std::string* e) {
        const std::string leaf = temp.substr(temp.rfind('/') + 1);
        return core::CopyBelow(*source_root, src.path, *folder, "/" + leaf, e) && core::SyncFile(temp, e);
      },
      why);
}

// The live folder `file_id` of the drive's owner; "root" is the top.
bool ReadPlace(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& file_id, Place* out) {
  out->parent_id = file_id;
  if (file_id == "root") {
    out->path.clear();
    out->deep = 0;
    return true;
  }
  try {
    db::Stmt st(db,
                "SELECT path,deep FROM karuv_files WHERE file_id=? AND uid=? AND drive_id=? AND status=1 AND "
                "type='folder' ORDER BY id LIMIT 1");
    db::BindAll(*st, {file_id, ctx.drive.uid, ctx.drive.id});
    if (!st->executeStep()) return false;
    out->path = st->getColumn(0).getString();
    out->deep = st->getColumn(1).getInt64();
    return true;
  } catch (const SQLite::Exception& e) {
    Log("转存目标", e.what());
    return false;
  }
}

// The live rows below a folder of the sharer's drive, in table order.
bool ReadChildren(SQLite::Database& db, const std::string& uid, const std::string& drive_id,
                  const std::string& folder_id, std::vector<Files>* out) {
  try {
    db::Stmt st(db, std::string("SELECT ") + kSourceColumns +
                        " FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND status=1 ORDER BY id");
    db::BindAll(*st, {uid, drive_id, folder_id});
    while (st->executeStep()) out->push_back(FilesFromRow(*st));
    return true;
  } catch (const SQLite::Exception& e) {
    Log("读取文件夹失败", e.what());
    return false;
  }
}

// The name `name` takes in the folder, also against names this save has
// already given there.
std::string NameIn(SQLite::Database& db, const storage::DriveContext& ctx, const Files& src, const Place& at,
                   const std::set<std::string>& given) {
  return FreeName(src.name, src.file_extension, src.IsFolder(), static_cast<std::time_t>(core::UnixNow()),
                  [&](const std::string& candidate) {
                    return given.count(candidate) > 0 ||
                           NameTaken(db, ctx.drive.uid, ctx.drive.id, "p_file_id=?", {at.parent_id}, candidate);
                  });
}

// OneDrive folder creation refuses a name that a task beside it has just
// made; a second try finds the folder.
bool EnsureOneDriveFolder(const SaveJob& job, const std::string& path, std::string* why) {
  return job.be.graph()->EnsureFolder({}, path, why) || job.be.graph()->EnsureFolder({}, path, why);
}

// The copy of a file's content; on OneDrive tried twice for the same reason.
bool CopyContent(const SaveJob& job, const Files& src, const Place& at, const std::string& name,
                 const std::string& object, std::string* why) {
  const storage::FileRow row = ToFileRow(src);
  if (storage::SaveCopy(job.be, row, at.path, name, object, why)) return true;
  return job.kind == storage::Kind::kOneDrive && storage::SaveCopy(job.be, row, at.path, name, object, why);
}

// ---- The folder copiers ----

// Copies what lies below the source folder into the saved folder
// `new_folder_id`, depth first, one child at a time under the drive's edit.
// The saved folder is read again for each child, so that a rename or move
// of it meanwhile is followed; once it is gone the copy ends. A failure
// ends this folder's level; the rows written before stay.
void CopyFolder(const std::shared_ptr<SaveJob>& job, const Files& source, const std::string& new_folder_id, int depth,
                std::unordered_set<std::string>* seen) {
  if (depth > kMaxDepth || !seen->insert(source.file_id).second) return;
  std::vector<Files> children;
  {
    db::Conn conn = db::Acquire();
    ReadChildren(conn.get(), source.uid, source.drive_id, source.file_id, &children);
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const Files& child = children[i];
    if (storage::OnServerDisk(job->kind)) core::PrintLine(std::to_string(i));
    std::string new_id;
    {
      db::Conn conn = db::Acquire();
      TreeEdit edit(conn.get(), job->ctx, TreeEdit::kLockOnly);
      Place at;
      if (!ReadPlace(conn.get(), job->ctx, new_folder_id, &at)) {
        Log("转存文件夹已不存在", new_folder_id);
        return;
      }
      const std::string name = NameIn(conn.get(), job->ctx, child, at, {});
      new_id = core::NewId();
      if (new_id.empty()) {
        Log("转存文件失败", storage::kErrFileId);
        return;
      }
      const std::string object = NewObject(*job, child, at, name);
      MadeOnDisk made;
      std::string why;
      if (storage::OnServerDisk(job->kind)) {
        const char* failure = nullptr;
        if (!CopyLocal(edit, *job, child, at, name, new_id, &made, &failure, &why)) {
          Log(child.IsFolder() ? "新建文件夹失败" : "copyfile", why);
          // A folder that can't be made is left out with its content.
          if (child.IsFolder()) continue;
          return;
        }
      } else if (storage::ObjectIsItemPath(job->kind) && child.IsFolder()) {
        if (!EnsureOneDriveFolder(*job, object, &why)) {
          Log("创建文件夹失败", why);
          return;
        }
      } else if (!child.IsFolder() && !CopyContent(*job, child, at, name, object, &why)) {
        Log("复制文件失败", why);
        return;
      }
      if (!edit.Begin() || !InsertRow(conn.get(), *job, child, new_id, at, name, object, &why) || !edit.Commit(&why)) {
        Log("转存文件失败", why);
        return;
      }
      made.Keep();
    }
    if (child.IsFolder()) CopyFolder(job, child, new_id, depth + 1, seen);
  }
}

// A saved folder's background task: on OneDrive the folder itself is made
// first, then its content is copied.
void SaveFolderContent(const std::shared_ptr<SaveJob>& job, const Files& source, const std::string& new_id,
                       const std::string& object) {
  if (storage::ObjectIsItemPath(job->kind)) {
    std::string why;
    if (!EnsureOneDriveFolder(*job, object, &why)) {
      Log("创建文件夹失败", why);
      return;
    }
  }
  std::unordered_set<std::string> seen;
  CopyFolder(job, source, new_id, 0, &seen);
}

// ---- The request ----

struct Body {
  std::vector<std::string> file_ids;
  std::string driveid, p_file_id, to_file_id, shareid;
};

// Values of the wrong type, and a missing shareid, are refused.
std::optional<http::Reply> ReadBody(http::Request& req, Body* b) {
  json::object o;
  if (!http::BindBody(req, http::BodyForm::kObject, &o)) return http::Msg(-1, kMsgBindFailed, 400);
  auto text = [&](const char* key, std::string* out, bool required) {
    const json::value* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return !required;
    if (!v->is_string()) return false;
    out->assign(v->as_string());
    return true;
  };
  const json::value* ids = o.if_contains("file_ids");
  if (ids != nullptr && !ids->is_null() && !http::TextList(o, "file_ids", &b->file_ids)) return Refuse(kErrParams);
  if (!text("driveid", &b->driveid, false) || !text("p_file_id", &b->p_file_id, false) ||
      !text("to_file_id", &b->to_file_id, false) || !text("shareid", &b->shareid, true)) {
    return Refuse(kErrParams);
  }
  if (b->file_ids.empty() || b->driveid.empty() || b->p_file_id.empty()) return Refuse(kErrParams);
  if (b->to_file_id.empty()) return Refuse(kErrNoTarget);
  core::PrintLine(core::JsonEncode(o));
  return std::nullopt;
}

// The live rows named in `ids` (a bound list) meeting `where`, in table order.
bool ReadSources(SQLite::Database& db, const std::string& where, const std::vector<db::Param>& head,
                 const std::vector<std::string>& ids, std::vector<Files>* out) {
  try {
    std::unordered_set<int64_t> seen;
    for (size_t start = 0; start < ids.size(); start += kIdBatch) {
      const size_t n = std::min(kIdBatch, ids.size() - start);
      SQLite::Statement st(db, std::string("SELECT ") + kSourceColumns + " FROM karuv_files WHERE status=1 AND " +
                                   where + " AND file_id IN (" + db::Placeholders(n) + ") ORDER BY id");
      std::vector<db::Param> params = head;
      for (size_t i = 0; i < n; ++i) params.emplace_back(ids[start + i]);
      db::BindAll(st, params);
      while (st.executeStep()) {
        Files f = FilesFromRow(st);
        if (seen.insert(f.id).second) out->push_back(std::move(f));
      }
    }
  } catch (const SQLite::Exception& e) {
    Log("读取转存文件失败", e.what());
    return false;
  }
  std::stable_sort(out->begin(), out->end(), [](const Files& a, const Files& b) { return a.id < b.id; });
  return true;
}

struct ShareHit {
  std::string file_id;
  int64_t endtime = 0;
  int64_t ployid = 0;
};

// The items the save takes: shared items themselves (top level) or the
// picked items of the folder being browsed inside a share. A refusal is
// the reply to send.
std::optional<http::Reply> SelectItems(SQLite::Database& db, const http::Request& req, const Body& b, int64_t group,
                                       int64_t target_ployid, std::vector<Files>* items) {
  const int64_t now = core::UnixNow();
  const std::string shares =
      std::string(
          "SELECT CAST(s.file_id AS TEXT),s.endtime,d.ployid FROM karuv_share s JOIN karuv_drive d ON "
          "d.id=s.drive_id WHERE s.uid<>? AND s.libid=0 AND ") +
      db::kAddressedToCaller;
  std::vector<ShareHit> hits;
  if (b.shareid.empty()) {
    try {
      for (size_t start = 0; start < b.file_ids.size(); start += kIdBatch) {
        const size_t n = std::min(kIdBatch, b.file_ids.size() - start);
        SQLite::Statement st(db, shares + " AND s.file_id IN (" + db::Placeholders(n) + ") ORDER BY s.id");
        std::vector<db::Param> params{req.user_id, req.user_id, group};
        for (size_t i = 0; i < n; ++i) params.emplace_back(b.file_ids[start + i]);
        db::BindAll(st, params);
        while (st.executeStep()) {
          hits.push_back({st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64()});
        }
      }
    } catch (const SQLite::Exception& e) {
      Log("读取分享失败", e.what());
      return Refuse(kErrShares);
    }
    if (hits.empty()) return Refuse(kErrShares);
    std::vector<std::string> shared;
    for (const ShareHit& h : hits) {
      if (db::IsExpired(h.endtime, now)) return Refuse(kErrSharesExpired);
      if (h.ployid != target_ployid) return Refuse(kErrSharesPolicy);
      shared.push_back(h.file_id);
    }
    if (!ReadSources(db, "1=1", {}, shared, items) || items->empty()) return Refuse(kErrItems);
    return std::nullopt;
  }
  // Inside a share: the browsed folder must lie in it.
  ShareHit hit;
  bool found = false;
  try {
    SQLite::Statement st(db, shares +
                                 " AND s.share_id=? AND EXISTS (SELECT 1 FROM karuv_files f WHERE "
                                 "f.file_id=CAST(s.file_id AS TEXT)) ORDER BY s.id LIMIT 1");
    db::BindAll(st, {req.user_id, req.user_id, group, b.shareid});
    if (st.executeStep()) {
      hit = {st.getColumn(0).getString(), st.getColumn(1).getInt64(), st.getColumn(2).getInt64()};
      found = true;
    }
  } catch (const SQLite::Exception& e) {
    Log("读取分享失败", e.what());
  }
  if (!found) return Refuse(kErrShare);
  if (db::IsExpired(hit.endtime, now)) return Refuse(kErrShareExpired);
  if (hit.ployid != target_ployid) return Refuse(kErrSharePolicy);
  if (!panduanfolder(b.p_file_id, hit.file_id)) return Refuse(kErrOutside);
  if (!ReadSources(db, "p_file_id=?", {b.p_file_id}, b.file_ids, items) || items->empty()) return Refuse(kErrItems);
  return std::nullopt;
}

}  // namespace

int64_t getfoldersize(SQLite::Database& db, int64_t uid, int64_t drive_id, const std::string& folder_file_id) {
  int64_t total = 0;
  std::unordered_set<std::string> seen{folder_file_id};
  std::vector<std::string> folders{folder_file_id};
  try {
    while (!folders.empty()) {
      const std::string folder = std::move(folders.back());
      folders.pop_back();
      db::Stmt st(db,
                  "SELECT file_id,type,size FROM karuv_files WHERE uid=? AND drive_id=? AND p_file_id=? AND status=1");
      db::BindAll(*st, {uid, drive_id, folder});
      while (st->executeStep()) {
        if (st->getColumn(1).getString() == "file") {
          const int64_t size = st->getColumn(2).getInt64();
          if (__builtin_add_overflow(total, size, &total)) total = INT64_MAX;
        } else {
          std::string id = db::ColumnText(st->getColumn(0));
          if (seen.insert(id).second) folders.push_back(std::move(id));
        }
      }
    }
  } catch (const SQLite::Exception& e) {
    Log("统计文件夹大小失败", e.what());
  }
  return total;
}

http::Reply FilesZhuancun(http::Request& req) {
  Body b;
  if (auto refused = ReadBody(req, &b)) return std::move(*refused);
  auto job = std::make_shared<SaveJob>();
  std::string err;
  if (!storage::ReadDriveContext(b.driveid, req.user_id, &job->ctx, &err)) return Refuse(err);
  job->kind = storage::KindOf(job->ctx.kind());

  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  // Every check below reads the drive as it stands under its edit.
  TreeEdit edit(db, job->ctx, TreeEdit::kLockOnly);
  int64_t group = 0;
  if (!db::ReadCallerGroup(req.user_id, &group)) return Refuse(kErrGroup);
  std::vector<Files> items;
  if (auto refused = SelectItems(db, req, b, group, job->ctx.drive.ployid, &items)) return std::move(*refused);
  for (const Files& item : items) {
    if (item.p_file_id == b.to_file_id && b.to_file_id != "root") return Refuse(kErrSameFolder);
  }
  int64_t needed = 0;
  for (const Files& item : items) {
    int64_t size = item.size;
    if (item.IsFolder()) {
      auto uid = core::ParseInt(item.uid);
      auto drive = core::ParseInt(item.drive_id);
      size = uid && drive ? getfoldersize(db, *uid, *drive, item.file_id) : 0;
    }
    if (__builtin_add_overflow(needed, size, &needed)) needed = INT64_MAX;
  }
  if (!HasRoom(job->ctx, needed)) return Refuse(kErrCapacity);
  Place at;
  if (!ReadPlace(db, job->ctx, b.to_file_id, &at)) return Refuse(kErrTarget);
  if (!storage::Backend::Open(job->ctx, storage::Use::kRequest, &job->be, &err)) return Refuse(err);
  if (!storage::IsSupported(job->kind)) return Refuse(kErrKind);

  // Names and content first, under the edit alone: copies reach the disk or
  // a service and can't be undone by a rollback.
  struct Saved {
    const Files* source;
    std::string file_id, name, object;
  };
  std::vector<Saved> saved;
  std::set<std::string> given;
  MadeOnDisk made;
  for (const Files& item : items) {
    Saved s{&item, core::NewId(), NameIn(db, job->ctx, item, at, given), ""};
    if (s.file_id.empty()) return Refuse(storage::kErrFileId);
    given.insert(s.name);
    s.object = NewObject(*job, item, at, s.name);
    std::string why;
    if (storage::OnServerDisk(job->kind)) {
      const char* failure = nullptr;
      if (!CopyLocal(edit, *job, item, at, s.name, s.file_id, &made, &failure, &why)) {
        Log(failure, why);
        return Refuse(failure);
      }
    } else if (!storage::CopiesAfterCommit(job->kind) && !item.IsFolder() &&
               !CopyContent(*job, item, at, s.name, s.object, &why)) {
      Log(kErrObjectCopy, why);
      return Refuse(kErrObjectCopy);
    }
    saved.push_back(std::move(s));
  }
  if (!edit.Begin()) return Refuse(kErrTxnBegin);
  for (const Saved& s : saved) {
    if (!InsertRow(db, *job, *s.source, s.file_id, at, s.name, s.object, &err)) {
      Log(kErrInsert, err);
      return Refuse(kErrInsert);
    }
  }
  // Background work in the order of the items, once committed.
  for (const Saved& s : saved) {
    const Files source = *s.source;
    if (source.IsFolder()) {
      edit.AfterCommit(
          [job, source, id = s.file_id, object = s.object] { SaveFolderContent(job, source, id, object); });
    } else if (storage::CopiesAfterCommit(job->kind)) {
      edit.AfterCommit([job, source, at, name = s.name, object = s.object] {
        std::string why;
        if (!CopyContent(*job, source, at, name, object, &why)) Log("复制文件失败", why);
      });
    }
  }
  if (!edit.Commit(&err)) return Refuse(err);
  made.Keep();
  return http::Msg(1, kSaved);
}

}  // namespace karuv::catalogue
