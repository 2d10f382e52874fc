// The monitor of one download: polls the engine at the interval and at each
// wake-up, mirrors the status into the row, tests the drive's capacity and
// the file names, follows a task the engine continues under a new gid, and
// acts when the task ends. Monitors are timers on the shared monitor
// executor, not threads of their own.
#pragma once

#include <string>
#include <string_view>

#include "core/client_contract.h"
#include "offline/download.h"

namespace karuv::offline {

inline constexpr int MAX_RETRY = 3;
using core::kErrCapacity;
inline constexpr const char* kErrFileName = "文件名错误";

// Starts following the task of `d`.
void NewMonitor(Download d);

// 1 to 255 bytes, none of \ ? * < " : > / |, not ending in a blank.
bool ValidateFileName(std::string_view name);

// aria2_interval in seconds; 10 when absent or below 1.
int64_t MonitorInterval();

}  // namespace karuv::offline
