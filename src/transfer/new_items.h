// What every road that adds an item to a drive shares: the parent folder and
// name rules, the sizes clients send, the row of a new item, and the edit
// that checks, stores and records it as one step under the drive's lock.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "storage/drive_context.h"

namespace karuv::transfer {

inline constexpr const char* kErrParams = "参数错误";
inline constexpr const char* kErrParent = "获取数据失败";
inline constexpr const char* kErrFileExists = "文件已存在";
inline constexpr const char* kErrFolderExists = "文件夹已存在";
inline constexpr const char* kErrWriteRow = "写入数据失败";
inline constexpr const char* kErrPending = "获取缓存数据失败";
inline constexpr const char* kErrCapacity = "存储空间容量不足";

// The chunk directory of a local upload: the user, the drive, the parent,
// the content hash and the name tell it apart.
std::string DriveChunkDir(const storage::DriveContext& ctx, std::string_view p_file_id,
                          std::string_view hash, std::string_view name);
std::string DriveChunkDir(int64_t user_id, int64_t drive_id, std::string_view p_file_id,
                          std::string_view hash, std::string_view name);

// A size as clients send it: a non-negative decimal that fits 64 bits.
bool ParseFileSize(std::string_view text, int64_t* out);

// The drive's used capacity plus `size` fits its capacity; equality passes.
bool HasRoom(const storage::DriveContext& ctx, int64_t size);

struct ParentFolder {
  std::string path;  // "" for the root
  int64_t deep = 0;
};
// "root", or a live folder of the drive's owner in that drive.
bool ReadParentFolder(SQLite::Database& db, const storage::DriveContext& ctx,
                      const std::string& p_file_id, ParentFolder* out);
// A row of the folder named `name` exists (any type, live or in the trash).
bool NameTaken(SQLite::Database& db, const storage::DriveContext& ctx,
               const std::string& p_file_id, const std::string& name);

// The columns a new row sets; the others keep their defaults.
struct NewRow {
  std::string file_id;
  std::string p_file_id;
  std::string name;
  std::string file_extension;
  std::string category;
  std::string content_hash;
  std::string content_hash_name;
  std::string content_type;
  int64_t size = 0;
  std::string type = "file";
  std::string labels;
  std::string path;  // parent path + "/" + name (RecordNewItem fills it)
  int64_t deep = 0;  // parent deep + 1 (RecordNewItem fills it)
  std::string object;
};
// A file row for `name` with extension, category and the system's content
// type derived from it, content hash name "sha1".
NewRow FileRowFor(std::string_view p_file_id, std::string_view name);

struct RecordTexts {
  const char* clash = kErrFileExists;  // the name is taken
  const char* insert = kErrWriteRow;   // the row can't be written
  bool with_db_error = false;          // append the engine's text to `insert`
  bool weigh = false;                  // the row's size must fit the drive's capacity
};

// The storage step of a new item, run once parent and name passed; it may
// fill the row (object, file id) and fails with its reply text.
using PlaceStep =
    std::function<bool(const ParentFolder& parent, NewRow* row, std::string* msg)>;
// Takes back what a successful PlaceStep made when the row is not recorded.
using UndoStep = std::function<void(const NewRow& row)>;

// One edit of the drive: its lock first, then the parent must be a live
// folder ("获取数据失败") and the name free (texts.clash), with texts.weigh
// the used capacity plus the row's size must not pass the drive's capacity
// ("存储空间容量不足"), then `place`, then the row is inserted and committed
// (texts.insert; `undo` runs). The drive's owner is the row's uid. False with
// the reply text in `msg`.
bool RecordNewItem(const storage::DriveContext& ctx, NewRow* row, const RecordTexts& texts,
                   const PlaceStep& place, const UndoStep& undo, std::string* msg);

}  // namespace karuv::transfer
