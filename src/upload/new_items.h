// What the upload roads of a drive share: their texts, chunk directories
// and the sizes clients send; the parent, the row of a new item and the
// edit that records it are the catalogue's (catalogue/items.h).
#pragma once

#include <SQLiteCpp/SQLiteCpp.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/items.h"
#include "core/client_contract.h"
#include "storage/drive_context.h"

namespace karuv::transfer {

inline constexpr const char* kErrParams = "参数错误";
inline constexpr const char* kErrPending = "获取缓存数据失败";

// The chunk directory of a local upload: the user, the drive, the parent,
// the content hash and the name tell it apart.
std::string DriveChunkDir(const storage::DriveContext& ctx, std::string_view p_file_id, std::string_view hash,
                          std::string_view name);
std::string DriveChunkDir(int64_t user_id, int64_t drive_id, std::string_view p_file_id, std::string_view hash,
                          std::string_view name);

// A size as clients send it: a non-negative decimal that fits 64 bits.
bool ParseFileSize(std::string_view text, int64_t* out);

// Whether an upload of `size` bytes started in chunk directory `dir` fits
// the drive beside the declared sizes of the caller's other uploads under
// way there (upload/chunks.h: PendingDeclared).
bool HasRoomForUpload(const storage::DriveContext& ctx, int64_t size, const std::string& dir);
// The start of a weighed chunked upload (a drive's, the album's): weighed
// as HasRoomForUpload says ("存储空间容量不足") and started with its size
// declared, as one step under the drive's edit lock, so that starts side by
// side each see the others' sizes.
bool StartWeighedChunks(const storage::DriveContext& ctx, const std::string& dir, int64_t declared,
                        std::vector<std::string>* names, std::string* msg);

// "root", or a live folder of the drive's owner in that drive.
bool ReadParentFolder(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& p_file_id,
                      catalogue::ParentFolder* out);
// A row of the folder named `name` exists (any type, live or in the trash).
bool NameTaken(SQLite::Database& db, const storage::DriveContext& ctx, const std::string& p_file_id,
               const std::string& name);

}  // namespace karuv::transfer
