/*
 * Carries out the changes to a drive's content, from folders, copies and uploads to edits,
 * deletions and renames, choosing the way by the backend's kind. Local drives work on disk paths
 * built from the policy path, the owner and the catalogue path; OneDrive works on item paths
 * through its client; object stores work on generated keys, partly through tables of function
 * pointers. A direct upload spans two calls: the start keeps a PendingUpload in the global store
 * under a new file id, and CompleteDirectUpload needs that record to finish. Background tasks
 * share one process-wide queue.
 */
#include "storage/writes.h"

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/cache_store.h"
#include "core/check.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"
#include "storage/backend.h"
#include "storage/kinds/local/local.h"

namespace karuv::storage {

namespace {

// At most this many background tasks run at once; a further one waits in the queue.
constexpr int kBackgroundWorkers = 4;

// "/docs/a.txt" gives "/docs" and "/a.txt" gives "", the form Child expects for the root. A path
// without a slash gives "" too.
std::string ParentPath(std::string_view catalogue_path) {
  const size_t slash = catalogue_path.rfind('/');
  if (slash == std::string_view::npos) return "";
  return std::string(catalogue_path.substr(0, slash));
}

// The parent must not end in a slash: "/docs" and "a" give "/docs/a", and the root "" gives "/a".
std::string Child(std::string_view parent_path, std::string_view name) {
  std::string p(parent_path);
  p += "/";
  p += name;
  return p;
}

// Disk path of a catalogue path of `user_id` on a local drive, or an error.
bool DiskPath(const DriveContext& ctx, std::string_view user_id, std::string_view rel, std::string* out,
              std::string* err) {
  // An empty result is a refusal: `err` then names the catalogue path and `out` stays as it was.
  // Callers chain this with && so that nothing touches the disk after a refusal.
  std::optional<std::string> p = local::ItemDiskPath(ctx.policy_path(), user_id, rel);
  if (!p) {
    *err = "refused path " + std::string(rel);
    return false;
  }
  *out = std::move(*p);
  return true;
}

// A row may belong to someone other than the user of the context, as when a share is saved. A row
// with uid "7" resolves under 7 even when the context is user 3; an empty uid falls back to 3.
std::string OwnerOf(const DriveContext& ctx, const FileRow& row) { return row.uid.empty() ? ctx.user_id() : row.uid; }

using core::Log;

std::string JoinKeys(const std::vector<std::string>& keys) {
  std::string out;
  for (const std::string& k : keys) {
    if (!out.empty()) out += ",";
    out += k;
  }
  return out;
}

// A template because the S3, OSS and OBS clients each return their own batch type with the same
// three fields. A batch that succeeded with an empty reply prints nothing.
template <class Batch>
void PrintBatch(const Batch& b) {
  if (!b.ok) {
    core::LogLine("删除对象失败: " + b.error);
  } else if (!b.reply.empty()) {
    core::LogLine("删除对象: " + b.reply);
  }
}

// What the writes ask of an object store.
struct ObjectOps {
  // Server-side copy within the bucket.
  bool (*copy)(const Backend& be, const std::string& source_key, const std::string& key, std::string* err);
  // The whole content in one request.
  bool (*put)(const Backend& be, const std::string& key, std::string_view content, std::string* err);
  // A local file, sent from the file; `progress` is heard on OSS only.
  bool (*put_file)(const Backend& be, const std::string& key, const std::string& path,
                   const oss::ProgressListener& progress, std::string* err);
  // The stored size of an object.
  bool (*size)(const Backend& be, const std::string& key, int64_t* size, std::string* err);
  // Deletes one batch of at most kDeleteBatchSize keys; failures are printed.
  void (*remove)(const Backend& be, const std::vector<std::string>& keys);
};

bool S3Copy(const Backend& be, const std::string& source_key, const std::string& key, std::string* err) {
  return be.s3().CopyObject(source_key, key, err);
}
bool S3Put(const Backend& be, const std::string& key, std::string_view content, std::string* err) {
  return be.s3().PutObject(key, content, err);
}
bool S3PutFile(const Backend& be, const std::string& key, const std::string& path, const oss::ProgressListener&,
               std::string* err) {
  return be.s3().PutObjectFile(key, path, err);
}
bool S3Size(const Backend& be, const std::string& key, int64_t* size, std::string* err) {
  return be.s3().HeadObjectSize(key, size, err);
}
void S3Remove(const Backend& be, const std::vector<std::string>& keys) {
  for (const s3::DeleteBatch& b : be.s3().DeleteObjects(keys)) PrintBatch(b);
}

// The tables are filled by position. All five members have different signatures, so functions put
// in the wrong order do not compile.
constexpr ObjectOps kS3Ops{S3Copy, S3Put, S3PutFile, S3Size, S3Remove};

// Lambdas without captures convert to function pointers, which lets the table be constexpr. Unlike
// the other stores, this one logs the keys before it asks for their deletion.
constexpr ObjectOps kOssOps{
    [](const Backend& be, const std::string& source_key, const std::string& key, std::string* err) {
      return be.oss().CopyObject(source_key, key, err);
    },
    [](const Backend& be, const std::string& key, std::string_view content, std::string* err) {
      return be.oss().PutObject(key, content, err);
    },
    [](const Backend& be, const std::string& key, const std::string& path, const oss::ProgressListener& progress,
       std::string* err) { return be.oss().UploadFile(key, path, progress, err); },
    [](const Backend& be, const std::string& key, int64_t* size, std::string* err) {
      return be.oss().HeadObjectSize(key, size, err);
    },
    [](const Backend& be, const std::vector<std::string>& keys) {
      core::LogLine("删除对象: " + JoinKeys(keys));
      for (const oss::DeleteBatch& b : be.oss().DeleteObjects(keys)) PrintBatch(b);
    }};

constexpr ObjectOps kObsOps{
    [](const Backend& be, const std::string& source_key, const std::string& key, std::string* err) {
      return be.obs().CopyObject(source_key, key, err);
    },
    [](const Backend& be, const std::string& key, std::string_view content, std::string* err) {
      return be.obs().PutObject(key, content, err);
    },
    [](const Backend& be, const std::string& key, const std::string& path, const oss::ProgressListener&,
       std::string* err) { return be.obs().UploadFile(key, path, err); },
    [](const Backend& be, const std::string& key, int64_t* size, std::string* err) {
      return be.obs().HeadObjectSize(key, size, err);
    },
    [](const Backend& be, const std::vector<std::string>& keys) {
      for (const obs::DeleteBatch& b : be.obs().DeleteObjects(keys)) PrintBatch(b);
    }};

constexpr ObjectOps kUpyunOps{
    [](const Backend& be, const std::string& source_key, const std::string& key, std::string* err) {
      return upyun::Copy(be.upyun(), source_key, key, err);
    },
    [](const Backend& be, const std::string& key, std::string_view content, std::string* err) {
      return upyun::Put(be.upyun(), key, content, "", err);
    },
    [](const Backend& be, const std::string& key, const std::string& path, const oss::ProgressListener&,
       std::string* err) { return upyun::PutFile(be.upyun(), key, path, err); },
    [](const Backend& be, const std::string& key, int64_t* size, std::string* err) {
      return upyun::FileSize(be.upyun(), key, size, err);
    },
    // Upyun deletes one file per request.
    [](const Backend& be, const std::vector<std::string>& keys) {
      for (const std::string& key : keys) {
        std::string why;
        // A failure is logged and the loop goes on, so one bad key does not keep the rest of the
        // batch from being deleted.
        if (!upyun::Delete(be.upyun(), key, &why)) Log("删除文件失败", why);
      }
    }};

// Null for the kinds that are no object store.
const ObjectOps* ObjectOpsOf(Kind kind) {
  // The switch has no default, so the compiler can warn when a new Kind is added without a choice
  // here. S3, COS and Qiniu share the S3 client and therefore one table.
  switch (kind) {
    case Kind::kOss:
      return &kOssOps;
    case Kind::kObs:
      return &kObsOps;
    case Kind::kUpyun:
      return &kUpyunOps;
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return &kS3Ops;
    case Kind::kLocal:
    case Kind::kOneDrive:
    case Kind::kOther:
      return nullptr;
  }
  return nullptr;
}

// The row of a kind the caller knows to be an object store.
const ObjectOps& StoreOps(Kind kind) {
  // Its callers come from the object-store cases of their own switches, so a null table means that
  // a switch and ObjectOpsOf disagree. The fallback keeps the returned reference valid if the
  // check returns.
  const ObjectOps* ops = ObjectOpsOf(kind);
  KARUV_CHECK(ops != nullptr, "object-store operations of a kind that is no object store");
  return ops != nullptr ? *ops : kS3Ops;
}

// Server-side copy of `source_key` to `key` on the object stores.
bool CopyObject(const Backend& be, const std::string& source_key, const std::string& key, std::string* err) {
  // Here a kind without a table is an ordinary error for the caller, where StoreOps treats it as a
  // broken assumption.
  const ObjectOps* ops = ObjectOpsOf(be.kind());
  if (ops == nullptr) {
    *err = kErrUploadKind;
    return false;
  }
  return ops->copy(be, source_key, key, err);
}

// Reads `text` as a decimal number, fractions and exponents included; 0
// when it is none or not finite.
double ReadNumber(std::string_view text) {
  // std::from_chars takes no leading plus, so one is removed first: "+1.5e3" reads as 1500. The
  // whole text has to be used up, so "12MB" and " 12" give 0, as do "inf" and values too large for
  // a double. Negative numbers pass through.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return 0;
  return v;
}

}  // namespace

// ---- Folder creation and instant upload ----

bool MakeUserFolder(const Ploy& ploy, int64_t uid, std::string* err) {
  // The other kinds need no folder made in advance, so this is a success without any request.
  if (KindOf(ploy.name) != Kind::kOneDrive) return true;
  std::shared_ptr<onedrive::Client> client = onedrive::NewClient(ploy, err);
  if (!client) {
    *err = kErrOneDriveClient;
    return false;
  }
  // Slashes are cut at both ends: "/data/" becomes "data", and "/" becomes empty, which places the
  // folder under "root". The new folder is named by the user id in decimal.
  std::string_view parent = ploy.path;
  while (!parent.empty() && parent.front() == '/') parent.remove_prefix(1);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return client->CreateFolder({}, parent.empty() ? "root" : parent, std::to_string(uid), err);
}

// Only OneDrive fills `object`; it stays empty after success on the other kinds. Local failures
// are logged and answered with a fixed text, while those of OneDrive reach the caller in their own
// words.
bool CreateUploadFolder(const Backend& be, std::string_view parent_path, std::string_view name, std::string* object,
                        std::string* err) {
  const DriveContext& ctx = be.ctx();
  const std::string uid = ctx.user_id();
  object->clear();
  switch (be.kind()) {
    case Kind::kLocal: {
      std::string path;
      std::string why;
      // A path where something already stands counts as done, so asking for the same folder twice
      // succeeds.
      if (!DiskPath(ctx, uid, Child(parent_path, name), &path, &why) ||
          (!core::AnythingAt(path) && !local::MakeDirs(path, &why))) {
        Log("新建文件夹失败", why);
        *err = kErrLocalFolder;
        return false;
      }
      return true;
    }
    case Kind::kOneDrive: {
      std::string why;
      if (!be.graph()->CreateFolder({}, ItemFolder(ctx.policy_path(), uid, parent_path), name, &why)) {
        *err = why;
        return false;
      }
      *object = NewItemPath(ctx.policy_path(), uid, parent_path, name);
      return true;
    }
    // Buckets hold no folders.
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
    case Kind::kOther:
      return true;
  }
  return true;
}

namespace {

// The local byte copy of `src` to `dst`, through `place` when given.
bool CopyLocal(const std::string& src, const std::string& dst, const LocalPlacer& place, std::string* err) {
  // With `place`, the copy is handed over as a function that writes to whatever path it is given,
  // which need not be `dst`. The bytes are synced there before it reports success, so `place` can
  // act on a finished file.
  if (!place) return local::CopyFile(src, dst, err);
  return place(
      dst, [&](const std::string& at, std::string* e) { return local::CopyFile(src, at, e) && core::SyncFile(at, e); },
      err);
}

}  // namespace

// Copies the stored content of an existing row instead of receiving it again. The source is read
// under its own owner and the copy is placed under the user of the context. The cause of a failure
// goes to the log, the caller gets one fixed text, and `object` is then unchanged.
bool InstantCopy(const Backend& be, const FileRow& source, std::string_view parent_path, std::string_view name,
                 std::string* object, std::string* err, const LocalPlacer& place) {
  const DriveContext& ctx = be.ctx();
  const std::string uid = ctx.user_id();
  std::string why;
  bool ok = false;
  std::string new_object;
  switch (be.kind()) {
    case Kind::kLocal: {
      std::string src;
      std::string dst;
      // The first step that fails stops the chain, so `why` tells of that step. `new_object` stays
      // empty, because a local file is found by its catalogue path.
      ok = DiskPath(ctx, OwnerOf(ctx, source), source.path, &src, &why) &&
           DiskPath(ctx, uid, Child(parent_path, name), &dst, &why) && CopyLocal(src, dst, place, &why);
      break;
    }
    case Kind::kOneDrive:
      ok = be.graph()->CopyItem({}, source.object, ItemFolder(ctx.policy_path(), uid, parent_path), name, &why);
      // The new item path is computed from the same folder and name that the copy was given, not
      // read from the reply.
      if (ok) new_object = NewItemPath(ctx.policy_path(), uid, parent_path, name);
      break;
    case Kind::kOther:
      why = kErrUploadKind;
      break;
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      // The key is made before the copy but reaches `object` only after it succeeded, so a caller
      // does not record a key that was never written.
      new_object = NewObjectKey(ctx.policy_path(), name);
      ok = CopyObject(be, source.object, new_object, &why);
      break;
  }
  if (!ok) {
    Log("秒传文件失败", why);
    *err = kErrInstantCopy;
    return false;
  }
  *object = std::move(new_object);
  return true;
}

// ---- Direct uploads ----

int64_t PartCount(std::string_view filesize) {
  // A size that is unreadable or below 1 gives 0 parts. Others round up: a single byte is 1 part,
  // and two and a half slices are 3.
  const double size = ReadNumber(filesize);
  if (size < 1) return 0;
  const double parts = std::ceil(size / static_cast<double>(core::kUploadSlice));
  // Compared while still a double, since converting a value such as 1e300 to int64_t would be
  // undefined. kMaxParts + 1 is the mark for "too many" that StartMultipart tests.
  return parts > static_cast<double>(kMaxParts) ? kMaxParts + 1 : static_cast<int64_t>(parts);
}

// The one place that builds the store key, so that storing, reading and deleting agree: the id
// "ab12" gives "cacheupload_ab12".
std::string PendingUploadKey(std::string_view file_id) { return "cacheupload_" + std::string(file_id); }

// Empty when the store holds no record under this id, so a caller must test it before completing
// an upload.
std::optional<PendingUpload> GetPendingUpload(std::string_view file_id) {
  return core::GlobalStore().Get<PendingUpload>(PendingUploadKey(file_id));
}

void DeletePendingUpload(std::string_view file_id) { core::GlobalStore().Delete(PendingUploadKey(file_id)); }

namespace {

// Stored with a limit of kPendingUploadSeconds: that is the time a client has between starting an
// upload and completing it.
void StorePending(std::string_view file_id, PendingUpload pending) {
  core::GlobalStore().Set(PendingUploadKey(file_id), std::move(pending), kPendingUploadSeconds);
}

// Setting `err` is enough to mark a failed start, since ToJson looks at it before any other field.
DirectUploadStart Failed(std::string err) {
  DirectUploadStart s;
  s.err = std::move(err);
  return s;
}

// Opens the upload at the store, signs one URL for each part, and keeps the record that completion
// needs. With 0 parts the upload is still opened and the part list stays empty;
// CompleteDirectUpload has its own way for that on OSS and OBS.
DirectUploadStart StartMultipart(const Backend& be, const DirectUploadRequest& req, const LinkEnv& env,
                                 std::string file_id) {
  const DriveContext& ctx = be.ctx();
  const int64_t parts = PartCount(req.filesize);
  // Tested before the store is asked, so an oversized file opens no upload there.
  if (parts > kMaxParts) return Failed(kErrSignPart);
  const std::string key = NewObjectKey(ctx.policy_path(), req.name);
  const bool s3_family = IsS3Family(be.kind());
  PendingUpload pending;
  pending.drivetype = DriveTypeOf(be.kind());
  pending.pfileid = req.parent_file_id;
  pending.filename = req.name;
  pending.filesize = req.filesize;
  pending.userid = ctx.user_id();
  pending.driveid = std::to_string(ctx.drive.id);
  std::string why;
  // The OSS handle carries the result for all three clients. The OBS handle is converted into it
  // and back for signing; the S3 client returns only the upload id, so bucket and key are filled
  // in by hand.
  oss::MultipartHandle handle;
  bool ok = false;
  if (be.kind() == Kind::kOss) {
    ok = be.oss().InitiateMultipartUpload(key, &handle, &why);
  } else if (be.kind() == Kind::kObs) {
    obs::MultipartHandle h;
    ok = be.obs().InitiateMultipartUpload(key, &h, &why);
    handle = oss::MultipartHandle{h.bucket, h.key, h.upload_id};
  } else {
    handle.bucket = ctx.drive.bucket;
    handle.key = key;
    ok = be.s3().CreateMultipartUpload(key, &handle.upload_id, &why);
  }
  if (!ok) {
    Log("创建分片上传失败", why);
    return Failed(s3_family ? kErrStartUploadS3 : kErrStartUpload);
  }
  DirectUploadStart s;
  // Part numbers start at 1. All URLs are signed now with the same lifetime counted from env.now,
  // so the last part of a large file has to fit into the same kPartUrlSeconds as the first.
  for (int64_t n = 1; n <= parts; ++n) {
    UploadPart part;
    part.part_number = n;
    if (be.kind() == Kind::kOss) {
      part.upload_url = be.oss().SignPartUrl(handle, n, kPartUrlSeconds, env.now);
    } else if (be.kind() == Kind::kObs) {
      part.upload_url = be.obs().SignPartUrl(obs::MultipartHandle{handle.bucket, handle.key, handle.upload_id}, n,
                                             kPartUrlSeconds, env.now);
    } else if (!be.s3().PresignUploadPart(handle.key, n, handle.upload_id, env.now, kPartUrlSeconds, &part.upload_url,
                                          &why)) {
      return Failed(kErrSignPart);
    }
    // The OSS and OBS signers return nothing but the text, so an empty URL is the sign of failure
    // for them.
    if (part.upload_url.empty()) return Failed(kErrSignPart);
    s.partlist.push_back(std::move(part));
  }
  // Reached only when every part was signed, so a failed start leaves no pending record behind.
  pending.bucket = handle.bucket;
  pending.key = handle.key;
  pending.upload_id = handle.upload_id;
  // Has to come before file_id is moved into the answer, or the record would be stored under a
  // moved-from text that no later lookup can match.
  StorePending(file_id, std::move(pending));
  s.fileid = std::move(file_id);
  s.drivetype = DriveTypeOf(be.kind());
  s.uploadid = handle.upload_id;
  return s;
}

DirectUploadStart StartOneDrive(const Backend& be, const DirectUploadRequest& req, const LinkEnv& env,
                                std::string file_id) {
  DirectUploadStart s;
  s.drivetype = "onedrive";
  // What OneDrive takes in one request is relayed through the server.
  if (ReadNumber(req.filesize) <= static_cast<double>(onedrive::kSimpleUploadLimit)) {
    s.msg = kMsgOneDriveRelay;
    return s;
  }
  const DriveContext& ctx = be.ctx();
  const std::string uid = ctx.user_id();
  // The item path is fixed at the start: the session is opened for it, and the record keeps it as
  // savepath, which becomes the row's `object` on completion.
  const std::string item = NewItemPath(ctx.policy_path(), uid, req.parent_path, req.name);
  std::string why;
  if (!be.graph()->CreateUploadSession({}, item, &s.authurl, &why)) {
    Log("创建上传会话失败", why);
    return Failed(kErrStartUpload);
  }
  PendingUpload pending;
  pending.drivetype = "onedrive";
  pending.pfileid = req.parent_file_id;
  pending.filename = req.name;
  pending.filesize = req.filesize;
  pending.savepath = item;
  pending.userid = uid;
  pending.driveid = std::to_string(ctx.drive.id);
  StorePending(file_id, std::move(pending));
  s.msg = kMsgOneDriveDirect;
  // The path ends in the file id, so the id "ab12" gives ".../finish/ab12" and the callback can
  // find its pending record. Built before file_id is moved away.
  s.callback = env.base + "/api/callback/onedrive/finish/" + file_id;
  s.fileid = std::move(file_id);
  return s;
}

DirectUploadStart StartUpyun(const Backend& be, const DirectUploadRequest& req, const LinkEnv& env,
                             std::string file_id) {
  const DriveContext& ctx = be.ctx();
  const Drive& d = ctx.drive;
  // The key holds the escaped name, and savepath keeps it in that form. CompleteDirectUpload
  // reverses the escaping before it hands the key out as `object`.
  const std::string key = NewObjectKey(ctx.policy_path(), upyun::EscapeName(req.name));
  DirectUploadStart s;
  // Its presence also decides the form of the answer: ToJson writes the Upyun configuration when
  // this pointer is set and a part list otherwise.
  s.upyunconf = std::make_shared<const upyun::UpyunConf>(
      upyun::MakeUpyunConf(d.accesskeyid, d.accesskeysecret, d.bucket, d.endpoint, key, env.now));
  PendingUpload pending;
  pending.drivetype = "upyun";
  pending.pfileid = req.parent_file_id;
  pending.filename = req.name;
  pending.filesize = req.filesize;
  pending.savepath = key;
  pending.userid = ctx.user_id();
  pending.driveid = std::to_string(ctx.drive.id);
  StorePending(file_id, std::move(pending));
  s.fileid = std::move(file_id);
  s.drivetype = "upyun";
  return s;
}

}  // namespace

// The kind is settled before an id is made, so local drives and kOther are refused without using
// one up. The id made here names the pending record and goes to the client, which ties the later
// completion to this start.
DirectUploadStart StartDirectUpload(const Backend& be, const DirectUploadRequest& req, const LinkEnv& env) {
  DirectUploadStart (*start)(const Backend&, const DirectUploadRequest&, const LinkEnv&, std::string) = nullptr;
  switch (be.kind()) {
    case Kind::kOneDrive:
      start = StartOneDrive;
      break;
    case Kind::kUpyun:
      start = StartUpyun;
      break;
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      start = StartMultipart;
      break;
    case Kind::kLocal:
    case Kind::kOther:
      break;
  }
  if (start == nullptr) return Failed(kErrUploadKind);
  std::string file_id = core::NewId();
  if (file_id.empty()) return Failed(kErrFileId);
  return start(be, req, env, std::move(file_id));
}

// An error gives status -1 with its message and nothing more. Otherwise the status is 2 and the
// drive type selects the rest: callback and session URL for OneDrive, the configuration for Upyun,
// part list and upload id for the multipart stores.
boost::json::object ToJson(const DirectUploadStart& s) {
  boost::json::object o;
  if (!s.err.empty()) {
    o["status"] = -1;
    o["msg"] = s.err;
    return o;
  }
  o["status"] = 2;
  o["msg"] = s.msg;
  o["fileid"] = s.fileid;
  o["drivetype"] = s.drivetype;
  if (s.drivetype == "onedrive") {
    // A relayed upload has no file id and is answered without these two keys.
    if (!s.fileid.empty()) {
      o["callback"] = s.callback;
      o["authurl"] = s.authurl;
    }
  } else if (s.upyunconf) {
    o["upyunconf"] = upyun::UpyunConfJson(*s.upyunconf);
  } else {
    boost::json::array parts;
    for (const UploadPart& p : s.partlist) {
      boost::json::object e;
      e["part_number"] = p.part_number;
      e["uploaded"] = p.uploaded;
      e["upload_url"] = p.upload_url;
      parts.push_back(std::move(e));
    }
    o["partlist"] = std::move(parts);
    o["uploadid"] = s.uploadid;
  }
  return o;
}

bool CompleteDirectUpload(const Backend& be, const PendingUpload& pending, const std::vector<CompletedPart>& parts,
                          std::string* object, std::string* err) {
  const Kind kind = be.kind();
  // The saved key or path means something only to the kind of drive that issued it, so a record
  // started on another kind is refused before any request.
  if (pending.drivetype != DriveTypeOf(kind)) {
    *err = kErrComplete;
    return false;
  }
  // Upyun and OneDrive have no parts to join: the file was sent whole, so its name from the record
  // is reported without asking the store.
  if (kind == Kind::kUpyun) {
    *object = upyun::UnescapePath(pending.savepath);
    return true;
  }
  if (kind == Kind::kOneDrive) {
    *object = pending.savepath;
    return true;
  }
  std::string why;
  bool ok = false;
  if (kind == Kind::kOss) {
    // The parts go to the client in the order the caller gave them, each with its number and the
    // etag the store returned for it.
    std::vector<oss::Part> list;
    for (const CompletedPart& p : parts) list.push_back({p.part_number, p.etag});
    // A zero-byte file sent no part: the object is written empty instead.
    ok = list.empty() ? be.oss().PutObject(pending.key, "", &why)
                      : be.oss().CompleteMultipartUpload({pending.bucket, pending.key, pending.upload_id},
                                                         std::move(list), &why);
  } else if (kind == Kind::kObs) {
    std::vector<obs::Part> list;
    for (const CompletedPart& p : parts) list.push_back({p.part_number, p.etag});
    ok = list.empty()
             ? be.obs().PutObject(pending.key, "", &why)
             : be.obs().CompleteMultipartUpload({be.drive().bucket, pending.key, pending.upload_id}, list, &why);
  } else {
    // The S3 client gets the list even when it is empty, where the OSS and OBS branches write an
    // empty object.
    std::vector<s3::Part> list;
    for (const CompletedPart& p : parts) list.push_back({p.part_number, p.etag});
    std::string reply;
    ok = be.s3().CompleteMultipartUpload(pending.key, pending.upload_id, list, &reply, &why);
  }
  if (!ok) {
    Log("完成分片上传失败", why);
    *err = kErrComplete;
    return false;
  }
  *object = pending.key;
  return true;
}

// Asks the store what it really holds, which may differ from the filesize the client announced in
// its pending record. Local drives and kOther have no table and end with kErrUploadKind.
bool StoredObjectSize(const Backend& be, std::string_view object, int64_t* size, std::string* err) {
  const std::string key(object);
  if (be.kind() == Kind::kOneDrive) {
    if (!be.graph()) {
      *err = kErrOneDriveClient;
      return false;
    }
    onedrive::FileInfo info;
    if (!be.graph()->Get({}, "", key, &info, err)) return false;
    *size = static_cast<int64_t>(info.size);
    return true;
  }
  const ObjectOps* ops = ObjectOpsOf(be.kind());
  if (ops == nullptr) {
    *err = kErrUploadKind;
    return false;
  }
  return ops->size(be, key, size, err);
}

// ---- Relays ----

bool RelayOneDrive(const Backend& be, std::string_view item_path, std::string_view content, std::string* err) {
  if (!be.graph()) {
    *err = kErrOneDriveClient;
    return false;
  }
  // The content goes up in one request, which suits the sizes StartOneDrive answers with the relay
  // message. Larger files get an upload session there.
  onedrive::StringReader reader(content);
  onedrive::UploadResult result;
  return be.graph()->SimpleUpload({}, item_path, &reader, static_cast<int64_t>(content.size()), &result, err);
}

bool RelayOss(const Backend& be, std::string_view name, std::string_view content, std::string* object,
              std::string* err) {
  if (be.kind() != Kind::kOss) {
    *err = kErrUploadKind;
    return false;
  }
  const std::string key = NewObjectKey(be.ctx().policy_path(), name);
  // `object` is set only after the upload succeeded, so a failure leaves the caller without a key
  // to record.
  if (!be.oss().PutObject(key, content, err)) return false;
  *object = key;
  return true;
}

// ---- Saves from shares ----

std::string SaveObject(const Backend& be, const FileRow& source, std::string_view target_folder_path,
                       std::string_view new_name) {
  // Works out the `object` of the saved row without copying anything. SaveCopy takes the value as
  // the key to copy to on object stores; for local drives and OneDrive it builds the target again
  // from folder and name.
  const DriveContext& ctx = be.ctx();
  if (be.kind() == Kind::kOneDrive) {
    return NewItemPath(ctx.policy_path(), ctx.user_id(), target_folder_path, new_name);
  }
  // Buckets hold no folders: a saved folder is its row alone.
  if (source.IsFolder() && be.kind() != Kind::kLocal) return "";
  // The key is made from the source's name. `new_name` matters on OneDrive, where the path itself
  // is the address of the item.
  if (IsObjectStore(be.kind())) return NewObjectKey(ctx.policy_path(), source.name);
  // Local drives find a file by its catalogue path, so the source's value is carried over as it
  // is.
  return source.object;
}

// Copies the content of one shared row. On object stores `object` must be the key that SaveObject
// returned, since the saved row points there. The source is resolved under its own owner and the
// target under the user of the context.
bool SaveCopy(const Backend& be, const FileRow& source, std::string_view target_folder_path, std::string_view new_name,
              std::string_view object, std::string* err, const LocalPlacer& place) {
  const DriveContext& ctx = be.ctx();
  switch (be.kind()) {
    case Kind::kLocal: {
      std::string src;
      std::string dst;
      return DiskPath(ctx, OwnerOf(ctx, source), source.path, &src, err) &&
             DiskPath(ctx, ctx.user_id(), Child(target_folder_path, new_name), &dst, err) &&
             CopyLocal(src, dst, place, err);
    }
    case Kind::kOneDrive: {
      const std::string folder = ItemFolder(ctx.policy_path(), ctx.user_id(), target_folder_path);
      // The copy needs its target folder to exist, so the folder is ensured first; InstantCopy
      // goes without this step.
      return be.graph()->EnsureFolder({}, folder, err) &&
             be.graph()->CopyItem({}, source.object, folder, new_name, err);
    }
    case Kind::kOther:
      *err = kErrUploadKind;
      return false;
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      return CopyObject(be, source.object, std::string(object), err);
  }
  return false;
}

// ---- Transfers ----

bool TransferFolder(const Backend& be, std::string_view parent_path, std::string_view name, std::string* object,
                    std::string* err) {
  const DriveContext& ctx = be.ctx();
  const std::string uid = ctx.user_id();
  // Cleared at the start, so only the OneDrive branch leaves a value in it.
  object->clear();
  if (be.kind() == Kind::kOneDrive) {
    const std::string parent = JoinCleanPath({ctx.policy_path(), uid, parent_path});
    if (!be.graph()->CreateFolder({}, parent, name, err)) return false;
    *object = JoinCleanPath({ctx.policy_path(), uid, parent_path, name});
    return true;
  }
  if (be.kind() == Kind::kLocal) {
    std::string path;
    return DiskPath(ctx, uid, Child(parent_path, name), &path, err) && local::MakeDirs(path, err);
  }
  // Object stores and kOther have nothing to create, so the folder is a success with an empty
  // `object`.
  return true;
}

// Sends a finished file on the server's disk to the drive. `size` is used for OneDrive alone and
// has to be the length of that file; `progress` is passed to the object stores only.
bool TransferPut(const Backend& be, const std::string& local_path, std::string_view parent_path, std::string_view name,
                 int64_t size, const ProgressListener& progress, std::string* object, std::string* err) {
  const DriveContext& ctx = be.ctx();
  const std::string uid = ctx.user_id();
  switch (be.kind()) {
    case Kind::kLocal: {
      std::string dst;
      if (!DiskPath(ctx, uid, Child(parent_path, name), &dst, err) ||
          !local::CopyFileCreatingFolders(local_path, dst, err)) {
        return false;
      }
      // Set after the copy, so a failed transfer leaves the caller's value as it was. Empty
      // because the catalogue path is enough to find a local file.
      object->clear();
      return true;
    }
    case Kind::kOneDrive: {
      const std::string item = JoinCleanPath({ctx.policy_path(), uid, parent_path, name});
      onedrive::FileReader reader(local_path);
      // Opening comes first, so an unreadable file fails with its own message before OneDrive is
      // asked.
      if (!reader.ok()) {
        *err = reader.open_error();
        return false;
      }
      if (!be.graph()->Upload({}, item, size, &reader, err)) return false;
      *object = item;
      return true;
    }
    case Kind::kOther:
      *err = kErrUploadKind;
      return false;
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      break;
  }
  const std::string key = NewObjectKey(ctx.policy_path(), name);
  // The switch above let only object stores through, which is what StoreOps requires.
  if (!StoreOps(be.kind()).put_file(be, key, local_path, progress, err)) return false;
  *object = key;
  return true;
}

// ---- Editor ----

bool EditorPut(const Backend& be, const FileRow& row, std::string_view content, std::string* err) {
  // Writes over the existing path, key or item, so the row's `path` and `object` stay valid and
  // need no update.
  const DriveContext& ctx = be.ctx();
  std::string why;
  bool ok = false;
  switch (be.kind()) {
    case Kind::kLocal: {
      std::string path;
      ok = DiskPath(ctx, OwnerOf(ctx, row), row.path, &path, &why) && core::WriteFileAtomic(path, content, 0644, &why);
      break;
    }
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      ok = StoreOps(be.kind()).put(be, row.object, content, &why);
      break;
    case Kind::kOneDrive: {
      // The limit itself is refused: a text of exactly kSimpleUploadLimit bytes gets the message
      // for too large a text.
      if (static_cast<int64_t>(content.size()) >= onedrive::kSimpleUploadLimit) {
        *err = kErrEditorTooLarge;
        return false;
      }
      onedrive::StringReader reader(content);
      onedrive::UploadResult result;
      // "replace" tells OneDrive to overwrite the item that is already there, which is the normal
      // case when an edited file is saved.
      if (!be.graph()->SimpleUploadEdit({}, row.object, &reader, static_cast<int64_t>(content.size()), &result, &why,
                                        {onedrive::WithConflictBehavior("replace")})) {
        Log("保存文件失败", why);
        *err = kErrEditorUpload;
        return false;
      }
      return true;
    }
    case Kind::kOther:
      *err = kErrEditorKind;
      return false;
  }
  // Local drives and object stores meet here. OneDrive has returned already, as its failures carry
  // a different message.
  if (!ok) {
    Log("保存文件失败", why);
    *err = kErrEditorSave;
    return false;
  }
  return true;
}

// ---- Deletions for good ----

std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& keys, size_t max) {
  // Cuts the list into runs of at most `max`, in order: five keys with a maximum of 2 give batches
  // of 2, 2 and 1. An empty list gives no batch, and thus no request.
  std::vector<std::vector<std::string>> out;
  // With a step of 0 the loop would never advance, so 0 stands for the default size.
  if (max == 0) max = kDeleteBatchSize;
  for (size_t i = 0; i < keys.size(); i += max) {
    const size_t end = std::min(keys.size(), i + max);
    out.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(i), keys.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return out;
}

// Returns nothing: failures go to the log, and the caller cannot tell from here whether the
// content is gone. Local drives and OneDrive delete a folder together with what it holds, so
// `below` matters to the object stores only.
void DeleteForGood(const Backend& be, const std::vector<FileRow>& chosen, const std::vector<FileRow>& below) {
  const DriveContext& ctx = be.ctx();
  switch (be.kind()) {
    case Kind::kLocal:
      // Each row is tried on its own, so one that fails does not stop the others.
      for (const FileRow& row : chosen) {
        std::string path;
        std::string why;
        if (!DiskPath(ctx, OwnerOf(ctx, row), row.path, &path, &why) || !local::RemoveAll(path, &why)) {
          Log("删除文件失败", why);
        }
      }
      return;
    case Kind::kOneDrive: {
      std::vector<std::string> paths;
      for (const FileRow& row : chosen) {
        // Rows without an item path are left out, and when none remains no request is made.
        if (!row.object.empty()) paths.push_back(row.object);
      }
      if (paths.empty()) return;
      std::vector<std::string> failed;
      std::string why;
      if (!be.graph()->BatchDelete({}, paths, &failed, &why)) {
        Log("删除文件失败", why + " " + JoinKeys(failed));
      }
      return;
    }
    case Kind::kOther:
      return;
    case Kind::kOss:
    case Kind::kObs:
    case Kind::kUpyun:
    case Kind::kS3:
    case Kind::kCos:
    case Kind::kQiniu:
      break;
  }
  // Folders have no key; the files of every depth below them are listed in `below`.
  std::vector<std::string> keys;
  // Both lists pass the same filter. With a folder and the file b chosen, and the file c below the
  // folder, the keys are those of b and c.
  for (const std::vector<FileRow>* list : {&chosen, &below}) {
    for (const FileRow& row : *list) {
      if (!row.IsFolder() && !row.object.empty()) keys.push_back(row.object);
    }
  }
  for (const std::vector<std::string>& batch : SplitBatches(keys)) StoreOps(be.kind()).remove(be, batch);
}

// ---- Renames, moves, the trash, restore ----

bool LocalRename(const DriveContext& ctx, const FileRow& row, std::string_view new_name, std::string* err) {
  // The name is about to become a path segment, so it is checked before Child joins it to the
  // folder.
  if (!core::IsValidName(new_name)) {
    *err = "invalid name";
    return false;
  }
  const std::string owner = OwnerOf(ctx, row);
  std::string from;
  std::string to;
  // The parent is taken from the row's present path: "/docs/a.txt" renamed to "b.txt" goes to
  // "/docs/b.txt". The row must therefore still hold its old path when this is called.
  return DiskPath(ctx, owner, row.path, &from, err) &&
         DiskPath(ctx, owner, Child(ParentPath(row.path), new_name), &to, err) && local::RenameNoReplace(from, to, err);
}

// Both ends resolve under the row's owner, so an item stays within that user's tree. A folder
// moves with its content in a single rename.
bool LocalMove(const DriveContext& ctx, const FileRow& row, std::string_view target_folder_path,
               std::string_view final_name, std::string* err) {
  if (!core::IsValidName(final_name)) {
    *err = "invalid name";
    return false;
  }
  const std::string owner = OwnerOf(ctx, row);
  std::string from;
  std::string to;
  return DiskPath(ctx, owner, row.path, &from, err) &&
         DiskPath(ctx, owner, Child(target_folder_path, final_name), &to, err) && local::RenameNoReplace(from, to, err);
}

// The trash folder is made first, since a rename into a missing folder fails. The two steps have
// separate error texts, so the caller can tell which one went wrong.
bool LocalMoveToTrash(const DriveContext& ctx, const FileRow& row, std::string_view trash_name, std::string* err) {
  const std::string owner = OwnerOf(ctx, row);
  std::string why;
  std::optional<std::string> trash = local::TrashDir(ctx.policy_path(), owner);
  if (!trash || (!core::AnythingAt(*trash) && !local::MakeDirs(*trash, &why))) {
    Log("创建回收站失败", why);
    *err = kErrTrashFolder;
    return false;
  }
  // "/trash" is a catalogue path here, and DiskPath has to resolve it to the folder TrashDir named
  // above. A change to one place needs the other changed too.
  if (!LocalMove(ctx, row, "/trash", trash_name, &why)) {
    Log("删除文件失败", why);
    *err = kErrTrashMove;
    return false;
  }
  return true;
}

bool OneDriveRename(const Backend& be, const FileRow& row, std::string_view new_name, std::string* object,
                    std::string* err) {
  const DriveContext& ctx = be.ctx();
  if (!be.graph()) {
    *err = kErrOneDriveClient;
    return false;
  }
  // The folder comes from the catalogue path while the item is addressed by row.object, so both
  // must still describe the item as it stood before the rename.
  const std::string folder = JoinCleanPath({ItemFolder(ctx.policy_path(), OwnerOf(ctx, row), ParentPath(row.path))});
  return be.graph()->RenameItem({}, row.object, folder, new_name, object, err);
}

// The target folder is not created here, so it has to exist already; OneDriveMoveToTrash ensures
// its own. The new item path comes back in `object`, and the row must take it over to find the
// item again.
bool OneDriveMove(const Backend& be, const FileRow& row, std::string_view target_folder_path,
                  std::string_view final_name, std::string* object, std::string* err) {
  const DriveContext& ctx = be.ctx();
  if (!be.graph()) {
    *err = kErrOneDriveClient;
    return false;
  }
  const std::string folder = ItemFolder(ctx.policy_path(), OwnerOf(ctx, row), target_folder_path);
  return be.graph()->MoveItem({}, row.object, folder, final_name, object, err);
}

bool OneDriveMoveToTrash(const Backend& be, const FileRow& row, std::string_view trash_name, std::string* object,
                         std::string* err) {
  const DriveContext& ctx = be.ctx();
  if (!be.graph()) {
    *err = kErrOneDriveClient;
    return false;
  }
  // Kept under the row's owner, not under the user of the context, so an item lands in the trash
  // of the person it belongs to.
  const std::string trash = ItemFolder(ctx.policy_path(), OwnerOf(ctx, row), "/trash");
  // The first deletion of a user may find no trash folder yet, so it is ensured before the move.
  return be.graph()->EnsureFolder({}, trash, err) &&
         be.graph()->MoveItem({}, row.object, trash, trash_name, object, err);
}

// ---- Background workers ----

namespace {

// A task queue served by a fixed set of threads. Post appends under the lock and wakes one worker,
// Run takes tasks from the front, and Finish waits until none is queued or running. `queue_`,
// `running_` and `started_` are touched only with `mu_` held.
class Workers {
 public:
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The threads start with the first task, so a process that posts none has none. They are
      // started with the lock held and cannot look at the queue until Post lets go of it.
      if (!started_) {
        started_ = true;
        // Detached: the queue lives as long as the process.
        for (int i = 0; i < kBackgroundWorkers; ++i) std::thread([this] { Run(); }).detach();
      }
      queue_.push_back(std::move(task));
    }
    // Called after the lock is released, so the woken worker does not run straight into a held
    // mutex.
    cv_.notify_one();
  }

  // True once everything is done, false when the deadline passes first. Tasks posted during the
  // wait count as well, and the workers keep running afterwards. Called from inside a task it
  // would wait for that same task until the deadline.
  bool Finish(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return idle_cv_.wait_until(lock, deadline, [this] { return queue_.empty() && running_ == 0; });
  }

 private:
  void Run() {
    while (true) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        // The condition is tested before sleeping and after each wake-up, so a task queued earlier
        // is not missed and a spurious wake-up does no harm.
        cv_.wait(lock, [this] { return !queue_.empty(); });
        // Taking the task and raising `running_` happen under one lock. Otherwise Finish could see
        // an empty queue and no running task while one was on its way.
        task = std::move(queue_.front());
        queue_.pop_front();
        ++running_;
      }
      try {
        // Runs without the lock, so tasks overlap and may post further ones. An exception leaving
        // the thread's function would end the whole process, so it is caught and logged.
        task();
      } catch (const std::exception& e) {
        core::LogLine(std::string("后台任务失败: ") + e.what());
      }
      // Drops the task and whatever it captured before `running_` falls, so that Finish does not
      // report the end while those objects are still alive.
      task = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu_);
        --running_;
      }
      // Sent after every task, not just the last one; each waiter tests for itself whether the
      // queue is empty and nothing runs.
      idle_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  // Tasks taken from the queue and not yet finished.
  size_t running_ = 0;
  bool started_ = false;
};

Workers& BackgroundWorkers() {
  static Workers* workers = new Workers();  // never destroyed: its threads outlive main
  return *workers;
}

}  // namespace

// Returns without waiting, and no result comes back. Tasks start in the order they were posted but
// run side by side, so one must not rely on an earlier one having finished.
void RunInBackground(std::function<void()> task) { BackgroundWorkers().Post(std::move(task)); }

// Detached workers are cut off when the process ends, so whoever needs the posted tasks done has
// to wait here before exit.
bool FinishBackground(std::chrono::steady_clock::time_point deadline) { return BackgroundWorkers().Finish(deadline); }

}  // namespace karuv::storage
