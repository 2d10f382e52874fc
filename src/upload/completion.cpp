#include "upload/completion.h"

#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "core/cache_store.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/text.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "thumbs/thumbs.h"
#include "upload/chunks.h"
#include "upload/new_items.h"
#include "upload/weigh_stored.h"

namespace karuv::transfer {

namespace json = boost::json;

namespace {

using http::Refuse;

http::Reply Completed(const std::string& file_id) {
  json::object o;
  o["status"] = 1;
  o["fileid"] = file_id;
  return http::SortedJsonReply(o);
}

struct Completion {
  std::string hash;
  std::string filename;
  std::string filesize;
  std::string p_file_id;
  std::string driveid;
  int64_t size = 0;
};

// ---- Local merge ----

http::Reply MergeLocal(const Completion& c, const storage::DriveContext& ctx) {
  if (!core::IsValidName(c.filename) || !JoinsToOneName({c.p_file_id, c.hash, c.filename})) {
    return Refuse(kErrParams);
  }
  const std::string dir = DriveChunkDir(ctx, c.p_file_id, c.hash, c.filename);
  std::string msg;
  if (!FindChunkDir(dir, &msg)) return Refuse(msg);
  {
    db::Conn conn = db::Acquire();
    if (NameTaken(conn.get(), ctx, c.p_file_id, c.filename)) return Refuse(catalogue::kErrFileExists);
  }
  // The merge lands in the policy's root folder, beside every user folder on
  // the same file system, where no scan of a user's folder sees it; the
  // rename under the edit lock puts it in place.
  const std::string root = ctx.policy_path();
  std::string why;
  if (root.empty() || !storage::local::MakeDirs(root, &why)) {
    core::LogLine("创建文件夹失败: " + why);
    return Refuse(kErrMkdir);
  }
  MergedFile merged;
  // No more bytes than the start declared and weighed.
  if (!MergeChunks(dir, root, SizeBound::kDeclared, &merged, &msg)) return Refuse(msg);

  catalogue::NewItem row = catalogue::FileItem(c.p_file_id, c.filename);
  row.content_hash = merged.sha1;
  row.size = merged.size;
  row.file_id = core::NewId();
  if (row.file_id.empty()) return Refuse(storage::kErrFileId);
  std::string target;
  catalogue::RecordTexts texts;
  texts.weigh = true;
  const bool ok = catalogue::RecordNewItemWith(
      ctx, &row, texts,
      [&](catalogue::TreeEdit& edit, const catalogue::ParentFolder& parent, catalogue::NewItem* out, std::string* m) {
        std::optional<std::string> folder = storage::local::ItemDiskPath(ctx.policy_path(), ctx.user_id(), parent.path);
        std::optional<std::string> file = storage::local::ItemDiskPath(ctx.policy_path(), ctx.user_id(), out->path);
        std::string e;
        if (!folder || !file) {
          *m = kErrParams;
          return false;
        }
        core::LogLine("合并文件到 " + *folder);
        if (!storage::local::MakeDirs(*folder, &e)) {
          core::LogLine("创建文件夹失败: " + e);
          *m = kErrMkdir;
          return false;
        }
        // A file of that name on the disk that the catalogue does not hold
        // is replaced: the result holds exactly the chunks' bytes. The
        // rename is journalled, so that the file goes unless its row
        // commits.
        const auto rename_in = [&](std::string* why) {
          if (::rename(merged.temp_path.c_str(), file->c_str()) == 0) return true;
          *why = core::OsErrorText("rename", *file, errno);
          return false;
        };
        if (!edit.PlaceNew(catalogue::JournalEntry::Fresh(out->file_id, out->path, merged.temp_path, *file), rename_in,
                           &e)) {
          core::LogLine("创建文件失败: " + e);
          *m = kErrCreateFile;
          return false;
        }
        merged.temp_path.clear();
        target = *file;
        return true;
      },
      nullptr, &msg);
  if (!ok) return Refuse(msg);
  if (row.category == "images" && InThumbExtensionSet(row.file_extension)) {
    StartLocalFileThumb(target, row.content_hash);
  }
  RemoveChunkDir(dir);
  return Completed(row.file_id);
}

// ---- Direct uploads ----

// The part list of a multipart completion: objects with a text `etag` and a
// whole `part_number` from 1 to 10000, at most 10000 of them.
bool ReadPartList(const json::object& body, std::vector<storage::CompletedPart>* out) {
  const json::value* v = body.if_contains("partlist");
  if (v == nullptr || !v->is_array() || v->as_array().size() > static_cast<size_t>(storage::kMaxParts)) return false;
  for (const json::value& item : v->as_array()) {
    if (!item.is_object()) return false;
    const json::object& o = item.as_object();
    const json::value* etag = o.if_contains("etag");
    const json::value* number = o.if_contains("part_number");
    if (etag == nullptr || !etag->is_string() || number == nullptr || !number->is_number()) {
      return false;
    }
    const double n = number->to_number<double>();
    if (n != std::floor(n) || n < 1 || n > static_cast<double>(storage::kMaxParts)) return false;
    out->push_back({static_cast<int64_t>(n), std::string(etag->as_string())});
  }
  return true;
}

// The pending upload of `fileid`, when it is this caller's upload of this
// file into this drive on this kind.
std::optional<storage::PendingUpload> PendingFor(const std::string& fileid, const Completion& c,
                                                 const storage::DriveContext& ctx) {
  std::optional<storage::PendingUpload> p = storage::GetPendingUpload(fileid);
  if (!p || p->drivetype != storage::DriveTypeOf(storage::KindOf(ctx.kind())) || p->userid != ctx.user_id() ||
      p->driveid != std::to_string(ctx.drive.id) || p->pfileid != c.p_file_id || p->filename != c.filename) {
    return std::nullopt;
  }
  return p;
}

http::Reply CompleteDirect(const Completion& c, const json::object& body, const storage::DriveContext& ctx) {
  const bool multipart = storage::UploadsInSignedParts(storage::KindOf(ctx.kind()));
  std::string fileid;
  if (!http::Text(body, "fileid", &fileid) || fileid.empty()) return Refuse(kErrParams);
  std::vector<storage::CompletedPart> parts;
  if (multipart && (!body.contains("uploadid") || !ReadPartList(body, &parts))) {
    return Refuse(kErrParams);
  }
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err);
  std::optional<storage::PendingUpload> pending = PendingFor(fileid, c, ctx);
  if (!pending) return Refuse(kErrPending);
  // The services want the parts in ascending order.
  std::stable_sort(parts.begin(), parts.end(),
                   [](const auto& a, const auto& b) { return a.part_number < b.part_number; });

