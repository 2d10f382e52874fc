#include "album/album.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <ctime>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "catalogue/edit.h"
#include "catalogue/files.h"
#include "catalogue/listing.h"
#include "core/client_contract.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/local_time.h"
#include "core/log.h"
#include "core/tables.h"
#include "core/text.h"
#include "db/database.h"
#include "http/file_server.h"
#include "storage/drive_context.h"
#include "storage/kinds/local/local.h"
#include "storage/links.h"
#include "storage/writes.h"
#include "thumbs/thumbs.h"
#include "upload/chunks.h"
#include "upload/form.h"
#include "upload/new_items.h"

namespace karuv::album {

namespace json = boost::json;

namespace {

constexpr const char* kErrBody = "数据提交错误";
constexpr const char* kErrParams = "参数错误";
constexpr const char* kErrNotLocal = "暂不支持其它空间";
constexpr const char* kErrChecksum = "文件校验失败";
constexpr const char* kErrWriteRow = "写入数据失败";
constexpr const char* kErrListBody = "数据获取失败";
constexpr const char* kErrList = "获取失败";
constexpr const char* kErrGetFile = "获取文件失败";
constexpr const char* kErrOpen = "打开文件失败";
constexpr const char* kErrSize = "生成缩略图失败10";

// The longest name a file system keeps in one folder entry.
constexpr size_t kMaxNameBytes = 255;

using http::Refuse;

// A name the item may be stored under.
bool StorableName(std::string_view name) { return core::IsValidName(name) && name.size() <= kMaxNameBytes; }

// The app's content hash and file name joined, as older servers named the
// chunk folder; such a join must still be one path component.
bool JoinedNameOk(std::string_view hash, std::string_view name) { return transfer::JoinsToOneName({hash, name}); }

// Users and drives never share a chunk folder.
std::string AlbumChunkDir(std::string_view user_id, std::string_view driveid, std::string_view hash,
                          std::string_view name) {
  return transfer::ChunkDir({"album", user_id, driveid, hash, name});
}

bool ReadLocalDrive(const std::string& driveid, const std::string& user_id, storage::DriveContext* ctx,
                    std::string* msg) {
  std::string err;
  if (!storage::ReadDriveContext(driveid, user_id, ctx, &err)) {
    core::LogLine(std::string(storage::kErrDriveContext) + ": drive " + driveid + " of user " + user_id);
    *msg = storage::kErrDriveContext;
    return false;
  }
  return true;
}

bool AlreadyBackedUp(const storage::DriveContext& ctx, const std::string& hash, bool* found) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(), "SELECT 1 FROM karuv_album WHERE uid=? AND drive_id=? AND filehash=? LIMIT 1");
    db::BindAll(st.get(), {ctx.drive.uid, ctx.drive.id, hash});
    *found = st->executeStep();
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("album: ") + e.what());
    return false;
  }
}

json::value ChunkList(const std::vector<std::string>& names) {
  json::array list;
  for (const std::string& n : names) list.emplace_back(n);
  return list;
}

bool InVideoList(std::string_view ext) {
  for (std::string_view e : {"webm", "ogg", "mp4", "mov", "mpeg", "m4v", "wmv", "flv", "rmvb", "mkv", "avi", "3gp"}) {
    if (ext == e) return true;
  }
  return false;
}

// The stored name: `filename` when nothing of that name is in the day
// folder, else its clash suffix ("_2", "_3", ... when that is taken too).
// Every write of the day folder holds the drive's edit, so the name stays
// free until the merged file takes it.
std::string FreeDayName(const std::string& folder, const std::string& filename, const std::string& extension) {
  return catalogue::FreeName(filename, extension, false, static_cast<std::time_t>(core::UnixNow()),
                             [&](const std::string& candidate) {
                               struct stat st {};
                               return ::lstat((folder + "/" + candidate).c_str(), &st) == 0;
                             });
}

// ---- The Album record ----

