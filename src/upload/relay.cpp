/*
 * Stores a file that arrives whole in a multipart form and answers with its new file id. Both
 * handlers take the same path: read the form, test its fields, read the drive context, open the
 * backend, then call RecordNewItem with a callback that sends the bytes and draws the id. The
 * callback writes the object and file id into the row it is given, so the reply is built only
 * after RecordNewItem has returned true. Every failure on the way becomes a refusal with its text.
 */
#include "upload/relay.h"

#include <boost/json.hpp>

#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "db/database.h"
#include "storage/backend.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "upload/form.h"
#include "upload/new_items.h"

namespace karuv::transfer {

namespace json = boost::json;

namespace {

// Also the answer when the form does not parse, since ReadRelayForm returns the same false for
// both cases; only the log line tells them apart.
constexpr const char* kErrNoFile = "请上传文件";
constexpr const char* kErrUpload = "上传文件错误";

using http::Refuse;

// The file pointer stays null until ReadRelayForm succeeds. RelayRow and both handlers dereference
// it without a test, so they may touch it only after that call has returned true.
struct RelayForm {
  UploadForm form;
  const http::MultipartPart* file = nullptr;
  std::string filename;
  std::string filesize;
  std::string pfileid;
  std::string driveid;
  std::string filehash;
  std::string filetype;
};

// The form with its file part; false when there is none.
bool ReadRelayForm(const http::Request& req, RelayForm* f) {
  std::string err;
  if (!f->form.Parse(req, &err) || (f->file = f->form.File("file")) == nullptr) {
    core::LogLine("请上传文件: " + (err.empty() ? std::string("http: no such file") : err));
    return false;
  }
  f->filename = f->form.Value("filename");
  f->filesize = f->form.Value("filesize");
  f->pfileid = f->form.Value("pfileid");
  f->driveid = f->form.Value("driveid");
  f->filehash = f->form.Value("filehash");
  f->filetype = f->form.Value("filetype");
  return true;
}

// Relays record what arrived: the part's bytes, the client's type.
catalogue::NewItem RelayRow(const RelayForm& f) {
  catalogue::NewItem row = catalogue::FileItem(f.pfileid, f.filename);
  row.content_type = f.filetype;
  // The declared filesize only has to be non-empty and is not recorded: a form that says 10 but
  // carries 2048 bytes gives a row of size 2048.
  row.size = static_cast<int64_t>(f.file->data.size());
  return row;
}

http::Reply Relayed(const std::string& file_id) {
  json::object o;
  o["status"] = 1;
  o["msg"] = "上传文件成功";
  o["fileid"] = file_id;
  return http::SortedJsonReply(o);
}

// The file id is drawn once the content is stored.
bool DrawId(catalogue::NewItem* row, std::string* msg) {
  row->file_id = core::NewId();
  if (!row->file_id.empty()) return true;
  *msg = storage::kErrFileId;
  return false;
}

}  // namespace

http::Reply UploadOneDriveFile(http::Request& req) {
  RelayForm f;
  if (!ReadRelayForm(req, &f)) return Refuse(kErrNoFile);
  // The file type is not among the required fields, so an empty one goes into the row as it is.
  if (f.filename.empty() || f.filesize.empty() || f.pfileid.empty() || f.driveid.empty() || f.filehash.empty() ||
      !core::IsValidName(f.filename)) {
    return Refuse(kErrParams);
  }
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(f.driveid, req.user_id, &ctx, &err)) return Refuse(err);
  if (ctx.ploy.id == 0 || ctx.ploy.name != "onedrive" || storage::KindOf(ctx.kind()) != storage::Kind::kOneDrive) {
    return Refuse(storage::kErrOneDrivePolicy);
  }
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err);

  catalogue::NewItem row = RelayRow(f);
  // FindSource in upload_start.cpp looks files up by this column, so filling it lets a later start
  // with the same hash on this drive find the row.
  row.content_hash = f.filehash;
  std::string msg;
  const bool ok = catalogue::RecordNewItem(
      ctx, &row, catalogue::RecordTexts{},
      [&](const catalogue::ParentFolder& parent, catalogue::NewItem* out, std::string* m) {
        // The path depends on the parent's path, which is known only inside the callback, so it
        // cannot be built earlier.
        const std::string item = storage::NewItemPath(ctx.policy_path(), ctx.user_id(), parent.path, f.filename);
        std::string why;
        if (!storage::RelayOneDrive(be, item, f.file->data, &why)) {
          core::LogLine("上传文件错误: " + why);
          *m = kErrUpload;
          return false;
        }
        out->object = item;
        return DrawId(out, m);
      },
      nullptr, &msg);
  if (!ok) return Refuse(msg);
  return Relayed(row.file_id);
}

http::Reply UploadOssFile(http::Request& req) {
  RelayForm f;
  if (!ReadRelayForm(req, &f)) return Refuse(kErrNoFile);
  // The hash may be empty here, as nothing further down this route uses it.
  if (f.filename.empty() || f.filesize.empty() || f.pfileid.empty() || f.driveid.empty() ||
      !core::IsValidName(f.filename) || f.filename == "trash") {
    return Refuse(kErrParams);
  }
  storage::DriveContext ctx;
  std::string err;
  if (!storage::ReadDriveContext(f.driveid, req.user_id, &ctx, &err)) return Refuse(err);
  if (storage::KindOf(ctx.kind()) != storage::Kind::kOss) {
    return Refuse(storage::kErrDriveContext);
  }
  {
    // The parent read here is thrown away; it only refuses an unknown folder before any bytes go
    // out. The block ends the connection's life before the backend is opened and the upload runs.
    db::Conn conn = db::Acquire();
    catalogue::ParentFolder parent;
    if (!ReadParentFolder(conn.get(), ctx, f.pfileid, &parent)) return Refuse(catalogue::kErrParent);
  }
  storage::Backend be;
  if (!storage::Backend::Open(ctx, storage::Use::kUpload, &be, &err)) return Refuse(err);

  catalogue::NewItem row = RelayRow(f);
  row.content_hash_name.clear();
  std::string msg;
  const bool ok = catalogue::RecordNewItem(
      ctx, &row, catalogue::RecordTexts{},
      [&](const catalogue::ParentFolder&, catalogue::NewItem* out, std::string* m) {
        std::string why;
        // Unlike the OneDrive route, no path is built here: RelayOss receives the plain file name
        // and fills in the object itself.
        if (!storage::RelayOss(be, f.filename, f.file->data, &out->object, &why)) {
          core::LogLine("上传文件错误: " + why);
          *m = kErrUpload;
          return false;
        }
        return DrawId(out, m);
      },
      nullptr, &msg);
  if (!ok) return Refuse(msg);
  return Relayed(row.file_id);
}

}  // namespace karuv::transfer
