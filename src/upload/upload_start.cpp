/*
 * Answers the request that begins an upload or makes a folder. CreateFiles binds and tests the
 * fields, reads the drive context and branches on the type. A folder is recorded and, where the
 * storage keeps a tree, made there too. A file first passes the name, size, capacity and parent
 * tests, and then takes the first way that fits: a copy of a file with the same hash, a chunk list
 * for a drive on the server's disk, or a direct upload to the cloud service. Status 1 in a reply
 * means the item exists already, status 2 that chunks are still to be sent.
 */
#include "upload/upload_start.h"

#include <boost/json.hpp>

#include "catalogue/edit.h"
#include "catalogue/new_entries.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "db/database.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "upload/chunks.h"
#include "upload/new_items.h"

namespace karuv::transfer {

namespace json = boost::json;

namespace {

using http::Refuse;

// All fields stay text as the client sent them. The size becomes a number only in CheckFileStart,
// and the direct upload passes the text on unchanged.
struct StartRequest {
  std::string name;
  std::string driveid;
  std::string p_file_id;
  std::string type;
  std::string filesize;
  std::string filehash;
};

// Three cases: a drive that does not keep its tree by path gets a row and nothing else, one on the
// server's disk gets a folder through the journalled edit, and the remaining ones get a folder
// made through the backend.
http::Reply CreateFolder(const StartRequest& r, const storage::DriveContext& ctx) {
  // The object stores keep rows only.
  const bool on_storage = storage::KeepsTreeByPath(ctx);
  storage::Backend be;
  std::string err;
  // When the tree is not kept by path the backend is never opened, so nothing below may use it in
  // that case.
  if (on_storage && !storage::Backend::Open(ctx, storage::Use::kRequest, &be, &err)) {
    return Refuse(err);
  }
  catalogue::NewItem row;
  row.p_file_id = r.p_file_id;
  row.name = r.name;
  row.type = "folder";
  catalogue::RecordTexts texts;
  texts.clash = core::kErrFolderExists;
  texts.insert = "添加失败";
  std::string msg;
  // A local folder is made with its row, journalled: a failure or a kill
  // leaves both or neither.
  const bool ok = catalogue::RecordNewItemWith(
      ctx, &row, texts,
      [&](catalogue::TreeEdit& edit, const catalogue::ParentFolder& parent, catalogue::NewItem* out, std::string* m) {
        // Drawn before the folder is placed, because PlaceFolder needs the id along with the path.
        out->file_id = core::NewId();
        if (out->file_id.empty()) {
          *m = storage::kErrFileId;
          return false;
        }
        if (!storage::OnServerDisk(ctx)) {
          // The first test short-circuits for drives with rows only: it yields true without
          // touching the unopened backend.
          return !on_storage || storage::CreateUploadFolder(be, parent.path, r.name, &out->object, m);
        }
        std::optional<std::string> disk = storage::local::ItemDiskPath(ctx.policy_path(), ctx.user_id(), out->path);
        // Preset for the case that ItemDiskPath returns nothing: PlaceFolder is then not called,
        // and the log still names the path.
        std::string why = "refused path " + out->path;
        if (disk && catalogue::PlaceFolder(edit, out->file_id, out->path, *disk, &why)) return true;
        core::Log(storage::kErrLocalFolder, why);
        *m = storage::kErrLocalFolder;
        return false;
      },
      nullptr, &msg);
  if (!ok) return Refuse(msg);
  json::object data;
  data["fileid"] = row.file_id;
  data["name"] = r.name;
  data["pfileid"] = r.p_file_id;
  data["type"] = "folder";
  json::object o;
  o["status"] = 1;
  o["msg"] = "添加成功";
  o["fileid"] = row.file_id;
  o["data"] = std::move(data);
  return http::SortedJsonReply(o);
}

// The source of an instant upload: a file of the drive with the content hash
// (any folder, also in the trash).
bool FindSource(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& hash, storage::FileRow* src,
                catalogue::NewItem* copied) {
  try {
    // Several files may share the hash, and any one serves because only its content is wanted;
    // without an order the choice is not fixed. The drive id keeps files of other drives out.
    SQLite::Statement st(db,
                         "select id,uid,file_id,name,file_extension,category,content_hash,"
                         "content_hash_name,size,type,labels,path,object "
                         "from karuv_files where content_hash=? and drive_id=? limit 1");
    db::BindAll(st, {hash, ctx.drive.id});
    if (!st.executeStep()) return false;
    // The indexes follow the select list, so a column added in the middle shifts all those after
    // it. Columns 7 and 10 go to the new row instead of the source.
    src->id = st.getColumn(0).getInt64();
    src->uid = st.getColumn(1).getString();
    src->file_id = st.getColumn(2).getString();
    src->name = st.getColumn(3).getString();
    src->file_extension = st.getColumn(4).getString();
    src->category = st.getColumn(5).getString();
    src->content_hash = st.getColumn(6).getString();
    copied->content_hash_name = st.getColumn(7).getString();
    src->size = st.getColumn(8).getInt64();
    src->type = st.getColumn(9).getString();
    copied->labels = st.getColumn(10).getString();
    src->path = st.getColumn(11).getString();
    src->object = st.getColumn(12).getString();
  } catch (const SQLite::Exception& e) {
    core::LogLine(std::string("查询秒传文件失败: ") + e.what());
    // A failed query counts as no source found, so the start carries on as an ordinary upload. The
    // outputs may be half filled at this point and must not be read after false.
    return false;
  }
  // The copy shares the source's content; its name columns are its own.
  copied->content_hash = src->content_hash;
  copied->size = src->size;
  copied->type = src->type;
  return true;
}

// The row arrives by value with the source's content columns filled by FindSource; the name,
// parent and id of the new file are added here.
http::Reply InstantUpload(const StartRequest& r, const storage::Backend& be, const storage::FileRow& source,
                          catalogue::NewItem row) {
  const storage::DriveContext& ctx = be.ctx();
  row.p_file_id = r.p_file_id;
  row.name = r.name;
  // Saved across DeriveNameColumns and put back afterwards, so the row keeps the source's value
  // whatever that call writes to the column.
  const std::string hash_name = row.content_hash_name;
  catalogue::DeriveNameColumns(&row);
  row.content_hash_name = hash_name;
  catalogue::RecordTexts texts;
  texts.insert = "秒传失败";
  // Weighed again under the drive's lock: instant uploads side by side
  // each see the copies before them.
  texts.weigh = true;
  std::string msg;
  // A local copy is written under a temporary name and takes its own with
  // its row, journalled: a failure or a kill leaves no part of it.
  const bool ok = catalogue::RecordNewItemWith(
      ctx, &row, texts,
      [&](catalogue::TreeEdit& edit, const catalogue::ParentFolder& parent, catalogue::NewItem* out, std::string* m) {
        out->file_id = core::NewId();
        if (out->file_id.empty()) {
          *m = storage::kErrFileId;
          return false;
        }
        // The inner callback gives InstantCopy a way to write a local target through the edit,
        // which ties the written file to the row's id and path.
        return storage::InstantCopy(be, source, parent.path, r.name, &out->object, m,
                                    [&](const std::string& target, const storage::FillStep& fill, std::string* e) {
                                      return edit.PlaceWritten(out->file_id, out->path, target, fill, e);
                                    });
      },
      nullptr, &msg);
  if (!ok) return Refuse(msg);
  json::object o;
  o["status"] = 1;
  o["msg"] = "秒传成功";
  o["fileid"] = row.file_id;
  o["drivetype"] = storage::DriveTypeOf(be.kind());
  return http::SortedJsonReply(o);
}

// The tests of a file start, in their order; false with the reply text.
// `size` is the declared size that passed the capacity test.
bool CheckFileStart(const StartRequest& r, const storage::DriveContext& ctx, catalogue::ParentFolder* parent,
                    int64_t* size, std::string* msg) {
  // The order of the tests decides which text a client sees when several fail: a taken name is
  // reported before a bad size, and a missing parent comes last. The capacity test needs the
  // parsed size, so it cannot move up.
  db::Conn conn = db::Acquire();
  SQLite::Database& db = conn.get();
  if (NameTaken(db, ctx, r.p_file_id, r.name)) {
    *msg = catalogue::kErrFileExists;
    return false;
  }
  if (!ParseFileSize(r.filesize, size)) {
    *msg = kErrParams;
    return false;
  }
  // StartFile builds the chunk folder from the same four arguments, so a change to them here must
  // be made there as well.
  if (!HasRoomForUpload(ctx, *size, DriveChunkDir(ctx, r.p_file_id, r.filehash, r.name))) {
    *msg = catalogue::kErrCapacity;
    return false;
  }
  if (!ReadParentFolder(db, ctx, r.p_file_id, parent)) {
    *msg = catalogue::kErrParent;
    return false;
  }
  return true;
}

http::Reply StartFile(const StartRequest& r, const storage::DriveContext& ctx, const http::Request& req) {
  catalogue::ParentFolder parent;
  int64_t size = 0;
  std::string msg;
  if (!CheckFileStart(r, ctx, &parent, &size, &msg)) return Refuse(msg);
  const storage::Kind kind = storage::KindOf(ctx.kind());
  if (!storage::IsSupported(kind)) return Refuse(storage::kErrUploadKind);
  storage::Backend be;
  std::string err;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err);
  // Must come before the lookup: an empty hash would match any row of the drive whose hash column
  // is empty and hand out that file's content.
  if (r.filehash.empty()) return Refuse(kErrParams);
  // Only server-disk drives go on to make a chunk folder, whose name is derived from these same
  // three values.
  if (storage::OnServerDisk(kind) && !JoinsToOneName({r.p_file_id, r.filehash, r.name})) {
    return Refuse(kErrParams);
  }