struct Album {
  int64_t id = 0;
  std::string drive_id;
  std::string file_id;
  std::string cover;
  std::string name;
  std::string extension;
  std::string filehash;
  std::string resource_size;
  std::string creation_date;
  std::string resource_type;
  std::string local_identifier;
};

// The record's keys in their order; only the columns a list reads are
// filled, the texts that may be empty are left out, the rest always there.
json::object ToJson(const Album& a) {
  json::object o;
  o["id"] = a.id;
  if (!a.drive_id.empty()) o["drive_id"] = a.drive_id;
  if (!a.file_id.empty()) o["file_id"] = a.file_id;
  if (!a.cover.empty()) o["cover"] = a.cover;
  if (!a.filehash.empty()) o["filehash"] = a.filehash;
  o["extension"] = a.extension;
  o["name"] = a.name;
  o["videoDuration"] = "";
  o["resourceSize"] = a.resource_size;
  o["thumbPath"] = "";
  o["originalPath"] = "";
  o["creationDate"] = a.creation_date;
  o["resourceType"] = a.resource_type;
  o["localIdentifier"] = a.local_identifier;
  o["backup"] = 0;
  return o;
}

// ---- Serving ----

struct StoredItem {
  std::string path;
  std::string extension;
  std::string filehash;
};

// The signed-in user's item by file id (images only when asked).
bool FindItem(const http::Request& req, bool images_only, std::optional<StoredItem>* out) {
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "SELECT path,extension,filehash FROM karuv_album WHERE file_id=? AND uid=? "
                "AND (?=0 OR resourceType='image') ORDER BY id LIMIT 1");
    db::BindAll(st.get(), {req.Param("fileid"), req.user_id, images_only ? 1 : 0});
    if (st->executeStep()) {
      *out = StoredItem{st->getColumn(0).getString(), st->getColumn(1).getString(), st->getColumn(2).getString()};
    }
    return true;
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("album item: ") + e.what());
    return false;
  }
}

std::string LowerExtensionOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return catalogue::ExtensionOf(path);
}

// Opens the file to send: -1 when it can't be opened, -2 when its size
// can't be read (it is no regular file); else the descriptor.
int OpenToSend(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = core::OpenReadable(path);
  if (fd < 0) return errno == ENXIO ? -2 : -1;
  return fd;
}

// Sends it inline with the content type of `extension`; takes the descriptor.
http::Reply SendInline(const http::Request& req, int fd, const std::string& path, const std::string& extension) {
  http::ServeOptions opts;
  opts.content_type = core::GetContentType(extension);
  opts.inline_user_content = true;
  return http::ServeOpenFile(req, fd, path, opts);
}

}  // namespace

std::string GetAlbumCategory(std::string_view extension) {
  return InVideoList(core::ToLower(extension)) ? "video" : "image";
}

http::Reply AlbumCreate(http::Request& req) {
  std::string name, driveid, filehash, filesize, local_identifier;
  if (!http::BindBody(req, http::BodyForm::kTexts,
                      {{"name", &name},
                       {"driveid", &driveid},
                       {"filehash", &filehash},
                       {"filesize", &filesize},
                       {"localIdentifier", &local_identifier}})) {
    return http::Msg(-1, kErrBody, 400);
  }
  if (name.empty() || driveid.empty() || filehash.empty() || filesize.empty() || local_identifier.empty()) {
    return Refuse(kErrParams);
  }
  if (!core::IsValidName(name)) return Refuse(core::kErrBadName);
  if (name.size() > kMaxNameBytes || !JoinedNameOk(filehash, name)) return Refuse(kErrParams);
  storage::DriveContext ctx;
  std::string msg;
  if (!ReadLocalDrive(driveid, req.user_id, &ctx, &msg)) return Refuse(msg);
  // A claimed size that is no decimal (or is negative) asks for nothing.
  const int64_t size = std::max<int64_t>(core::ParseInt(filesize).value_or(0), 0);
  const std::string dir = AlbumChunkDir(req.user_id, driveid, filehash, name);
  if (!transfer::HasRoomForUpload(ctx, size, dir)) return Refuse(core::kErrCapacity);
  if (!storage::OnServerDisk(ctx)) return Refuse(kErrNotLocal);
  bool found = false;
  if (!AlreadyBackedUp(ctx, filehash, &found)) return Refuse(transfer::kErrStartList);
  if (found) {
    json::object o;
    o["drivetype"] = "local";
    o["msg"] = "已备份";
    o["status"] = 1;
    return http::JsonReply(o);
  }
  std::vector<std::string> names;
  // The claimed size bounds the chunks as a drive upload's does and counts
  // against the drive until the backup ends; the completion weighs what was
  // merged.
  if (!transfer::StartWeighedChunks(ctx, dir, size, &names, &msg)) return Refuse(msg);
  json::object o;
  o["chunkList"] = ChunkList(names);
  o["drivetype"] = "local";
  o["status"] = 2;
  return http::JsonReply(o);
}

