// The transfer of a finished download into the folder the user chose: the
// walk of the download folder (skip rules, folder matching, catalogued names
// skipped), each new item stored on the drive's kind and recorded under the
// drive's edit lock, and the transfer status in the row.
#pragma once

#include "offline/download.h"

namespace karuv::offline {

inline constexpr const char* kErrSaveDownload = "转存文件错误";

// Starts the transfer of `d` on the task executor and returns at once.
void StartSaveDownload(Download d);

// The transfer itself, run by the task (tests call it directly).
void SaveDownload(Download d);

}  // namespace karuv::offline
