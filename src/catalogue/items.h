// The one way a new item enters a drive or a library: its parent, the
// columns a row derives from its parent and name, the capacity a weighed
// write must fit, and the row itself. Every road that adds items (uploads,
// WebDAV, offline transfers, saves, library routes, the rescans) writes its
// rows through AddItem, so a row carries the same columns whatever made it.
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "catalogue/edits_common.h"
#include "core/client_contract.h"
#include "storage/drive_context.h"

namespace karuv::catalogue {

inline constexpr const char* kErrParent = "获取数据失败";
using core::kErrFileExists;
inline constexpr const char* kErrWriteRow = "写入数据失败";
using core::kErrCapacity;

// Where a new item goes.
struct ParentFolder {
  std::string file_id = "root";
  std::string path;  // "" for the root
  int64_t deep = 0;
};
// "root", or a live folder of the scope; false otherwise.
bool ReadParent(SQLite::Database& db, const TreeScope& scope, const std::string& p_file_id, ParentFolder* out);
// The row at catalogue path `path` of the scope, of any type and status
// ("" is the root); false when there is none.
bool ReadParentAt(SQLite::Database& db, const TreeScope& scope, const std::string& path, ParentFolder* out);

// A new row. The road gives what it knows of the item; AddItem derives the
// rest.
struct NewItem {
  std::string file_id;
  std::string p_file_id;  // the parent the road asks for (AddItem sets it from the parent)
  std::string name;
  std::string type = "file";
  std::string content_hash;
  int64_t size = 0;
  std::string object;
  // Copied from the source by instant uploads and saves; new content has none.
  std::string labels;
  int64_t status = 1;
  // Who added a library row (0 for the scan); a drive's rows are its owner's.
  int64_t uid = 0;

  // The name columns. AddItem derives them from name and type unless
  // `named` says they are set: by FileItem, or copied from the source row
  // (instant uploads and saves keep the source's), after which a road may
  // set what its client tells (the content type of a direct upload).
  std::string file_extension;
  std::string category;
  std::string content_type;
  std::string content_hash_name;
  bool named = false;
  // Derived from the parent by AddItem.
  std::string path;
  int64_t deep = 0;

  bool IsFolder() const { return type == "folder"; }
};

// A file's extension, category, the system's content type for it and the
// hash name "sha1"; a folder has none of them. Sets `named`.
void DeriveNameColumns(NewItem* item);
// A new file item `name` in `p_file_id` with its name columns.
NewItem FileItem(std::string_view p_file_id, std::string_view name);

// The drive's used capacity plus `size` fits its capacity; equality passes.
bool HasRoom(const storage::DriveContext& ctx, int64_t size);
// New content of `new_size` bytes in place of `old_size` (an editor save, a
// WebDAV PUT or COPY over a file): the growth must fit as HasRoom says; a
// write that does not grow the drive always passes.
bool HasRoomToReplace(const storage::DriveContext& ctx, int64_t old_size, int64_t new_size);
// The weighing of one edit that writes several rows (WebDAV PUTs committed
// together, or alone): the used capacity counts committed rows only, so
// what the edit's own rows grew the drive by so far is added to it, each
// row once.
class EditWeighing {
 public:
  explicit EditWeighing(const storage::DriveContext& ctx) : ctx_(ctx) {}
  // New content of `new_size` bytes in place of `old_size` (0 for a new
  // row) fits beside the edit's rows counted so far, as HasRoomToReplace
  // says of a write alone.
  bool Fits(int64_t old_size, int64_t new_size) const;
  // Counts the row (its growth; a smaller row frees nothing before it
  // commits) against the next.
  void Count(int64_t old_size, int64_t new_size);

 private:
  const storage::DriveContext& ctx_;
  int64_t grown_ = 0;
};

// Inserts the row of `item` below `parent` in the scope with every derived
// column (written back into `item`), inside the caller's edit. False with
// the engine's text.
bool AddItem(SQLite::Database& db, const TreeScope& scope, const ParentFolder& parent, NewItem* item, std::string* err);

// ---- A new item of a drive as one edit ----

struct RecordTexts {
  const char* clash = kErrFileExists;  // the name is taken
  const char* insert = kErrWriteRow;   // the row can't be written
  bool weigh = false;                  // the row's size must fit the drive's capacity
};

// The storage step of a new item, run once parent and name passed; it may
// fill the row (object, file id) and fails with its reply text.
using PlaceStep = std::function<bool(const ParentFolder& parent, NewItem* row, std::string* msg)>;
// Takes back what a successful PlaceStep made when the row is not recorded.
using UndoStep = std::function<void(const NewItem& row)>;

// One edit of the drive: its lock first, then the parent must be a live
// folder ("获取数据失败") and the name free (texts.clash), with texts.weigh
// the used capacity plus the row's size must not pass the drive's capacity
// ("存储空间容量不足"), then `place`, then the row is added and committed
// (texts.insert; `undo` runs). False with the reply text in `msg`.
bool RecordNewItem(const storage::DriveContext& ctx, NewItem* row, const RecordTexts& texts, const PlaceStep& place,
                   const UndoStep& undo, std::string* msg);
// The same with a storage step that puts local content in place through
// the edit (TreeEdit::PlaceNew, PlaceWritten), journalled, so that the
// content goes with the edit unless its row commits.
class TreeEdit;
using PlaceInEdit = std::function<bool(TreeEdit& edit, const ParentFolder& parent, NewItem* row, std::string* msg)>;
bool RecordNewItemWith(const storage::DriveContext& ctx, NewItem* row, const RecordTexts& texts,
                       const PlaceInEdit& place, const UndoStep& undo, std::string* msg);

}  // namespace karuv::catalogue