http::Route::SinkMaker AlbumUploadChunkForm() {
  return transfer::ChunkFormSink(
      {"hash", "filename", "driveid", "localIdentifier"},
      [](const std::string& user_id, const transfer::ChunkForm& form) {
        for (const char* field : {"hash", "filename", "driveid"}) {
          if (!form.Has(field)) return transfer::ChunkTarget{};
        }
        const std::string hash = form.Value("hash");
        const std::string filename = form.Value("filename");
        const std::string driveid = form.Value("driveid");
        if (hash.empty() || driveid.empty() || !StorableName(filename) || !JoinedNameOk(hash, filename)) {
          return transfer::ChunkTarget{transfer::ChunkTarget::kNone, {}};
        }
        return transfer::ChunkTarget{transfer::ChunkTarget::kFolder, AlbumChunkDir(user_id, driveid, hash, filename)};
      });
}

http::Reply AlbumUploadChunk(http::Request& req) {
  transfer::ReceivedChunk chunk;
  const std::shared_ptr<transfer::ChunkForm> form = transfer::ReadChunkForm(req, &chunk);
  if (!form) return Refuse("文件错误");
  const std::string hash = form->Value("hash");
  const std::string filename = form->Value("filename");
  const std::string driveid = form->Value("driveid");
  if (hash.empty() || driveid.empty() || form->Value("localIdentifier").empty()) return Refuse(kErrParams);
  if (!StorableName(filename) || !JoinedNameOk(hash, filename)) return Refuse(kErrParams);
  std::vector<std::string> names;
  std::string msg;
  if (!transfer::StoreReceivedChunk(AlbumChunkDir(req.user_id, driveid, hash, filename), &chunk, &names, &msg)) {
    return Refuse(msg);
  }
  json::object o;
  o["chunkList"] = ChunkList(names);
  o["status"] = 1;
  return http::JsonReply(o);
}

