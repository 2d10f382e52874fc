// The console is the only log. Logged lines start "YYYY/MM/DD hh:mm:ss ".
#pragma once

#include <string_view>

namespace karuv::core {

void PrintLine(std::string_view text);     // plain line on stdout
void LogLine(std::string_view text);       // logged line on stdout
void LogErrorLine(std::string_view text);  // logged line on stderr
// Logged line "what: detail" on stdout: a failure's reply text and the
// system's reason behind it.
void Log(std::string_view what, std::string_view detail);
[[noreturn]] void Fatal(std::string_view text);  // logged on stderr, exit(1)

}  // namespace karuv::core
