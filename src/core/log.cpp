#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/files.h"
#include "core/local_time.h"

namespace karuv::core {

namespace {

std::string LoggedLine(std::string_view text) {
  time_t now = static_cast<std::time_t>(core::UnixNow());
  struct tm local;
  ::localtime_r(&now, &local);
  char stamp[32];
  size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line;
  line.reserve(len + text.size() + 1);
  line.append(stamp, len);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void PrintLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteAllFd(STDOUT_FILENO, line);
}

// The whole line in one write() so that lines from several threads never
// interleave.
void LogLine(std::string_view text) { WriteAllFd(STDOUT_FILENO, LoggedLine(text)); }

void LogErrorLine(std::string_view text) { WriteAllFd(STDERR_FILENO, LoggedLine(text)); }

void Log(std::string_view what, std::string_view detail) { LogLine(std::string(what) + ": " + std::string(detail)); }

void Fatal(std::string_view text) {
  LogErrorLine(text);
  std::fflush(nullptr);
  // No static destructors: other threads may still be running.
  std::_Exit(1);
}

}  // namespace karuv::core