http::Reply AlbumComplateUpload(http::Request& req) {
  std::string hash, filename, filesize, local_identifier, driveid, create_date, thumbcover;
  if (!http::BindBody(req, http::BodyForm::kTexts,
                      {{"hash", &hash},
                       {"filename", &filename},
                       {"filesize", &filesize},
                       {"localIdentifier", &local_identifier},
                       {"driveid", &driveid},
                       {"createDate", &create_date},
                       {"thumbcover", &thumbcover}})) {
    return http::Msg(-1, kErrParams, 400);
  }
  core::LogLine(create_date);
  const std::optional<core::LocalTime> taken = core::ParseLocalTime(create_date, core::TimeLayout::kDateTime);
  // An unreadable capture time files the item on the first day of the year 1.
  const core::LocalTime when = taken.value_or(core::LocalTime{core::kEarliestTime, 1, 1, 1});
  if (hash.empty() || filename.empty() || filesize.empty() || local_identifier.empty() || driveid.empty()) {
    return Refuse(kErrParams);
  }
  if (!StorableName(filename) || !JoinedNameOk(hash, filename)) return Refuse(kErrParams);
  storage::DriveContext ctx;
  std::string msg;
  if (!ReadLocalDrive(driveid, req.user_id, &ctx, &msg)) return Refuse(msg);
  if (!storage::OnServerDisk(ctx)) return Refuse(kErrNotLocal);
  const std::string dir = AlbumChunkDir(req.user_id, driveid, hash, filename);
  if (!transfer::FindChunkDir(dir, &msg)) return Refuse(msg);

  const std::optional<std::string> day =
      core::SafeJoin(ctx.policy_path(), "album/" + ctx.user_id() + "/" + std::to_string(when.year) + "/" +
                                            std::to_string(when.month) + "/" + std::to_string(when.day));
  std::string why;
  if (!day || !storage::local::MakeDirs(*day, &why)) {
    core::LogLine(std::string(transfer::kErrMkdir) + ": " + why);
    return Refuse(transfer::kErrMkdir);
  }
  const std::string extension = catalogue::ExtensionOf(filename);

  // Merged in the policy's root folder, where start-up sweeps what a kill
  // leaves, when it is the day folder's file system (linking it in is then
  // one step); else beside its place. The temporary name goes whatever
  // happens.
  const std::string& root = ctx.policy_path();
  struct stat root_st {};
  struct stat day_st {};
  const bool same_disk =
      ::stat(root.c_str(), &root_st) == 0 && ::stat(day->c_str(), &day_st) == 0 && root_st.st_dev == day_st.st_dev;
  transfer::MergedFile merged;
  if (!transfer::MergeChunks(dir, same_disk ? root : *day, transfer::SizeBound::kNone, &merged, &msg)) {
    return Refuse(msg);
  }
  if (!merged.gapless || core::ToLower(hash) != merged.sha1) {
    core::LogLine(std::string(kErrChecksum) + ": " + filename + " merged to " + merged.sha1);
    transfer::RemoveChunkDir(dir);
    return Refuse(kErrChecksum);
  }
  const std::string resource_type = GetAlbumCategory(extension);
  const std::string file_id = core::NewId();
  if (file_id.empty()) return Refuse(storage::kErrFileId);

  std::string stored;
  {
    // Capacity and row are one step per drive, beside its other writers:
    // the drive's edit, its row a statement of its own.
    db::Conn conn = db::Acquire();
    catalogue::TreeEdit edit(conn.get(), ctx, catalogue::TreeEdit::kLockOnly);
    if (!catalogue::HasRoom(ctx, merged.size)) return Refuse(core::kErrCapacity);
    // The merged file takes its name journalled, so that it goes again
    // unless its row commits, a kill included; nothing is replaced.
    const std::string name = FreeDayName(*day, filename, extension);
    stored = *day + "/" + name;
    catalogue::JournalEntry placed = catalogue::JournalEntry::Fresh(file_id, "", merged.temp_path, stored);
    placed.album = true;
    std::string err;
    const auto rename_in = [&](std::string* e) { return storage::local::RenameNoReplace(merged.temp_path, stored, e); };
    if (!edit.PlaceNew(placed, rename_in, &err)) {
      core::LogLine(std::string(transfer::kErrCreateFile) + ": " + err);
      return Refuse(transfer::kErrCreateFile);
    }
    if (!edit.Begin() ||
        !db::Exec(conn.get(),
                  "INSERT INTO karuv_album (uid,drive_id,file_id,cover,path,name,extension,filehash,"
                  "resourceSize,creationDate,resourceType,localIdentifier) VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
                  {ctx.drive.uid, ctx.drive.id, file_id, thumbcover, stored, name, extension, hash,
                   std::to_string(merged.size), when.unix, resource_type, local_identifier},
                  &err) ||
        !edit.Commit(&err)) {
      core::LogLine(std::string(kErrWriteRow) + ": " + (edit.ok() ? err : edit.begin_error()));
      return Refuse(kErrWriteRow);
    }
  }
  if (resource_type == "image" && transfer::InThumbExtensionSet(extension)) {
    transfer::StartLocalFileThumb(stored, merged.sha1);
  }
  transfer::RemoveChunkDir(dir);
  json::object o;
  o["fileid"] = file_id;
  o["status"] = 1;
  return http::JsonReply(o);
}

