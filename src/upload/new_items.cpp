/*
 * Binds a drive's owner and id to the chunk, capacity and catalogue calls of an upload, so that
 * directories, declared sizes and name lookups all use the same pair.
 */
#include "upload/new_items.h"

#include <charconv>

#include "catalogue/edit.h"
#include "catalogue/edits_common.h"
#include "db/database.h"
#include "upload/chunks.h"

namespace karuv::transfer {

std::string DriveChunkDir(const storage::DriveContext& ctx, std::string_view p_file_id, std::string_view hash,
                          std::string_view name) {
  return DriveChunkDir(ctx.drive.uid, ctx.drive.id, p_file_id, hash, name);
}

std::string DriveChunkDir(int64_t user_id, int64_t drive_id, std::string_view p_file_id, std::string_view hash,
                          std::string_view name) {
  return ChunkDir({std::to_string(user_id), std::to_string(drive_id), p_file_id, hash, name});
}

// The check for a leading digit turns away "-5", which from_chars would accept. "12a" fails
// because parsing stops before the end, and 9223372036854775808 because it is one past the largest
// int64_t. On failure *out is left untouched.
bool ParseFileSize(std::string_view text, int64_t* out) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return false;
  *out = v;
  return true;
}

bool HasRoomForUpload(const storage::DriveContext& ctx, int64_t size, const std::string& dir) {
  int64_t total = 0;
  // A sum that overflows int64_t counts as no room instead of wrapping to a small or negative
  // total.
  if (__builtin_add_overflow(size, PendingDeclared({ctx.drive.uid, ctx.drive.id}, dir), &total)) return false;
  return catalogue::HasRoom(ctx, total);
}

bool StartWeighedChunks(const storage::DriveContext& ctx, const std::string& dir, int64_t declared,
                        std::vector<std::string>* names, std::string* msg) {
  db::Conn conn = db::Acquire();
  // Never used by name, but it holds the edit lock until return, over both the weighing and
  // StartChunks. With 10 bytes free, two starts of 6 side by side could otherwise both pass before
  // either had declared its size.
  catalogue::TreeEdit edit(conn.get(), ctx, catalogue::TreeEdit::kLockOnly);
  if (!HasRoomForUpload(ctx, declared, dir)) {
    *msg = catalogue::kErrCapacity;
    return false;
  }
  return StartChunks(dir, DsStore::kListed, declared, names, msg, ChunkOwner{ctx.drive.uid, ctx.drive.id});
}

bool ReadParentFolder(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& p_file_id,
                      catalogue::ParentFolder* out) {
  return catalogue::ReadParent(db, catalogue::DriveScope(ctx.drive.uid, ctx.drive.id), p_file_id, out);
}

bool NameTaken(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& p_file_id,
               const std::string& name) {
  return catalogue::NameTaken(db, ctx.drive.uid, ctx.drive.id, "p_file_id=?", {p_file_id}, name);
}

}  // namespace karuv::transfer
