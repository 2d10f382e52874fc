#include "catalogue/files.h"

#include <sqlite3.h>

#include <cstdio>
#include <utility>

#include "core/json.h"
#include "db/database.h"

namespace karuv::catalogue {

namespace {

// The JSON form's keys in their order, with the rule of each: `Text` and
// `Int` are left out when empty or 0, `Always` and `AlwaysText` never. Both
// writers below walk this one list.
template <typename Out>
void EachKey(const Files& f, JsonForm form, Out& out) {
  out.Int("id", f.id);
  out.Text("uid", f.uid);
  out.Text("uname", f.uname);
  out.Text("libid", f.libid);
  out.Text("drive_id", f.drive_id);
  out.Text("file_id", f.file_id);
  out.Text("p_file_id", f.p_file_id);
  out.Text("name", f.name);
  out.Text("file_extension", f.file_extension);
  out.Text("addtime", f.addtime);
  out.Text("updatetime", f.updatetime);
  out.Text("status", f.status);
  out.Text("category", f.category);
  out.Text("content_hash", f.content_hash);
  out.Text("content_hash_name", f.content_hash_name);
  out.Text("content_type", f.content_type);
  out.Text("download_url", f.download_url);
  out.Int("size", f.size);
  out.Text("thumbnail", f.thumbnail);
  out.Text("type", f.type);
  out.Text("url", f.url);
  out.Text("labels", f.labels);
  out.Text("path", f.path);
  out.Int("deep", f.deep);
  out.Always("special", f.special);
  out.Always("public", f.publik);
  out.Always("share", f.share);
  out.Always("favorite", f.favorite);
  out.Text("object", f.object);
  out.Text("objectid", f.objectid);
  if (form == JsonForm::kLibrary) out.AlwaysText("PreHash", std::string());
  out.AlwaysText("cover", f.cover);
  out.Text("origin_id", f.origin_id);
  out.Text("origin_path", f.origin_path);
  out.Int("origin_gone", f.origin_gone);
}

struct ObjectOut {
  boost::json::object& o;
  void Text(std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) o[key] = v;
  }
  void Always(std::string_view key, int64_t v) { o[key] = v; }
  void AlwaysText(std::string_view key, const std::string& v) { o[key] = v; }
};

// Keys are plain ASCII: they are written as they stand.
struct TextOut {
  std::string& out;
  bool first = true;
  void Key(std::string_view key) {
    out.append(first ? "{\"" : ",\"").append(key).append("\":");
    first = false;
  }
  void Text(std::string_view key, const std::string& v) {
    if (!v.empty()) AlwaysText(key, v);
  }
  void Int(std::string_view key, int64_t v) {
    if (v != 0) Always(key, v);
  }
  void Always(std::string_view key, int64_t v) {
    Key(key);
    core::JsonAppendInt(out, v);
  }
  void AlwaysText(std::string_view key, const std::string& v) {
    Key(key);
    core::JsonAppendText(out, v);
  }
};

}  // namespace

boost::json::object ToJson(const Files& f, JsonForm form) {
  boost::json::object o;
  o.reserve(32);
  ObjectOut out{o};
  EachKey(f, form, out);
  return o;
}

boost::json::array ToJson(const std::vector<Files>& rows) {
  boost::json::array a;
  a.reserve(rows.size());
  for (const Files& f : rows) a.emplace_back(ToJson(f));
  return a;
}

void AppendJson(std::string& out, const Files& f, JsonForm form) {
  TextOut text{out};
  EachKey(f, form, text);
  out.push_back('}');
}

std::string ToJsonText(const std::vector<Files>& rows, JsonForm form) {
  std::string out;
  out.reserve(rows.size() * 512 + 2);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendJson(out, rows[i], form);
  }
  out.push_back(']');
  return out;
}

// The record's fields by column name: a text or a number each. The columns
// of karuv_files, and karuv_libfiles' `libid`.
struct FilesReader::Field {
  std::string_view column;
  std::string Files::*text;
  int64_t Files::*number;
};