  storage::FileRow source;
  catalogue::NewItem copied;
  bool found = false;
  {
    // The block gives the connection back before the copy or the direct upload begins, so it is
    // not held during that work.
    db::Conn conn = db::Acquire();
    found = FindSource(conn.get(), ctx, r.filehash, &source, &copied);
  }
  if (found) return InstantUpload(r, be, source, std::move(copied));

  if (storage::OnServerDisk(kind)) {
    const std::string dir = DriveChunkDir(ctx, r.p_file_id, r.filehash, r.name);
    std::vector<std::string> names;
    // The chunks are held to the size that passed the capacity test, which
    // counts against the drive until the upload ends.
    if (!StartWeighedChunks(ctx, dir, size, &names, &msg)) return Refuse(msg);
    json::object o;
    o["status"] = 2;
    o["chunkList"] = json::value_from(names);
    o["drivetype"] = "local";
    return http::SortedJsonReply(o);
  }

  // Refused before StartDirectUpload, so no upload is begun on the service that would need more
  // parts than allowed.
  if (storage::UploadsInSignedParts(kind) && storage::PartCount(r.filesize) > storage::kMaxParts) {
    return Refuse(kErrParams);
  }
  storage::DirectUploadRequest direct;
  direct.parent_file_id = r.p_file_id;
  direct.parent_path = parent.path;
  direct.name = r.name;
  direct.filesize = r.filesize;
  const storage::DirectUploadStart start = storage::StartDirectUpload(be, direct, storage::LinkEnv::From(req));
  return http::SortedJsonReply(storage::ToJson(start));
}

}  // namespace

http::Reply CreateFiles(http::Request& req) {
  StartRequest r;
  if (!http::BindTexts(req, {{"name", &r.name},
                             {"driveid", &r.driveid},
                             {"p_file_id", &r.p_file_id},
                             {"type", &r.type},
                             {"filesize", &r.filesize},
                             {"filehash", &r.filehash}})) {
    return http::Msg(-1, "数据提交错误", 400);
  }
  // Type, size and hash are not required here because a folder needs neither of the last two;
  // StartFile tests them for files, and an empty type falls through to the refusal at the end.
  if (r.name.empty() || r.driveid.empty() || r.p_file_id.empty()) return Refuse(kErrParams);
  if (!core::IsValidName(r.name)) return Refuse(core::kErrBadName);
  // Refused in every folder, not just at the top of the drive, where the WebDAV handler treats
  // this name as the trash folder.
  if (r.name == "trash") return Refuse(core::kErrTrashName);
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(r.driveid, req.user_id, &ctx, &err)) return Refuse(err);
  if (r.type == "folder") return CreateFolder(r, ctx);
  if (r.type == "file") return StartFile(r, ctx, req);
  return Refuse(storage::kErrUploadKind);
}

}  // namespace karuv::transfer