  catalogue::NewItem row = catalogue::FileItem(c.p_file_id, c.filename);
  row.file_id = fileid;
  row.content_hash = c.hash;
  row.size = c.size;
  std::string msg;
  bool service_done = false;
  bool removed = false;
  // The size recorded and weighed is the stored object's: past the
  // capacity the object goes again.
  auto weigh_stored = [&](catalogue::NewItem* out, std::string* m) { return WeighStoredObject(be, out, &removed, m); };
  const bool ok = catalogue::RecordNewItem(
      ctx, &row, catalogue::RecordTexts{},
      [&](const catalogue::ParentFolder&, catalogue::NewItem* out, std::string* m) {
        if (pending->completed) {
          out->object = pending->key;
          return weigh_stored(out, m);
        }
        if (multipart) {
          std::string list;
          for (const auto& p : parts) {
            list += std::to_string(p.part_number) + ":" + p.etag + " ";
          }
          core::LogLine("完成分片上传 " + pending->key + " " + list);
        }
        service_done = storage::CompleteDirectUpload(be, *pending, parts, &out->object, m);
        return service_done && weigh_stored(out, m);
      },
      nullptr, &msg);
  if (removed) {
    storage::DeletePendingUpload(fileid);
    return Refuse(msg);
  }
  if (!ok && service_done && multipart) {
    // The service holds the object now and would refuse a second
    // completion: a retry only writes the row.
    pending->completed = true;
    pending->key = row.object;
    core::GlobalStore().Set(storage::PendingUploadKey(fileid), *pending, storage::kPendingUploadSeconds);
  }
  if (!ok) return Refuse(msg);
  storage::DeletePendingUpload(fileid);
  return Completed(row.file_id);
}

}  // namespace

// ---- Completion ----

http::Reply ComplateUploadv2(http::Request& req) {
  json::object body;
  if (!http::BindBody(req, http::BodyForm::kObject, &body)) return http::Msg(-1, kErrParams, 400);
  Completion c;
  if (!http::Text(body, "hash", &c.hash) || !http::Text(body, "filename", &c.filename) ||
      !http::Text(body, "filesize", &c.filesize) || !http::Text(body, "p_file_id", &c.p_file_id) ||
      !http::Text(body, "driveid", &c.driveid) || c.hash.empty() || c.filename.empty() || c.filesize.empty() ||
      c.p_file_id.empty() || c.driveid.empty() || !ParseFileSize(c.filesize, &c.size)) {
    return Refuse(kErrParams);
  }
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(c.driveid, req.user_id, &ctx, &err)) return Refuse(err);
  {
    db::Conn conn = db::Acquire();
    catalogue::ParentFolder parent;
    if (!ReadParentFolder(conn.get(), ctx, c.p_file_id, &parent)) return Refuse(catalogue::kErrParent);
  }
  const storage::Kind kind = storage::KindOf(ctx.kind());
  if (storage::OnServerDisk(kind)) return MergeLocal(c, ctx);
  // OneDrive uploads end in their own callback.
  if (storage::IsObjectStore(kind)) return CompleteDirect(c, body, ctx);
  return Refuse(storage::kErrUploadKind);
}

}  // namespace karuv::transfer
