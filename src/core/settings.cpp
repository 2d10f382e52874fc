/*
 * Reads and replaces the settings file. Each getter loads and parses it again, with no cache
 * between calls, so two lookups may see different contents. The getters differ in how they meet an
 * unusable file: those going through LoadOrAbandon throw, GetIntSettings falls back to its default
 * and GetAllSettings reports an error.
 */
#include "core/settings.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/json.h"
#include "core/leftovers.h"
#include "core/log.h"
#include "core/text.h"

namespace karuv::core {

namespace json = boost::json;

namespace {

// Relative to the working directory. It must stay the folder of kSettingsPath, as SetSettings
// creates it and the sweep below searches it.
constexpr const char* kSettingsDir = "./conf";

// Reads and parses the file; a parse failure is logged. Null when nothing
// usable was parsed (unreadable file, syntax error, JSON null, no object).
json::value LoadSettings() {
  std::string text;
  std::string err;
  if (!ReadFile(kSettingsPath, &text, &err)) text.clear();
  json::value doc;
  if (!JsonDecode(text, &doc, &err)) {
    LogLine(err);
    return nullptr;
  }
  // JSON null passes without a log line here; the is_object checks in the callers turn it away.
  if (!doc.is_null() && !doc.is_object()) {
    LogLine(std::string("json: cannot unmarshal ") + (doc.is_array() ? "array" : "value") +
            " into the settings object");
    return nullptr;
  }
  return doc;
}

// The reference returned points into `holder`, which the caller must keep alive while using it.
const json::object& LoadOrAbandon(json::value& holder) {
  holder = LoadSettings();
  if (!holder.is_object()) {
    LogLine("配置文件错误");
    throw SettingsAbandon();
  }
  return holder.get_object();
}

}  // namespace

std::optional<json::value> GetSettings(std::string_view key) {
  json::value holder;
  const json::object& obj = LoadOrAbandon(holder);
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // Returns a copy, since `holder` and the value inside it end with this call.
  return *v;
}

json::object GetSettingsObject() {
  json::value holder;
  return LoadOrAbandon(holder);
}

std::optional<std::string> GetSettingText(std::string_view key) {
  json::value holder;
  const json::object& obj = LoadOrAbandon(holder);
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

int64_t GetIntSettings(std::string_view key, int64_t def) {
  // Calls LoadSettings directly, so an unusable file is logged but does not throw.
  const json::value doc = LoadSettings();
  if (!doc.is_object()) return def;
  const json::value* v = doc.get_object().if_contains(key);
  if (v == nullptr || v->is_null()) return def;
  // `def` covers absence only: a text such as "abc" gives 0, as does a value like 2.5 or true
  // further down.
  if (v->is_string()) return ParseInt(std::string_view(v->get_string())).value_or(0);
  // A hand edit may leave a bare number.
  if (v->is_int64()) return v->get_int64();
  return 0;
}

bool GetAllSettings(json::object* out, std::string* err) {
  std::string text;
  if (!ReadFile(kSettingsPath, &text, err)) return false;
  json::value doc;
  if (!JsonDecode(text, &doc, err)) return false;
  if (!doc.is_object()) {
    if (err) *err = "the settings file holds no JSON object";
    return false;
  }
  *out = std::move(doc.get_object());
  return true;
}

bool SetSettings(std::string_view content, std::string* err) {
  std::string failure;
  bool ok;
  // EEXIST is accepted because something else may create the folder between the check and mkdir.
  if (!AnythingAt(kSettingsDir) && ::mkdir(kSettingsDir, 0700) != 0 && errno != EEXIST) {
    failure = OsErrorText("mkdir", kSettingsDir, errno);
    ok = false;
  } else {
    // `content` is written as given, without being parsed, so the caller must pass a complete JSON
    // object.
    ok = WriteFileAtomic(kSettingsPath, content, 0600, &failure);
  }
  if (ok) return true;
  // The message is gathered in a local so that it is logged even when the caller passes no `err`.
  LogLine(failure);
  if (err) *err = failure;
  return false;
}

void RemoveSettingsLeftovers() {
  // The name must match the last part of kSettingsPath, or the sweep finds nothing.
  RemoveLeftoverFiles(kSettingsDir, [](std::string_view name) { return IsAtomicTempName(name, "setting.json"); });
}

}  // namespace karuv::core
