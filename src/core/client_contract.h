// What the clients rely on to the byte: the front-end's upload queue
// (web/src/services/uploads.js, its slice in web/src/slice.js) and the
// mobile app cut files into slices of this size and compare these refusals
// word for word.
#pragma once

#include <cstdint>

namespace karuv::core {

// Every slice a client sends: a chunk through the server, a part signed for a
// bucket, a piece of a OneDrive upload session.
inline constexpr int64_t kUploadSlice = 5242880;

// The refusals the clients tell apart; a client that meets one stops trying
// again (and on "文件夹已存在" takes the folder that is there).
inline constexpr const char* kErrFileExists = "文件已存在";
inline constexpr const char* kErrFolderExists = "文件夹已存在";
inline constexpr const char* kErrCapacity = "存储空间容量不足";
inline constexpr const char* kErrBadName = "不能包含特殊字符";
inline constexpr const char* kErrTrashName = "名称不能为trash";

}  // namespace karuv::core
