// The settings file conf/setting.json: one JSON object of texts, read anew
// at every lookup so that hand edits take effect at once.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace karuv::core {

inline constexpr const char* kSettingsPath = "./conf/setting.json";

// Thrown when the settings file cannot be read or parsed while a value is
// needed: the request being served is abandoned (its connection closed),
// during start-up the process ends. "配置文件错误" is logged first.
class SettingsAbandon : public std::runtime_error {
 public:
  SettingsAbandon() : std::runtime_error("配置文件错误") {}
};

// The key's value; nullopt when the key is missing or null.
std::optional<boost::json::value> GetSettings(std::string_view key);
// The key's value when it is a JSON text; nullopt when missing, null or not a text.
std::optional<std::string> GetSettingText(std::string_view key);
// The key's text read as a signed decimal; `def` when the file is unusable
// or the key absent; 0 for a text that is no integer.
int64_t GetIntSettings(std::string_view key, int64_t def);
// The whole object for a reader that needs several keys at once; abandons
// like GetSettings when the file is unusable.
boost::json::object GetSettingsObject();
// The whole object; false with `err` set when the file is unreadable or no object.
bool GetAllSettings(boost::json::object* out, std::string* err);
// Replaces the file whole: temporary file, fsync, rename; created 0600 in a
// 0700 folder. Failures are logged and answered.
bool SetSettings(std::string_view content, std::string* err);

}  // namespace karuv::core