namespace {

constexpr FilesReader::Field kFields[] = {
    {"id", nullptr, &Files::id},
    {"uid", &Files::uid, nullptr},
    {"drive_id", &Files::drive_id, nullptr},
    {"libid", &Files::libid, nullptr},
    {"file_id", &Files::file_id, nullptr},
    {"p_file_id", &Files::p_file_id, nullptr},
    {"name", &Files::name, nullptr},
    {"file_extension", &Files::file_extension, nullptr},
    {"addtime", &Files::addtime, nullptr},
    {"updatetime", &Files::updatetime, nullptr},
    {"status", &Files::status, nullptr},
    {"category", &Files::category, nullptr},
    {"content_hash", &Files::content_hash, nullptr},
    {"content_hash_name", &Files::content_hash_name, nullptr},
    {"content_type", &Files::content_type, nullptr},
    {"download_url", &Files::download_url, nullptr},
    {"size", nullptr, &Files::size},
    {"thumbnail", &Files::thumbnail, nullptr},
    {"type", &Files::type, nullptr},
    {"url", &Files::url, nullptr},
    {"labels", &Files::labels, nullptr},
    {"path", &Files::path, nullptr},
    {"deep", nullptr, &Files::deep},
    {"special", nullptr, &Files::special},
    {"public", nullptr, &Files::publik},
    {"share", nullptr, &Files::share},
    {"favorite", nullptr, &Files::favorite},
    {"object", &Files::object, nullptr},
    {"origin_p_file_id", &Files::origin_id, nullptr},
};

const FilesReader::Field* FieldOf(std::string_view column) {
  for (const FilesReader::Field& f : kFields) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

}  // namespace

FilesReader::FilesReader(SQLite::Statement& st) : st_(st) {
  const int n = st.getColumnCount();
  fields_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    if (const Field* f = FieldOf(st.getColumnName(i))) fields_.emplace_back(f, i);
  }
}

Files FilesReader::Read() {
  if (columns_.empty() && !fields_.empty()) {  // a column is had only once there is a row
    columns_.reserve(fields_.size());
    for (const auto& [field, i] : fields_) columns_.emplace_back(field, st_.getColumn(i));
  }
  Files f;
  for (const auto& [field, c] : columns_) {
    if (field->text != nullptr) {
      f.*(field->text) = db::ColumnText(c);
    } else {
      f.*(field->number) = c.getInt64();
    }
  }
  return f;
}

Files FilesFromRow(SQLite::Statement& st) { return FilesReader(st).Read(); }

storage::FileRow ToFileRow(const Files& f) {
  storage::FileRow r;
  r.id = f.id;
  r.uid = f.uid;
  r.file_id = f.file_id;
  r.name = f.name;
  r.file_extension = f.file_extension;
  r.category = f.category;
  r.content_hash = f.content_hash;
  r.type = f.type;
  r.path = f.path;
  r.object = f.object;
  r.size = f.size;
  return r;
}

bool IsFilesColumn(std::string_view column) { return column != "libid" && FieldOf(column) != nullptr; }

std::string ExtensionOf(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (char& ch : ext) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return ext;
}

std::string ClashStamp(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d_%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

std::string SuffixedName(std::string_view name, std::string_view file_extension, bool folder, std::string_view stamp,
                         int extra) {
  std::string out;
  if (folder) {
    out.assign(name);
  } else {
    out.assign(name.substr(0, name.find('.')));
  }
  out += '_';
  out += stamp;
  if (extra > 1) {
    out += '_';
    out += std::to_string(extra);
  }
  if (!folder) {
    out += '.';
    out += file_extension;
  }
  return out;
}

std::string FreeName(std::string_view name, std::string_view file_extension, bool folder, std::time_t now,
                     const std::function<bool(const std::string&)>& taken) {
  std::string candidate(name);
  if (!taken(candidate)) return candidate;
  const std::string stamp = ClashStamp(now);
  for (int extra = 1;; ++extra) {
    candidate = SuffixedName(name, file_extension, folder, stamp, extra);
    if (!taken(candidate)) return candidate;
  }
}

}  // namespace karuv::catalogue