http::Reply GetAlbumList(http::Request& req) {
  catalogue::FileReq r;
  if (!catalogue::BindFileReq(req, &r)) return Refuse(kErrListBody);
  if (r.driveid.empty()) return Refuse(kErrParams);
  const catalogue::ListWindow w = catalogue::WindowOf(r);
  json::array data;
  try {
    db::Conn conn = db::Acquire();
    db::Stmt st(conn.get(),
                "SELECT id,drive_id,file_id,cover,name,extension,filehash,resourceSize,creationDate,"
                "resourceType,localIdentifier FROM karuv_album WHERE uid=? AND drive_id=? "
                "ORDER BY CAST(creationDate AS INTEGER) DESC, id DESC LIMIT ? OFFSET ?");
    db::BindAll(st.get(), {req.user_id, r.driveid, w.limit, w.offset});
    while (st->executeStep()) {
      Album a;
      a.id = st->getColumn(0).getInt64();
      a.drive_id = st->getColumn(1).getString();
      a.file_id = st->getColumn(2).getString();
      a.cover = st->getColumn(3).getString();
      a.name = st->getColumn(4).getString();
      a.extension = st->getColumn(5).getString();
      a.filehash = st->getColumn(6).getString();
      a.resource_size = st->getColumn(7).getString();
      a.creation_date = st->getColumn(8).getString();
      a.resource_type = st->getColumn(9).getString();
      a.local_identifier = st->getColumn(10).getString();
      data.emplace_back(ToJson(a));
    }
  } catch (const SQLite::Exception& e) {
    core::LogErrorLine(std::string("album list: ") + e.what());
    return Refuse(kErrList);
  }
  return http::MsgData(1, "获取成功", std::move(data));
}

http::Reply AlbumThumb(http::Request& req) {
  std::optional<StoredItem> item;
  if (!FindItem(req, true, &item) || !item) return Refuse(kErrGetFile);
  // Rows hold the app's spelling; the cache and the copies use the hash of
  // the merged bytes, which matched it.
  const std::string hash = core::ToLower(item->filehash);
  std::optional<transfer::CachedThumb> cached;
  std::string err;
  if (!transfer::FindCachedThumb(hash, &cached, &err)) {
    core::LogErrorLine("album thumbnail: " + err);
    return Refuse(kErrGetFile);
  }
  std::string thumb, middle;
  if (cached) {
    thumb = cached->thumb;
    middle = cached->middle;
  } else if (!transfer::InThumbExtensionSet(item->extension)) {
    thumb = middle = item->path;
  } else {
    transfer::ThumbCopies made;
    const int failed =
        transfer::MakeThumbCopies(item->path, hash, transfer::ThumbNames::kByExtension, item->extension, &made, &err);
    if (failed != 0) {
      core::LogLine("album thumbnail: " + err);
      return Refuse("生成缩略图失败" + std::to_string(failed));
    }
    if (made.narrow) {
      thumb = middle = item->path;
    } else {
      thumb = made.small;
      middle = made.middle;
    }
  }
  std::string serve = thumb;
  if (req.Query("type") == "mid") serve = middle.empty() ? item->path : middle;
  const int fd = OpenToSend(serve);
  if (fd == -1) {
    // A cached copy that is gone is made again by the next request.
    if (cached) transfer::DropCachedThumb(cached->id);
    return Refuse(kErrOpen);
  }
  if (fd < 0) return Refuse(kErrSize);
  return SendInline(req, fd, serve, LowerExtensionOf(serve));
}

http::Reply AlbumView(http::Request& req) {
  std::optional<StoredItem> item;
  if (!FindItem(req, false, &item) || !item) {
    core::LogErrorLine("album view: no item " + req.Param("fileid"));
    return Refuse(kErrGetFile);
  }
  core::LogLine(item->path);
  const int fd = OpenToSend(item->path);
  if (fd == -1) return Refuse(kErrOpen);
  if (fd < 0) return Refuse(kErrSize);
  return SendInline(req, fd, item->path, item->extension);
}

}  // namespace karuv::album
