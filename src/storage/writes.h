// Per-kind writes of the storage back-ends. The handlers own their flows,
// checks, replies and catalogue rows; they open a Backend (backend.h) and call
// the step of their kind here:
//
//   upload start   CreateUploadFolder, InstantCopy, StartDirectUpload (stores
//                  the pending upload; ToJson gives the status-2 reply)
//   completion     GetPendingUpload, CompleteDirectUpload, DeletePendingUpload
//   relays         RelayOneDrive, RelayOss
//   saves          SaveObject (where the copy goes) + SaveCopy (the
//                  copy; on OneDrive the caller runs it in a background task)
//   transfers      TransferFolder, TransferPut
//   editor         EditorPut
//   deletions      DeleteForGood (batches of at most 500 keys, never empty)
//   tree edits     LocalRename, LocalMove, LocalMoveToTrash (renames that never
//                  replace a destination); OneDriveRename, OneDriveMove,
//                  OneDriveMoveToTrash (blocking; run them with RunInBackground)
//
// Every failure comes back as its text (constants below); failures of the
// services are printed on the console where the caller goes on regardless.
#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/links.h"
#include "storage/progress.h"

namespace karuv::storage {

namespace upyun {
struct UpyunConf;
}

// ---- Failure texts and messages ----

inline constexpr const char* kErrLocalFolder = "新建文件夹失败";
inline constexpr const char* kErrInstantCopy = "秒传文件失败";
inline constexpr const char* kErrFileId = "生成fileID错误";
inline constexpr const char* kErrStartUpload = "生成上传错误";    // oss, obs, onedrive
inline constexpr const char* kErrStartUploadS3 = "创建任务失败";  // S3 family
inline constexpr const char* kErrSignPart = "生成链接错误";
inline constexpr const char* kErrPendingStore = "设置缓存错误";    // oss, obs, onedrive
inline constexpr const char* kErrPendingStoreS3 = "缓存数据错误";  // S3 family
inline constexpr const char* kErrPendingStoreUpyun = "数据缓存失败";
inline constexpr const char* kErrComplete = "保存数据失败";
inline constexpr const char* kErrEditorSave = "保存文件失败";
inline constexpr const char* kErrEditorUpload = "上传文件错误";  // onedrive
inline constexpr const char* kErrEditorTooLarge = "大于4M文件无法编辑";
inline constexpr const char* kErrEditorKind = "其他策略暂不支持";
inline constexpr const char* kErrUploadKind = "其他类型暂不支持";
inline constexpr const char* kErrTrashFolder = "创建回收站失败";
inline constexpr const char* kErrTrashMove = "删除文件失败";
inline constexpr const char* kMsgOneDriveRelay = "小于4M本地上传";
inline constexpr const char* kMsgOneDriveDirect = "直传";

// The services take at most this many parts of one slice each; a larger
// count is no real file.
inline constexpr int64_t kMaxParts = 10000;
inline constexpr int64_t kPendingUploadSeconds = 86400;
// Signed part addresses live as long as the pending upload.
inline constexpr int64_t kPartUrlSeconds = kPendingUploadSeconds;
inline constexpr size_t kDeleteBatchSize = 500;

// ---- Folder creation and instant upload ----

// The user `uid`'s own folder on a policy that keeps it on a service
// (OneDrive: below the policy's path, or the drive's root), made with the
// account or the drive so that the drive lists from its first request.
// Other kinds: nothing. False with "无法初始化 OneDrive 客户端" or the
// service's text.
bool MakeUserFolder(const Ploy& ploy, int64_t uid, std::string* err);

// Folder `name` in the folder at catalogue path `parent_path` ("" at the top)
// of the context's user. local: made with its parents when missing
// ("新建文件夹失败"); onedrive: CreateFolder (the service's text), `object`
// = the new item path; other kinds: nothing, `object` empty.
bool CreateUploadFolder(const Backend& be, std::string_view parent_path, std::string_view name, std::string* object,
                        std::string* err);

// How new local content reaches its disk path `target` within an edit of
// the drive (catalogue's TreeEdit::PlaceWritten): `fill` writes it, whole
// and flushed, to the path it is given (a temporary beside the target),
// which then takes the target's name. False with the reason.
using FillStep = std::function<bool(const std::string& at, std::string* err)>;
using LocalPlacer = std::function<bool(const std::string& target, const FillStep& fill, std::string* err)>;

// Copies the content of `source` (a row of the same drive) to a new item
// `name` in the folder at `parent_path`, inside the storage. `object` is the
// new row's object (empty on local). On local the copy goes through
// `place` when given, else straight to its name. Failure: "秒传文件失败"
// (the service's error is printed). The reply's drivetype is
// DriveTypeOf(be.kind()).
bool InstantCopy(const Backend& be, const FileRow& source, std::string_view parent_path, std::string_view name,
                 std::string* object, std::string* err, const LocalPlacer& place = {});

// ---- Direct uploads ----

// Parts of `filesize` (decimal; fractions and exponents read, anything else
// counts as 0): ceiling(size / core::kUploadSlice), 0 for a size below 1.
int64_t PartCount(std::string_view filesize);

struct UploadPart {
  int64_t part_number = 0;
  bool uploaded = false;
  std::string upload_url;
  std::string etag;  // completion only
};

// The pending upload under "cacheupload_" + file id, kept 86400 seconds.
struct PendingUpload {
  std::string drivetype;  // "oss", "obs", "s3", "onedrive", "upyun"
  // `mult` of the multipart kinds: bucket, object key, upload id.
  std::string bucket;
  std::string key;
  std::string upload_id;
  // Every kind: the upload's parent, name and size as started, and whose
  // upload it is (completions by another user or into another drive find none).
  std::string pfileid;
  std::string filename;
  std::string filesize;
  std::string savepath;  // OneDrive item path; Upyun key with the name escaped
  std::string userid;
  std::string driveid;
  // The service has completed the multipart upload; only the row is missing.
  bool completed = false;
};

std::string PendingUploadKey(std::string_view file_id);
std::optional<PendingUpload> GetPendingUpload(std::string_view file_id);
void DeletePendingUpload(std::string_view file_id);

struct DirectUploadRequest {
  std::string parent_file_id;  // p_file_id ("root" at the top)
  std::string parent_path;     // the parent's catalogue path ("" at the top)
  std::string name;
  std::string filesize;  // as received
};

struct DirectUploadStart {
  std::string err;  // failure text (status -1); empty on success (status 2)
  std::string msg;
  std::string fileid;
  std::string drivetype;
  std::string uploadid;                               // multipart kinds
  std::vector<UploadPart> partlist;                   // multipart kinds
  std::string callback;                               // onedrive sessions
  std::string authurl;                                // onedrive sessions
  std::shared_ptr<const upyun::UpyunConf> upyunconf;  // upyun
};

// Starts a direct upload of a new file for the kinds oss, obs, the S3 family,
// onedrive and upyun, and stores its pending upload. Other kinds:
// "其他类型暂不支持".
DirectUploadStart StartDirectUpload(const Backend& be, const DirectUploadRequest& req, const LinkEnv& env);
// The reply of a start: status 2 with the keys of its kind, or status -1 with
// the failure text.
boost::json::object ToJson(const DirectUploadStart& start);

struct CompletedPart {
  int64_t part_number = 0;
  std::string etag;
};

// Completes a direct upload; `object` is the new row's object. The
// multipart kinds send the parts as listed ("保存数据失败"); an empty part
// list (a zero-byte file) stores an empty object. upyun and onedrive send
// nothing: upyun's object is the savepath unescaped, OneDrive's the savepath.
bool CompleteDirectUpload(const Backend& be, const PendingUpload& pending, const std::vector<CompletedPart>& parts,
                          std::string* object, std::string* err);

// The size of the object a direct upload left, as the service holds it:
// `object` is the row's (a key, or OneDrive's item path). False with the
// service's text, and for kinds without direct uploads.
bool StoredObjectSize(const Backend& be, std::string_view object, int64_t* size, std::string* err);

// ---- Relays ----

// OneDrive: SimpleUpload of `content` to the new item path, conflict "fail".
bool RelayOneDrive(const Backend& be, std::string_view item_path, std::string_view content, std::string* err);
// OSS: put of `content` under a new object key for `name`.
bool RelayOss(const Backend& be, std::string_view name, std::string_view content, std::string* object,
              std::string* err);

// ---- Saves from shares ----

// The object of the saved copy of `source` placed as `new_name` in the folder
// at `target_folder_path`: local: the source's object (empty); object stores:
// a new key made with the source's name, empty for a folder; onedrive: the
// folder's item path + "/" + new_name, for folders too; other kinds: the
// source's object for a file, empty for a folder.
std::string SaveObject(const Backend& be, const FileRow& source, std::string_view target_folder_path,
                       std::string_view new_name);
// Makes the copy at `object` (from SaveObject). local: byte copy from the
// source owner's item path (through `place` when given); object stores:
// server-side copy; onedrive: the target folder is made when missing, then
// CopyItem. Blocking.
bool SaveCopy(const Backend& be, const FileRow& source, std::string_view target_folder_path, std::string_view new_name,
              std::string_view object, std::string* err, const LocalPlacer& place = {});

// ---- Transfers of finished offline downloads ----

// A folder of the download below the folder at `parent_path`. onedrive:
// CreateFolder, `object` = its cleaned item path; local: made on the disk;
// others: nothing.
bool TransferFolder(const Backend& be, std::string_view parent_path, std::string_view name, std::string* object,
                    std::string* err);
// Puts the downloaded file `local_path` as `name` into the folder at
// `parent_path`. `object`: the new key, or on onedrive the cleaned item path,
// or empty on local. `progress` is called on OSS only.
bool TransferPut(const Backend& be, const std::string& local_path, std::string_view parent_path, std::string_view name,
                 int64_t size, const ProgressListener& progress, std::string* object, std::string* err);

// ---- Editor ----

// Replaces the content of the file `row`; on local whole, through a
// temporary beside it (the editor's route replaces a local file within the
// drive's edit instead, TreeEdit::ReplaceContent, so that its row changes
// with it). Failures: "保存文件失败", onedrive "大于4M文件无法编辑" /
// "上传文件错误", other kinds "其他策略暂不支持".
bool EditorPut(const Backend& be, const FileRow& row, std::string_view content, std::string* err);

// ---- Deletions for good ----

// Consecutive batches of at most `max` keys in list order; none for none.
std::vector<std::vector<std::string>> SplitBatches(const std::vector<std::string>& keys, size_t max = kDeleteBatchSize);
// Deletes the content of the chosen rows for good. `chosen` are the items the
// user picked (for emptying the trash: every top-level trash item), `below`
// every row at any depth below the chosen folders. local: the chosen items'
// paths are removed with all they hold; onedrive: BatchDelete of the chosen
// items' paths; object stores: the keys of every file among both lists.
// Failures are printed and never stop the caller, who deletes the rows.
void DeleteForGood(const Backend& be, const std::vector<FileRow>& chosen, const std::vector<FileRow>& below);

// ---- Renames, moves, the trash, restore ----

// local: `row` renamed to `new_name` in its folder on the disk.
bool LocalRename(const DriveContext& ctx, const FileRow& row, std::string_view new_name, std::string* err);
// local: `row` (also a trash item, whose path is "/trash/" + name) moved to
// `final_name` in the folder at `target_folder_path`.
bool LocalMove(const DriveContext& ctx, const FileRow& row, std::string_view target_folder_path,
               std::string_view final_name, std::string* err);
// local: `row` moved into the user's trash folder as `trash_name`; the trash
// folder is made with its parents when missing. Failures: "创建回收站失败",
// "删除文件失败".
bool LocalMoveToTrash(const DriveContext& ctx, const FileRow& row, std::string_view trash_name, std::string* err);

// onedrive, blocking: RenameItem of the row's object to `new_name` in its
// folder; `object` gets the item's new path for the row.
bool OneDriveRename(const Backend& be, const FileRow& row, std::string_view new_name, std::string* object,
                    std::string* err);
// onedrive, blocking: MoveItem to the folder at `target_folder_path`.
bool OneDriveMove(const Backend& be, const FileRow& row, std::string_view target_folder_path,
                  std::string_view final_name, std::string* object, std::string* err);
// onedrive, blocking: MoveItem into the user's trash folder, which is made
// first when missing.
bool OneDriveMoveToTrash(const Backend& be, const FileRow& row, std::string_view trash_name, std::string* object,
                         std::string* err);

// Runs `task` on the storage background workers (a few threads for the whole
// process), not tied to any request; a failure inside it is its own to print.
void RunInBackground(std::function<void()> task);
// At the stop: waits until the background workers have run every task
// given to them (OneDrive moves that follow committed rows), or until
// `deadline`; false when tasks are left then.
bool FinishBackground(std::chrono::steady_clock::time_point deadline);

}  // namespace karuv::storage
